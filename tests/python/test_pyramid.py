"""quor2.pyramid and `quor2 pyramid`: OME-Zarr 0.5 pyramids of QUO2 chunks,
each level checked against a 2 x 2 mean computed here pixel by pixel."""

import io
import json
import os
import sys
from urllib.parse import urlsplit

import dask.array as da
import numpy as np
import pytest
import tifffile
import zarr
from ome_zarr_models.common.omero import Omero
from ome_zarr_models.v05.image import Image

import quor2.pyramid.build
import quor_v2_cpp
from conftest import photo_like, write_real
from quor2.cli import main
from quor2.codec import Raster
from quor2.pyramid import build_pyramid, half, level_sizes
from quor2.zarr import Quor2Codec
from region_cases import head_size, stored_sizes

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


# --- reads by other Zarr clients --------------------------------------------------

METADATA_NAMES = ("zarr.json", ".zarray", ".zattrs", ".zgroup", ".zmetadata")


def window_through(client, url):
    """Level 0's 64 x 64 window at (300, 100), as (c, y, x), read by a client no one here wrote."""
    if client == "zarr":
        from zarr.storage import FsspecStore

        return zarr.open_array(FsspecStore.from_url(f"{url}/0", read_only=True))[:, 100:164, 300:364]
    from ome_zarr.io import parse_url
    from ome_zarr.reader import Reader

    level = next(iter(Reader(parse_url(url))())).data[0]  # a Dask array, chunk by chunk
    return np.asarray(level[:, 100:164, 300:364])


@pytest.fixture(scope="module")
def served_pyramid(tmp_path_factory, http_server):
    """A 1024 x 1024 RGB pyramid in chunks of 512 and tiles of 64, on the HTTP server."""
    image = photo_like(1024, 1024, 3)
    name = f"served-{tmp_path_factory.mktemp('x').name}.zarr"
    build_pyramid(image, http_server.root / name, tile_size=64, chunk=512, progress=False)
    return image, http_server.root / name, http_server.url(name)


@pytest.mark.parametrize("client", ["zarr", "ome-zarr"])
def test_a_window_fetches_the_metadata_head_and_tiles(served_pyramid, http_server, client):
    image, folder, url = served_pyramid
    chunk = (folder / "0" / "c" / "0" / "0" / "0").read_bytes()
    http_server.traffic.reset()
    window = window_through(client, url)
    np.testing.assert_array_equal(window, image[100:164, 300:364].transpose(2, 0, 1))
    log = http_server.traffic.log
    documents = [r for r in log if r.path.endswith(METADATA_NAMES)]
    reads = [r for r in log if r not in documents]
    assert {r.path for r in reads} == {urlsplit(url).path + "/0/c/0/0/0"}
    assert all(r.status == 206 for r in reads)
    head_and_tiles = head_size(chunk) + stored_sizes(chunk, (300, 100, 64, 64))
    assert head_and_tiles < len(chunk) / 10
    assert sum(r.sent for r in reads) <= head_and_tiles * 1.01
    assert http_server.traffic.bytes_sent <= (sum(r.sent for r in documents) + head_and_tiles) * 1.01


def old_pyramid(path, image, tile, chunk):
    """A pyramid as quor2 wrote them before the codec took axes: (c, y, x)
    levels through a transpose codec to a quor2 codec of (y, x, c) chunks."""
    from zarr.codecs import TransposeCodec

    levels = reference_levels(image, tile)
    datasets = [{"path": str(k), "coordinateTransformations": [{"type": "scale", "scale": [1, 2**k, 2**k]}]}
                for k in range(len(levels))]
    axes = [{"name": "c", "type": "channel"}, {"name": "y", "type": "space"}, {"name": "x", "type": "space"}]
    group = zarr.create_group(path, zarr_format=3, attributes={"ome": {"version": "0.5", "multiscales": [
        {"axes": axes, "datasets": datasets, "type": "mean"}]}})
    for k, level in enumerate(levels):
        array = group.create_array(str(k), shape=(level.shape[2], *level.shape[:2]), dtype=level.dtype,
                                   chunks=(level.shape[2], chunk, chunk), fill_value=0,
                                   filters=[TransposeCodec(order=(1, 2, 0))], compressors=None,
                                   serializer=Quor2Codec(tile_size=tile), dimension_names=("c", "y", "x"))
        array[:] = level.transpose(2, 0, 1)
    return levels


