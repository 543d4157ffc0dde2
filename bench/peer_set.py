"""QUOR Fast beside QOI and PNG over the bench set, two workers where a codec
takes them: per image the speed of each against QUOR's, and the median over
the images each peer takes (QOI: 8-bit RGB and RGBA only).

Each round times one encode and one decode of every codec on the image in
turn, so all of them see the same machine; the figures are medians over the
rounds. QUOR's lossless output is checked against the image.

Then, on one thread and in thread CPU time, QUOR Fast, the peers and the
floor of QUOR's container (bench/floor.py: the Zstandard work the format
mandates, which no QUOR encoder or decoder can go below) take turns round
by round: QUOR's speed is stated against each peer's as a share of that
bound, as the minima over the rounds.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/peer_set.py [--quick] [--report bench/results.md]
"""

import statistics
import time

import numpy as np
from floor import EncodeFloor, check_zstd, decode_floor_seconds, floor_library

from helpers.bench_images import bench_set
from helpers.common import FLOWER, cpu_model, load_average, need_testdata, publish, report_arguments
from helpers.peer_codecs import lossless_peers, quor_codec
from helpers.peer_measure import applies, as_array

THREADS = 2
PEERS = ("QOI", "PNG")
# (what, peer, QUOR's speed over the peer's at least, bench set median)
TARGETS = [("decode", "QOI", 1.5), ("decode", "PNG", 3.0), ("encode", "QOI", 0.6)]


