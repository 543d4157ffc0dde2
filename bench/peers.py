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
"""

import argparse
import dataclasses
import datetime
import math
import os
import platform
import subprocess
import sys
import tempfile

import imagecodecs as ic
import numpy as np
import skimage
import skimage.data

import quor_v2_cpp
from common import (
    FLOWER,
    TILE,
    build_flags,
    compiler_version,
    cpu_model,
    load_average,
    median_seconds,
    median_wall_cpu,
    need_testdata,
    read_pnm,
    replace_section,
)

LOSSY_QUALITIES = (1, 5, 8, 10)
CLASSES = ("gray 8-bit", "RGB 8-bit", "RGBA 8-bit", "16- and 10-bit")


@dataclasses.dataclass
class Picture:
    name: str
    group: str
    pixels: np.ndarray  # (h, w, c) uint8 or uint16
    bits: int

    def __post_init__(self):
        self.pixels = np.ascontiguousarray(self.pixels)

    @property
    def megapixels(self):
        return self.pixels.shape[0] * self.pixels.shape[1] / 1e6


@dataclasses.dataclass
class Codec:
    name: str
    encode: object  # (pixels, bits, threads) -> bytes
    decode: object  # (data, threads) -> array
    threaded_encode: bool = False
    threaded_decode: bool = False
    setting: str = ""


@dataclasses.dataclass
class Row:
    codec: str
    bytes: int = 0
    megapixels: float = 0.0
    enc: dict = dataclasses.field(default_factory=dict)  # threads -> seconds
    dec: dict = dataclasses.field(default_factory=dict)
    cpu: dict = dataclasses.field(default_factory=dict)  # ("enc" or "dec", threads) -> CPU seconds
    psnr: float = math.inf
    setting: str = ""

    def add(self, other):
        self.bytes += other.bytes
        self.megapixels += other.megapixels
        for mine, theirs in ((self.enc, other.enc), (self.dec, other.dec)):
            for threads, seconds in theirs.items():
                mine[threads] = mine.get(threads, 0.0) + seconds

    def bpp(self):
        return 8 * self.bytes / (self.megapixels * 1e6)

    def rate(self, which, threads):
        times = self.enc if which == "enc" else self.dec
        return self.megapixels / times.get(threads, times[1])


# --- images -----------------------------------------------------------------

def pictures(quick=False):
    def flower(name, group):
        pixels, top = read_pnm(FLOWER + name)
        return Picture(name, group, pixels, 8 if top < 256 else top.bit_length())

    alpha = ic.png_decode(open(FLOWER + "flower_alpha.png", "rb").read())
    found = [flower("flower.pgm", CLASSES[0]),
             Picture("camera", CLASSES[0], skimage.data.camera().reshape(512, 512, 1), 8),
             flower("flower.pnm", CLASSES[1])]
    found += [Picture(n, CLASSES[1], getattr(skimage.data, n)(), 8) for n in ("astronaut", "chelsea", "coffee")]
    found.append(Picture("flower_alpha.png", CLASSES[2], alpha, 8))
    found += [flower(f"flower_small.{n}", CLASSES[3])
              for n in ("g.depth16.pgm", "rgb.depth16.ppm", "rgba.depth16.pam", "rgb.depth10.ppm")]
    if quick:  # the 510 x 532 flower instead of the full-size ones, for trying the script out
        found = [p for p in found if not p.name.startswith("flower.") and p.name != "flower_alpha.png"]
        found.append(flower("flower_small.rgba.depth8.pam", CLASSES[2]))
    return found


def large_picture():
    flower, _ = read_pnm(FLOWER + "flower.pnm")
    return Picture("flower.pnm tiled 2 x 2", "large", np.ascontiguousarray(np.tile(flower, (2, 2, 1))), 8)


# --- codecs -----------------------------------------------------------------

def quor_codec(preset, lossless=True, quality=10):
    def encode(pixels, bits, threads):
        h, w, c = pixels.shape
        data, _ = quor_v2_cpp.encode_image(pixels, w, h, c, bits, quality, lossless, preset, "auto", TILE,
                                           threads=threads, synchronous=threads == 1)
        return data

    def decode(data, threads):
        return quor_v2_cpp.decode_image(data, threads=threads, synchronous=threads == 1)["pixels"]

    name = f"QUOR {preset}" if lossless else f"QUOR q{quality}"
    return Codec(name, encode, decode, True, True)


def lossless_peers():
    def bits_of(pixels, bits):
        return {"bitspersample": bits} if pixels.dtype == np.uint16 else {}

    def jxl(effort):
        return Codec(f"JPEG XL e{effort}",
                     lambda p, b, t: ic.jpegxl_encode(p, lossless=True, effort=effort, numthreads=t, **bits_of(p, b)),
                     lambda d, t: ic.jpegxl_decode(d, numthreads=t), True, True)

    return [
        Codec("PNG", lambda p, b, t: ic.png_encode(p), lambda d, t: ic.png_decode(d)),
        Codec("QOI", lambda p, b, t: ic.qoi_encode(p), lambda d, t: ic.qoi_decode(d)),
        Codec("WebP lossless", lambda p, b, t: ic.webp_encode(p, lossless=True, numthreads=t),
              lambda d, t: ic.webp_decode(d), True, False),
        jxl(1), jxl(3),
        Codec("JPEG 2000", lambda p, b, t: ic.jpeg2k_encode(p, numthreads=t, **bits_of(p, b)),
              lambda d, t: ic.jpeg2k_decode(d, numthreads=t), True, True),
        Codec("JPEG-LS", lambda p, b, t: ic.jpegls_encode(p, **bits_of(p, b)), lambda d, t: ic.jpegls_decode(d)),
    ]


def lossy_peer(kind, value):
    """One lossy peer at one setting of its quality parameter."""
    if kind == "JPEG XL":
        return Codec(kind, lambda p, b, t: ic.jpegxl_encode(p, distance=value, numthreads=t),
                     lambda d, t: ic.jpegxl_decode(d, numthreads=t), True, True, f"distance {value:.3f}")
    if kind == "JPEG 2000":
        return Codec(kind, lambda p, b, t: ic.jpeg2k_encode(p, level=value, numthreads=t),
                     lambda d, t: ic.jpeg2k_decode(d, numthreads=t), True, True, f"level {value:.2f} dB")
    return Codec(kind, lambda p, b, t: ic.webp_encode(p, level=value, numthreads=t),
                 lambda d, t: ic.webp_decode(d), True, False, f"level {value}")


# Parameter range of each lossy peer, and whether a higher value means higher PSNR.
LOSSY_RANGES = {"JPEG XL": (0.02, 25.0, False), "JPEG 2000": (10.0, 90.0, True), "WebP": (0, 100, True)}


# --- measuring --------------------------------------------------------------

def psnr(reference, decoded, bits):
    diff = reference.astype(np.float64) - np.asarray(decoded, dtype=np.float64).reshape(reference.shape)
    mse = float(np.mean(diff * diff))
    return math.inf if mse == 0 else 10 * math.log10(((1 << bits) - 1) ** 2 / mse)


def as_array(decoded, like):
    if isinstance(decoded, bytes):
        return np.frombuffer(decoded, like.dtype).reshape(like.shape)
    return np.asarray(decoded).reshape(like.shape)


def measure(codec, picture, repeat, check_exact, encode_times=True):
    """One codec on one picture: size, PSNR and median seconds per thread count
    (decode only, after one encode on two threads, without `encode_times`)."""
    pixels, bits = picture.pixels, picture.bits
    row = Row(codec.name, megapixels=picture.megapixels, setting=codec.setting)
    data = None if encode_times else codec.encode(pixels, bits, 2)
    for threads in ((1, 2) if codec.threaded_encode else (1,)) if encode_times else ():
        row.enc[threads], row.cpu["enc", threads], data = median_wall_cpu(
            lambda: codec.encode(pixels, bits, threads), repeat)
    for threads in (1, 2) if codec.threaded_decode else (1,):
        row.dec[threads], row.cpu["dec", threads], decoded = median_wall_cpu(
            lambda: codec.decode(data, threads), repeat)
    decoded = as_array(decoded, pixels)
    if check_exact and not np.array_equal(decoded, pixels):
        raise RuntimeError(f"{codec.name} did not restore {picture.name} exactly")
    row.bytes = len(data)
    row.psnr = psnr(pixels, decoded, bits)
    return row


def trial_psnr(codec, picture):
    data = codec.encode(picture.pixels, picture.bits, 1)
    return psnr(picture.pixels, as_array(codec.decode(data, 1), picture.pixels), picture.bits)


def matched_peer(kind, picture, target, steps=12):
    """The peer's setting whose PSNR is closest to `target`, by bisection on its parameter."""
    low, high, rising = LOSSY_RANGES[kind]
    integer = kind == "WebP"
    best = None
    tried = {}

    def trial(value):
        value = round(value) if integer else value
        if value not in tried:
            tried[value] = trial_psnr(lossy_peer(kind, value), picture)
        return value, tried[value]

    for _ in range(steps):
        middle = (low + high) / 2 if rising or integer else math.sqrt(low * high)
        value, got = trial(middle)
        if best is None or abs(got - target) < abs(best[1] - target):
            best = (value, got)
        if abs(got - target) < 0.02 or (integer and high - low <= 1):
            break
        if (got < target) == rising:
            low = middle
        else:
            high = middle
    if integer:
        for value in (math.floor(low), math.ceil(high)):
            value, got = trial(min(max(value, 0), 100))
            if abs(got - target) < abs(best[1] - target):
                best = (value, got)
    return lossy_peer(kind, best[0])


