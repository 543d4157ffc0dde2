"""napari's reader of QUO2 files: one lazy image layer per file, or one
per channel.

The layer's data is the container as a Dask array in whole-tile blocks
(quor2.open's Reader.to_dask), so napari decodes only what it shows, and a
path or a URL opens alike (a URL reads only the head until then). A
colour photograph of 8 bits (3 or 4 channels) is one RGB layer, one
channel a grey layer, and other images one layer per channel
(channel_axis), named and coloured as quor2.channels shows channels.
Contrast limits come from the bit depth; for 16 bits, from the windows of
at most 4 x 4 tiles spread over the image, never from the whole of it.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from pathlib import PurePosixPath
from typing import Any
from urllib.parse import urlsplit

import numpy as np

import quor2
from quor2 import channels as shown
from quor2.options import FLAG_LOSSLESS
from quor2.reader import Reader

LayerData = tuple[Any, dict[str, Any], str]
# Contrast limits of 16-bit images come from up to this many tiles a side.
SAMPLED_TILES = 4


def get_reader(path: str | Sequence[str]) -> Callable[[str | Sequence[str]], list[LayerData]] | None:
    """`read` for one or more paths or URLs of QUO2 files, else None."""
    paths = [path] if isinstance(path, str) else list(path)
    if paths and all(isinstance(p, str) and is_quo2(p) for p in paths):
        return read
    return None


def is_quo2(path: str) -> bool:
    """Whether a path, or a URL's path (its query aside), names a .quo2 file."""
    return any(p.lower().endswith(".quo2") for p in (path, urlsplit(path).path))


def read(path: str | Sequence[str]) -> list[LayerData]:
    """The layers of each file, in order."""
    paths = [path] if isinstance(path, str) else list(path)
    return [layer for source in paths for layer in layers_of(source)]


def layers_of(source: str) -> list[LayerData]:
    """One image layer of `source`: RGB, grey, or split by channel."""
    with quor2.open(source) as reader:
        data = reader.to_dask()
        attributes: dict[str, Any] = {"metadata": {"quor2": description(reader)}}
        limits = contrast_limits(reader)
        name = PurePosixPath(urlsplit(source).path if "://" in source else source).stem or source
        if reader.channels in (3, 4) and reader.bit_depth == 8:
            return [(data, {**attributes, "name": name, "rgb": True, "contrast_limits": limits[0]}, "image")]
        if reader.channels == 1:
            return [(data, {**attributes, "name": name, "colormap": "gray", "contrast_limits": limits[0]}, "image")]
        names, colors = shown.names_and_colors(reader.channels)
        # An alpha channel would wash out the colours it goes with.
        visible = [label != shown.PHOTO_NAMES[3] for label in names]
        return [(data, {**attributes, "channel_axis": 2, "name": [f"{name}: {label}" for label in names],
                        "colormap": [f"#{color}" for color in colors], "contrast_limits": limits,
                        "visible": visible}, "image")]


def description(reader: Reader) -> dict[str, Any]:
    """What the head says, for the layer's metadata; the writer keeps the
    bit depth and the metadata block when the layer is saved again."""
    return {"source": reader.name, "width": reader.width, "height": reader.height, "channels": reader.channels,
            "bit_depth": reader.bit_depth, "tile_size": reader.tile_size,
            "lossless": bool(reader.flags & FLAG_LOSSLESS), "container_size": reader.container_size,
            "metadata": reader.metadata}


def contrast_limits(reader: Reader) -> list[tuple[int, int]]:
    """Each channel's limits: the bit depth's range, or for 16 bits the
    windows of sampled tiles."""
    if reader.bit_depth != 16:
        return [(0, (1 << reader.bit_depth) - 1)] * reader.channels
    return shown.windows(sampled_tiles(reader).T, reader.bit_depth)


def sampled_tiles(reader: Reader) -> np.ndarray:
    """(samples, channels) of at most SAMPLED_TILES x SAMPLED_TILES tiles,
    evenly spaced over the tile grid."""
    side = reader.tile_size
    rows = _spread(-(-reader.height // side))
    columns = _spread(-(-reader.width // side))
    pieces = [reader.read_region(x * side, y * side, min(side, reader.width - x * side),
                                 min(side, reader.height - y * side)).reshape(-1, reader.channels)
              for y in rows for x in columns]
    return np.concatenate(pieces)


def _spread(count: int) -> list[int]:
    return [int(i) for i in np.unique(np.linspace(0, count - 1, min(count, SAMPLED_TILES)).round())]
