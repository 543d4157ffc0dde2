"""Worker scaling of encode and decode: one worker, two workers, and two
one-worker processes side by side, alternated round by round in one run.

For each call the native helper (bench/native/scaling_native.cpp, built by
`make bench` as build/bench/libquor_scaling.so) reports the serial time
before the first tile and after the last one, and each worker's busy time
(its CPU time up to its last tile) in the tile phase; idle is the tile
phase less that. The serial fraction is the serial time of a one-worker
call over its total, and Amdahl's law projects the speed-up at 4, 16 and 64
workers from it. When two workers of one process gain less than two
processes do, the loss is the process's; when both gain alike, it is the
machine's.

Images: the flower mirrored 2 x 2 (4536 x 3024, 13.7 MP) and 6 x 5
(13608 x 7560, 102.9 MP), tile 64. `--quick`: the 13.7-MP image only, two
rounds.
"""

from __future__ import annotations

import ctypes
import json
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from helpers.common import FLOWER, TILE, cpu_model, load_average, need_testdata, publish, read_pnm, report_arguments

LIBRARY = "build/bench/libquor_scaling.so"
MAX_WORKERS = 64
PRESETS = {"Fast": 0, "Balanced": 1, "Extreme": 2}
QUALITY = 8
PROJECTED = (4, 16, 64)

# name, what, preset, lossless
CASES = [
    ("lossless Fast decode", "decode", "Fast", True),
    ("lossless Balanced decode", "decode", "Balanced", True),
    ("lossless Extreme decode", "decode", "Extreme", True),
    ("lossy q8 decode", "decode", "Fast", False),
    ("lossless Fast encode", "encode", "Fast", True),
    ("lossless Balanced encode", "encode", "Balanced", True),
    ("lossy q8 Fast encode", "encode", "Fast", False),
]
# Too slow at 100 MP for a benchmark run (37 s a call on one worker).
SMALL_ONLY = {"lossless Balanced encode"}
IMAGES = {"13.7 MP": (2, 2), "102.9 MP": (6, 5)}  # flower copies across, down


def library(path=LIBRARY):
    if not os.path.exists(path):
        sys.exit(f"{path} is missing: build it with `make bench` (cmake -DQUOR_BUILD_BENCH=ON, target "
                 "quor_scaling)")
    lib = ctypes.CDLL(path)
    lib.quor_scaling_decode.restype = lib.quor_scaling_encode.restype = ctypes.c_int
    out = ctypes.POINTER(ctypes.c_double)
    lib.quor_scaling_decode.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint, out, ctypes.c_int]
    lib.quor_scaling_encode.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint8,
                                        ctypes.c_uint8, ctypes.c_int, ctypes.c_uint8, ctypes.c_int,
                                        ctypes.c_uint16, ctypes.c_uint, out, ctypes.c_int]
    return lib


@dataclass
class Call:
    total: float
    before: float  # serial, up to the first tile
    after: float  # serial, from the last tile
    tiles: float
    busy: list[float]

    @property
    def serial(self):
        return self.before + self.after

    @property
    def idle(self):
        return [max(0.0, self.tiles - b) for b in self.busy]


def call(lib, job, threads):
    out = (ctypes.c_double * (4 + MAX_WORKERS))()
    if job["what"] == "decode":
        data = job["data"]
        n = lib.quor_scaling_decode(data, len(data), threads, out, MAX_WORKERS)
    else:
        h, w, c = job["pixels"].shape
        n = lib.quor_scaling_encode(job["pixels"].tobytes(), w, h, c, 8, int(job["lossless"]), QUALITY,
                                    PRESETS[job["preset"]], TILE, threads, out, MAX_WORKERS)
    if n < 0:
        raise RuntimeError(f"the scaling helper failed on {job['name']}")
    return Call(out[0], out[1], out[2], out[3], list(out[4:4 + n]))


# --- inputs -------------------------------------------------------------------

