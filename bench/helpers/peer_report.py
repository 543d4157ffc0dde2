"""The peers section of bench/results.md."""

import datetime
import os
import platform
import subprocess
import sys

import imagecodecs as ic
import numpy as np
import skimage

import quor_v2_cpp
from helpers.common import TILE, build_flags, compiler_version, cpu_model, replace_section
from helpers.peer_images import CLASSES
from helpers.peer_tables import class_table, lossy_table, memory_table, region_lines, scaling_table, targets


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


def command():
    prefix = f"PYTHONPATH={os.environ['PYTHONPATH']} " if os.environ.get("PYTHONPATH") else ""
    return prefix + " ".join([os.path.relpath(sys.executable)] + sys.argv)


def opening(args, images, started, finished):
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
            f"(the 1T one for single-threaded codecs). QUOR uses tile size {TILE}. PNG is imagecodecs' "
            "`png_encode` at its default level. Every lossless decode was checked equal to the input.", "",
            "Images (one row per codec and class sums bytes and times over the class):", ""]
    for group in CLASSES:
        members = ", ".join(f"{p.name} {p.pixels.shape[1]}×{p.pixels.shape[0]}×{p.pixels.shape[2]}"
                            f" {p.bits}-bit" for p in images if p.group == group)
        out.append(f"- {group}: {members}")
    return out


def class_sections(tables, missing):
    out = []
    for group, rows in tables.items():
        out += ["", f"## Lossless, {group}", ""] + class_table(rows)
        for name, reason in missing.get(group, []):
            out.append(f"\n{name} left out: {reason}.")
    return out


def lossy_section(lossy_image, lossy):
    return ["", f"## Lossy at matched PSNR, {lossy_image}", "",
            "Each peer's setting is the one whose PSNR is closest to QUOR's at the same quality "
            "(bisection on JPEG XL's distance, JPEG 2000's PSNR level, WebP's quality; JPEG XL at "
            "imagecodecs' default effort 5). QUOR lossy runs the Balanced preset.", ""] + lossy_table(lossy)


def large_section(large):
    picture = large["picture"]
    h, w, c = picture.pixels.shape
    out = ["", f"## Large image: {picture.name}, {w}×{h}×{c}, {picture.megapixels:.1f} MP", ""]
    out += ["\"par\" is the process CPU time over the wall time of the 2-thread run: the parallelism the "
            "machine actually gave it (at most 2); on a loaded machine 2T/1T cannot exceed it.", ""]
    out += scaling_table(large)
    out += ["", "Regions of 512×512 in the lossless Balanced container, one thread, against the whole "
            "decode; the share of tiles decoded is the floor of the time share:", ""]
    out += region_lines(large)
    out += ["",
            "Peak memory: one subprocess per case; the peak resident size (VmHWM) after the call minus the "
            "resident size just before it, with the input already in memory (a `bytes` object for decoding, "
            "which is read in place; the pixels are decoded straight into the result). Allowed for "
            "decoding = output + 8 MiB + 4 MiB per worker.", ""]
    return out + memory_table(large)


def write_report(args, images, tables, missing, lossy, large, started, finished):
    out = opening(args, images, started, finished)
    out += ["", "## Targets", ""] + targets(tables, lossy, large)
    out += class_sections(tables, missing)
    out += lossy_section(args.lossy_image, lossy)
    out += large_section(large)
    replace_section(args.report, "peers", out)
