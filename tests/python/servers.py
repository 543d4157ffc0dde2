"""Real servers on 127.0.0.1 that count what reaches them, for the tests
and for benchmarks (import this file; it needs no pytest).

    with HttpServer(folder) as http:          # the files of `folder`
        url = http.url("image.quo2")          # Range honoured (aiohttp's static file responses)
        http.url("image.quo2", "ignore-range")          # 200 and the whole file, whatever Range says
        http.url("image.quo2", "short", start=2266)     # ranges from byte 2266 on: half their bytes
        http.url("image.quo2", "long")                  # each range and 7 bytes more
        http.url("a.zarr/zarr.json")          # names may hold folders
        http.traffic.reset(); ...; http.traffic.requests, http.traffic.bytes_sent, http.traffic.log

    with S3Server() as s3:                    # moto's S3 behind a counting proxy
        s3.put("bucket", "image.quo2", data)  # the bucket is made in us-east-1 as needed
        fsspec.open("s3://bucket/image.quo2", **s3.storage_options)
        s3.traffic ...

Each server runs its aiohttp application on an event loop in a thread of
its own and takes a free port. `traffic` counts every request that reached
it, and the body bytes of its answers (a HEAD answer sends none), taken from
each answer's Content-Length as it goes out; the routes here always state
it. Uploads through `put` go to moto directly and are not counted.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import hashlib
import logging
import re
import threading
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import boto3
from aiohttp import ClientSession, web
from moto.server import ThreadedMotoServer

HOST = "127.0.0.1"
KEY, SECRET, REGION = "testing", "testing", "us-east-1"
_RANGE = re.compile(r"bytes=(\d+)-(\d*)$")
LONG_BY = 7  # bytes the "long" route adds after each range


@dataclass(frozen=True)
class Request:
    method: str
    path: str
    range: str | None  # the Range header as sent
    status: int
    sent: int  # body bytes of the answer


class Traffic:
    """What reached one server, safe to read from any thread."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._log: list[Request] = []

    def record(self, request: Request) -> None:
        with self._lock:
            self._log.append(request)

    def reset(self) -> None:
        with self._lock:
            self._log.clear()

    @property
    def log(self) -> list[Request]:
        with self._lock:
            return list(self._log)

    @property
    def requests(self) -> int:
        return len(self.log)

    @property
    def bytes_sent(self) -> int:
        return sum(request.sent for request in self.log)


class AppServer:
    """An aiohttp application served on 127.0.0.1 from a thread of its own,
    counting its traffic. A context manager; start() and stop() also work."""

    def __init__(self, app: web.Application) -> None:
        self.traffic = Traffic()
        self._app = app
        app.on_response_prepare.append(self._count)
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._runner: web.AppRunner | None = None
        self.port = 0

    @property
    def base_url(self) -> str:
        return f"http://{HOST}:{self.port}"

    def start(self) -> None:
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name=type(self).__name__, daemon=True)
        self._thread.start()
        self.port = asyncio.run_coroutine_threadsafe(self._serve(), self._loop).result(timeout=30)

    def stop(self) -> None:
        if self._loop is None or self._thread is None:
            return
        if self._runner is not None:
            asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(timeout=30)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=30)
        self._loop.close()
        self._loop = self._thread = self._runner = None

    def __enter__(self) -> AppServer:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    async def _serve(self) -> int:
        self._runner = web.AppRunner(self._app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, HOST, 0)
        await site.start()
        port: int = self._runner.addresses[0][1]
        return port

    async def _count(self, request: web.Request, response: web.StreamResponse) -> None:
        sent = 0 if request.method == "HEAD" else response.content_length or 0
        self.traffic.record(Request(request.method, request.path_qs, request.headers.get("Range"),
                                    response.status, sent))


# --- a proxy that fails or lags on purpose ------------------------------------

