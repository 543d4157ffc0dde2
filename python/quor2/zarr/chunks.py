"""One chunk in and out of QUO2, shared by the Zarr format 2 and 3 codecs.

A chunk is one plane of an image: uint8 or uint16 samples with at most 16
channels. It is stored as a plain QUO2 container of interleaved (y, x, c)
samples, so a stored chunk decodes with quor_v2_cpp.decode_image to what
Zarr returns, in the chunk's own axis order. By default a chunk is (y, x)
or (y, x, c); the `axes` option names another order, such as "cyx" (channels
first, as OME-Zarr lays them out) or "tczyx" (a stack, one t and one z per
chunk).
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
    axes: str | None = None  # None: (y, x) or (y, x, c), left out of the JSON as before the option existed

    def __post_init__(self) -> None:
        # Stored as the module spells it, so that readers which know only those names take it.
        object.__setattr__(self, "preset", preset_name(self.preset))
        try:
            if not isinstance(self.lossless, bool):
                raise ValueError(f"lossless must be True or False, not {self.lossless!r}")
            check_encode_options({"quality": self.quality, "preset": self.preset, "tile_size": self.tile_size})
            if self.bit_depth not in (None, *BIT_DEPTHS):
                raise ValueError(f"bit_depth must be one of 8, 10, 16, not {self.bit_depth!r}")
            if self.axes is not None:
                _check_axes(self.axes)
        except ValueError as error:
            raise ValueError(f"{NAME} codec: {error}") from None

    def config(self) -> dict[str, Any]:
        """The JSON configuration; an unset bit depth is left out."""
        return {key: value for key, value in asdict(self).items() if value is not None}


# The letters an axes option may use, and the order of the container's
# samples: one plane (one t, one z), channels interleaved.
AXIS_LETTERS = "tczyx"
_PLANE_ORDER = "tzyxc"


def _check_axes(axes: object) -> None:
    if (not isinstance(axes, str) or set(axes) - set(AXIS_LETTERS) or len(set(axes)) != len(axes)
            or "y" not in axes or "x" not in axes):
        raise ValueError(f"axes must name y and x, and any of t, c and z, once each in the chunk's order "
                         f"(such as 'cyx' or 'tczyx'), not {axes!r}")


@dataclass(frozen=True)
class Plane:
    """How a chunk of `shape`, whose axes are `axes`, lies in a QUO2
    container: its plane's (y, x) or (y, x, c) samples."""

    axes: str
    shape: tuple[int, ...]

    @classmethod
    def of(cls, options: ChunkOptions, shape: tuple[int, ...]) -> Plane:
        """The chunk's plane; raises ValueError for a chunk that is not one
        (a t or z side other than 1, a number of axes that differs)."""
        if options.axes is None:
            if len(shape) not in (2, 3):
                raise ValueError(f"chunks must be (y, x) or (y, x, c), not {len(shape)}-dimensional {shape}")
            return cls("yxc"[:len(shape)], shape)
        if len(shape) != len(options.axes):
            raise ValueError(f"chunks of axes {options.axes!r} have {len(options.axes)} dimensions, not "
                             f"{len(shape)}: {shape}")
        for letter in "tz":
            if letter in options.axes and shape[options.axes.index(letter)] != 1:
                raise ValueError(f"a chunk is one QUO2 plane, so its {letter} side must be 1, not "
                                 f"{shape[options.axes.index(letter)]} (chunks {shape}, axes {options.axes!r})")
        return cls(options.axes, shape)

    @property
    def samples(self) -> tuple[int, ...]:
        """The container's (y, x) or (y, x, c) shape."""
        return tuple(self.shape[self.axes.index(letter)] for letter in "yxc" if letter in self.axes)

    @property
    def is_interleaved(self) -> bool:
        """Whether the chunk's samples are already in the container's order."""
        return self.axes in ("yx", "yxc")

    def _order(self) -> list[int]:
        return [self.axes.index(letter) for letter in _PLANE_ORDER if letter in self.axes]

    def to_samples(self, chunk: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """A chunk of this plane's axes as the container's samples."""
        return chunk if self.is_interleaved else chunk.transpose(self._order()).reshape(self.samples)

    def from_samples(self, samples: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """The container's samples of (a rectangle of) this plane in the
        chunk's axis order; the rectangle's sides are taken from `samples`."""
        if self.is_interleaved:
            return samples.reshape(samples.shape[:len(self.axes)])
        sides = dict(zip("yx", samples.shape[:2], strict=True))
        ordered = [sides.get(letter, self.shape[self.axes.index(letter)])
                   for letter in _PLANE_ORDER if letter in self.axes]
        return samples.reshape(ordered).transpose(np.argsort(self._order()))


def check_layout(dtype: np.dtype[Any], chunk_shape: tuple[int, ...], options: ChunkOptions) -> Plane:
    """The plane of chunks of this type and shape; raises ValueError unless
    they are images QUO2 holds."""
    try:
        bit_depth_for(dtype, options.bit_depth)
        plane = Plane.of(options, chunk_shape)
        samples = plane.samples
        if max(samples[:2]) > MAX_SIDE:
            raise ValueError(f"chunks are at most {MAX_SIDE} samples a side, not {chunk_shape}")
        if len(samples) == 3 and not 1 <= samples[2] <= MAX_CHANNELS:
            raise ValueError(f"chunks hold 1 to {MAX_CHANNELS} channels, not {samples[2]}")
    except ValueError as error:
        raise ValueError(f"{NAME} codec: {error}") from None
    return plane


def encode_chunk(chunk: npt.NDArray[Any], options: ChunkOptions) -> bytes:
    plane = check_layout(chunk.dtype, chunk.shape, options)
    try:
        raster = as_raster(plane.to_samples(chunk), options.bit_depth)
    except ValueError as error:
        raise ValueError(f"{NAME} codec: {error}") from None
    # Zarr codes many chunks at once; each one stays on one thread.
    data, _ = codec.encode(raster, lossless=options.lossless, quality=options.quality, preset=options.preset,
                           tile_size=options.tile_size, synchronous=True)
    return data


def decode_chunk(data: bytes) -> npt.NDArray[np.unsignedinteger[Any]]:
    """The samples as (y, x, c), uint8 or little-endian uint16."""
    return codec.decode(data, synchronous=True).raster.pixels


def decode_into(data: bytes, dtype: np.dtype[Any], shape: tuple[int, ...],
                options: ChunkOptions | None = None) -> npt.NDArray[Any]:
    """The chunk as the array's dtype and chunk shape, in the axis order
    `options` name; a container of another size or sample width is refused
    rather than reshaped."""
    plane = Plane.of(options or ChunkOptions(), shape)
    pixels = decode_chunk(data)
    check_holds(pixels.shape, pixels.dtype, dtype, plane.samples)
    return plane.from_samples(pixels).astype(dtype, copy=False)


def check_holds(held: tuple[int, ...], sample_type: np.dtype[Any], dtype: np.dtype[Any],
                shape: tuple[int, ...]) -> None:
    """Raises ValueError unless a container of (y, x, c) samples `held`, of
    `sample_type`, is a chunk of `shape` and `dtype`."""
    expected = shape if len(shape) == 3 else (*shape, 1)
    if held != expected or sample_type.itemsize != dtype.itemsize:
        raise ValueError(f"{NAME} codec: the chunk holds {held} {sample_type} samples, not {shape} {dtype}")
