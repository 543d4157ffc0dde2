"""Range reads of one object over HTTP(S) or S3 that end, retry what is
worth retrying, and notice an object replaced since its head was read.

Timeouts. `Timeout(connect, read)`: seconds to open a connection, and
seconds of silence a read may sit through: before the answer's headers and
between any two pieces of its body. A read that keeps sending is not cut
off. Defaults: 10 s to connect, 30 s of silence. A timeout is not retried:
it is what the caller agreed to wait.

Retries. `Retries(count, backoff, max_backoff, total)`: an answer 429, 500,
502, 503 or 504, or a connection refused, reset or closed before its body
ended, is tried again, up to `count` more times (default 3; 0 turns retries
off). Before try n+1 the read waits what the answer's Retry-After asks, or
else a random time up to backoff x 2^(n-1) seconds, at most max_backoff
(0.5 s and 10 s: waits of up to 0.5, 1 and 2 s). No try starts later than
`total` seconds (60) after the first. Range GETs change nothing, so trying
again is safe.

Over S3 these reads are GetObject calls made here, on a client whose
botocore retries are off (unless storage_options set them), so one policy
acts for both protocols; s3fs's own retry wrapper is not in the way.

Pinning. The first answer's validator is kept: its ETag, else its
Last-Modified, and always the object's size. Later reads ask the server to
answer only for that object (If-Match, or If-Unmodified-Since), and every
answer's validator and stated size are compared too, for servers that ignore
the condition. An object replaced since is reported as such
(`ObjectChanged`), not as damaged data; without any validator, a replaced
object of the same size is left to the tiles' CRC-32.

Every failure is a `RemoteError` (an OSError) whose text starts with the
URL: "https://host/a.quo2: HTTP 503 after 4 tries (bytes 26-1761)",
"...: timed out after 30 s waiting for data (bytes 26-1761)", "...: too
many redirects (bytes 0-25)", "...: changed since it was opened (bytes
1762-9000)". A missing object is FileNotFoundError.
"""

from __future__ import annotations

import asyncio
import email.utils
import errno
import os
import random
import time
from collections.abc import Awaitable, Callable, Coroutine, Sequence
from dataclasses import dataclass, replace
from typing import Any

ByteRange = tuple[int, int]  # offset, length

# What a server may answer when it is only busy or briefly unwell.
RETRIED_STATUSES = frozenset({429, 500, 502, 503, 504})


@dataclass(frozen=True)
class Timeout:
    """Seconds to connect, and seconds of silence a read may wait."""

    connect: float = 10.0
    read: float = 30.0

    def __post_init__(self) -> None:
        if not (self.connect > 0 and self.read > 0):
            raise ValueError(f"timeouts are seconds above 0, not {self.connect} and {self.read}")


@dataclass(frozen=True)
class Retries:
    """How often and how patiently a failed read is tried again."""

    count: int = 3
    backoff: float = 0.5
    max_backoff: float = 10.0
    total: float = 60.0

    def __post_init__(self) -> None:
        if self.count < 0 or self.backoff < 0 or self.max_backoff < 0 or self.total < 0:
            raise ValueError("retries take counts and seconds of 0 or more")


@dataclass(frozen=True)
class Settings:
    timeout: Timeout = Timeout()
    retries: Retries = Retries()


TimeoutLike = float | tuple[float, float] | Timeout
RetriesLike = int | Retries

_defaults = Settings()


def configure(*, timeout: TimeoutLike | None = None, retries: RetriesLike | None = None) -> Settings:
    """Sets the process's defaults, for reads not given their own (the Zarr
    codec's reads, the quor2 command); returns the previous ones."""
    global _defaults
    previous = _defaults
    _defaults = settings(None, timeout, retries)
    return previous


def settings(fs: Any, timeout: TimeoutLike | None = None, retries: RetriesLike | None = None) -> Settings:
    """The settings of reads through filesystem `fs` (None: none): those
    given here, else the timeouts the filesystem's own options set, else
    the process's defaults."""
    base = _defaults
    given = _timeout(timeout) if timeout is not None else _native_timeout(fs, base.timeout)
    count = replace(base.retries, count=retries) if isinstance(retries, int) else retries
    return Settings(given, count or base.retries)


