"""The image a pyramid is built from, as a lazy Dask array of axes t, c,
z, y, x (those that exist; c always), with what its file says about it.

Files are told apart by their first bytes: a QUO2 container is read through
`quor2.open` and a TIFF through tifffile's Zarr view, both region by region;
any other image `quor2.io.read_image` reads is read whole. A TIFF's first
series may be a stack (T, Z, a page axis) with channels (C, samples S), and
OME-TIFF and ImageJ files state pixel sizes, channel names and colours
(quor2.io.tiff). A directory is a Zarr array, and a URL a QUO2 container.
Arrays in memory (NumPy, Dask, Zarr, a `quor2.Reader` or a `Raster`) are
taken as they are, (y, x) or (y, x, c). Blocks are rechunked to one plane
and the pyramid's chunk side, so the first level's chunks each come from
one block.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from dataclasses import dataclass, field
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
from quor2.io.tiff import Details, Layout, details
from quor2.options import MAGIC, MAX_CHANNELS, bit_depth_for
from quor2.reader import Reader
from quor2.reader import open as open_reader


@dataclass(frozen=True)
class Found:
    """A source's samples in `axes` (STACK_ORDER letters, c always), the
    bit depth it states (None: its type's), and what its file says: the
    details, and how many of the channels are planes (C) each of how many
    samples (S): a photograph's red, green and blue are samples."""

    pixels: da.Array
    axes: str = "cyx"
    bit_depth: int | None = None
    details: Details = field(default_factory=Details)
    c_extent: int = 1

    @classmethod
    def interleaved(cls, pixels: da.Array, bit_depth: int | None = None) -> Found:
        """A (y, x) or (y, x, c) image."""
        if pixels.ndim == 2:
            pixels = pixels[:, :, np.newaxis]
        if pixels.ndim != 3:
            raise ValueError(f"shape {pixels.shape} is not height x width [x channels]")
        return cls(pixels.transpose(2, 0, 1), bit_depth=bit_depth)


@dataclass(frozen=True)
class SourceImage:
    name: str  # what messages call it: the path, or "the array"
    pixels: da.Array  # in `axes`, blocks of one plane and the chunk side
    axes: str
    bit_depth: int
    details: Details
    c_extent: int  # channel planes, each of `channels // c_extent` samples


@contextlib.contextmanager
def open_image(source: Any, chunk: int, bit_depth: int | None = None) -> Iterator[SourceImage]:
    """The image at `source` for as long as the block runs (files stay open).
    Raises ValueError naming the source for an image QUO2 cannot hold; a
    missing file raises FileNotFoundError."""
    with contextlib.ExitStack() as stack:
        name = os.fspath(source) if isinstance(source, (str, os.PathLike)) else "the array"
        try:
            found = _lazy(source, chunk, stack)
            pixels, depth = _checked(found, bit_depth, chunk)
            yield SourceImage(name, pixels, found.axes, depth, found.details, found.c_extent)
        except ValueError as error:
            reason = " ".join(str(error).split())
            for prefix in (f"cannot read {name}: ", f"{name}: "):  # the reader's own naming
                reason = reason.removeprefix(prefix)
            raise ValueError(f"cannot build a pyramid of {name}: {reason}") from None


def _lazy(source: Any, chunk: int, stack: contextlib.ExitStack) -> Found:
    if isinstance(source, (str, os.PathLike)):
        return _from_path(os.fspath(source), chunk, stack)
    if isinstance(source, Reader):
        return _container(source, chunk)
    if isinstance(source, Raster):
        return Found.interleaved(da.from_array(source.pixels), source.bit_depth)
    if isinstance(source, zarr.Array):
        return Found.interleaved(da.from_zarr(source))
    if isinstance(source, da.Array):
        return Found.interleaved(source)
    return Found.interleaved(da.from_array(np.asarray(source)))


def _from_path(path: str, chunk: int, stack: contextlib.ExitStack) -> Found:
    if "://" in path and not os.path.exists(path):
        return _container(stack.enter_context(_open_url(path)), chunk)
    if Path(path).is_dir():
        found = zarr.open(path, mode="r")
        if not isinstance(found, zarr.Array):
            raise ValueError("it is a Zarr group; give the path of one of its arrays")
        return Found.interleaved(da.from_zarr(found))
    with open(path, "rb") as file:
        magic = file.read(len(MAGIC))
    if magic == MAGIC:
        return _container(stack.enter_context(open_reader(path)), chunk)
    if magic[:4] in TIFF_MAGICS:
        return _from_tiff(path, stack)
    raster = read_image(path)
    return Found.interleaved(da.from_array(raster.pixels), raster.bit_depth)


def _open_url(url: str) -> Reader:
    try:
        return open_reader(url)
    except ValueError:
        raise
    except FileNotFoundError:
        raise ValueError("no such object") from None
    except Exception as error:  # a network or storage failure, in the library's own words
        raise ValueError(str(error) or type(error).__name__) from None


def _container(reader: Reader, chunk: int) -> Found:
    # Blocks of whole source tiles, so that no tile is decoded twice where the sides allow it.
    blocks = chunk if chunk % reader.tile_size == 0 else None
    return Found.interleaved(reader.to_dask(blocks), reader.bit_depth)


def _from_tiff(path: str, stack: contextlib.ExitStack) -> Found:
    """The first series at full resolution through tifffile's Zarr view."""
    tif = stack.enter_context(tifffile.TiffFile(path))
    series = tif.series[0]
    layout = Layout.of(series.axes, series.shape)
    array = da.from_zarr(zarr.open_array(tif.aszarr(series=0, level=0), mode="r"))
    return Found(layout.apply(array), layout.axes, None, details(tif, layout), layout.c_extent)


def _checked(found: Found, wanted: int | None, chunk: int) -> tuple[da.Array, int]:
    """Samples of a type QUO2 holds, in blocks of one plane and `chunk`,
    and their bit depth."""
    pixels = found.pixels
    if 0 in pixels.shape:
        raise ValueError(f"shape {pixels.shape} is not height x width [x channels]")
    depth = bit_depth_for(pixels.dtype, wanted or found.bit_depth)
    channels, height, width = (int(pixels.shape[found.axes.index(a)]) for a in "cyx")
    if channels > MAX_CHANNELS:
        raise ValueError(f"QUO2 holds up to {MAX_CHANNELS} channels, not "
                         f"{codec.describe(width, height, channels, depth)}")
    if not pixels.dtype.isnative:
        pixels = pixels.astype(pixels.dtype.newbyteorder("="))
    sides = {"t": 1, "c": -1, "z": 1, "y": chunk, "x": chunk}
    return pixels.rechunk(tuple(sides[a] for a in found.axes)), depth
