"""`quor2 view`: a deep-zoom viewer in the browser for one QUO2 file or an
OME-Zarr pyramid with QUO2 chunks.

The page (the files of quor2/web/) decodes with the WebAssembly build of
the decoder in a Web Worker and reads only the tiles on screen, with HTTP
Range requests. This module serves the page, the WebAssembly files and the
one local file or folder it is given, from 127.0.0.1 unless asked otherwise;
a URL is handed to the page as it is (its host must allow CORS).

    app = make_app(target_for("photo.zarr"), wasm_dir())    # an aiohttp application
    serve("photo.zarr", port=8000, open_browser=False)     # blocks until Ctrl-C
"""

from __future__ import annotations

import asyncio
import os
import sys
import threading
import webbrowser
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, TextIO
from urllib.parse import quote, urlsplit

from quor2.options import MAGIC

if TYPE_CHECKING:  # aiohttp loads when a server is made, not for quor2's other commands
    from aiohttp import web

HOST = "127.0.0.1"
WEB_DIR = Path(__file__).with_name("web")
WASM_ENV = "QUOR2_WASM_DIR"
WASM_FILES = ("quor2-wasm.js", "quor2-wasm.wasm")
DATA_ROUTE = "/data/"
PAGE = "index.html"
# The page's own files are served by name from these types only.
PAGE_SUFFIXES = (".html", ".js", ".css", ".wasm")
# Files may change between two reads (a container encoded again under the
# same name): the browser asks every time rather than mixing old and new bytes.
NO_CACHE = {"Cache-Control": "no-cache"}
LOOPBACK = {"127.0.0.1", "::1", "localhost"}


class WasmMissing(RuntimeError):
    """The WebAssembly decoder has not been built."""


@dataclass(frozen=True)
class Target:
    """What the page opens: `src` goes into its ?src=; `root` is the local
    file or folder served under DATA_ROUTE (None for a URL)."""

    src: str
    root: Path | None


def wasm_dir(environ: Mapping[str, str] = os.environ) -> Path:
    """The folder holding the built decoder: the package's web folder, else $QUOR2_WASM_DIR."""
    folders = [WEB_DIR]
    named = environ.get(WASM_ENV)
    if named:
        folders.append(Path(named))
    for folder in folders:
        if all((folder / name).is_file() for name in WASM_FILES):
            return folder
    where = f"{WEB_DIR}" + (f" nor {WASM_ENV}={named}" if named else f" and {WASM_ENV} is not set")
    raise WasmMissing(f"the WebAssembly decoder is not built: {' and '.join(WASM_FILES)} are not in {where}; "
                      f"run `make wasm` in the source tree, or set {WASM_ENV} to the folder holding them")


def target_for(source: str) -> Target:
    """The Target of a command line's PATH_OR_URL. A local path must be a
    QUO2 file or a folder with a zarr.json (a Zarr 3 group or array)."""
    if "://" in source:
        scheme = urlsplit(source).scheme
        if scheme not in ("http", "https"):
            raise ValueError(f"cannot view {source}: the browser reads http:// and https:// URLs, not {scheme}://")
        return Target(source, None)
    path = Path(source).resolve(strict=True)
    if path.is_dir():
        if not (path / "zarr.json").is_file():
            raise ValueError(f"cannot view {source}: a folder without zarr.json is no Zarr 3 group or array")
    else:
        with path.open("rb") as f:
            if f.read(len(MAGIC)) != MAGIC:
                raise ValueError(f"cannot view {source}: not a QUO2 file")
    return Target(DATA_ROUTE + quote(path.name), path)


def page_files(wasm: Path) -> dict[str, Path]:
    """The files the page loads, by the name it asks for: nothing else is served from these folders."""
    files = {path.name: path for path in WEB_DIR.iterdir() if path.suffix in PAGE_SUFFIXES and path.is_file()}
    files.update({name: wasm / name for name in WASM_FILES})
    return files


def data_file(root: Path, tail: str) -> Path | None:
    """The file that DATA_ROUTE + `tail` names: the root itself, or a file
    inside the root folder; None for anything else, such as a name that
    leads outside it (.., an absolute path, a symbolic link)."""
    name, _, rest = tail.partition("/")
    if name != root.name:
        return None
    if not root.is_dir():
        return root if rest == "" else None
    path = (root / rest).resolve()
    return path if path.is_relative_to(root) and path.is_file() else None


def make_app(target: Target, wasm: Path) -> web.Application:
    """The viewer's aiohttp application: the page at /, its files by name,
    and the target's files under DATA_ROUTE, with Range honoured."""
    from aiohttp import web

    files = page_files(wasm)

    async def page(request: web.Request) -> web.StreamResponse:
        path = files.get(request.match_info.get("name", PAGE))
        if path is None:
            raise web.HTTPNotFound()
        return web.FileResponse(path, headers=NO_CACHE)

    async def data(request: web.Request) -> web.StreamResponse:
        path = None if target.root is None else data_file(target.root, request.match_info["tail"])
        if path is None:
            raise web.HTTPNotFound()
        return web.FileResponse(path, headers=NO_CACHE)

    app = web.Application()
    app.router.add_get("/", page)
    app.router.add_get(DATA_ROUTE + "{tail:.*}", data)
    app.router.add_get("/{name}", page)
    return app


def page_url(host: str, port: int, src: str) -> str:
    """The address to open, with ?src= filled in."""
    if host in ("", "0.0.0.0"):
        host = HOST
    elif host == "::":
        host = "::1"
    if ":" in host:
        host = f"[{host}]"
    return f"http://{host}:{port}/?src={quote(src, safe='/:@')}"


def serve(source: str, *, host: str = HOST, port: int = 0, open_browser: bool = True,
          out: TextIO = sys.stdout) -> None:
    """Serves the viewer of `source` until interrupted (KeyboardInterrupt),
    after printing the address to open; port 0 takes a free one."""
    target = target_for(source)
    app = make_app(target, wasm_dir())
    asyncio.run(_serve(app, target, host, port, open_browser, out))


async def _serve(app: web.Application, target: Target, host: str, port: int, open_browser: bool,
                 out: TextIO) -> None:
    from aiohttp import web

    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    try:
        await web.TCPSite(runner, host, port).start()
        url = page_url(host, runner.addresses[0][1], target.src)
        print(f"viewing {target.root or target.src} at {url} (Ctrl-C stops)", file=out, flush=True)
        if host not in LOOPBACK:
            print(f"quor2: note: anyone who reaches {host} can read what is served", file=sys.stderr)
        if open_browser:
            # A console browser would hold this thread until it quits.
            threading.Thread(target=webbrowser.open, args=(url,), daemon=True).start()
        await asyncio.Event().wait()
    finally:
        await runner.cleanup()
