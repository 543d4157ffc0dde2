"""What planning one small region costs as the tile index grows: a 16 x 16
region on a grid of 8 x 8 tiles (64) and of 128 x 128 tiles (16,384), both
of 16-pixel tiles, the region in the same place on both (across four tiles),
alternated round by round in one run.

Two layers are timed: the core's plan_region on a parsed head (the native
helper bench/native/plan_native.cpp, built by `make bench` as
build/bench/libquor_plan.so), and ContainerHead.plan from Python (the same
plan, plus the dict it returns). Each figure is the median over the rounds
of the mean time per call. Target: the 16,384-tile plan within 2x of the
64-tile one. No figure here is a test.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/plan_cost.py [--rounds 9] [--report bench/results.md]
"""

from __future__ import annotations

import ctypes
import os
import statistics
import sys
import time

import quor_v2_cpp as q
from helpers.common import cpu_model, load_average, publish, report_arguments

LIBRARY = "build/bench/libquor_plan.so"
TILE = 16
GRIDS = {"64 tiles": 8, "16,384 tiles": 128}  # tiles on a side
REGION = (56, 56, 16, 16)  # x, y, width, height: across the corner of four tiles
TARGET = 2.0


def library() -> ctypes.CDLL:
    if not os.path.exists(LIBRARY):
        sys.exit(f"{LIBRARY} is missing: build it with `make bench` (cmake -DQUOR_BUILD_BENCH=ON, target quor_plan)")
    lib = ctypes.CDLL(LIBRARY)
    lib.quor_plan_seconds.restype = ctypes.c_double
    lib.quor_plan_seconds.argtypes = [ctypes.c_uint32] * 2 + [ctypes.c_uint16] + [ctypes.c_uint32] * 5
    return lib


def parsed_head(side: int) -> q.ContainerHead:
    """The same grid as the native helper's: one byte of payload a tile."""
    tiles = [(x, y, TILE, TILE, 0, 0, 1, 1, b"\x00") for y in range(0, side * TILE, TILE)
             for x in range(0, side * TILE, TILE)]
    data = q.write_container(0, 8, 1, side * TILE, side * TILE, TILE, b"", tiles)
    return q.ContainerHead(data[:q.inspect_header(data)["head_size"]], len(data))


def python_seconds(head: q.ContainerHead, calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        head.plan(REGION)
    return (time.perf_counter() - start) / calls


def measure(rounds: int, native_calls: int, python_calls: int) -> dict[str, dict[str, list[float]]]:
    lib = library()
    heads = {name: parsed_head(side) for name, side in GRIDS.items()}
    times: dict[str, dict[str, list[float]]] = {"core plan_region": {}, "ContainerHead.plan": {}}
    for _ in range(rounds):
        for name, side in GRIDS.items():
            seconds = lib.quor_plan_seconds(side, side, TILE, *REGION, native_calls)
            if seconds < 0:
                sys.exit("plan_region failed")
            times["core plan_region"].setdefault(name, []).append(seconds)
            times["ContainerHead.plan"].setdefault(name, []).append(python_seconds(heads[name], python_calls))
    return times


def report(times: dict[str, dict[str, list[float]]], rounds: int) -> list[str]:
    small, large = GRIDS
    lines = [
        "## Planning a small region as the index grows",
        "",
        f"A {REGION[2]} x {REGION[3]} region across four {TILE}-pixel tiles, planned on a grid of {small} and "
        f"of {large} (bench/plan_cost.py): median over {rounds} alternated rounds of the mean time per call. "
        f"Target: {large} within {TARGET:g}x of {small}. {cpu_model()}; load average {load_average()}.",
        "",
        f"| Layer | {small} | {large} | ratio |",
        "|---|---:|---:|---:|",
    ]
    for layer, by_grid in times.items():
        a, b = statistics.median(by_grid[small]), statistics.median(by_grid[large])
        lines.append(f"| {layer} | {a * 1e6:.2f} µs | {b * 1e6:.2f} µs | {b / a:.2f}x |")
    return lines


def main() -> None:
    parser = report_arguments(__doc__)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--native-calls", type=int, default=200_000)
    parser.add_argument("--python-calls", type=int, default=20_000)
    args = parser.parse_args()
    lines = report(measure(args.rounds, args.native_calls, args.python_calls), args.rounds)
    publish(lines, args.report, "plan-cost")


if __name__ == "__main__":
    main()
