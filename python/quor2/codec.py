"""The package's one door to quor_v2_cpp: images as the codec sees them, the
calls that code them, and the container's header and index as Python values.

A `Raster` holds samples of shape (height, width, channels): uint8 for
8-bit images and little-endian uint16 for 10- and 16-bit ones, which is the
byte layout quor_v2_cpp takes and returns. A decode's samples are a view
of the object the decoder wrote: read-only over bytes, writable over the
bytearray of a planned region's decode; `given_out` makes the array a user
gets of them.
"""

from __future__ import annotations

from collections.abc import Buffer, Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import numpy.typing as npt

import quor_v2_cpp
from quor2.options import MAX_CHANNELS, MAX_SIDE, SAMPLE_TYPES, bit_depth_for, encode_options

if TYPE_CHECKING:
    from quor_v2_cpp import CodecStats as CodecStats
    from quor_v2_cpp import CompareResult as CompareResult
    from quor_v2_cpp import DecodeResult
    from quor_v2_cpp import RegionPlan as RegionPlan
else:  # the module's result dicts are plain dicts; the stub names their keys
    CodecStats = CompareResult = DecodeResult = RegionPlan = dict

Samples = npt.NDArray[np.unsignedinteger[Any]]
OperationToken = quor_v2_cpp.OperationToken
ContainerHead = quor_v2_cpp.ContainerHead
PlannedRegion = quor_v2_cpp.PlannedRegion
Roi = tuple[int, int, int, int]  # x, y, width, height


@dataclass(frozen=True)
class Raster:
    """Samples of shape (height, width, channels); (height, width) samples
    are taken as one channel."""

    pixels: Samples
    bit_depth: int

    def __post_init__(self) -> None:
        if self.pixels.ndim == 2:
            object.__setattr__(self, "pixels", self.pixels[:, :, np.newaxis])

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
        return describe(self.width, self.height, self.channels, self.bit_depth)


@dataclass(frozen=True)
class Decoded:
    raster: Raster
    metadata: bytes
    stats: CodecStats


class TileEntry(NamedTuple):
    """One tile of a container's index, in the order inspect_container gives."""

    x: int
    y: int
    width: int
    height: int
    mode: int  # an index into options.METHOD_NAMES
    entropy: int  # 1: the stored payload is a Zstandard frame
    layers: int
    reserved: int
    offset: int
    size: int
    raw_size: int
    checksum: int  # CRC-32 of the stored payload

    def payload(self, data: bytes) -> memoryview:
        """The stored payload inside the container `data`, not copied."""
        return memoryview(data)[self.offset:self.offset + self.size]


@dataclass(frozen=True)
class ContainerInfo:
    flags: int
    bit_depth: int
    channels: int
    width: int
    height: int
    tile_size: int
    metadata: bytes
    entries: tuple[TileEntry, ...]


def describe(width: int, height: int, channels: int, bit_depth: int) -> str:
    return f"{width} x {height}, {channels} channels, {bit_depth}-bit"


def as_raster(array: npt.ArrayLike, bit_depth: int | None = None) -> Raster:
    """Checks and converts a (height, width) or (height, width, channels)
    array of unsigned samples; the values are never changed. `bit_depth`
    defaults to 8 for uint8 and 16 for uint16 samples. Raises ValueError
    with a one-line reason for anything that cannot be held exactly."""
    samples = np.asarray(array)
    depth = bit_depth_for(samples.dtype, bit_depth)
    if samples.ndim == 2 and samples.size:  # an empty one is refused by the shape it has
        samples = samples[:, :, np.newaxis]
    check_shape(samples.shape)
    if depth == 10 and samples.size and int(samples.max()) > 1023:
        raise ValueError("bit depth 10: there are samples above 1023")
    return Raster(np.ascontiguousarray(samples, SAMPLE_TYPES[depth]), depth)


def check_shape(shape: tuple[int, ...]) -> None:
    """Refuses anything but (height, width, channels) with none of them 0."""
    if len(shape) != 3 or 0 in shape:
        raise ValueError(f"shape {shape} is not height x width [x channels]")


def check_size(width: int, height: int, channels: int, bit_depth: int) -> None:
    """Refuses, before any work, an image larger than a container holds."""
    if max(width, height) > MAX_SIDE or channels > MAX_CHANNELS:
        raise ValueError(f"QUO2 holds up to {MAX_SIDE} pixels a side and {MAX_CHANNELS} channels, "
                         f"not {describe(width, height, channels, bit_depth)}")


def from_bytes(data: Buffer, width: int, height: int, channels: int, bit_depth: int) -> Raster:
    samples = np.frombuffer(data, SAMPLE_TYPES[bit_depth])
    return Raster(samples.reshape(height, width, channels), bit_depth)


def array_shape(height: int, width: int, channels: int) -> tuple[int, ...]:
    """The shape of the array a user gets of an image: (height, width) for
    one channel, as tifffile and imageio give grey images."""
    return (height, width) if channels == 1 else (height, width, channels)


def given_out(pixels: Samples) -> Samples:
    """(height, width, channels) samples as a user gets them: writable, and
    (height, width) for one channel. Samples over immutable bytes are copied
    once; writable ones are handed over as they are."""
    if not pixels.flags.writeable:
        pixels = pixels.copy()
    height, width, channels = pixels.shape
    return pixels.reshape(height, width) if channels == 1 else pixels


