"""napari's first screen of a large QUO2 pyramid: time and bytes read.

    xvfb-run -a .venv/bin/python bench/napari_first_screen.py [--side 20000] [--rounds 3]

`make bench` runs it. Builds (once; kept in build/bench-pyramid, shared
with bench/viewer_first_screen.py) the pyramid of a SIDE x SIDE photograph
that bench/pyramid.py makes. Each round is a process of its own (so no
Dask or napari cache carries over): a napari window (PyQt5, 1280 x 800, on
the X display, Mesa's OpenGL) opens the pyramid with napari-ome-zarr, once
from the folder and once over the HTTP server of tests/python/servers.py
on 127.0.0.1, which counts the requests and bytes it sends. Each process
imports napari-ome-zarr's reader first, timed apart (a session's first
use of the plugin pays it once). The time runs from viewer.open to the
first screenshot that shows the image: the canvas's picture of the
image, averaged to 16 x 16 blocks, within 12 of 255 of the coarsest
level's (through the channels' windows) on average (a blank canvas is
over 100 away, one channel missing over 30). Reported: the median of the
rounds, the level napari drew, the bytes fetched over HTTP and, beside
them, the stored bytes of the level drawn.
"""

import argparse
import importlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import zarr
from viewer_first_screen import level_bytes, pyramid_of

from helpers.common import cpu_model, load_average, replace_section

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from servers import HttpServer  # the test suite's server, found through the path above

WINDOW = (1280, 800)
BLOCKS = 16
TOLERANCE = 12
TIMEOUT = 300


def blocks(image):
    """(BLOCKS, BLOCKS, channels) means of an (height, width, channels) image."""
    rows = np.array_split(np.arange(image.shape[0]), BLOCKS)
    columns = np.array_split(np.arange(image.shape[1]), BLOCKS)
    return np.array([[image[r[0]:r[-1] + 1, c[0]:c[-1] + 1].mean(axis=(0, 1)) for c in columns] for r in rows])


def shows(shot, expected):
    """Whether the screenshot holds the image: the box of what differs from
    the background, averaged to blocks, is within TOLERANCE of `expected` on
    average (napari draws a level near the canvas's size, so single blocks
    differ more where it aliases the texture)."""
    rgb = shot[:, :, :3].astype(float)
    ys, xs = np.nonzero(np.any(rgb != rgb[0, 0], axis=2))
    if len(ys) == 0 or ys.max() - ys.min() < BLOCKS or xs.max() - xs.min() < BLOCKS:
        return False
    box = rgb[ys.min():ys.max() + 1, xs.min():xs.max() + 1]
    return bool(np.abs(blocks(box) - expected).mean() <= TOLERANCE)


def displayed(group):
    """The coarsest level as napari-ome-zarr shows it: each channel through
    its window (the red, green and blue layers add up)."""
    ome = group.attrs["ome"]
    top = np.asarray(group[str(len(ome["multiscales"][0]["datasets"]) - 1)][:]).astype(float)
    windows = [(c["window"]["start"], c["window"]["end"]) for c in ome["omero"]["channels"]]
    shown = [np.clip((plane - start) / (end - start), 0, 1) * 255 for plane, (start, end) in zip(top, windows)]
    return np.stack(shown, axis=2)


def child(target, folder):
    """One round in this process; prints its figures as JSON."""
    import napari
    from qtpy.QtWidgets import QApplication

    expected = blocks(displayed(zarr.open_group(folder, mode="r")))
    viewer = napari.Viewer(show=True)
    viewer.window.resize(*WINDOW)
    QApplication.processEvents()
    # The plugin's first use in a session imports it (Dask, zarr, ome-zarr-py): timed on its own.
    start = time.perf_counter()
    importlib.import_module("napari_ome_zarr._reader")
    imported = time.perf_counter() - start
    start = time.perf_counter()
    layers = viewer.open(target, plugin="napari-ome-zarr")
    opened = time.perf_counter() - start
    shots = 0
    while True:
        shot = viewer.screenshot(canvas_only=True, flash=False)
        shots += 1
        if shows(shot, expected):
            seconds = time.perf_counter() - start
            break
        if time.perf_counter() - start > TIMEOUT:
            raise SystemExit(f"no screenshot showed the image within {TIMEOUT} s")
        QApplication.processEvents()
    print(json.dumps({"seconds": seconds, "opened": opened, "imported": imported, "shots": shots,
                      "level": layers[0].data_level, "layers": [layer.name for layer in layers],
                      "canvas": list(shot.shape[:2])}))
    viewer.close()


