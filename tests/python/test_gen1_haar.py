"""Single Haar analysis and synthesis levels over (n, c, h, w) float32 arrays."""

import numpy as np
import pytest

import quor_cpp as q


def haar_reference(x):
    h2, w2 = x.shape[2] // 2 * 2, x.shape[3] // 2 * 2
    a = x[:, :, 0:h2:2, 0:w2:2]
    b = x[:, :, 0:h2:2, 1:w2:2]
    c = x[:, :, 1:h2:2, 0:w2:2]
    d = x[:, :, 1:h2:2, 1:w2:2]
    quarter = np.float32(0.25)
    return (
        (((a + b) + c) + d) * quarter,
        (((a - b) + c) - d) * quarter,
        (((a + b) - c) - d) * quarter,
        (((a - b) - c) + d) * quarter,
    )


def ihaar_reference(ll, hl, lh, hh):
    n, c, h, w = ll.shape
    out = np.empty((n, c, 2 * h, 2 * w), np.float32)
    s, e = ll + hl, ll - hl
    out[:, :, 0::2, 0::2] = (s + lh) + hh
    out[:, :, 0::2, 1::2] = (e + lh) - hh
    out[:, :, 1::2, 0::2] = (s - lh) - hh
    out[:, :, 1::2, 1::2] = (e - lh) + hh
    return out


@pytest.mark.parametrize("shape", [(1, 1, 4, 4), (2, 3, 6, 10), (1, 2, 5, 7), (3, 1, 2, 2)])
def test_analysis_matches_reference(shape):
    x = np.random.default_rng(1).normal(0, 100, shape).astype(np.float32)
    for got, want in zip(q.haar_level(x), haar_reference(x), strict=True):
        assert got.dtype == np.float32
        np.testing.assert_array_equal(got, want)


def test_synthesis_matches_reference():
    rng = np.random.default_rng(2)
    quads = [rng.normal(0, 50, (2, 3, 4, 5)).astype(np.float32) for _ in range(4)]
    np.testing.assert_array_equal(q.ihaar_level(*quads), ihaar_reference(*quads))


def test_odd_last_row_and_column_are_ignored():
    x = np.random.default_rng(4).normal(size=(1, 1, 5, 7)).astype(np.float32)
    first = q.haar_level(x)
    assert [band.shape for band in first] == [(1, 1, 2, 3)] * 4
    x[:, :, 4, :] = 1e6
    x[:, :, :, 6] = -1e6
    for a, b in zip(first, q.haar_level(x), strict=True):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    ("shape", "half"),
    [((2, 3, 1, 8), (2, 3, 0, 4)), ((1, 1, 8, 1), (1, 1, 4, 0)), ((0, 2, 4, 4), (0, 2, 2, 2))],
)
def test_degenerate_planes_give_empty_quadrants(shape, half):
    assert [band.shape for band in q.haar_level(np.zeros(shape, np.float32))] == [half] * 4


def test_small_integers_invert_exactly():
    x = np.random.default_rng(5).integers(-255, 256, (2, 3, 8, 6)).astype(np.float32)
    np.testing.assert_array_equal(q.ihaar_level(*q.haar_level(x)), x)


@pytest.mark.parametrize("shape", [(4, 4), (1, 4, 4), (1, 1, 1, 4, 4)])
def test_analysis_requires_four_axes(shape):
    with pytest.raises(ValueError) as info:
        q.haar_level(np.zeros(shape, np.float32))
    assert str(info.value) == f"array has incorrect number of dimensions: {len(shape)}; expected 4"


QUAD = (1, 1, 2, 2)


@pytest.mark.parametrize(
    ("shapes", "message"),
    [
        ((QUAD, (2, 2), QUAD, QUAD), "array has incorrect number of dimensions: 2; expected 4"),
        ((QUAD, QUAD, QUAD, (1, 2, 2)), "array has incorrect number of dimensions: 3; expected 4"),
        ((QUAD, (1, 1, 2, 1), QUAD, QUAD), "HL, LH and HH must have the shape of LL"),
        ((QUAD, QUAD, (1, 1, 1, 2), QUAD), "HL, LH and HH must have the shape of LL"),
        ((QUAD, QUAD, QUAD, (1, 2, 2, 2)), "HL, LH and HH must have the shape of LL"),
        (((1, 1, 3, 2), QUAD, QUAD, QUAD), "HL, LH and HH must have the shape of LL"),
    ],
)
def test_synthesis_rejects_mismatched_quadrants(shapes, message):
    with pytest.raises(ValueError) as info:
        q.ihaar_level(*(np.zeros(s, np.float32) for s in shapes))
    assert str(info.value) == message
