"""Where a container's bytes come from, for `quor2.open`: a file (positional
reads, never the whole file), bytes in memory, or any fsspec URL.

A source answers two calls. `start(length)` gives the object's first
`length` bytes and its size, in one request where the protocol tells the
size with the bytes (HTTP's Content-Range, S3's ContentRange) and in two
elsewhere. `read(ranges)` gives the bytes of several (offset, length)
ranges, read concurrently: by quor2.remote over HTTP and S3 (timeouts,
retries, and the object pinned by its first answer), fsspec's `cat_ranges`
for other URLs, or threads of `os.pread` for a file whose ranges of one
call come to FILE_THREADED_BYTES or more (less is mostly a copy out of the
page cache, cheaper than a handoff). A failure to read a URL is a
quor2.remote.RemoteError, an OSError whose text starts with the URL.

What comes back is checked, not trusted: a range that comes back short
raises `WrongLength`, as does one longer than asked for that is not the
whole object; a server that ignores Range and sends the whole object is
answered by slicing what was asked for out of it, with one
`RangeIgnoredWarning` per source. A source keeps no bytes it has read.
Sources pickle as what opens them again (a path, a URL with its storage
options, settings and pin, or the bytes), never as open handles.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import threading
import warnings
import weakref
from collections.abc import Buffer, Callable, Coroutine, Iterator, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any, TypeGuard

from quor2 import remote
from quor2.distribution import needs_extra
from quor2.remote import ByteRange, Pin, RemoteError, RemoteObject, RetriesLike, Settings, TimeoutLike

# Reads of one call that run at once against a file.
FILE_READ_THREADS = 8
# Below this many bytes in one call a file's ranges are read in turn: three
# cached ranges of a 512² region (712 KB) took 0.05-0.2 ms in turn and
# 0.2-0.4 ms handed to threads.
FILE_THREADED_BYTES = 4 << 20


class RangeIgnoredWarning(UserWarning):
    """A server sent the whole object instead of the range asked for."""


class WrongLength(ValueError):
    """Not the bytes asked for came back: fewer (though the object holds
    them), or more without being the whole object."""

    def __init__(self, offset: int, length: int, received: int) -> None:
        if received < length:
            super().__init__(f"{received} of the {length} bytes at offset {offset} arrived")
        else:
            super().__init__(f"{received} bytes arrived for the {length} at offset {offset}")


def fitted(offset: int, length: int, data: bytes, size: int, whole_sent: Callable[[], None]) -> bytes:
    """The `length` bytes at `offset` out of what came back for them: the
    bytes themselves, or cut out of the whole object where a server sent
    all of it (calling `whole_sent`); WrongLength for anything else."""
    if len(data) == length:
        return data
    if len(data) == size and offset + length <= size:
        whole_sent()
        return data[offset:offset + length]
    raise WrongLength(offset, length, len(data))


class Source:
    """The bytes of one object, read by range. `name` (a path or URL) is
    what error messages name."""

    def __init__(self, name: str) -> None:
        self.name = name
        self._warned = False
        self._lock = threading.Lock()

    def start(self, length: int) -> tuple[bytes, int]:
        """The first `length` bytes (all of them if the object is shorter)
        and the object's size."""
        data, size = self._start(length)
        return fitted(0, min(length, size), data, size, self.warn_once), size

    def read(self, ranges: Sequence[ByteRange], size: int) -> list[bytes]:
        """The bytes of each range, all inside an object of `size` bytes."""
        if not ranges:
            return []
        return [fitted(offset, length, data, size, self.warn_once)
                for (offset, length), data in zip(ranges, self._fetch(ranges), strict=True)]

    def reopen(self) -> Source:
        """A source of its own for the same object."""
        raise NotImplementedError

    def latest(self) -> Source:
        """A source of its own for the object now at this name, which may
        have been replaced since this source first read."""
        return self.reopen()

    def close(self) -> None:
        """Releases what the source holds open; reads fail after."""

    def _start(self, length: int) -> tuple[bytes, int]:
        raise NotImplementedError

    def _fetch(self, ranges: Sequence[ByteRange]) -> list[bytes]:
        raise NotImplementedError

    def warn_once(self) -> None:
        """Says once per source that a server ignored Range."""
        with self._lock:
            warned, self._warned = self._warned, True
        if not warned:
            warn_range_ignored(self.name)


