"""Per-tile timings of classify and the predictive and palette tile coders.

Run from the repository root with the module built, for example:

    PYTHONPATH=build-h1 .venv/bin/python bench/tile_methods.py

Needs scikit-image for its bundled photographs (no download). Every call runs
on the calling thread; the figure per row is the median over the runs of the
mean process CPU time per tile (steadier than wall time on a shared machine),
with MP/s computed from it. No figure here is a test.
"""

import argparse
import datetime
import os
import platform
import statistics
import sys
import time

import numpy as np
import skimage
import skimage.data

import quor_v2_cpp
from helpers.common import build_flags, compiler_version, cpu_model

PHOTOS = ("astronaut", "chelsea", "coffee")


def cut_tiles(image, size):
    """Every whole size x size tile of the image, each a packed copy."""
    h, w = image.shape[:2]
    return [
        np.ascontiguousarray(image[y : y + size, x : x + size])
        for y in range(0, h - size + 1, size)
        for x in range(0, w - size + 1, size)
    ]


def median_per_tile(fn, items, runs):
    """Median over `runs` passes of the mean CPU seconds per item of fn(item)."""
    for item in items:  # warm-up pass
        fn(item)
    passes = []
    for _ in range(runs):
        start = time.process_time()
        for item in items:
            fn(item)
        passes.append((time.process_time() - start) / len(items))
    return statistics.median(passes)


def corpus(size, depth):
    tiles = []
    for name in PHOTOS:
        image = getattr(skimage.data, name)()
        if depth == 16:
            image = image.astype(np.uint16) * 257
        tiles.extend(cut_tiles(image, size))
    return tiles


def bench_rows(size, depth, runs):
    bps = 2 if depth == 16 else 1
    photo = corpus(size, depth)
    # Eight levels per channel: photographs that the palette coder accepts.
    mask = 0xE0E0 if depth == 16 else 0xE0
    posterised = [tile & mask for tile in photo]
    ch = photo[0].shape[2]
    pixels = size * size
    rows = []

    def add(method, direction, seconds, count):
        rows.append((f"{size}x{size}", f"{depth}-bit", method, direction, count, seconds, pixels / seconds / 1e6))

    def shape_args():
        return (size, size, ch, bps)

    add("classify", "-", median_per_tile(lambda t: quor_v2_cpp.classify(t, *shape_args()), photo, runs), len(photo))

    coded = [quor_v2_cpp.encode_predictive(t, *shape_args()) for t in photo]
    add("predictive", "encode",
        median_per_tile(lambda t: quor_v2_cpp.encode_predictive(t, *shape_args()), photo, runs), len(photo))
    add("predictive", "decode",
        median_per_tile(lambda p: quor_v2_cpp.decode_predictive(p, *shape_args()), coded, runs), len(coded))

    for label, tiles in (("palette photo", photo), ("palette poster", posterised)):
        payloads = [quor_v2_cpp.encode_palette(t, *shape_args()) for t in tiles]
        accepted = [p for p in payloads if p]
        add(label, "encode",
            median_per_tile(lambda t: quor_v2_cpp.encode_palette(t, *shape_args()), tiles, runs), len(tiles))
        if accepted:
            add(label, "decode",
                median_per_tile(lambda p: quor_v2_cpp.decode_palette(p, *shape_args()), accepted, runs), len(accepted))
        rows.append(("", "", f"  ({len(accepted)} of {len(tiles)} tiles within 256 colors)", "", "", None, None))
    return rows


def header(args):
    info = quor_v2_cpp.runtime_info()
    flags = build_flags(quor_v2_cpp)
    lines = [
        f"date        {datetime.date.today().isoformat()}",
        f"command     {' '.join([os.path.basename(sys.executable)] + sys.argv)}",
        f"cpu         {cpu_model()}, {os.cpu_count()} logical cores; kernels {info['simd']}",
        f"os          {platform.platform()}",
        f"compiler    {compiler_version(flags.get('CMAKE_CXX_COMPILER'))} "
        f"({flags.get('CMAKE_BUILD_TYPE') or 'Release, the project default'}; -O2 -ffp-contract=off)",
        f"python      {platform.python_version()}, numpy {np.__version__}, scikit-image {skimage.__version__}, "
        f"zstd {info['zstandard_version']}",
        f"corpus      skimage.data {', '.join(PHOTOS)} (RGB, 8-bit; 16-bit rows scale by 257); whole tiles only",
        f"threads     1 (calling thread); {args.runs} runs after one warm-up, median of per-tile CPU-time means",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--sizes", type=int, nargs="+", default=[64, 256])
    args = parser.parse_args()
    print(header(args))
    print()
    print(f"{'tile':>8} {'depth':>7} {'method':<15} {'dir':<7} {'tiles':>5} {'us/tile':>10} {'MP/s':>8}")
    for size in args.sizes:
        for depth in (8, 16):
            for tile, dep, method, direction, count, seconds, mps in bench_rows(size, depth, args.runs):
                if seconds is None:
                    print(f"{'':>8} {'':>7} {method}")
                    continue
                print(f"{tile:>8} {dep:>7} {method:<15} {direction:<7} {count:>5} {seconds * 1e6:>10.1f} {mps:>8.1f}")


if __name__ == "__main__":
    main()
