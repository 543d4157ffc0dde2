"""quor2.dask on one machine: throughput with one and two worker processes,
and each worker's peak memory against the block size of encode_large.

The image is scikit-image's astronaut tiled to 3072 x 3072 (9.4 MP, RGB).
encode_large reads it from a memory-mapped .npy; encode_files gets the same
pixels as 16 PNG files of 768 x 768. Workers encode with one thread each
(synchronous), so the worker count is the core count in use. Figures are
best of --repeats, in megapixels and megabytes of samples per second, next
to one local encode_image call. Needs scikit-image.

    PYTHONPATH=build python bench/dask_scaling.py [--repeats 2] [--tile-size 64]
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from distributed import Client, LocalCluster
from PIL import Image
from skimage import data as samples

import quor_v2_cpp
from helpers.common import reset_peak, status_bytes
from quor2.dask import encode_files, encode_large, open_npy

REPEAT = 6  # astronaut is 512 x 512; six copies a side give 9.4 MP
PIECES = 4  # encode_files gets a 4 x 4 grid of files
OPTIONS: dict[str, Any] = {"quality": 8, "lossless": False, "preset": "Balanced", "codec": "auto"}


def reset_peak_mib() -> float:
    return reset_peak() / 2**20


def peak_mib() -> float:
    return status_bytes("VmHWM") / 2**20


def best_of(repeats: int, run: Callable[[], Any]) -> tuple[float, Any]:
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def cluster(workers: int) -> tuple[LocalCluster, Client]:
    local = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")
    return local, Client(local)


def write_inputs(folder: Path, image: np.ndarray) -> tuple[Path, list[Path]]:
    npy = folder / "big.npy"
    np.save(npy, image)
    side = image.shape[0] // PIECES
    pngs = []
    for i in range(PIECES * PIECES):
        y, x = divmod(i, PIECES)
        path = folder / f"piece{i:02d}.png"
        Image.fromarray(image[y * side:(y + 1) * side, x * side:(x + 1) * side]).save(path)
        pngs.append(path)
    return npy, pngs


def rate(image: np.ndarray, seconds: float) -> str:
    return f"{image.shape[0] * image.shape[1] / 1e6 / seconds:6.2f} MP/s {image.nbytes / 1e6 / seconds:6.2f} MB/s"


def throughput(args: argparse.Namespace, image: np.ndarray, npy: Path, pngs: list[Path],
               folder: Path) -> None:
    height, width, channels = image.shape
    for synchronous in (True, False):
        seconds, (expected, _) = best_of(args.repeats, lambda: quor_v2_cpp.encode_image(
            pixels=image, width=width, height=height, channels=channels, bit_depth=8,
            tile_size=args.tile_size, synchronous=synchronous, **OPTIONS))
        label = "one thread" if synchronous else "threaded"
        print(f"encode_image, local, {label:<10}  {seconds:6.2f} s  {rate(image, seconds)}")
    options = {**OPTIONS, "synchronous": True}
    for workers in (1, 2):
        local, client = cluster(workers)
        with local, client:
            array = open_npy(npy, chunks=(args.block, args.block, channels))
            seconds, data = best_of(args.repeats, lambda: encode_large(
                array, tile_size=args.tile_size, client=client, **options))
            same = "identical" if data == expected else "DIFFERENT"
            print(f"encode_large, {workers} worker(s), block {args.block}  {seconds:6.2f} s  "
                  f"{rate(image, seconds)}  bytes {same}")
            seconds, summary = best_of(args.repeats, lambda: encode_files(
                pngs, folder / "out", client=client, progress=lambda *_: None,
                tile_size=args.tile_size, **options))
            print(f"encode_files, {workers} worker(s), {len(pngs)} PNG   {seconds:6.2f} s  "
                  f"{rate(image, seconds)}  {summary.bytes_in} -> {summary.bytes_out} bytes, "
                  f"{len(summary.failures)} failed")


def memory(args: argparse.Namespace, image: np.ndarray, npy: Path) -> None:
    channels = image.shape[2]
    for block in args.memory_blocks:
        local, client = cluster(2)
        with local, client:
            # Import and warm everything first, so the baseline is a working worker.
            encode_large(np.zeros((64, 64, channels), np.uint8), tile_size=args.tile_size, client=client)
            before = client.run(reset_peak_mib)
            array = open_npy(npy, chunks=(block, block, channels))
            encode_large(array, tile_size=args.tile_size, client=client, synchronous=True, **OPTIONS)
            after = client.run(peak_mib)
        grown = [after[w] - before[w] for w in sorted(after)]
        block_mib = block * min(block, image.shape[1]) * channels / 2**20
        print(f"block {block:5d} ({block_mib:6.1f} MiB of samples): worker peak "
              + ", ".join(f"{after[w]:6.0f} MiB (+{g:5.0f})" for w, g in zip(sorted(after), grown)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--tile-size", type=int, default=64)
    parser.add_argument("--block", type=int, default=768, help="encode_large block edge for the rates")
    parser.add_argument("--memory-blocks", type=int, nargs="+", default=[256, 768, 1536, 3072])
    args = parser.parse_args()
    image = np.tile(samples.astronaut(), (REPEAT, REPEAT, 1))
    print(f"image {image.shape[1]} x {image.shape[0]} x {image.shape[2]}, {image.nbytes / 1e6:.1f} MB; "
          f"tile {args.tile_size}; load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory(prefix="quor2-dask-") as tmp:
        folder = Path(tmp)
        npy, pngs = write_inputs(folder, image)
        throughput(args, image, npy, pngs, folder)
        memory(args, image, npy)
    print(f"load average at the end {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
