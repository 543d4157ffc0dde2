"""The server of `quor2 view`: the page's files, the one path it was given
with Range honoured and nothing outside it, the address it prints, and
where the WebAssembly build must come from. The page itself runs in
test_browser.py."""

import http.client
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quor_v2_cpp as q
from conftest import photo_like
from quor2 import view
from servers import AppServer


def container(width=40, height=30):
    pixels = photo_like(width, height, 3)
    data, _ = q.encode_image(pixels=pixels, width=width, height=height, channels=3, bit_depth=8, quality=7,
                             lossless=True, preset="Fast", codec="auto", tile_size=16)
    return data


@pytest.fixture(scope="module")
def wasm(tmp_path_factory):
    """Stand-ins for the built decoder: the server hands them out unread."""
    folder = tmp_path_factory.mktemp("wasm")
    for name in view.WASM_FILES:
        (folder / name).write_bytes(f"built {name}".encode())
    return folder


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A pyramid folder beside a secret, with a link from inside to it."""
    top = tmp_path_factory.mktemp("tree")
    (top / "secret.txt").write_text("not served")
    pyramid = top / "photo pyramid.zarr"
    (pyramid / "0" / "c" / "0" / "0").mkdir(parents=True)
    (pyramid / "zarr.json").write_text('{"zarr_format": 3, "node_type": "group"}')
    (pyramid / "0" / "c" / "0" / "0" / "0").write_bytes(container())
    (pyramid / "link").symlink_to(top / "secret.txt")
    (top / "image.quo2").write_bytes(container())
    return top


def get(port, path, headers=None):
    """One request with the path exactly as written (no client-side clean-up of ..)."""
    connection = http.client.HTTPConnection(view.HOST, port, timeout=10)
    try:
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


@pytest.fixture(scope="module")
def folder_server(tree, wasm):
    with AppServer(view.make_app(view.target_for(str(tree / "photo pyramid.zarr")), wasm)) as server:
        yield server


@pytest.fixture(scope="module")
def file_server(tree, wasm):
    with AppServer(view.make_app(view.target_for(str(tree / "image.quo2")), wasm)) as server:
        yield server


@pytest.mark.parametrize("first, last", [(0, 25), (100, 199), (300, None)])
def test_data_honours_range(tree, folder_server, first, last):
    data = (tree / "photo pyramid.zarr" / "0" / "c" / "0" / "0" / "0").read_bytes()
    wanted = f"bytes={first}-{'' if last is None else last}"
    status, headers, body = get(folder_server.port, "/data/photo%20pyramid.zarr/0/c/0/0/0", {"Range": wanted})
    end = len(data) - 1 if last is None else last
    assert (status, body) == (206, data[first:end + 1])
    assert headers["Content-Range"] == f"bytes {first}-{end}/{len(data)}"
    assert headers["Cache-Control"] == "no-cache"


def test_whole_file_without_range(tree, file_server):
    status, _, body = get(file_server.port, "/data/image.quo2")
    assert (status, body) == (200, (tree / "image.quo2").read_bytes())


# Paths that lead outside what was given, or to nothing in it.
OUTSIDE = {
    "parent": "/data/photo%20pyramid.zarr/../secret.txt",
    "parent_encoded": "/data/photo%20pyramid.zarr/%2e%2e/secret.txt",
    "parent_of_data": "/data/../secret.txt",
    "absolute": "/data/photo%20pyramid.zarr//etc/passwd",
    "absolute_encoded": "/data/photo%20pyramid.zarr/%2fetc%2fpasswd",
    "symbolic_link_out": "/data/photo%20pyramid.zarr/link",
    "sibling_name": "/data/secret.txt",
    "folder_itself": "/data/photo%20pyramid.zarr/0",
    "missing": "/data/photo%20pyramid.zarr/0/c/9/9/9",
}


@pytest.mark.parametrize("path", OUTSIDE.values(), ids=OUTSIDE.keys())
def test_folder_serves_nothing_outside(folder_server, path):
    status, _, body = get(folder_server.port, path)
    assert status == 404
    assert b"not served" not in body


@pytest.mark.parametrize("path", ["/data/secret.txt", "/data/image.quo2/x", "/data/image.quo2/../secret.txt",
                                  "/data/", "/data/image.quo2%00"])
def test_file_serves_only_itself(file_server, path):
    assert get(file_server.port, path)[0] == 404


@pytest.mark.parametrize("path, needle", [("/", b'<script type="module" src="viewer.js">'),
                                          ("/index.html", b"viewer.js"),
                                          ("/decode-worker.js", b"quor2-decoder.js"),
                                          ("/quor2-decoder.js", b"loadDecoder"),
                                          ("/quor2-wasm.wasm", b"built quor2-wasm.wasm")])
def test_page_files(file_server, path, needle):
    status, headers, body = get(file_server.port, path)
    assert status == 200 and needle in body
    if path.endswith(".wasm"):
        assert headers["Content-Type"] == "application/wasm"


@pytest.mark.parametrize("path", ["/view.py", "/../view.py", "/%2e%2e/view.py", "/web", "/quor2-decoder",
                                  "/package.json"])
def test_no_other_package_files(file_server, path):
    assert get(file_server.port, path)[0] == 404


def test_wasm_from_the_package_first_then_the_variable(tmp_path, wasm, monkeypatch):
    monkeypatch.setattr(view, "WEB_DIR", tmp_path)
    assert view.wasm_dir({view.WASM_ENV: str(wasm)}) == wasm
    for name in view.WASM_FILES:
        (tmp_path / name).write_bytes(b"")
    assert view.wasm_dir({view.WASM_ENV: str(wasm)}) == tmp_path


@pytest.mark.parametrize("environ", [{}, {view.WASM_ENV: "/nowhere"}])
def test_wasm_missing_names_make_wasm(tmp_path, monkeypatch, environ):
    monkeypatch.setattr(view, "WEB_DIR", tmp_path)
    (tmp_path / "quor2-wasm.js").write_bytes(b"")  # half a build is no build
    with pytest.raises(view.WasmMissing, match="run `make wasm`") as error:
        view.wasm_dir(environ)
    assert str(tmp_path) in str(error.value)
    assert ("/nowhere" if environ else "QUOR2_WASM_DIR is not set") in str(error.value)


@pytest.mark.parametrize("source, src", [("https://example.org/a.zarr", "https://example.org/a.zarr"),
                                         ("http://h:8/x.quo2?v=1&w=2", "http://h:8/x.quo2?v=1&w=2")])
def test_urls_go_to_the_page_as_they_are(source, src):
    assert view.target_for(source) == view.Target(src, None)


@pytest.mark.parametrize("make, message", [
    (lambda p: p.write_bytes(b"\x89PNG\r\n\x1a\n"), "not a QUO2 file"),
    (lambda p: p.mkdir(), "a folder without zarr.json is no Zarr 3 group or array"),
])
def test_refused_paths(tmp_path, make, message):
    make(tmp_path / "x")
    with pytest.raises(ValueError, match=message):
        view.target_for(str(tmp_path / "x"))


def test_refused_scheme():
    with pytest.raises(ValueError, match="reads http:// and https:// URLs, not s3://"):
        view.target_for("s3://bucket/a.quo2")


@pytest.mark.parametrize("host, src, url", [
    ("127.0.0.1", "/data/a b&c.quo2", "http://127.0.0.1:80/?src=/data/a%20b%26c.quo2"),
    ("0.0.0.0", "/data/x", "http://127.0.0.1:80/?src=/data/x"),
    ("::1", "https://h/p?q=1#f", "http://[::1]:80/?src=https://h/p%3Fq%3D1%23f"),
])
def test_page_url(host, src, url):
    assert view.page_url(host, 80, src) == url


def run_view(*args, wasm_dir=None):
    environ = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    environ.pop(view.WASM_ENV, None)
    if wasm_dir is not None:
        environ[view.WASM_ENV] = str(wasm_dir)
    return subprocess.Popen([sys.executable, "-m", "quor2", "view", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=environ)


def test_command_prints_the_address_and_serves(tree, wasm):
    process = run_view(str(tree / "image.quo2"), "--no-browser", wasm_dir=wasm)
    try:
        line = process.stdout.readline()
        match = re.fullmatch(r"viewing (.+) at (http://127\.0\.0\.1:(\d+)/\?src=/data/image\.quo2) \(Ctrl-C stops\)\n",
                             line)
        assert match, line
        assert Path(match[1]) == (tree / "image.quo2").resolve()
        status, _, body = get(int(match[3]), "/data/image.quo2", {"Range": "bytes=0-3"})
        assert (status, body) == (206, b"QUO2")
    finally:
        process.terminate()
        process.communicate(timeout=10)  # closes the pipes


def test_command_refuses_what_it_cannot_show(tree, wasm):
    process = run_view(str(tree / "secret.txt"), "--no-browser", wasm_dir=wasm)
    _, err = process.communicate(timeout=30)
    assert (process.returncode, err) == (1, f"quor2: error: cannot view {tree / 'secret.txt'}: not a QUO2 file\n")