def _timeout(value: TimeoutLike) -> Timeout:
    if isinstance(value, Timeout):
        return value
    if isinstance(value, tuple):
        return Timeout(*value)
    return Timeout(value, value)


def _native_timeout(fs: Any, default: Timeout) -> Timeout:
    """The timeouts a filesystem's storage options set: an aiohttp
    ClientTimeout's sock_connect and sock_read over HTTP, botocore's
    connect_timeout and read_timeout over S3."""
    if fs is None or not speaks(fs):
        return default
    if _is_s3(fs):
        config = fs.config_kwargs
        return Timeout(config.get("connect_timeout", default.connect), config.get("read_timeout", default.read))
    given = _http_timeout(fs)
    if given is None:
        return default
    return Timeout(given.sock_connect or given.connect or default.connect, given.sock_read or default.read)


def _http_timeout(fs: Any) -> Any:
    import aiohttp

    given = fs.kwargs.get("timeout", fs.client_kwargs.get("timeout"))
    return given if isinstance(given, aiohttp.ClientTimeout) else None


def _protocols(fs: Any) -> tuple[str, ...]:
    return (fs.protocol,) if isinstance(fs.protocol, str) else tuple(fs.protocol)


def _is_s3(fs: Any) -> bool:
    return "s3" in _protocols(fs)


def speaks(fs: Any) -> bool:
    """Whether reads through this fsspec filesystem are made here (HTTP
    and S3); others go through fsspec's own calls."""
    return "http" in _protocols(fs) or _is_s3(fs)


def for_reads(fs: Any, chosen: Settings) -> Any:
    """The filesystem to read through: over S3 one whose botocore client
    has the chosen timeouts and no retries of its own (fsspec keeps one
    instance per set of options); any other unchanged."""
    if not _is_s3(fs):
        return fs
    # Storage options that set botocore's retries keep them.
    config = {"retries": {"total_max_attempts": 1}, **fs.config_kwargs,
              "connect_timeout": chosen.timeout.connect, "read_timeout": chosen.timeout.read}
    if config == fs.config_kwargs:
        return fs
    return type(fs)(**{**fs.storage_options, "config_kwargs": config})


# --- errors ---------------------------------------------------------------------

class RemoteError(OSError):
    """A read of a remote object failed. `url`, `cause` (the text after the
    URL), `byte_range` (offset, length) and `status` (the last HTTP status,
    if any) say how."""

    def __init__(self, url: str, cause: str, byte_range: ByteRange | None = None, status: int | None = None) -> None:
        where = f" (bytes {_span(byte_range)})" if byte_range else ""
        super().__init__(f"{url}: {cause}{where}")
        self.url, self.cause, self.byte_range, self.status = url, cause, byte_range, status

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (self.url, self.cause, self.byte_range, self.status)


class RemoteTimeout(RemoteError, TimeoutError):
    """A connection or a read went silent for longer than its timeout."""


class ObjectChanged(RemoteError):
    """The object is not the one whose head was read; open it again
    (`Reader.reopen`) to read the new one."""


class ObjectMissing(RemoteError, FileNotFoundError):
    """No object at the URL (HTTP 404, S3 NoSuchKey)."""

    def __init__(self, url: str, cause: str = os.strerror(errno.ENOENT), byte_range: ByteRange | None = None,
                 status: int | None = None) -> None:
        super().__init__(url, cause, None, status)
        self.errno = errno.ENOENT


def reason(error: BaseException) -> str:
    """An error's text on one line (storage libraries may answer with an
    XML body or a list of attempts), or its type's name."""
    return " ".join(str(error).split()) or type(error).__name__


def _span(byte_range: ByteRange) -> str:
    offset, length = byte_range
    return f"{offset}-{offset + max(length, 1) - 1}"


class _Transient(Exception):
    """A failure worth trying again: `cause` in words, and what the
    server asked to wait, if it did."""

    def __init__(self, cause: str, status: int | None = None, retry_after: float | None = None) -> None:
        super().__init__(cause)
        self.cause, self.status, self.retry_after = cause, status, retry_after