def applies(codec, picture):
    """None when the codec takes the picture, else the reason it does not."""
    channels = picture.pixels.shape[2]
    if codec.name in ("QOI", "WebP lossless", "WebP") and (picture.bits != 8 or channels not in (3, 4)):
        return "8-bit RGB and RGBA only"
    try:
        codec.decode(codec.encode(np.ascontiguousarray(picture.pixels[:16, :16]), picture.bits, 1), 1)
    except Exception as error:  # the peer's own refusal, reported as it words it
        return f"refused: {error}"
    return None


def lossless_tables(images, codecs, repeat, log):
    tables, missing = {}, {}
    for group in CLASSES:
        members = [p for p in images if p.group == group]
        rows = []
        for codec in codecs:
            reasons = {p.name: r for p in members if (r := applies(codec, p))}
            if reasons:
                missing.setdefault(group, []).append((codec.name, "; ".join(sorted(set(reasons.values())))))
                continue
            total = Row(codec.name)
            for picture in members:
                total.add(measure(codec, picture, repeat, check_exact=True))
            log(f"  {group:<15} {codec.name:<16} {total.bpp():6.3f} bpp  enc {total.rate('enc', 2):7.1f}"
                f"  dec {total.rate('dec', 2):7.1f} MP/s")
            rows.append(total)
        tables[group] = rows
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


