import numpy as np
import pytest

import quor_v2_cpp

SHORT = "buffer is not contiguous or too short for the geometry"


def random_plane(w, h, bps, seed):
    rng = np.random.default_rng(seed)
    top = 255 if bps == 1 else 65535
    dtype = np.uint8 if bps == 1 else np.dtype("<u2")
    return rng.integers(0, top + 1, size=(h, w)).astype(dtype)


@pytest.mark.parametrize(
    ("w", "h", "bps", "levels"),
    [(2, 2, 1, 1), (5, 7, 1, 3), (5, 7, 2, 3), (33, 20, 2, 4), (64, 64, 1, 3), (9, 1, 1, 0)],
)
def test_reversible_round_trip_is_exact(w, h, bps, levels):
    plane = random_plane(w, h, bps, seed=w * h)
    coefficients = quor_v2_cpp.wavelet_forward(plane, w, h, bps, True, levels, 1.0)
    assert quor_v2_cpp.wavelet_inverse(coefficients, w, h, bps, True, levels, 1.0) == plane.tobytes()


def test_forward_returns_a_fresh_one_dimensional_int64_array():
    plane = bytes([10, 20, 40, 10])
    coefficients = quor_v2_cpp.wavelet_forward(plane, 2, 2, 1, True, 1, 1.0)
    assert isinstance(coefficients, np.ndarray)
    assert coefficients.dtype == np.int64
    assert coefficients.ndim == 1
    assert coefficients.flags.c_contiguous and coefficients.flags.writeable
    assert coefficients.tolist() == [20, -10, 10, -40]
    coefficients[0] = 0  # a copy: the next call is unaffected
    assert quor_v2_cpp.wavelet_forward(plane, 2, 2, 1, True, 1, 1.0).tolist() == [20, -10, 10, -40]


@pytest.mark.parametrize(
    "buffer",
    [bytes([0, 5, 7, 255]), bytearray([0, 5, 7, 255]), memoryview(b"xx\x00\x05\x07\xff")[2:],
     np.array([[0, 5], [7, 255]], dtype=np.uint8)],
    ids=["bytes", "bytearray", "memoryview", "ndarray"],
)
def test_forward_reads_any_packed_buffer(buffer):
    # Level 0 only quantizes; halves round away from zero.
    assert quor_v2_cpp.wavelet_forward(buffer, 2, 2, 1, False, 0, 2.0).tolist() == [0, 3, 4, 128]


def test_forward_reads_two_bytes_per_sample_for_any_bps_but_one():
    plane = bytes([0x34, 0x12, 0x01, 0x00])
    for bps in (0, 2, 3):
        assert quor_v2_cpp.wavelet_forward(plane, 2, 1, bps, True, 0, 1.0).tolist() == [0x1234, 1]


@pytest.mark.parametrize(
    "coefficients",
    [[20, -10, 10, -40], np.array([20, -10, 10, -40], dtype=np.int32),
     np.array([[20, -10], [10, -40]], dtype=np.int64), (20, -10, 10, -40),
     np.array([20, 0, -10, 0, 10, 0, -40, 0], dtype=np.int64)[::2]],
    ids=["list", "int32", "two_dimensional", "tuple", "strided"],
)
def test_inverse_converts_array_likes(coefficients):
    assert quor_v2_cpp.wavelet_inverse(coefficients, 2, 2, 1, True, 1, 1.0) == bytes([10, 20, 40, 10])


def test_inverse_clamps_and_writes_little_endian():
    assert quor_v2_cpp.wavelet_inverse([-3, 300], 2, 1, 1, True, 0, 1.0) == bytes([0, 255])
    assert quor_v2_cpp.wavelet_inverse([-3, 300], 2, 1, 2, True, 0, 1.0) == bytes([0, 0, 0x2C, 0x01])


