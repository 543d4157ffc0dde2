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
range of the tiles, the ranges of one chunk read at once, as quor2.open
reads them: a chunk in a local folder (LocalStore) is read as quor2.open
reads a file; through other stores the fixed header's answer also states
the object's size over HTTP and S3 (FsspecStore), and other stores are asked
the size once more (an fsspec info call). A store that can tell a size only
by reading the whole object (MemoryStore), and bytes already in memory (the
inner chunks of a shard), give the whole chunk, and only the rectangle's
tiles are decoded. A part of a chunk is decoded on the codec's worker
threads (a whole chunk on one thread, as Zarr decodes many at once), and
nothing read is kept after the read.

Failures are the in-memory decoder's, after the chunk's path, URL or key:
"s3://bucket/a.zarr/c/0/0: QUOR v2 tile checksum mismatch". Bytes that do
not come back as asked are checked as quor2.open checks them (see
quor2.sources).
"""

from __future__ import annotations

import asyncio
import operator
import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
from zarr.abc.store import RangeByteRequest, Store
from zarr.core.common import concurrent_map
from zarr.core.config import config
from zarr.storage import FsspecStore, LocalStore, StorePath

from quor2 import codec
from quor2.codec import Roi, Samples
from quor2.container import HEADER_SIZE, Header, parse_header
from quor2.options import SAMPLE_TYPES
from quor2.reader import MISSING_PAYLOAD, NOT_QUO2, TRUNCATED_HEAD, named_errors
from quor2.reader import open as reader_open
from quor2.sources import ByteRange, Source, sized_start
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
    if part is not None and not _whole(part, shape) and isinstance(getter, StorePath) and _tells_size(getter.store):
        region = await _read_tiles(StoredChunk(getter, prototype), part.roi, dtype, shape)
        return None if region is None else _selected(region, part, shape, dtype)
    buffer = await getter.get(prototype)
    if buffer is None:
        return None
    return await asyncio.to_thread(_from_bytes, chunk_name(getter), buffer.to_bytes(), selection, part, shape, dtype)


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
    """The part's selection of its decoded rectangle, as the chunk's type and axes."""
    samples = region if len(shape) == 3 else region[:, :, 0]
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
            check_holds(reader.shape, reader.dtype, dtype, shape)
        return reader.read_region(*roi)


def _local_file(getter: object) -> str | None:
    """The path of a chunk in a local folder."""
    if isinstance(getter, StorePath) and isinstance(getter.store, LocalStore):
        return os.fspath(getter.store.root / getter.path)
    return None


def _tells_size(store: Store) -> bool:
    """Whether a store tells an object's size without reading it all, as
    Store's own getsize does."""
    return type(store).getsize is not Store.getsize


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
    it, read as quor2.open reads them; None for a chunk that is not stored."""
    with named_errors(chunk.name, NOT_QUO2):
        started = await chunk.begin(HEADER_SIZE)
        if started is None:
            return None
        first, size = started
        header = parse_header(first)
        _check_header(header, dtype, shape)
    with named_errors(chunk.name, TRUNCATED_HEAD):
        rest = min(header.head_size, size) - len(first)
        head = first + b"".join(await chunk.fetch([(len(first), rest)] if rest > 0 else [], size))
        parsed = codec.parse_head(head, size)
    with named_errors(chunk.name, MISSING_PAYLOAD):
        ranges = codec.plan_region(parsed, roi)["ranges"]
        fetched = await chunk.fetch(ranges, size)
        pieces = [(offset, data) for (offset, _), data in zip(ranges, fetched, strict=True)]
        return (await asyncio.to_thread(codec.decode_pieces, parsed, pieces, roi)).raster.pixels


def _check_header(header: Header, dtype: np.dtype[Any], shape: tuple[int, ...]) -> None:
    check_holds((header.height, header.width, header.channels), SAMPLE_TYPES[header.bit_depth], dtype, shape)


class StoredChunk(Source):
    """One chunk's object in a Zarr store, read by byte ranges that are
    awaited on the store's event loop (the blocking start and read of a
    Source are not used); what comes back is checked as a Source checks it."""

    def __init__(self, path: StorePath, prototype: BufferPrototype) -> None:
        super().__init__(chunk_name(path))
        self._path = path
        self._prototype = prototype

    async def begin(self, length: int) -> tuple[bytes, int] | None:
        """As Source.start: the first `length` bytes and the object's size;
        None for a missing object."""
        store, key = self._path.store, self._path.path
        try:
            sized = await _sized_start(store, key, length)
            if sized is None:
                size = await store.getsize(key)
                sized = await self._get((0, min(length, size))), size
        except FileNotFoundError:
            return None
        data, size = sized
        return self._fitted(0, min(length, size), data, size), size

    async def fetch(self, ranges: Sequence[ByteRange], size: int) -> list[bytes]:
        """As Source.read: the bytes of each range, read at once."""
        fetched = await concurrent_map([(byte_range,) for byte_range in ranges], self._get,
                                       config.get("async.concurrency"))
        return [self._fitted(offset, length, data, size)
                for (offset, length), data in zip(ranges, fetched, strict=True)]

    async def _get(self, byte_range: ByteRange) -> bytes:
        offset, length = byte_range
        if length == 0:  # a store refuses an empty range
            return b""
        buffer = await self._path.get(self._prototype, RangeByteRequest(offset, offset + length))
        return b"" if buffer is None else buffer.to_bytes()


async def _sized_start(store: Store, key: str, length: int) -> tuple[bytes, int] | None:
    """The first bytes and the object's size in one request, as quor2.open
    reads them over HTTP and S3; None for other stores."""
    if not isinstance(store, FsspecStore):
        return None
    start = sized_start(store.fs)
    if start is None:
        return None
    data, size = await start(store.fs, _fsspec_path(store, key), length)
    return None if size is None else (data, size)


def _fsspec_path(store: FsspecStore, key: str) -> str:
    root = store.path.rstrip("/")
    return f"{root}/{key}" if root else key
