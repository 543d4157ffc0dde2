"""QUOR against the Zstandard work its format mandates.

The floor of an encode is every compression the format's encoder must make:
it scores each candidate method of a tile by the length of its compressed
payload, so it compresses every candidate it tries but raw (both lossy
wavelet scales) at the scoring preset's level (3 Fast, 9 Balanced, 19
Extreme; lossy Extreme scores at 9), whichever wins, and compresses the
winner once more where the caller's preset differs from the scoring one.
The native helper (bench/native/floor_native.cpp, built by `make bench` as
build/bench/libquor_floor.so with the libzstd the module links) rebuilds
those trial payloads tile by tile with the core's own tile methods and
candidate lists, checks that every stored payload is among its tile's
trials, and times the compressions alone. The floor of a decode is one
ZSTD_decompressDCtx of each stored frame: a decoder needs no more.

Ours is encode_image (of `bytes`, which it reads in place) or decode_image
with synchronous=True. Both sides are timed in CPU time of the calling
thread, so other jobs on the machine cost less of the figure; each round
times ours and then the floor (and, for a decode, a fresh output of the
image's size allocated and written once), and the figures are the minima
over the rounds.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/floor.py [--quick] [--report bench/results.md]

(NumPy's OpenBLAS threads spin after start-up and take cycles from the codec
on a two-core machine; `make bench` sets OPENBLAS_NUM_THREADS=1.)
"""

import ctypes
import os
import sys
import time

import quor_v2_cpp
from helpers.bench_images import bench_set
from helpers.common import FLOWER, TILE, cpu_model, load_average, need_testdata, publish, report_arguments

PRESETS = {"Fast": 0, "Balanced": 1, "Extreme": 2}
QUALITY = 8  # lossless encodes ignore it

# Our time over the floor that the worst image of the bench set must stay within.
TARGETS = {(True, "encode"): 1.3, (True, "decode"): 1.5, (False, "encode"): 1.8, (False, "decode"): 2.2}
# (label, preset, lossless, what, target), every preset lossless then lossy. A lossy Extreme encode
# scores at Balanced's level and compresses the winner again at Extreme's.
CASES = [(f"{'lossless' if lossless else f'lossy q{QUALITY}'} {preset} {what}", preset, lossless, what,
          TARGETS[lossless, what])
         for lossless in (True, False) for preset in PRESETS for what in ("encode", "decode")]
MESSAGE_BYTES = 512


def floor_library(path):
    if not os.path.exists(path):
        sys.exit(f"{path} is missing: build it with `make bench` (cmake -DQUOR_BUILD_BENCH=ON, target quor_floor)")
    lib = ctypes.CDLL(path)
    for name in ("quor_floor_decompress", "quor_floor_decode", "quor_floor_plan_time"):
        getattr(lib, name).restype = ctypes.c_int
    seconds = ctypes.POINTER(ctypes.c_double)
    lib.quor_floor_decompress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int, seconds]
    lib.quor_floor_decode.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, seconds]
    lib.quor_floor_zstd_version.restype = ctypes.c_char_p
    lib.quor_floor_plan.restype = ctypes.c_void_p
    lib.quor_floor_plan.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint8,
                                    ctypes.c_uint8, ctypes.c_int, ctypes.c_uint8, ctypes.c_int, ctypes.c_char_p,
                                    ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
    lib.quor_floor_plan_counts.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint64)]
    lib.quor_floor_plan_time.argtypes = [ctypes.c_void_p, ctypes.c_int, seconds]
    lib.quor_floor_plan_free.argtypes = [ctypes.c_void_p]
    lib.quor_floor_fresh_output.restype = ctypes.c_int
    lib.quor_floor_fresh_output.argtypes = [ctypes.c_size_t, ctypes.c_int, seconds]
    return lib


def check_zstd(lib):
    """The floor means nothing with another libzstd than the module's."""
    ours = quor_v2_cpp.runtime_info()["zstandard_version"]
    floor = lib.quor_floor_zstd_version().decode()
    if floor != ours:
        sys.exit(f"the floor helper links libzstd {floor}, the module {ours}: rebuild build/bench")
    return ours