def seconds(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def measure(image, codecs, rounds):
    """{codec name: (median encode seconds, median decode seconds)}."""
    pixels, bits = image.pixels, image.bits
    data = {codec.name: codec.encode(pixels, bits, THREADS) for codec in codecs}
    quor = codecs[0]
    if not np.array_equal(as_array(quor.decode(data[quor.name], THREADS), pixels), pixels):
        raise RuntimeError(f"QUOR did not restore {image.name} exactly")
    times = {codec.name: ([], []) for codec in codecs}
    for _ in range(rounds):
        for codec in codecs:
            encode, data[codec.name] = seconds(lambda: codec.encode(pixels, bits, THREADS))
            decode, _ = seconds(lambda: codec.decode(data[codec.name], THREADS))
            times[codec.name][0].append(encode)
            times[codec.name][1].append(decode)
    return {name: (statistics.median(e), statistics.median(d)) for name, (e, d) in times.items()}


def cpu_seconds(fn):
    start = time.thread_time()
    fn()
    return time.thread_time() - start


def measure_one_thread(lib, image, codecs, rounds):
    """{name: (min encode seconds, min decode seconds)} on one thread, thread CPU time, for the codecs and
    for "floor", the mandated Zstandard work of QUOR's container."""
    pixels, bits = image.pixels, image.bits
    quor = codecs[0]
    data = {codec.name: codec.encode(pixels, bits, 1) for codec in codecs}
    floor = EncodeFloor(lib, image, True, "Fast", data[quor.name])
    timers = {"floor": (floor.seconds, lambda: decode_floor_seconds(lib, data[quor.name]))}
    for codec in codecs:
        timers[codec.name] = (lambda c=codec: cpu_seconds(lambda: c.encode(pixels, bits, 1)),
                              lambda c=codec: cpu_seconds(lambda: c.decode(data[c.name], 1)))
    times = {name: ([], []) for name in timers}
    try:
        for _ in range(rounds):
            for name, (encode, decode) in timers.items():
                times[name][0].append(encode())
                times[name][1].append(decode())
    finally:
        floor.close()
    return {name: (min(e), min(d)) for name, (e, d) in times.items()}


def main():
    parser = report_arguments(__doc__)
    parser.add_argument("--quick", action="store_true", help="two small images, three rounds")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--library", default="build/bench/libquor_floor.so")
    args = parser.parse_args()
    need_testdata(FLOWER)
    lib = floor_library(args.library)
    check_zstd(lib)
    started = load_average()
    rounds = 3 if args.quick else args.rounds
    quor = quor_codec("Fast")
    peers = [codec for codec in lossless_peers() if codec.name in PEERS]
    ratios = {}  # (image, "encode"/"decode", peer) -> QUOR's speed over the peer's
    one_thread = {}  # image name -> measure_one_thread's result
    images = bench_set(args.quick)
    for image in images:
        codecs = [quor] + [peer for peer in peers if applies(peer, image) is None]
        one_thread[image.name] = measure_one_thread(lib, image, codecs, rounds)
        times = measure(image, codecs, rounds)
        ours = times[quor.name]
        for peer in codecs[1:]:
            theirs = times[peer.name]
            ratios[image.name, "encode", peer.name] = theirs[0] / ours[0]
            ratios[image.name, "decode", peer.name] = theirs[1] / ours[1]
        print(f"  {image.name}: " + ", ".join(f"{what} ×{ratios[image.name, what, p.name]:.2f} {p.name}"
                                              for p in codecs[1:] for what in ("encode", "decode")), flush=True)
    lines = report(images, ratios, rounds, started, load_average()) + bound_report(images, one_thread, quor.name)
    publish(lines, args.report, "peer-set", shown_from=4)


def report(images, ratios, rounds, started, finished):
    out = ["## QUOR Fast beside QOI and PNG over the bench set", "",
           f"`bench/peer_set.py`: lossless, {THREADS} workers for QUOR (QOI and PNG take one), medians of "
           f"{rounds} rounds in which every codec encodes and decodes the image in turn; each cell is QUOR "
           "Fast's speed over the peer's (above 1: QUOR is faster). The images are the bench set of "
           "`bench/helpers/bench_images.py`; QOI takes 8-bit RGB and RGBA only. imagecodecs' wrappers of the peers. "
           f"{cpu_model()}, load average {started} at the start and {finished} at the end.", "",
           "| against | " + " | ".join(image.name for image in images) + " | median | target | met |",
           "|---|" + "---:|" * (len(images) + 1) + "---:|---|"]
    for what, peer, target in TARGETS:
        row = [ratios.get((image.name, what, peer)) for image in images]
        taken = [r for r in row if r is not None]
        median = statistics.median(taken)
        out.append(f"| {what}, {peer} | " + " | ".join("–" if r is None else f"{r:.2f}" for r in row)
                   + f" | {median:.2f} | ≥ {target:g} | {'yes' if median >= target else 'no'} |")
    return out


def bound_report(images, one_thread, quor):
    """QUOR against each peer as a share of the format's bound, per image, one thread."""
    out = ["", "### On one thread, against the format's bound", "",
           "The same images on one thread, in thread CPU time (minima of the rounds), with the floor of QUOR's "
           "own container beside them: the Zstandard work the format mandates (`bench/floor.py`: every trial "
           "compression of an encode, one decompression per stored frame of a decode), the speed no QUOR "
           "encoder or decoder can pass. \"share\" is QUOR's speed over the floor's; \"bound × peer\" the "
           "floor's over the peer's, what QUOR could reach against the peer; QUOR's own ratio to the peer is "
           "their product.", ""]
    for what, k in (("decode", 1), ("encode", 0)):
        out += [f"| {what} | QUOR Fast MP/s | floor MP/s | share | QOI MP/s | bound × QOI | QUOR × QOI | PNG MP/s "
                "| bound × PNG | QUOR × PNG |", "|---|" + "---:|" * 9]
        for image in images:
            t = one_thread[image.name]
            mp = image.megapixels
            cells = [f"{mp / t[quor][k]:.1f}", f"{mp / t['floor'][k]:.1f}", f"{t['floor'][k] / t[quor][k]:.2f}"]
            for peer in ("QOI", "PNG"):
                if peer in t:
                    cells += [f"{mp / t[peer][k]:.1f}", f"{t[peer][k] / t['floor'][k]:.2f}",
                              f"{t[peer][k] / t[quor][k]:.2f}"]
                else:
                    cells += ["–", "–", "–"]
            out.append(f"| {image.name} | " + " | ".join(cells) + " |")
        out.append("")
    return out[:-1]


if __name__ == "__main__":
    main()
