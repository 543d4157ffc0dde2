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
