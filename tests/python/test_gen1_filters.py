"""Per-row filter choice and Paeth residuals."""

import numpy as np
import pytest

import quor_cpp as q


def row_costs(plane):
    return np.abs(plane.astype(np.uint16).astype(np.uint8).view(np.int8).astype(np.int64)).sum(1)


def choose_reference(planes):
    costs = np.stack([row_costs(p) for p in planes])
    return np.argmin(costs, axis=0).astype(np.uint8)  # first minimum wins ties


def planes_with_costs(*rows_of_costs):
    """One row per entry; plane k's row holds a single residual equal to its cost."""
    planes = np.zeros((4, len(rows_of_costs), 3), np.int16)
    for y, costs in enumerate(rows_of_costs):
        planes[:, y, 1] = costs
    return planes


def test_row_choices():
    rows = [(4, 4, 4, 4), (5, 3, 3, 9), (5, 6, 4, 4), (9, 9, 9, 1), (0, 0, 0, 0)]
    planes = planes_with_costs(*rows)
    np.testing.assert_array_equal(q.select_best_filters(*planes), [0, 1, 2, 3, 0])


@pytest.mark.parametrize(
    ("row", "cost"),
    [
        ([256, -256, 128], 128),
        ([-1, 1, 0], 2),
        ([255, 0, 0], 1),
        ([-128, 0, 0], 128),
        ([32767, 0, 0], 1),
    ],
)
def test_only_the_low_byte_counts(row, cost):
    # Against a plane of that cost the tie goes to plane 0; one less wins for plane 1.
    r0 = np.array([row], np.int16)
    tie = np.array([[cost, 0, 0]], np.int16)
    less = np.array([[cost - 1, 0, 0]], np.int16)
    assert q.select_best_filters(r0, tie, tie, tie).tolist() == [0]
    assert q.select_best_filters(r0, less, tie, tie).tolist() == [1]


@pytest.mark.parametrize("shape", [(37, 53), (1, 9), (9, 1), (1, 1)])
def test_choices_match_reference(shape):
    rng = np.random.default_rng(shape[0] * 100 + shape[1])
    planes = rng.integers(-40000, 40000, (4, *shape)).astype(np.int16)
    got = q.select_best_filters(*planes)
    assert got.dtype == np.uint8 and got.shape == (shape[0],)
    np.testing.assert_array_equal(got, choose_reference(planes))


def test_larger_companion_planes_are_read_as_runs_of_r0_rows():
    rng = np.random.default_rng(8)
    planes = rng.integers(-300, 300, (4, 6, 5)).astype(np.int16)
    wide = [planes[0]] + [np.append(p.ravel(), [1000] * 7).reshape(37, 1) for p in planes[1:]]
    np.testing.assert_array_equal(q.select_best_filters(*wide), choose_reference(planes))


SHORT_PLANE = "r1, r2 and r3 must hold as many elements as r0"


@pytest.mark.parametrize(
    ("shapes", "error", "message"),
    [
        (((), (2, 2), (2, 2), (2, 2)), IndexError, "invalid axis: 0 (ndim = 0)"),
        (((4,), (2, 2), (2, 2), (2, 2)), IndexError, "invalid axis: 1 (ndim = 1)"),
        (((0, 4),) * 4, IndexError, "index 0 is out of bounds for axis 0 with size 0"),
        (((4, 0),) * 4, IndexError, "index 0 is out of bounds for axis 1 with size 0"),
        (((2, 2), (2, 2), (2, 2), (4,)), IndexError, "too many indices for an array: 2 (ndim = 1)"),
        (((0, 1 << 31),) * 4, OverflowError, "filter input is too large"),
        (((1 << 31, 0),) * 4, OverflowError, "filter input is too large"),
        (((2, 3), (2, 3), (3, 1), (2, 3)), ValueError, SHORT_PLANE),
        (((2, 3), (1, 5), (2, 3), (2, 3)), ValueError, SHORT_PLANE),
    ],
)
def test_select_rejects_bad_planes(shapes, error, message):
    with pytest.raises(error) as info:
        q.select_best_filters(*(np.zeros(s, np.int16) for s in shapes))
    assert str(info.value) == message


def test_select_rejects_planes_of_2_31_elements(tmp_path):
    # A sparse file maps the 4 GiB plane without touching memory.
    path = tmp_path / "plane"
    with open(path, "wb") as f:
        f.truncate(1 << 32)
    big = np.memmap(path, np.int16, "r", shape=(1 << 16, 1 << 15))
    with pytest.raises(OverflowError) as info:
        q.select_best_filters(big, big, big, big)
    assert str(info.value) == "filter input is too large"


def paeth_reference(arr, left, above, above_left):
    a, b, c = (x.astype(np.int32) for x in (left, above, above_left))
    p = a + b - c
    pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
    pred = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
    return (arr.astype(np.int32) - pred).astype(np.int16)


@pytest.mark.parametrize(
    ("sample", "left", "above", "above_left", "residual"),
    [
        (15, 10, 20, 15, 0),
        (7, 7, 7, 7, 0),
        (0, 5, 9, 5, -9),
        (0, 9, 5, 5, -9),
        (0, 3, 8, 10, -3),
        (-32768, 1, 1, 1, 32767),
        (32767, -1, -1, -1, -32768),
    ],
)
def test_paeth_predictions(sample, left, above, above_left, residual):
    out = np.zeros((1, 1), np.int16)
    planes = [np.array([[v]], np.int16) for v in (sample, left, above, above_left)]
    q.paeth_filter(*planes, out)
    assert out[0, 0] == residual


def test_paeth_matches_reference_through_strides():
    rng = np.random.default_rng(11)
    planes = [rng.integers(-32768, 32768, (14, 18)).astype(np.int16) for _ in range(4)]
    arr = planes[0][::2, ::-3]
    neighbours = [planes[1][1:8, :6], planes[2].T[:7, :6], planes[3][::-2, ::3]]
    out = np.zeros((7, 12), np.int16)[:, ::2]
    q.paeth_filter(arr, *neighbours, out)
    np.testing.assert_array_equal(out, paeth_reference(arr, *neighbours))


def test_paeth_covers_arr_only():
    arr = np.full((2, 2), 9, np.int16)
    big = np.zeros((3, 4), np.int16)
    out = np.full((3, 3), 5, np.int16)
    q.paeth_filter(arr, big, big, big, out)
    np.testing.assert_array_equal(out, [[9, 9, 5], [9, 9, 5], [5, 5, 5]])


P = (2, 2)


@pytest.mark.parametrize(
    ("shapes", "message"),
    [
        (((2, 2), (2, 1), (2, 2), (2, 2), (2, 2)), "neighbour planes are smaller than arr"),
        (((2, 2), (2, 2), (1, 2), (2, 2), (2, 2)), "neighbour planes are smaller than arr"),
        (((2, 2), (2, 2), (2, 2), (1, 1), (2, 2)), "neighbour planes are smaller than arr"),
        (((2, 2), (2, 2), (2, 2), (2, 2), (2, 1)), "out is smaller than arr"),
        (((2, 2, 1), P, P, P, P), "array has incorrect number of dimensions: 3; expected 2"),
        ((P, P, P, P, (4,)), "array has incorrect number of dimensions: 1; expected 2"),
    ],
)
def test_paeth_rejects_bad_shapes_unchanged(shapes, message):
    arrays = [np.ones(s, np.int16) for s in shapes]
    with pytest.raises(ValueError) as info:
        q.paeth_filter(*arrays)
    assert str(info.value) == message
    np.testing.assert_array_equal(arrays[4], 1)