@pytest.mark.parametrize(
    ("w", "h", "levels", "q"),
    [(4, 4, 1, 0.0), (4, 4, 1, -0.0), (512, 512, 9, 1.0), (0, 4, 0, 1.0), (4, 0, 0, 1.0),
     (1, 8, 1, 1.0), (4, 4, 3, 1.0)],
    ids=["step_0", "step_negative_0", "levels_9", "width_0", "height_0", "single_column",
         "too_deep"],
)
def test_forward_refuses_invalid_input(w, h, levels, q):
    plane = bytes(512 * 512)
    with pytest.raises(ValueError) as caught:
        quor_v2_cpp.wavelet_forward(plane, w, h, 1, True, levels, q)
    assert str(caught.value) == "invalid wavelet input"


def test_forward_accepts_eight_levels():
    assert quor_v2_cpp.wavelet_forward(bytes(256 * 256), 256, 256, 1, True, 8, 1.0).shape == (65536,)


@pytest.mark.parametrize(
    ("buffer", "w", "h", "bps"),
    [(bytes(15), 4, 4, 1), (bytes(31), 4, 4, 2), (bytes(31), 4, 4, 0), (bytes(0), 1, 1, 1),
     (np.zeros((4, 8), dtype=np.uint8)[:, ::2], 4, 4, 1),
     (np.zeros((4, 4), dtype=np.uint8).T[::-1], 4, 4, 1),
     (bytes(16), 0xFFFFFFFF, 0xFFFFFFFF, 2)],
    ids=["short_8bit", "short_16bit", "short_bps_0", "empty", "strided", "negative_stride",
         "geometry_past_2_pow_64"],
)
def test_forward_refuses_a_buffer_it_would_overrun(buffer, w, h, bps):
    with pytest.raises(ValueError) as caught:
        quor_v2_cpp.wavelet_forward(buffer, w, h, bps, True, 0, 1.0)
    assert str(caught.value) == SHORT


def test_inverse_refuses_a_wrong_count():
    with pytest.raises(ValueError) as caught:
        quor_v2_cpp.wavelet_inverse([0] * 11, 3, 4, 1, True, 1, 1.0)
    assert str(caught.value) == "invalid coefficient count"


@pytest.mark.parametrize(
    "call",
    [
        lambda: quor_v2_cpp.wavelet_forward(bytes(4), 2, 2, 1, True, 1, q=1.0),
        lambda: quor_v2_cpp.wavelet_inverse(a=[0, 0, 0, 0], w=2, h=2, bps=1, rev=True, levels=1, q=1.0),
        lambda: quor_v2_cpp.wavelet_forward(bytes(4), -2, 2, 1, True, 1, 1.0),
        lambda: quor_v2_cpp.wavelet_forward(bytes(4), 2, 2, 256, True, 1, 1.0),
        lambda: quor_v2_cpp.wavelet_forward(bytes(4), 2.0, 2, 1, True, 1, 1.0),
        lambda: quor_v2_cpp.wavelet_forward([1, 2, 3, 4], 2, 2, 1, True, 1, 1.0),
        lambda: quor_v2_cpp.wavelet_inverse(["a", "b"], 2, 1, 1, True, 0, 1.0),
        lambda: quor_v2_cpp.wavelet_inverse([0, 0], 2, 1, 1, True, 0),
    ],
    ids=["keyword_q", "all_keywords", "negative_width", "bps_256", "float_width", "list_buffer",
         "strings", "missing_argument"],
)
def test_argument_mismatches_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_rev_takes_truth_values():
    plane = random_plane(8, 8, 1, seed=3)
    reversible = quor_v2_cpp.wavelet_forward(plane, 8, 8, 1, True, 2, 1.0)
    assert np.array_equal(quor_v2_cpp.wavelet_forward(plane, 8, 8, 1, 1, 2, 1.0), reversible)
    assert not np.array_equal(quor_v2_cpp.wavelet_forward(plane, 8, 8, 1, None, 2, 1.0), reversible)