def test_pyramids_written_with_a_transpose_still_read_and_write(tmp_path):
    image = photo_like(70, 50, 3)
    levels = old_pyramid(tmp_path / "old.zarr", image, TILE, CHUNK)
    codecs = json.loads((tmp_path / "old.zarr" / "0" / "zarr.json").read_text())["codecs"]
    assert [c["name"] for c in codecs] == ["transpose", "quor2"] and "axes" not in codecs[1]["configuration"]
    for stored, wanted in zip(stored_levels(tmp_path / "old.zarr"), levels, strict=True):
        np.testing.assert_array_equal(stored, wanted)
    level = zarr.open_array(tmp_path / "old.zarr" / "0", mode="r+")
    np.testing.assert_array_equal(level[1, 10:40, 20:60], image[10:40, 20:60, 1])
    level[:, 30:50, 0:40] = 7
    np.testing.assert_array_equal(zarr.open_array(tmp_path / "old.zarr" / "0")[:, 28:50, 0:40],
                                  np.where(np.arange(28, 50)[None, :, None] >= 30, 7,
                                           image[28:50, 0:40].transpose(2, 0, 1)))
    Image.from_zarr(zarr.open_group(tmp_path / "old.zarr", mode="r"))


# --- physical scale and channels ---------------------------------------------------

def write_ome_tiff(path, data, axes, **metadata):
    tifffile.imwrite(path, data, ome=True, metadata={"axes": axes, **metadata})
    return str(path)


def write_imagej_tiff(path, data, axes, size, **metadata):
    tifffile.imwrite(path, data, imagej=True, resolution=(1 / size, 1 / size), metadata={"axes": axes, **metadata})
    return str(path)


def ome_block(path):
    """The group's "ome" attributes, validated by ome-zarr-models (the
    image, and the omero block, which its 0.5 image model leaves open)."""
    group = zarr.open_group(path, mode="r")
    Image.from_zarr(group)
    Omero.model_validate(group.attrs["ome"]["omero"])
    return group.attrs["ome"]


def reference_windows(level, axes):
    """Each channel's 0.1st and 99.9th percentile over a level, whole (its t and z are few here)."""
    per_channel = np.moveaxis(level, axes.index("c"), 0).reshape(level.shape[axes.index("c")], -1)
    low, high = np.percentile(per_channel, [0.1, 99.9], axis=1)
    return [(int(np.floor(a)), int(np.ceil(b))) for a, b in zip(low, high, strict=True)]


STACK = np.random.default_rng(3).integers(0, 4096, (2, 3, 2, 40, 50), dtype=np.uint16)  # t, c, z, y, x

# source -> (axes, units per axis, level-0 scale, names, colours)
SCIENCE_SOURCES = {
    "ome-tczyx": (lambda p: write_ome_tiff(p / "s.ome.tif", STACK, "TCZYX", PhysicalSizeX=0.325, PhysicalSizeY=0.325,
                                           PhysicalSizeXUnit="µm", PhysicalSizeYUnit="µm", PhysicalSizeZ=1.5,
                                           TimeIncrement=30, TimeIncrementUnit="s",
                                           Channel={"Name": ["DAPI", "GFP", "RFP"]}),
                  "tczyx", {"t": "second", "z": "micrometer", "y": "micrometer", "x": "micrometer"},
                  [30.0, 1, 1.5, 0.325, 0.325], ["DAPI", "GFP", "RFP"], ["00FF00", "FF00FF", "00FFFF"]),
    "imagej-tzcyx": (lambda p: write_imagej_tiff(p / "s.tif", STACK.transpose(0, 2, 1, 3, 4), "TZCYX", 0.325,
                                                 unit="um", spacing=1.5, finterval=30,
                                                 Labels=["DAPI", "GFP", "RFP"] * 4),
                     "tczyx", {"t": "second", "z": "micrometer", "y": "micrometer", "x": "micrometer"},
                     [30.0, 1, 1.5, 0.325, 0.325], ["DAPI", "GFP", "RFP"], ["00FF00", "FF00FF", "00FFFF"]),
    "imagej-2d": (lambda p: write_imagej_tiff(p / "g.tif", STACK[0, 0, 0], "YX", 0.325, unit="micron"),
                  "cyx", {"y": "micrometer", "x": "micrometer"}, [1, 0.325, 0.325], ["channel 0"], ["FFFFFF"]),
    "rgb-photo": (lambda p: str(write_real(p / "photo.png", photo_like(50, 40, 3), 8)),
                  "cyx", {}, [1, 1, 1], ["red", "green", "blue"], ["FF0000", "00FF00", "0000FF"]),
    "plain-stack": (lambda p: tifffile.imwrite(p / "z.tif", STACK[0, 0], metadata=None) or str(p / "z.tif"),
                    "czyx", {}, [1, 1, 1, 1], ["channel 0"], ["FFFFFF"]),
}


