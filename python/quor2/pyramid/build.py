"""Building a pyramid level by level, each from the one just written.

Level 0 is written from the source's blocks; level k + 1 is then computed
from level k as stored, read back in blocks of 2 x 2 chunks, each halved
into one chunk of the new level. So only a few chunks are in memory at a
time, however large the image, and a lossy pyramid's levels are means of
what the level before holds.
"""

from __future__ import annotations

import errno
import os
import sys
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import dask.array as da
import numpy as np
import zarr
from dask.base import tokenize
from tqdm import tqdm

from quor2.io.atomic import atomic_directory
from quor2.options import ENCODE_DEFAULTS, MAX_SIDE, PYRAMID_CHUNK, PYRAMID_TILE_SIZE
from quor2.pyramid.images import open_image
from quor2.pyramid.layout import create_level
from quor2.pyramid.levels import half, level_sizes
from quor2.pyramid.metadata import PixelSize, Unit, coarse_level, describe, ome_attributes, windows
from quor2.zarr import Quor2Codec


@dataclass(frozen=True)
class Pyramid:
    """What build_pyramid wrote."""

    path: Path
    shapes: tuple[tuple[int, ...], ...]  # each level's shape in `axes`
    bit_depth: int
    chunk: int
    axes: str = "cyx"  # t, c, z, y, x: those the image has, c always


def build_pyramid(source: Any, output: str | os.PathLike[str], *, quality: int | None = None,
                  preset: str = ENCODE_DEFAULTS["preset"], tile_size: int = PYRAMID_TILE_SIZE,
                  chunk: int = PYRAMID_CHUNK, bit_depth: int | None = None, progress: bool = True,
                  pixel_size: PixelSize | None = None, unit: Unit | None = None,
                  channel_names: Sequence[str] | None = None) -> Pyramid:
    """Writes the pyramid of `source` (see quor2.pyramid.images) to the new
    directory `output`, lossless unless a `quality` is given. `chunk` is the
    chunk side, whole tiles of `tile_size`. `pixel_size` (y's and x's, or a
    mapping of t, z, y, x to sizes), `unit` (every space axis', or a mapping)
    and `channel_names` override what the file says (see
    quor2.pyramid.metadata). The directory appears only when complete.
    Raises ValueError for options or images QUO2 refuses, naming the
    source, and FileExistsError if `output` exists."""
    serializer = Quor2Codec(lossless=quality is None, quality=quality or ENCODE_DEFAULTS["quality"],
                            preset=preset, tile_size=tile_size)
    if chunk <= 0 or chunk % tile_size or chunk > MAX_SIDE:
        raise ValueError(f"the chunk side must be a multiple of the tile size {tile_size} up to {MAX_SIDE}, "
                         f"not {chunk}")
    target = Path(output)
    if os.path.lexists(target):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), os.fspath(output))
    with open_image(source, chunk, bit_depth) as image:
        axes, shape = image.axes, tuple(int(n) for n in image.pixels.shape)
        extent = dict(zip(axes, shape, strict=True))
        description = describe(axes, extent["c"], image.c_extent, image.details, pixel_size, unit, channel_names)
        sizes = level_sizes(extent["y"], extent["x"], tile_size)
        shapes = tuple((*shape[:-2], h, w) for h, w in sizes)
        serializer = Quor2Codec(**{**serializer.options.config(), "bit_depth": image.bit_depth, "axes": axes})
        with atomic_directory(target) as building:
            group = zarr.create_group(building, zarr_format=3)
            levels = [create_level(group, k, axes, level_shape, image.pixels.dtype, chunk, serializer)
                      for k, level_shape in enumerate(shapes)]
            _write(image.pixels, levels[0], "level 0", progress)
            for k in range(1, len(levels)):
                _write(_halved(levels[k - 1], chunk), levels[k], f"level {k}", progress)
            measured = windows(levels[coarse_level(sizes)], axes, image.bit_depth)
            name = Path(image.name).name if isinstance(source, (str, os.PathLike)) else None
            group.update_attributes(ome_attributes(axes, len(levels), description, measured, image.bit_depth,
                                                   extent.get("z", 1), name))
    return Pyramid(target, shapes, image.bit_depth, chunk, axes)


def _halved(level: zarr.Array[Any], chunk: int) -> da.Array:
    """The next level from this one as stored: 2 x 2 chunks of one plane make one."""
    blocks = da.from_zarr(level, chunks=(*level.chunks[:-2], 2 * chunk, 2 * chunk))
    sides = tuple(tuple(-(-n // 2) for n in sizes) for sizes in blocks.chunks[-2:])
    halves: da.Array = da.map_blocks(half, blocks, chunks=(*blocks.chunks[:-2], *sides), dtype=blocks.dtype)
    return halves


def _write(blocks: da.Array, target: zarr.Array[Any], label: str, progress: bool) -> None:
    """Stores each block, which is one chunk of `target`, as one task, on
    this machine's threads; a bar counts the chunks, on a terminal only."""
    name = "quor2-pyramid-write-" + tokenize(blocks.name, str(target.store_path))
    with tqdm(total=blocks.npartitions, desc=label, unit="chunk", file=sys.stderr, dynamic_ncols=True,
              disable=None if progress else True) as bar:
        done = da.map_blocks(_write_block, blocks, target=target, written=bar.update, dtype=np.uint8,
                             chunks=tuple((1,) * len(sizes) for sizes in blocks.chunks),
                             meta=np.empty((0,) * blocks.ndim, np.uint8), name=name)
        # A pool of its own, shut down before an interrupt leaves here: Dask
        # does not wait for the blocks in flight, which would go on writing
        # chunks into the folder being removed.
        pool = ThreadPoolExecutor(os.cpu_count())
        try:
            done.compute(scheduler="threads", pool=pool)
        finally:
            pool.shutdown(cancel_futures=True)


def _write_block(block: np.ndarray, target: zarr.Array[Any], written: Callable[[int], object],
                 block_info: dict[Any, Any] | None = None) -> np.ndarray:
    assert block_info is not None
    target[tuple(slice(start, stop) for start, stop in block_info[0]["array-location"])] = block
    written(1)
    return np.ones((1,) * block.ndim, np.uint8)