class FaultyProxy(AppServer):
    """The GET and HEAD answers of another server on 127.0.0.1, relayed, some
    of them failed or slowed on purpose by rules a test sets while it runs.
    A page and what it reads stay on one origin (the proxy's):

        with FaultyProxy(server.base_url) as proxy:
            proxy.fail("/data/a.zarr/0/c/0/0/1", status=503, times=1)  # the next request of that path: 503
            proxy.pace("/data/", piece=8192, pause=0.02)  # bodies there: 8 KiB pieces 20 ms apart (a slow link)
            proxy.clear()                                 # relays everything as it comes again
            proxy.traffic ...                             # what reached the proxy, the failed answers among it
    """

    def __init__(self, upstream: str) -> None:
        self.upstream = upstream
        self._lock = threading.Lock()
        self._failures: dict[str, list[int]] = {}  # path -> [status, answers left to fail]
        self._pacing: tuple[str, int, float] | None = None
        self._session: ClientSession | None = None
        app = web.Application()
        app.router.add_get("/{path:.*}", self._relay)  # HEAD too
        app.on_cleanup.append(self._close_session)
        super().__init__(app)

    def fail(self, path: str, status: int = 503, times: int = 1) -> None:
        with self._lock:
            self._failures[path] = [status, times]

    def pace(self, prefix: str, piece: int, pause: float) -> None:
        with self._lock:
            self._pacing = (prefix, piece, pause)

    def clear(self) -> None:
        with self._lock:
            self._failures.clear()
            self._pacing = None

    def _rules_for(self, path: str) -> tuple[int | None, int, float]:
        """The status to fail this request with (None: relay it), and the piece size and pause of its body."""
        with self._lock:
            status = None
            failure = self._failures.get(path)
            if failure and failure[1] > 0:
                status = failure[0]
                failure[1] -= 1
            pacing = self._pacing
        if pacing and path.startswith(pacing[0]):
            return status, pacing[1], pacing[2]
        return status, 1 << 16, 0.0

    async def _relay(self, request: web.Request) -> web.StreamResponse:
        status, piece, pause = self._rules_for(request.path)
        if status is not None:
            return web.Response(status=status, text="failed on purpose\n")
        if self._session is None:  # made on the server's loop, at its first request
            self._session = ClientSession(auto_decompress=False)
        headers = {k: v for k, v in request.headers.items() if k.lower() not in _HOP_HEADERS}
        async with self._session.request(request.method, self.upstream + request.path_qs, headers=headers,
                                         allow_redirects=False) as upstream:
            answer = web.StreamResponse(status=upstream.status, headers={
                k: v for k, v in upstream.headers.items() if k.lower() not in _HOP_HEADERS})
            if "Content-Length" in upstream.headers:
                answer.content_length = int(upstream.headers["Content-Length"])
            await answer.prepare(request)
            try:
                async for data in upstream.content.iter_chunked(piece):
                    await answer.write(data)
                    await asyncio.sleep(pause)
                await answer.write_eof()
            except ConnectionResetError:
                pass  # the client went away (a cancelled fetch)
            return answer

    async def _close_session(self, app: web.Application) -> None:
        if self._session is not None:
            await self._session.close()