def mirrored(across, down):
    flower = read_pnm(FLOWER + "flower.pnm")[0]
    row = np.concatenate([flower if i % 2 == 0 else flower[:, ::-1] for i in range(across)], axis=1)
    return np.ascontiguousarray(np.concatenate([row if j % 2 == 0 else row[::-1] for j in range(down)], axis=0))


def prepare(folder, image_name, pixels, lib):
    """The image's pixels and each decode case's container in `folder`,
    made once (the containers with the module's own encoder)."""
    import quor_v2_cpp as q

    folder.mkdir(parents=True, exist_ok=True)
    raw = folder / "pixels.npy"
    if not raw.exists():
        np.save(raw, pixels)
    h, w, c = pixels.shape
    for _name, what, preset, lossless in CASES:
        path = folder / f"{preset}-{'lossless' if lossless else 'lossy'}.quo2"
        if what == "decode" and not path.exists():
            data, _ = q.encode_image(pixels=pixels.tobytes(), width=w, height=h, channels=c, bit_depth=8,
                                     quality=QUALITY, lossless=lossless, preset=preset, codec="auto",
                                     tile_size=TILE, metadata=b"")
            path.write_bytes(data)


def job_of(folder, case, pixels=None):
    name, what, preset, lossless = case
    job = {"name": name, "what": what, "preset": preset, "lossless": lossless}
    if what == "decode":
        job["data"] = (folder / f"{preset}-{'lossless' if lossless else 'lossy'}.quo2").read_bytes()
    else:
        job["pixels"] = pixels if pixels is not None else np.load(folder / "pixels.npy")
    return job


# --- two processes side by side -------------------------------------------------

def child(folder, case_index, start_at):
    """One warm-up call, then one timed call at `start_at`; prints its total."""
    lib = library()
    job = job_of(Path(folder), CASES[case_index])
    call(lib, job, 1)
    time.sleep(max(0.0, start_at - time.time()))
    print(json.dumps(call(lib, job, 1).total))


def side_by_side(folder, case_index):
    """The totals of two one-worker calls made at the same moment by two processes."""
    start_at = time.time() + 4.0  # time to start, load and warm up
    command = [sys.executable, __file__, "--child", str(folder), str(case_index), repr(start_at)]
    children = [subprocess.Popen(command, stdout=subprocess.PIPE, text=True) for _ in range(2)]
    totals = []
    for process in children:
        out, _ = process.communicate()
        if process.returncode != 0:
            raise RuntimeError(f"a child process failed on {CASES[case_index][0]}")
        totals.append(json.loads(out))
    return totals


# --- measuring and reporting ------------------------------------------------------

@dataclass
class Row:
    image: str
    case: str
    one: list[Call] = field(default_factory=list)
    two: list[Call] = field(default_factory=list)
    processes: list[float] = field(default_factory=list)  # each process's call

    def median(self, values):
        return statistics.median(values)

    @property
    def speedup(self):
        return self.median(o.total for o in self.one) / self.median(t.total for t in self.two)

    @property
    def process_speedup(self):
        """Two calls' work over the time two processes took for it, against one call alone."""
        return 2 * self.median(o.total for o in self.one) / self.median(self.processes) if self.processes else None

    @property
    def serial_fraction(self):
        return self.median(o.serial / o.total for o in self.one)

    def projected(self, workers):
        s = self.serial_fraction
        return 1 / (s + (1 - s) / workers)

    @property
    def busy_share(self):
        """At two workers: the workers' busy time over two tile phases."""
        return self.median(sum(t.busy) / (len(t.busy) * t.tiles) for t in self.two if t.busy)