class EncodeFloor:
    """The mandated compressions of one encode, checked against its container."""

    def __init__(self, lib, image, lossless, preset, data):
        h, w, c = image.pixels.shape
        message = ctypes.create_string_buffer(MESSAGE_BYTES)
        self.lib = lib
        self.plan = lib.quor_floor_plan(image.pixels.tobytes(), w, h, c, image.bits, int(lossless), QUALITY,
                                        PRESETS[preset], data, len(data), message, MESSAGE_BYTES)
        if not self.plan:
            raise RuntimeError(f"{image.name}, {preset}: {message.value.decode()}")
        counts = (ctypes.c_uint64 * 4)()
        lib.quor_floor_plan_counts(self.plan, counts)
        self.tiles, self.stored, self.trials, self.again = counts

    def seconds(self):
        out = (ctypes.c_double * 1)()
        if self.lib.quor_floor_plan_time(self.plan, 1, out):
            raise RuntimeError("a mandated compression failed")
        return out[0]

    def close(self):
        self.lib.quor_floor_plan_free(self.plan)


def decode_floor_seconds(lib, data):
    out = (ctypes.c_double * 1)()
    if lib.quor_floor_decompress(data, len(data), 1, out):
        raise RuntimeError("the floor helper could not read the container")
    return out[0]


def encoder(pixels, bits, preset, lossless):
    """encode_image of `pixels` as `bytes`, which the module reads in place."""
    h, w, c = pixels.shape
    data = pixels.tobytes()
    return lambda: quor_v2_cpp.encode_image(data, w, h, c, bits, QUALITY, lossless, preset, "auto", TILE,
                                            synchronous=True)[0]


def fresh_output_seconds(lib, size):
    out = (ctypes.c_double * 1)()
    if lib.quor_floor_fresh_output(size, 1, out):
        raise RuntimeError("could not allocate an output")
    return out[0]


def cpu_timed(fn):
    start = time.thread_time()
    fn()
    return time.thread_time() - start


def measure(lib, image, case, repeat):
    """Minima over alternating rounds of our seconds, the floor's and, for a decode, those of
    allocating and writing an output of the image's size once (else None); and for an encode
    the counts (tiles, stored frames, trial compressions, second compressions), else None."""
    label, preset, lossless, what = case[:4]
    encode = encoder(image.pixels, image.bits, preset, lossless)
    data = encode()
    timers = []
    floor = None
    if what == "encode":
        floor = EncodeFloor(lib, image, lossless, preset, data)
        timers = [lambda: cpu_timed(encode), floor.seconds]
        counts = (floor.tiles, floor.stored, floor.trials, floor.again)
    else:
        decoded = quor_v2_cpp.decode_image(data, synchronous=True)["pixels"]
        if lossless and decoded != image.pixels.tobytes():
            raise RuntimeError(f"{image.name}, {label}: lossless decode differs from the image")
        timers = [lambda: cpu_timed(lambda: quor_v2_cpp.decode_image(data, synchronous=True)),
                  lambda: decode_floor_seconds(lib, data), lambda: fresh_output_seconds(lib, len(decoded))]
        counts = None
    seconds = [[] for _ in timers]
    try:
        for _ in range(repeat):
            for timer, taken in zip(timers, seconds):
                taken.append(timer())
    finally:
        if floor is not None:
            floor.close()
    ours, floor_time, *output = (min(taken) for taken in seconds)
    return ours, floor_time, (output[0] if output else None), counts


def main():
    parser = report_arguments(__doc__)
    parser.add_argument("--quick", action="store_true", help="two small images, three rounds")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--library", default="build/bench/libquor_floor.so")
    parser.add_argument("--images", help="comma-separated names from bench/helpers/bench_images.py (default: all)")
    parser.add_argument("--cases", help="comma-separated case labels (default: all)")
    args = parser.parse_args()
    need_testdata(FLOWER)
    lib = floor_library(args.library)
    zstd = check_zstd(lib)
    repeat = 3 if args.quick else args.repeat
    if os.environ.get("OPENBLAS_NUM_THREADS") != "1":
        print("note: OPENBLAS_NUM_THREADS is not 1; NumPy's spinning BLAS threads may slow what is timed")
    images = bench_set(args.quick)
    if args.images:
        images = [image for image in images if image.name in args.images.split(",")]
    cases = [case for case in CASES if not args.cases or case[0] in args.cases.split(",")]
    started = load_average()
    results = {}  # (image name, case label) -> (ours / floor, counts, ours / (floor + output) or None)
    print(f"load average {started}; minima of {repeat} rounds; MP/s of one thread's CPU time; libzstd {zstd}")
    print(f"{'image':14} {'case':26} {'ours MP/s':>10} {'floor MP/s':>11} {'ours/floor':>11} {'trials/stored':>14} "
          f"{'ours/(floor+output)':>20}")
    for image in images:
        for case in cases:
            ours, floor, output, counts = measure(lib, image, case, repeat)
            with_output = None if output is None else ours / (floor + output)
            results[image.name, case[0]] = (ours / floor, counts, with_output)
            print(f"{image.name:14} {case[0]:26} {image.megapixels / ours:10.1f} {image.megapixels / floor:11.1f} "
                  f"{ours / floor:11.2f} {count_text(counts):>14} "
                  f"{'' if with_output is None else f'{with_output:.2f}':>20}", flush=True)
    lines = report(images, cases, results, repeat, started, load_average(), zstd)
    publish(lines, args.report, "floor", shown_from=2)