class HttpServer(AppServer):
    """The files of one folder over HTTP, by four routes: "files" honours
    Range; "ignore-range" answers 200 with the whole file; "short" answers a
    range that starts at or after `start` with 206 and the first half of its
    bytes (earlier ranges are served whole); "long" answers 206 with
    LONG_BY bytes more than asked for."""

    def __init__(self, root: str | Path) -> None:
        self.root = Path(root)
        app = web.Application()
        # Names may hold folders: a Zarr store's keys are paths ("a.zarr/c/0/0").
        app.router.add_get("/files/{name:.+}", self._file)
        app.router.add_get("/ignore-range/{name:.+}", self._whole)
        app.router.add_get("/short/{start:\\d+}/{name:.+}", self._short)
        app.router.add_get("/long/{name:.+}", self._long)
        super().__init__(app)

    def url(self, name: str, route: str = "files", start: int = 0) -> str:
        if route == "short":
            return f"{self.base_url}/short/{start}/{name}"
        return f"{self.base_url}/{route}/{name}"

    def _path(self, request: web.Request) -> Path:
        path = self.root / request.match_info["name"]
        if not path.is_file():
            raise web.HTTPNotFound()
        return path

    async def _file(self, request: web.Request) -> web.StreamResponse:
        return web.FileResponse(self._path(request))

    async def _whole(self, request: web.Request) -> web.StreamResponse:
        return web.Response(body=self._path(request).read_bytes())

    async def _short(self, request: web.Request) -> web.StreamResponse:
        def first_half(first: int, last: int) -> int:
            length = last + 1 - first
            return first + (length if first < int(request.match_info["start"]) else length // 2)

        return self._misanswered(request, first_half)

    async def _long(self, request: web.Request) -> web.StreamResponse:
        return self._misanswered(request, lambda first, last: last + 1 + LONG_BY)

    def _misanswered(self, request: web.Request, end_of: Callable[[int, int], int]) -> web.Response:
        """206 for the range asked, [first, last], stated as asked, with the
        bytes from `first` to end_of(first, last) instead; the whole file
        when no range is asked."""
        data = self._path(request).read_bytes()
        match = _RANGE.match(request.headers.get("Range", ""))
        if match is None:
            return web.Response(body=data)
        first = int(match.group(1))
        last = min(int(match.group(2) or len(data) - 1), len(data) - 1)
        return web.Response(status=206, body=data[first:end_of(first, last)],
                            headers={"Content-Range": f"bytes {first}-{last}/{len(data)}"})


class S3Server(AppServer):
    """moto's S3 in server mode, reached through a proxy that counts what
    passes. `storage_options` open s3:// URLs through the proxy with s3fs."""

    def __init__(self) -> None:
        self._moto = ThreadedMotoServer(ip_address=HOST, port=0, verbose=False)
        self._session: ClientSession | None = None
        app = web.Application(client_max_size=1 << 30)
        app.router.add_route("*", "/{path:.*}", self._forward)
        app.on_cleanup.append(self._close_session)
        super().__init__(app)

    @property
    def moto_url(self) -> str:
        host, port = self._moto.get_host_and_port()
        return f"http://{host}:{port}"

    @property
    def storage_options(self) -> dict[str, object]:
        return {"key": KEY, "secret": SECRET, "endpoint_url": self.base_url,
                "client_kwargs": {"region_name": REGION}}

    def start(self) -> None:
        logging.getLogger("werkzeug").setLevel(logging.WARNING)  # moto's server logs every request
        self._moto.start()
        super().start()

    def stop(self) -> None:
        super().stop()
        self._moto.stop()

    def client(self):
        """A boto3 client of moto itself (uncounted)."""
        return boto3.client("s3", endpoint_url=self.moto_url, aws_access_key_id=KEY,
                            aws_secret_access_key=SECRET, region_name=REGION)

    def put(self, bucket: str, key: str, data: bytes) -> str:
        """Stores an object, making the bucket first if needed (boto3, in
        us-east-1: s3fs's mkdir sends a location constraint moto refuses).
        Returns its s3:// URL."""
        client = self.client()
        if bucket not in {b["Name"] for b in client.list_buckets()["Buckets"]}:
            client.create_bucket(Bucket=bucket)
        client.put_object(Bucket=bucket, Key=key, Body=data)
        return f"s3://{bucket}/{key}"

    async def _forward(self, request: web.Request) -> web.StreamResponse:
        if self._session is None:  # made on the server's loop, at its first request
            self._session = ClientSession(auto_decompress=False)
        headers = {k: v for k, v in request.headers.items() if k.lower() not in _HOP_HEADERS}
        async with self._session.request(request.method, self.moto_url + request.path_qs, headers=headers,
                                         data=await request.read(), allow_redirects=False) as upstream:
            body = await upstream.read()
            kept = {k: v for k, v in upstream.headers.items() if k.lower() not in _HOP_HEADERS}
            if request.method == "HEAD":
                answer = web.StreamResponse(status=upstream.status, headers=kept)
                answer.content_length = int(upstream.headers.get("Content-Length", 0))
                await answer.prepare(request)
                await answer.write_eof()
                return answer
            return web.Response(status=upstream.status, headers=kept, body=body)

    async def _close_session(self, app: web.Application) -> None:
        if self._session is not None:
            await self._session.close()


# Headers of one connection, not of the request or answer.
_HOP_HEADERS = {"host", "content-length", "transfer-encoding", "connection", "keep-alive", "expect"}


# --- servers that fail on purpose, for the remote-read tests ---------------------------------
#
#     with FaultyHttpServer(folder) as http:
#         http.url("a.quo2", "stall-headers", start=26)  # ranges from byte 26 on: no answer until the client leaves
#         http.url("a.quo2", "stall-body", start=26)     # ... 206, half the body, then silence
#         http.url("a.quo2", "fail", start=0, status=503, times=1, retry_after="0")
#             # the first `times` such ranges: `status`, with Retry-After if given
#         http.url("a.quo2", "cut", start=0, times=1)    # the first `times` such ranges: half, then the
#                                                        # connection closed
#         http.url("a.quo2", "redirect-loop")            # 302 to itself, for ever (ranges from `start` on)
#         http.url("a.quo2", "replaced", start=26, validator="etag")
#             # ranges from byte 26 on come from "a.quo2.next", the object as replaced; validator
#             # "etag" honours If-Match, "etag-ignored" and "last-modified" send one but ignore
#             # conditions, "none" sends none
#     with FaultyS3Server(s3) as faulty:                 # a proxy that can fail on purpose, to s3's moto
#         faulty.fail_next("slow-down", "stall")         # the next ranged GETs: 503 SlowDown, then silence
#
# Only requests with a Range header that starts at or after `start` misbehave, so a client's
# other reads (a Zarr array's metadata, say) go through. A stall ends when the client gives
# up, or after STALL_LIMIT seconds.

STALL_LIMIT = 20
_SLOW_DOWN = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SlowDown</Code>'
              b"<Message>Please reduce your request rate.</Message><RequestId>quor2</RequestId></Error>")


