"""quor2 pyramid on a large photograph: the whole pyramid against level 0 alone.

    python bench/pyramid.py [--side 20000]

The image is a SIDE x SIDE RGB photograph made on the fly, block by block:
scikit-image's astronaut (512 x 512) tiled in mirror image, shifted in each
block so that no two chunks are alike. It is never whole in memory.

Two processes of their own, one after the other, with the same chunks
(2048, tiles of 256) and the same codec (lossless, Balanced):
- level 0 alone: the image written into one such array;
- the whole pyramid: quor2.pyramid.build_pyramid, every level.
Each reports its wall time and its peak resident size (VmHWM: the whole
process, the interpreter and libraries included). The table gives the
ratio of the times; the targets are 1.5 at most and 2 GiB at most.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import dask.array as da
import numpy as np
import skimage.data
import zarr

from helpers.common import cpu_model, load_average, replace_section, status_bytes
from quor2.options import PYRAMID_CHUNK, PYRAMID_TILE_SIZE
from quor2.pyramid import build_pyramid
from quor2.pyramid.layout import create_level
from quor2.zarr import Quor2Codec

PHOTO = skimage.data.astronaut()


def _mirrored(index, size):
    index = index % (2 * size)
    return np.where(index < size, index, 2 * size - 1 - index)


def _photo_block(block_info=None):
    (y0, y1), (x0, x1), _ = block_info[None]["array-location"]
    rows = _mirrored(np.arange(y0, y1) + 97 * (y0 // PYRAMID_CHUNK), PHOTO.shape[0])
    columns = _mirrored(np.arange(x0, x1) + 131 * (x0 // PYRAMID_CHUNK), PHOTO.shape[1])
    return PHOTO[rows[:, None], columns[None, :]]


def photograph(side):
    chunks = da.core.normalize_chunks((PYRAMID_CHUNK, PYRAMID_CHUNK, 3), (side, side, 3))
    return da.map_blocks(_photo_block, chunks=chunks, dtype=np.uint8, meta=np.empty((0, 0, 0), np.uint8))


def level_zero(image, output):
    group = zarr.create_group(output, zarr_format=3)
    level = create_level(group, 0, "cyx", (3, *image.shape[:2]), np.dtype(np.uint8), PYRAMID_CHUNK,
                         Quor2Codec(tile_size=PYRAMID_TILE_SIZE, bit_depth=8, axes="cyx"))
    da.store(image.transpose(2, 0, 1), level, lock=False, scheduler="threads")
    return 1


def whole_pyramid(image, output):
    return len(build_pyramid(image, output, progress=False).shapes)


def child(run, side, output):
    """One measured run, in this process; prints its figures as JSON."""
    image = photograph(side)
    start = time.perf_counter()
    levels = {"level0": level_zero, "pyramid": whole_pyramid}[run](image, output)
    seconds = time.perf_counter() - start
    stored = sum(f.stat().st_size for f in Path(output).rglob("*") if f.is_file())
    print(json.dumps({"seconds": seconds, "peak": status_bytes("VmHWM"), "levels": levels, "bytes": stored}))


def measure(run, side, folder):
    output = os.path.join(folder, f"{run}.zarr")
    try:
        result = subprocess.run([sys.executable, __file__, "--child", run, "--side", str(side), output],
                                check=True, capture_output=True, text=True)
    finally:
        shutil.rmtree(output, ignore_errors=True)
    return json.loads(result.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side", type=int, default=20000)
    parser.add_argument("--results", default="bench/results.md")
    parser.add_argument("--child", choices=["level0", "pyramid"], help=argparse.SUPPRESS)
    parser.add_argument("output", nargs="?", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.side, args.output)
        return
    print(f"{args.side} x {args.side} RGB, chunks of {PYRAMID_CHUNK}, tiles of {PYRAMID_TILE_SIZE}, lossless "
          f"Balanced; {os.cpu_count()} CPUs ({cpu_model()}), load {load_average()}", flush=True)
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        alone = measure("level0", args.side, folder)
        pyramid = measure("pyramid", args.side, folder)
    gib = 1 << 30
    lines = ["| run | levels | time (s) | peak RSS (GiB) | stored (MB) |", "|---|---|---|---|---|"]
    for name, figures in (("level 0 alone", alone), ("whole pyramid", pyramid)):
        lines.append(f"| {name} | {figures['levels']} | {figures['seconds']:.1f} | {figures['peak'] / gib:.2f} | "
                     f"{figures['bytes'] / 1e6:.0f} |")
    lines += ["", f"pyramid / level 0 time: {pyramid['seconds'] / alone['seconds']:.2f} (target <= 1.5); "
              f"peak RSS {pyramid['peak'] / gib:.2f} GiB (target <= 2)"]
    print(f"load after: {load_average()}\n")
    print("\n".join(lines))
    replace_section(args.results, "pyramid", [
        "## quor2 pyramid",
        "",
        f"`bench/pyramid.py`: {args.side} x {args.side} RGB photograph made block by block, chunks of "
        f"{PYRAMID_CHUNK}, tiles of {PYRAMID_TILE_SIZE}, lossless Balanced, each run in a process of its own.",
        "",
        *lines,
    ])


if __name__ == "__main__":
    main()