@pytest.mark.parametrize("source", SCIENCE_SOURCES)
def test_scale_units_and_channels_come_from_the_file(tmp_path, source):
    make, axes, units, scale, names, colors = SCIENCE_SOURCES[source]
    pyramid = build_pyramid(make(tmp_path), tmp_path / "p.zarr", tile_size=TILE, chunk=CHUNK, progress=False)
    assert pyramid.axes == axes
    ome = ome_block(tmp_path / "p.zarr")
    multiscale = ome["multiscales"][0]
    assert [a["name"] for a in multiscale["axes"]] == list(axes)
    assert {a["name"]: a["unit"] for a in multiscale["axes"] if "unit" in a} == units
    types = {"t": "time", "c": "channel", "z": "space", "y": "space", "x": "space"}
    assert [a["type"] for a in multiscale["axes"]] == [types[a] for a in axes]
    for k, dataset in enumerate(multiscale["datasets"]):
        expected = [s * 2**k if a in "yx" else s for a, s in zip(axes, scale, strict=True)]
        assert dataset["coordinateTransformations"] == [{"type": "scale", "scale": pytest.approx(expected)}]
    channels = ome["omero"]["channels"]
    assert [c["label"] for c in channels] == names and [c["color"] for c in channels] == colors
    group = zarr.open_group(tmp_path / "p.zarr", mode="r")
    coarse = np.asarray(group[str(next(k for k, s in enumerate(pyramid.shapes) if s[-1] * s[-2] <= 1 << 20))][:])
    top = (1 << pyramid.bit_depth) - 1
    assert [(c["window"]["start"], c["window"]["end"]) for c in channels] == reference_windows(coarse, axes)
    assert all(c["window"]["min"] == 0 and c["window"]["max"] == top for c in channels)


def test_napari_ome_zarr_reads_names_colours_contrast_and_scale(tmp_path):
    """What ome-zarr-py's reader (napari-ome-zarr's) makes of the metadata."""
    from ome_zarr.io import parse_url
    from ome_zarr.reader import Reader

    make = SCIENCE_SOURCES["ome-tczyx"][0]
    build_pyramid(make(tmp_path), tmp_path / "p.zarr", tile_size=TILE, chunk=CHUNK, progress=False)
    node = next(iter(Reader(parse_url(str(tmp_path / "p.zarr")))()))
    assert node.metadata["channel_names"] == ["DAPI", "GFP", "RFP"]
    assert node.metadata["colormap"] == [[[0, 0, 0], [0, 1, 0]], [[0, 0, 0], [1, 0, 1]], [[0, 0, 0], [0, 1, 1]]]
    assert len(node.metadata["contrast_limits"]) == 3
    assert node.metadata["coordinateTransformations"][1] == [{"type": "scale", "scale": [30.0, 1, 1.5, 0.65, 0.65]}]
    assert [a["name"] for a in node.metadata["axes"]] == list("tczyx")
    np.testing.assert_array_equal(np.asarray(node.data[0]), STACK)


def test_an_ome_color_is_kept(tmp_path):
    # OME's Color is a signed 32-bit RGBA integer: -16776961 is FF0000FF, red; 16711935 is 00FF00FF, green.
    path = write_ome_tiff(tmp_path / "c.ome.tif", STACK[0, :2, 0], "CYX",
                          Channel={"Name": ["a", "b"], "Color": [-16776961, 16711935]})
    build_pyramid(path, tmp_path / "p.zarr", tile_size=TILE, chunk=CHUNK, progress=False)
    assert [c["color"] for c in ome_block(tmp_path / "p.zarr")["omero"]["channels"]] == ["FF0000", "00FF00"]


