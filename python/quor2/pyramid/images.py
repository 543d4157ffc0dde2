"""The image a pyramid is built from, as a lazy (y, x, c) Dask array.

Files are told apart by their first bytes: a QUO2 container is read through
`quor2.open` and a TIFF through tifffile's Zarr view, both region by region;
any other image `quor2.io.read_image` reads is read whole. A directory is a
Zarr array, and a URL a QUO2 container. Arrays in memory (NumPy, Dask,
Zarr, a `quor2.Reader` or a `Raster`) are taken as they are. Blocks are
rechunked to the pyramid's chunk side, so the first level's chunks each
come from one block.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import dask.array as da
import numpy as np
import tifffile
import zarr

from quor2 import codec
from quor2.codec import Raster
from quor2.io import read_image
from quor2.io.files import TIFF_MAGICS
from quor2.options import MAGIC, MAX_CHANNELS, bit_depth_for
from quor2.reader import Reader
from quor2.reader import open as open_reader

# Axes of a TIFF series that hold channels: samples of a pixel, or planes.
_CHANNEL_AXES = "SC"


@dataclass(frozen=True)
class SourceImage:
    name: str  # what messages call it: the path, or "the array"
    pixels: da.Array  # (y, x, c), blocks of the chunk side
    bit_depth: int


@contextlib.contextmanager
def open_image(source: Any, chunk: int, bit_depth: int | None = None) -> Iterator[SourceImage]:
    """The image at `source` for as long as the block runs (files stay open).
    Raises ValueError naming the source for an image QUO2 cannot hold; a
    missing file raises FileNotFoundError."""
    with contextlib.ExitStack() as stack:
        name = os.fspath(source) if isinstance(source, (str, os.PathLike)) else "the array"
        try:
            pixels, natural = _lazy(source, chunk, stack)
            yield SourceImage(name, *_checked(pixels, natural, bit_depth, chunk))
        except ValueError as error:
            reason = " ".join(str(error).split())
            for prefix in (f"cannot read {name}: ", f"{name}: "):  # the reader's own naming
                reason = reason.removeprefix(prefix)
            raise ValueError(f"cannot build a pyramid of {name}: {reason}") from None


def _lazy(source: Any, chunk: int, stack: contextlib.ExitStack) -> tuple[da.Array, int | None]:
    """The samples, and the bit depth the source states (None: the dtype's)."""
    if isinstance(source, (str, os.PathLike)):
        return _from_path(os.fspath(source), chunk, stack)
    if isinstance(source, Reader):
        return _container(source, chunk)
    if isinstance(source, Raster):
        return da.from_array(source.pixels), source.bit_depth
    if isinstance(source, zarr.Array):
        return da.from_zarr(source), None
    if isinstance(source, da.Array):
        return source, None
    return da.from_array(np.asarray(source)), None


def _from_path(path: str, chunk: int, stack: contextlib.ExitStack) -> tuple[da.Array, int | None]:
    if "://" in path and not os.path.exists(path):
        return _container(stack.enter_context(_open_url(path)), chunk)
    if Path(path).is_dir():
        found = zarr.open(path, mode="r")
        if not isinstance(found, zarr.Array):
            raise ValueError("it is a Zarr group; give the path of one of its arrays")
        return da.from_zarr(found), None
    with open(path, "rb") as file:
        magic = file.read(len(MAGIC))
    if magic == MAGIC:
        return _container(stack.enter_context(open_reader(path)), chunk)
    if magic[:4] in TIFF_MAGICS:
        return _from_tiff(path, stack), None
    raster = read_image(path)
    return da.from_array(raster.pixels), raster.bit_depth


def _open_url(url: str) -> Reader:
    try:
        return open_reader(url)
    except ValueError:
        raise
    except FileNotFoundError:
        raise ValueError("no such object") from None
    except Exception as error:  # a network or storage failure, in the library's own words
        raise ValueError(str(error) or type(error).__name__) from None


def _container(reader: Reader, chunk: int) -> tuple[da.Array, int]:
    # Blocks of whole source tiles, so that no tile is decoded twice where the sides allow it.
    blocks = chunk if chunk % reader.tile_size == 0 else None
    return reader.to_dask(blocks), reader.bit_depth


def _from_tiff(path: str, stack: contextlib.ExitStack) -> da.Array:
    """The first series at full resolution through tifffile's Zarr view, its
    channels (interleaved samples or planes) last."""
    tif = stack.enter_context(tifffile.TiffFile(path))
    axes = tif.series[0].axes
    array = da.from_zarr(zarr.open_array(tif.aszarr(series=0, level=0), mode="r"))
    keep = [i for i, axis in enumerate(axes) if axis in "YX" or array.shape[i] > 1]
    array = array[tuple(slice(None) if i in keep else 0 for i in range(len(axes)))]
    kept = "".join(axes[i] for i in keep)
    if kept in ("YX", "YXS"):
        interleaved: da.Array = array
        return interleaved
    if len(kept) == 3 and kept[0] in _CHANNEL_AXES and kept[1:] == "YX":
        planes: da.Array = array.transpose(1, 2, 0)
        return planes
    raise ValueError(f"its axes are {axes}; a pyramid is built of (y, x) or (y, x, channels) images")


def _checked(pixels: da.Array, natural: int | None, wanted: int | None,
             chunk: int) -> tuple[da.Array, int]:
    """(y, x, c) samples of a type QUO2 holds, in blocks of `chunk`, and their bit depth."""
    if pixels.ndim == 2:
        pixels = pixels[:, :, np.newaxis]
    if pixels.ndim != 3 or 0 in pixels.shape:
        raise ValueError(f"shape {pixels.shape} is not height x width [x channels]")
    depth = bit_depth_for(pixels.dtype, wanted or natural)
    height, width, channels = (int(n) for n in pixels.shape)
    if channels > MAX_CHANNELS:
        raise ValueError(f"QUO2 holds up to {MAX_CHANNELS} channels, not "
                         f"{codec.describe(width, height, channels, depth)}")
    if not pixels.dtype.isnative:
        pixels = pixels.astype(pixels.dtype.newbyteorder("="))
    return pixels.rechunk((chunk, chunk, -1)), depth
