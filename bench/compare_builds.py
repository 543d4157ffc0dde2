"""Two builds of the core side by side: a speed claim as a ratio measured in
one run.

Each build is a CMake build directory configured with -DQUOR_BUILD_BENCH=ON
whose libquor_scaling.so is built (`make bench` makes build/bench; a build
of another commit goes anywhere, e.g. `git archive main | tar -x -C
/tmp/main` and cmake there). The cases of bench/floor.py run on bench images
through each build's library on one worker, the builds taking turns (in
the opposite order every other round) for at least --repeat rounds and --seconds, in thread CPU time;
the figures are the minima over the rounds and
"after / before" is the second build's time over the first's.

    .venv/bin/python bench/compare_builds.py BEFORE_DIR AFTER_DIR [--images screen,hdr_room] \\
        [--cases "lossless Fast encode,lossless Balanced decode"] [--repeat 7]
"""

import argparse
import ctypes
import os
import shutil
import tempfile
import time

from floor import CASES
from profile_case import PRESETS
from scaling import library

import quor_v2_cpp
from helpers.bench_images import bench_set
from helpers.common import TILE, load_average

QUALITY = 8
RESULTS = 8  # doubles the library may write per call


def load(build, folder):
    """The build's library under a name of its own, so that both stay loaded side by side."""
    copy = os.path.join(folder, f"{len(os.listdir(folder))}-libquor_scaling.so")
    shutil.copy(os.path.join(build, "libquor_scaling.so"), copy)
    return library(copy)


def call(lib, image, case, data):
    _, preset, lossless, what, *_ = case
    out = (ctypes.c_double * RESULTS)()
    if what == "decode":
        return lambda: lib.quor_scaling_decode(data, len(data), 1, out, RESULTS)
    h, w, c = image.pixels.shape
    pixels = image.pixels.tobytes()
    return lambda: lib.quor_scaling_encode(pixels, w, h, c, image.bits, int(lossless), QUALITY, PRESETS[preset],
                                           TILE, 1, out, RESULTS)


def cpu_seconds(fn):
    start = time.thread_time()
    if fn() < 0:
        raise RuntimeError("the core refused the case")
    return time.thread_time() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before", help="build directory of the first build")
    parser.add_argument("after", help="build directory of the second build")
    parser.add_argument("--images", help="comma-separated names from bench/helpers/bench_images.py (default: all)")
    parser.add_argument("--cases", help="comma-separated case labels of bench/floor.py (default: all)")
    parser.add_argument("--repeat", type=int, default=7, help="rounds at least")
    parser.add_argument("--seconds", type=float, default=3.0, help="rounds for at least this long per case")
    args = parser.parse_args()
    images = [i for i in bench_set() if not args.images or i.name in args.images.split(",")]
    cases = [c for c in CASES if not args.cases or c[0] in args.cases.split(",")]
    with tempfile.TemporaryDirectory() as folder:
        builds = [load(args.before, folder), load(args.after, folder)]
        print(f"load average {load_average()}; minima of {args.repeat} or more alternating rounds (at least "
              f"{args.seconds:g} s per case), thread CPU time")
        print(f"{'image':14} {'case':26} {'before ms':>10} {'after ms':>10} {'after/before':>13}")
        for image in images:
            for case in cases:
                h, w, c = image.pixels.shape
                data, _ = quor_v2_cpp.encode_image(image.pixels, w, h, c, image.bits, QUALITY, case[2], case[1],
                                                   "auto", TILE)
                calls = [call(lib, image, case, data) for lib in builds]
                times = [[], []]
                start = time.perf_counter()
                while len(times[0]) < args.repeat or time.perf_counter() - start < args.seconds:
                    # Whichever runs second finds the input warm: the order turns every round.
                    for k in (0, 1) if len(times[0]) % 2 == 0 else (1, 0):
                        times[k].append(cpu_seconds(calls[k]))
                before, after = (min(t) for t in times)
                print(f"{image.name:14} {case[0]:26} {before * 1e3:10.2f} {after * 1e3:10.2f} {after / before:13.3f}",
                      flush=True)
        print(f"load average {load_average()} at the end")


if __name__ == "__main__":
    main()
