"""Module table and the argument conventions shared by all quor_cpp functions."""

import numpy as np
import pytest

import quor_cpp as q

REGISTRATION_ORDER = [
    "ycocg_forward",
    "ycocg_inverse",
    "haar_level",
    "ihaar_level",
    "calculate_checksum",
    "block_xor",
    "calculate_frame_diff",
    "select_best_filters",
    "parse_header",
    "c_encode_lossy",
    "c_decode_lossy",
    "c_save_file",
    "c_load_file",
    "paeth_filter",
    "tile_copy",
    "untile_copy",
]


def test_functions_are_registered_in_order():
    names = [name for name in vars(q) if not name.startswith("__")]
    assert names == REGISTRATION_ORDER


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: q.calculate_checksum(d=np.zeros(3, np.uint8)), id="keyword"),
        pytest.param(
            lambda: q.c_decode_lossy(b"\x09", 16.0, 16, 1, {}), id="float-for-int"
        ),
        pytest.param(lambda: q.c_save_file("unused", bytearray(b"x")), id="bytearray-for-bytes"),
        pytest.param(lambda: q.c_decode_lossy(b"\x09", 16, 16, 1, []), id="list-for-dict"),
    ],
)
def test_argument_type_mismatch_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


def ycocg(a):
    q.ycocg_forward(a)


def xor(t):
    q.block_xor(t, np.full(6, 0xFF, np.uint8))


def frame_diff(d):
    q.calculate_frame_diff(np.zeros(6, np.uint8), np.full(6, 9, np.uint8), d)


def paeth(out):
    zeros = np.zeros((2, 3), np.int16)
    q.paeth_filter(np.full((2, 3), 5, np.int16), zeros, zeros, zeros, out)


def tile(target):
    q.tile_copy(np.ones((1, 16, 1, 16), np.float32), target, 0, 0, 1, 1, 1)


def untile(target):
    q.untile_copy(np.ones((1, 16, 1, 16), np.float32), target, 0, 0, 1, 1, 1)


LINEAR = "{} must be a C-contiguous array of {}: it is written in place"
STRIDED = "{} must be an array of {} (any strides): it is written in place"
A, T, D = LINEAR.format("a", "int32"), LINEAR.format("t", "uint8"), LINEAR.format("d", "float32")
OUT, TARGET = STRIDED.format("out", "int16"), STRIDED.format("target", "float32")


# A converted copy would take the result and leave the caller's object as it
# was, so an in-place argument that needs a conversion is refused untouched.
@pytest.mark.parametrize(
    ("call", "make", "message"),
    [
        pytest.param(ycocg, lambda: [[[1, 2, 3], [4, 5, 6]]], A, id="ycocg-list"),
        pytest.param(ycocg, lambda: np.arange(6, dtype=np.int64).reshape(1, 2, 3), A, id="ycocg-int64"),
        pytest.param(ycocg, lambda: np.arange(6, dtype=">i4").reshape(1, 2, 3), A, id="ycocg-big-endian"),
        pytest.param(
            ycocg, lambda: np.arange(12, dtype=np.int32).reshape(1, 4, 3)[:, ::2], A, id="ycocg-strided"
        ),
        pytest.param(
            ycocg, lambda: np.asfortranarray(np.zeros((2, 2, 3), np.int32)), A, id="ycocg-fortran"
        ),
        pytest.param(xor, lambda: [1, 2, 3, 4, 5, 6], T, id="xor-list"),
        pytest.param(xor, lambda: np.arange(6, dtype=np.int16), T, id="xor-int16"),
        pytest.param(xor, lambda: np.arange(12, dtype=np.uint8)[::2], T, id="xor-strided"),
        pytest.param(xor, lambda: np.uint8(5), T, id="xor-scalar"),
        pytest.param(frame_diff, lambda: [0.0] * 6, D, id="frame_diff-list"),
        pytest.param(frame_diff, lambda: np.zeros(6, np.float64), D, id="frame_diff-float64"),
        pytest.param(frame_diff, lambda: np.zeros(12, np.float32)[::2], D, id="frame_diff-strided"),
        pytest.param(paeth, lambda: np.zeros((2, 3), np.int32), OUT, id="paeth-int32"),
        pytest.param(paeth, lambda: np.zeros((2, 3), ">i2"), OUT, id="paeth-big-endian"),
        pytest.param(paeth, lambda: [[0, 0, 0], [0, 0, 0]], OUT, id="paeth-list"),
        pytest.param(tile, lambda: np.zeros((1, 16, 1, 16), np.float64), TARGET, id="tile-float64"),
        pytest.param(
            tile, lambda: np.zeros((1, 16, 2, 16), np.float64)[:, :, ::2], TARGET, id="tile-strided-float64"
        ),
        pytest.param(untile, lambda: np.zeros((1, 16, 1, 16), np.float64), TARGET, id="untile-float64"),
        pytest.param(untile, lambda: np.zeros((1, 16, 1, 16)).tolist(), TARGET, id="untile-list"),
    ],
)
def test_in_place_argument_needing_conversion_is_refused(call, make, message):
    arg = make()
    before = np.array(arg, copy=True)
    with pytest.raises(TypeError) as info:
        call(arg)
    assert str(info.value) == message
    np.testing.assert_array_equal(np.asarray(arg), before)


@pytest.mark.parametrize(
    ("call", "make", "expected"),
    [
        (paeth, lambda: np.zeros((2, 6), np.int16)[:, ::2], np.full((2, 3), 5, np.int16)),
        (
            tile,
            lambda: np.zeros((1, 16, 2, 16), np.float32)[:, :, ::2],
            np.ones((1, 16, 1, 16), np.float32),
        ),
    ],
)
def test_strided_output_is_written_in_place(call, make, expected):
    out = make()
    assert not out.flags.c_contiguous
    call(out)
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize(
    ("call", "make"),
    [
        (ycocg, lambda: np.arange(6, dtype=np.int32).reshape(1, 2, 3)),
        (xor, lambda: np.arange(6, dtype=np.uint8)),
        (frame_diff, lambda: np.zeros(6, np.float32)),
        (paeth, lambda: np.zeros((2, 3), np.int16)),
        (tile, lambda: np.zeros((1, 16, 1, 16), np.float32)),
        (untile, lambda: np.zeros((1, 16, 1, 16), np.float32)),
    ],
)
def test_read_only_in_place_argument_is_refused(call, make):
    arg = make()
    before = arg.copy()
    arg.flags.writeable = False
    with pytest.raises(ValueError) as info:
        call(arg)
    assert str(info.value) == "array is not writeable"
    np.testing.assert_array_equal(arg, before)