class _Changed(Exception):
    """The answer is for another object than the one pinned."""


class _Missing(Exception):
    """There is no such object."""


class _TimedOut(Exception):
    def __init__(self, seconds: float, phase: str) -> None:
        super().__init__(f"timed out after {seconds:g} s {phase}")


class _Refused(Exception):
    """A final answer: `cause` in words, and the status if there was one."""

    def __init__(self, cause: str, status: int | None = None) -> None:
        super().__init__(cause)
        self.cause, self.status = cause, status


async def _with_retries[T](url: str, byte_range: ByteRange | None, retries: Retries,
                           attempt: Callable[[], Awaitable[T]]) -> T:
    """attempt() until it gives an answer, a final failure, or the retries
    are spent; every failure leaves as a RemoteError naming the range."""
    first = time.monotonic()
    tries = 0
    while True:
        tries += 1
        try:
            return await attempt()
        except _Transient as failure:
            wait = _wait(failure.retry_after, tries, retries)
            if tries > retries.count or time.monotonic() + wait - first > retries.total:
                after = f" after {tries} tries" if tries > 1 else ""
                raise RemoteError(url, failure.cause + after, byte_range, failure.status) from failure.__cause__
            await asyncio.sleep(wait)
        except _TimedOut as failure:
            raise RemoteTimeout(url, str(failure), byte_range) from failure.__cause__
        except _Changed:
            raise ObjectChanged(url, "changed since it was opened", byte_range) from None
        except _Missing:
            raise ObjectMissing(url) from None
        except _Refused as failure:
            raise RemoteError(url, failure.cause, byte_range, failure.status) from failure.__cause__


def _wait(retry_after: float | None, tries: int, retries: Retries) -> float:
    """Seconds before the next try: what the server asked, else a random
    share of the doubling backoff ("full jitter"), so that many readers
    turned away at once do not come back at once."""
    if retry_after is not None:
        return retry_after
    return random.uniform(0, min(retries.max_backoff, retries.backoff * 2 ** (tries - 1)))


def retry_after(value: str | None, now: float | None = None) -> float | None:
    """Seconds a Retry-After value asks to wait: a count of seconds or an
    HTTP date; None for no value or one that is neither."""
    if not value:
        return None
    if value.strip().isdigit():
        return float(value)
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return None
    return max(0.0, when.timestamp() - (time.time() if now is None else now))


# --- what pins an object ------------------------------------------------------------

@dataclass(frozen=True)
class Pin:
    """The object as its first answer showed it."""

    size: int
    etag: str | None = None
    last_modified: str | None = None

    def differs(self, size: int | None, etag: str | None, last_modified: str | None) -> bool:
        """Whether an answer stating these is about another object."""
        if size is not None and size != self.size:
            return True
        if self.etag and etag:
            return _opaque(etag) != _opaque(self.etag)
        return bool(self.last_modified and last_modified and last_modified != self.last_modified)


def _opaque(etag: str) -> str:
    return etag.removeprefix("W/")  # the weak comparison of RFC 9110


@dataclass(frozen=True)
class Answer:
    """The body of one range read, and what the answer says of the object."""

    data: bytes
    size: int | None  # None: not stated
    etag: str | None = None
    last_modified: str | None = None

    def pin(self, size: int) -> Pin:
        return Pin(size, self.etag, self.last_modified)


# --- one object ------------------------------------------------------------------------