def count_text(counts):
    """Compressions the format mandates over those stored: trials (+ second compressions) / stored frames."""
    if counts is None:
        return ""
    _, stored, trials, again = counts
    return f"{trials}{f' + {again}' if again else ''}/{stored}"


def worst_of(images, label, results):
    measured = [(results[image.name, label][0], image.name) for image in images if (image.name, label) in results]
    return max(measured) if measured else None


def side_table(names, cases, results, caption, cell):
    """A table of cell(result) per case and image, under `caption`; nothing without cases."""
    if not cases:
        return []
    out = ["", caption, "", "| case | " + " | ".join(names) + " |", "|---|" + "---:|" * len(names)]
    for label, *_ in cases:
        cells = [cell(results[name, label]) if (name, label) in results else "–" for name in names]
        out.append(f"| {label} | " + " | ".join(cells) + " |")
    return out


def report(images, cases, results, repeat, started, finished, zstd):
    info = quor_v2_cpp.runtime_info()
    names = [image.name for image in images]
    out = ["## QUOR against the work its format mandates", "",
           "The floor of an encode is every Zstandard compression the format's encoder must make: each "
           "candidate method of a tile but raw is compressed to be scored (both lossy wavelet scales), at the "
           "scoring preset's level, whichever wins, and the winner once more at the caller's level where that "
           "differs (lossy Extreme scores at Balanced's level 9 and stores at 19). `bench/native/floor_native.cpp` "
           "rebuilds those trial payloads tile by tile with the core's own tile methods and candidate lists, "
           "checks that every stored payload is among its tile's trials, and times the compressions alone. The "
           "floor of a decode is one `ZSTD_decompressDCtx` per stored frame. Both run on one thread with the "
           f"libzstd the module links ({zstd}). Ours is `encode_image` (of `bytes`, read in place) / `decode_image` "
           "with `synchronous=True` "
           f"({info['simd']} kernels). Thread CPU time, minimum of {repeat} rounds, ours and the floor timed "
           f"alternately in one process (`bench/floor.py`); {cpu_model()}, load average {started} at the start "
           f"and {finished} at the end. Lossy cases use quality {QUALITY}; tile size {TILE}. The images are the "
           "bench set of `bench/helpers/bench_images.py`; each cell is ours over the floor, and each target holds for "
           "the worst image of the set.", "",
           "| case | " + " | ".join(names) + " | worst | target | met |",
           "|---|" + "---:|" * (len(names) + 1) + "---:|---|"]
    for label, *_, target in cases:
        worst = worst_of(images, label, results)
        if worst is None:
            continue
        cells = [f"{results[name, label][0]:.2f}" if (name, label) in results else "–" for name in names]
        out.append(f"| {label} | " + " | ".join(cells) + f" | {worst[0]:.2f} ({worst[1]}) | ≤ {target:g} | "
                   + ("yes" if worst[0] <= target else "no") + " |")
    out += side_table(names, [c for c in cases if c[3] == "encode"], results,
                      "Compressions per encode, mandated over stored: the trial compressions at the scoring level "
                      "(+ second compressions at the caller's level) over the stored frames (tiles stored raw have "
                      "none). The old floor counted the stored frames alone.",
                      lambda result: count_text(result[1]))
    out += side_table(names, [c for c in cases if c[3] == "decode"], results,
                      "Decodes against the floor plus what returning a new image costs any decoder: an output of "
                      "the image's size allocated, written once and freed (`quor_floor_fresh_output`, page faults "
                      "included), timed in the same rounds.",
                      lambda result: f"{result[2]:.2f}")
    out += ["", "Worst rows:", ""]
    for label, *_, target in cases:
        worst = worst_of(images, label, results)
        if worst is not None:
            out.append(f"- {label}: {worst[1]} {worst[0]:.2f} (target ≤ {target:g})")
    return out


if __name__ == "__main__":
    main()
