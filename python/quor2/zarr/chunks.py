"""One chunk in and out of QUO2, shared by the Zarr format 2 and 3 codecs.

A chunk is an image: (y, x) or (y, x, c) samples of uint8 or uint16 with at
most 16 channels. It is stored as a plain QUO2 container, so a stored chunk
decodes with quor_v2_cpp.decode_image to exactly what Zarr returns.
"""

from __future__ import annotations

from dataclasses import asdict, dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from quor2 import codec
from quor2.codec import as_raster
from quor2.options import (
    BIT_DEPTHS,
    ENCODE_DEFAULTS,
    MAX_CHANNELS,
    MAX_SIDE,
    bit_depth_for,
    check_encode_options,
    preset_name,
)

NAME = "quor2"


@dataclass(frozen=True)
class ChunkOptions:
    """The codec's configuration. Lossless by default; `quality` applies
    only to lossy coding; `bit_depth` defaults to 8 for uint8 and 16 for
    uint16 chunks (10 is allowed for uint16 samples up to 1023)."""

    lossless: bool = True
    quality: int = ENCODE_DEFAULTS["quality"]
    preset: str = ENCODE_DEFAULTS["preset"]
    tile_size: int = ENCODE_DEFAULTS["tile_size"]
    bit_depth: int | None = None

    def __post_init__(self) -> None:
        # Stored as the module spells it, so that readers which know only those names take it.
        object.__setattr__(self, "preset", preset_name(self.preset))
        try:
            if not isinstance(self.lossless, bool):
                raise ValueError(f"lossless must be True or False, not {self.lossless!r}")
            check_encode_options({"quality": self.quality, "preset": self.preset, "tile_size": self.tile_size})
            if self.bit_depth not in (None, *BIT_DEPTHS):
                raise ValueError(f"bit_depth must be one of 8, 10, 16, not {self.bit_depth!r}")
        except ValueError as error:
            raise ValueError(f"{NAME} codec: {error}") from None

    def config(self) -> dict[str, Any]:
        """The JSON configuration; an unset bit depth is left out."""
        return {key: value for key, value in asdict(self).items() if value is not None}


def check_layout(dtype: np.dtype[Any], chunk_shape: tuple[int, ...], options: ChunkOptions) -> None:
    """Raises ValueError unless chunks of this type and shape are images QUO2 holds."""
    try:
        bit_depth_for(dtype, options.bit_depth)
        if len(chunk_shape) not in (2, 3):
            raise ValueError(f"chunks must be (y, x) or (y, x, c), not {len(chunk_shape)}-dimensional "
                             f"{chunk_shape}")
        if max(chunk_shape[:2]) > MAX_SIDE:
            raise ValueError(f"chunks are at most {MAX_SIDE} samples a side, not {chunk_shape}")
        if len(chunk_shape) == 3 and not 1 <= chunk_shape[2] <= MAX_CHANNELS:
            raise ValueError(f"chunks hold 1 to {MAX_CHANNELS} channels, not {chunk_shape[2]}")
    except ValueError as error:
        raise ValueError(f"{NAME} codec: {error}") from None


def encode_chunk(chunk: npt.NDArray[Any], options: ChunkOptions) -> bytes:
    check_layout(chunk.dtype, chunk.shape, options)
    try:
        raster = as_raster(chunk, options.bit_depth)
    except ValueError as error:
        raise ValueError(f"{NAME} codec: {error}") from None
    # Zarr codes many chunks at once; each one stays on one thread.
    data, _ = codec.encode(raster, lossless=options.lossless, quality=options.quality, preset=options.preset,
                           tile_size=options.tile_size, synchronous=True)
    return data


def decode_chunk(data: bytes) -> npt.NDArray[np.unsignedinteger[Any]]:
    """The samples as (y, x, c), uint8 or little-endian uint16."""
    return codec.decode(data, synchronous=True).raster.pixels


def decode_into(data: bytes, dtype: np.dtype[Any], shape: tuple[int, ...]) -> npt.NDArray[Any]:
    """The chunk as the array's dtype and chunk shape; a container of another
    size or sample width is refused rather than reshaped."""
    pixels = decode_chunk(data)
    check_holds(pixels.shape, pixels.dtype, dtype, shape)
    return pixels.reshape(shape).astype(dtype, copy=False)


def check_holds(held: tuple[int, ...], sample_type: np.dtype[Any], dtype: np.dtype[Any],
                shape: tuple[int, ...]) -> None:
    """Raises ValueError unless a container of (y, x, c) samples `held`, of
    `sample_type`, is a chunk of `shape` and `dtype`."""
    expected = shape if len(shape) == 3 else (*shape, 1)
    if held != expected or sample_type.itemsize != dtype.itemsize:
        raise ValueError(f"{NAME} codec: the chunk holds {held} {sample_type} samples, not {shape} {dtype}")
