"""Speed and size of quor_v2_cpp beside the codecs people use instead.

Run from the repository root (`make bench` installs what is missing and runs
it), or by hand with a built module:

    PYTHONPATH=build-h8 .venv/bin/python bench/peers.py --report bench/results.md

Peers come from the imagecodecs package: PNG (default level), QOI, WebP
lossless, JPEG XL lossless at efforts 1 and 3, JPEG 2000 lossless and JPEG-LS;
for lossy coding JPEG XL, JPEG 2000 and WebP, each set by bisection on its
quality parameter to the PSNR closest to ours at qualities 1, 5, 8 and 10.
Images are real photographs from Debian's libjxl-testdata and scikit-image.
Every call is timed in this process around the codec call only (the image and
the coded bytes are in memory), median of --repeat runs after a warm-up, with
one thread and with two where the codec takes a thread count. Lossless
decodes are checked against the input. A large image (the flower tiled 2 x 2)
gives the thread scaling, a region decode and, in one subprocess per case
(bench/peak_memory.py), peak resident memory. No figure here is a test.

The parts live beside it: peer_images (the photographs), peer_codecs (QUOR and
the peers behind one interface), peer_measure (timing one codec on one
picture), peer_matching (the PSNR bisection), peer_large (the large image),
peer_tables, peer_report and peer_plot (the outputs).
"""

import argparse

from helpers.common import FLOWER, load_average, need_testdata
from helpers.peer_codecs import LOSSY_RANGES, lossless_peers, quor_codec
from helpers.peer_images import CLASSES, pictures
from helpers.peer_large import large_image
from helpers.peer_matching import matched_peer
from helpers.peer_measure import Row, applies, measure
from helpers.peer_plot import plot
from helpers.peer_report import source_commit, write_report

LOSSY_QUALITIES = (1, 5, 8, 10)


def class_rows(group, members, codecs, repeat, log):
    """The class's row per codec that takes all its pictures, and (codec, reason) for the others."""
    rows, missing = [], []
    for codec in codecs:
        reasons = {p.name: r for p in members if (r := applies(codec, p))}
        if reasons:
            missing.append((codec.name, "; ".join(sorted(set(reasons.values())))))
            continue
        total = Row(codec.name)
        for picture in members:
            total.add(measure(codec, picture, repeat, check_exact=True))
        log(f"  {group:<15} {codec.name:<16} {total.bpp():6.3f} bpp  enc {total.rate('enc', 2):7.1f}"
            f"  dec {total.rate('dec', 2):7.1f} MP/s")
        rows.append(total)
    return rows, missing


def lossless_tables(images, codecs, repeat, log):
    tables, missing = {}, {}
    for group in CLASSES:
        members = [p for p in images if p.group == group]
        tables[group], left_out = class_rows(group, members, codecs, repeat, log)
        if left_out:
            missing[group] = left_out
    return tables, missing


def lossy_rows(picture, repeat, log):
    rows = []
    for quality in LOSSY_QUALITIES:
        ours = measure(quor_codec("Balanced", False, quality), picture, repeat, check_exact=False)
        rows.append(ours)
        for kind in LOSSY_RANGES:
            peer = matched_peer(kind, picture, ours.psnr)
            row = measure(peer, picture, repeat, check_exact=False)
            row.codec = f"{kind} ~q{quality}"
            rows.append(row)
        log(f"  lossy {picture.name} q{quality}: " + ", ".join(f"{r.codec} {r.psnr:.2f} dB {r.bpp():.3f} bpp"
                                                              for r in rows[-4:]))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--presets", default="Fast,Balanced,Extreme")
    parser.add_argument("--report", default="bench/results.md")
    parser.add_argument("--plot", default="docs/speed.png")
    parser.add_argument("--lossy-image", help="default: flower.pnm, or astronaut with --quick")
    parser.add_argument("--quick", action="store_true", help="small images only (a trial run)")
    args = parser.parse_args()
    # --quick leaves the full-size flower out, so its lossy table needs another photograph.
    args.lossy_image = args.lossy_image or ("astronaut" if args.quick else "flower.pnm")
    need_testdata(FLOWER + "flower.pnm")
    started = load_average()
    args.source = source_commit()  # before this run writes its own tracked files
    log = lambda text: print(text, flush=True)
    log(f"load average {started}")
    images = pictures(args.quick)
    codecs = [quor_codec(p) for p in args.presets.split(",")] + lossless_peers()
    tables, missing = lossless_tables(images, codecs, args.repeat, log)
    lossy = lossy_rows(next(p for p in images if p.name == args.lossy_image), args.repeat, log)
    large = large_image(args.repeat, log)
    finished = load_average()
    plot(tables, lossy, args.lossy_image, args.plot)
    write_report(args, images, tables, missing, lossy, large, started, finished)
    log(f"wrote {args.report} and {args.plot}; load average {finished}")


if __name__ == "__main__":
    main()
