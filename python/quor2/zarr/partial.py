"""Part of a stored chunk, for Zarr's partial decoding: the rectangle of the
chunk that a selection meets, and the chunk's head and the tiles of that
rectangle read through the store's byte ranges.

Zarr hands the codec a per-axis selection of one chunk: integers, slices,
integer or Boolean arrays, as its basic, orthogonal, coordinate, mask and
block indexing make them. The rows and columns they take span a rectangle;
only the tiles meeting it are read and decoded, and the selection is then
applied to that rectangle, so the samples are those of the whole chunk
indexed by the selection. Anything else is read as a whole chunk.

A part of a chunk costs the head in two reads and one read per merged
range of the tiles, the ranges of one chunk read at once, with the steps
quor2.open takes (quor2.plan): a chunk in a local folder (LocalStore) is
read as quor2.open reads a file; over HTTP and S3 (FsspecStore) the chunk is
read by quor2.remote, as quor2.open reads a URL: the fixed header's answer
states the object's size, reads end and retry as the storage options or
quor2.remote's defaults say, and the chunk is pinned by its first answer
(whole chunks too are read there, in one request); other stores are asked
the size once more. A store that can tell a size only
by reading the whole object (MemoryStore), and bytes already in memory (the
inner chunks of a shard), give the whole chunk, and only the rectangle's
tiles are decoded. A part of a chunk is decoded on the codec's worker
threads (a whole chunk on one thread, as Zarr decodes many at once), and
nothing read is kept after the read.

Failures are the in-memory decoder's, after the chunk's path, URL or key:
"s3://bucket/a.zarr/c/0/0: QUOR v2 tile checksum mismatch". Bytes that do
not come back as asked are checked as quor2.open checks them (see
quor2.sources), and a read that fails is a quor2.remote.RemoteError (an
OSError) naming the chunk's URL.
"""

from __future__ import annotations

import asyncio
import operator
import os
from collections.abc import Awaitable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
from zarr.abc.store import RangeByteRequest, Store
from zarr.core.common import concurrent_map
from zarr.core.config import config
from zarr.storage import FsspecStore, LocalStore, StorePath

from quor2 import codec, remote
from quor2.codec import Roi, Samples
from quor2.container import Header, parse_header
from quor2.options import SAMPLE_TYPES
from quor2.plan import NOT_QUO2, decoded, drive_async, head_steps, named_errors, region_steps
from quor2.reader import open as reader_open
from quor2.remote import RemoteError, RemoteObject
from quor2.sources import ByteRange, fitted, warn_range_ignored
from quor2.zarr.chunks import check_holds, decode_into

if TYPE_CHECKING:
    from zarr.abc.store import ByteGetter, SyncByteGetter
    from zarr.core.buffer import BufferPrototype
    from zarr.core.indexing import SelectorTuple


@dataclass(frozen=True)
class Window:
    """The rectangle of a chunk that a selection meets, and the selection
    counted from the rectangle's corner."""

    roi: Roi  # x, y, width, height
    selection: tuple[Any, ...]


def window(selection: SelectorTuple, shape: tuple[int, ...]) -> Window | None:
    """None for a selection that is not one of the kinds the module's text
    names on each axis, or that takes nothing."""
    if not isinstance(selection, tuple) or len(selection) != len(shape):
        return None
    rows, columns = _span(selection[0], shape[0]), _span(selection[1], shape[1])
    if rows is None or columns is None:
        return None
    (y0, y1, row_key), (x0, x1, column_key) = rows, columns
    return Window((x0, y0, x1 - x0, y1 - y0), (row_key, column_key, *selection[2:]))


def _span(key: object, length: int) -> tuple[int, int, Any] | None:
    """[first, last + 1) of the indices `key` takes on an axis of `length`,
    and `key` counted from `first`."""
    if isinstance(key, slice):
        taken = range(*key.indices(length))
        if not taken or taken.step < 0:
            return None
        return taken.start, taken[-1] + 1, slice(0, taken.stop - taken.start, taken.step)
    if isinstance(key, np.ndarray) and key.dtype == np.bool_:
        chosen = np.flatnonzero(key)
        if key.shape != (length,) or not chosen.size:
            return None
        first, end = int(chosen[0]), int(chosen[-1]) + 1
        return first, end, key[first:end]
    if isinstance(key, np.ndarray) and key.dtype.kind in "iu" and key.size:
        indices = key.astype(np.intp)
        indices = np.where(indices < 0, indices + length, indices)
        first, end = int(indices.min()), int(indices.max()) + 1
        return (first, end, indices - first) if 0 <= first and end <= length else None
    if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
        index = operator.index(key)
        index += length if index < 0 else 0
        return (index, index + 1, 0) if 0 <= index < length else None
    return None


