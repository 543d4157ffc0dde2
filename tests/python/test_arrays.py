"""quor2.imread, imwrite, encode and decode: arrays of the shape and type
the image has, new and writable, checked against decode_image; regions from
files, bytes and a real HTTP server (servers.py) reading only their tiles;
the refusals and their messages; and the package's small surface."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quor2
import quor_v2_cpp as q
from conftest import photo_like, write_real
from region_cases import as_given, decoded, head_size, stored_sizes

# name: (array, options, bit depth stored); every array is what comes back.
IMAGES = {
    "grey8": (photo_like(70, 45, 1)[:, :, 0], {}, 8),
    "grey16": (photo_like(50, 33, 1, 16)[:, :, 0], {}, 16),
    "grey10": (photo_like(50, 33, 1, 10)[:, :, 0], {"bit_depth": 10}, 10),
    "rgb8": (photo_like(40, 30, 3), {"tile_size": 16}, 8),
    "two_channels16": (photo_like(25, 20, 2, 16), {"preset": "Fast"}, 16),
    "sixteen_channels": (photo_like(12, 10, 16), {}, 8),
}


@pytest.mark.parametrize("name", IMAGES)
def test_arrays_round_trip_with_their_shape_and_type(tmp_path, name):
    array, options, bit_depth = IMAGES[name]
    data = quor2.encode(array, **options)
    header = q.inspect_header(data)
    assert (header["bit_depth"], header["channels"]) == (bit_depth, array.shape[2] if array.ndim == 3 else 1)
    assert header["flags"] & q.FLAG_LOSSLESS  # lossless unless a quality is given
    path = tmp_path / "image.quo2"
    quor2.imwrite(path, array, **options)
    assert path.read_bytes() == data
    for got in (quor2.decode(data), quor2.imread(path), quor2.imread(str(path)), quor2.imread(data)):
        assert got.shape == array.shape and got.dtype == array.dtype
        assert got.flags.writeable and np.array_equal(got, array)
        assert np.array_equal(got, as_given(decoded(data)))


# Arrays taken as they are given, and what comes back.
TAKEN = {
    "one_channel_of_three_axes": (photo_like(20, 10, 1), lambda a: a[:, :, 0]),
    "not_contiguous": (photo_like(40, 10, 3)[:, ::2], lambda a: a),
    "big_endian": (photo_like(20, 10, 1, 16)[:, :, 0].astype(">u2"), lambda a: a.astype("<u2")),
}


@pytest.mark.parametrize("case", TAKEN)
def test_arrays_are_taken_as_they_are_given(case):
    given, expected = TAKEN[case]
    got = quor2.decode(quor2.encode(given))
    assert got.dtype == expected(given).dtype and np.array_equal(got, expected(given))


def test_options_reach_the_container():
    array = photo_like(64, 48, 3)
    data = quor2.encode(array, quality=3, preset="Extreme", tile_size=32, threads=1, metadata=b"notes")
    info = q.inspect_container(data)
    assert not info["flags"] & q.FLAG_LOSSLESS
    assert (info["tile_size"], info["metadata"]) == (32, b"notes")
    assert 0 < np.abs(quor2.decode(data).astype(int) - array).max() <= 40
    assert data == q.encode_image(pixels=array, width=64, height=48, channels=3, bit_depth=8, quality=3,
                                  lossless=False, preset="Extreme", codec="auto", tile_size=32, threads=1,
                                  metadata=b"notes")[0]


# --- regions ------------------------------------------------------------------

@pytest.fixture(scope="module")
def grid():
    """100 x 70, 3 channels, tiles of 32, and its samples."""
    array = photo_like(100, 70, 3)
    return array, quor2.encode(array, tile_size=32)


REGION = (20, 5, 50, 30)  # x, y, width, height: 6 of the 12 tiles


def test_regions_from_files_bytes_and_memory(grid, tmp_path):
    array, data = grid
    (tmp_path / "grid.quo2").write_bytes(data)
    x, y, width, height = REGION
    for got in (quor2.imread(tmp_path / "grid.quo2", REGION), quor2.imread(data, region=list(REGION)),
                quor2.decode(data, REGION), quor2.decode(memoryview(data), np.array(REGION))):
        assert got.flags.writeable and np.array_equal(got, array[y:y + height, x:x + width])


def test_a_region_of_a_url_fetches_the_head_and_its_tiles(grid, http_server):
    array, data = grid
    (http_server.root / "grid-arrays.quo2").write_bytes(data)
    x, y, width, height = REGION
    http_server.traffic.reset()
    got = quor2.imread(http_server.url("grid-arrays.quo2"), region=REGION)
    assert np.array_equal(got, array[y:y + height, x:x + width])
    assert http_server.traffic.bytes_sent == head_size(data) + stored_sizes(data, REGION)
    ranges = q.plan_region(data, len(data), REGION)["ranges"]
    assert http_server.traffic.requests == 2 + len(ranges)


def test_other_image_files_are_read_whole_and_cut(tmp_path):
    pixels = photo_like(40, 30, 3, 16)
    path = write_real(tmp_path / "photo.png", pixels, 16)
    assert np.array_equal(quor2.imread(path), pixels)
    got = quor2.imread(str(path), region=(5, 6, 10, 4))
    assert got.flags.writeable and np.array_equal(got, pixels[6:10, 5:15])
    grey = write_real(tmp_path / "grey.pgm", pixels[:, :, :1] >> 8, 16)
    assert quor2.imread(grey).shape == (30, 40)
    with pytest.raises(ValueError, match=f"^{path}: ROI is outside image$"):
        quor2.imread(path, region=(35, 0, 10, 4))


# --- refusals -----------------------------------------------------------------

ARRAYS_REFUSED = {
    "float": (np.zeros((4, 4)), {},
              "samples are floating point (float64); QUO2 holds unsigned integers of 8 to 16 bits"),
    "signed": (np.zeros((4, 4), np.int16), {},
               "samples are signed (int16); QUO2 holds unsigned integers of 8 to 16 bits"),
    "wide": (np.zeros((4, 4), np.uint32), {}, "samples have 32 bits (uint32); QUO2 holds at most 16"),
    "boolean": (np.zeros((4, 4), bool), {}, "samples are bool; QUO2 holds unsigned integers of 8 to 16 bits"),
    "one_axis": (np.zeros(5, np.uint8), {}, "shape (5,) is not height x width [x channels]"),
    "four_axes": (np.zeros((2, 4, 4, 3), np.uint8), {}, "shape (2, 4, 4, 3) is not height x width [x channels]"),
    "empty": (np.zeros((0, 4), np.uint8), {}, "shape (0, 4) is not height x width [x channels]"),
    "seventeen_channels": (np.zeros((4, 4, 17), np.uint8), {},
                           "QUO2 holds up to 65535 pixels a side and 16 channels, not 4 x 4, 17 channels, 8-bit"),
    "ten_bits_of_uint8": (np.zeros((4, 4), np.uint8), {"bit_depth": 10}, "bit depth 10 does not fit uint8 samples"),
    "above_ten_bits": (np.full((4, 4), 1024, np.uint16), {"bit_depth": 10},
                       "bit depth 10: there are samples above 1023"),
    "twelve_bits": (np.zeros((4, 4), np.uint16), {"bit_depth": 12}, "bit depth must be one of 8, 10, 16, not 12"),
    "quality_of_100": (np.zeros((4, 4), np.uint8), {"quality": 100},
                       "quality must be an integer from 1 to 10, not 100"),
    "tile_size": (np.zeros((4, 4), np.uint8), {"tile_size": 8}, "tile_size must be an integer from 16 to 256, not 8"),
}


@pytest.mark.parametrize("case", ARRAYS_REFUSED)
def test_what_quo2_cannot_hold_is_refused_saying_why(tmp_path, case):
    array, options, message = ARRAYS_REFUSED[case]
    with pytest.raises(ValueError) as refused:
        quor2.encode(array, **options)
    assert str(refused.value) == message
    path = tmp_path / "out.quo2"
    with pytest.raises(ValueError) as refused:
        quor2.imwrite(path, array, **options)
    assert str(refused.value) == f"cannot write {path}: {message}"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["out.png", "out.TIF", "out", "out.quo2.tmp"])
def test_imwrite_writes_only_quo2_names(tmp_path, name):
    with pytest.raises(ValueError) as refused:
        quor2.imwrite(tmp_path / name, np.zeros((4, 4), np.uint8))
    assert str(refused.value) == (f"cannot write {tmp_path / name}: imwrite writes QUO2 files, named .quo2 "
                                  "(quor2.io.write_image writes PNG, TIFF, PNM and .npy by the suffix)")
    assert os.listdir(tmp_path) == []


SLICES = ("region is (x, y, width, height), as read_region takes it, not slices; "
          "quor2.open(source)[y0:y1, x0:x1] reads slices")
REGIONS_REFUSED = {
    "slices": (np.s_[5:10, 20:40], TypeError, SLICES),
    "one_slice": (slice(0, 5), TypeError, SLICES),
    "three_numbers": ((1, 2, 3), TypeError, "region is (x, y, width, height), not (1, 2, 3)"),
    "a_string": ("0,0,4,4", TypeError, "region is (x, y, width, height), not '0,0,4,4'"),
    "past_the_right_edge": ((90, 0, 11, 5), ValueError, "ROI is outside image"),
    "empty": ((0, 0, 0, 5), ValueError, "ROI is outside image"),
    "negative": ((-1, 0, 5, 5), ValueError, "ROI is outside image"),
}


@pytest.mark.parametrize("case", REGIONS_REFUSED)
def test_regions_refused(grid, tmp_path, case):
    region, error, message = REGIONS_REFUSED[case]
    path = tmp_path / "grid.quo2"
    path.write_bytes(grid[1])
    for read, name in ((lambda: quor2.decode(grid[1], region), None), (lambda: quor2.imread(path, region), path)):
        with pytest.raises(error) as refused:
            read()
        assert str(refused.value) == (message if error is TypeError or name is None else f"{name}: {message}")


@pytest.mark.parametrize(("source", "error", "message"), [
    ("missing.quo2", FileNotFoundError, "missing.quo2"),
    ("notes.txt", ValueError, "cannot read notes.txt: not a PNG, TIFF, PNM/PAM, .npy, JPEG, WebP, JPEG XL or QUO2 "
                              "image"),
    (b"QUO1" + bytes(40), ValueError, "<bytes>: not a supported QUO2 container"),
], ids=["missing", "not_an_image", "not_quo2_bytes"])
def test_imread_refuses(tmp_path, monkeypatch, source, error, message):
    monkeypatch.chdir(tmp_path)
    Path("notes.txt").write_text("some notes")
    with pytest.raises(error) as refused:
        quor2.imread(source)
    assert message in str(refused.value)


def test_decode_refuses_what_is_not_quo2():
    with pytest.raises(ValueError, match="^not a supported QUO2 container$"):
        quor2.decode(b"\x89PNG\r\n\x1a\n" + bytes(40))


# --- the package's surface ------------------------------------------------------

def test_the_package_shows_only_what_it_offers():
    assert dir(quor2) == sorted(quor2.__all__)
    assert {"imread", "imwrite", "encode", "decode", "open", "Reader"} <= set(quor2.__all__)
    assert not {"os", "Any", "Mapping", "annotations", "distribution"} & set(dir(quor2))
    assert all(getattr(quor2, name) is not None for name in quor2.__all__)
    with pytest.raises(AttributeError, match="has no attribute 'imsave'"):
        quor2.imsave  # noqa: B018


def test_importing_the_package_loads_no_part_until_used():
    code = ("import sys, quor2\n"
            "before = sorted(m for m in ('numpy', 'quor_v2_cpp', 'quor2.arrays', 'quor2.reader') if m in sys.modules)\n"
            "quor2.imread\n"
            "print(before, 'quor2.arrays' in sys.modules)")
    tree = {"PYTHONPATH": str(Path(quor2.__file__).parents[1])}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, **tree})
    assert out.stdout.strip() == "[] True"
