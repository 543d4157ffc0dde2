"""QUOR against the Zstandard-only floor of its own containers.

The floor is the time of the library calls that any encoder or decoder of the
format must make: one ZSTD_compressCCtx of each stored payload at the
preset's level (3 Fast, 9 Balanced, 19 Extreme), or one ZSTD_decompressDCtx
of each stored frame, on one thread, with the libzstd the module links
(bench/floor_native.cpp, built by `make bench` as build/bench/libquor_floor.so).
Everything above the floor is the codec's own work. Ours is encode_image or
decode_image with synchronous=True. Each repeat times ours and then the floor,
so both see the same machine; the figures are the minima over the repeats.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/floor.py [--quick] [--report bench/results.md]

(NumPy's OpenBLAS threads spin after start-up and take cycles from the codec
on a two-core machine; `make bench` sets OPENBLAS_NUM_THREADS=1.)
"""

import argparse
import ctypes
import os
import statistics
import sys
import time

import quor_v2_cpp
from bench_images import PHOTOGRAPH, SCREEN, bench_set
from common import FLOWER, TILE, cpu_model, load_average, need_testdata, replace_section

LEVELS = {"Fast": 3, "Balanced": 9, "Extreme": 19}

# (label, preset, lossless, what, target for the worst photograph, target for screen content)
CASES = [
    ("lossless Fast encode", "Fast", True, "encode", 1.6, 3.0),
    ("lossless Fast decode", "Fast", True, "decode", 1.8, 2.5),
    # Balanced compresses two candidates per tile at level 9; the floor counts
    # the one stored, so 1.1 times both is about 2.2 times the floor.
    ("lossless Balanced encode", "Balanced", True, "encode", 2.2, 3.0),
    ("lossless Balanced decode", "Balanced", True, "decode", 1.8, 3.0),
    ("lossless Extreme encode", "Extreme", True, "encode", None, None),
    ("lossless Extreme decode", "Extreme", True, "decode", 1.8, None),
    ("lossy q8 Fast encode", "Fast", False, "encode", 5.0, None),
    ("lossy q8 Fast decode", "Fast", False, "decode", 3.0, None),
    ("lossy q8 Balanced encode", "Balanced", False, "encode", 4.0, None),
    ("lossy q8 Balanced decode", "Balanced", False, "decode", 3.0, None),
]


def floor_library(path):
    if not os.path.exists(path):
        sys.exit(f"{path} is missing: build it with `make bench` (cmake -DQUOR_BUILD_BENCH=ON, target quor_floor)")
    lib = ctypes.CDLL(path)
    for name in ("quor_floor_compress", "quor_floor_decompress", "quor_floor_decode"):
        getattr(lib, name).restype = ctypes.c_int
    lib.quor_floor_compress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                                        ctypes.POINTER(ctypes.c_double)]
    lib.quor_floor_decompress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int,
                                          ctypes.POINTER(ctypes.c_double)]
    lib.quor_floor_decode.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                                      ctypes.POINTER(ctypes.c_double)]
    return lib


def floor_seconds(lib, data, what, level):
    seconds = (ctypes.c_double * 1)()
    if what == "encode":
        failed = lib.quor_floor_compress(data, len(data), level, 1, seconds)
    else:
        failed = lib.quor_floor_decompress(data, len(data), 1, seconds)
    if failed:
        raise RuntimeError("the floor helper could not read the container")
    return seconds[0]