async def read_selection(getter: ByteGetter, selection: SelectorTuple, shape: tuple[int, ...],
                         dtype: np.dtype[Any], prototype: BufferPrototype) -> npt.NDArray[Any] | None:
    """The samples of chunk[selection] for the chunk behind `getter`, of
    `shape` and `dtype`, reading what the module's text says; None for a
    chunk that is not stored."""
    if isinstance(getter, StorePath) and isinstance(getter.store, LocalStore):
        return await asyncio.to_thread(read_selection_sync, getter, selection, shape, dtype, prototype)
    part = window(selection, shape)
    chunk = StoredChunk(getter, prototype) if isinstance(getter, StorePath) else None
    if part is not None and not _whole(part, shape) and chunk is not None and chunk.tells_size:
        region = await _read_tiles(chunk, part.roi, dtype, shape)
        return None if region is None else _selected(region, part, shape, dtype)
    data = await chunk.whole() if chunk is not None else await _whole_bytes(getter, prototype)
    if data is None:
        return None
    return await asyncio.to_thread(_from_bytes, chunk_name(getter), data, selection, part, shape, dtype)


async def _whole_bytes(getter: ByteGetter, prototype: BufferPrototype) -> bytes | None:
    buffer = await getter.get(prototype)
    return None if buffer is None else buffer.to_bytes()


def read_selection_sync(getter: SyncByteGetter | StorePath, selection: SelectorTuple, shape: tuple[int, ...],
                        dtype: np.dtype[Any], prototype: BufferPrototype) -> npt.NDArray[Any] | None:
    """read_selection from a store that reads without an event loop (a
    local folder, memory, the inner chunks of a shard), on this thread."""
    part = window(selection, shape)
    file = _local_file(getter)
    if part is not None and not _whole(part, shape) and file is not None:
        region = _read_file(file, part.roi, dtype, shape)
        return None if region is None else _selected(region, part, shape, dtype)
    buffer = getter.get_sync(prototype=prototype)
    if buffer is None:
        return None
    return _from_bytes(chunk_name(getter), buffer.to_bytes(), selection, part, shape, dtype)


def _whole(part: Window, shape: tuple[int, ...]) -> bool:
    return part.roi == (0, 0, shape[1], shape[0])


def _selected(region: Samples, part: Window, shape: tuple[int, ...], dtype: np.dtype[Any]) -> npt.NDArray[Any]:
    """The part's selection of its decoded rectangle, (y, x, c) or (y, x)
    for one channel, as the chunk's type and axes."""
    samples = region.reshape(region.shape[:2] + shape[2:])
    selected: npt.NDArray[Any] = samples.astype(dtype, copy=False)[part.selection]
    return selected


def _from_bytes(name: str, data: bytes, selection: SelectorTuple, part: Window | None, shape: tuple[int, ...],
                dtype: np.dtype[Any]) -> npt.NDArray[Any]:
    """chunk[selection] of a chunk held whole: all of it decoded, or only
    the tiles meeting the part."""
    with named_errors(name, NOT_QUO2):
        if part is None or _whole(part, shape):
            whole: npt.NDArray[Any] = decode_into(data, dtype, shape)[selection]
            return whole
        _check_header(parse_header(data), dtype, shape)
        return _selected(codec.decode(data, part.roi).raster.pixels, part, shape, dtype)