def warn_range_ignored(name: str) -> None:
    warnings.warn(f"{name}: the server ignored Range and sent the whole object; only the bytes asked for are used",
                  RangeIgnoredWarning, stacklevel=5)


class FileSource(Source):
    """A local file, read with os.pread; the descriptor closes with close()
    or when the source is garbage collected."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        super().__init__(os.fspath(path))
        self._path = os.path.abspath(path)  # opened again elsewhere, maybe from another folder
        fd = os.open(path, os.O_RDONLY)
        self._fd = fd
        self._close = weakref.finalize(self, os.close, fd)

    def __reduce__(self) -> tuple[Any, ...]:
        return FileSource, (self._path,)

    def reopen(self) -> Source:
        return FileSource(self._path)

    def close(self) -> None:
        self._close()

    def _start(self, length: int) -> tuple[bytes, int]:
        size = os.fstat(self._fd).st_size
        return self._pread((0, min(length, size))), size

    def _fetch(self, ranges: Sequence[ByteRange]) -> list[bytes]:
        if len(ranges) == 1 or sum(length for _, length in ranges) < FILE_THREADED_BYTES:
            return [self._pread(byte_range) for byte_range in ranges]
        return list(_file_pool().map(self._pread, ranges))

    def _pread(self, byte_range: ByteRange) -> bytes:
        offset, length = byte_range
        if not self._close.alive:
            raise ValueError("the reader is closed")
        data = os.pread(self._fd, length, offset)
        # One call may return less (past 2 GiB, or a file cut short meanwhile).
        while len(data) < length:
            more = os.pread(self._fd, length - len(data), offset + len(data))
            if not more:
                break
            data += more
        return data


_pool: ThreadPoolExecutor | None = None
_pool_lock = threading.Lock()


def _file_pool() -> ThreadPoolExecutor:
    """One pool for the file reads of every source: its threads hold nothing
    of a reader between calls."""
    global _pool
    with _pool_lock:
        if _pool is None:
            _pool = ThreadPoolExecutor(FILE_READ_THREADS, thread_name_prefix="quor2-pread")
        return _pool


class BytesSource(Source):
    """A container in memory (bytes or any contiguous buffer), not copied."""

    def __init__(self, data: Buffer) -> None:
        super().__init__("<bytes>")
        self._data = data if isinstance(data, bytes) else memoryview(data).cast("B")

    def __reduce__(self) -> tuple[Any, ...]:
        return BytesSource, (bytes(self._data),)

    def reopen(self) -> Source:
        return BytesSource(self._data)

    def _start(self, length: int) -> tuple[bytes, int]:
        return bytes(self._data[:length]), len(self._data)

    def _fetch(self, ranges: Sequence[ByteRange]) -> list[bytes]:
        return [bytes(self._data[offset:offset + length]) for offset, length in ranges]


class FsspecSource(Source):
    """Any fsspec URL: http(s)://, s3://, memory://, gs://, ... with its
    storage options. Needs the extra "remote" (fsspec, and aiohttp for
    HTTP, s3fs for S3). HTTP and S3 are read by quor2.remote (timeouts,
    retries, the object pinned by its first answer); other protocols by
    fsspec's own calls, their failures named as quor2.remote names them."""

    def __init__(self, url: str, storage_options: Mapping[str, Any] | None = None, *,
                 timeout: TimeoutLike | None = None, retries: RetriesLike | None = None,
                 pin: Pin | None = None) -> None:
        super().__init__(url)
        with needs_extra("remote", "fsspec"):
            import fsspec
        self._options = dict(storage_options or {})
        # A protocol whose package is missing fails here with fsspec's own
        # message, which names the package.
        fs, self.path = fsspec.core.url_to_fs(url, **self._options)
        self.settings = remote.settings(fs, timeout, retries)
        self.fs = remote.for_reads(fs, self.settings)  # fsspec makes no client before the first call
        self._remote = RemoteObject(self.fs, self.path, url, self.settings, pin) if remote.speaks(self.fs) else None

    def __reduce__(self) -> tuple[Any, ...]:
        return _fsspec_source, (self.name, self._options, self.settings, self._pin())

    def reopen(self) -> Source:
        return _fsspec_source(self.name, self._options, self.settings, self._pin())

    def latest(self) -> Source:
        return _fsspec_source(self.name, self._options, self.settings, None)

    def _pin(self) -> Pin | None:
        return None if self._remote is None else self._remote.pin

    def _start(self, length: int) -> tuple[bytes, int]:
        if self._remote is not None:
            return self._run(self._remote.start, length)
        with self._named():
            size = int(self.fs.size(self.path))
            return (self.fs.cat_file(self.path, 0, min(length, size)) if size else b""), size

    def _fetch(self, ranges: Sequence[ByteRange]) -> list[bytes]:
        if self._remote is not None:
            return self._run(self._remote.read, ranges)
        starts = [offset for offset, _ in ranges]
        ends = [offset + length for offset, length in ranges]
        results = self.fs.cat_ranges([self.path] * len(ranges), starts, ends, on_error="return")
        for byte_range, result in zip(ranges, results, strict=True):
            if isinstance(result, BaseException):
                raise RemoteError(self.name, remote.reason(result), byte_range) from result
        return list(results)

    def _run[T](self, read: Callable[..., Coroutine[Any, Any, T]], *args: Any) -> T:
        """A read of the remote object, run on its filesystem's event loop
        (not through fsspec's sync, which would turn a RemoteTimeout into
        its own FSTimeoutError)."""
        assert self._remote is not None
        future = asyncio.run_coroutine_threadsafe(read(*args), self._remote.fs.loop)
        try:
            return future.result()
        except BaseException:
            future.cancel()  # an interrupt ends the read too
            raise

    @contextlib.contextmanager
    def _named(self) -> Iterator[None]:
        try:
            yield
        except FileNotFoundError:
            raise
        except Exception as error:
            raise RemoteError(self.name, remote.reason(error)) from error


