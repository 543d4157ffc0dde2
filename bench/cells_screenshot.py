"""The viewer's screenshots of a four-channel fluorescence pyramid (docs/).

    python bench/cells_screenshot.py [--width 4096] [--height 3072] [--out docs]

Makes a synthetic but realistic 16-bit image of cultured cells (nuclei,
membranes, mitochondria, spots: tests/python/cells.py), writes it as an
OME-TIFF with 0.325 µm pixels and the channels' names, runs `quor2 pyramid`
on it and `quor2 view` on the pyramid (the commands, in processes of their
own), and takes two screenshots with headless Chromium at 1280 x 800: the
whole image as the page opens it (the omero block's colours and windows, the
minimap, the scale bar), and a few cells at full resolution with the
readout of the pixel under the pointer. Writes them as JPEGs below 300 KB:
viewer-cells.jpg and viewer-cells-zoom.jpg. Needs Debian's chromium and
chromium-driver. The work files stay in build/cells-screenshot.
"""

import argparse
import io
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
from PIL import Image

from helpers.common import chromium

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))
from cells import synthetic_cells, write_ome_tiff  # noqa: E402 - the tests' image, found through the path above

VIEWPORT = (1280, 800)
MAX_BYTES = 300_000
QUOR2 = [sys.executable, "-m", "quor2.cli"]


def pyramid(work, width, height):
    """cells.zarr in `work`, made as a user makes it: an OME-TIFF, then
    `quor2 pyramid`; and a point (x, y) in a nucleus near the middle."""
    tiff = work / "cells.ome.tif"
    folder = work / "cells.zarr"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    print(f"making a {width} x {height} image of cells ...", flush=True)
    image = synthetic_cells(height, width, seed=1)
    write_ome_tiff(tiff, image)
    subprocess.run([*QUOR2, "pyramid", str(tiff), str(folder), "--no-progress"], check=True)
    middle = image[height * 2 // 5:height * 3 // 5, width * 2 // 5:width * 3 // 5, 0]  # DAPI: the nuclei
    y, x = np.unravel_index(np.argmax(middle), middle.shape)
    return folder, (int(x) + width * 2 // 5, int(y) + height * 2 // 5)


def page_at(driver, url, size):
    """Opens `url` with the page's inner size `size`; returns once its first view is drawn."""
    driver.get(url)
    inner = driver.execute_script("return [innerWidth, innerHeight];")
    outer = driver.get_window_size()
    driver.set_window_size(outer["width"] + size[0] - inner[0], outer["height"] + size[1] - inner[1])
    return wait(driver, "return await quorViewer.idle();")


def wait(driver, body):
    outcome = driver.execute_async_script(f"const done = arguments[0]; (async () => {{ {body} }})()"
                                          ".then((v) => done({v}), (e) => done({e: String(e)}));")
    if "e" in outcome:
        raise SystemExit(f"the page failed: {outcome['e']}")
    return outcome["v"]


def save(driver, path):
    """The page as a JPEG, at the best quality that keeps it below MAX_BYTES."""
    picture = Image.open(io.BytesIO(driver.get_screenshot_as_png())).convert("RGB")
    for quality in (90, 85, 80, 75, 70, 60):
        data = io.BytesIO()
        picture.save(data, "JPEG", quality=quality, optimize=True, progressive=True)
        if data.tell() < MAX_BYTES:
            path.write_bytes(data.getvalue())
            print(f"{path}: {picture.width} x {picture.height}, quality {quality}, {data.tell():,} bytes")
            return
    raise SystemExit(f"{path}: no quality below {MAX_BYTES:,} bytes")


def screenshots(folder, nucleus, out):
    server = subprocess.Popen([*QUOR2, "view", str(folder), "--no-browser"], stdout=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().split(" at ")[1].split(" ")[0]
        driver = chromium("--force-device-scale-factor=1", "--hide-scrollbars")
        try:
            page_at(driver, url, VIEWPORT)
            save(driver, out / "viewer-cells.jpg")
            # A few cells at two screen pixels an image pixel, the pointer on a nucleus in the middle.
            state = wait(driver, f"""const {{ canvas }} = quorViewer.state();
                return await quorViewer.view(null, {nucleus[0]} - canvas.width / 4,
                                             {nucleus[1]} - canvas.height / 4, 2);""")
            wait(driver, "await new Promise((r) => setTimeout(r, 400)); return null;")  # the URL catches up
            from selenium.webdriver.common.action_chains import ActionChains
            from selenium.webdriver.common.by import By

            ActionChains(driver).move_to_element(driver.find_element(By.ID, "canvas")).perform()
            print(f"zoomed: level {state['level']}, zoom {state['zoom']}, {driver.current_url}")
            save(driver, out / "viewer-cells-zoom.jpg")
        finally:
            driver.quit()
    finally:
        server.terminate()
        server.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--width", type=int, default=4096)
    parser.add_argument("--height", type=int, default=3072)
    parser.add_argument("--out", type=Path, default=ROOT / "docs")
    args = parser.parse_args()
    screenshots(*pyramid(ROOT / "build" / "cells-screenshot", args.width, args.height), args.out)


if __name__ == "__main__":
    main()