def measure(lib, folder, image, pixels, rounds, processes, only):
    rows = []
    for index, case in enumerate(CASES):
        if only not in case[0] or (pixels.size > 100_000_000 and case[0] in SMALL_ONLY):
            continue
        job = job_of(folder, case, pixels)
        row = Row(image, case[0])
        call(lib, job, 1)
        for _ in range(rounds):
            row.one.append(call(lib, job, 1))
            row.two.append(call(lib, job, 2))
            if processes:
                row.processes.extend(side_by_side(folder, index))
        rows.append(row)
        print(f"  {image} {row.case}: 1 worker {1e3 * row.median(o.total for o in row.one):.1f} ms, "
              f"2 workers x{row.speedup:.2f}"
              + (f", 2 processes x{row.process_speedup:.2f}" if processes else "")
              + f", serial {100 * row.serial_fraction:.2f} %", flush=True)
    return rows


def big_rounds(rounds):
    return max(2, rounds // 2)


def ms(value):
    return f"{1e3 * value:.1f}"


def report(rows, rounds, started, finished):
    lines = [
        "## Worker scaling",
        "",
        f"`bench/scaling.py`: the flower mirrored to {', '.join(IMAGES)}, tile {TILE}, lossy at quality "
        f"{QUALITY}; calls straight into the core (bench/native/scaling_native.cpp), a fresh output each call as the "
        f"module makes one. Each round makes one call with one worker, one with two, and (13.7 MP) one "
        f"one-worker call in each of two processes started together; medians of {rounds} rounds "
        f"({big_rounds(rounds)} at 102.9 MP, without the processes). "
        "\"processes\" is two calls' work over the time the two processes took, against one call alone: what "
        "the machine gives two workers when they share nothing. Busy is the workers' CPU time up to their "
        "last tile over the tile phase; serial is the time before the first tile and after the last, at one "
        "worker; the projection is Amdahl's law from that fraction alone. "
        f"{cpu_model()}, {os.cpu_count()} logical cores shared with other work; load average {started} at the "
        f"start and {finished} at the end.",
        "",
        "| image | case | 1 worker ms | 2 workers ms | 2 workers × | 2 processes × | busy at 2 | idle ms at 2 "
        "(per worker) | serial ms before / after | serial % | projected ×4 / ×16 / ×64 |",
        "|---|---|---:|---:|---:|---:|---:|---|---|---:|---|",
    ]
    for row in rows:
        idle = [statistics.median(t.idle[w] for t in row.two if len(t.idle) > w) for w in range(2)]
        proc = f"{row.process_speedup:.2f}" if row.process_speedup else "—"
        lines.append(
            f"| {row.image} | {row.case} | {ms(row.median(o.total for o in row.one))} | "
            f"{ms(row.median(t.total for t in row.two))} | {row.speedup:.2f} | {proc} | "
            f"{100 * row.busy_share:.0f} % | {' / '.join(ms(v) for v in idle)} | "
            f"{ms(row.median(o.before for o in row.one))} / {ms(row.median(o.after for o in row.one))} | "
            f"{100 * row.serial_fraction:.2f} | "
            f"{' / '.join(f'{row.projected(n):.1f}' for n in PROJECTED)} |")
    return lines


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
        return
    parser = report_arguments(__doc__)
    parser.add_argument("--quick", action="store_true", help="the 13.7-MP image, two rounds")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cases", default="", help="only the cases whose names contain this")
    parser.add_argument("--cache", default="build/bench-scaling", help="where images and containers are kept")
    args = parser.parse_args()
    need_testdata(FLOWER)
    lib = library()
    started = load_average()
    rounds = 2 if args.quick else args.rounds
    images = {"13.7 MP": IMAGES["13.7 MP"]} if args.quick else IMAGES
    print(f"{cpu_model()}, load average {started}; {rounds} rounds", flush=True)
    rows = []
    for image, (across, down) in images.items():
        pixels = mirrored(across, down)
        folder = Path(args.cache) / image.replace(" ", "")
        prepare(folder, image, pixels, lib)
        big = pixels.size > 100_000_000
        rows += measure(lib, folder, image, pixels, big_rounds(rounds) if big else rounds, not big, args.cases)
    lines = report(rows, rounds, started, load_average())
    publish(lines, args.report, "scaling", shown_from=4)


if __name__ == "__main__":
    main()