# options -> the level-0 scale, axis units and names of a (c, y, x) image of 2 channels
SETTINGS = [
    ({"pixel_size": 0.5}, [1, 0.5, 0.5], {}, ["channel 0", "channel 1"]),
    ({"pixel_size": 0.5, "unit": "nm"}, [1, 0.5, 0.5], {"y": "nanometer", "x": "nanometer"},
     ["channel 0", "channel 1"]),
    ({"pixel_size": {"y": 2, "x": 3}, "unit": {"y": "micrometer", "x": "µm"}}, [1, 2, 3],
     {"y": "micrometer", "x": "micrometer"}, ["channel 0", "channel 1"]),
    ({"channel_names": ["DAPI", "GFP"], "unit": "meter"}, [1, 1, 1], {"y": "meter", "x": "meter"}, ["DAPI", "GFP"]),
]


@pytest.mark.parametrize(("options", "scale", "units", "names"), SETTINGS)
def test_scale_units_and_names_from_python(tmp_path, options, scale, units, names):
    build_pyramid(photo_like(40, 30, 2), tmp_path / "p.zarr", tile_size=TILE, chunk=CHUNK, progress=False,
                  **options)
    multiscale = ome_block(tmp_path / "p.zarr")["multiscales"][0]
    assert multiscale["datasets"][1]["coordinateTransformations"][0]["scale"] == [scale[0], 2 * scale[1],
                                                                                   2 * scale[2]]
    assert {a["name"]: a["unit"] for a in multiscale["axes"] if "unit" in a} == units
    assert [c["label"] for c in ome_block(tmp_path / "p.zarr")["omero"]["channels"]] == names


def test_settings_override_the_file(tmp_path, capsys):
    make = SCIENCE_SOURCES["ome-tczyx"][0]
    assert main(["pyramid", make(tmp_path), str(tmp_path / "p.zarr"), "--tile-size", "16", "--chunk", "32",
                 "--no-progress", "--pixel-size", "z=4,y=0.1,x=0.2", "--unit", "t=ms,z=nm",
                 "--channel-names", "a, b,c"]) == 0
    assert "3 levels of 50 x 40, 3 channels, 16-bit, 2 t x 2 z planes, chunks of 32 x 32" in capsys.readouterr().out
    ome = ome_block(tmp_path / "p.zarr")
    assert ome["multiscales"][0]["datasets"][0]["coordinateTransformations"][0]["scale"] == [30.0, 1, 4, 0.1, 0.2]
    assert [a.get("unit") for a in ome["multiscales"][0]["axes"]] == [
        "millisecond", None, "nanometer", "micrometer", "micrometer"]
    assert [c["label"] for c in ome["omero"]["channels"]] == ["a", "b", "c"]


BUILD_ERROR = "quor2: error: cannot build a pyramid of in.npy: "


@pytest.mark.parametrize(("args", "code", "message"), [
    (["--pixel-size", "-1"], 1, BUILD_ERROR + "the pixel size of y must be a positive number, not -1.0"),
    (["--pixel-size", "z=2"], 1, BUILD_ERROR + "a pixel size for z, but the image has no z axis (its axes: c, y, x)"),
    (["--pixel-size", "c=2"], 1, BUILD_ERROR + "a pixel size is given for t, z, y or x, not 'c'"),
    (["--unit", "furlong"], 1, BUILD_ERROR + "the unit of y must be a space unit (angstrom, picometer, nanometer, "
                                             "micrometer, millimeter, centimeter, decimeter, meter, kilometer, inch, "
                                             "foot, yard, mile, or a symbol such as µm), not 'furlong'"),
    (["--unit", "t=parsec"], 1, BUILD_ERROR + "a unit for t, but the image has no t axis (its axes: c, y, x)"),
    (["--channel-names", "a,b"], 1, BUILD_ERROR + "2 channel names for 3 channels"),
    (["--pixel-size", "wide"], 2, "quor2 pyramid: error: argument --pixel-size: must be a number, not 'wide'"),
    (["--pixel-size", "y=1,x"], 2, "quor2 pyramid: error: argument --pixel-size: must be one value or AXIS=VALUE "
                                   "pairs separated by commas, not 'y=1,x'"),
    (["--channel-names", "a,,c"], 2, "quor2 pyramid: error: argument --channel-names: must be names separated by "
                                     "commas, none empty, not 'a,,c'"),
])
def test_settings_that_do_not_fit_are_refused(tmp_path, capsys, monkeypatch, args, code, message):
    monkeypatch.chdir(tmp_path)
    np.save(tmp_path / "in.npy", photo_like(20, 20, 3))
    try:
        status = main(["pyramid", "in.npy", "p.zarr", "--no-progress", *args])
    except SystemExit as stopped:
        status = stopped.code
    assert status == code
    assert capsys.readouterr().err == message + "\n"
    assert sorted(os.listdir()) == ["in.npy"]


