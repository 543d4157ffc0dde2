"""A QUO2 container as a lazy Dask array of region reads (Reader.to_dask).

Blocks are whole tiles, so each block task fetches and decodes exactly the
tiles under it and no tile is read twice. The graph holds one copy of the
reader as a single key: pickled, it is the source's name (path, URL and
storage options, or the bytes of an in-memory container) and the head, so a
worker opens the source again, parses the head once and reads only its
blocks' tiles. Nothing else of the container travels.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.delayed import delayed

if TYPE_CHECKING:
    from quor2.reader import Reader

# The default block side in pixels, rounded down to whole tiles.
DEFAULT_SIDE = 2048


def block_sides(chunks: int | tuple[int, int] | None, tile_size: int) -> tuple[int, int]:
    """Rows and columns of a block: each a positive multiple of tile_size,
    or -1 for the whole axis. Raises ValueError for anything else."""
    if chunks is None:
        side = max(1, DEFAULT_SIDE // tile_size) * tile_size
        return side, side
    sides = tuple(chunks) if isinstance(chunks, (tuple, list)) else (chunks, chunks)
    if len(sides) != 2:
        raise ValueError(f"chunks is a block side or (rows, columns), not {chunks!r}")
    for side in sides:
        if isinstance(side, bool) or not isinstance(side, int) or not (side == -1 or
                                                                        (side > 0 and side % tile_size == 0)):
            raise ValueError(f"chunks must be whole tiles: multiples of the tile size {tile_size} "
                             f"(or -1 for a whole axis), not {side!r}")
    return sides[0], sides[1]


def reader_array(reader: Reader, chunks: int | tuple[int, int] | None) -> da.Array:
    rows, columns = block_sides(chunks, reader.tile_size)
    sides = (rows, columns, -1)[:reader.ndim]  # the channels, if any, in every block
    blocks = da.core.normalize_chunks(sides, reader.shape, dtype=reader.dtype)
    name = "quor2-read-" + tokenize(reader, blocks)
    source = delayed(reader.copy(), name=name + "-reader")
    array: da.Array = da.map_blocks(_read_block, source, chunks=blocks, dtype=reader.dtype,
                                    meta=np.empty((0,) * reader.ndim, reader.dtype), name=name)
    return array


def _read_block(reader: Reader, block_info: dict[Any, Any] | None = None) -> np.ndarray:
    assert block_info is not None
    (y0, y1), (x0, x1), *_ = block_info[None]["array-location"]
    return reader.read_region(x0, y0, x1 - x0, y1 - y0)
