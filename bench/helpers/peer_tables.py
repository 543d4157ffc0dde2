"""Markdown tables of peers.py's results."""

import math

from helpers.common import TILE

MIB = 2 ** 20
TILE_KINDS = ("raw", "predictive", "palette", "wavelet")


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


def tile_count(pixels):
    return math.ceil(pixels.shape[1] / TILE) * math.ceil(pixels.shape[0] / TILE)


def decoded_tiles(stats):
    return sum(stats[k] for k in TILE_KINDS)


def decode_allowance(result, threads):
    """MiB a decode may hold above its start: output + 8 MiB + 4 MiB per worker."""
    return result / MIB + 8 + 4 * threads


def rgb_checks(tables, lossy):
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
    return checks


def large_checks(large):
    checks = []
    for label, row in large["scaling"]:
        checks.append((f"large {label}: decode, 2 workers × one", row.dec[1] / row.dec[2], 1.8, "≥"))
    count = tile_count(large["picture"].pixels)
    for label, _, _, stats, region, whole in large["regions"]:
        share = decoded_tiles(stats) / count
        checks.append((f"512×512 region, {label}: time share over share of tiles", region / whole / share, 1.2, "≤"))
    for label, kind, threads, _source, result, peak in large["memory"]:
        if kind == "decode":
            checks.append((f"{label} decode_image, {threads} worker(s): peak MiB above start, "
                           "against output + 8 MiB + 4 MiB per worker", peak / MIB,
                           decode_allowance(result, threads), "≤"))
    return checks


def targets(tables, lossy, large):
    """The table of every target of the large image and the RGB class: measured, needed, met."""
    lines = ["| target (RGB 8-bit class; large image) | measured | needed | met |", "|---|---:|---:|---|"]
    for label, value, needed, comparison in rgb_checks(tables, lossy) + large_checks(large):
        met = value >= needed if comparison == "≥" else value <= needed
        lines.append(f"| {label} | {value:.2f} | {comparison} {needed:g} | {'yes' if met else 'no'} |")
    return lines


def scaling_table(large):
    lines = ["| case | bits/px | enc MP/s 1T | enc MP/s 2T | enc 2T/1T | par | dec MP/s 1T | dec MP/s 2T "
             "| dec 2T/1T | par |", "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for label, r in large["scaling"]:
        encoded = (f"{r.rate('enc', 1):.1f} | {r.rate('enc', 2):.1f} | {r.enc[1] / r.enc[2]:.2f} | "
                   f"{r.cpu['enc', 2] / r.enc[2]:.2f}") if r.enc else "– | – | – | –"
        lines.append(f"| {label} | {r.bpp():.3f} | {encoded} | {r.rate('dec', 1):.1f} | "
                     f"{r.rate('dec', 2):.1f} | {r.dec[1] / r.dec[2]:.2f} | {r.cpu['dec', 2] / r.dec[2]:.2f} |")
    return lines


def region_lines(large):
    count = tile_count(large["picture"].pixels)
    lines = []
    for label, rx, ry, stats, region, whole in large["regions"]:
        decoded = decoded_tiles(stats)
        lines.append(f"- {label} at ({rx}, {ry}): {region * 1e3:.2f} ms against {whole * 1e3:.1f} ms "
                     f"({100 * region / whole:.2f}%); {decoded} of {count} tiles ({100 * decoded / count:.2f}%).")
    return lines


def memory_table(large):
    lines = ["| case | workers | input MiB | output MiB | peak above start MiB | allowed (decode) MiB | met |",
             "|---|---:|---:|---:|---:|---:|---|"]
    for label, kind, threads, source, result, peak in large["memory"]:
        allowed = decode_allowance(result, threads) if kind == "decode" else None
        met = "–" if allowed is None else ("yes" if peak / MIB <= allowed else "no")
        shown = "–" if allowed is None else f"{allowed:.1f}"
        lines.append(f"| {label} {kind} | {threads} | {source / MIB:.1f} | {result / MIB:.1f} | "
                     f"{peak / MIB:.1f} | {shown} | {met} |")
    return lines
