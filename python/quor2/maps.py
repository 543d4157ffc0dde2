"""Pictures for people: the tile map of a container and the heat map of a
difference image. Shared by the quor2 tool and the demo."""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from quor2.codec import ContainerInfo, Raster
from quor2.options import METHOD_NAMES, SAMPLE_TYPES

METHOD_COLORS = np.array(
    [(150, 150, 150), (66, 133, 244), (244, 180, 0), (15, 157, 88)], dtype=np.float64
)

# Black through purple, red and yellow to white: small errors stay dark.
_HEAT_STOPS = np.array([0.0, 0.25, 0.5, 0.75, 1.0])
_HEAT_COLORS = np.array(
    [(0, 0, 0), (90, 20, 140), (215, 40, 40), (250, 200, 40), (255, 255, 255)], dtype=np.float64
)

# Maps of huge images are shrunk to this many pixels a side so that they stay viewable.
MAX_PICTURE_SIDE = 1024
_LEGEND_HEIGHT = 22


# The image shows through at this weight, under the method's color.
IMAGE_WEIGHT = 0.5


def tile_map(info: ContainerInfo, image: Raster) -> Image.Image:
    """Draws every tile in the color of the method that won it over a dimmed
    copy of the image, so that one sees which content got which method.
    `info` is what codec.inspect returns, `image` the decoded samples;
    each tile is outlined in full color."""
    width, height = info.width, info.height
    scale = _scale(width, height)
    peak = float((1 << image.bit_depth) - 1)
    color_channels = image.pixels[:, :, : 3 if image.channels >= 3 else 1].astype(np.float64)
    planes = [_shrink(color_channels[:, :, c] * (255.0 / peak), scale, np.nanmean)
              for c in range(color_channels.shape[2])]
    dimmed = IMAGE_WEIGHT * np.stack(planes * (3 // len(planes)), axis=2)
    canvas = np.empty(dimmed.shape)
    counts = [0] * len(METHOD_NAMES)
    for tile in info.entries:
        counts[tile.mode] += 1
        color = METHOD_COLORS[tile.mode]
        rows = slice(tile.y // scale, _ceil(tile.y + tile.height, scale))
        cols = slice(tile.x // scale, _ceil(tile.x + tile.width, scale))
        canvas[rows, cols] = dimmed[rows, cols] + (1.0 - IMAGE_WEIGHT) * color
        canvas[rows.start, cols] = color
        canvas[rows, cols.start] = color
    labels = [f"{name} {count}" for name, count in zip(METHOD_NAMES, counts, strict=True)]
    return _with_legend(canvas, labels, [tuple(c) for c in METHOD_COLORS])


def heat_map(
    difference: bytes, width: int, height: int, channels: int, bit_depth: int
) -> Image.Image:
    """Shows the largest channel error of every pixel on a logarithmic scale
    up to the largest error in the image, so that a few large errors do not
    hide the many small ones. `difference` is compare_images' "difference"."""
    errors = np.frombuffer(difference, SAMPLE_TYPES[bit_depth]).reshape(height, width, channels)
    worst = errors.max(axis=2).astype(np.float64)
    span = math.log1p(max(float(worst.max()), 1.0))
    level = np.log1p(_shrink(worst, _scale(width, height), np.nanmax)) / span
    canvas = np.stack(
        [np.interp(level, _HEAT_STOPS, _HEAT_COLORS[:, c]) for c in range(3)], axis=2
    )
    ramp = np.linspace(0.0, 1.0, 5)
    labels = [f"{math.expm1(t * span):.0f}" for t in ramp]
    colors = [tuple(np.interp(t, _HEAT_STOPS, _HEAT_COLORS[:, c]) for c in range(3)) for t in ramp]
    return _with_legend(canvas, labels, colors)


def _scale(width: int, height: int) -> int:
    return max(1, _ceil(max(width, height), MAX_PICTURE_SIDE))


def _ceil(value: int, divisor: int) -> int:
    return -(-value // divisor)


def _shrink(plane: np.ndarray, scale: int, reduce: Callable[..., np.ndarray]) -> np.ndarray:
    """Reduces every scale x scale block to one value with a NaN-ignoring
    `reduce`, since edge blocks are padded with NaN."""
    if scale == 1:
        return plane
    h, w = plane.shape
    padded = np.full((_ceil(h, scale) * scale, _ceil(w, scale) * scale), np.nan)
    padded[:h, :w] = plane
    blocks = padded.reshape(padded.shape[0] // scale, scale, padded.shape[1] // scale, scale)
    return reduce(blocks, axis=(1, 3))


def _with_legend(
    canvas: np.ndarray, labels: Sequence[str], colors: Sequence[tuple[float, ...]]
) -> Image.Image:
    """Puts a strip of colored boxes with labels under the picture."""
    font = ImageFont.load_default()
    draw_probe = ImageDraw.Draw(Image.new("RGB", (1, 1)))
    widths = [math.ceil(draw_probe.textlength(text, font=font)) + 26 for text in labels]
    height, width = canvas.shape[:2]
    picture = Image.new("RGB", (max(width, sum(widths) + 4), height + _LEGEND_HEIGHT), "white")
    picture.paste(Image.fromarray(np.clip(np.rint(canvas), 0, 255).astype(np.uint8)), (0, 0))
    draw = ImageDraw.Draw(picture)
    x = 4
    for text, color, step in zip(labels, colors, widths, strict=True):
        top = height + 5
        draw.rectangle((x, top, x + 12, top + 12), fill=tuple(round(c) for c in color), outline="black")
        draw.text((x + 17, top), text, fill="black", font=font)
        x += step
    return picture