def run_child(target, folder, config):
    environment = {**os.environ, "NAPARI_CONFIG": config, "OPENBLAS_NUM_THREADS": "1"}
    result = subprocess.run([sys.executable, __file__, "--child", target, str(folder)], env=environment,
                            capture_output=True, text=True, timeout=TIMEOUT + 120)
    if result.returncode != 0:
        raise SystemExit(f"the napari round failed:\n{result.stderr[-3000:]}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--results", default="bench/results.md")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(*args.child)
    if not os.environ.get("DISPLAY"):
        raise SystemExit("napari needs an X display: run this under xvfb-run -a (make bench does)")
    folder = pyramid_of(args.side)
    started = load_average()
    found = {"folder": [], "HTTP": []}
    with tempfile.TemporaryDirectory() as settings, HttpServer(folder.parent) as http:
        config = str(Path(settings) / "settings.yaml")
        for _ in range(args.rounds):
            found["folder"].append((run_child(str(folder), folder, config), None, None))
            http.traffic.reset()
            result = run_child(http.url(folder.name), folder, config)
            found["HTTP"].append((result, http.traffic.requests, http.traffic.bytes_sent))
            for where, rounds in found.items():
                figures, requests, sent = rounds[-1]
                print(f"{where}: {figures['seconds'] * 1000:.0f} ms, level {figures['level']}, {figures['shots']} "
                      f"screenshots" + (f", {requests} requests, {sent:,} bytes" if requests else ""), flush=True)
    lines = report(args, folder, found, started)
    print("\n".join(lines[2:]))
    replace_section(args.results, "napari-first-screen", lines)


def table(folder, found):
    """One row per place opened from: the median round's figures."""
    rows = ["| opened from | first screen (ms) | of which viewer.open (ms) | napari-ome-zarr's import before (ms) "
            "| level drawn | screenshots taken | requests | bytes fetched | stored bytes of the level drawn "
            "| fetched / level |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for where, rounds in found.items():
        figures, requests, sent = sorted(rounds, key=lambda r: r[0]["seconds"])[len(rounds) // 2]
        level = level_bytes(folder, figures["level"])
        http_cells = (f"{requests} | {sent:,} | {level:,} | {sent / level:.2f}" if requests
                      else f"– | – | {level:,} | –")
        rows.append(f"| {where} | {figures['seconds'] * 1000:.0f} | {figures['opened'] * 1000:.0f} | "
                    f"{figures['imported'] * 1000:.0f} | {figures['level']} | {figures['shots']} | {http_cells} |")
    return rows


def report(args, folder, found, started):
    first = found["folder"][0][0]
    every = "; ".join(f"{where}: {', '.join(f'{r[0]['seconds'] * 1000:.0f}' for r in rounds)} ms"
                      for where, rounds in found.items())
    return [
        "## napari's first screen of a pyramid",
        "",
        f"`bench/napari_first_screen.py`: the pyramid of a {args.side} x {args.side} photograph (`quor2 pyramid`'s "
        f"layout, chunks of 2048, tiles of 256) opened in napari {version('napari')} by napari-ome-zarr "
        f"{version('napari-ome-zarr')} (one layer per channel: {', '.join(first['layers'])}), in a window of "
        f"{WINDOW[0]} x {WINDOW[1]} (canvas {first['canvas'][1]} x {first['canvas'][0]}) on Xvfb, Mesa's llvmpipe, "
        "PyQt5. Each round is a process of its own, which imports napari-ome-zarr's reader first (timed apart: a "
        "session's first use of the plugin pays it once); time from `viewer.open` to the first screenshot that "
        f"shows the image (its 16 x 16 block means within {TOLERANCE} of the coarsest level's, through the "
        f"windows, on average). Medians of {args.rounds} rounds ({every}); bytes are what the HTTP server on "
        f"127.0.0.1 sent. {cpu_model()}, load average {started} at the start and {load_average()} at the end.",
        "",
        *table(folder, found),
    ]


def version(name):
    from importlib.metadata import version as installed

    return installed(name)


if __name__ == "__main__":
    main()