def _fsspec_source(url: str, options: Mapping[str, Any], chosen: Settings, pin: Pin | None) -> FsspecSource:
    return FsspecSource(url, options, timeout=chosen.timeout, retries=chosen.retries, pin=pin)


def is_url(given: object) -> TypeGuard[str]:
    """Whether quor2.open reads `given` as a URL: a str with "://" or fsspec's "::" chaining."""
    return isinstance(given, str) and ("://" in given or "::" in given)


def source_for(given: str | os.PathLike[str] | Buffer, storage_options: Mapping[str, Any] | None = None, *,
               timeout: TimeoutLike | None = None, retries: RetriesLike | None = None) -> Source:
    """A path (str or PathLike), a URL (a str with "://" or fsspec's "::"
    chaining), or a bytes-like container. `timeout` and `retries` apply to
    URLs (see quor2.remote); files and bytes have nothing to wait for."""
    if is_url(given):
        return FsspecSource(given, storage_options, timeout=timeout, retries=retries)
    if storage_options:
        raise TypeError("storage_options apply to URLs, not to paths or bytes")
    if isinstance(given, (str, os.PathLike)):
        return FileSource(given)
    if isinstance(given, Buffer):
        return BytesSource(given)
    raise TypeError(f"quor2.open takes a path, a URL or bytes, not {type(given).__name__}")


__all__ = ["ByteRange", "BytesSource", "FileSource", "FsspecSource", "RangeIgnoredWarning", "Source", "WrongLength",
           "fitted", "is_url", "source_for", "warn_range_ignored"]
