"""The quor2 tool on URLs: decode --region and info through the real HTTP
and S3 servers of servers.py, counting what reached them, and the one-line
errors that name the URL, servers that fail on purpose included."""

import os
import socket
import uuid

import numpy as np
import pytest
from PIL import Image

import quor_v2_cpp as q
from conftest import damaged_payload, photo_like, regions
from quor2 import remote
from quor2.cli import main

fsspec = pytest.importorskip("fsspec")


@pytest.fixture(autouse=True)
def quick_retries():
    """Retries that wait next to nothing: the tool reads with the process's defaults."""
    previous = remote.configure(retries=remote.Retries(3, backoff=0.01, max_backoff=0.02))
    yield
    remote.configure(timeout=previous.timeout, retries=previous.retries)

WIDTH, HEIGHT, TILE = 100, 70, 32  # 4 x 3 tiles, the last row and column clipped
PLACES = {name: roi for name, roi in regions(WIDTH, HEIGHT, TILE).items()
          if name in ("one_tile", "across_borders", "edge", "column")} | {"whole": None}


@pytest.fixture(scope="module")
def grid():
    pixels = photo_like(WIDTH, HEIGHT, 3, 8, seed=3)
    data, _ = q.encode_image(pixels=pixels, width=WIDTH, height=HEIGHT, channels=3, bit_depth=8, quality=7,
                             lossless=True, preset="Fast", codec="auto", tile_size=TILE, metadata=b"cli\x00")
    return data


@pytest.fixture
def serve(request, monkeypatch):
    """serve(kind, data, route="files", start=0) -> (url, traffic); routes
    are servers.HttpServer's. S3 is reached through fsspec's configuration,
    as a user of the tool would set it."""
    def put(kind, data, route="files", start=0):
        name = f"{uuid.uuid4().hex}.quo2"
        if kind == "http":
            server = request.getfixturevalue("http_server")
            (server.root / name).write_bytes(data)
            return server.url(name, route, start), server.traffic
        server = request.getfixturevalue("s3_server")
        monkeypatch.setitem(fsspec.config.conf, "s3", server.storage_options)
        return server.put("quor2-cli", name, data), server.traffic

    return put


def decoded(data, roi=None):
    out = q.decode_image(data, roi=roi)
    return np.frombuffer(out["pixels"], np.uint8).reshape(out["height"], out["width"], out["channels"])


def head_size(data):
    return q.inspect_header(data)["head_size"]


def payloads_meeting(data, roi):
    """The [start, end) byte runs of the payloads of the tiles a region
    meets (all tiles for None), adjacent payloads joined."""
    x, y, w, h = roi or (0, 0, WIDTH, HEIGHT)
    spans = sorted((e[8], e[8] + e[9]) for e in q.inspect_container(data)["entries"]
                   if e[0] < x + w and x < e[0] + e[2] and e[1] < y + h and y < e[1] + e[3])
    return _joined(spans), len(spans)


def fetched(traffic):
    """The [start, end) byte runs the server sent, from the Range headers."""
    spans = []
    for request in traffic.log:
        assert request.status == 206 and request.range.startswith("bytes="), request
        first, last = request.range.removeprefix("bytes=").split("-")
        spans.append((int(first), int(last) + 1))
    return spans


def _joined(spans):
    runs = []
    for start, end in sorted(spans):
        if runs and runs[-1][1] == start:
            runs[-1] = (runs[-1][0], end)
        else:
            runs.append((start, end))
    return runs


@pytest.mark.parametrize("kind", ["http", "s3"])
@pytest.mark.parametrize("place", PLACES)
def test_decode_region_fetches_the_head_and_the_tiles_it_meets(grid, serve, tmp_path, capsys, kind, place):
    url, traffic = serve(kind, grid)
    roi = PLACES[place]
    region = [] if roi is None else ["--region", ",".join(map(str, roi))]
    traffic.reset()
    assert main(["decode", url, str(tmp_path / "out.npy"), *region]) == 0
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), decoded(grid, roi))
    head = head_size(grid)
    spans = fetched(traffic)
    in_head = [span for span in spans if span[1] <= head]
    runs, tiles = payloads_meeting(grid, roi)
    assert _joined(in_head) == [(0, head)]
    assert sorted(span for span in spans if span[1] > head) == runs  # each run once, nothing else
    assert traffic.bytes_sent == head + sum(end - start for start, end in runs)
    assert len(in_head) <= 2
    out = capsys.readouterr().out
    assert out.endswith(f", 3 channels, 8-bit, {tiles} tiles decoded\n")


