"""Byte checksum modulo 2^32 - 1, block XOR and frame difference."""

import numpy as np
import pytest

import quor_cpp as q

MODULUS = 4294967295
SIZES = [1, 15, 16, 17, 4095, 4096, 4097, 3 * 4096 + 33]


def checksum_reference(d):
    return int(d.astype(np.uint64).sum()) % MODULUS


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        (lambda: np.array([97, 98, 99], np.uint8), 294),
        (lambda: np.full(MODULUS // 255, 255, np.uint8), 0),
        (lambda: np.append(np.full(MODULUS // 255, 255, np.uint8), 1).astype(np.uint8), 1),
        (lambda: np.zeros((3, 0), np.uint8), 0),
        (lambda: np.full((2, 3), 7, np.uint8), 42),
    ],
)
def test_checksum_examples(make, expected):
    assert q.calculate_checksum(make()) == expected


@pytest.mark.parametrize("size", SIZES)
def test_checksum_matches_reference(size):
    d = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8)
    assert q.calculate_checksum(d) == checksum_reference(d)


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: np.zeros(0, np.uint8), "index 0 is out of bounds for axis 0 with size 0"),
        (lambda: np.uint8(5), "too many indices for an array: 1 (ndim = 0)"),
    ],
)
def test_checksum_needs_a_first_element(make, message):
    with pytest.raises(IndexError) as info:
        q.calculate_checksum(make())
    assert str(info.value) == message


@pytest.mark.parametrize("size", SIZES)
def test_xor_matches_reference_and_undoes_itself(size):
    rng = np.random.default_rng(size)
    t = rng.integers(0, 256, size, dtype=np.uint8)
    s = rng.integers(0, 256, size + 3, dtype=np.uint8)
    original = t.copy()
    q.block_xor(t, s)
    np.testing.assert_array_equal(t, original ^ s[:size])
    q.block_xor(t, s)
    np.testing.assert_array_equal(t, original)


def test_xor_with_itself_clears():
    t = np.arange(1, 40, dtype=np.uint8)
    q.block_xor(t, t)
    assert not t.any()


def sequential_xor(buf, t_start, s_start, size):
    out = bytearray(buf.tobytes())
    for i in range(size):
        out[t_start + i] ^= out[s_start + i]
    return np.frombuffer(bytes(out), np.uint8)


@pytest.mark.parametrize(
    ("t_start", "s_start"), [(1, 0), (5, 0), (16, 0), (17, 0), (0, 1), (0, 20)]
)
def test_overlapping_xor_follows_sequential_order(t_start, s_start):
    buf = np.random.default_rng(t_start + 7 * s_start).integers(0, 256, 100, dtype=np.uint8)
    size = 60
    expected = sequential_xor(buf, t_start, s_start, size)
    q.block_xor(buf[t_start : t_start + size], buf[s_start : s_start + size])
    np.testing.assert_array_equal(buf, expected)


def test_xor_shapes_may_differ():
    t = np.zeros((2, 3), np.uint8)
    q.block_xor(t, np.arange(1, 7, dtype=np.uint8).reshape(3, 2))
    np.testing.assert_array_equal(t, [[1, 2, 3], [4, 5, 6]])


def test_xor_rejects_short_source_unchanged():
    t = np.arange(8, dtype=np.uint8)
    with pytest.raises(ValueError) as info:
        q.block_xor(t, np.ones(7, np.uint8))
    assert str(info.value) == "s has fewer elements than t"
    np.testing.assert_array_equal(t, np.arange(8))


def test_xor_checks_source_before_target():
    t = np.zeros(4, np.uint8)
    t.flags.writeable = False
    with pytest.raises(IndexError) as info:
        q.block_xor(t, np.zeros(0, np.uint8))
    assert str(info.value) == "index 0 is out of bounds for axis 0 with size 0"


def test_frame_diff_example():
    d = np.zeros(2, np.float32)
    q.calculate_frame_diff(np.array([255, 0], np.uint8), np.array([0, 255], np.uint8), d)
    np.testing.assert_array_equal(d, [-255.0, 255.0])


@pytest.mark.parametrize("size", SIZES)
def test_frame_diff_matches_reference(size):
    rng = np.random.default_rng(size)
    p = rng.integers(0, 256, size, dtype=np.uint8)
    c = rng.integers(0, 256, size, dtype=np.uint8)
    d = np.full(size + 2, 1234.0, np.float32)
    q.calculate_frame_diff(p, c, d)
    np.testing.assert_array_equal(d[:size], c.astype(np.float32) - p.astype(np.float32))
    np.testing.assert_array_equal(d[size:], [1234.0, 1234.0])


def test_frame_diff_shapes_may_differ():
    d = np.zeros((3, 2), np.float32)
    q.calculate_frame_diff(np.ones((2, 3), np.uint8), np.arange(6, dtype=np.uint8), d)
    np.testing.assert_array_equal(d.ravel(), np.arange(6) - 1)


@pytest.mark.parametrize(
    ("c_size", "d_size", "message"),
    [(5, 6, "c has fewer elements than p"), (6, 5, "d has fewer elements than p")],
)
def test_frame_diff_rejects_short_companions_unchanged(c_size, d_size, message):
    d = np.full(d_size, 7.0, np.float32)
    with pytest.raises(ValueError) as info:
        q.calculate_frame_diff(np.zeros(6, np.uint8), np.zeros(c_size, np.uint8), d)
    assert str(info.value) == message
    np.testing.assert_array_equal(d, 7.0)


def test_frame_diff_checks_output_first():
    d = np.zeros(4, np.float32)
    d.flags.writeable = False
    with pytest.raises(ValueError) as info:
        q.calculate_frame_diff(np.zeros(0, np.uint8), np.zeros(0, np.uint8), d)
    assert str(info.value) == "array is not writeable"
