"""`quor2.open`: a lazy reader of one QUO2 container, wherever it lies.

    with quor2.open("slide.quo2") as slide:            # or "https://...", "s3://...", bytes
        window = slide[1000:1512, 2000:2512]            # (512, 512, channels), only its tiles read
        red = slide[1000:1512, 2000:2512, 0]            # (512, 512)
        lazy = slide.to_dask()                          # whole-tile chunks, each reads its own tiles

A one-channel image is an array of shape (height, width), as tifffile and
imageio give grey images: `shape`, `read_region`, indexing and `to_dask`
leave the channel axis out. Code written for (height, width, channels)
keeps working: a third index picks the one channel (`slide[y0:y1, x0:x1,
0]` is (h, w), `slide[y0:y1, x0:x1, 0:1]` is (h, w, 1)). Every array read
is a new, writable one.

Opening reads the head (header, metadata and tile index) and nothing else:
the fixed header first, then the rest of the head, so two reads. Each
region read then fetches only the payloads of the tiles that meet it, as
the merged byte ranges the native planner gives, all ranges of one read at
once, and decodes them on worker threads. The reader keeps the head and no
payload; it is safe to share between threads, and closing it (or leaving
its `with` block) releases the file or nothing at all for other sources.

Every failure a container can cause (a head that is cut short or lies, a
payload that fails its CRC-32, a range that comes back short, a region
outside the image) raises ValueError with the in-memory decoder's message
after the source's name: "slide.quo2: QUOR v2 tile checksum mismatch". A
server that ignores Range is handled (see `quor2.sources`). Reads of a URL
end and retry as quor2.remote says (`timeout=`, `retries=`), and fail as a
quor2.remote.RemoteError, an OSError naming the URL; an object replaced
since the head was read fails as ObjectChanged, and `reopen()` reads the
new one. Malformed indices raise IndexError, as in NumPy.
"""

from __future__ import annotations

import hashlib
import operator
import os
import threading
from collections.abc import Buffer, Mapping
from types import EllipsisType, TracebackType
from typing import TYPE_CHECKING, Any, Self

import numpy as np

from quor2 import codec, plan
from quor2.codec import OperationToken, Samples, TileEntry
from quor2.distribution import needs_extra
from quor2.options import SAMPLE_TYPES
from quor2.plan import TRUNCATED_HEAD, named_errors
from quor2.remote import RetriesLike, TimeoutLike
from quor2.sources import Source, source_for

if TYPE_CHECKING:
    import dask.array as da

    from quor2.codec import RegionPlan

Index = int | slice | EllipsisType


def open(source: str | os.PathLike[str] | Buffer, *, storage_options: Mapping[str, Any] | None = None,
         timeout: TimeoutLike | None = None, retries: RetriesLike | None = None, threads: int = 0,
         max_gap: int = 0) -> Reader:
    """A reader of the container at `source`: a path, a URL that fsspec
    opens (storage_options go to its filesystem) or the container's bytes.
    For URLs, `timeout` is seconds to connect and seconds of silence a read
    may wait (one number for both, a (connect, read) pair or a
    quor2.remote.Timeout), and `retries` how often a failed read is tried
    again (a count, 0 for none, or a quor2.remote.Retries); unset, they
    come from the storage options or the defaults (see quor2.remote).
    `threads` is the decode's worker count (0: the codec's choice), and
    `max_gap` the longest run of unneeded bytes read through to join two
    ranges into one request (0: none). Reads the head at once."""
    given = source_for(source, storage_options, timeout=timeout, retries=retries)
    try:
        return Reader._from_source(given, threads=threads, max_gap=max_gap)
    except BaseException:
        given.close()
        raise


