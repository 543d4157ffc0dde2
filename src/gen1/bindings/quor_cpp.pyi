from collections.abc import Buffer
from typing import Any, SupportsIndex

import numpy
import numpy.typing

_Float32Array = numpy.typing.NDArray[numpy.float32]

def ycocg_forward(a: numpy.typing.ArrayLike, /) -> None: ...
def ycocg_inverse(b: Buffer, /) -> None: ...
def haar_level(
    b: numpy.typing.ArrayLike, /
) -> tuple[_Float32Array, _Float32Array, _Float32Array, _Float32Array]: ...
def ihaar_level(
    LL: numpy.typing.ArrayLike,
    HL: numpy.typing.ArrayLike,
    LH: numpy.typing.ArrayLike,
    HH: numpy.typing.ArrayLike,
    /,
) -> _Float32Array: ...
def calculate_checksum(d: numpy.typing.ArrayLike, /) -> int: ...
def block_xor(t: numpy.typing.ArrayLike, s: numpy.typing.ArrayLike, /) -> None: ...
def calculate_frame_diff(
    p: numpy.typing.ArrayLike, c: numpy.typing.ArrayLike, d: numpy.typing.ArrayLike, /
) -> None: ...
def select_best_filters(
    r0: numpy.typing.ArrayLike,
    r1: numpy.typing.ArrayLike,
    r2: numpy.typing.ArrayLike,
    r3: numpy.typing.ArrayLike,
    /,
) -> numpy.typing.NDArray[numpy.uint8]: ...
def parse_header(d: numpy.typing.ArrayLike, /) -> tuple[int, int, int, int]: ...
def c_encode_lossy(
    input: numpy.typing.ArrayLike,
    chans: SupportsIndex,
    quality: SupportsIndex,
    preset: str,
    meta: dict[Any, Any],
    /,
) -> bytes: ...
def c_decode_lossy(
    data_bytes: bytes,
    w: SupportsIndex,
    h: SupportsIndex,
    chans: SupportsIndex,
    meta: dict[Any, Any],
    /,
) -> numpy.typing.NDArray[numpy.uint8]: ...
def c_save_file(path: str, data: bytes, /) -> None: ...
def c_load_file(path: str, /) -> bytes: ...
def paeth_filter(
    arr: numpy.typing.ArrayLike,
    left: numpy.typing.ArrayLike,
    above: numpy.typing.ArrayLike,
    above_left: numpy.typing.ArrayLike,
    out: numpy.typing.ArrayLike,
    /,
) -> None: ...
def tile_copy(
    source: numpy.typing.ArrayLike,
    target: numpy.typing.ArrayLike,
    ty: SupportsIndex,
    tx: SupportsIndex,
    tile_size: SupportsIndex,
    gh: SupportsIndex,
    gw: SupportsIndex,
    /,
) -> None: ...
def untile_copy(
    source: numpy.typing.ArrayLike,
    target: numpy.typing.ArrayLike,
    ty: SupportsIndex,
    tx: SupportsIndex,
    tile_size: SupportsIndex,
    gh: SupportsIndex,
    gw: SupportsIndex,
    /,
) -> None: ...
