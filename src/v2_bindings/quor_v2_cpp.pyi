"""Portable native kernels for the QUOR v2 codec"""

from collections.abc import Buffer, Iterable
from typing import Final, SupportsIndex, TypedDict, final, type_check_only

import numpy
import numpy.typing

# x, y, width, height, mode, entropy, layers, reserved, offset, size, raw_size, checksum
_TileEntry = tuple[int, int, int, int, int, int, int, int, int, int, int, int]
# x, y, width, height, mode, entropy, layers, raw_size, payload
_TileTuple = tuple[
    SupportsIndex, SupportsIndex, SupportsIndex, SupportsIndex, SupportsIndex,
    SupportsIndex, SupportsIndex, SupportsIndex, bytes | bytearray | str,
]

@type_check_only
class RuntimeInfo(TypedDict):
    architecture: str
    simd: str
    hardware_threads: int
    codec_version: str
    native_orchestration: bool
    execution_policies: tuple[str, str]
    zstandard_version: str

@type_check_only
class CodecStats(TypedDict):
    raw: int
    predictive: int
    palette: int
    wavelet: int
    effective_threads: int

# Every decode's dict; its pixels are a bytearray from PlannedRegion.decode
# (writable), bytes from the others.
@type_check_only
class DecodeResult[Pixels: (bytes, bytearray)](TypedDict):
    pixels: Pixels
    width: int
    height: int
    channels: int
    bit_depth: int
    metadata: bytes
    stats: CodecStats

@type_check_only
class ContainerInfo(TypedDict):
    flags: int
    bit_depth: int
    channels: int
    width: int
    height: int
    tile_size: int
    metadata: bytes
    entries: list[_TileEntry]

@type_check_only
class ContainerHeader(TypedDict):
    flags: int
    bit_depth: int
    channels: int
    width: int
    height: int
    tile_size: int
    metadata_size: int
    tile_count: int
    head_size: int

@type_check_only
class RegionPlan(TypedDict):
    head_size: int
    tiles: list[int]
    # offset, length
    ranges: list[tuple[int, int]]

@type_check_only
class CompareResult(TypedDict):
    difference: bytes
    mse: float
    maximum_error: int
    psnr: float

@final
class OperationToken:
    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    def reset(self) -> None: ...
    @property
    def cancelled(self) -> bool: ...
    @property
    def completed(self) -> int: ...
    @property
    def total(self) -> int: ...
    @property
    def stage(self) -> str: ...

def runtime_info() -> RuntimeInfo: ...
def classify(
    b: Buffer, w: SupportsIndex, h: SupportsIndex, ch: SupportsIndex, bps: SupportsIndex, /
) -> int: ...
def encode_predictive(
    b: Buffer, w: SupportsIndex, h: SupportsIndex, ch: SupportsIndex, bps: SupportsIndex, /
) -> bytes: ...
def decode_predictive(
    b: bytes, w: SupportsIndex, h: SupportsIndex, ch: SupportsIndex, bps: SupportsIndex, /
) -> bytes: ...
def encode_palette(
    b: Buffer, w: SupportsIndex, h: SupportsIndex, ch: SupportsIndex, bps: SupportsIndex, /
) -> bytes: ...
def decode_palette(
    b: bytes, w: SupportsIndex, h: SupportsIndex, ch: SupportsIndex, bps: SupportsIndex, /
) -> bytes: ...
def wavelet_forward(
    b: Buffer,
    w: SupportsIndex,
    h: SupportsIndex,
    bps: SupportsIndex,
    rev: bool,
    levels: SupportsIndex,
    q: float,
    /,
) -> numpy.typing.NDArray[numpy.int64]: ...
def wavelet_inverse(
    a: numpy.typing.ArrayLike,
    w: SupportsIndex,
    h: SupportsIndex,
    bps: SupportsIndex,
    rev: bool,
    levels: SupportsIndex,
    q: float,
    /,
) -> bytes: ...
def crc32(b: Buffer, /) -> int: ...
def write_container(
    flags: SupportsIndex,
    depth: SupportsIndex,
    channels: SupportsIndex,
    width: SupportsIndex,
    height: SupportsIndex,
    tile_size: SupportsIndex,
    metadata: bytes,
    tiles: list[_TileTuple],
    /,
) -> bytes: ...
def inspect_container(value: Buffer, /) -> ContainerInfo: ...
def encode_image(
    pixels: Buffer,
    width: SupportsIndex,
    height: SupportsIndex,
    channels: SupportsIndex,
    bit_depth: SupportsIndex,
    quality: SupportsIndex,
    lossless: bool,
    preset: str,
    codec: str,
    tile_size: SupportsIndex,
    threads: SupportsIndex = 0,
    metadata: bytes = b"",
    synchronous: bool = False,
    token: OperationToken | None = None,
) -> tuple[bytes, CodecStats]: ...
def decode_image(
    data: Buffer,
    roi: Iterable[SupportsIndex] | None = None,
    target_layer: SupportsIndex = 2,
    threads: SupportsIndex = 0,
    synchronous: bool = False,
    token: OperationToken | None = None,
) -> DecodeResult[bytes]: ...
def compare_images(
    first: Buffer,
    second: Buffer,
    width: SupportsIndex,
    height: SupportsIndex,
    channels: SupportsIndex,
    bit_depth: SupportsIndex,
) -> CompareResult: ...
def rewrite_metadata(data: Buffer, metadata: bytes) -> bytes: ...