@pytest.mark.parametrize("kind", ["http", "s3"])
def test_info_reads_the_head_alone(grid, serve, tmp_path, capsys, kind):
    url, traffic = serve(kind, grid)
    (tmp_path / "x.quo2").write_bytes(grid)
    assert main(["info", str(tmp_path / "x.quo2")]) == 0
    local = capsys.readouterr().out.splitlines()
    traffic.reset()
    assert main(["info", url]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"file       {url} ({len(grid)} bytes)"
    assert lines[1:] == local[1:]
    assert all(end <= head_size(grid) for _, end in fetched(traffic))  # no payload byte
    assert traffic.bytes_sent <= head_size(grid) and traffic.requests <= 2


def test_info_map_of_a_url_decodes_every_tile(grid, serve, tmp_path):
    url, traffic = serve("http", grid)
    (tmp_path / "x.quo2").write_bytes(grid)
    assert main(["info", str(tmp_path / "x.quo2"), "--map", str(tmp_path / "local.png")]) == 0
    traffic.reset()
    assert main(["info", url, "--map", str(tmp_path / "remote.png")]) == 0
    assert traffic.bytes_sent == len(grid)
    with Image.open(tmp_path / "local.png") as local, Image.open(tmp_path / "remote.png") as remote:
        assert np.array_equal(np.asarray(local), np.asarray(remote))


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


ROI = "20,5,20,10"  # tiles 0 and 1

# command -> what is served (data -> bytes; None: nothing), the route
# ("short": whole up to the payloads, then half of each range), and the
# message after "quor2: error: " ({url}: the URL; a trailing "..." only
# fixes the start).
BAD = {
    "outside_the_image": (["decode", "{url}", "out.npy", "--region", "90,0,11,5"], lambda d: d, "files",
                          "cannot decode {url}: the region 90,0,11,5 reaches outside the 100 x 70 image"),
    "empty_region": (["decode", "{url}", "out.npy", "--region", "0,0,0,5"], lambda d: d, "files",
                     "cannot decode {url}: the region 0,0,0,5 is empty (the image is 100 x 70)"),
    "head_cut_short": (["decode", "{url}", "out.npy", "--region", ROI], lambda d: d[:head_size(d) - 5], "files",
                       "cannot decode {url}: truncated QUO2 index"),
    "head_cut_short_info": (["info", "{url}"], lambda d: d[:head_size(d) - 5], "files",
                            "cannot read {url}: truncated QUO2 index"),
    "not_quo2": (["info", "{url}"], lambda d: b"<html>not found</html>", "files",
                 "cannot read {url}: not a supported QUO2 container"),
    "payload_fails_crc": (["decode", "{url}", "out.npy", "--region", ROI], lambda d: damaged_payload(d, 1), "files",
                          "cannot decode {url}: QUOR v2 tile checksum mismatch"),
    "payload_fails_crc_map": (["info", "{url}", "--map", "map.png"], lambda d: damaged_payload(d, 1), "files",
                              "cannot decode {url}: QUOR v2 tile checksum mismatch"),
    "payload_served_short": (["decode", "{url}", "out.npy", "--region", ROI], lambda d: d, "short",
                             "cannot decode {url}: missing QUO2 tile payload (..."),
    "missing": (["decode", "{url}", "out.npy"], None, "files", "{url}: No such file or directory"),
    "no_server": (["info", "http://127.0.0.1:{port}/x.quo2"], None, "files",
                  "http://127.0.0.1:{port}/x.quo2: Cannot connect to host ..."),
    "unknown_protocol": (["decode", "nosuch://bucket/x.quo2", "out.npy"], None, "files",
                         "nosuch://bucket/x.quo2: Protocol not known: nosuch"),
}


@pytest.mark.parametrize("case", BAD)
def test_bad_input_is_one_line_naming_the_url(grid, serve, http_server, tmp_path, capsys, monkeypatch, case):
    args, damage, route, message = BAD[case]
    monkeypatch.chdir(tmp_path)
    url = http_server.url("gone.quo2") if damage is None else serve("http", damage(grid), route, head_size(grid))[0]
    port = closed_port()
    assert main([a.format(url=url, port=port) for a in args]) == 1
    expected = message.format(url=url, port=port)
    err = capsys.readouterr().err
    assert err.count("\n") == 1
    if expected.endswith("..."):
        assert err.startswith(f"quor2: error: {expected[:-3]}")
    else:
        assert err == f"quor2: error: {expected}\n"
    assert os.listdir() == []


# route of servers.FaultyHttpServer and its options -> the message after
# "quor2: error: {url}: ". The reads wait 0.2 s of silence at most.
FAILING = {
    "head_keeps_failing": ("fail", {"status": 500, "times": 99}, "HTTP 500 after 4 tries (bytes 0-25)"),
    "redirect_loop": ("redirect-loop", {}, "too many redirects (bytes 0-25)"),
    "stalled": ("stall-headers", {}, "timed out after 0.2 s waiting for data (bytes 0-25)"),
}


@pytest.mark.parametrize("command", ["info", "decode"])
@pytest.mark.parametrize("case", FAILING)
def test_a_failing_server_is_one_line_naming_the_url(grid, faulty_http, tmp_path, capsys, command, case):
    route, options, message = FAILING[case]
    name = f"{uuid.uuid4().hex}.quo2"
    (faulty_http.root / name).write_bytes(grid)
    url = faulty_http.url(name, route, **options)
    remote.configure(timeout=(5, 0.2))
    args = [url] if command == "info" else [url, str(tmp_path / "out.npy"), "--region", ROI]
    assert main([command, *args]) == 1
    assert capsys.readouterr().err == f"quor2: error: {url}: {message}\n"
    assert not (tmp_path / "out.npy").exists()


def test_a_server_that_ignores_range_gets_one_warning_line(grid, serve, tmp_path, capsys):
    url, _ = serve("http", grid, "ignore-range")
    assert main(["decode", url, str(tmp_path / "out.npy"), "--region", ROI]) == 0
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), decoded(grid, (20, 5, 20, 10)))
    assert capsys.readouterr().err == (f"quor2: warning: {url}: the server ignored Range and sent the whole object; "
                                       "only the bytes asked for are used\n")


@pytest.mark.parametrize("kind", ["http", "s3"])
def test_check_reads_urls_whole(grid, serve, capsys, kind):
    good, _ = serve(kind, grid)
    damaged, _ = serve(kind, damaged_payload(grid, 5))
    assert main(["check", good, damaged]) == 1
    assert capsys.readouterr().out.splitlines() == [
        f"{good}: ok (12 tiles)", f"{damaged}: 1 of 12 tiles fail their CRC-32, the first at x 32, y 32"]

