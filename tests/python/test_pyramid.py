"""quor2.pyramid and `quor2 pyramid`: OME-Zarr 0.5 pyramids of QUO2 chunks,
each level checked against a 2 x 2 mean computed here pixel by pixel."""

import io
import json
import os
import sys

import dask.array as da
import numpy as np
import pytest
import tifffile
import zarr
from ome_zarr_models.v05.image import Image

import quor2.pyramid.build
import quor_v2_cpp
from conftest import photo_like, write_real
from quor2.cli import main
from quor2.codec import Raster
from quor2.pyramid import build_pyramid, half, level_sizes

TILE, CHUNK = 16, 32  # small, so that a level spans several chunks and the levels are many


def reference_half(image):
    """The next level of a (y, x, c) image: each output pixel the mean of
    the 2 x 2 (or fewer, at an odd edge) samples under it, rounded half up."""
    height, width, channels = image.shape
    out = np.empty(((height + 1) // 2, (width + 1) // 2, channels), image.dtype)
    for y in range(out.shape[0]):
        for x in range(out.shape[1]):
            window = image[2 * y:2 * y + 2, 2 * x:2 * x + 2].reshape(-1, channels).astype(np.int64)
            out[y, x] = (window.sum(axis=0) + len(window) // 2) // len(window)
    return out


def reference_levels(image, tile):
    levels = [image]
    while max(levels[-1].shape[:2]) > tile:
        levels.append(reference_half(levels[-1]))
    return levels


def stored_levels(path):
    """Each level as (y, x, c), read through Zarr."""
    group = zarr.open_group(path, mode="r")
    count = len(group.attrs["ome"]["multiscales"][0]["datasets"])
    return [np.asarray(group[str(k)][:]).transpose(1, 2, 0) for k in range(count)]


# name: (height, width, channels, bit depth); odd and even sides, one level that fits a chunk, 16 channels.
CASES = {
    "grey8": (37, 53, 1, 8),
    "rgb8": (64, 96, 3, 8),
    "rgba16": (45, 33, 4, 16),
    "odd-rgb8": (33, 35, 3, 8),
    "ten-bit": (50, 41, 2, 10),
    "bands8": (20, 40, 16, 8),
    "one-level16": (16, 9, 3, 16),
}


@pytest.mark.parametrize("case", CASES)
def test_lossless_levels_are_the_rounded_means(tmp_path, case):
    height, width, channels, bit_depth = CASES[case]
    image = photo_like(width, height, channels, bit_depth)
    source = Raster(image, bit_depth) if bit_depth == 10 else image[:, :, 0] if channels == 1 else image
    pyramid = build_pyramid(source, tmp_path / "p.zarr", tile_size=TILE, chunk=CHUNK, progress=False)
    expected = reference_levels(image, TILE)
    assert pyramid.shapes == tuple((channels, *level.shape[:2]) for level in expected)
    assert pyramid.bit_depth == bit_depth
    for stored, wanted in zip(stored_levels(tmp_path / "p.zarr"), expected, strict=True):
        np.testing.assert_array_equal(stored, wanted)
    config = json.loads((tmp_path / "p.zarr" / "0" / "zarr.json").read_text())["codecs"][0]["configuration"]
    assert config["bit_depth"] == bit_depth and config["lossless"] is True


def test_each_chunk_is_one_container_of_an_interleaved_image(tmp_path):
    image = photo_like(70, 50, 3, 16)
    build_pyramid(image, tmp_path / "p.zarr", tile_size=TILE, chunk=CHUNK, progress=False)
    level = stored_levels(tmp_path / "p.zarr")[0]
    chunks = sorted((tmp_path / "p.zarr" / "0" / "c" / "0").glob("*/*"))
    assert len(chunks) == 2 * 3  # edge chunks included, padded to the full chunk
    for path in chunks:
        y, x = int(path.parent.name), int(path.name)
        decoded = quor_v2_cpp.decode_image(data=path.read_bytes())
        header = quor_v2_cpp.inspect_header(path.read_bytes())
        assert (header["width"], header["height"], header["channels"], header["tile_size"]) == (CHUNK, CHUNK, 3, TILE)
        pixels = np.frombuffer(decoded["pixels"], "<u2").reshape(CHUNK, CHUNK, 3)
        inside = level[y * CHUNK:(y + 1) * CHUNK, x * CHUNK:(x + 1) * CHUNK]
        np.testing.assert_array_equal(pixels[:inside.shape[0], :inside.shape[1]], inside)
        assert not pixels[inside.shape[0]:, :].any() and not pixels[:, inside.shape[1]:].any()


@pytest.mark.parametrize(("block", "expected"), [
    ([[1, 2], [2, 2]], [[2]]),  # 1.75
    ([[0, 1], [1, 0]], [[1]]),  # 0.5 goes up
    ([[0, 0], [0, 1]], [[0]]),  # 0.25
    ([[1, 2, 7], [2, 2, 8]], [[2, 8]]),  # odd last column: the mean of two, 7.5 up
    ([[1, 2], [2, 2], [5, 6]], [[2], [6]]),  # odd last row: 5.5 up
    ([[1, 2, 7], [2, 2, 8], [5, 6, 9]], [[2, 8], [6, 9]]),  # the odd corner keeps its one sample
])
def test_half_rounds_half_up_over_the_samples_that_exist(block, expected):
    for dtype, scale in ((np.uint8, 1), (np.uint16, 4369)):
        given = np.array(block, dtype)[np.newaxis] * dtype(scale)
        result = half(given)
        assert result.dtype == dtype
        exact = (reference_half(given.transpose(1, 2, 0)).transpose(2, 0, 1))
        np.testing.assert_array_equal(result, exact)
    np.testing.assert_array_equal(half(np.array(block, np.uint8)[np.newaxis])[0], expected)


def test_half_of_the_largest_samples_does_not_overflow():
    np.testing.assert_array_equal(half(np.full((2, 3, 3), 65535, np.uint16)), np.full((2, 2, 2), 65535))
    np.testing.assert_array_equal(half(np.full((1, 2, 2), 255, np.uint8)), [[[255]]])


@pytest.mark.parametrize(("height", "width", "tile", "sides"), [
    (16, 16, 16, [(16, 16)]),
    (17, 16, 16, [(17, 16), (9, 8)]),
    (1, 1000, 16, [(1, 1000), (1, 500), (1, 250), (1, 125), (1, 63), (1, 32), (1, 16)]),
    (257, 256, 256, [(257, 256), (129, 128)]),
    (1000, 3000, 256, [(1000, 3000), (500, 1500), (250, 750), (125, 375), (63, 188)]),
])
def test_levels_stop_at_the_first_that_fits_in_one_tile(height, width, tile, sides):
    assert level_sizes(height, width, tile) == sides


def test_lossy_levels_stay_close_to_the_rounded_means(tmp_path):
    image = photo_like(200, 160, 3, 8)  # lossy tiles need a side of 32 or more
    build_pyramid(image, tmp_path / "p.zarr", quality=6, tile_size=32, chunk=64, progress=False)
    stored = stored_levels(tmp_path / "p.zarr")
    assert json.loads((tmp_path / "p.zarr" / "0" / "zarr.json").read_text())["codecs"][0]["configuration"][
        "lossless"] is False
    errors = [np.abs(level.astype(int) - wanted) for level, wanted in
              zip(stored, reference_levels(image, 32), strict=True)]
    assert len(errors) == 4 and errors[0].max() > 0
    assert all(error.max() <= 40 and error.mean() < 6 for error in errors)  # seen: 29 and 4.4 at most


def test_metadata_is_ome_zarr_05(tmp_path):
    image = photo_like(100, 70, 3, 8)
    build_pyramid(image, tmp_path / "p.zarr", tile_size=TILE, chunk=CHUNK, progress=False)
    group = zarr.open_group(tmp_path / "p.zarr", mode="r")
    model = Image.from_zarr(group)  # validates the attributes and that each level is there
    multiscale = model.attributes.ome.multiscales[0]
    assert [(axis.name, axis.type) for axis in multiscale.axes] == [("c", "channel"), ("y", "space"),
                                                                    ("x", "space")]
    assert [d.path for d in multiscale.datasets] == ["0", "1", "2", "3"]
    assert [d.coordinateTransformations[0].scale for d in multiscale.datasets] == [
        [1, 2**k, 2**k] for k in range(4)]
    root = json.loads((tmp_path / "p.zarr" / "zarr.json").read_text())
    assert root["zarr_format"] == 3 and root["node_type"] == "group" and root["attributes"]["ome"]["version"] == "0.5"
    for k in range(4):
        array = json.loads((tmp_path / "p.zarr" / str(k) / "zarr.json").read_text())
        assert array["chunk_grid"]["configuration"]["chunk_shape"] == [3, CHUNK, CHUNK]
        assert array["chunk_key_encoding"] == {"name": "default", "configuration": {"separator": "/"}}
        assert array["codecs"] == [  # the codec alone, so that zarr-python reads parts of chunks
            {"name": "quor2", "configuration": {"lossless": True, "quality": 8, "preset": "Balanced",
                                                "tile_size": TILE, "bit_depth": 8, "axes": "cyx"}}]
        assert array["dimension_names"] == ["c", "y", "x"]


def write_source(path, kind, image):
    """The image as `kind` of source: a file, a directory or an object in memory."""
    if kind in (".png", ".npy", ".ppm"):
        return str(write_real(path.with_suffix(kind), image, 8))
    if kind == "tiled.tif":
        tifffile.imwrite(path.with_suffix(".tif"), image, tile=(16, 16))
        return str(path.with_suffix(".tif"))
    if kind == "planar.tif":
        tifffile.imwrite(path.with_suffix(".tif"), image.transpose(2, 0, 1), photometric="rgb",
                         planarconfig="separate")
        return str(path.with_suffix(".tif"))
    if kind == ".quo2":
        data = quor_v2_cpp.encode_image(pixels=image, width=image.shape[1], height=image.shape[0], channels=3,
                                        bit_depth=8, quality=10, lossless=True, preset="Fast", codec="auto",
                                        tile_size=16)[0]
        path.with_suffix(".quo2").write_bytes(data)
        return str(path.with_suffix(".quo2"))
    if kind == "zarr":
        array = zarr.create_array(path.with_suffix(".zarr"), shape=image.shape, chunks=(24, 24, 3), dtype=np.uint8)
        array[:] = image
        return str(path.with_suffix(".zarr"))
    return {"numpy": image, "dask": da.from_array(image, chunks=(10, 20, 3)),
            "big-endian": image.astype(">u2")}[kind]


@pytest.mark.parametrize("kind", [".png", ".npy", ".ppm", "tiled.tif", "planar.tif", ".quo2", "zarr", "numpy",
                                  "dask", "big-endian"])
def test_every_kind_of_source_gives_the_same_pyramid(tmp_path, kind):
    image = photo_like(50, 40, 3, 8)
    source = write_source(tmp_path / "in", kind, image)
    build_pyramid(source, tmp_path / "p.zarr", tile_size=TILE, chunk=CHUNK, progress=False)
    expected = reference_levels(image, TILE)
    for stored, wanted in zip(stored_levels(tmp_path / "p.zarr"), expected, strict=True):
        np.testing.assert_array_equal(stored, wanted)


def test_a_zarr_array_and_a_quo2_reader_in_memory(tmp_path):
    import quor2

    image = photo_like(40, 30, 2, 16)
    array = zarr.create_array(tmp_path / "in.zarr", shape=image.shape, chunks=(16, 16, 2), dtype=np.uint16)
    array[:] = image
    (tmp_path / "in.quo2").write_bytes(quor_v2_cpp.encode_image(
        pixels=image, width=40, height=30, channels=2, bit_depth=16, quality=10, lossless=True, preset="Fast",
        codec="auto", tile_size=16)[0])
    with quor2.open(tmp_path / "in.quo2") as reader:
        for name, source in (("a", array), ("b", reader)):
            build_pyramid(source, tmp_path / f"{name}.zarr", tile_size=TILE, chunk=CHUNK, progress=False)
            np.testing.assert_array_equal(stored_levels(tmp_path / f"{name}.zarr")[1], reference_half(image))


@pytest.mark.parametrize(("source", "options", "error", "message"), [
    (np.zeros((20, 20, 3), np.float32), {}, ValueError,
     "cannot build a pyramid of the array: samples are floating point (float32); QUO2 holds unsigned "
     "integers of 8 to 16 bits"),
    (np.zeros((20, 20, 17), np.uint8), {}, ValueError,
     "cannot build a pyramid of the array: QUO2 holds up to 16 channels, not 20 x 20, 17 channels, 8-bit"),
    (np.zeros((2, 20, 20, 3), np.uint8), {}, ValueError,
     "cannot build a pyramid of the array: shape (2, 20, 20, 3) is not height x width [x channels]"),
    (np.full((20, 20), 1024, np.uint16), {"bit_depth": 10}, ValueError,
     "cannot build a pyramid of the array: quor2 codec: bit depth 10: there are samples above 1023"),
    (np.zeros((20, 20), np.uint8), {"chunk": 40}, ValueError,
     "the chunk side must be a multiple of the tile size 16 up to 65535, not 40"),
    (np.zeros((20, 20), np.uint8), {"quality": 11}, ValueError,
     "quor2 codec: quality must be an integer from 1 to 10, not 11"),
])
def test_refusals_leave_nothing_behind(tmp_path, source, options, error, message):
    with pytest.raises(error) as refused:
        build_pyramid(source, tmp_path / "p.zarr", **{"tile_size": TILE, "chunk": CHUNK, "progress": False,
                                                       **options})
    assert str(refused.value) == message
    assert os.listdir(tmp_path) == []


def test_an_existing_output_is_kept(tmp_path):
    (tmp_path / "p.zarr").mkdir()
    with pytest.raises(FileExistsError):
        build_pyramid(np.zeros((8, 8), np.uint8), tmp_path / "p.zarr", progress=False)
    assert os.listdir(tmp_path / "p.zarr") == []


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(("stream", "progress"), [(Terminal, True), (Terminal, False), (io.StringIO, True)])
def test_progress_is_drawn_per_level_on_a_terminal(tmp_path, monkeypatch, stream, progress):
    monkeypatch.setattr(sys, "stderr", stream())
    build_pyramid(photo_like(70, 50, 1, 8), tmp_path / "p.zarr", tile_size=TILE, chunk=CHUNK, progress=progress)
    drawn = sys.stderr.getvalue()
    if stream is Terminal and progress:
        assert all(f"level {k}: 100%" in drawn for k in range(3)) and "6/6" in drawn and "2/2" in drawn
    else:
        assert drawn == ""


def test_ctrl_c_leaves_no_output(tmp_path, capsys, monkeypatch):
    def interrupted(block):
        raise KeyboardInterrupt

    monkeypatch.setattr(quor2.pyramid.build, "half", interrupted)
    np.save(tmp_path / "in.npy", photo_like(70, 50, 1, 8))
    assert main(["pyramid", str(tmp_path / "in.npy"), str(tmp_path / "p.zarr"), "--tile-size", "16",
                 "--chunk", "32"]) == 130
    assert capsys.readouterr().err == "quor2: cancelled\n"
    assert os.listdir(tmp_path) == ["in.npy"]


def test_cli_writes_the_pyramid_and_says_what(tmp_path, capsys):
    image = photo_like(70, 45, 3, 8)
    source = write_real(tmp_path / "in.png", image, 8)
    assert main(["pyramid", str(source), str(tmp_path / "p.zarr"), "--tile-size", "16", "--chunk", "32",
                 "--no-progress"]) == 0
    out, err = capsys.readouterr()
    size = sum(f.stat().st_size for f in (tmp_path / "p.zarr").rglob("*") if f.is_file())
    assert out == f"{tmp_path / 'p.zarr'}: 4 levels of 70 x 45, 3 channels, 8-bit, chunks of 32 x 32, lossless, " \
                  f"{size} bytes\n"
    assert err == ""
    np.testing.assert_array_equal(stored_levels(tmp_path / "p.zarr")[3], reference_levels(image, 16)[3])
    assert main(["pyramid", str(source), str(tmp_path / "q.zarr"), "--quality", "4", "--no-progress"]) == 0
    assert "1 levels of 70 x 45" in capsys.readouterr().out  # fits in one tile of the default 256
    configuration = json.loads((tmp_path / "q.zarr" / "0" / "zarr.json").read_text())["codecs"][0]["configuration"]
    assert (configuration["lossless"], configuration["quality"], configuration["tile_size"]) == (False, 4, 256)


@pytest.mark.parametrize(("args", "code", "message"), [
    (["missing.png", "p.zarr"], 1, "quor2: error: missing.png: No such file or directory"),
    (["junk.bin", "p.zarr"], 1, "quor2: error: cannot build a pyramid of junk.bin: not a PNG, TIFF, PNM/PAM, .npy, "
                                "JPEG, WebP, JPEG XL or QUO2 image"),
    (["in.npy", "p.zarr", "--chunk", "300"], 1,
     "quor2: error: the chunk side must be a multiple of the tile size 256 up to 65535, not 300"),
    (["in.npy", "taken"], 1, "quor2: error: taken: File exists"),
    (["in.npy", "p.zarr", "--tile-size", "8"], 2,
     "quor2 pyramid: error: argument --tile-size: must be an integer from 16 to 256, not '8'"),
])
def test_cli_errors_are_one_line_naming_the_path(tmp_path, capsys, monkeypatch, args, code, message):
    monkeypatch.chdir(tmp_path)
    np.save(tmp_path / "in.npy", np.zeros((4, 4), np.uint8))
    (tmp_path / "junk.bin").write_bytes(b"not an image")
    (tmp_path / "taken").mkdir()
    before = sorted(os.listdir())
    try:
        status = main(["pyramid", *args])
    except SystemExit as stopped:  # argparse's usage errors
        status = stopped.code
    assert status == code
    assert capsys.readouterr().err == message + "\n"
    assert sorted(os.listdir()) == before