def encode(raster: Raster, token: OperationToken | None = None,
           **options: Any) -> tuple[bytes, CodecStats]:
    """The container and its tile counts; `options` are encode_image's."""
    check_size(raster.width, raster.height, raster.channels, raster.bit_depth)
    settings = encode_options(options)
    data, stats = quor_v2_cpp.encode_image(
        pixels=raster.pixels, width=raster.width, height=raster.height, channels=raster.channels,
        bit_depth=raster.bit_depth, token=token, **settings)
    return data, stats


def decode(data: Buffer, roi: Roi | None = None, threads: int = 0,
           synchronous: bool = False, token: OperationToken | None = None) -> Decoded:
    return _decoded(quor_v2_cpp.decode_image(data=data, roi=roi, threads=threads, synchronous=synchronous,
                                             token=token))


def _decoded(result: DecodeResult[bytes] | DecodeResult[bytearray]) -> Decoded:
    raster = from_bytes(result["pixels"], result["width"], result["height"], result["channels"],
                        result["bit_depth"])
    return Decoded(raster, result["metadata"], result["stats"])


def parse_head(head: bytes, container_size: int) -> ContainerHead:
    """The header, metadata and index of a container of `container_size`
    bytes, from its first bytes (at least the head), parsed once for any
    number of region reads. Raises ValueError with the parser's message."""
    try:
        return quor_v2_cpp.ContainerHead(head, container_size)
    except RuntimeError as error:
        raise ValueError(str(error)) from None


def plan_region(head: ContainerHead, roi: Roi, max_gap: int = 0) -> RegionPlan:
    """The tiles a region meets and the merged byte ranges of their payloads.
    Raises ValueError "ROI is outside image"."""
    return head.plan(roi, max_gap)


def plan_kept(head: ContainerHead, roi: Roi, max_gap: int = 0) -> PlannedRegion:
    """plan_region's plan, kept for decode_planned: its `ranges` are what to
    fetch. Raises ValueError "ROI is outside image"."""
    return quor_v2_cpp.PlannedRegion(head, roi, max_gap)


def decode_planned(kept: PlannedRegion, pieces: Iterable[tuple[int, bytes]], threads: int = 0,
                   synchronous: bool = False, token: OperationToken | None = None) -> Decoded:
    """The kept plan's region from the fetched (offset, bytes) pieces of its
    ranges, with no second check of the region and no second tile list;
    raises what decode raises."""
    return _decoded(kept.decode(pieces, threads=threads, synchronous=synchronous, token=token))


def decode_pieces(head: ContainerHead, pieces: Iterable[tuple[int, bytes]], roi: Roi, threads: int = 0,
                  synchronous: bool = False, token: OperationToken | None = None) -> Decoded:
    """decode's region from fetched (offset, bytes) pieces of the container
    that hold the payloads the region needs; raises what decode raises."""
    return _decoded(head.decode(pieces, roi, threads=threads, synchronous=synchronous, token=token))


def entries(head: ContainerHead) -> tuple[TileEntry, ...]:
    """The index of a parsed head, as inspect gives it."""
    return tuple(TileEntry(*entry) for entry in head.entries)


def tile_counts(stats: CodecStats) -> tuple[int, int, int, int]:
    """Tiles per method, in the order of METHOD_NAMES."""
    return stats["raw"], stats["predictive"], stats["palette"], stats["wavelet"]


def inspect(data: bytes) -> ContainerInfo:
    """The header, metadata and index of a container; no payload is read.
    Raises RuntimeError with the parser's message for a bad header or index."""
    info = quor_v2_cpp.inspect_container(data)
    return ContainerInfo(info["flags"], info["bit_depth"], info["channels"], info["width"], info["height"],
                         info["tile_size"], info["metadata"], tuple(TileEntry(*e) for e in info["entries"]))


def damaged_tiles(data: bytes, info: ContainerInfo) -> list[TileEntry]:
    """The tiles whose stored payload does not match the CRC-32 in the index,
    found without decoding any of them."""
    return [entry for entry in info.entries if quor_v2_cpp.crc32(entry.payload(data)) != entry.checksum]


def write_container(flags: int, bit_depth: int, channels: int, width: int, height: int, tile_size: int,
                    metadata: bytes, tiles: Iterable[tuple[TileEntry, bytes]]) -> bytes:
    """A container of coded tiles, each an index entry (its position, size,
    mode, entropy, layers and raw size count) and its stored payload, in the
    order given; offsets and checksums are computed anew."""
    return quor_v2_cpp.write_container(
        flags, bit_depth, channels, width, height, tile_size, metadata,
        [(e.x, e.y, e.width, e.height, e.mode, e.entropy, e.layers, e.raw_size, payload) for e, payload in tiles])


def compare(first: Raster, second: Raster, bit_depth: int) -> CompareResult:
    """MSE, largest error, PSNR and difference image of two rasters of one
    shape and sample width, measured at `bit_depth`."""
    return quor_v2_cpp.compare_images(first=first.pixels, second=second.pixels, width=first.width,
                                      height=first.height, channels=first.channels, bit_depth=bit_depth)
