"""One floor case on one bench image, repeated on one worker, for a profiler:

    perf record -g -o build/perf.data .venv/bin/python bench/profile_case.py hdr_room "lossless Fast decode"
    perf report -i build/perf.data --no-children --sort symbol

It calls the core through build/bench/libquor_scaling.so (make bench builds
it), whose symbols perf can name, unlike the stripped module's.
"""

import argparse
import ctypes
import time

from floor import CASES
from scaling import library

import quor_v2_cpp
from helpers.bench_images import bench_set
from helpers.common import TILE

PRESETS = {"Fast": 0, "Balanced": 1, "Extreme": 2}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("image", help="a name from bench/helpers/bench_images.py")
    parser.add_argument("case", help='a case of bench/floor.py, e.g. "lossless Fast decode"')
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    image = next(i for i in bench_set() if i.name == args.image)
    _, preset, lossless, what, *_ = next(c for c in CASES if c[0] == args.case)
    h, w, c = image.pixels.shape
    quality = 10 if lossless else 8
    lib = library()
    out = (ctypes.c_double * 64)()
    pixels = image.pixels.tobytes()
    data, _ = quor_v2_cpp.encode_image(pixels, w, h, c, image.bits, quality, lossless, preset, "auto", TILE)

    def once():
        if what == "decode":
            return lib.quor_scaling_decode(data, len(data), 1, out, 8)
        return lib.quor_scaling_encode(pixels, w, h, c, image.bits, int(lossless), quality, PRESETS[preset], TILE,
                                       1, out, 8)

    calls, start = 0, time.perf_counter()
    while time.perf_counter() - start < args.seconds:
        if once() < 0:
            raise SystemExit("the core refused the case")
        calls += 1
    print(f"{args.image}, {args.case}: {calls} calls, {(time.perf_counter() - start) / calls * 1e3:.1f} ms each")


if __name__ == "__main__":
    main()