def encoder(pixels, bits, preset, lossless):
    h, w, c = pixels.shape
    return lambda: quor_v2_cpp.encode_image(pixels, w, h, c, bits, 8, lossless, preset, "auto", TILE,
                                            synchronous=True)[0]


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def measure(lib, pixels, bits, case, repeat):
    label, preset, lossless, what = case[:4]
    encode = encoder(pixels, bits, preset, lossless)
    data = encode()
    run = encode if what == "encode" else (lambda: quor_v2_cpp.decode_image(data, synchronous=True))
    if what == "decode" and lossless and run()["pixels"] != pixels.tobytes():
        raise RuntimeError(f"{label}: lossless decode differs from the image")
    ours, floor = [], []
    for _ in range(repeat):
        ours.append(timed(run)[0])
        floor.append(floor_seconds(lib, data, what, LEVELS[preset]))
    return min(ours), min(floor)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="two small images, three repeats")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--library", default="build/bench/libquor_floor.so")
    parser.add_argument("--report", default="bench/results.md", help="'' to write no report")
    args = parser.parse_args()
    need_testdata(FLOWER)
    lib = floor_library(args.library)
    repeat = 3 if args.quick else args.repeat
    if os.environ.get("OPENBLAS_NUM_THREADS") != "1":
        print("note: OPENBLAS_NUM_THREADS is not 1; NumPy's spinning BLAS threads may slow what is timed")
    started = load_average()
    images = bench_set(args.quick)
    ratios = {}  # (image name, case label) -> ours / floor
    print(f"load average {started}; minima of {repeat} runs; MP/s of one thread")
    print(f"{'image':14} {'case':26} {'ours MP/s':>10} {'floor MP/s':>11} {'ours/floor':>11}")
    for image in images:
        for case in CASES:
            if args.quick and case[1] == "Extreme" and case[3] == "encode":
                continue
            ours, floor = measure(lib, image.pixels, image.bits, case, repeat)
            ratios[image.name, case[0]] = ours / floor
            print(f"{image.name:14} {case[0]:26} {image.megapixels / ours:10.1f} {image.megapixels / floor:11.1f} "
                  f"{ours / floor:11.2f}", flush=True)
    lines = report(images, ratios, repeat, started, load_average())
    print("\n".join(lines[4:]))
    if args.report:
        replace_section(args.report, "floor", lines)
        print(f"wrote the floor section of {args.report}")


def verdict(value, target):
    if target is None or value is None:
        return "–", "–"
    return f"≤ {target:g}", "yes" if value <= target else "no"


def report(images, ratios, repeat, started, finished):
    info = quor_v2_cpp.runtime_info()
    names = [image.name for image in images]
    photographs = [image.name for image in images if image.kind == PHOTOGRAPH]
    screens = [image.name for image in images if image.kind == SCREEN]
    out = ["## QUOR against its Zstandard-only floor", "",
           "The floor is the time of the Zstandard calls that any encoder or decoder of the format must make "
           "for the container QUOR produced: one `ZSTD_compressCCtx` of each stored payload at the preset's "
           "level, or one `ZSTD_decompressDCtx` of each stored frame, one thread, the same libzstd "
           f"({info['zstandard_version']}). Ours is `encode_image` / `decode_image` with `synchronous=True` "
           f"({info['simd']} kernels). Minimum of {repeat} runs, ours and the floor timed alternately in "
           f"one process (`bench/floor.py`); {cpu_model()}, load average {started} at the start and "
           f"{finished} at the end. Lossy cases use quality 8; tile size {TILE}. The images are the bench set "
           "of `bench/bench_images.py` (where each comes from is listed there); each cell is ours over the "
           "floor. The photograph targets hold for the worst photograph, the 16-bit one included; screen "
           "content has its own.", "",
           "| case | " + " | ".join(names) + " | median | worst photograph | target | met | screen target | met |",
           "|---|" + "---:|" * (len(names) + 2) + "---:|---|---:|---|"]
    for label, *_, photo_target, screen_target in CASES:
        row = [ratios.get((name, label)) for name in names]
        measured = [r for r in row if r is not None]
        if not measured:
            continue
        worst = max((ratios[name, label] for name in photographs if (name, label) in ratios), default=None)
        screen = max((ratios[name, label] for name in screens if (name, label) in ratios), default=None)
        cells = ["–" if r is None else f"{r:.2f}" for r in row]
        out.append(f"| {label} | " + " | ".join(cells) + f" | {statistics.median(measured):.2f} | "
                   + ("–" if worst is None else f"{worst:.2f}") + " | "
                   + " | ".join(verdict(worst, photo_target)) + " | " + " | ".join(verdict(screen, screen_target))
                   + " |")
    return out


if __name__ == "__main__":
    main()
