"""One large image, encoded and decoded block by block on Dask.

Tiles are coded independently of each other, and the color decorrelation
works pixel by pixel, so a block whose edges fall on the tile grid encodes to
exactly the tiles the whole image would have there, only with coordinates
relative to the block. Shifting them and writing them in raster order gives
the single-machine container byte for byte.
"""

from __future__ import annotations

import os
from typing import Any

import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.delayed import delayed
from distributed import Client

from quor2 import codec
from quor2.codec import TileEntry, as_raster
from quor2.dask.cluster import client_or_local
from quor2.options import SAMPLE_TYPES, bit_depth_for, encode_options

Tile = tuple[TileEntry, bytes]  # placed in the whole image, and its stored payload


def encode_large(
    array: Any, *, tile_size: int, client: Client | None = None, bit_depth: int | None = None,
    **options: Any,
) -> bytes:
    """Encodes a (height, width) or (height, width, channels) array of uint8
    or uint16 samples into the container encode_image would produce.

    `array` is a Dask array (a NumPy array is wrapped in one); its blocks are
    rechunked to whole tiles where they are not, and each block is encoded
    on a worker. `bit_depth` defaults to 8 for uint8 and 16 for uint16
    samples; `options` are the other keyword arguments of encode_image.
    Raises ValueError before any work for options or samples QUO2 refuses.
    """
    options = encode_options({**options, "tile_size": tile_size})
    metadata = options.pop("metadata")
    image = _as_3d(array)
    codec.check_shape(image.shape)
    depth = bit_depth_for(image.dtype, bit_depth)
    height, width, channels = (int(n) for n in image.shape)
    codec.check_size(width, height, channels, depth)
    blocks = _tile_aligned(image, tile_size)
    origins = [np.cumsum((0, *sizes[:-1])) for sizes in blocks.chunks[:2]]
    tasks = [
        delayed(encode_block, pure=True)(block, int(origins[0][i]), int(origins[1][j]), depth, options)
        for (i, j, _), block in np.ndenumerate(blocks.to_delayed())
    ]
    with client_or_local(client) as active:
        results = active.gather(active.compute(tasks))
    tiles = sorted((tile for _, block_tiles in results for tile in block_tiles),
                   key=lambda tile: (tile[0].y, tile[0].x))
    return codec.write_container(results[0][0], depth, channels, width, height, tile_size, metadata, tiles)


def encode_block(block: np.ndarray, y: int, x: int, bit_depth: int,
                 options: dict[str, Any]) -> tuple[int, list[Tile]]:
    """The task: the block's container flags and its tiles, placed in the whole image."""
    data, _ = codec.encode(as_raster(block, bit_depth), **options)
    info = codec.inspect(data)
    tiles = [(entry._replace(x=entry.x + x, y=entry.y + y), bytes(entry.payload(data))) for entry in info.entries]
    return info.flags, tiles


def _as_3d(given: Any) -> da.Array:
    array: da.Array = given if isinstance(given, da.Array) else da.from_array(np.asarray(given))
    if array.ndim == 2:
        array = array[:, :, np.newaxis]
    return array


def _tile_aligned(array: da.Array, tile_size: int) -> da.Array:
    """Every block but the last in each direction spans whole tiles; the
    channels are never split."""
    chunks: list[Any] = []
    for sizes in array.chunks[:2]:
        if all(size % tile_size == 0 for size in sizes[:-1]):
            chunks.append(sizes)
        else:
            chunks.append(max(1, round(max(sizes) / tile_size)) * tile_size)
    chunks.append(-1)
    if tuple(chunks[:2]) == array.chunks[:2] and len(array.chunks[2]) == 1:
        return array
    aligned: da.Array = array.rechunk(tuple(chunks))
    return aligned


def decode_large(data: bytes, *, chunks: Any, client: Client | None = None,
                 threads: int = 0) -> da.Array:
    """A (height, width, channels) Dask array of the container's samples,
    (height, width) for one channel.

    `chunks` sets the block height and width (an int, a pair, or Dask's
    per-axis sizes); each block is one region decode, run when that block is
    computed. With `client` the container is placed on its cluster once and
    the array computes there; without, the container travels inside the
    graph. Raises RuntimeError for a container whose header or index is bad.
    """
    data = bytes(data)
    info = codec.inspect(data)
    shape = codec.array_shape(info.height, info.width, info.channels)
    dtype = SAMPLE_TYPES[info.bit_depth]
    if isinstance(chunks, int):
        chunks = (chunks, chunks)
    blocks = da.core.normalize_chunks((*tuple(chunks)[:2], -1)[:len(shape)], shape, dtype=dtype)
    name = "quor2-decode-" + tokenize(data, blocks, threads)
    source = client.scatter(data) if client is not None else delayed(data, name=name + "-data")
    view: da.Array = da.map_blocks(_decode_block, source, threads, chunks=blocks, dtype=dtype,
                                   meta=np.empty((0,) * len(shape), dtype), name=name)
    return view


def _decode_block(data: bytes, threads: int, block_info: dict[Any, Any] | None = None) -> np.ndarray:
    assert block_info is not None
    (y0, y1), (x0, x1), *_ = block_info[None]["array-location"]
    return codec.given_out(codec.decode(data, roi=(x0, y0, x1 - x0, y1 - y0), threads=threads).raster.pixels)


class _NpyBlocks:
    """A .npy file that reads only the slices asked for, through a memory
    map opened in the process that reads; only the path is pickled."""

    def __init__(self, path: str) -> None:
        self.path = path
        header = np.load(path, mmap_mode="r")
        self.shape, self.dtype, self.ndim = header.shape, header.dtype, header.ndim

    def __getitem__(self, key: Any) -> np.ndarray:
        return np.array(np.load(self.path, mmap_mode="r")[key])


def open_npy(path: str | os.PathLike[str], chunks: Any) -> da.Array:
    """A Dask array over a .npy file that every worker can open by `path`."""
    blocks = _NpyBlocks(os.path.abspath(path))
    array: da.Array = da.from_array(blocks, chunks=chunks, meta=np.empty((0,) * blocks.ndim, blocks.dtype))
    return array
