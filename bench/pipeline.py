"""Whole-pipeline throughput of quor_v2_cpp.encode_image and decode_image.

Run from the repository root with the module built, for example:

    PYTHONPATH=build-h4 .venv/bin/python bench/pipeline.py

The default image is the flower photograph of the Debian package
libjxl-testdata (2268 x 1512 RGB, 3.4 MP; `apt-get install libjxl-testdata`).
Any binary PNM (P5 or P6, 8-bit) can be given with --image.

For every preset, lossless and lossy, the script encodes the image with
Synchronous execution and with Threaded execution on --threads workers, checks
that both give the same container bytes, then decodes that container both
ways. Figures are medians over --repeat runs after one warm-up run; MB/s
counts the raw pixel bytes (in for encode, out for decode). "T/S" is the
threaded speed over the synchronous speed measured in the same run; "par" is
the process CPU time over the wall time of the threaded run, the parallelism
it actually got (at most the worker count), which shows how much of the CPU
other processes left it; "eff" is the synchronous CPU time over the threaded
CPU time, 1.00 when threading adds no work of its own. On a busy machine
T/S is bounded by par, so read the two together. The load average is
printed before and after.
No figure here is a test.
"""

import argparse
import datetime
import os
import platform
import sys

import numpy as np

import quor_v2_cpp
from helpers.common import FLOWER, cpu_model, read_pnm
from helpers.common import median_wall_cpu as median_seconds

DEFAULT_IMAGE = FLOWER + "flower.pnm"


def read_8bit(path):
    pixels, top = read_pnm(path)
    if top > 255:
        sys.exit(f"{path}: only 8-bit images are benchmarked here")
    return pixels


def header(args, img):
    info = quor_v2_cpp.runtime_info()
    h, w, c = img.shape
    print(f"date: {datetime.date.today().isoformat()}")
    print(f"command: {' '.join(sys.argv)}")
    print(f"cpu: {cpu_model()}, {os.cpu_count()} logical cores; simd {info['simd']}")
    print(f"os: {platform.platform()}")
    print(f"python {platform.python_version()}, numpy {np.__version__}, "
          f"libzstd {info['zstandard_version']}")
    print(f"image: {args.image} ({w} x {h} x {c}, {w * h / 1e6:.2f} MP, "
          f"{img.nbytes / 1e6:.1f} MB)")
    print(f"tile size {args.tile_size}, quality {args.quality} (lossy rows), "
          f"threaded runs on {args.threads} workers, median of {args.repeat} runs")
    print(f"load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


def bench_case(img, args, preset, lossless):
    h, w, c = img.shape
    pixels = img.tobytes()
    mb = len(pixels) / 1e6

    def encoder(synchronous):
        return lambda: quor_v2_cpp.encode_image(
            pixels, w, h, c, 8, args.quality, lossless, preset, "auto", args.tile_size,
            threads=args.threads, synchronous=synchronous)

    def decoder(data, synchronous):
        return lambda: quor_v2_cpp.decode_image(data, threads=args.threads, synchronous=synchronous)

    enc_sync, enc_sync_cpu, (data, stats) = median_seconds(encoder(True), args.repeat)
    enc_thr, enc_cpu, (threaded_data, threaded_stats) = median_seconds(encoder(False), args.repeat)
    if threaded_data != data:
        sys.exit(f"{preset} lossless={lossless}: threaded bytes differ from synchronous")
    dec_sync, dec_sync_cpu, decoded = median_seconds(decoder(data, True), args.repeat)
    dec_thr, dec_cpu, _ = median_seconds(decoder(data, False), args.repeat)
    if lossless and decoded["pixels"] != pixels:
        sys.exit(f"{preset} lossless: decode differs from the input")
    mix = "/".join(str(stats[k]) for k in ("raw", "predictive", "palette", "wavelet"))
    name = f"{preset} {'lossless' if lossless else 'lossy'}"
    print(f"{name:<18} {mb / enc_sync:>8.2f} {mb / enc_thr:>8.2f} {enc_sync / enc_thr:>5.2f}"
          f" {enc_cpu / enc_thr:>4.2f} {enc_sync_cpu / enc_cpu:>4.2f}"
          f" {mb / dec_sync:>8.1f} {mb / dec_thr:>8.1f}"
          f" {dec_sync / dec_thr:>5.2f} {dec_cpu / dec_thr:>4.2f} {dec_sync_cpu / dec_cpu:>4.2f}"
          f" {len(pixels) / len(data):>6.2f}  {mix:<14} {threaded_stats['effective_threads']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--image", default=DEFAULT_IMAGE)
    parser.add_argument("--tile-size", type=int, default=64)
    parser.add_argument("--quality", type=int, default=8)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--presets", default="Fast,Balanced,Extreme")
    args = parser.parse_args()
    img = read_8bit(args.image)
    header(args, img)
    print()
    print(f"{'':<18} {'encode MB/s':>17} {'':>15} {'decode MB/s':>17} {'':>15} {'ratio':>6}  "
          f"{'tiles r/pr/pa/w':<14} workers")
    print(f"{'preset':<18} {'sync':>8} {'thread':>8} {'T/S':>5} {'par':>4} {'eff':>4}"
          f" {'sync':>8} {'thread':>8} {'T/S':>5} {'par':>4} {'eff':>4}")
    for preset in args.presets.split(","):
        for lossless in (True, False):
            bench_case(img, args, preset, lossless)
    print()
    print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