async def _stall(request: web.Request) -> None:
    """Sends nothing while the client stays connected."""
    loop = asyncio.get_running_loop()
    until = loop.time() + STALL_LIMIT
    while request.transport is not None and not request.transport.is_closing() and loop.time() < until:
        await asyncio.sleep(0.02)


def _asked(request: web.Request, size: int) -> tuple[int, int] | None:
    """The [first, last] bytes a request's Range asks for, None without one."""
    match = _RANGE.match(request.headers.get("Range", ""))
    if match is None:
        return None
    return int(match.group(1)), min(int(match.group(2) or size - 1), size - 1)


class FaultyHttpServer(HttpServer):
    """HttpServer with the routes above. `arrivals` records each request to
    them as it arrives (`traffic` sees an answer only once it goes out,
    which a stalled one may never do); their status and sent are 0."""

    def __init__(self, root: str | Path) -> None:
        super().__init__(root)
        self.arrivals = Traffic()
        self._failed: dict[str, int] = {}
        router = self._app.router
        router.add_get("/stall-headers/{start:\\d+}/{name:.+}", self._stall_headers)
        router.add_get("/stall-body/{start:\\d+}/{name:.+}", self._stall_body)
        router.add_get("/fail/{status:\\d+}/{times:\\d+}/{retry_after}/{start:\\d+}/{name:.+}", self._fail)
        router.add_get("/redirect-loop/{start:\\d+}/{name:.+}", self._redirect_loop)
        router.add_get("/cut/{times:\\d+}/{start:\\d+}/{name:.+}", self._cut)
        router.add_get("/replaced/{validator}/{start:\\d+}/{name:.+}", self._replaced)

    def url(self, name: str, route: str = "files", start: int = 0, *, status: int = 503, times: int = 1,
            retry_after: str | None = None, validator: str = "etag") -> str:
        if route in ("stall-headers", "stall-body", "redirect-loop"):
            return f"{self.base_url}/{route}/{start}/{name}"
        if route == "fail":
            return f"{self.base_url}/fail/{status}/{times}/{retry_after or '-'}/{start}/{name}"
        if route == "replaced":
            return f"{self.base_url}/replaced/{validator}/{start}/{name}"
        if route == "cut":
            return f"{self.base_url}/cut/{times}/{start}/{name}"
        return super().url(name, route, start)

    def _faulty(self, request: web.Request) -> tuple[bytes, tuple[int, int] | None, bool]:
        """The file's bytes, the range asked, and whether to misbehave."""
        self.arrivals.record(Request(request.method, request.path_qs, request.headers.get("Range"), 0, 0))
        data = self._path(request).read_bytes()
        asked = _asked(request, len(data))
        return data, asked, asked is not None and asked[0] >= int(request.match_info["start"])

    async def _stall_headers(self, request: web.Request) -> web.StreamResponse:
        data, asked, faulty = self._faulty(request)
        if faulty:
            await _stall(request)
        return _ranged(data, asked)

    async def _stall_body(self, request: web.Request) -> web.StreamResponse:
        data, asked, faulty = self._faulty(request)
        if not faulty or asked is None:
            return _ranged(data, asked)
        response = await _half_sent(request, data, asked)
        await _stall(request)
        with contextlib.suppress(ConnectionError):
            await response.write_eof()
        return response

    def _fails_now(self, request: web.Request, faulty: bool) -> bool:
        """Whether a faulty request is one of the first `times` to this path."""
        failed = self._failed.get(request.path, 0)
        if faulty and failed < int(request.match_info["times"]):
            self._failed[request.path] = failed + 1
            return True
        return False

    async def _fail(self, request: web.Request) -> web.StreamResponse:
        data, asked, faulty = self._faulty(request)
        if self._fails_now(request, faulty):
            retry_after = request.match_info["retry_after"]
            return web.Response(status=int(request.match_info["status"]), body=b"failing on purpose",
                                headers={"Retry-After": retry_after} if retry_after != "-" else {})
        return _ranged(data, asked)

    async def _cut(self, request: web.Request) -> web.StreamResponse:
        data, asked, faulty = self._faulty(request)
        if not self._fails_now(request, faulty) or asked is None:
            return _ranged(data, asked)
        response = await _half_sent(request, data, asked)
        assert request.transport is not None
        request.transport.close()
        return response

    async def _redirect_loop(self, request: web.Request) -> web.StreamResponse:
        data, asked, faulty = self._faulty(request)
        if faulty:
            raise web.HTTPFound(request.path)
        return _ranged(data, asked)

    async def _replaced(self, request: web.Request) -> web.StreamResponse:
        data, asked, faulty = self._faulty(request)
        version = 1 if faulty else 0
        if faulty:
            data = (self._path(request).parent / (request.match_info["name"].split("/")[-1] + ".next")).read_bytes()
            asked = _asked(request, len(data))
        validator = request.match_info["validator"]
        etag = f'"{hashlib.sha256(data).hexdigest()[:16]}"'
        if validator == "etag" and request.headers.get("If-Match", etag) != etag:
            return web.Response(status=412)
        headers = ({"ETag": etag} if validator.startswith("etag") else
                   {"Last-Modified": f"Mon, 0{version + 1} Jun 2025 10:00:00 GMT"} if validator == "last-modified"
                   else {})
        return _ranged(data, asked, headers)


