"""Reads of URLs from servers that fail on purpose (servers.py's
FaultyHttpServer and FaultyS3Server), through quor2.open and through the
Zarr codec's partial decode (zarr.open_array over HTTP, and S3): reads that
end, retries, one OSError naming the URL and the bytes, and an object
pinned by its first answer. Timeouts here are short through the settings;
nothing waits for a default."""

import email.utils
import os
import pickle
import socket
import time
import uuid
from dataclasses import dataclass
from urllib.parse import urlsplit

import numpy as np
import pytest

import quor2
import quor_v2_cpp as q
from conftest import damaged_payload
from quor2 import remote
from quor2.remote import ObjectChanged, RemoteError, RemoteTimeout, Retries
from region_cases import ROI, decoded, encode, head_size

aiohttp = pytest.importorskip("aiohttp")
zarr = pytest.importorskip("zarr")
from zarr.storage import FsspecStore  # noqa: E402  (after the skip)

from quor2.zarr import Quor2Codec  # noqa: E402

WAIT = 0.2  # seconds of silence a read waits here
QUICK = Retries(3, backoff=0.01, max_backoff=0.02, total=10)
CHUNK = "c/0/0/0"
VIAS = ["open", "zarr"]


@pytest.fixture(autouse=True)
def quick_defaults():
    """The process's defaults, which the Zarr codec reads with, made quick."""
    previous = remote.configure(timeout=(5, WAIT), retries=QUICK)
    yield
    remote.configure(timeout=previous.timeout, retries=previous.retries)


@pytest.fixture(scope="module")
def grid(tmp_path_factory):
    """test_reader's container (ROI meets its tiles 0 and 1, one range of
    payloads), and the metadata of a Zarr array of it as one chunk."""
    folder = tmp_path_factory.mktemp("grid")
    zarr.create_array(folder, shape=(70, 100, 3), chunks=(70, 100, 3), dtype=np.uint8,
                      serializer=Quor2Codec(tile_size=32), compressors=None)
    return encode(100, 70, 3, 8, 32), (folder / "zarr.json").read_bytes()


def tiles_range(data):
    """The bytes ROI's tiles take, as a message names them."""
    [(offset, length)] = q.plan_region(data, len(data), ROI)["ranges"]
    return f"bytes {offset}-{offset + length - 1}"


@dataclass
class Placed:
    """A container behind a route, read one way: quor2.open of `url`, or
    a Zarr array at `root` whose one chunk is `url`."""

    via: str
    root: str
    url: str

    def read(self, **options):
        if self.via == "open":
            return quor2.open(self.url, **options).read_region(*ROI)
        store = FsspecStore.from_url(self.root, storage_options=options.get("storage_options"), read_only=True)
        x, y, width, height = ROI
        return zarr.open_array(store)[y:y + height, x:x + width]

    def asked(self, traffic, byte_range=None):
        """The requests for this object that reached the server (with this Range)."""
        path = urlsplit(self.url).path
        return [r for r in traffic.log if r.path == path and (byte_range is None or r.range == byte_range)]


@pytest.fixture
def place(faulty_http, grid):
    """place(via, route, data=None, replacement=None, **route options) ->
    Placed: the grid (or `data`) behind a route of FaultyHttpServer;
    `replacement` is what the "replaced" route serves after `start`."""
    def put(via, route="files", data=None, replacement=None, **options):
        container, metadata = grid
        name = uuid.uuid4().hex
        key = f"{name}.quo2" if via == "open" else f"{name}/{CHUNK}"
        files = {key: container if data is None else data, f"{key}.next": replacement}
        if via == "zarr":
            files[f"{name}/zarr.json"] = metadata
        for path, content in files.items():
            if content is not None:
                (faulty_http.root / path).parent.mkdir(parents=True, exist_ok=True)
                (faulty_http.root / path).write_bytes(content)
        if via == "open":
            url = faulty_http.url(key, route, **options)
            return Placed(via, url, url)
        root = faulty_http.url(name, route, **options)
        return Placed(via, root, f"{root}/{CHUNK}")

    return put


def raised(placed, error_type=RemoteError, **options):
    with pytest.raises(error_type) as error:
        placed.read(**options)
    return error.value


# --- reads that end ---------------------------------------------------------------------

# route, where it goes silent: before the headers or mid-body, on the head or on the tiles.
STALLS = {"before_the_headers_of_the_head": ("stall-headers", "head"),
          "before_the_headers_of_the_tiles": ("stall-headers", "tiles"),
          "mid_body_of_the_tiles": ("stall-body", "tiles")}