def _read_file(path: str, roi: Roi, dtype: np.dtype[Any], shape: tuple[int, ...]) -> Samples | None:
    """A rectangle of a chunk stored as a file, read as quor2.open reads it;
    None for a chunk that is not stored."""
    try:
        reader = reader_open(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    with reader:
        with named_errors(reader.name, NOT_QUO2):
            check_holds((reader.height, reader.width, reader.channels), reader.dtype, dtype, shape)
        return reader.read_region(*roi)


def _local_file(getter: object) -> str | None:
    """The path of a chunk in a local folder."""
    if isinstance(getter, StorePath) and isinstance(getter.store, LocalStore):
        return os.fspath(getter.store.root / getter.path)
    return None


def chunk_name(getter: object) -> str:
    """What errors call a chunk: its path or URL, or its key in its store."""
    file = _local_file(getter)
    if file is not None:
        return file
    if isinstance(getter, StorePath):
        if isinstance(getter.store, FsspecStore):
            return str(getter.store.fs.unstrip_protocol(_fsspec_path(getter.store, getter.path)))
        return str(getter)
    coordinates = getattr(getter, "chunk_coords", None)  # an inner chunk of a shard
    return f"chunk {coordinates} of a shard" if coordinates is not None else type(getter).__name__


async def _read_tiles(chunk: StoredChunk, roi: Roi, dtype: np.dtype[Any], shape: tuple[int, ...]) -> Samples | None:
    """A rectangle of a stored chunk from its head and the tiles meeting
    it, read with quor2.open's steps; None for a chunk that is not stored."""
    try:
        head = await drive_async(head_steps(chunk.name, lambda header: _check_header(header, dtype, shape)), chunk)
    except FileNotFoundError:
        return None
    kept, pieces = await drive_async(region_steps(chunk.name, head.parsed, roi), chunk)
    return (await asyncio.to_thread(decoded, chunk.name, kept, pieces)).raster.pixels


def _check_header(header: Header, dtype: np.dtype[Any], shape: tuple[int, ...]) -> None:
    check_holds((header.height, header.width, header.channels), SAMPLE_TYPES[header.bit_depth], dtype, shape)


class StoredChunk:
    """One chunk's object in a Zarr store, read by byte ranges awaited on
    the store's event loop: over HTTP and S3 by quor2.remote, from other
    stores by their own calls. What comes back is checked as a Source
    checks it."""

    def __init__(self, path: StorePath, prototype: BufferPrototype) -> None:
        self.name = chunk_name(path)
        self._path = path
        self._prototype = prototype
        self._warned = False
        store = path.store
        self._remote: RemoteObject | None = None
        if isinstance(store, FsspecStore) and remote.speaks(store.fs):
            self._remote = RemoteObject(store.fs, _fsspec_path(store, path.path), self.name,
                                        remote.settings(store.fs))

    @property
    def tells_size(self) -> bool:
        """Whether the store tells an object's size without reading it all,
        as Store's own getsize does not."""
        return self._remote is not None or type(self._path.store).getsize is not Store.getsize

    async def start(self, length: int) -> tuple[bytes, int]:
        """As Source.start: the first `length` bytes and the object's size;
        FileNotFoundError for a missing object."""
        if self._remote is not None:
            data, size = await self._remote.start(length)
        else:
            size = await self._named(self._path.store.getsize(self._path.path))
            data = await self._get((0, min(length, size)))
        return fitted(0, min(length, size), data, size, self._warn_once), size

    async def read(self, ranges: Sequence[ByteRange], size: int) -> list[bytes]:
        """As Source.read: the bytes of each range, read at once."""
        limit = config.get("async.concurrency")
        if self._remote is not None:
            fetched = await self._remote.read(ranges, limit)
        else:
            fetched = await concurrent_map([(byte_range,) for byte_range in ranges], self._get, limit)
        return [fitted(offset, length, data, size, self._warn_once)
                for (offset, length), data in zip(ranges, fetched, strict=True)]

    async def whole(self) -> bytes | None:
        """The whole object in one read; None for a missing one."""
        try:
            if self._remote is not None:
                return await self._remote.whole()
            buffer = await self._named(self._path.get(self._prototype))
        except FileNotFoundError:
            return None
        return None if buffer is None else buffer.to_bytes()

    async def _get(self, byte_range: ByteRange) -> bytes:
        offset, length = byte_range
        if length == 0:  # a store refuses an empty range
            return b""
        buffer = await self._named(self._path.get(self._prototype, RangeByteRequest(offset, offset + length)))
        return b"" if buffer is None else buffer.to_bytes()

    async def _named[T](self, call: Awaitable[T]) -> T:
        try:
            return await call
        except (FileNotFoundError, ValueError):
            raise
        except Exception as error:
            raise RemoteError(self.name, remote.reason(error)) from error

    def _warn_once(self) -> None:
        if not self._warned:
            self._warned = True
            warn_range_ignored(self.name)


def _fsspec_path(store: FsspecStore, key: str) -> str:
    root = store.path.rstrip("/")
    return f"{root}/{key}" if root else key
