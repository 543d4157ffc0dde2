"""Images as the codec sees them, and the two calls that code them.

A `Raster` holds samples of shape (height, width, channels): uint8 for
8-bit images and little-endian uint16 for 10- and 16-bit ones, which is the
byte layout quor_v2_cpp takes and returns.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import quor_v2_cpp
from quor2.options import MAX_CHANNELS, MAX_SIDE, SAMPLE_TYPES, bit_depth_for, encode_options

Samples = npt.NDArray[np.unsignedinteger[Any]]


@dataclass(frozen=True)
class Raster:
    pixels: Samples
    bit_depth: int

    @property
    def height(self) -> int:
        return int(self.pixels.shape[0])

    @property
    def width(self) -> int:
        return int(self.pixels.shape[1])

    @property
    def channels(self) -> int:
        return int(self.pixels.shape[2])

    def describe(self) -> str:
        return f"{self.width} x {self.height}, {self.channels} channels, {self.bit_depth}-bit"


@dataclass(frozen=True)
class Decoded:
    raster: Raster
    metadata: bytes
    stats: quor_v2_cpp.CodecStats


def as_raster(array: npt.ArrayLike, bit_depth: int | None = None) -> Raster:
    """Checks and converts a (height, width) or (height, width, channels)
    array of unsigned samples; the values are never changed. `bit_depth`
    defaults to 8 for uint8 and 16 for uint16 samples. Raises ValueError
    with a one-line reason for anything that cannot be held exactly."""
    samples = np.asarray(array)
    depth = bit_depth_for(samples.dtype, bit_depth)
    if samples.ndim == 2:
        samples = samples[:, :, np.newaxis]
    if samples.ndim != 3 or 0 in samples.shape:
        raise ValueError(f"shape {samples.shape} is not height x width [x channels]")
    if depth == 10 and samples.size and int(samples.max()) > 1023:
        raise ValueError("bit depth 10: there are samples above 1023")
    return Raster(np.ascontiguousarray(samples, SAMPLE_TYPES[depth]), depth)


def from_bytes(data: bytes, width: int, height: int, channels: int, bit_depth: int) -> Raster:
    samples = np.frombuffer(data, SAMPLE_TYPES[bit_depth])
    return Raster(samples.reshape(height, width, channels), bit_depth)


def check_fits(raster: Raster) -> None:
    if max(raster.width, raster.height) > MAX_SIDE or raster.channels > MAX_CHANNELS:
        raise ValueError(f"QUO2 holds up to {MAX_SIDE} pixels a side and {MAX_CHANNELS} channels, "
                         f"not {raster.describe()}")


def encode(raster: Raster, token: quor_v2_cpp.OperationToken | None = None,
           **options: Any) -> tuple[bytes, quor_v2_cpp.CodecStats]:
    """The container and its tile counts; `options` are encode_image's."""
    check_fits(raster)
    settings = encode_options(options)
    data, stats = quor_v2_cpp.encode_image(
        pixels=raster.pixels, width=raster.width, height=raster.height, channels=raster.channels,
        bit_depth=raster.bit_depth, token=token, **settings)
    return data, stats


def decode(data: bytes, roi: tuple[int, int, int, int] | None = None, threads: int = 0,
           synchronous: bool = False, token: quor_v2_cpp.OperationToken | None = None) -> Decoded:
    result = quor_v2_cpp.decode_image(data=data, roi=roi, threads=threads, synchronous=synchronous,
                                      token=token)
    raster = from_bytes(result["pixels"], result["width"], result["height"], result["channels"],
                        result["bit_depth"])
    return Decoded(raster, result["metadata"], result["stats"])


def tile_counts(stats: quor_v2_cpp.CodecStats) -> tuple[int, int, int, int]:
    """Tiles per method, in the order of METHOD_NAMES."""
    return stats["raw"], stats["predictive"], stats["palette"], stats["wavelet"]