@pytest.mark.parametrize("via", VIAS)
@pytest.mark.parametrize("case", STALLS)
def test_a_stalled_server_times_out_naming_the_url_and_bytes(place, faulty_http, grid, via, case):
    route, where = STALLS[case]
    placed = place(via, route, start=0 if where == "head" else head_size(grid[0]))
    error = raised(placed, RemoteTimeout)
    span = "bytes 0-25" if where == "head" else tiles_range(grid[0])
    assert str(error) == f"{placed.url}: timed out after {WAIT:g} s waiting for data ({span})"
    assert isinstance(error, OSError) and isinstance(error, TimeoutError)
    assert len(placed.asked(faulty_http.arrivals, span.replace(" ", "="))) == 1  # a timeout is not retried


@pytest.mark.parametrize("via", VIAS)
def test_timeouts_through_storage_options(place, via):
    placed = place(via, "stall-headers")
    options = {"storage_options": {"timeout": aiohttp.ClientTimeout(sock_read=0.1)}}
    assert str(raised(placed, RemoteTimeout, **options)).startswith(f"{placed.url}: timed out after 0.1 s ")


# What quor2.open is given -> the timeouts its reads take: per call, else
# the filesystem's own storage options, else the defaults (here (5, WAIT)).
TIMEOUTS = {
    "nothing": ({}, (5, WAIT)),
    "one_number": ({"timeout": 2}, (2, 2)),
    "a_pair": ({"timeout": (3, 4)}, (3, 4)),
    "a_timeout": ({"timeout": remote.Timeout(read=7)}, (10, 7)),
    "request_options": ({"storage_options": {"timeout": aiohttp.ClientTimeout(sock_connect=1, sock_read=2)}}, (1, 2)),
    "client_kwargs": ({"storage_options": {"client_kwargs": {"timeout": aiohttp.ClientTimeout(sock_read=3)}}},
                      (5, 3)),
    "per_call_first": ({"timeout": 6, "storage_options": {"timeout": aiohttp.ClientTimeout(sock_read=2)}}, (6, 6)),
}


@pytest.mark.parametrize("case", TIMEOUTS)
def test_where_timeouts_come_from(case):
    given, (connect, read) = TIMEOUTS[case]
    source = quor2.sources.source_for("http://127.0.0.1:9/a.quo2", given.pop("storage_options", None), **given)
    assert source.settings.timeout == remote.Timeout(connect, read)


def test_timeouts_are_seconds_above_zero():
    for bad in (0, -1, (5, 0)):
        with pytest.raises(ValueError, match="above 0"):
            remote.settings(None, bad)


# --- retries --------------------------------------------------------------------------------

PASSING = ([("open", "tiles", status) for status in (429, 500, 502, 504)] +
           [(via, where, 503) for via in VIAS for where in ("head", "tiles")])


@pytest.mark.parametrize(("via", "where", "status"), PASSING)
def test_a_passing_failure_is_retried(place, faulty_http, grid, via, where, status):
    container = grid[0]
    placed = place(via, "fail", status=status, times=1, start=0 if where == "head" else head_size(container),
                   retry_after="0" if status == 503 else None)
    assert np.array_equal(placed.read(), decoded(container, ROI))
    span = "bytes=0-25" if where == "head" else tiles_range(container).replace(" ", "=")
    assert [r.status for r in placed.asked(faulty_http.traffic, span)] == [status, 206]


@pytest.mark.parametrize("via", VIAS)
def test_a_connection_cut_mid_body_is_retried(place, faulty_http, grid, via):
    container = grid[0]
    placed = place(via, "cut", times=1, start=head_size(container))
    assert np.array_equal(placed.read(), decoded(container, ROI))
    assert len(placed.asked(faulty_http.arrivals, tiles_range(container).replace(" ", "="))) == 2


@pytest.mark.parametrize("via", VIAS)
def test_a_head_that_keeps_failing_fails_after_the_tries(place, faulty_http, via):
    placed = place(via, "fail", status=500, times=99)
    error = raised(placed)
    assert str(error) == f"{placed.url}: HTTP 500 after 4 tries (bytes 0-25)"
    assert error.status == 500 and not isinstance(error, TimeoutError)
    assert len(placed.asked(faulty_http.traffic)) == 4


