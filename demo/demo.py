"""Encodes a photograph bundled with scikit-image losslessly with each preset
and lossily at several qualities, checks every decoding, and prints one
table. The decoded image and error heat map of one lossy setting are written
to demo-out/, with the tile map of that setting for the photograph beside a
screenshot-like panel: the photograph alone is wavelet through and through,
while the panel's flat areas, text and gradient take other methods."""

from __future__ import annotations

import argparse
import io
import math
import sys
import time
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

import numpy as np
import skimage.data
from PIL import Image, ImageDraw, ImageFont

import quor_v2_cpp
from quor2 import codec, maps
from quor2.codec import Raster, from_bytes
from quor2.io import write_image
from quor2.options import METHOD_NAMES

PHOTOS = ("astronaut", "chelsea", "coffee")
PRESETS = ("Fast", "Balanced", "Extreme")
LOSSY_QUALITIES = (1, 5, 8, 10)
LOSSY_PRESET = "Balanced"
PICTURED_QUALITY = 8
TILE_SIZE = 64
# Best of a few runs, so that other work on the machine disturbs the rates less.
ENCODE_RUNS = 2
DECODE_RUNS = 3
# The docs show a full-resolution crop of the decoded image.
DOCS_CROP = (96, 128, 352, 384)
BAR_COLORS = ((66, 133, 244), (219, 68, 55), (244, 180, 0), (15, 157, 88))


def best_time[T](action: Callable[[], T], runs: int = 1) -> tuple[float, T]:
    start = time.perf_counter()
    result = action()
    best = time.perf_counter() - start
    for _ in range(runs - 1):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best, result


def png_row(photo: np.ndarray) -> dict:
    def encode() -> bytes:
        buffer = io.BytesIO()
        Image.fromarray(photo).save(buffer, format="PNG")  # Pillow's default settings
        return buffer.getvalue()

    encode_seconds, data = best_time(encode, ENCODE_RUNS)
    decode_seconds, _ = best_time(lambda: np.asarray(Image.open(io.BytesIO(data))), DECODE_RUNS)
    return {"name": "PNG (Pillow)", "bytes": len(data), "encode": encode_seconds,
            "decode": decode_seconds, "psnr": math.inf, "tiles": ""}


def quo2_row(photo: np.ndarray, lossless: bool, preset: str, quality: int) -> dict:
    height, width, channels = photo.shape
    encode_seconds, (data, stats) = best_time(lambda: quor_v2_cpp.encode_image(
        pixels=photo, width=width, height=height, channels=channels, bit_depth=8,
        quality=quality, lossless=lossless, preset=preset, codec="auto", tile_size=TILE_SIZE),
        ENCODE_RUNS)
    decode_seconds, decoded = best_time(lambda: quor_v2_cpp.decode_image(data=data), DECODE_RUNS)
    compared = quor_v2_cpp.compare_images(first=photo, second=decoded["pixels"], width=width,
                                          height=height, channels=channels, bit_depth=8)
    if lossless and decoded["pixels"] != photo.tobytes():
        raise SystemExit(f"demo: lossless {preset} did not decode to the original pixels")
    name = f"lossless {preset}" if lossless else f"lossy q{quality} {preset}"
    counts: Mapping[str, Any] = stats
    tiles = "/".join(str(counts[m]) for m in METHOD_NAMES)
    return {"name": name, "bytes": len(data), "encode": encode_seconds, "decode": decode_seconds,
            "psnr": compared["psnr"], "tiles": tiles, "data": data, "decoded": decoded,
            "compared": compared}


def print_table(rows: list[dict], photo: np.ndarray) -> None:
    height, width, channels = photo.shape
    megabytes = photo.nbytes / 1e6
    png_bytes = rows[0]["bytes"]
    print(f"{width} x {height} x {channels} 8-bit, {photo.nbytes} bytes raw; "
          f"tile size {TILE_SIZE}; MB/s of raw pixels; tiles are raw/predictive/palette/wavelet")
    header = f"{'setting':<22}{'bytes':>9}{'bits/px':>9}{'vs PNG':>8}{'enc MB/s':>10}" \
             f"{'dec MB/s':>10}{'PSNR dB':>9}  tiles"
    print(header)
    print("-" * len(header))
    for row in rows:
        psnr = "exact" if math.isinf(row["psnr"]) else f"{row['psnr']:.2f}"
        print(f"{row['name']:<22}{row['bytes']:>9}{8 * row['bytes'] / (width * height):>9.3f}"
              f"{row['bytes'] / png_bytes:>8.3f}{megabytes / row['encode']:>10.1f}"
              f"{megabytes / row['decode']:>10.1f}{psnr:>9}  {row['tiles']}".rstrip())


