"""quor2.napari in napari itself: one real viewer window (napari with PyQt5,
drawn by Mesa's OpenGL) for the module, on an X display such as Xvfb's:
`make test-python` runs this module under `xvfb-run -a`. QUO2 files and
URLs open as layers equal to decode_image, with their limits, colours and
names, and show on screen; image layers save as QUO2 and read back; and
napari-ome-zarr, as users install it, opens `quor2 pyramid`'s pyramids with
the metadata as written, which this package leaves to it."""

import os
import warnings

import numpy as np
import pytest
import tifffile
import zarr

import quor_v2_cpp as q
from quor2.napari import reader, writer
from quor2.pyramid import build_pyramid
from region_cases import decoded, encode, head_size, stored_sizes

if not os.environ.get("DISPLAY"):
    pytest.skip("napari needs an X display: run this module under xvfb-run -a, as make test-python does",
                allow_module_level=True)

pytestmark = [
    # PyQt5 is what this suite installs; napari says it prefers Qt 6 for what these warnings name.
    pytest.mark.filterwarnings("ignore:System theme detection requires a Qt6 backend:UserWarning"),
    pytest.mark.filterwarnings("ignore:napari support for the PyQt5 backend is deprecated"),
]

PLUGIN = "quor-native"


@pytest.fixture(scope="module")
def viewer(tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        # Settings of a test run's own, so no user preference picks another reader.
        patch.setenv("NAPARI_CONFIG", str(tmp_path_factory.mktemp("napari") / "settings.yaml"))
        with warnings.catch_warnings():
            # napari's import warns of what its dependencies deprecate (pydantic's json_encoders).
            warnings.simplefilter("ignore", DeprecationWarning)
            import napari

            window = napari.Viewer(show=True)
        try:
            yield window
        finally:
            window.close()


@pytest.fixture
def clean_viewer(viewer):
    viewer.layers.clear()
    yield viewer
    viewer.layers.clear()


def colour(layer):
    """The colour a layer's colormap ends at, as RRGGBB."""
    return "".join(f"{round(v * 255):02X}" for v in layer.colormap.colors[-1][:3])


# --- reading QUO2 files -------------------------------------------------------------

# name -> width, height, channels, bit depth, tile size; what napari should make of it:
# "rgb" (one RGB layer), "grey" (one 2-D layer) or the channels' labels and colours
# (one layer each, channel_axis), and the contrast limits ("tiles": windows of sampled tiles).
CASES = {
    "rgb8": ((96, 64, 3, 8, 32), "rgb", (0, 255)),
    "rgba8": ((96, 64, 4, 8, 32), "rgb", (0, 255)),
    "grey8_two_blocks": ((2100, 40, 1, 8, 64), "grey", (0, 255)),
    "grey10": ((70, 45, 1, 10, 16), "grey", (0, 1023)),
    "two8": ((64, 48, 2, 8, 16), [("channel 0", "00FF00"), ("channel 1", "FF00FF")], (0, 255)),
    "rgb16": ((100, 70, 3, 16, 16), [("red", "FF0000"), ("green", "00FF00"), ("blue", "0000FF")], "tiles"),
    "rgba16": ((100, 70, 4, 16, 16), [("red", "FF0000"), ("green", "00FF00"), ("blue", "0000FF"),
                                      ("alpha", "FFFFFF")], "tiles"),
    "five10": ((40, 30, 5, 10, 16), [(f"channel {i}", c) for i, c in
                                     enumerate(("00FF00", "FF00FF", "00FFFF", "FF0000", "0000FF"))], (0, 1023)),
}


def sampled_windows(pixels, tile):
    """The 0.1st and 99.9th percentiles of up to 4 x 4 evenly spaced tiles, per channel."""
    rows, columns = (np.unique(np.linspace(0, n - 1, min(n, 4)).round().astype(int))
                     for n in (-(-pixels.shape[0] // tile), -(-pixels.shape[1] // tile)))
    picked = np.concatenate([pixels[r * tile:(r + 1) * tile, c * tile:(c + 1) * tile].reshape(-1, pixels.shape[2])
                             for r in rows for c in columns])
    low, high = np.percentile(picked, [0.1, 99.9], axis=0)
    return [(int(np.floor(a)), int(np.ceil(b))) for a, b in zip(low, high, strict=True)]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Each case's container, written as a .quo2 file."""
    folder = tmp_path_factory.mktemp("quo2")
    for name, (shape, _, _) in CASES.items():
        (folder / f"{name}.quo2").write_bytes(encode(*shape))
    return folder


@pytest.mark.parametrize("case", CASES)
def test_a_file_opens_as_lazy_layers_equal_to_decode_image(clean_viewer, files, case):
    (width, height, channels, bit_depth, tile), kind, limits = CASES[case]
    data = (files / f"{case}.quo2").read_bytes()
    pixels = decoded(data)
    layers = clean_viewer.open(str(files / f"{case}.quo2"), plugin=PLUGIN)
    expected_limits = sampled_windows(pixels, tile) if limits == "tiles" else [limits] * channels
    if kind in ("rgb", "grey"):
        (layer,) = layers
        assert layer.name == case and layer.rgb == (kind == "rgb")
        np.testing.assert_array_equal(np.asarray(layer.data), pixels if kind == "rgb" else pixels[:, :, 0])
        assert tuple(layer.contrast_limits) == expected_limits[0]
    else:
        assert [(layer.name, colour(layer)) for layer in layers] == [(f"{case}: {n}", c) for n, c in kind]
        for c, layer in enumerate(layers):
            assert not layer.rgb
            np.testing.assert_array_equal(np.asarray(layer.data), pixels[:, :, c])
            assert tuple(layer.contrast_limits) == expected_limits[c]
        assert [layer.visible for layer in layers] == [name != "alpha" for name, _ in kind]
    for layer in layers:
        assert list(layer.scale) == [1, 1] and not layer.multiscale
        assert layer.data.dtype == pixels.dtype and type(layer.data).__name__ == "Array"  # Dask, read on demand
        for sides in layer.data.chunks[:2]:  # whole tiles, but for the image's edge
            assert all(side % tile == 0 for side in sides[:-1])
        assert layer.metadata["quor2"] == {
            "source": str(files / f"{case}.quo2"), "width": width, "height": height, "channels": channels,
            "bit_depth": bit_depth, "tile_size": tile, "lossless": True, "container_size": len(data),
            "metadata": b"reader\x00"}
    if case == "grey8_two_blocks":
        assert layers[0].data.chunks[1] == (2048, 52)


@pytest.mark.parametrize(("case", "tiles"), [("rgb8", False), ("rgb16", True)])
def test_a_url_reads_the_head_and_only_the_sampled_tiles(clean_viewer, files, http_server, case, tiles):
    """Opening reads the head; 16-bit limits add the sampled tiles, never the whole image."""
    data = (files / f"{case}.quo2").read_bytes()
    (http_server.root / f"{case}.quo2").write_bytes(data)
    url = http_server.url(f"{case}.quo2")
    http_server.traffic.reset()
    reader.read(url)
    tile = CASES[case][0][4]
    height, width = decoded(data).shape[:2]
    rows, columns = (np.unique(np.linspace(0, n - 1, 4).round().astype(int)) for n in
                     (-(-height // tile), -(-width // tile)))
    sampled = sum(stored_sizes(data, (c * tile, r * tile, 1, 1)) for r in rows for c in columns) if tiles else 0
    assert http_server.traffic.bytes_sent == head_size(data) + sampled < len(data)
    # In napari, a URL opens by the reader alone (no plugin named) and reads the same.
    layers = clean_viewer.open(url, plugin=None)
    assert [layer.name.split(":")[0] for layer in layers] == [case] * len(layers)
    np.testing.assert_array_equal(np.stack([np.asarray(layer.data) for layer in layers], axis=-1).reshape(
        decoded(data).shape), decoded(data))


@pytest.mark.parametrize("path", ["a.png", "a.zarr", "a.quo2.png", "https://example.org/a.zarr", ["a.quo2", "b.tif"],
                                  []])
def test_other_paths_are_not_taken(path):
    assert reader.get_reader(path) is None


@pytest.mark.parametrize("path", ["a.quo2", "A.QUO2", "https://example.org/a.quo2?x-signature=1", ["a.quo2", "b.quo2"]])
def test_quo2_paths_and_urls_are_taken(path):
    assert reader.get_reader(path) is reader.read


# --- on screen ----------------------------------------------------------------------------

QUADRANTS = {"top left": (255, 0, 0), "top right": (0, 255, 0), "bottom left": (0, 0, 255),
             "bottom right": (255, 255, 255)}


def quadrants(height, width, top):
    """Red, green, blue and white quarters, at `top` in each channel they light."""
    image = np.zeros((height, width, 3), np.uint16)
    for (y, x), rgb in zip([(0, 0), (0, 1), (1, 0), (1, 1)], QUADRANTS.values(), strict=True):
        image[y * height // 2:(y + 1) * height // 2, x * width // 2:(x + 1) * width // 2] = np.array(rgb) // 255 * top
    return image


def assert_quadrants_shown(viewer, aspect):
    """The canvas shows the four quarters in their colours where they lie."""
    viewer.reset_view()
    shot = viewer.screenshot(canvas_only=True, flash=False)[:, :, :3].astype(int)
    background = shot[0, 0]
    ys, xs = np.nonzero(np.any(np.abs(shot - background) > 8, axis=2))
    top, bottom, left, right = ys.min(), ys.max() + 1, xs.min(), xs.max() + 1
    assert (right - left) / (bottom - top) == pytest.approx(aspect, rel=0.05)
    for (name, rgb), (fy, fx) in zip(QUADRANTS.items(), [(0.25, 0.25), (0.25, 0.75), (0.75, 0.25), (0.75, 0.75)],
                                     strict=True):
        at = shot[int(top + fy * (bottom - top)), int(left + fx * (right - left))]
        assert np.abs(at - rgb).max() <= 2, (name, at)


@pytest.mark.parametrize(("bit_depth", "top"), [(8, 255), (16, 4000)])
def test_the_screenshot_shows_the_image(clean_viewer, tmp_path, bit_depth, top):
    """8 bits: one RGB layer. 16 bits with samples up to 4000: a layer per
    channel, limits from the samples (the bit depth's would show it dark)."""
    image = quadrants(120, 160, top).astype(np.uint8 if bit_depth == 8 else np.uint16)
    data, _ = q.encode_image(pixels=image, width=160, height=120, channels=3, bit_depth=bit_depth, lossless=True,
                             quality=8, preset="Fast", codec="auto", tile_size=32, metadata=b"")
    (tmp_path / "q.quo2").write_bytes(data)
    layers = clean_viewer.open(str(tmp_path / "q.quo2"), plugin=PLUGIN)
    assert len(layers) == (1 if bit_depth == 8 else 3)
    assert_quadrants_shown(clean_viewer, 160 / 120)


# --- saving -------------------------------------------------------------------------------

def header(path):
    return q.inspect_header(path.read_bytes())


@pytest.mark.parametrize("case", ["rgb8", "grey10", "two8", "rgba16"])
def test_layers_read_from_a_file_save_back_to_the_same_samples(clean_viewer, files, tmp_path, case):
    layers = clean_viewer.open(str(files / f"{case}.quo2"), plugin=PLUGIN)
    clean_viewer.layers.selection = set(layers)
    saved = clean_viewer.layers.save(str(tmp_path / "out.quo2"), selected=True, plugin=PLUGIN)
    assert saved == [str(tmp_path / "out.quo2")]
    original = (files / f"{case}.quo2").read_bytes()
    np.testing.assert_array_equal(decoded((tmp_path / "out.quo2").read_bytes()), decoded(original))
    got = header(tmp_path / "out.quo2")
    assert got["bit_depth"] == q.inspect_header(original)["bit_depth"] and got["flags"] & q.FLAG_LOSSLESS
    assert q.decode_image((tmp_path / "out.quo2").read_bytes())["metadata"] == b"reader\x00"


def test_a_new_layer_saves_lossless_unless_a_quality_is_asked(clean_viewer, tmp_path):
    image = np.random.default_rng(1).integers(0, 256, (50, 70, 3), dtype=np.uint8)
    layer = clean_viewer.add_image(image, rgb=True, name="new")
    assert layer.save(str(tmp_path / "exact.quo2")) == [str(tmp_path / "exact.quo2")]
    np.testing.assert_array_equal(decoded((tmp_path / "exact.quo2").read_bytes()), image)
    assert header(tmp_path / "exact.quo2")["flags"] & q.FLAG_LOSSLESS
    smooth = np.add.outer(np.arange(50), np.arange(70)).astype(np.uint16) * 300
    layer = clean_viewer.add_image(smooth, name="lossy", metadata={writer.ENCODE_KEY: {"quality": 6}})
    layer.save(str(tmp_path / "lossy.quo2"))
    assert not header(tmp_path / "lossy.quo2")["flags"] & q.FLAG_LOSSLESS
    back = decoded((tmp_path / "lossy.quo2").read_bytes())[:, :, 0].astype(float)
    assert header(tmp_path / "lossy.quo2")["bit_depth"] == 16 and np.abs(back - smooth).mean() < 300


GREY = np.zeros((8, 10), np.uint8)
RGB = np.zeros((8, 10, 3), np.uint8)

# layers (data, attributes) -> what the refusal says
REFUSALS = {
    "float": ([(GREY.astype(np.float32), {"name": "f"})], "layer 'f': samples are floating point (float32)"),
    "signed": ([(GREY.astype(np.int16), {"name": "s"})], "layer 's': samples are signed (int16)"),
    "32 bits": ([(GREY.astype(np.uint32), {"name": "u"})], "layer 'u': samples have 32 bits (uint32)"),
    "stack": ([(np.zeros((2, 8, 10), np.uint8), {"name": "z"})], "layer 'z' has shape (2, 8, 10); a QUO2 file "
                                                                  "holds one 2-D image"),
    "17 channels": ([(GREY, {"name": str(i)}) for i in range(17)], "17 layers are 17 channels; QUO2 holds at most 16"),
    "rgb and grey": ([(RGB, {"name": "c", "rgb": True}), (GREY, {"name": "g"})], "layer 'c' is RGB: an RGB layer "
                                                                                "is saved alone"),
    "shapes": ([(GREY, {"name": "a"}), (GREY[:4], {"name": "b"})], "layer 'b' is (4, 10) uint8 and layer 'a' "
                                                                   "(8, 10) uint8"),
    "types": ([(GREY, {"name": "a"}), (GREY.astype(np.uint16), {"name": "b"})], "layer 'b' is (8, 10) uint16"),
    "quality": ([(GREY, {"metadata": {writer.ENCODE_KEY: {"quality": 99}}})], "quality must be an integer"),
    "unknown option": ([(GREY, {"metadata": {writer.ENCODE_KEY: {"colour": 1}}})], "unexpected encode option "
                                                                                    "'colour'"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_what_quo2_cannot_hold_is_refused_naming_path_and_layer(tmp_path, case):
    layers, message = REFUSALS[case]
    path = str(tmp_path / "out.quo2")
    with pytest.raises(writer.LayerRefused, match=f"^cannot write {path}: ") as caught:
        writer.write(path, [(data, attributes, "image") for data, attributes in layers])
    assert message in str(caught.value)
    assert os.listdir(tmp_path) == []


def test_napari_passes_the_refusal_on(clean_viewer, tmp_path):
    layer = clean_viewer.add_image(GREY.astype(np.float64), name="ratio")
    with pytest.raises(writer.LayerRefused, match="layer 'ratio': samples are floating point"):
        layer.save(str(tmp_path / "ratio.quo2"))
    assert os.listdir(tmp_path) == []


# --- pyramids: napari-ome-zarr ----------------------------------------------------------------

STACK = np.random.default_rng(5).integers(0, 4096, (2, 3, 2, 40, 50), dtype=np.uint16)  # t, c, z, y, x


def test_napari_ome_zarr_reads_pyramids_with_their_metadata(clean_viewer, tmp_path):
    source = tmp_path / "cells.ome.tif"
    tifffile.imwrite(source, STACK, ome=True, metadata={
        "axes": "TCZYX", "PhysicalSizeX": 0.325, "PhysicalSizeY": 0.325, "PhysicalSizeXUnit": "µm",
        "PhysicalSizeYUnit": "µm", "PhysicalSizeZ": 1.5, "TimeIncrement": 30, "TimeIncrementUnit": "s",
        "Channel": {"Name": ["DAPI", "GFP", "RFP"]}})
    path = tmp_path / "cells.zarr"
    build_pyramid(source, path, tile_size=16, chunk=32, progress=False)
    ome = zarr.open_group(path, mode="r").attrs["ome"]
    multiscale, channels = ome["multiscales"][0], ome["omero"]["channels"]

    from npe2 import PluginManager

    # This package declares no reader that competes for pyramids (napari's builtins claim *.zarr too).
    readers = {r.plugin_name for r in PluginManager.instance().iter_compatible_readers([str(path)])}
    assert "napari-ome-zarr" in readers and PLUGIN not in readers
    layers = clean_viewer.open(str(path), plugin="napari-ome-zarr")
    assert [layer.name for layer in layers] == [f"{multiscale['name']}: {c['label']}" for c in channels]
    assert [colour(layer) for layer in layers] == [c["color"] for c in channels]
    assert [tuple(layer.contrast_limits) for layer in layers] == [(c["window"]["start"], c["window"]["end"])
                                                                  for c in channels]
    level_0 = multiscale["datasets"][0]["coordinateTransformations"][0]["scale"]
    units = {a["name"]: a.get("unit", "pixel") for a in multiscale["axes"]}
    for c, layer in enumerate(layers):
        assert list(layer.scale) == pytest.approx([s for a, s in zip("tczyx", level_0, strict=True) if a != "c"])
        assert [str(u) for u in layer.units] == [units[a] for a in "tzyx"]
        assert layer.multiscale and len(layer.data) == len(multiscale["datasets"])
        for k, level in enumerate(layer.data):
            np.testing.assert_array_equal(np.asarray(level), zarr.open_array(path / str(k), mode="r")[:, c])


def test_napari_ome_zarr_shows_a_photograph_pyramid(clean_viewer, tmp_path):
    image = quadrants(120, 160, 255).astype(np.uint8)
    build_pyramid(image, tmp_path / "photo.zarr", tile_size=16, chunk=32, progress=False)
    layers = clean_viewer.open(str(tmp_path / "photo.zarr"), plugin="napari-ome-zarr")
    assert [colour(layer) for layer in layers] == ["FF0000", "00FF00", "0000FF"]
    assert_quadrants_shown(clean_viewer, 160 / 120)
