"""The viewer page in headless Chromium, driven by Selenium through the
page's window.quorViewer: regions decoded by the WebAssembly module in the
page's worker against quor_v2_cpp, the byte ranges a pan fetches, the
picture on screen against the same view drawn here from the same levels
(channels blended in their colours), the readout, a damaged tile, a file
too large to show whole, the gestures, and what fluorescence needs: the
scale bar, the view kept in the URL, the minimap, the stand-in sign, full
screen and the t and z sliders, over QUO2 files, quor2.pyramid's pyramids
(from OME-TIFFs too) and zarr-python's arrays. One browser and one `quor2
view` server for the module.

Skips unless Debian's chromium and chromium-driver, PyPI's selenium and the
WebAssembly build (make wasm) are there."""

import base64
import io
import json
import math
import re
import shutil
import time
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

import quor2
import quor_v2_cpp as q
from cells import CHANNELS, PIXEL_SIZE, synthetic_cells, write_ome_tiff
from conftest import damaged_payload, few_colors, photo_like, ramp, regions
from quor2 import view
from quor2.pyramid import build_pyramid
from region_cases import BAD_CONTAINERS, ROI
from servers import AppServer, FaultyProxy

webdriver = pytest.importorskip("selenium.webdriver", reason="needs PyPI's selenium")
zarr = pytest.importorskip("zarr")
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

if not (shutil.which("chromium") and shutil.which("chromedriver")):
    pytest.skip("needs Debian's chromium and chromium-driver", allow_module_level=True)
try:
    WASM = view.wasm_dir()
except view.WasmMissing as missing:
    pytest.skip(str(missing), allow_module_level=True)

PHOTO = Path(__file__).parents[1] / "cpp" / "data" / "corpus" / "astronaut-260.ppm"
# What the page's first request of a container asks for.
HEAD_GUESS = int(re.search(r"const HEAD_GUESS = (\d+);", (view.WEB_DIR / "decode-worker.js").read_text())[1])
# How long the page waits before it asks again for what failed for a reason that may pass.
RETRY_SECONDS = int(re.search(r"const RETRY_FIRST_MS = (\d+);", (view.WEB_DIR / "loader.js").read_text())[1]) / 1000


class PageError(Exception):
    """A script in the page failed: `name` is the error's kind, the message its text."""

    def __init__(self, name, message):
        super().__init__(message)
        self.name = name


class Page:
    """The viewer in the module's browser, served by the module's server."""

    def __init__(self, driver, server, site):
        self.driver, self.server, self.site = driver, server, site

    def src(self, name):
        return f"{view.DATA_ROUTE}{self.site.name}/{name}"

    def open(self, name=None):
        """Loads the page for site file `name` (None: no source); waits until its first view is drawn."""
        url = view.page_url(view.HOST, self.server.port, self.src(name)) if name else \
            f"http://{view.HOST}:{self.server.port}/"
        self.driver.get(url)
        return self.run("return await quorViewer.ready;")

    def run(self, body, *args):
        """Runs `body`, the body of an async function of `args`, in the page; returns what it returns."""
        script = ("const done = arguments[arguments.length - 1];"
                  f"(async (...args) => {{ {body} }})(...Array.from(arguments).slice(0, -1))"
                  ".then((value) => done({value}), (e) => done({error: {name: e.name, message: e.message}}));")
        outcome = self.driver.execute_async_script(script, *args)
        if "error" in outcome:
            raise PageError(outcome["error"]["name"], outcome["error"]["message"])
        return outcome["value"]

    def view(self, level, x, y, zoom):
        return self.run("return await quorViewer.view(...args);", level, x, y, zoom)

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).get_attribute("textContent")

    def canvas_size(self):
        size = self.driver.find_element(By.ID, "canvas").size
        return size["width"], size["height"]


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    return tmp_path_factory.mktemp("site")


@pytest.fixture(scope="module")
def server(site):
    with AppServer(view.make_app(view.Target(view.DATA_ROUTE + site.name, site), WASM)) as running:
        yield running


@pytest.fixture(scope="module")
def driver():
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1000,800", "--force-device-scale-factor=1", "--force-color-profile=srgb"):
        options.add_argument(argument)
    chrome = webdriver.Chrome(options=options, service=webdriver.ChromeService(shutil.which("chromedriver")))
    chrome.set_script_timeout(60)
    yield chrome
    chrome.quit()


@pytest.fixture
def page(driver, server, site):
    server.traffic.reset()
    return Page(driver, server, site)


@pytest.fixture(scope="module")
def proxy(server):
    with FaultyProxy(server.base_url) as running:
        yield running


@pytest.fixture
def proxied(driver, proxy, site):
    """The page through the module's FaultyProxy, which the test tells when to fail or lag."""
    proxy.clear()
    proxy.traffic.reset()
    return Page(driver, proxy, site)


def samples_of(result):
    """A region the page decoded, as (height, width, channels) samples."""
    dtype = np.uint8 if result["bitDepth"] == 8 else np.dtype("<u2")
    data = np.frombuffer(base64.b64decode(result["samples"]), dtype)
    return data.reshape(result["height"], result["width"], result["channels"])


def decoded(data, roi=None):
    out = q.decode_image(data, roi=roi)
    dtype = np.uint8 if out["bit_depth"] == 8 else np.dtype("<u2")
    return np.frombuffer(out["pixels"], dtype).reshape(out["height"], out["width"], out["channels"])


# --- the module through the page's worker against quor_v2_cpp ----------------

CONTENT = {"photo": photo_like, "ramp": ramp, "few": few_colors}
# name: width, height, channels, bit depth, content, tile method, lossless, preset, tile size
CORPUS = {
    "grey8_raw": (64, 48, 1, 8, "photo", "raw", True, "Fast", 16),
    "rgb8_predictive": (70, 45, 3, 8, "photo", "predictive", True, "Balanced", 32),
    "rgba8_palette": (70, 45, 4, 8, "few", "palette", True, "Fast", 32),
    "rgb8_wavelet": (100, 70, 3, 8, "photo", "wavelet", True, "Fast", 32),
    "grey8_wavelet": (100, 70, 1, 8, "ramp", "wavelet", True, "Fast", 32),
    "rgb8_wavelet_lossy": (100, 70, 3, 8, "photo", "wavelet", False, "Extreme", 32),
    "rgb8_auto_lossy_tile256": (300, 260, 3, 8, "photo", "auto", False, "Balanced", 256),
    "grey10_predictive": (50, 33, 1, 10, "photo", "predictive", True, "Fast", 16),
    "rgb10_wavelet_lossy": (50, 33, 3, 10, "ramp", "wavelet", False, "Balanced", 16),
    "rgba16_predictive": (130, 70, 4, 16, "photo", "predictive", True, "Fast", 64),
    "grey16_wavelet_lossy": (130, 70, 1, 16, "photo", "wavelet", False, "Fast", 64),
    "grey16_palette": (80, 80, 1, 16, "few", "palette", True, "Extreme", 32),
    "c16_8bit_auto": (90, 60, 16, 8, "photo", "auto", True, "Fast", 32),
    "c16_16bit_raw": (90, 60, 16, 16, "photo", "raw", True, "Fast", 32),
    "c16_16bit_wavelet_lossy": (90, 60, 16, 16, "ramp", "wavelet", False, "Fast", 32),
}


def encode_case(width, height, channels, bit_depth, content, method, lossless, preset, tile):
    pixels = CONTENT[content](width, height, channels, bit_depth, seed=width + channels)
    data, stats = q.encode_image(pixels=pixels, width=width, height=height, channels=channels, bit_depth=bit_depth,
                                 quality=7, lossless=lossless, preset=preset, codec=method, tile_size=tile)
    assert method == "auto" or stats[method] > 0  # a tile may still fall back to raw
    return data


DECODE_BATCH = """
const out = [];
for (const [url, region] of args[0]) {
  try {
    out.push({value: await quorViewer.decode(url, region)});
  } catch (error) {
    out.push({error: error.message, name: error.name});
  }
}
return out;
"""