# --- large image: threads, region, memory --------------------------------------

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peak_memory.py")


def peak_bytes(kind, source, threads, quality):
    out = subprocess.run([sys.executable, PROBE, kind, source, str(threads), str(quality)],
                         capture_output=True, text=True, check=True, env=os.environ)
    return int(out.stdout.split()[-1])


def large_image(repeat, log):
    picture = large_picture()
    pixels = picture.pixels
    h, w, c = pixels.shape
    found = {"picture": picture, "scaling": [], "memory": []}
    # Extreme encodes take seconds per megapixel: its decode is timed, its encode is not.
    for label, codec, encode_times in (("lossless Fast", quor_codec("Fast"), True),
                                       ("lossless Balanced", quor_codec("Balanced"), True),
                                       ("lossless Extreme", quor_codec("Extreme"), False),
                                       ("lossy q8", quor_codec("Balanced", False, 8), True)):
        row = measure(codec, picture, repeat, check_exact=label.startswith("lossless"), encode_times=encode_times)
        found["scaling"].append((label, row))
        encoded = (f"enc 2T/1T {row.enc[1] / row.enc[2]:.2f} (par {row.cpu['enc', 2] / row.enc[2]:.2f}), "
                   if row.enc else "")
        log(f"  large {label}: {encoded}dec 2T/1T {row.dec[1] / row.dec[2]:.2f}"
            f" (par {row.cpu['dec', 2] / row.dec[2]:.2f})")
    data = quor_codec("Balanced").encode(pixels, 8, 2)
    whole, _ = median_seconds(lambda: quor_v2_cpp.decode_image(data, synchronous=True), repeat)
    found["regions"] = []
    # Near the centre: on the tile grid (8 x 8 tiles), then half a tile off it (9 x 9 tiles).
    x, y = (w - 512) // 2 // TILE * TILE, (h - 512) // 2 // TILE * TILE
    for label, (rx, ry) in (("tile-aligned", (x, y)), ("not aligned", (x + TILE // 2, y + TILE // 2))):
        region, decoded = median_seconds(lambda: quor_v2_cpp.decode_image(data, roi=(rx, ry, 512, 512),
                                                                          synchronous=True), repeat)
        if decoded["pixels"] != pixels[ry:ry + 512, rx:rx + 512].tobytes():
            raise RuntimeError("region decode differs from the image")
        found["regions"].append((label, rx, ry, decoded["stats"], region, whole))
        log(f"  region {label} {region * 1e3:.2f} ms of whole {whole * 1e3:.1f} ms: {100 * region / whole:.2f}%")
    with tempfile.TemporaryDirectory() as folder:
        npy = os.path.join(folder, "large.npy")
        np.save(npy, pixels)
        for quality, label in ((0, "lossless Fast"), (8, "lossy q8 Balanced")):
            coded = quor_codec("Fast" if quality == 0 else "Balanced", quality == 0, quality or 10).encode(pixels, 8, 2)
            path = os.path.join(folder, f"large-{quality}.quo2")
            with open(path, "wb") as f:
                f.write(coded)
            for threads in (1, 2):
                for kind in ("encode", "decode"):
                    peak = peak_bytes(kind, npy if kind == "encode" else path, threads, quality)
                    source, result = (pixels.nbytes, len(coded)) if kind == "encode" else (len(coded), pixels.nbytes)
                    found["memory"].append((label, kind, threads, source, result, peak))
                    log(f"  memory {label} {kind} {threads}T: peak {peak / 2**20:.1f} MiB")
    return found


# --- report -----------------------------------------------------------------

def versions(source):
    info = quor_v2_cpp.runtime_info()
    libs = dict(item.rsplit("-", 1) for item in ic.version().split(", ") if "-" in item)
    flags = build_flags(quor_v2_cpp)
    compiler = compiler_version(flags.get("CMAKE_CXX_COMPILER") or "c++")
    return [
        f"imagecodecs {ic.__version__}: libpng {libs.get('libpng')}, qoi {libs.get('qoi')}, "
        f"libwebp {libs.get('libwebp')}, libjxl {libs.get('libjxl')}, openjpeg {libs.get('openjpeg')}, "
        f"charls {libs.get('charls')}",
        f"quor_v2_cpp codec {info['codec_version']} ({info['simd']}), libzstd {info['zstandard_version']}, "
        f"compiler {compiler}",
        f"python {platform.python_version()}, numpy {np.__version__}, scikit-image {skimage.__version__}",
        f"source: commit {source}",
    ]


def source_commit():
    try:
        return subprocess.run(["git", "describe", "--always", "--dirty"], capture_output=True, text=True,
                              check=True, cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def ratio(value, base):
    return "n/a" if base is None else f"{value / base:.2f}"


def class_table(rows):
    by_name = {r.codec: r for r in rows}
    png, qoi = by_name.get("PNG"), by_name.get("QOI")
    lines = ["| codec | bits/px | enc MP/s 1T | enc MP/s 2T | dec MP/s 1T | dec MP/s 2T "
             "| enc ×PNG | enc ×QOI | dec ×PNG | dec ×QOI |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        cells = [f"{r.rate(w, t):.1f}" if t in (r.enc if w == "enc" else r.dec) else "–"
                 for w in ("enc", "dec") for t in (1, 2)]
        rel = [ratio(r.rate(w, 2), base and base.rate(w, 2)) for w in ("enc", "dec") for base in (png, qoi)]
        lines.append(f"| {r.codec} | {r.bpp():.3f} | " + " | ".join(cells) + " | "
                     + " | ".join([rel[0], rel[1], rel[2], rel[3]]) + " |")
    return lines


def lossy_table(rows):
    lines = ["| codec | setting | PSNR dB | bits/px | enc MP/s 1T | enc MP/s 2T | dec MP/s 1T | dec MP/s 2T |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        cells = [f"{r.rate(w, t):.1f}" for w in ("enc", "dec") for t in (1, 2)]
        lines.append(f"| {r.codec} | {r.setting or '–'} | {r.psnr:.2f} | {r.bpp():.3f} | " + " | ".join(cells) + " |")
    return lines


def targets(tables, lossy, large):
    """(label, measured, needed, comparison) for every target of the large image and the RGB class."""
    rgb = {r.codec: r for r in tables["RGB 8-bit"]}
    png, qoi, fast = rgb["PNG"], rgb["QOI"], rgb["QUOR Fast"]
    by_codec = {r.codec: r for r in lossy}
    checks = [
        ("Fast decode, × QOI (2 workers)", fast.rate("dec", 2) / qoi.rate("dec", 1), 1.5, "≥"),
        ("Fast decode, × PNG (2 workers)", fast.rate("dec", 2) / png.rate("dec", 1), 3.0, "≥"),
        ("Fast encode, × QOI (2 workers)", fast.rate("enc", 2) / qoi.rate("enc", 1), 0.6, "≥"),
        ("Fast encode, × PNG (2 workers)", fast.rate("enc", 2) / png.rate("enc", 1), 7.0, "≥"),
    ]
    if "QUOR q8" in by_codec and "JPEG XL ~q8" in by_codec:
        checks.append(("lossy q8 decode, × JPEG XL at the same PSNR (2 workers)",
                       by_codec["QUOR q8"].rate("dec", 2) / by_codec["JPEG XL ~q8"].rate("dec", 2), 1.0, "≥"))
    for label, row in large["scaling"]:
        checks.append((f"large {label}: decode, 2 workers × one", row.dec[1] / row.dec[2], 1.8, "≥"))
    picture = large["picture"].pixels
    count = math.ceil(picture.shape[1] / TILE) * math.ceil(picture.shape[0] / TILE)
    for label, _, _, stats, region, whole in large["regions"]:
        share = sum(stats[k] for k in ("raw", "predictive", "palette", "wavelet")) / count
        checks.append((f"512×512 region, {label}: time share over share of tiles", region / whole / share, 1.2, "≤"))
    mib = 2 ** 20
    for label, kind, threads, _source, result, peak in large["memory"]:
        if kind == "decode":
            checks.append((f"{label} decode_image, {threads} worker(s): peak MiB above start, "
                           "against output + 8 MiB + 4 MiB per worker", peak / mib,
                           result / mib + 8 + 4 * threads, "≤"))
    lines = ["| target (RGB 8-bit class; large image) | measured | needed | met |", "|---|---:|---:|---|"]
    for label, value, needed, comparison in checks:
        met = value >= needed if comparison == "≥" else value <= needed
        lines.append(f"| {label} | {value:.2f} | {comparison} {needed:g} | {'yes' if met else 'no'} |")
    return lines


def memory_table(large):
    lines = ["| case | workers | input MiB | output MiB | peak above start MiB | allowed (decode) MiB | met |",
             "|---|---:|---:|---:|---:|---:|---|"]
    mib = 2 ** 20
    for label, kind, threads, source, result, peak in large["memory"]:
        allowed = (result / mib + 8 + 4 * threads) if kind == "decode" else None
        met = "–" if allowed is None else ("yes" if peak / mib <= allowed else "no")
        shown = "–" if allowed is None else f"{allowed:.1f}"
        lines.append(f"| {label} {kind} | {threads} | {source / mib:.1f} | {result / mib:.1f} | "
                     f"{peak / mib:.1f} | {shown} | {met} |")
    return lines


def plot(tables, lossy, lossy_name, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = list(tables.items()) + [(f"lossy, {lossy_name}", lossy)]
    fig, axes = plt.subplots(2, len(panels), figsize=(4.2 * len(panels), 7.5), squeeze=False)
    for col, (title, rows) in enumerate(panels):
        for line, which in enumerate(("enc", "dec")):
            ax = axes[line][col]
            series = {}
            for r in rows:
                series.setdefault(r.codec.split(" ~")[0].split(" q")[0], []).append(r)
            for name, members in series.items():
                xs = [r.bpp() for r in members]
                ys = [r.rate(which, 2) for r in members]
                style = dict(marker="*", markersize=13) if name.startswith("QUOR") else dict(marker="o")
                ax.plot(xs, ys, linestyle="-" if len(members) > 1 else "", label=name, **style)
                if len(members) == 1:
                    ax.annotate(name, (xs[0], ys[0]), fontsize=7, xytext=(3, 3), textcoords="offset points")
            ax.set_yscale("log")
            ax.set_title(f"{title}: {'encode' if which == 'enc' else 'decode'}", fontsize=9)
            ax.set_xlabel("bits per pixel")
            ax.set_ylabel("MP/s (2 threads where supported)")
            ax.grid(True, which="both", alpha=0.3)
        axes[0][col].legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(path, dpi=80)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--presets", default="Fast,Balanced,Extreme")
    parser.add_argument("--report", default="bench/results.md")
    parser.add_argument("--plot", default="docs/speed.png")
    parser.add_argument("--lossy-image", default="flower.pnm")
    parser.add_argument("--quick", action="store_true", help="small images only (a trial run)")
    args = parser.parse_args()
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


def command():
    prefix = f"PYTHONPATH={os.environ['PYTHONPATH']} " if os.environ.get("PYTHONPATH") else ""
    return prefix + " ".join([os.path.relpath(sys.executable)] + sys.argv)


def write_report(args, images, tables, missing, lossy, large, started, finished):
    out = [f"# Speed beside other codecs ({datetime.date.today().isoformat()})", "",
           f"Command: `{command()}` (`make bench` runs it on the installed module).", "",
           f"- Machine: {cpu_model()}, {os.cpu_count()} logical cores, {platform.platform()}; load average "
           f"{started} at the start and {finished} at the end (other jobs were running: read ratios, "
           "which come from one run side by side, rather than absolute rates).", ""]
    out += [f"- {v}" for v in versions(args.source)]
    out += ["", "Timing: in-process around the codec call only, median of "
            f"{args.repeat} runs after one warm-up; MP/s = megapixels per second; 1T one thread, 2T two "
            "threads where the codec takes a thread count (QUOR: `synchronous=True` against `threads=2`; "
            "JPEG XL, JPEG 2000: `numthreads`; WebP: `numthreads` on encode only); ratios use the 2T figure "
            "(the 1T one for single-threaded codecs). QUOR uses tile size 64. PNG is imagecodecs' "
            "`png_encode` at its default level. Every lossless decode was checked equal to the input.", "",
            "Images (one row per codec and class sums bytes and times over the class):", ""]
    for group in CLASSES:
        members = ", ".join(f"{p.name} {p.pixels.shape[1]}×{p.pixels.shape[0]}×{p.pixels.shape[2]}"
                            f" {p.bits}-bit" for p in images if p.group == group)
        out.append(f"- {group}: {members}")
    out += ["", "## Targets", ""] + targets(tables, lossy, large)
    for group, rows in tables.items():
        out += ["", f"## Lossless, {group}", ""] + class_table(rows)
        for name, reason in missing.get(group, []):
            out.append(f"\n{name} left out: {reason}.")
    out += ["", f"## Lossy at matched PSNR, {args.lossy_image}", "",
            "Each peer's setting is the one whose PSNR is closest to QUOR's at the same quality "
            "(bisection on JPEG XL's distance, JPEG 2000's PSNR level, WebP's quality; JPEG XL at "
            "imagecodecs' default effort 5). QUOR lossy runs the Balanced preset.", ""] + lossy_table(lossy)
    picture = large["picture"]
    h, w, c = picture.pixels.shape
    out += ["", f"## Large image: {picture.name}, {w}×{h}×{c}, {picture.megapixels:.1f} MP", ""]
    out += ["\"par\" is the process CPU time over the wall time of the 2-thread run: the parallelism the "
            "machine actually gave it (at most 2); on a loaded machine 2T/1T cannot exceed it.", "",
            "| case | bits/px | enc MP/s 1T | enc MP/s 2T | enc 2T/1T | par | dec MP/s 1T | dec MP/s 2T "
            "| dec 2T/1T | par |", "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for label, r in large["scaling"]:
        encoded = (f"{r.rate('enc', 1):.1f} | {r.rate('enc', 2):.1f} | {r.enc[1] / r.enc[2]:.2f} | "
                   f"{r.cpu['enc', 2] / r.enc[2]:.2f}") if r.enc else "– | – | – | –"
        out.append(f"| {label} | {r.bpp():.3f} | {encoded} | {r.rate('dec', 1):.1f} | "
                   f"{r.rate('dec', 2):.1f} | {r.dec[1] / r.dec[2]:.2f} | {r.cpu['dec', 2] / r.dec[2]:.2f} |")
    out += ["", "Regions of 512×512 in the lossless Balanced container, one thread, against the whole "
            "decode; the share of tiles decoded is the floor of the time share:", ""]
    count = math.ceil(w / TILE) * math.ceil(h / TILE)
    for label, rx, ry, stats, region, whole in large["regions"]:
        decoded = sum(stats[k] for k in ("raw", "predictive", "palette", "wavelet"))
        out.append(f"- {label} at ({rx}, {ry}): {region * 1e3:.2f} ms against {whole * 1e3:.1f} ms "
                   f"({100 * region / whole:.2f}%); {decoded} of {count} tiles ({100 * decoded / count:.2f}%).")
    out += ["",
            "Peak memory: one subprocess per case; the peak resident size (VmHWM) after the call minus the "
            "resident size just before it, with the input already in memory (a `bytes` object for decoding, "
            "which is read in place; the pixels are decoded straight into the result). Allowed for "
            "decoding = output + 8 MiB + 4 MiB per worker.", ""]
    out += memory_table(large)
    replace_section(args.report, "peers", out)


if __name__ == "__main__":
    main()