def screenshot_like(width: int, height: int) -> np.ndarray:
    """A window of flat panels, text, a bar chart, a button and a gradient
    strip, drawn the same way on every run."""
    image = Image.new("RGB", (width, height), (246, 247, 249))
    draw = ImageDraw.Draw(image)
    font = ImageFont.load_default(14)
    draw.rectangle((0, 0, width, 36), fill=(38, 50, 72))
    draw.text((14, 10), "quor2 - results.csv", font=font, fill=(235, 238, 242))
    draw.rectangle((0, 36, 128, height), fill=(226, 230, 236))
    for i, name in enumerate(("Overview", "Tiles", "Speed", "Errors", "Settings")):
        draw.text((16, 56 + 28 * i), name, font=font, fill=(40, 44, 52))
    for i in range(9):
        draw.text((146, 56 + 22 * i), f"tile {i}   predictive   {1000 + 37 * i} bytes   {3.1 + i / 7:.2f} bpp",
                  font=font, fill=(30, 30, 30))
    draw.rounded_rectangle((width - 150, 270, width - 20, 302), 6, fill=BAR_COLORS[3])
    draw.text((width - 112, 278), "Encode", font=font, fill=(255, 255, 255))
    for i in range(10):
        draw.rectangle((150 + 28 * i, 470 - (161 * i) % 150, 170 + 28 * i, 480), fill=BAR_COLORS[i % 4])
    for x in range(128, width):
        draw.line((x, height - 24, x, height), fill=((x - 128) // 2, 120, 255 - (x - 128) // 2))
    return np.asarray(image)


def mixed_tile_map(photo: np.ndarray, quality: int) -> tuple[Image.Image, str]:
    """The tile map of the photograph beside a screenshot-like panel of its
    height, encoded like the pictured row, and the tile counts."""
    height, width, _ = photo.shape
    mixed = np.ascontiguousarray(np.concatenate([photo, screenshot_like(width, height)], axis=1))
    data, stats = quor_v2_cpp.encode_image(
        pixels=mixed, width=2 * width, height=height, channels=3, bit_depth=8, quality=quality,
        lossless=False, preset=LOSSY_PRESET, codec="auto", tile_size=TILE_SIZE)
    counts: Mapping[str, Any] = stats
    if sum(1 for m in METHOD_NAMES if counts[m]) < 3:
        raise SystemExit("demo: the tile map shows fewer than three tile methods")
    return maps.tile_map(codec.inspect(data), Raster(mixed, 8)), "/".join(str(counts[m]) for m in METHOD_NAMES)


def write_pictures(row: dict, photo: np.ndarray, out: Path) -> tuple[list[Path], str]:
    height, width, channels = photo.shape
    decoded = from_bytes(row["decoded"]["pixels"], width, height, channels, 8)
    paths = [out / "decoded.png", out / "difference.png", out / "tiles.png"]
    write_image(paths[0], decoded)
    maps.heat_map(row["compared"]["difference"], width, height, channels, 8).save(paths[1])
    tiles, counts = mixed_tile_map(photo, PICTURED_QUALITY)
    tiles.save(paths[2])
    return paths, counts


def write_docs_pictures(paths: list[Path], docs: Path) -> None:
    """Copies for the docs: a crop of the decoded image, the heat map as a
    palette PNG (it has fewer than 256 colors) and the tile map in full
    color (a palette would blur its legend)."""
    decoded, difference, tiles = (Image.open(p).convert("RGB") for p in paths)
    docs.mkdir(parents=True, exist_ok=True)
    decoded.crop(DOCS_CROP).save(docs / "demo-decoded-crop.png", optimize=True)
    difference.quantize(256).save(docs / "demo-difference.png", optimize=True)
    tiles.save(docs / "demo-tiles.png", optimize=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--image", choices=PHOTOS, default="astronaut",
                        help="scikit-image sample photograph (default astronaut)")
    parser.add_argument("--out", type=Path, default=Path("demo-out"), help="folder for the pictures")
    parser.add_argument("--docs", type=Path, help="also write the docs' small pictures here")
    args = parser.parse_args()

    photo = np.ascontiguousarray(getattr(skimage.data, args.image)())
    info = quor_v2_cpp.runtime_info()
    print(f"QUOR v{info['codec_version']} demo: skimage.data.{args.image}(), "
          f"{info['simd']} kernels, {info['hardware_threads']} hardware threads")
    started = time.perf_counter()
    rows = [png_row(photo)]
    rows += [quo2_row(photo, True, preset, 10) for preset in PRESETS]
    rows += [quo2_row(photo, False, LOSSY_PRESET, quality) for quality in LOSSY_QUALITIES]
    print_table(rows, photo)

    args.out.mkdir(parents=True, exist_ok=True)
    pictured = next(r for r in rows if r["name"] == f"lossy q{PICTURED_QUALITY} {LOSSY_PRESET}")
    paths, counts = write_pictures(pictured, photo, args.out)
    print(f"\n{pictured['name']}: decoded image and error heat map written to {paths[0]}, {paths[1]}")
    print(f"the same beside a screenshot-like panel: tiles {counts}, tile map written to {paths[2]}")
    if args.docs:
        write_docs_pictures(paths, args.docs)
    print(f"lossless rows verified exact, lossy rows measured; {time.perf_counter() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