@pytest.fixture(scope="module")
def corpus_decodes(driver, server, site):
    """Every corpus image's regions and every damaged container's ROI, decoded
    in one page session: {name: [(roi, outcome)]}, with the containers."""
    page = Page(driver, server, site)
    folder = site / "corpus"
    folder.mkdir()
    jobs, containers = [], {}
    for name, case in CORPUS.items():
        data = containers[name] = encode_case(*case)
        (folder / f"{name}.quo2").write_bytes(data)
        width, height, tile = case[0], case[1], case[-1]
        places = [*regions(width, height, tile).values(), (width // 3, height // 4, width // 2, height // 2)]
        jobs += [(name, roi) for roi in places]
    grid = encode_case(100, 70, 3, 8, "photo", "auto", True, "Fast", 32)
    for fault, (damage, _) in BAD_CONTAINERS.items():
        data = containers[fault] = damage(grid)
        (folder / f"{fault}.quo2").write_bytes(data)
        jobs.append((fault, ROI))
    containers["outside"] = grid
    (folder / "outside.quo2").write_bytes(grid)
    jobs += [("outside", (90, 60, 20, 5)), ("outside", (100, 0, 1, 1))]
    page.open()
    requests = [[page.src(f"corpus/{name}.quo2"), dict(zip(("x", "y", "width", "height"), roi))]
                for name, roi in jobs]
    outcomes = page.run(DECODE_BATCH, requests)
    found = {}
    for (name, roi), outcome in zip(jobs, outcomes, strict=True):
        found.setdefault(name, []).append((roi, outcome))
    return found, containers


@pytest.mark.parametrize("name", CORPUS)
def test_regions_decode_as_decode_image(corpus_decodes, name):
    found, containers = corpus_decodes
    data = containers[name]
    bit_depth = q.inspect_header(data)["bit_depth"]
    for roi, outcome in found[name]:
        assert "value" in outcome, (roi, outcome)
        result = outcome["value"]
        assert (result["x"], result["y"], result["bitDepth"]) == (roi[0], roi[1], bit_depth)
        assert np.array_equal(samples_of(result), decoded(data, roi)), roi


@pytest.mark.parametrize("fault", [*BAD_CONTAINERS, "outside"])
def test_faults_fail_with_the_core_message(corpus_decodes, fault):
    found, containers = corpus_decodes
    for roi, outcome in found[fault]:
        try:
            expected = decoded(containers[fault], roi)
        except ValueError as error:
            assert outcome == {"error": str(error), "name": "QuorError"}, roi
        else:
            assert np.array_equal(samples_of(outcome["value"]), expected), roi



@pytest.mark.parametrize(("call", "message"), [
    ("decoder.parseHead(data, -1)", "container size must be a whole number of bytes"),
    ("decoder.parseHead(data, 1.5)", "container size must be a whole number of bytes"),
    ("decoder.parseHead(data, NaN)", "container size must be a whole number of bytes"),
    ("decoder.parseHead(data, data.length).plan(whole, -4)", "max gap must be a whole number of bytes"),
    ("decoder.parseHead(data, data.length).decode(whole, [{offset: -1, bytes: data}])",
     "piece offset must be a whole number of bytes"),
    ("decoder.parseHead(data, data.length).decode(whole, [{offset: 2 ** 60, bytes: data}])",
     "piece offset must be a whole number of bytes"),
])
def test_decoder_refuses_numbers_that_are_no_byte_counts(page, site, call, message):
    """JavaScript numbers reach the core as 64-bit counts only when they are whole and in range."""
    (site / "numbers.quo2").write_bytes(encode_case(40, 30, 1, 8, "photo", "auto", True, "Fast", 16))
    page.open()
    with pytest.raises(PageError, match=f"^{message}$") as raised:
        page.run(f"""
            const {{ loadDecoder }} = await import("./quor2-decoder.js");
            const decoder = await loadDecoder();
            const data = new Uint8Array(await (await fetch(args[0])).arrayBuffer());
            const whole = {{x: 0, y: 0, width: 40, height: 30}};
            return {call};""", page.src("numbers.quo2"))
    assert raised.value.name == "QuorError"



@pytest.mark.parametrize("bit_depth", [8, 16])
def test_decode_into_a_callers_array(page, site, bit_depth):
    """`into` receives the same samples as a fresh array, and one of another type or size is refused."""
    data = encode_case(40, 30, 3, bit_depth, "photo", "auto", True, "Fast", 16)
    (site / f"into{bit_depth}.quo2").write_bytes(data)
    page.open()
    outcome = page.run("""
        const { loadDecoder } = await import("./quor2-decoder.js");
        const decoder = await loadDecoder();
        const data = new Uint8Array(await (await fetch(args[0])).arrayBuffer());
        const head = decoder.parseHead(data, data.length);
        const region = {x: 3, y: 5, width: 20, height: 10};
        const pieces = [{offset: 0, bytes: data}];
        const Type = head.bitDepth === 8 ? Uint8Array : Uint16Array;
        const into = new Type(20 * 10 * 3);
        const given = head.decode(region, pieces, into);
        const fresh = head.decode(region, pieces);
        const refused = [];
        for (const wrong of [new Type(20 * 10 * 3 - 1), new Float32Array(20 * 10 * 3),
                             head.bitDepth === 8 ? new Uint16Array(600) : new Uint8Array(600)]) {
            try { head.decode(region, pieces, wrong); } catch (e) { refused.push(e.name); }
        }
        return {same: given.samples === into && fresh.samples.every((v, i) => v === into[i]),
                fresh: Array.from(fresh.samples), refused};""", page.src(f"into{bit_depth}.quo2"))
    assert outcome["same"]
    assert np.array_equal(np.array(outcome["fresh"]), decoded(data, (3, 5, 20, 10)).reshape(-1))
    assert outcome["refused"] == ["RangeError"] * 3


# --- pyramids ------------------------------------------------------------------

def write_pyramid(folder, image, tile, chunk, quality=None):
    """quor2.pyramid's pyramid of `image` (an array, or a file such as an
    OME-TIFF; lossless unless `quality`), and its levels as stored:
    (height, width, channels) samples read back with zarr-python."""
    build_pyramid(image, folder, quality=quality, tile_size=tile, chunk=chunk, progress=False)
    return [level.transpose(1, 2, 0) for level in stored_levels(folder)]


def stored_levels(folder):
    """A pyramid's levels as stored, in their own axes (c, y, x or t, c, z, y, x)."""
    group = zarr.open_group(folder, mode="r")
    return [np.asarray(group[str(k)][...]) for k in range(len(list(group.array_keys())))]


def photo():
    """A 260 x 260 RGB photograph."""
    with Image.open(PHOTO) as picture:
        return np.asarray(picture.convert("RGB"))


@pytest.fixture(scope="module")
def cells(site):
    """A four-channel 16-bit fluorescence image (nuclei, membranes,
    mitochondria, spots) written as an OME-TIFF with 0.325 µm pixels and
    channel names, and `quor2 pyramid`'s pyramid of it, cells.zarr: its
    levels as stored, (height, width, 4)."""
    tiff = write_ome_tiff(site / "cells.ome.tif", synthetic_cells(384, 512, seed=2))
    return write_pyramid(site / "cells.zarr", str(tiff), tile=64, chunk=128)


# t, c, z, y, x of stack.zarr, and the physical steps its OME-TIFF states.
STACK_SHAPE = (2, 4, 3, 128, 160)
STACK_STEPS = {"PhysicalSizeX": 0.5, "PhysicalSizeY": 0.5, "PhysicalSizeXUnit": "µm", "PhysicalSizeYUnit": "µm",
               "PhysicalSizeZ": 2.0, "PhysicalSizeZUnit": "µm", "TimeIncrement": 30.0, "TimeIncrementUnit": "s"}


@pytest.fixture(scope="module")
def stack(site):
    """stack.zarr, the pyramid of a (t, c, z, y, x) OME-TIFF whose planes
    each have samples of their own range (so a plane is known by them), as
    stored: each level (t, c, z, y, x)."""
    rng = np.random.default_rng(5)
    t, _, z, _, _ = STACK_SHAPE
    offsets = np.arange(t)[:, None, None, None, None] * 20000 + np.arange(z)[None, None, :, None, None] * 6000
    data = (rng.integers(0, 5000, STACK_SHAPE) + offsets).astype(np.uint16)
    tifffile.imwrite(site / "stack.ome.tif", data, ome=True, metadata={"axes": "TCZYX", **STACK_STEPS})
    build_pyramid(str(site / "stack.ome.tif"), site / "stack.zarr", tile_size=32, chunk=64, progress=False)
    return stored_levels(site / "stack.zarr")


def plane_of(level, t, z):
    """Plane (t, z) of a stack's level as (height, width, channels)."""
    return level[t, :, z].transpose(1, 2, 0)


# --- a move fetches only the tiles it brings on screen -------------------------

def on_screen(x, y, zoom, canvas):
    """The level-0 pixels a view shows: [x0, x1) x [y0, y1)."""
    width, height = canvas
    return math.floor(x), math.floor(y), math.ceil(x + width / zoom), math.ceil(y + height / zoom)


def needed_bytes(folder, shape, chunk, rect, key_of=lambda cy, cx: f"0/c/0/{cy}/{cx}"):
    """{chunk key: payload bytes of the tiles meeting rect} for a level of
    `shape` (height, width) whose chunk (cx, cy) is at `key_of(cy, cx)`
    (level 0 of a 2-D pyramid unless told), from quor2.open's plan."""
    x0, y0, x1, y1 = rect
    height, width = shape
    wanted = {}
    for cy in range(y0 // chunk, (min(y1, height) - 1) // chunk + 1):
        for cx in range(x0 // chunk, (min(x1, width) - 1) // chunk + 1):
            left, top = max(x0 - cx * chunk, 0), max(y0 - cy * chunk, 0)
            right = min(x1 - cx * chunk, chunk, width - cx * chunk)
            bottom = min(y1 - cy * chunk, chunk, height - cy * chunk)
            key = key_of(cy, cx)
            with quor2.open(folder / key) as reader:
                plan = reader.plan(left, top, right - left, bottom - top)
            wanted[key] = {b for offset, length in plan["ranges"] for b in range(offset, offset + length)}
    return wanted


def fetched(log, prefix):
    """{chunk key: (heads, payloads)} from the request log: the byte ranges
    asked for from the first byte on and those elsewhere, one set per request."""
    found = {}
    for request in log:
        assert request.path.startswith(prefix), request
        first, last = map(int, re.fullmatch(r"bytes=(\d+)-(\d+)", request.range).groups())
        heads, payloads = found.setdefault(request.path.removeprefix(prefix), ([], []))
        (heads if first == 0 else payloads).append(set(range(first, last + 1)))
    return found


# name: the link (None: straight to the server; else the body's piece size
# and the pause between pieces), the view before and the view after, each
# (x, y, zoom) at level 0: the pan keeps part of the view (the canvas is
# 670 CSS pixels wide beside the channel panel) and brings chunks of 256
# pixels into it. Over a slow link bodies arrive while the next ones are on
# their way, when a browser's cache of partial answers has sent a range twice.
MOVES = {
    "pan": (None, (200, 200, 4), (350, 260, 4)),
    "jump_slow_link": ((4096, 0.02), (200, 200, 4), (600, 500, 3)),
}


@pytest.mark.parametrize("move", MOVES)
def test_a_move_fetches_only_the_tiles_it_brings_on_screen(page, proxied, site, move):
    link, (x0, y0, zoom0), (x1, y1, zoom1) = MOVES[move]
    if link:
        page = proxied
        page.server.pace(view.DATA_ROUTE, *link)
    folder = site / f"{move}.zarr"
    image = photo_like(1600, 1200, 3, seed=1)
    write_pyramid(folder, image, tile=32, chunk=256)
    page.open(folder.name)  # the whole image, from a coarser level
    canvas = page.canvas_size()
    before = on_screen(x0, y0, zoom0, canvas)
    after = on_screen(x1, y1, zoom1, canvas)
    page.view(0, x0, y0, zoom0)
    page.server.traffic.reset()
    state = page.view(0, x1, y1, zoom1)
    left, top, right, bottom = after
    assert state["visible"] == {"x": left, "y": top, "width": right - left, "height": bottom - top}
    assert state["tiles"]["loaded"] == state["tiles"]["needed"] > 0

    old = needed_bytes(folder, image.shape[:2], 256, before)
    new = needed_bytes(folder, image.shape[:2], 256, after)
    asked = fetched(page.server.traffic.log, page.src(f"{folder.name}/"))
    opened = set(new) - set(old)
    assert opened and set(asked) <= set(new)
    for key, payloads in new.items():
        heads, elsewhere = asked.get(key, ([], []))
        # A chunk's head is read once, with the first bytes after it: one request.
        assert heads == ([set(range(HEAD_GUESS))] if key in opened else []), key
        # The tiles already on screen are not asked for again, nor bytes read with the head, then or
        # before; and no byte is asked for twice.
        asked_for = set().union(*elsewhere)
        assert asked_for == payloads - old.get(key, set()) - set(range(HEAD_GUESS)), key
        assert sum(map(len, elsewhere)) == len(asked_for), (key, len(elsewhere))


# --- the picture on screen against the same view drawn here --------------------

def eight_bits(samples, low, high):
    """The page's level 0..255 of each sample under window [low, high]: rounded half up, in integers."""
    v = samples.astype(np.int64)
    if high <= low:
        return np.where(v >= high, 255, 0)
    return np.clip(((v - low) * 510 + (high - low)) // (2 * (high - low)), 0, 255)


def blended(seen, display):
    """The RGB the page draws for (..., channels) samples under `display`:
    each channel shown (not the alpha one) adds its level times its colour;
    the sums over 255, rounded (255 is odd: no halves), clamped at 255."""
    sums = np.zeros((*seen.shape[:-1], 3), np.int64)
    for c, channel in enumerate(display["channels"]):
        if channel["on"] and c != display["alpha"]:
            color = [int(channel["color"][i:i + 2], 16) for i in (0, 2, 4)]
            sums += eight_bits(seen[..., c], *channel["window"])[..., None] * color
    return np.minimum(255, (sums + 127) // 255)


def drawn(levels, display, level, x, y, zoom, canvas):
    """The RGB the page should show for a view, and where the image is on the canvas."""
    width, height = canvas
    stored = levels[level]
    scale = 2**level
    columns = np.floor((x + (np.arange(width) + 0.5) / zoom) / scale).astype(np.int64)
    rows = np.floor((y + (np.arange(height) + 0.5) / zoom) / scale).astype(np.int64)
    inside = ((rows >= 0) & (rows < stored.shape[0]))[:, None] & ((columns >= 0) & (columns < stored.shape[1]))[None]
    seen = stored[np.clip(rows, 0, stored.shape[0] - 1)][:, np.clip(columns, 0, stored.shape[1] - 1)]
    return blended(seen, display), inside


def screenshot(page):
    png = page.driver.find_element(By.ID, "canvas").screenshot_as_png
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGB")).astype(np.int64)


OVERLAYS = """
const canvas = document.getElementById("canvas").getBoundingClientRect();
return [...document.querySelectorAll("#stage > :not(#canvas)")].filter((e) => e.getClientRects().length).map((e) => {
  const box = e.getBoundingClientRect();
  return [box.left - canvas.left, box.top - canvas.top, box.right - canvas.left, box.bottom - canvas.top];
});"""


def uncovered(page, canvas):
    """A (height, width) mask of the canvas's CSS pixels that no overlay
    (the minimap, the scale bar, the stand-in sign, a note) lies over."""
    width, height = canvas
    free = np.ones((height, width), bool)
    for left, top, right, bottom in page.run(OVERLAYS):
        rows = slice(max(0, math.floor(top)), max(0, math.ceil(bottom)))
        free[rows, max(0, math.floor(left)):max(0, math.ceil(right))] = False
    return free


def sixteen_bit_four_channels(image):
    """A 16-bit 4-channel image made from the photograph, each channel on its own scale."""
    wide = image.astype(np.int64) * 257
    return np.stack([wide[..., 0], wide[..., 1] // 3, wide[..., 2], 65535 - wide[..., 1]], axis=-1).astype(np.uint16)


def cells_tiff(path, seed):
    """A 512 x 384 image of cells as an OME-TIFF (0.325 µm pixels, named channels): its path."""
    return str(write_ome_tiff(path, synthetic_cells(384, 512, seed=seed)))


def recoloured(cells):
    """Colours that add up past 255 (yellow over green over cyan), narrow windows, one channel hidden."""
    return {"channels": [{"on": True, "color": "FFFF00", "window": [150, 2000]},
                         {"on": True, "color": "00FF00", "window": [100, 1200]},
                         {"on": False, "color": "FF00FF", "window": [0, 65535]},
                         {"on": True, "color": "00FFFF", "window": [120, 900]}], "alpha": -1}


# name: the pyramid's source (a function of the site folder: an array, or a
# file's path), its tile and chunk, the display set in the page (None: the
# one it opens with; else a function of the levels), the views (level, x, y,
# zoom) with integer zooms. The cells are a four-channel 16-bit fluorescence
# image through an OME-TIFF: they open in the colours and windows of the
# pyramid's omero block.
PICTURES = {
    "photo_rgb8": (lambda site: photo(), 32, 64, None,
                   [(0, 0, 0, 2), (1, 0, 0, 1), (2, 8, 4, 2), (0, 40, 20, 3), (4, 0, 0, 8), (3, -40, -24, 1)]),
    "photo16_picked_channels": (lambda site: sixteen_bit_four_channels(photo()), 64, 128,
                                lambda levels: {"alpha": -1, "channels": [
                                    {"on": True, "color": "00FF00", "window": [0, 65535]},
                                    {"on": True, "color": "0000FF", "window": [1000, 30000]},
                                    {"on": False, "color": "FFFFFF", "window": [0, 65535]},
                                    {"on": True, "color": "FF0000", "window": [20000, 60000]}]},
                                [(0, 10, 10, 2), (1, 0, 0, 2)]),
    "photo16_grey": (lambda site: sixteen_bit_four_channels(photo())[..., 1:2], 64, 128, None, [(0, 0, 0, 2)]),
    "cells16_fluorescence": (lambda site: cells_tiff(site / "cells_p.ome.tif", seed=3), 64, 128, None,
                             [(0, 0, 0, 2), (0, 100, 60, 4), (1, 0, 0, 1), (2, -20, -10, 2)]),
    "cells16_recoloured": (lambda site: cells_tiff(site / "cells_r.ome.tif", seed=4), 64, 128, recoloured,
                           [(0, 50, 30, 2), (1, 8, 8, 2)]),
}


@pytest.mark.parametrize("name", PICTURES)
def test_screen_shows_the_stored_levels(page, site, name):
    make, tile, chunk, display, views = PICTURES[name]
    levels = write_pyramid(site / f"{name}.zarr", make(site), tile, chunk, quality=8)
    page.open(f"{name}.zarr")
    shown = page.run("return quorViewer.setDisplay(args[0]);", display(levels)) if display else \
        page.run("return quorViewer.state().display;")
    canvas = page.canvas_size()
    for level, x, y, zoom in views:
        state = page.view(level, x, y, zoom)
        assert state["level"] == level and state["tiles"]["loaded"] == state["tiles"]["needed"]
        shot = screenshot(page)
        assert shot.shape[:2] == canvas[::-1]
        expected, inside = drawn(levels, shown, level, x, y, zoom, canvas)
        inside &= uncovered(page, canvas)
        assert inside.sum() > 10_000
        assert np.array_equal(shot[inside], expected[inside]), (level, x, y, zoom)


def test_channels_open_as_the_omero_block_says(page, site, cells):
    """quor2 pyramid's omero block from an OME-TIFF, then that block as another tool might write it."""
    page.open("cells.zarr")
    omero = json.loads((site / "cells.zarr" / "zarr.json").read_text())["attributes"]["ome"]["omero"]
    expected = [{"on": True, "color": c["color"], "window": [c["window"]["start"], c["window"]["end"]]}
                for c in omero["channels"]]
    assert page.run("return quorViewer.state().display;") == {"channels": expected, "alpha": -1}
    assert [page.text(f"channel-{c}") for c in range(4)] == [f"{name}–" for name in CHANNELS]
    assert len({c["color"] for c in expected}) == 4 and all(c["window"][1] < 65535 for c in expected)

    other = site / "cells_other.zarr"
    shutil.copytree(site / "cells.zarr", other)
    root = json.loads((other / "zarr.json").read_text())
    channels = root["attributes"]["ome"]["omero"]["channels"]
    channels[1].update(active=False, color="ff8000")
    del channels[2]["window"], channels[3]["color"]
    (other / "zarr.json").write_text(json.dumps(root))
    page.open(other.name)
    found = page.run("return quorViewer.state().display.channels;")
    assert found[0] == expected[0] and found[1] == {**expected[1], "on": False, "color": "FF8000"}
    assert found[2]["window"] == [0, 65535] and found[3]["color"] not in ("", None)


# --- sources written by zarr-python, and the display controls ---------------------

# name: channels (None: a (y, x) array), chunk key encoding, keys of chunk (1, 0) and (0, 0)
PLAIN_ARRAYS = {"yxc_v2_keys": (3, {"name": "v2", "separator": "."}, "1.0.0", "0.0.0"),
                "yx_default_keys": (None, {"name": "default"}, "c/1/0", "c/0/0")}


@pytest.mark.parametrize("name", PLAIN_ARRAYS)
def test_plain_zarr_array_with_a_chunk_never_written(page, site, name):
    from quor2.zarr import Quor2Codec

    channels, keys, empty, full = PLAIN_ARRAYS[name]
    image = photo().copy() if channels else photo()[..., 1].copy()
    image[64:128, :64] = 0  # all fill value: zarr-python writes no chunk for it
    array = zarr.create_array(str(site / f"{name}.zarr"), shape=image.shape, chunks=(64, 64, *image.shape[2:]),
                              dtype="uint8", fill_value=0, serializer=Quor2Codec(tile_size=32), compressors=None,
                              chunk_key_encoding=keys)
    array[...] = image
    assert (site / f"{name}.zarr" / full).is_file() and not (site / f"{name}.zarr" / empty).exists()
    page.open(f"{name}.zarr")
    state = page.view(0, 0, 0, 2)
    assert state["tiles"]["loaded"] == state["tiles"]["needed"] > 0 and page.text("error") == ""
    for x, y in [(10, 100), (30, 70), (200, 259)]:
        assert page.run("return quorViewer.sampleAt(...args);", 2 * x + 1, 2 * y + 1)["values"] == \
            np.atleast_1d(image[y, x]).tolist(), (x, y)
    shown = state["display"]  # without metadata: red, green and blue, or grey, over the full range
    colors = ["FF0000", "00FF00", "0000FF"] if channels else ["FFFFFF"]
    assert shown == {"channels": [{"on": True, "color": c, "window": [0, 255]} for c in colors], "alpha": -1}
    canvas = page.canvas_size()
    expected, inside = drawn([image.reshape(*image.shape[:2], -1)], shown, 0, 0, 0, 2, canvas)
    inside &= uncovered(page, canvas)
    assert np.array_equal(screenshot(page)[inside], expected[inside])


def test_controls_set_the_display(page, site, cells):
    from selenium.webdriver.support.select import Select

    page.open("cells.zarr")
    opened = page.run("return quorViewer.state().display;")
    page.driver.find_element(By.ID, "on-2").click()
    page.run("""const field = document.getElementById("color-1");
                field.value = "#ff8000"; field.dispatchEvent(new Event("input"));""")  # as the colour picker does
    for element_id, typed in [("low-3", "1000"), ("high-3", "70000"), ("high-0", "999")]:
        field = page.driver.find_element(By.ID, element_id)
        field.clear()
        field.send_keys(typed + "\n")
    Select(page.driver.find_element(By.ID, "alpha")).select_by_value("1")
    channels = [dict(c, window=list(c["window"])) for c in opened["channels"]]
    channels[0]["window"][1] = 999
    channels[1]["color"] = "FF8000"
    channels[2]["on"] = False
    channels[3]["window"] = [1000, 65535]
    assert page.run("return quorViewer.state().display;") == {"channels": channels, "alpha": 1}
    assert "off" in page.driver.find_element(By.ID, "channel-2").get_attribute("class")

    page.driver.find_element(By.ID, "auto-range").click()  # the channels shown, and alpha: their samples on screen
    state = page.run("return quorViewer.state();")
    seen = cells[state["level"]]  # the whole image is on screen
    ranges = [[int(seen[..., c].min()), int(seen[..., c].max())] for c in range(4)]
    windows = [c["window"] for c in state["display"]["channels"]]
    assert windows == [ranges[0], ranges[1], channels[2]["window"], ranges[3]]
    page.driver.find_element(By.ID, "reset-range").click()  # the windows it opened with
    assert [c["window"] for c in page.run("return quorViewer.state().display.channels;")] == \
        [c["window"] for c in opened["channels"]]


def test_pyramids_written_with_a_transpose_still_open(page, site):
    from test_pyramid import old_pyramid

    levels = old_pyramid(site / "old.zarr", photo(), 32, 64)  # (c, y, x) levels, a transpose before quor2
    page.open("old.zarr")
    state = page.view(1, 0, 0, 2)
    assert state["tiles"]["loaded"] == state["tiles"]["needed"] > 0 and page.text("error") == ""
    assert page.run("return quorViewer.sampleAt(41, 21);")["values"] == levels[1][5, 10].tolist()  # 4 CSS pixels each


# --- what fluorescence needs: scale bar, a view in the URL, minimap, stand-ins, full screen, t and z --------

def scale_bar(page):
    """The scale bar's label and its bar's width in CSS pixels, or None while it is hidden."""
    return page.run("""const box = document.getElementById("scalebar");
        return box.hidden ? null : [box.querySelector(".label").textContent,
                                    box.querySelector(".bar").getBoundingClientRect().width];""")


def test_scale_bar_in_physical_units(page, site, cells):
    """A round length in µm for the cells' 0.325 µm pixels, then in the
    units another tool might state (nanometres, and a scale for the whole
    multiscale); none without units."""
    page.open("cells.zarr")
    # zoom -> the longest of 1, 2, 5 x 10^k in at most 180 CSS pixels (0.325 / zoom µm each)
    for zoom, label, micrometres in [(1, "50 µm", 50), (4, "10 µm", 10), (16, "2 µm", 2), (0.5, "100 µm", 100)]:
        page.view(None, 0, 0, zoom)
        found, width = scale_bar(page)
        assert found == label and width == pytest.approx(micrometres / (PIXEL_SIZE / zoom), abs=0.5), zoom
        assert page.driver.find_element(By.ID, "scalebar").is_displayed()

    other = site / "cells_nm.zarr"
    shutil.copytree(site / "cells.zarr", other)
    root = json.loads((other / "zarr.json").read_text())
    multiscale = root["attributes"]["ome"]["multiscales"][0]
    for axis in multiscale["axes"][1:]:
        axis["unit"] = "nanometer"
    for dataset in multiscale["datasets"]:
        scale = dataset["coordinateTransformations"][0]["scale"]
        scale[1:] = [side * 1000 for side in scale[1:]]
    multiscale["coordinateTransformations"] = [{"type": "scale", "scale": [1, 2, 2]}]  # pixels of 650 nm
    (other / "zarr.json").write_text(json.dumps(root))
    page.open(other.name)
    page.view(None, 0, 0, 1)
    assert scale_bar(page)[0] == "100 µm"  # 117 µm in 180 pixels
    page.view(None, 0, 0, 64)
    assert scale_bar(page) == ["1 µm", pytest.approx(1000 / (650 / 64), abs=0.5)]  # 1.83 µm in 180 pixels

    write_pyramid(site / "no_units.zarr", photo(), tile=32, chunk=64)
    page.open("no_units.zarr")
    assert scale_bar(page) is None and not page.driver.find_element(By.ID, "scalebar").is_displayed()


def wait_for(page, script, *args, seconds=5):
    """Polls `script` (a function body) in the page until it returns something true; returns that."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = page.run(script, *args)
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError(f"the page never said so: {script}")


def data_paths(page, folder):
    """The chunk keys the page asked for of `folder` (metadata documents left out)."""
    prefix = page.src(f"{folder}/")
    return [r.path.removeprefix(prefix) for r in page.server.traffic.log
            if r.path.startswith(prefix) and not r.path.endswith("zarr.json")]


def test_the_view_is_kept_in_the_url_and_a_link_opens_it(page, stack):
    page.open("stack.zarr")
    page.run("window.notReloaded = true; window.entries = history.length;")
    page.view(None, 30, 20, 2)  # its centre, a quarter pixel at most from the top-left, is written exactly
    page.run("quorViewer.setDisplay(args[0]);", {"channels": {"1": {"on": False}, "2": {"color": "FF8000",
                                                                                          "window": [500, 9000]}}})
    page.run("return await quorViewer.setPlane({t: 1, z: 2});")
    before = page.run("return quorViewer.state();")
    link = page.run("return quorViewer.link();")
    assert re.search(r"#x=.*&zoom=2&t=1&z=2&c=.*,!.*,FF8000:500:9000,.*&a=-1$", link)
    wait_for(page, "return location.href === args[0];", link)
    # Written in place: no reload, no history entry, nothing fetched again.
    assert page.run("return window.notReloaded && history.length === window.entries;")
    shot = screenshot(page)

    page.driver.get("about:blank")
    page.server.traffic.reset()
    page.driver.get(link)
    page.run("return await quorViewer.ready;")
    after = page.run("return quorViewer.state();")
    for key in ("zoom", "level", "plane", "display", "visible", "tiles"):
        assert after[key] == before[key], key
    assert after["centre"] == pytest.approx(before["centre"], abs=1e-3)
    assert np.array_equal(screenshot(page), shot)
    # The view asked for first, not the whole image: tiles of that plane at the level shown, and the minimap's.
    asked = data_paths(page, "stack.zarr")
    assert {p.split("/")[0] for p in asked} == {str(after["level"]), "3"}
    assert all(p.split("/")[2:5] == ["1", "0", "2"] for p in asked)
    assert page.driver.find_element(By.ID, "z").get_attribute("value") == "2"

    # A fragment typed into the address bar moves the view there.
    page.run("location.hash = args[0];", link.split("#")[1].replace("z=2", "z=0").replace("!", ""))
    state = wait_for(page, "const s = quorViewer.state(); return s.plane.z === 0 && s;")
    assert state["display"]["channels"][1]["on"] and page.driver.find_element(By.ID, "z").get_attribute("value") == "0"


def minimap_frame(page):
    """The minimap's size, and the box of its view frame's pixels ((left, top, right, bottom), or None)."""
    element = page.driver.find_element(By.ID, "minimap")
    shot = np.asarray(Image.open(io.BytesIO(element.screenshot_as_png)).convert("RGB")).astype(np.int64)[1:-1, 1:-1]
    rows, columns = np.nonzero(np.all(np.abs(shot - [255, 212, 0]) <= 1, axis=-1))  # its colour, #ffd400
    box = (columns.min(), rows.min(), columns.max() + 1, rows.max() + 1) if rows.size else None
    return shot.shape[1::-1], box


def test_minimap_shows_the_view_and_moves_it(page, site):
    write_pyramid(site / "minimap.zarr", photo()[..., :1], tile=32, chunk=64)  # grey: nothing of the frame's yellow
    page.open("minimap.zarr")
    minimap = page.driver.find_element(By.ID, "minimap")
    assert minimap.is_displayed()
    state = page.view(None, 40, 30, 4)
    (width, height), box = minimap_frame(page)
    scale = width / 260
    assert width == height <= 200 and box is not None
    x, y = state["x"] * scale, state["y"] * scale
    right, bottom = x + state["canvas"]["width"] / 4 * scale, y + state["canvas"]["height"] / 4 * scale
    assert box == pytest.approx((x, y, right, bottom), abs=1.5)

    # Where the pointer lands is rounded to whole pixels on the way: two minimap pixels from the aim at most.
    ActionChains(page.driver).move_to_element(minimap).click().perform()  # its middle: the image's
    assert page.run("return quorViewer.state().centre;") == pytest.approx({"x": 130, "y": 130}, abs=2 / scale)
    ActionChains(page.driver).move_to_element_with_offset(minimap, -width // 4, -height // 4).click_and_hold() \
        .move_by_offset(width // 2, 0).release().perform()
    state = page.run("return await quorViewer.idle();")
    assert state["centre"] == pytest.approx({"x": 195, "y": 65}, abs=2 / scale) and state["zoom"] == 4
    assert state["tiles"]["loaded"] == state["tiles"]["needed"] > 0


def test_a_sign_shows_while_coarser_levels_stand_in(proxied, site):
    page = proxied
    write_pyramid(site / "standin.zarr", photo_like(1024, 1024, 3, seed=6), tile=32, chunk=256)
    page.open("standin.zarr")
    sign = page.driver.find_element(By.ID, "standin")
    assert not page.run("return quorViewer.state().standIn;") and not sign.is_displayed()
    page.server.pace(page.src("standin.zarr/0/"), 4096, 0.1)  # level 0 comes slowly
    page.run("quorViewer.view(0, 300, 300, 2);")
    wait_for(page, "return quorViewer.state().standIn;")
    assert sign.is_displayed() and "coarser level" in sign.text
    state = page.run("return await quorViewer.idle();")
    assert not state["standIn"] and state["tiles"]["loaded"] == state["tiles"]["needed"] > 0
    assert not sign.is_displayed()


def test_full_screen(page, site):
    write_pyramid(site / "full.zarr", photo(), tile=32, chunk=64)
    page.open("full.zarr")
    button = page.driver.find_element(By.ID, "fullscreen")
    before = page.canvas_size()
    button.click()
    wait_for(page, "return document.fullscreenElement === document.documentElement;")
    state = wait_for(page, "const s = quorViewer.state(); return s.canvas.width !== args[0] && s;", before[0])
    assert button.get_attribute("aria-pressed") == "true"
    assert [state["canvas"]["width"], state["canvas"]["height"]] == list(page.canvas_size())  # the canvas follows
    button.click()
    wait_for(page, "return document.fullscreenElement === null;")
    assert button.get_attribute("aria-pressed") == "false" and page.text("error") == ""


def test_t_and_z_sliders_fetch_only_the_new_planes_tiles(page, site, stack):
    from selenium.webdriver.common.keys import Keys

    page.open("stack.zarr")
    plane = page.run("return quorViewer.state().plane;")
    assert plane == {"t": 0, "z": 1}  # the omero block's defaultZ: the middle plane
    assert [page.driver.find_element(By.ID, axis).get_attribute("max") for axis in "tz"] == ["1", "2"]
    state = page.view(0, 20, 10, 4)
    canvas = page.canvas_size()
    rect = on_screen(20, 10, 4, canvas)
    _, _, _, height, width = STACK_SHAPE
    for axis, position, label in [("z", 2, "2 (4 µm)"), ("t", 1, "1 (30 s)")]:
        page.server.traffic.reset()
        page.driver.find_element(By.ID, axis).send_keys(Keys.ARROW_RIGHT)
        state = page.run("return await quorViewer.idle();")
        plane[axis] = position
        assert state["plane"] == plane and page.text(f"{axis}-value") == label
        assert state["tiles"]["loaded"] == state["tiles"]["needed"] > 0
        # The new plane's chunks on screen, each head once and then the tiles on screen, and the minimap's level.
        key_of = lambda level, t=plane["t"], z=plane["z"]: lambda cy, cx: f"{level}/c/{t}/0/{z}/{cy}/{cx}"
        wanted = {**needed_bytes(site / "stack.zarr", (height, width), 64, rect, key_of(0)),
                  **needed_bytes(site / "stack.zarr", stack[3].shape[-2:], 64, (0, 0, 20, 16), key_of(3))}
        asked = fetched([r for r in page.server.traffic.log if not r.path.endswith("zarr.json")],
                        page.src("stack.zarr/"))
        assert set(asked) == set(wanted)
        for key, payloads in wanted.items():
            heads, elsewhere = asked[key]
            assert heads == [set(range(HEAD_GUESS))], key
            assert set().union(*elsewhere) == payloads - set(range(HEAD_GUESS)), key
            assert sum(map(len, elsewhere)) == len(set().union(*elsewhere)), key
        shown, inside = drawn([plane_of(stack[0], plane["t"], plane["z"])], state["display"], 0, 20, 10, 4, canvas)
        inside &= uncovered(page, canvas)
        assert np.array_equal(screenshot(page)[inside], shown[inside])
        values = stack[0][plane["t"], :, plane["z"], 15, 30]  # pixel (30, 15): 4 CSS pixels each from (20, 10)
        assert page.run("return quorViewer.sampleAt(41, 21);")["values"] == values.tolist()

    write_pyramid(site / "flat2d.zarr", photo(), tile=32, chunk=64)  # no t, no z: no slider
    page.open("flat2d.zarr")
    assert not any(page.driver.find_element(By.ID, f"{axis}-axis").is_displayed() for axis in "tz")


def test_a_view_left_before_its_tiles_arrive_is_dropped(page, site):
    write_pyramid(site / "hurry.zarr", photo_like(1600, 1200, 3, seed=2), tile=32, chunk=1024)
    page.open("hurry.zarr")
    page.view(0, 0, 0, 8)  # opens the head of the level-0 chunk the next views are in
    state = page.run("quorViewer.view(0, 500, 400, 8); return await quorViewer.view(0, 100, 50, 8);")
    assert state["tiles"]["loaded"] == state["tiles"]["needed"] > 0 and state["x"] == 100
    assert page.text("error") == ""
    again = page.view(0, 500, 400, 8)  # nothing of the view left was kept as failed
    assert again["tiles"]["loaded"] == again["tiles"]["needed"] > 0


# --- the readout ---------------------------------------------------------------

def point_at(page, x, y):
    """Moves the mouse to CSS pixel (x, y) of the canvas; returns the readout."""
    canvas = page.driver.find_element(By.ID, "canvas")
    width, height = page.canvas_size()
    ActionChains(page.driver).move_to_element_with_offset(canvas, x - width // 2, y - height // 2).perform()
    return page.text("readout")


def test_readout_shows_the_stored_samples(page, site):
    pixels = photo_like(90, 60, 16, 16, seed=3)
    data, _ = q.encode_image(pixels=pixels, width=90, height=60, channels=16, bit_depth=16, quality=7,
                             lossless=False, preset="Fast", codec="auto", tile_size=32)
    (site / "c16.quo2").write_bytes(data)
    stored = decoded(data)
    page.open("c16.quo2")
    page.view(0, 0, 0, 6)
    for x, y in [(5, 7), (40, 33), (89, 59)]:
        text = point_at(page, 6 * x + 3, 6 * y + 3)
        assert text == f"x {x}, y {y}: " + " ".join(map(str, stored[y, x])), (x, y)

    levels = write_pyramid(site / "readout.zarr", photo(), tile=32, chunk=64)
    page.open("readout.zarr")
    page.view(2, 0, 0, 2)  # level-2 pixels at 8 CSS pixels
    assert point_at(page, 8 * 10 + 4, 8 * 3 + 4) == "level 2: x 10, y 3: " + " ".join(map(str, levels[2][3, 10]))


# --- faults in the page ----------------------------------------------------------

def test_damaged_tile_shows_the_core_message_and_the_page_goes_on(page, site):
    grid = encode_case(100, 70, 3, 8, "photo", "auto", True, "Fast", 32)
    (site / "damaged.quo2").write_bytes(damaged_payload(grid, 5))  # tile (1, 1) of 4 x 3
    page.open("damaged.quo2")
    assert page.run("return quorViewer.state().tiles;") == {"needed": 12, "loaded": 11, "failed": 1}
    assert page.text("error") == "damaged.quo2, pixels 32,32 32x32: QUOR v2 tile checksum mismatch"
    assert page.driver.find_element(By.ID, "error").is_displayed()
    page.view(0, 0, 0, 4)
    assert page.run("return quorViewer.sampleAt(4 * 40, 4 * 50);") == {  # the readout names the fault there
        "level": 0, "x": 40, "y": 50, "error": "QUOR v2 tile checksum mismatch"}
    # The page still answers: a region elsewhere decodes, a new view settles.
    result = page.run("return await quorViewer.decode(...args);", page.src("damaged.quo2"),
                      {"x": 64, "y": 0, "width": 36, "height": 70})
    assert np.array_equal(samples_of(result), decoded(grid, (64, 0, 36, 70)))
    assert page.view(0, 64, 0, 4)["tiles"] == {"needed": 6, "loaded": 6, "failed": 0}
    page.driver.find_element(By.ID, "error").click()  # read: dismissed
    assert not page.driver.find_element(By.ID, "error").is_displayed() and page.text("error") == ""


def shade(color, alpha=0.45, over=(200, 40, 40)):
    """A colour under the shade of what failed."""
    return [round((1 - alpha) * c + alpha * o) for c, o in zip(color, over)]


# name: how chunk (1, 0) of level 0 fails (its first answer a 503, or its
# file no QUO2 container), the message shown, whether a later view asks again.
CHUNK_FAULTS = {
    "http_503_once": ("HTTP 503", True),
    "not_quo2": ("not a supported QUO2 container", False),
}


@pytest.mark.parametrize("fault", CHUNK_FAULTS)
def test_a_chunk_that_fails_to_open_is_shaded_and_asked_again_if_that_may_help(proxied, site, fault):
    message, again = CHUNK_FAULTS[fault]
    page = proxied
    folder = site / f"flat_{fault}.zarr"
    write_pyramid(folder, np.full((1024, 1024, 3), 90, np.uint8), tile=32, chunk=128)
    key = "0/c/0/0/1"  # level 0, pixels 128 to 255 across, 0 to 127 down
    path = page.src(f"{folder.name}/{key}")
    page.open(folder.name)  # the whole image from level 1: its chunks stand in below
    if fault == "not_quo2":
        (folder / key).write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(100))
    else:
        page.server.fail(path, status=503)
    asked = lambda: sum(r.path == path for r in page.server.traffic.log)

    state = page.view(0, 0, 0, 1)
    assert state["tiles"]["failed"] == 1 and state["tiles"]["loaded"] == state["tiles"]["needed"] - 1
    assert page.view(0, 0, 0, 1)["tiles"]["failed"] == 1 and asked() == 1  # not at once
    assert f"{key}: " in page.text("error") and message in page.text("error")
    readout = page.run("return quorViewer.sampleAt(190, 60);")
    assert readout["level"] == 0 and readout["error"].startswith(f"{key}: ") and message in readout["error"]
    shot = screenshot(page)
    flat = blended(np.array([90, 90, 90]), state["display"]).tolist()  # under the window the pyramid states
    assert np.abs(shot[2:126, 130:254] - shade(flat)).max() <= 2  # the stand-in, shaded
    assert np.array_equal(np.unique(shot[2:126, 2:126].reshape(-1, 3), axis=0), [flat])

    page.driver.find_element(By.ID, "error").click()
    time.sleep(RETRY_SECONDS + 0.2)
    state = page.view(0, 0, 0, 1)
    assert asked() == (2 if again else 1)  # its head once more; the flat chunk's tiles come with it
    if again:
        assert state["tiles"]["failed"] == 0 and state["tiles"]["loaded"] == state["tiles"]["needed"]
        assert np.array_equal(np.unique(screenshot(page)[:128, :256].reshape(-1, 3), axis=0), [flat])
        assert page.text("error") == ""
    else:
        assert state["tiles"]["failed"] == 1


def test_tiles_that_failed_on_the_way_are_asked_again_later(proxied, site):
    page = proxied
    folder = site / "retry_tiles.zarr"
    write_pyramid(folder, photo_like(1024, 1024, 3, seed=4), tile=32, chunk=256)
    page.open(folder.name)  # the whole image from level 1
    page.view(0, 600, 600, 8)  # the head of chunk (2, 2) of level 0 and its top tiles
    page.server.fail(page.src(f"{folder.name}/0/c/0/2/2"), status=503)
    state = page.view(0, 600, 700, 8)
    assert state["tiles"]["failed"] > 0 and "0/c/0/2/2: " in page.text("error") and "HTTP 503" in page.text("error")
    assert page.view(0, 600, 700, 8)["tiles"] == state["tiles"]  # not at once
    time.sleep(RETRY_SECONDS + 0.2)
    state = page.view(0, 600, 700, 8)
    assert state["tiles"]["failed"] == 0 and state["tiles"]["loaded"] == state["tiles"]["needed"]


def test_missing_source_is_told_in_the_page(page):
    page.driver.get(view.page_url(view.HOST, page.server.port, page.src("nothing-here.quo2")))
    with pytest.raises(PageError, match="nothing-here.quo2 is neither a QUO2 file"):
        page.run("return await quorViewer.ready;")
    assert "nothing-here.quo2 is neither a QUO2 file (not found) nor a Zarr group" in page.text("error")


def test_a_broken_build_is_told_in_the_page(page, site, tmp_path):
    for name in view.WASM_FILES:
        (tmp_path / name).write_text("not a build")
    (site / "fine.quo2").write_bytes(encode_case(40, 30, 3, 8, "photo", "auto", True, "Fast", 16))
    with AppServer(view.make_app(view.Target(view.DATA_ROUTE + site.name, site), tmp_path)) as broken:
        page.driver.get(view.page_url(view.HOST, broken.port, page.src("fine.quo2")))
        with pytest.raises(PageError, match="^the decoder did not load: .+ built by make wasm"):
            page.run("return await quorViewer.ready;")
        assert page.text("error").startswith("the decoder did not load: ")


def test_a_file_too_large_to_show_whole_asks_to_zoom_in(page, site):
    pixels = np.zeros((7200, 7300, 1), np.uint8)
    pixels[::7] = 200
    data, _ = q.encode_image(pixels=pixels, width=7300, height=7200, channels=1, bit_depth=8, quality=7,
                             lossless=True, preset="Fast", codec="auto", tile_size=256)
    (site / "large.quo2").write_bytes(data)
    page.open("large.quo2")
    assert "no coarser level: zoom in, or make a pyramid" in page.text("note")
    assert page.run("return quorViewer.state().tiles;")["needed"] == 0
    assert not page.driver.find_element(By.ID, "minimap").is_displayed()  # not decoded whole for a thumbnail
    head = q.inspect_header(data)["head_size"]
    assert head > HEAD_GUESS  # the head alone, in two requests: nothing asked for twice
    assert [r.range for r in page.server.traffic.log if r.range] == [f"bytes=0-{HEAD_GUESS - 1}",
                                                                      f"bytes={HEAD_GUESS}-{head - 1}"]
    # The wheel over the note reaches the canvas: zoomed in eightfold, the tiles come.
    note = page.driver.find_element(By.ID, "note")
    zoom = page.run("return quorViewer.state().zoom;")
    ActionChains(page.driver).scroll_from_origin(ScrollOrigin.from_element(note), 0, -900).perform()
    state = page.run("return await quorViewer.idle();")
    assert state["zoom"] == pytest.approx(8 * zoom)
    assert state["note"] == "" and state["tiles"]["loaded"] == state["tiles"]["needed"] > 0
    assert not note.is_displayed()


# --- the window ----------------------------------------------------------------

@pytest.fixture
def window(page):
    """Sets the size of the window of a page that is open, for one test; the size before comes back after."""
    before = page.driver.get_window_size()

    def resize(width, height):
        page.driver.set_window_size(width, height)
        # The page follows once the canvas has the stage's new size and the view has settled.
        for _ in range(100):
            state = page.run("await new Promise(requestAnimationFrame); return await quorViewer.idle();")
            if [state["canvas"]["width"], state["canvas"]["height"]] == list(page.canvas_size()):
                return state
            time.sleep(0.05)
        raise AssertionError(f"the canvas did not follow the window to {width} x {height}")

    yield resize
    page.driver.set_window_size(before["width"], before["height"])


def centre(state):
    return (state["x"] + state["canvas"]["width"] / 2 / state["zoom"],
            state["y"] + state["canvas"]["height"] / 2 / state["zoom"])


@pytest.mark.parametrize("zoomed", [False, True], ids=["fitted", "zoomed_in"])
def test_a_narrower_window_keeps_a_sensible_view(page, site, window, zoomed):
    name = f"narrow_{zoomed}.zarr"
    write_pyramid(site / name, photo(), tile=32, chunk=64)
    page.driver.set_window_size(1000, 800)
    page.open(name)  # fitted
    before = page.view(None, 100, 60, 8) if zoomed else page.run("return quorViewer.state();")
    after = window(420, 800)
    width, height = after["canvas"]["width"], after["canvas"]["height"]
    assert width < before["canvas"]["width"]
    if zoomed:  # the point at the centre stays there
        assert after["zoom"] == 8 and centre(after) == pytest.approx(centre(before))
    else:  # the whole image, touching two sides
        assert after["zoom"] == pytest.approx(min(width / 260, height / 260))
        assert after["x"] <= 0 and after["y"] <= 0
        assert after["x"] + width / after["zoom"] >= 260 - 1e-6 and after["y"] + height / after["zoom"] >= 260 - 1e-6
    assert after["tiles"]["loaded"] == after["tiles"]["needed"] > 0


def test_a_narrow_window_wraps_the_bar_and_keeps_every_control(page, site, stack, window):
    page.driver.set_window_size(1000, 800)
    page.open("stack.zarr")  # the longest bar: the t and z sliders too
    window(360, 800)
    inner = page.run("return innerWidth;")
    stage = page.driver.find_element(By.ID, "stage").rect
    shown = [c for c in page.driver.find_elements(By.CSS_SELECTOR, "#bar button, #bar input") if c.is_displayed()]
    assert len(shown) == 6 + 2  # zoom out, in, fit, 1:1, full screen, channels; the t and z sliders
    for control in shown:
        box = control.rect
        assert 0 <= box["x"] and box["x"] + box["width"] <= inner, control.get_attribute("id")
        assert box["y"] + box["height"] <= stage["y"], control.get_attribute("id")  # above the picture
    canvas = page.driver.find_element(By.ID, "canvas").rect
    assert canvas["y"] == stage["y"] == int(stage["y"])  # the picture starts on a whole pixel
    page.driver.find_element(By.ID, "fit").click()  # reached, not covered

    # The channel panel: hidden on a narrow window until asked for, then over the picture, each control in reach.
    assert not page.driver.find_element(By.ID, "side").is_displayed()
    page.driver.find_element(By.ID, "panel").click()
    assert page.canvas_size()[0] == inner  # the picture keeps its width
    controls = page.driver.find_elements(By.CSS_SELECTOR, "#side button, #side select, #side input")
    assert len(controls) == 3 + 4 * 4  # auto, reset, alpha; a switch, colour, low and high a channel
    for control in controls:
        page.driver.execute_script("arguments[0].scrollIntoView({block: 'nearest'});", control)
        box = control.rect
        name = control.get_attribute("id")
        assert control.is_displayed() and 0 <= box["x"] and box["x"] + box["width"] <= inner, name
    page.driver.find_element(By.ID, "reset-range").click()
    page.driver.find_element(By.ID, "on-3").click()
    assert page.run("return quorViewer.state().display.channels[3].on;") is False
    page.driver.find_element(By.ID, "panel").click()
    assert not page.driver.find_element(By.ID, "side").is_displayed()


# --- gestures and the level they bring --------------------------------------------

def test_level_follows_the_zoom(page, site):
    levels = write_pyramid(site / "zooms.zarr", photo(), tile=32, chunk=64)
    root = json.loads((site / "zooms.zarr" / "zarr.json").read_text())
    for dataset in root["attributes"]["ome"]["multiscales"][0]["datasets"]:  # pixels of 0.25 µm, say
        scale = dataset["coordinateTransformations"][0]["scale"]
        scale[1:] = [side / 4 for side in scale[1:]]
    (site / "zooms.zarr" / "zarr.json").write_text(json.dumps(root))
    page.open("zooms.zarr")
    for zoom in [4, 1, 0.75, 0.7, 0.5, 0.36, 0.2, 0.1]:
        # The nearest level: its pixels 0.71 to 1.41 screen pixels wide.
        nearest = max([0] + [k for k in range(len(levels)) if 2**k * zoom <= math.sqrt(2)])
        assert page.view(None, 0, 0, zoom)["level"] == nearest, zoom


# --- gestures --------------------------------------------------------------------

def test_keys_work_from_the_start_but_fields_keep_theirs(page, site):
    from selenium.webdriver.common.keys import Keys

    write_pyramid(site / "keys.zarr", photo(), tile=32, chunk=64)
    page.open("keys.zarr")  # nothing clicked
    state = lambda: page.run("return quorViewer.state();")
    press = lambda *keys: ActionChains(page.driver).send_keys(*keys).perform()
    fitted = state()
    press("+")
    zoomed = state()
    assert zoomed["zoom"] == pytest.approx(2 * fitted["zoom"])
    press(Keys.ARROW_LEFT)
    assert state()["x"] < zoomed["x"] and state()["zoom"] == zoomed["zoom"]
    press("0")
    assert state()["zoom"] == pytest.approx(fitted["zoom"])

    field = page.driver.find_element(By.ID, "high-0")
    field.clear()
    field.send_keys("100")  # 1 would be 1:1, 0 the fit
    assert int(field.get_attribute("value")) == 100 and state()["zoom"] == pytest.approx(fitted["zoom"])
    page.driver.find_element(By.ID, "alpha").send_keys(Keys.ARROW_DOWN)  # the next choice, not a pan
    assert (state()["x"], state()["y"]) == (fitted["x"], fitted["y"])


def test_drag_wheel_and_pinch(page, site):
    levels = write_pyramid(site / "gestures.zarr", photo(), tile=32, chunk=64)
    assert len(levels) > 1
    page.open("gestures.zarr")
    page.view(None, 0, 0, 2)
    canvas = page.driver.find_element(By.ID, "canvas")
    ActionChains(page.driver).move_to_element_with_offset(canvas, -100, -100).click_and_hold() \
        .move_by_offset(-60, -40).release().perform()
    state = page.run("return quorViewer.state();")
    assert (state["x"], state["y"], state["zoom"]) == (30, 20, 2)

    width, height = page.canvas_size()
    ActionChains(page.driver).scroll_from_origin(ScrollOrigin.from_element(canvas, 50, 20), 0, -300).perform()
    moved = page.run("return quorViewer.state();")
    assert moved["zoom"] == pytest.approx(4)  # three notches of 100 pixels double it
    under = (width // 2 + 50, height // 2 + 20)  # the pixel under the wheel stays there
    assert moved["x"] + under[0] / moved["zoom"] == pytest.approx(state["x"] + under[0] / state["zoom"], abs=0.5)
    assert moved["y"] + under[1] / moved["zoom"] == pytest.approx(state["y"] + under[1] / state["zoom"], abs=0.5)

    box = page.run("const b = document.getElementById('canvas').getBoundingClientRect(); return [b.left, b.top];")

    def touch(kind, points):
        fingers = [{"x": box[0] + x, "y": box[1] + y, "id": i} for i, (x, y) in enumerate(points)]
        page.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": fingers})

    touch("touchStart", [(300, 200), (400, 200)])
    touch("touchMove", [(250, 200), (450, 200)])
    touch("touchEnd", [])
    pinched = page.run("return quorViewer.state();")
    assert pinched["zoom"] == pytest.approx(2 * moved["zoom"])
    assert pinched["x"] + 350 / pinched["zoom"] == pytest.approx(moved["x"] + 350 / moved["zoom"], abs=0.5)