@pytest.mark.parametrize("via", VIAS)
def test_zero_retries_turns_them_off(place, faulty_http, via):
    placed = place(via, "fail", status=503, times=1)
    if via == "zarr":
        remote.configure(retries=0)
    error = raised(placed, **({"retries": 0} if via == "open" else {}))
    assert str(error) == f"{placed.url}: HTTP 503 (bytes 0-25)"
    assert len(placed.asked(faulty_http.traffic)) == 1


def test_a_final_answer_is_not_retried(place, faulty_http):
    placed = place("open", "fail", status=403, times=1)
    assert str(raised(placed)) == f"{placed.url}: HTTP 403 (bytes 0-25)"
    assert len(placed.asked(faulty_http.traffic)) == 1


# Retry-After, and the settings it meets: a backoff far longer than any
# test may wait shows that Retry-After replaces it; one past the total
# time gives up at once instead of sleeping.
RETRY_AFTER = {
    "replaces_the_backoff": ("0", Retries(3, backoff=600, max_backoff=600, total=1200), True),
    "as_an_http_date": (email.utils.formatdate(time.time() - 5, usegmt=True),
                        Retries(3, backoff=600, max_backoff=600, total=1200), True),
    "past_the_total_time": ("120", Retries(3, backoff=0.01, total=60), False),
}


@pytest.mark.parametrize("case", RETRY_AFTER)
def test_retry_after_is_honoured_within_the_total_time(place, faulty_http, case):
    retry_after, retries, reads = RETRY_AFTER[case]
    placed = place("open", "fail", status=503, times=1, retry_after=retry_after)
    if reads:
        assert placed.read(retries=retries).shape == (ROI[3], ROI[2], 3)
    else:
        assert str(raised(placed, retries=retries)) == f"{placed.url}: HTTP 503 (bytes 0-25)"


@pytest.mark.parametrize(("value", "seconds"), [("0", 0), ("7", 7), (" 12 ", 12), ("Wed, 21 Oct 2015 07:28:00 GMT", 30),
                                                ("soon", None), ("", None), (None, None)])
def test_retry_after_values(value, seconds):
    now = email.utils.parsedate_to_datetime("Wed, 21 Oct 2015 07:27:30 GMT").timestamp()
    assert remote.retry_after(value, now) == seconds


def test_a_refused_connection_is_retried_then_named():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{probe.getsockname()[1]}/x.quo2"
    with pytest.raises(RemoteError) as error:
        quor2.open(url)
    assert str(error.value).startswith(f"{url}: Cannot connect to host 127.0.0.1:")
    assert str(error.value).endswith(" after 4 tries (bytes 0-25)")


@pytest.mark.parametrize("via", VIAS)
def test_a_redirect_loop_is_named(place, via):
    placed = place(via, "redirect-loop")
    assert str(raised(placed)) == f"{placed.url}: too many redirects (bytes 0-25)"


# --- a pinned object ----------------------------------------------------------------------

# validator the server sends -> whether a replaced object of the same size
# is told apart from damage (without one, the tiles' CRC-32 is the guard).
VALIDATORS = {"etag": True, "etag-ignored": True, "last-modified": True, "none": False}


@pytest.mark.parametrize("via", VIAS)
@pytest.mark.parametrize("validator", VALIDATORS)
@pytest.mark.parametrize("size", ["same_size", "another_size"])
def test_an_object_replaced_after_its_head_was_read(place, grid, via, validator, size):
    container = grid[0]
    replacement = damaged_payload(container, 1) if size == "same_size" else container + bytes(100)
    placed = place(via, "replaced", replacement=replacement, start=head_size(container), validator=validator)
    if size == "same_size" and not VALIDATORS[validator]:
        error = raised(placed, ValueError)
        assert str(error) == f"{placed.url}: QUOR v2 tile checksum mismatch"
        return
    error = raised(placed, ObjectChanged)
    assert str(error) == f"{placed.url}: changed since it was opened ({tiles_range(container)})"


def replace_file(path, data):
    """Writes `data` over a file a second later, as a new upload would, so
    that the server's ETag (its time and size) changes."""
    before = path.stat()
    path.write_bytes(data)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 1_000_000_000))