async def _half_sent(request: web.Request, data: bytes, asked: tuple[int, int]) -> web.StreamResponse:
    """A 206 answer to the range asked that has sent half of its body."""
    first, last = asked
    response = web.StreamResponse(status=206, headers={"Content-Range": f"bytes {first}-{last}/{len(data)}"})
    response.content_length = last + 1 - first
    await response.prepare(request)
    await response.write(data[first:first + (last + 1 - first) // 2])
    return response


def _ranged(data: bytes, asked: tuple[int, int] | None, headers: dict[str, str] | None = None) -> web.Response:
    """206 and the range asked, or 200 and everything without a Range."""
    if asked is None:
        return web.Response(body=data, headers=headers)
    first, last = asked
    if first >= len(data):
        return web.Response(status=416, headers={"Content-Range": f"bytes */{len(data)}"})
    return web.Response(status=206, body=data[first:last + 1],
                        headers={**(headers or {}), "Content-Range": f"bytes {first}-{last}/{len(data)}"})


class FaultyS3Server(S3Server):
    """An S3Server's proxy of its own in front of the moto server of
    `upstream` (started and stopped by its owner), which answers the next
    ranged GetObjects itself as fail_next() lists: "slow-down" (503
    SlowDown, as S3 does under load) or "stall" (no answer while the client
    waits)."""

    def __init__(self, upstream: S3Server) -> None:
        super().__init__()
        self._upstream = upstream
        self._faults: collections.deque[str] = collections.deque()

    @property
    def moto_url(self) -> str:
        return self._upstream.moto_url

    def start(self) -> None:
        AppServer.start(self)

    def stop(self) -> None:
        AppServer.stop(self)

    def fail_next(self, *faults: str) -> None:
        self._faults.extend(faults)

    async def _forward(self, request: web.Request) -> web.StreamResponse:
        if request.method == "GET" and "Range" in request.headers and self._faults:
            if self._faults.popleft() == "stall":
                await _stall(request)
            return web.Response(status=503, body=_SLOW_DOWN, content_type="application/xml")
        return await super()._forward(request)