MAGIC: Final[bytes]
FORMAT_VERSION: Final[int]
HEADER_BYTES: Final[int]
INDEX_ENTRY_BYTES: Final[int]
MAX_CHANNELS: Final[int]
MAX_SIDE: Final[int]
TILE_SIZE_MIN: Final[int]
TILE_SIZE_MAX: Final[int]
QUALITY_MIN: Final[int]
QUALITY_MAX: Final[int]
MAX_METADATA_BYTES: Final[int]
MAX_TILE_COUNT: Final[int]
# Bits of the header's flags byte.
FLAG_LOSSLESS: Final[int]
FLAG_DECORRELATED: Final[int]
BIT_DEPTHS: Final[tuple[int, int, int]]
# Indexed by the mode byte of an index entry.
TILE_MODES: Final[tuple[str, str, str, str]]
# Indexed by the entropy byte of an index entry.
ENTROPY_MODES: Final[tuple[str, str]]
PRESETS: Final[tuple[str, str, str]]
CODECS: Final[tuple[str, str, str, str, str]]

def inspect_header(value: Buffer, /) -> ContainerHeader: ...
def plan_region(
    head: Buffer, container_size: SupportsIndex, roi: Iterable[SupportsIndex], max_gap: SupportsIndex = 0
) -> RegionPlan: ...
def decode_region(
    head: Buffer,
    container_size: SupportsIndex,
    pieces: Iterable[tuple[SupportsIndex, Buffer]],
    roi: Iterable[SupportsIndex],
    threads: SupportsIndex = 0,
    synchronous: bool = False,
    token: OperationToken | None = None,
) -> DecodeResult[bytes]: ...

@final
class ContainerHead:
    def __init__(self, head: Buffer, container_size: SupportsIndex) -> None: ...
    @property
    def flags(self) -> int: ...
    @property
    def bit_depth(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def tile_size(self) -> int: ...
    @property
    def metadata(self) -> bytes: ...
    @property
    def tile_count(self) -> int: ...
    @property
    def head_size(self) -> int: ...
    @property
    def container_size(self) -> int: ...
    @property
    def entries(self) -> list[_TileEntry]: ...
    def plan(self, roi: Iterable[SupportsIndex], max_gap: SupportsIndex = 0) -> RegionPlan: ...
    def decode(
        self,
        pieces: Iterable[tuple[SupportsIndex, Buffer]],
        roi: Iterable[SupportsIndex],
        threads: SupportsIndex = 0,
        synchronous: bool = False,
        token: OperationToken | None = None,
    ) -> DecodeResult[bytes]: ...

# ContainerHead.plan kept, for a decode that neither checks the region nor selects its tiles again.
@final
class PlannedRegion:
    def __init__(self, head: ContainerHead, roi: Iterable[SupportsIndex], max_gap: SupportsIndex = 0) -> None: ...
    # x, y, width, height
    @property
    def roi(self) -> tuple[int, int, int, int]: ...
    @property
    def head_size(self) -> int: ...
    @property
    def tiles(self) -> list[int]: ...
    # offset, length
    @property
    def ranges(self) -> list[tuple[int, int]]: ...
    def decode(
        self,
        pieces: Iterable[tuple[SupportsIndex, Buffer]],
        threads: SupportsIndex = 0,
        synchronous: bool = False,
        token: OperationToken | None = None,
    ) -> DecodeResult[bytearray]: ...
