"""Copies between a 16 x 16 block grid and one tile."""

import numpy as np
import pytest

import quor_cpp as q


def grid(gh, gw, seed=0):
    return np.random.default_rng(seed).normal(size=(gh, 16, gw, 16)).astype(np.float32)


@pytest.mark.parametrize(
    ("ty", "tx", "tile_size", "gh", "gw"),
    [
        (0, 0, 4, 5, 7),
        (1, 2, 3, 5, 7),
        (4, 0, 4, 5, 7),
        (3, 5, 4, 5, 7),
        (0, 6, 2, 5, 7),
        (5, 0, 2, 5, 7),
    ],
)
def test_tile_copy_moves_the_blocks_inside_the_grid(ty, tx, tile_size, gh, gw):
    source = grid(gh, gw)
    target = np.full((tile_size, 16, tile_size, 16), -1.0, np.float32)
    q.tile_copy(source, target, ty, tx, tile_size, gh, gw)
    rows, cols = max(0, min(tile_size, gh - ty)), max(0, min(tile_size, gw - tx))
    expected = np.full_like(target, -1.0)
    expected[:rows, :, :cols] = source[ty : ty + rows, :, tx : tx + cols]
    np.testing.assert_array_equal(target, expected)


def test_last_block_row_copies_one_row_and_keeps_the_rest():
    source = grid(4, 4)
    target = np.full((4, 16, 4, 16), 7.0, np.float32)
    q.tile_copy(source, target, 3, 0, 4, 4, 4)
    np.testing.assert_array_equal(target[0], source[3])
    np.testing.assert_array_equal(target[1:], 7.0)


@pytest.mark.parametrize("tile_size", [0, -3])
def test_empty_tile_copies_nothing(tile_size):
    # Nothing is addressed, so not even the placement is examined.
    target = np.full((1, 16, 1, 16), 7.0, np.float32)
    q.tile_copy(grid(1, 1), target, -5, 0, tile_size, 1, 1)
    q.untile_copy(grid(1, 1), target, -5, 0, tile_size, 1, 1)
    np.testing.assert_array_equal(target, 7.0)


def test_untile_copy_writes_back_what_tile_copy_took():
    source = grid(5, 7, seed=1)
    tile = np.zeros((4, 16, 4, 16), np.float32)
    q.tile_copy(source, tile, 3, 5, 4, 5, 7)
    rebuilt = np.full_like(source, 9.0)
    q.untile_copy(tile, rebuilt, 3, 5, 4, 5, 7)
    np.testing.assert_array_equal(rebuilt[3:, :, 5:], source[3:, :, 5:])
    rebuilt[3:, :, 5:] = 9.0
    np.testing.assert_array_equal(rebuilt, 9.0)


def test_untile_copy_leaves_the_rest_of_the_grid():
    tile = grid(2, 2, seed=2)
    target = np.full((3, 16, 3, 16), 5.0, np.float32)
    q.untile_copy(tile, target, 1, 1, 2, 3, 3)
    expected = np.full_like(target, 5.0)
    expected[1:, :, 1:] = tile
    np.testing.assert_array_equal(target, expected)


NEGATIVE = "ty and tx must not be negative"
OUTSIDE = "tile reaches outside the grid array"
SMALL = "tile array is smaller than the copied blocks"
DIMS = "array has incorrect number of dimensions: {}; expected 4"
G = (2, 16, 2, 16)

# (function, source shape, target shape, ty, tx, tile_size, gh, gw, message)
REJECTED = [
    (q.tile_copy, G, (1, 16, 1, 16), -1, 0, 1, 2, 2, NEGATIVE),
    (q.tile_copy, G, (1, 16, 1, 16), 0, -1, 1, 2, 2, NEGATIVE),
    (q.tile_copy, G, G, 1, 0, 2, 3, 2, OUTSIDE),
    (q.tile_copy, G, G, 1, 1, 2, 2, 3, OUTSIDE),
    (q.tile_copy, (2, 8, 2, 16), G, 0, 0, 2, 2, 2, OUTSIDE),
    (q.tile_copy, (2, 16, 2, 15), G, 0, 0, 2, 2, 2, OUTSIDE),
    (q.tile_copy, G, (1, 16, 2, 16), 0, 0, 2, 2, 2, SMALL),
    (q.tile_copy, G, (2, 16, 2, 4), 0, 0, 2, 2, 2, SMALL),
    (q.untile_copy, (1, 16, 1, 16), G, 0, -2, 1, 2, 2, NEGATIVE),
    (q.untile_copy, G, G, 1, 0, 2, 3, 2, OUTSIDE),
    (q.untile_copy, (2, 16, 1, 16), G, 0, 0, 2, 2, 2, SMALL),
    (q.untile_copy, G, (2, 12, 2, 16), 0, 0, 2, 2, 2, OUTSIDE),
    (q.tile_copy, (2, 16, 2), G, 0, 0, 2, 2, 2, DIMS.format(3)),
    (q.untile_copy, G, (*G, 1), 0, 0, 2, 2, 2, DIMS.format(5)),
]


@pytest.mark.parametrize(
    ("copy", "src", "dst", "ty", "tx", "size", "gh", "gw", "message"), REJECTED
)
def test_copies_outside_either_array_are_rejected(copy, src, dst, ty, tx, size, gh, gw, message):
    source = np.ones(src, np.float32)
    target = np.zeros(dst, np.float32)
    with pytest.raises(ValueError) as info:
        copy(source, target, ty, tx, size, gh, gw)
    assert str(info.value) == message
    assert not target.any()


@pytest.mark.parametrize(
    ("copy", "src", "dst", "ty", "tx", "size"),
    [
        (q.tile_copy, (3, 16, 4, 16), (2, 16, 1, 16), 1, 3, 2),
        (q.untile_copy, (2, 16, 1, 16), (3, 16, 4, 16), 1, 3, 2),
    ],
)
def test_copies_that_just_fit_are_accepted(copy, src, dst, ty, tx, size):
    target = np.zeros(dst, np.float32)
    copy(np.ones(src, np.float32), target, ty, tx, size, 3, 4)
    assert target.sum() == 2 * 1 * 256
