"""Where a container's bytes come from, for `quor2.open`: a file (positional
reads, never the whole file), bytes in memory, or any fsspec URL.

A source answers two calls. `start(length)` gives the object's first
`length` bytes and its size, in one request where the protocol tells the
size with the bytes (HTTP's Content-Range, S3's ContentRange) and in two
elsewhere. `read(ranges)` gives the bytes of several (offset, length)
ranges, read concurrently: fsspec's `cat_ranges`, or threads of `os.pread`
for a file whose ranges of one call come to FILE_THREADED_BYTES or more
(less is mostly a copy out of the page cache, cheaper than a handoff).

What comes back is checked, not trusted: a range that comes back short
raises `WrongLength`, as does one longer than asked for that is not the
whole object; a server that ignores Range and sends the whole object is
answered by slicing what was asked for out of it, with one
`RangeIgnoredWarning` per source. A source keeps no bytes it has read.
Sources pickle as what opens them again (a path, a URL and its storage
options, or the bytes), never as open handles.
"""

from __future__ import annotations

import os
import re
import threading
import warnings
import weakref
from collections.abc import Awaitable, Buffer, Callable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any

from quor2.distribution import needs_extra

ByteRange = tuple[int, int]  # offset, length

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
        return self._fitted(0, min(length, size), data, size), size

    def read(self, ranges: Sequence[ByteRange], size: int) -> list[bytes]:
        """The bytes of each range, all inside an object of `size` bytes."""
        if not ranges:
            return []
        return [self._fitted(offset, length, data, size)
                for (offset, length), data in zip(ranges, self._fetch(ranges), strict=True)]

    def reopen(self) -> Source:
        """A source of its own for the same object."""
        raise NotImplementedError

    def close(self) -> None:
        """Releases what the source holds open; reads fail after."""

    def _start(self, length: int) -> tuple[bytes, int]:
        raise NotImplementedError

    def _fetch(self, ranges: Sequence[ByteRange]) -> list[bytes]:
        raise NotImplementedError

    def _fitted(self, offset: int, length: int, data: bytes, size: int) -> bytes:
        if len(data) == length:
            return data
        if len(data) == size and offset + length <= size:
            self._warn_once()
            return data[offset:offset + length]
        raise WrongLength(offset, length, len(data))

    def _warn_once(self) -> None:
        with self._lock:
            warned, self._warned = self._warned, True
        if not warned:
            warnings.warn(f"{self.name}: the server ignored Range and sent the whole object; "
                          "only the bytes asked for are used", RangeIgnoredWarning, stacklevel=4)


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
    HTTP, s3fs for S3)."""

    def __init__(self, url: str, storage_options: Mapping[str, Any] | None = None) -> None:
        super().__init__(url)
        with needs_extra("remote", "fsspec"):
            import fsspec
        self._options = dict(storage_options or {})
        # A protocol whose package is missing fails here with fsspec's own
        # message, which names the package.
        self.fs, self.path = fsspec.core.url_to_fs(url, **self._options)
        self._sized_start = sized_start(self.fs)

    def __reduce__(self) -> tuple[Any, ...]:
        return FsspecSource, (self.name, self._options)

    def reopen(self) -> Source:
        return FsspecSource(self.name, self._options)

    def _start(self, length: int) -> tuple[bytes, int]:
        if self._sized_start is not None:
            import fsspec.asyn

            data, size = fsspec.asyn.sync(self.fs.loop, self._sized_start, self.fs, self.path, length)
            if size is not None:
                return data, size
        size = int(self.fs.size(self.path))
        return (self.fs.cat_file(self.path, 0, min(length, size)) if size else b""), size

    def _fetch(self, ranges: Sequence[ByteRange]) -> list[bytes]:
        starts = [offset for offset, _ in ranges]
        ends = [offset + length for offset, length in ranges]
        results = self.fs.cat_ranges([self.path] * len(ranges), starts, ends, on_error="return")
        for (offset, length), result in zip(ranges, results, strict=True):
            if isinstance(result, BaseException):
                raise OSError(f"{self.name}: cannot read {length} bytes at offset {offset}: {result}") from result
        return list(results)


_TOTAL = re.compile(r"bytes (?:\d+-\d+|\*)/(\d+)$")


def _total_of(content_range: str | None) -> int | None:
    """The object size that a Content-Range value states, if it states one."""
    match = _TOTAL.match(content_range or "")
    return int(match.group(1)) if match else None


SizedStart = Callable[[Any, str, int], Awaitable[tuple[bytes, int | None]]]


def sized_start(fs: Any) -> SizedStart | None:
    """How to read an object's first bytes and learn its size in one request
    on this fsspec filesystem (HTTP and S3), or None where it takes two."""
    protocols = (fs.protocol,) if isinstance(fs.protocol, str) else tuple(fs.protocol)
    return _http_start if "http" in protocols else _s3_start if "s3" in protocols else None


async def _http_start(fs: Any, url: str, length: int) -> tuple[bytes, int | None]:
    """One GET of the first bytes through the filesystem's own session and
    settings. A 200 answer is the whole object: its length is the size."""
    settings = dict(fs.kwargs)
    headers = dict(settings.pop("headers", None) or {})
    headers["Range"] = f"bytes=0-{length - 1}"
    session = await fs.set_session()
    async with session.get(fs.encode_url(url), headers=headers, **settings) as response:
        if response.status == 404:
            raise FileNotFoundError(url)
        if response.status == 416:  # an empty object has no byte 0
            return b"", _total_of(response.headers.get("Content-Range"))
        response.raise_for_status()
        data = await response.read()
        if response.status == 200:
            return data, len(data)
        return data, _total_of(response.headers.get("Content-Range"))


async def _s3_start(fs: Any, path: str, length: int) -> tuple[bytes, int | None]:
    """One GetObject of the first bytes; its ContentRange gives the size.
    An empty object refuses any range: the caller then asks for the size."""
    bucket, key, version = fs.split_path(path)
    extra = {"VersionId": version} if version else {}
    try:
        response = await fs._call_s3("get_object", Bucket=bucket, Key=key, Range=f"bytes=0-{length - 1}",
                                     **extra)
    except (FileNotFoundError, PermissionError):
        raise
    except OSError:
        return b"", None
    try:
        data: bytes = await response["Body"].read()
    finally:
        response["Body"].close()
    return data, _total_of(response.get("ContentRange"))


def source_for(given: str | os.PathLike[str] | Buffer,
               storage_options: Mapping[str, Any] | None = None) -> Source:
    """A path (str or PathLike), a URL (a str with "://" or fsspec's "::"
    chaining), or a bytes-like container."""
    if isinstance(given, str) and ("://" in given or "::" in given):
        return FsspecSource(given, storage_options)
    if storage_options:
        raise TypeError("storage_options apply to URLs, not to paths or bytes")
    if isinstance(given, (str, os.PathLike)):
        return FileSource(given)
    if isinstance(given, Buffer):
        return BytesSource(given)
    raise TypeError(f"quor2.open takes a path, a URL or bytes, not {type(given).__name__}")


__all__ = ["BytesSource", "FileSource", "FsspecSource", "RangeIgnoredWarning", "Source", "WrongLength",
           "source_for"]