class RemoteObject:
    """One object behind an fsspec HTTP or S3 filesystem, read by ranges
    with the settings given; `pin` is set by the first start()."""

    def __init__(self, fs: Any, path: str, name: str, chosen: Settings, pin: Pin | None = None) -> None:
        self.fs = for_reads(fs, chosen)
        self.path, self.name, self.settings, self.pin = path, name, chosen, pin
        self._get = _s3_get if _is_s3(fs) else _http_get

    async def start(self, length: int) -> tuple[bytes, int]:
        """The first `length` bytes and the object's size, pinning the
        object; the size is asked apart where the answer does not state it."""
        answer = await self._read((0, length), None)
        size = answer.size
        if size is None:
            try:
                size = int(await self.fs._size(self.path))
            except OSError:
                raise
            except Exception as error:
                raise RemoteError(self.name, reason(error)) from error
        self.pin = answer.pin(size)
        return answer.data, size

    async def read(self, ranges: Sequence[ByteRange], limit: int | None = None) -> list[bytes]:
        """The bytes of each range, read at once (at most `limit` at a time)."""
        gate = asyncio.Semaphore(limit or len(ranges) or 1)

        async def one(byte_range: ByteRange) -> bytes:
            async with gate:
                return (await self._read(byte_range, self.pin)).data

        return await gathered([one(byte_range) for byte_range in ranges])

    async def whole(self) -> bytes:
        """The whole object, in one read without a range."""
        return (await self._read(None, None)).data

    async def _read(self, byte_range: ByteRange | None, pin: Pin | None) -> Answer:
        if byte_range is not None and byte_range[1] == 0:
            return Answer(b"", None)

        async def attempt() -> Answer:
            try:
                answer = await self._get(self.fs, self.path, byte_range, pin, self.settings.timeout)
            except _Missing:
                if pin is not None:  # gone since it was opened
                    raise _Changed from None
                raise
            if pin is not None and pin.differs(answer.size, answer.etag, answer.last_modified):
                raise _Changed
            return answer

        return await _with_retries(self.name, byte_range, self.settings.retries, attempt)


async def gathered[T](jobs: Sequence[Coroutine[Any, Any, T]]) -> list[T]:
    """The results of all jobs, run at once; the first failure cancels the rest."""
    tasks = [asyncio.ensure_future(job) for job in jobs]
    try:
        return list(await asyncio.gather(*tasks))
    except BaseException:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        raise


# --- HTTP -----------------------------------------------------------------------------------

async def _http_get(fs: Any, url: str, byte_range: ByteRange | None, pin: Pin | None, timeout: Timeout) -> Answer:
    """One GET of a range (None: the whole object) through the filesystem's
    session and request options. A 200 answer is the whole object: its
    length is the size."""
    import aiohttp

    options = dict(fs.kwargs)
    options.pop("raise_for_status", None)  # the status is read here
    headers = dict(options.pop("headers", None) or {}) | _range(byte_range) | _conditions(pin)
    native = options.pop("timeout", None) or _http_timeout(fs)
    total = native if isinstance(native, (int, float)) else getattr(native, "total", None)
    limits = aiohttp.ClientTimeout(total=total, sock_connect=timeout.connect, sock_read=timeout.read)
    try:
        session = await fs.set_session()
        async with session.get(fs.encode_url(url), headers=headers, timeout=limits, raise_for_status=False,
                               **options) as response:
            return await _http_answer(response, byte_range)
    except aiohttp.TooManyRedirects:
        raise _Refused("too many redirects") from None
    except aiohttp.ConnectionTimeoutError as error:
        raise _TimedOut(timeout.connect, "connecting") from error
    except aiohttp.ServerTimeoutError as error:
        raise _TimedOut(timeout.read, "waiting for data") from error
    except TimeoutError as error:  # the total that storage options set
        raise _TimedOut(limits.total or 0, "in all") from error
    except (aiohttp.ClientConnectorDNSError, aiohttp.ClientSSLError) as error:  # trying again changes nothing
        raise _Refused(reason(error)) from error
    except (aiohttp.ClientConnectionError, aiohttp.ClientPayloadError) as error:
        raise _Transient(reason(error)) from error
    except aiohttp.ClientError as error:  # a URL aiohttp refuses, say
        raise _Refused(reason(error)) from error


def _range(byte_range: ByteRange | None) -> dict[str, str]:
    if byte_range is None:
        return {}
    offset, length = byte_range
    return {"Range": f"bytes={offset}-{offset + length - 1}"}


def _conditions(pin: Pin | None) -> dict[str, str]:
    """Headers that make a server refuse to answer for another object. A
    weak ETag never passes If-Match, so it is only compared."""
    if pin is None:
        return {}
    if pin.etag and not pin.etag.startswith("W/"):
        return {"If-Match": pin.etag}
    if pin.last_modified and not pin.etag:
        return {"If-Unmodified-Since": pin.last_modified}
    return {}