@pytest.mark.parametrize("size", ["same_size", "another_size"])
def test_reopen_follows_the_replaced_object(faulty_http, grid, size):
    container = grid[0]
    other = (encode(100, 70, 3, 8, 32, metadata=b"reader\x01") if size == "same_size"
             else encode(100, 70, 3, 8, 32, lossless=False))
    assert (len(other) == len(container)) == (size == "same_size") and other != container
    name = f"{uuid.uuid4().hex}.quo2"
    (faulty_http.root / name).write_bytes(container)
    reader = quor2.open(faulty_http.url(name))
    copy, pickled = reader.copy(), pickle.dumps(reader)
    replace_file(faulty_http.root / name, other)
    for stale in (reader, copy, pickle.loads(pickled)):  # copies keep the object they were made from
        with pytest.raises(ObjectChanged, match="changed since it was opened"):
            stale.read_region(*ROI)
    fresh = reader.reopen()
    assert fresh.metadata == (b"reader\x01" if size == "same_size" else b"reader\x00")
    assert np.array_equal(fresh.read_region(*ROI), decoded(other, ROI))


# --- S3 ---------------------------------------------------------------------------------------

@pytest.fixture
def s3_object(faulty_s3, grid):
    """The grid as an S3 object behind the faulty proxy, and its URL."""
    faulty_s3.fail_next()  # nothing left over
    return faulty_s3.put("quor2-remote", f"{uuid.uuid4().hex}.quo2", grid[0])


def ranged_gets(traffic, key):
    return [r for r in traffic.log if r.method == "GET" and r.range is not None and key in r.path]


def test_s3_slow_down_is_retried_here(faulty_s3, s3_object, grid):
    reader = quor2.open(s3_object, storage_options=faulty_s3.storage_options)
    faulty_s3.traffic.reset()
    faulty_s3.fail_next("slow-down")
    assert np.array_equal(reader.read_region(*ROI), decoded(grid[0], ROI))
    key = urlsplit(s3_object).path
    assert [r.status for r in ranged_gets(faulty_s3.traffic, key)] == [503, 206]


def test_s3_slow_down_without_retries_fails_at_once(faulty_s3, s3_object):
    """botocore's own retries are off: the one 503 reaches the reader."""
    reader = quor2.open(s3_object, storage_options=faulty_s3.storage_options, retries=0)
    faulty_s3.fail_next("slow-down")
    with pytest.raises(RemoteError) as error:
        reader.read_region(*ROI)
    assert str(error.value).startswith(f"{s3_object}: HTTP 503 (bytes ")


def test_s3_slow_down_that_lasts_fails_after_the_tries(faulty_s3, s3_object):
    faulty_s3.fail_next(*["slow-down"] * 2)
    with pytest.raises(RemoteError) as error:
        quor2.open(s3_object, storage_options=faulty_s3.storage_options, retries=1)
    assert str(error.value) == f"{s3_object}: HTTP 503 after 2 tries (bytes 0-25)"


def test_s3_stall_times_out_as_storage_options_say(faulty_s3, s3_object):
    options = {**faulty_s3.storage_options, "config_kwargs": {"read_timeout": 0.1}}
    faulty_s3.fail_next("stall")
    with pytest.raises(RemoteTimeout) as error:
        quor2.open(s3_object, storage_options=options)
    assert str(error.value) == f"{s3_object}: timed out after 0.1 s waiting for data (bytes 0-25)"


def test_s3_object_replaced_after_opening(faulty_s3, s3_object, grid):
    reader = quor2.open(s3_object, storage_options=faulty_s3.storage_options)
    other = encode(100, 70, 3, 8, 32, lossless=False)
    bucket, key = s3_object.removeprefix("s3://").split("/", 1)
    faulty_s3.put(bucket, key, other)
    with pytest.raises(ObjectChanged, match=f"^{s3_object}: changed since it was opened"):
        reader.read_region(*ROI)
    assert np.array_equal(reader.reopen().read_region(*ROI), decoded(other, ROI))


def test_zarr_over_s3_retries_slow_down(faulty_s3, grid):
    container, metadata = grid
    name = uuid.uuid4().hex
    faulty_s3.put("quor2-remote", f"{name}/zarr.json", metadata)
    faulty_s3.put("quor2-remote", f"{name}/{CHUNK}", container)
    store = FsspecStore.from_url(f"s3://quor2-remote/{name}", storage_options=faulty_s3.storage_options,
                                 read_only=True)
    array = zarr.open_array(store)
    faulty_s3.traffic.reset()
    faulty_s3.fail_next("slow-down", "slow-down")
    x, y, width, height = ROI
    assert np.array_equal(array[y:y + height, x:x + width], decoded(container, ROI))
    assert [r.status for r in ranged_gets(faulty_s3.traffic, CHUNK)][:3] == [503, 503, 206]