# --- stacks ------------------------------------------------------------------------

def reference_stack_levels(stack, axes, tile):
    """Each level of a stack: every plane (one t, one z, each channel) halved
    by reference_half on its own."""
    planes = np.moveaxis(stack, [axes.index("y"), axes.index("x")], [-2, -1])
    flat = planes.reshape(-1, *planes.shape[-2:])
    per_plane = [reference_levels(plane[:, :, np.newaxis], tile) for plane in flat]
    levels = []
    for k in range(len(per_plane[0])):
        level = np.stack([p[k][:, :, 0] for p in per_plane]).reshape(*planes.shape[:-2], *per_plane[0][k].shape[:2])
        levels.append(np.moveaxis(level, [-2, -1], [axes.index("y"), axes.index("x")]))
    return levels


RGB_PAGES = np.random.default_rng(4).integers(0, 256, (2, 30, 40, 3), dtype=np.uint8)

# source -> (axes, the stack as the pyramid holds it)
STACKS = {
    "ome-tczyx": (SCIENCE_SOURCES["ome-tczyx"][0], "tczyx", STACK),
    "imagej-tzcyx": (SCIENCE_SOURCES["imagej-tzcyx"][0], "tczyx", STACK),
    "imagej-zyx": (lambda p: write_imagej_tiff(p / "z.tif", STACK[0, 1], "ZYX", 1.0), "czyx", STACK[0, 1:2]),
    "ome-tyx": (lambda p: write_ome_tiff(p / "t.ome.tif", STACK[:, 0, 0], "TYX"), "tcyx", STACK[:, :1, 0]),
    "pages": (SCIENCE_SOURCES["plain-stack"][0], "czyx", STACK[0, :1]),
    "ome-c-and-samples": (lambda p: write_ome_tiff(p / "cs.ome.tif", RGB_PAGES, "CYXS", photometric="rgb"), "cyx",
                          RGB_PAGES.transpose(0, 3, 1, 2).reshape(6, 30, 40)),
}


@pytest.mark.parametrize("source", STACKS)
def test_every_plane_of_every_level_is_the_rounded_mean(tmp_path, source):
    make, axes, stack = STACKS[source]
    pyramid = build_pyramid(make(tmp_path), tmp_path / "p.zarr", tile_size=TILE, chunk=CHUNK, progress=False)
    expected = reference_stack_levels(stack, axes, TILE)
    assert pyramid.axes == axes and pyramid.shapes == tuple(level.shape for level in expected)
    group = zarr.open_group(tmp_path / "p.zarr", mode="r")
    for k, wanted in enumerate(expected):
        array = group[str(k)]
        extent = dict(zip(axes, array.shape, strict=True))
        assert array.chunks == tuple({"t": 1, "z": 1, "y": CHUNK, "x": CHUNK}.get(a, extent[a]) for a in axes)
        np.testing.assert_array_equal(array[:], wanted)
    ome_block(tmp_path / "p.zarr")


def test_samples_of_several_planes_are_channels_plane_by_plane(tmp_path):
    build_pyramid(STACKS["ome-c-and-samples"][0](tmp_path), tmp_path / "p.zarr", tile_size=TILE, chunk=CHUNK,
                  progress=False)
    channels = ome_block(tmp_path / "p.zarr")["omero"]["channels"]
    assert [c["color"] for c in channels] == ["FF0000", "00FF00", "0000FF"] * 2
    assert [c["label"] for c in channels] == ["red", "green", "blue"] * 2


@pytest.mark.parametrize(("source", "planes", "axes", "shape"), [
    ("pages", 2, "IYX", (2, 40, 50)),
    ("ome-tczyx", 4, "TCZYX", (2, 3, 2, 40, 50)),
    ("imagej-zyx", 2, "ZYX", (2, 40, 50)),
])
def test_encode_refuses_a_stack_and_points_to_pyramid(tmp_path, capsys, source, planes, axes, shape):
    path = STACKS[source][0](tmp_path)
    assert main(["encode", path, str(tmp_path / "out.quo2")]) == 1
    assert capsys.readouterr().err == (
        f"quor2: error: cannot read {path}: it is a stack of {planes} planes (TIFF axes {axes}, shape {shape}); "
        "a QUO2 file holds one plane with its channels, so write the stack with `quor2 pyramid` as OME-Zarr\n")
    assert not (tmp_path / "out.quo2").exists()