class Reader:
    """One container, read region by region; see the module's text."""

    def __init__(self, source: Source, head: bytes, container_size: int, *, threads: int = 0,
                 max_gap: int = 0, parsed: codec.ContainerHead | None = None) -> None:
        """Takes the head already read (quor2.open reads it); parses it
        unless `parsed` is that head parsed."""
        self._source = source
        self._head = head
        self._threads = threads
        self._max_gap = max_gap
        self._closed = False
        self._lock = threading.Lock()
        with named_errors(source.name, TRUNCATED_HEAD):
            self._parsed = parsed if parsed is not None else codec.parse_head(head, container_size)

    @classmethod
    def _from_source(cls, source: Source, *, threads: int, max_gap: int) -> Reader:
        head = plan.drive(plan.head_steps(source.name), source)
        return cls(source, head.data, head.size, threads=threads, max_gap=max_gap, parsed=head.parsed)

    # --- what the head says -------------------------------------------------

    @property
    def name(self) -> str:
        """The path or URL read ("<bytes>" for a container in memory)."""
        return self._source.name

    @property
    def shape(self) -> tuple[int, ...]:
        """(height, width) for one channel, else (height, width, channels)."""
        return codec.array_shape(self.height, self.width, self.channels)

    @property
    def ndim(self) -> int:
        return len(self.shape)

    @property
    def dtype(self) -> np.dtype[Any]:
        """uint8 for 8-bit images, little-endian uint16 for 10- and 16-bit ones."""
        return SAMPLE_TYPES[self.bit_depth]

    @property
    def width(self) -> int:
        return self._parsed.width

    @property
    def height(self) -> int:
        return self._parsed.height

    @property
    def channels(self) -> int:
        return self._parsed.channels

    @property
    def bit_depth(self) -> int:
        return self._parsed.bit_depth

    @property
    def tile_size(self) -> int:
        return self._parsed.tile_size

    @property
    def flags(self) -> int:
        return self._parsed.flags

    @property
    def metadata(self) -> bytes:
        return self._parsed.metadata

    @property
    def head(self) -> bytes:
        """The container's header, metadata and index, as read."""
        return self._head

    @property
    def container_size(self) -> int:
        """The container's length in bytes."""
        return self._parsed.container_size

    @property
    def entries(self) -> tuple[TileEntry, ...]:
        """The tile index: position, method, and where each payload lies."""
        return codec.entries(self._parsed)

    def plan(self, x: int, y: int, width: int, height: int) -> RegionPlan:
        """What read_region of this rectangle fetches after the head: the
        tiles it meets and the merged byte ranges of their payloads."""
        return plan.plan(self.name, self._parsed, (x, y, width, height), self._max_gap)

    # --- reading ------------------------------------------------------------

    def read_region(self, x: int, y: int, width: int, height: int, *,
                    token: OperationToken | None = None) -> Samples:
        """The (height, width, channels) samples of a rectangle inside the
        image, (height, width) for one channel, fetching only the tiles it
        meets. `token` reports the decode and can cancel it. Raises
        ValueError "<name>: ROI is outside image" for a rectangle that is
        empty or leaves the image."""
        return codec.given_out(self._samples((x, y, width, height), token))

    def __getitem__(self, key: Index | tuple[Index, ...]) -> Any:
        """NumPy's basic indexing over `shape`: integers and slices of step
        1, and for one channel a third index as the module's text says.
        Slices are clipped to the image as NumPy clips them; an integer
        outside the image, or rows or columns that select nothing, raise
        ValueError "<name>: ROI is outside image". An integer drops its
        axis, as in NumPy."""
        rows, columns, channels = _expanded(key, self.ndim)
        y0, y1 = _span(rows, self.height)
        x0, x1 = _span(columns, self.width)
        _check_channels(channels, self.channels)
        if y1 <= y0 or x1 <= x0:
            raise ValueError(f"{self.name}: ROI is outside image")
        block = self._samples((x0, y0, x1 - x0, y1 - y0), None)
        if channels is None:
            channels = 0 if self.channels == 1 else slice(None)
        picked = block[tuple(0 if isinstance(k, int) else slice(None) for k in (rows, columns)) + (channels,)]
        # Only what the key keeps is copied out of the decoder's bytes.
        return picked.copy() if isinstance(picked, np.ndarray) else picked

    def _samples(self, roi: codec.Roi, token: OperationToken | None) -> Samples:
        """The (height, width, channels) samples of a rectangle as decoded:
        a read-only view of the decoder's bytes."""
        self._check_open()
        kept, pieces = plan.drive(plan.region_steps(self.name, self._parsed, roi, self._max_gap), self._source)
        return plan.decoded(self.name, kept, pieces, threads=self._threads, token=token).raster.pixels

    def __array__(self, dtype: Any = None, copy: bool | None = None) -> Samples:
        """The whole image, read through read_region."""
        pixels = self.read_region(0, 0, self.width, self.height)
        return pixels if dtype is None else pixels.astype(dtype, copy=False)

    def to_dask(self, chunks: int | tuple[int, int] | None = None) -> da.Array:
        """A Dask array of `shape` whose blocks are read on demand, each
        fetching only its own tiles. `chunks` is a block side or (rows,
        columns), each a multiple of tile_size or -1 for the whole axis
        (others raise ValueError); the default is the largest multiple of
        tile_size up to 2048. The array holds a reader of its own, so it
        outlives this one; on a cluster each worker opens the source again
        and takes the head from the graph (see quor2.dask.regions)."""
        with needs_extra("dask", "dask", "distributed"):
            from quor2.dask.regions import reader_array
        return reader_array(self, chunks)

    def copy(self) -> Reader:
        """A reader of the same container with a source of its own and the
        head as read: no request, no parse. It reads the same object: one
        replaced since fails as this reader's reads do."""
        return Reader(self._source.reopen(), self._head, self.container_size, threads=self._threads,
                      max_gap=self._max_gap, parsed=self._parsed)

    def reopen(self) -> Reader:
        """A new reader of whatever object is at this reader's name now,
        its head read again: after ObjectChanged, the way to the new one."""
        source = self._source.latest()
        try:
            return Reader._from_source(source, threads=self._threads, max_gap=self._max_gap)
        except BaseException:
            source.close()
            raise

    # --- life ---------------------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Releases the source. Reads fail after; reads still running on
        other threads must end first."""
        with self._lock:
            self._closed = True
        self._source.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()

    def __reduce__(self) -> tuple[Any, ...]:
        # The source pickles as what opens it again; the head goes along,
        # so the receiving side reads nothing before its first region.
        return _restored, (self._source, self._head, self.container_size, self._threads, self._max_gap)

    def __dask_tokenize__(self) -> tuple[Any, ...]:
        return (Reader, self.name, self.container_size, hashlib.sha256(self._head).hexdigest(), self._threads,
                self._max_gap)

    def __repr__(self) -> str:
        state = " (closed)" if self._closed else ""
        return (f"<quor2 Reader {self.name}: {self.width} x {self.height}, {self.channels} channels, "
                f"{self.bit_depth}-bit, tiles of {self.tile_size}{state}>")

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(f"{self.name}: the reader is closed")


def _restored(source: Source, head: bytes, container_size: int, threads: int, max_gap: int) -> Reader:
    return Reader(source, head, container_size, threads=threads, max_gap=max_gap)


def _expanded(key: Index | tuple[Index, ...], ndim: int) -> tuple[int | slice, int | slice, int | slice | None]:
    """Rows, columns and channels (None: no channel index given) of a key
    for an image of `ndim` axes; an Ellipsis or missing axes take all."""
    keys = key if isinstance(key, tuple) else (key,)
    if sum(k is Ellipsis for k in keys) > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    if Ellipsis in keys:
        at = keys.index(Ellipsis)
        keys = keys[:at] + (slice(None),) * max(0, ndim - len(keys) + 1) + keys[at + 1:]
    if len(keys) > 3:
        raise IndexError(f"too many indices: at most 3 (rows, columns, channels), not {len(keys)}")
    rows, columns, *channels = (_index(k) for k in keys + (slice(None),) * max(0, 2 - len(keys)))
    return rows, columns, channels[0] if channels else None


def _index(key: object) -> int | slice:
    if isinstance(key, slice):
        if key.step not in (None, 1):
            raise IndexError(f"only slices of step 1 are read, not step {key.step}")
        return key
    if isinstance(key, (bool, np.bool_)):
        raise IndexError("only integers and slices are valid indices, not booleans")
    try:
        return operator.index(key)  # type: ignore[arg-type]
    except TypeError:
        raise IndexError(f"only integers, slices and '...' are valid indices, not {type(key).__name__}") from None


def _span(key: int | slice, size: int) -> tuple[int, int]:
    """[start, stop) of an axis; an integer outside it gives an empty span."""
    if isinstance(key, slice):
        start, stop, _ = key.indices(size)
        return start, max(start, stop)
    index = key + size if key < 0 else key
    return (index, index + 1) if 0 <= index < size else (0, 0)


def _check_channels(key: int | slice | None, channels: int) -> None:
    if isinstance(key, int) and not -channels <= key < channels:
        raise IndexError(f"index {key} is out of bounds for axis 2 with size {channels}")
