"""The large image: thread scaling, region decodes and peak memory."""

import os
import subprocess
import sys
import tempfile

import numpy as np

import quor_v2_cpp
from helpers.common import TILE, median_seconds
from helpers.peer_codecs import quor_codec
from helpers.peer_images import large_picture
from helpers.peer_measure import measure

PROBE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peak_memory.py")


def large_image(repeat, log):
    picture = large_picture()
    return {"picture": picture, "scaling": scaling(picture, repeat, log),
            "regions": regions(picture.pixels, repeat, log), "memory": memory(picture.pixels, log)}


def scaling(picture, repeat, log):
    found = []
    # Extreme encodes take seconds per megapixel: its decode is timed, its encode is not.
    for label, codec, encode_times in (("lossless Fast", quor_codec("Fast"), True),
                                       ("lossless Balanced", quor_codec("Balanced"), True),
                                       ("lossless Extreme", quor_codec("Extreme"), False),
                                       ("lossy q8", quor_codec("Balanced", False, 8), True)):
        row = measure(codec, picture, repeat, check_exact=label.startswith("lossless"), encode_times=encode_times)
        found.append((label, row))
        encoded = (f"enc 2T/1T {row.enc[1] / row.enc[2]:.2f} (par {row.cpu['enc', 2] / row.enc[2]:.2f}), "
                   if row.enc else "")
        log(f"  large {label}: {encoded}dec 2T/1T {row.dec[1] / row.dec[2]:.2f}"
            f" (par {row.cpu['dec', 2] / row.dec[2]:.2f})")
    return found


def regions(pixels, repeat, log):
    h, w, _ = pixels.shape
    data = quor_codec("Balanced").encode(pixels, 8, 2)
    whole, _ = median_seconds(lambda: quor_v2_cpp.decode_image(data, synchronous=True), repeat)
    found = []
    # Near the centre: on the tile grid (8 x 8 tiles), then half a tile off it (9 x 9 tiles).
    x, y = (w - 512) // 2 // TILE * TILE, (h - 512) // 2 // TILE * TILE
    for label, (rx, ry) in (("tile-aligned", (x, y)), ("not aligned", (x + TILE // 2, y + TILE // 2))):
        region, decoded = median_seconds(lambda: quor_v2_cpp.decode_image(data, roi=(rx, ry, 512, 512),
                                                                          synchronous=True), repeat)
        if decoded["pixels"] != pixels[ry:ry + 512, rx:rx + 512].tobytes():
            raise RuntimeError("region decode differs from the image")
        found.append((label, rx, ry, decoded["stats"], region, whole))
        log(f"  region {label} {region * 1e3:.2f} ms of whole {whole * 1e3:.1f} ms: {100 * region / whole:.2f}%")
    return found


def peak_bytes(kind, source, threads, quality):
    out = subprocess.run([sys.executable, PROBE, kind, source, str(threads), str(quality)],
                         capture_output=True, text=True, check=True, env=os.environ)
    return int(out.stdout.split()[-1])


def memory(pixels, log):
    found = []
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
                    found.append((label, kind, threads, source, result, peak))
                    log(f"  memory {label} {kind} {threads}T: peak {peak / 2**20:.1f} MiB")
    return found
