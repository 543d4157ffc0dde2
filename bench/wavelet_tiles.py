"""Per-tile cost of the wavelet method on photographs.

Two views of the same tiles, taken from scikit-image's bundled pictures:

* Python: the module functions wavelet_forward and wavelet_inverse doing what
  the tile coder does per channel (mirror-pad to powers of two, 3 levels;
  5/3 with step 1 for lossless, 9/7 with step 4 for lossy), calls included.
* Native: encode_wavelet_tile and decode_wavelet_tile themselves (padding,
  quantizer, subband order, packing), through bench/native/wavelet_tiles_timing.cpp
  built against the build directory's static libraries. Skipped when g++ or
  the libraries are missing.

Statistic: median over repetitions per tile, then median over the tiles.
Single thread. Run on a quiet machine; other load inflates every figure.

Run: PYTHONPATH=build-<id> .venv/bin/python bench/wavelet_tiles.py [--repeats N]
Needs scikit-image (pip install scikit-image) for the pictures.
"""

import argparse
import os
import pathlib
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from skimage import data as pictures

import quor_v2_cpp
from helpers.common import cpu_model, median_seconds

ROOT = pathlib.Path(__file__).resolve().parent.parent
LEVELS = 3
LOSSY_STEP = 4.0
QUALITY = 8


def corpus():
    """(name, image as (h, w, c) array, bytes per sample)."""
    astronaut = pictures.astronaut()
    camera = pictures.camera()[:, :, None]
    coffee = pictures.coffee()
    return [
        ("astronaut rgb 8-bit", astronaut, 1),
        ("camera gray 8-bit", camera, 1),
        ("coffee rgb 8-bit", coffee, 1),
        ("astronaut rgb 16-bit", astronaut.astype("<u2") * 257, 2),
    ]


def tiles(image, size):
    h, w = image.shape[:2]
    for y in range(0, h - size + 1, size):
        for x in range(0, w - size + 1, size):
            yield np.ascontiguousarray(image[y:y + size, x:x + size])


def padded_planes(tile):
    h, w, _ = tile.shape
    ph, pw = max(2, 1 << (h - 1).bit_length()), max(2, 1 << (w - 1).bit_length())
    padded = np.pad(tile, ((0, ph - h), (0, pw - w), (0, 0)), mode="symmetric")
    return [np.ascontiguousarray(padded[:, :, c]) for c in range(tile.shape[2])], pw, ph


def python_timings(tile, bps, repeats):
    planes, pw, ph = padded_planes(tile)
    result = {}
    for label, rev, step in (("lossless", True, 1.0), ("lossy", False, LOSSY_STEP)):
        coefficients = [quor_v2_cpp.wavelet_forward(p, pw, ph, bps, rev, LEVELS, step) for p in planes]

        def forward():
            for p in planes:
                quor_v2_cpp.wavelet_forward(p, pw, ph, bps, rev, LEVELS, step)

        def inverse():
            for c in coefficients:
                quor_v2_cpp.wavelet_inverse(c, pw, ph, bps, rev, LEVELS, step)

        result[label] = (median_seconds(forward, repeats)[0], median_seconds(inverse, repeats)[0])
    return result


def build_native(workdir):
    build = next((pathlib.Path(p) for p in sys.path if (pathlib.Path(p) / "libv2_core.a").exists()),
                 None)
    compiler = shutil.which("g++")
    if build is None or compiler is None:
        return None, "native timing skipped: no g++ or no libv2_core.a on PYTHONPATH"
    exe = pathlib.Path(workdir) / "wavelet_tiles_timing"
    flags = ["-O2", "-ffp-contract=off", "-std=c++17"]
    cmd = [compiler, *flags, f"-I{ROOT / 'src'}", str(ROOT / "bench" / "native" / "wavelet_tiles_timing.cpp"),
           str(build / "libv2_core.a"), str(build / "libv2_simd.a"), "-lzstd", "-pthread", "-o", str(exe)]
    subprocess.run(cmd, check=True)
    version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    return exe, f"native timing: {version}, {' '.join(flags)}, libraries from {build}"


def native_timings(exe, group, bps, size, repeats, workdir):
    files = []
    for i, tile in enumerate(group):
        path = pathlib.Path(workdir) / f"tile{i}.raw"
        path.write_bytes(tile.tobytes())
        files.append(str(path))
    channels = group[0].shape[2]
    out = subprocess.run([str(exe), str(repeats), str(QUALITY), str(size), str(size), str(channels),
                          str(bps), *files], check=True, capture_output=True, text=True).stdout
    rows = [list(map(float, line.split())) for line in out.splitlines()]
    return [statistics.median(column) for column in zip(*rows)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()

    print(f"date: {time.strftime('%Y-%m-%d')}")
    print(f"command: {' '.join([sys.executable, *sys.argv])}")
    print(f"cpu: {cpu_model()}, {os.cpu_count()} logical cores; os: {platform.platform()}")
    print(f"python {platform.python_version()}, numpy {np.__version__}, "
          f"module runtime {quor_v2_cpp.runtime_info()}")
    print(f"repetitions {args.repeats}, statistic: median per tile, then median over tiles; "
          f"{LEVELS} levels, lossy step {LOSSY_STEP} (Python), quality {QUALITY} (native)")
    with tempfile.TemporaryDirectory() as workdir:
        exe, note = build_native(workdir)
        print(note)
        print()
        print(f"{'picture':<22}{'tile':>5}{'n':>4}  {'Python us per tile (fwd / inv)':<34}"
              f"{'native us per tile (enc / dec)':<34}{'payload bytes':>16}")
        print(f"{'':<31}  {'lossless':<17}{'lossy':<17}{'lossless':<17}{'lossy':<17}"
              f"{'lossless':>9}{'lossy':>7}")
        for name, image, bps in corpus():
            for size in (64, 256):
                group = list(tiles(image, size))
                timings = [python_timings(t, bps, args.repeats) for t in group]
                py = {label: [statistics.median(t[label][k] for t in timings) * 1e6 for k in (0, 1)]
                      for label in ("lossless", "lossy")}
                line = (f"{name:<22}{size:>5}{len(group):>4}  "
                        f"{py['lossless'][0]:>7.0f} /{py['lossless'][1]:>7.0f}  "
                        f"{py['lossy'][0]:>7.0f} /{py['lossy'][1]:>7.0f}  ")
                if exe is not None:
                    enc_ll, dec_ll, enc_ly, dec_ly, size_ll, size_ly = native_timings(
                        exe, group, bps, size, args.repeats, workdir)
                    line += (f"{enc_ll:>7.0f} /{dec_ll:>7.0f}  {enc_ly:>7.0f} /{dec_ly:>7.0f}  "
                             f"{size_ll:>9.0f}{size_ly:>7.0f}")
                print(line, flush=True)
    print()
    print("Native lossy encode is one trial with its reconstruction; the encoder runs two (scales "
          "1.0 and 0.9). Payload bytes are before the Zstandard stage.")


if __name__ == "__main__":
    main()