async def _http_answer(response: Any, byte_range: ByteRange | None) -> Answer:
    status = response.status
    if status == 404:
        raise _Missing
    if status == 412:
        raise _Changed
    if status == 416 and _at_start(byte_range):  # an empty object has no byte 0
        return Answer(b"", _total_of(response.headers.get("Content-Range")) or 0)
    if status in RETRIED_STATUSES:
        raise _Transient(f"HTTP {status}", status, retry_after(response.headers.get("Retry-After")))
    if status >= 400:
        raise _Refused(f"HTTP {status}", status)
    data = await response.read()
    size = len(data) if status == 200 else _total_of(response.headers.get("Content-Range"))
    return Answer(data, size, response.headers.get("ETag"), response.headers.get("Last-Modified"))


def _at_start(byte_range: ByteRange | None) -> bool:
    return byte_range is None or byte_range[0] == 0


def _total_of(content_range: str | None) -> int | None:
    """The object size that a Content-Range value states, if it states one."""
    if not content_range or "/" not in content_range:
        return None
    total = content_range.rsplit("/", 1)[1]
    return int(total) if total.isdigit() else None


# --- S3 ----------------------------------------------------------------------------------------

async def _s3_get(fs: Any, path: str, byte_range: ByteRange | None, pin: Pin | None, timeout: Timeout) -> Answer:
    """One GetObject of a range (None: the whole object) on the
    filesystem's client, made here so that its failures are retried here
    alone."""
    from botocore import exceptions  # type: ignore[import-untyped]  # botocore ships no types

    bucket, key, version = fs.split_path(path)
    request: dict[str, Any] = {"Bucket": bucket, "Key": key, **_range(byte_range),
                               **({"VersionId": version} if version else {}), **fs.req_kw}
    if pin is not None and pin.etag:
        request["IfMatch"] = pin.etag
    try:
        await fs.set_session()
        client = await fs.get_s3(bucket)
        response = await client.get_object(**fs._get_s3_method_kwargs(client.get_object, **request))
        try:
            data: bytes = await response["Body"].read()
        finally:
            response["Body"].close()
    except exceptions.ClientError as error:
        return _s3_refusal(error, byte_range)
    except exceptions.ConnectTimeoutError as error:
        raise _TimedOut(timeout.connect, "connecting") from error
    except exceptions.ReadTimeoutError as error:
        raise _TimedOut(timeout.read, "waiting for data") from error
    except (exceptions.EndpointConnectionError, exceptions.ConnectionClosedError,
            exceptions.ResponseStreamingError, exceptions.IncompleteReadError) as error:
        raise _Transient(reason(error)) from error
    except exceptions.BotoCoreError as error:  # no credentials, say
        raise _Refused(reason(error)) from error
    modified = response.get("LastModified")
    size = len(data) if byte_range is None else _total_of(response.get("ContentRange"))
    return Answer(data, size, response.get("ETag"), modified.isoformat() if modified else None)


def _s3_refusal(error: Any, byte_range: ByteRange | None) -> Answer:
    """What an S3 error answer means: a missing object, a changed one, an
    empty one, one worth trying again, or a final refusal."""
    meta = error.response.get("ResponseMetadata", {})
    status = meta.get("HTTPStatusCode")
    code = error.response.get("Error", {}).get("Code", "")
    if status == 404 or code in ("NoSuchKey", "NoSuchBucket"):
        raise _Missing from None
    if status == 412:
        raise _Changed
    if status == 416 and _at_start(byte_range):
        return Answer(b"", 0)
    cause = f"HTTP {status}" if status else str(error)
    if status in RETRIED_STATUSES or code in ("SlowDown", "Throttling", "RequestTimeout"):
        headers = meta.get("HTTPHeaders", {})
        raise _Transient(cause, status, retry_after(headers.get("retry-after"))) from error
    raise _Refused(f"{cause} {code}" if code else cause, status) from error


__all__ = ["ObjectChanged", "ObjectMissing", "Pin", "RemoteError", "RemoteObject", "RemoteTimeout", "Retries",
           "Settings", "Timeout", "configure", "settings"]
