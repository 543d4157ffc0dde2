"""YCoCg-R forward (int32, in place) and inverse (float32 buffer, in place)."""

import array

import numpy as np
import pytest

import quor_cpp as q


def forward_reference(rgb):
    r, g, b = (rgb[..., k].astype(np.int64) for k in range(3))
    co = r - b
    t = b + (co >> 1)
    cg = g - t
    return np.stack([t + (cg >> 1), co, cg], axis=-1)


@pytest.mark.parametrize(
    ("rgb", "ycocg"),
    [
        ((10, 20, 30), (20, -20, 0)),
        ((0, 0, 1), (0, -1, 0)),
        ((1, 0, 0), (0, 1, 0)),
        ((255, 255, 255), (255, 0, 0)),
    ],
)
def test_triples_transform_and_invert(rgb, ycocg):
    a = np.array([[rgb]], np.int32)
    q.ycocg_forward(a)
    assert tuple(a[0, 0]) == ycocg
    b = np.array([[ycocg]], np.float32)
    q.ycocg_inverse(b)
    assert tuple(b[0, 0]) == rgb


def test_random_images_match_reference_and_invert_exactly():
    rng = np.random.default_rng(3)
    rgb = rng.integers(-(1 << 20), 1 << 20, size=(13, 17, 3), dtype=np.int32)
    a = rgb.copy()
    q.ycocg_forward(a)
    np.testing.assert_array_equal(a, forward_reference(rgb))
    b = a.astype(np.float32)
    q.ycocg_inverse(b)
    np.testing.assert_array_equal(b, rgb.astype(np.float32))


@pytest.mark.parametrize("shape", [(0, 4, 3), (4, 0, 3)])
def test_empty_image_is_accepted(shape):
    a = np.zeros(shape, np.int32)
    q.ycocg_forward(a)
    assert a.shape == shape


@pytest.mark.parametrize(
    ("shape", "message"),
    [
        ((4, 3), "array has incorrect number of dimensions: 2; expected 3"),
        ((1, 4, 3, 1), "array has incorrect number of dimensions: 4; expected 3"),
        ((2, 2, 4), "last axis must have length 3"),
        ((2, 3, 2), "last axis must have length 3"),
    ],
)
def test_forward_rejects_wrong_shapes_unchanged(shape, message):
    a = np.arange(np.prod(shape), dtype=np.int32).reshape(shape)
    before = a.copy()
    with pytest.raises(ValueError) as info:
        q.ycocg_forward(a)
    assert str(info.value) == message
    np.testing.assert_array_equal(a, before)


def test_inverse_uses_whole_triples_of_any_buffer_shape():
    b = np.array([20, -20, 0, 0, -1, 0, 42], np.float32)
    q.ycocg_inverse(b)
    np.testing.assert_array_equal(b, [10, 20, 30, 0, 0, 1, 42])
    grid = np.array([[20, -20, 0], [0, 1, 0]], np.float32)
    q.ycocg_inverse(grid)
    np.testing.assert_array_equal(grid, [[10, 20, 30], [1, 0, 0]])
    arr = array.array("f", [0, 1, 0])
    q.ycocg_inverse(arr)
    assert list(arr) == [1, 0, 0]


def read_only(values):
    b = np.array(values, np.float32)
    b.flags.writeable = False
    return b


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: read_only([20, -20, 0]), "buffer is not writeable"),
        (lambda: np.arange(6, dtype=np.float32)[::2], "buffer is not C-contiguous"),
        (lambda: np.zeros((3, 3), np.float32).T, "buffer is not C-contiguous"),
        (lambda: np.array([20, -20, 0], np.float64), "buffer items must be float32"),
        (lambda: np.array([20, -20, 0], np.int32), "buffer items must be float32"),
        (lambda: bytearray(12), "buffer items must be float32"),
    ],
)
def test_inverse_rejects_unusable_buffers_unchanged(make, message):
    b = make()
    before = bytes(memoryview(b).tobytes())
    with pytest.raises(ValueError) as info:
        q.ycocg_inverse(b)
    assert str(info.value) == message
    assert memoryview(b).tobytes() == before


def test_inverse_rejects_objects_without_buffer():
    with pytest.raises(TypeError):
        q.ycocg_inverse([20.0, -20.0, 0.0])
