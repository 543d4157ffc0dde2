"""quor2.open against decode_image of the whole container: region reads
from a file, bytes, memory://, HTTP and S3 (real servers on 127.0.0.1, see
servers.py), the bytes and requests that reached the servers, bad input,
threads, pickling and Dask."""

import os
import pickle
import subprocess
import sys
import threading
import uuid
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import quor2
import quor_v2_cpp as q
from conftest import regions
from quor2 import sources
from quor2.sources import RangeIgnoredWarning
from region_cases import (
    BAD_CONTAINERS,
    MISBEHAVING,
    PLANS_AND_DECODES,
    ROI,
    as_given,
    decoded,
    encode,
    head_size,
    native_calls,
    stored_sizes,
)

fsspec = pytest.importorskip("fsspec")

SOURCES = ["file", "bytes", "memory", "http", "s3"]
SERVED = ["http", "s3"]

# width, height, channels, bit depth, tile size, lossless: edge tiles clipped
# both ways; 8-bit color lossless is stored decorrelated.
IMAGES = [(70, 45, 1, 8, 16, True), (100, 70, 3, 8, 32, True), (100, 70, 3, 8, 32, False),
          (50, 33, 2, 10, 16, True), (130, 70, 4, 16, 64, True), (300, 260, 3, 8, 256, True)]
IMAGE_IDS = ["x".join(map(str, image[:5])) + ("" if image[5] else "_lossy") for image in IMAGES]


class Stored:
    """One container placed where a kind of source reads it."""

    def __init__(self, source, storage_options=None, traffic=None):
        self.source, self.storage_options, self.traffic = source, storage_options, traffic

    @property
    def name(self):
        return "<bytes>" if isinstance(self.source, bytes) else str(self.source)

    def open(self, **options):
        if self.storage_options:
            options["storage_options"] = self.storage_options
        return quor2.open(self.source, **options)


@pytest.fixture
def store(request, tmp_path):
    """store(kind, data, route="files", start=0) -> Stored. The HTTP and S3
    servers start at first use; routes are servers.HttpServer's."""
    memory = fsspec.filesystem("memory")
    written = []

    def put(kind, data, route="files", start=0):
        name = f"{uuid.uuid4().hex}.quo2"
        if kind == "file":
            path = tmp_path / name
            path.write_bytes(data)
            return Stored(str(path))
        if kind == "bytes":
            return Stored(data)
        if kind == "memory":
            memory.pipe(f"/{name}", data)
            written.append(f"/{name}")
            return Stored(f"memory://{name}")
        if kind == "http":
            server = request.getfixturevalue("http_server")
            (server.root / name).write_bytes(data)
            return Stored(server.url(name, route, start), traffic=server.traffic)
        server = request.getfixturevalue("s3_server")
        return Stored(server.put("quor2-tests", name, data), server.storage_options, server.traffic)

    yield put
    for path in written:
        memory.rm(path)


@pytest.fixture(scope="module", params=IMAGES, ids=IMAGE_IDS)
def image(request):
    width, height, channels, bit_depth, tile, lossless = request.param
    return encode(width, height, channels, bit_depth, tile, lossless), regions(width, height, tile)


# --- region reads -------------------------------------------------------------

@pytest.mark.parametrize("kind", SOURCES)
def test_regions_equal_decode_image(image, kind, store):
    data, places = image
    header = q.inspect_header(data)
    with store(kind, data).open() as reader:
        assert reader.shape == as_given(decoded(data)).shape  # (height, width) for one channel
        assert reader.ndim == len(reader.shape) and reader.channels == header["channels"]
        assert (reader.bit_depth, reader.tile_size, reader.metadata) == (header["bit_depth"], header["tile_size"],
                                                                        b"reader\x00")
        for place, (x, y, w, h) in places.items():
            expected = as_given(decoded(data, (x, y, w, h)))
            got = reader.read_region(x, y, w, h)
            assert got.dtype == expected.dtype == reader.dtype, place
            assert got.shape == expected.shape and np.array_equal(got, expected), place
            assert np.array_equal(reader[y:y + h, x:x + w], expected), place


@pytest.mark.parametrize("kind", SERVED)
def test_fetches_the_head_once_then_only_the_tiles(image, kind, store):
    data, places = image
    stored = store(kind, data)
    head = head_size(data)
    for place, roi in places.items():
        stored.traffic.reset()
        reader = stored.open()
        assert stored.traffic.requests <= 2 and stored.traffic.bytes_sent == head, place
        opened = stored.traffic.requests
        stored.traffic.reset()
        reader.read_region(*roi)
        tiles = stored_sizes(data, roi)
        ranges = reader.plan(*roi)["ranges"]
        assert stored.traffic.bytes_sent == tiles, place
        assert stored.traffic.requests == len(ranges), place
        # The targets, for a region read by a reader opened for it.
        assert head + stored.traffic.bytes_sent <= (head + tiles) * 1.01
        assert opened + stored.traffic.requests <= 2 + len(ranges)
        assert all(request.status == 206 for request in stored.traffic.log)


@pytest.mark.parametrize("kind", ["file", "http"])
def test_a_region_is_planned_once_and_decoded_with_that_plan(grid, kind, store):
    with store(kind, grid).open(max_gap=len(grid)) as reader, native_calls() as calls:
        pixels = reader.read_region(*ROI)
    assert np.array_equal(pixels, decoded(grid, ROI))
    assert [call for call in calls if call in PLANS_AND_DECODES] == ["PlannedRegion", "PlannedRegion.decode"]


@pytest.mark.parametrize("kind", ["file", "http"])
def test_threads_reading_one_reader(kind, store):
    data = encode(300, 260, 3, 8, 32)
    rois = [(x, y, 45, 38) for x in range(0, 250, 37) for y in range(0, 220, 41)]
    with store(kind, data).open(threads=1) as reader:
        barrier = threading.Barrier(4)

        def batch(start):
            barrier.wait()
            return [reader.read_region(*roi) for roi in rois[start::4]]

        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(batch, range(4)))
    for start, got in enumerate(results):
        for roi, pixels in zip(rois[start::4], got, strict=True):
            assert np.array_equal(pixels, decoded(data, roi)), roi


@pytest.mark.parametrize(("threaded_from", "threaded"), [(0, True), (sources.FILE_THREADED_BYTES, False)])
def test_file_ranges_read_in_turn_or_on_threads(store, monkeypatch, threaded_from, threaded):
    data = encode(100, 70, 3, 8, 32)
    column = (5, 0, 1, 70)  # three ranges
    monkeypatch.setattr(sources, "FILE_THREADED_BYTES", threaded_from)
    pools = []
    monkeypatch.setattr(sources, "_file_pool", lambda original=sources._file_pool: pools.append(1) or original())
    with store("file", data).open() as reader:
        assert np.array_equal(reader.read_region(*column), decoded(data, column))
    assert bool(pools) == threaded


def test_max_gap_joins_ranges_into_fewer_requests(store):
    data = encode(100, 70, 3, 8, 32)
    stored = store("http", data)
    column = (5, 0, 1, 70)  # one tile in each of three tile rows
    for max_gap, requests in [(0, 3), (len(data), 1)]:
        reader = stored.open(max_gap=max_gap)
        stored.traffic.reset()
        assert np.array_equal(reader.read_region(*column), decoded(data, column))
        assert stored.traffic.requests == requests


# --- bad input ----------------------------------------------------------------

@pytest.fixture(scope="module")
def grid():
    return encode(100, 70, 3, 8, 32)


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize("fault", BAD_CONTAINERS)
def test_bad_container_fails_as_in_memory_naming_the_source(grid, fault, kind, store):
    damage, message = BAD_CONTAINERS[fault]
    damaged = damage(grid)
    stored = store(kind, damaged)
    if message is None:
        with stored.open() as reader:
            assert np.array_equal(reader.read_region(*ROI), decoded(damaged, ROI))
        return
    with pytest.raises(ValueError, match=f"^{message}$"):
        q.decode_image(damaged, roi=ROI)
    with pytest.raises(ValueError) as error:
        stored.open().read_region(*ROI)
    assert str(error.value) == f"{stored.name}: {message}"


@pytest.mark.parametrize("case", MISBEHAVING)
def test_server_that_misbehaves(grid, case, store):
    route, start, message = MISBEHAVING[case]
    stored = store("http", grid, route, head_size(grid) if start is None else start)
    if message is not None:
        with pytest.raises(ValueError) as error:
            stored.open().read_region(*ROI)
        assert str(error.value).startswith(f"{stored.name}: {message} (")
        assert " at offset " in str(error.value)
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")  # Python's default shows one text once per place
        with stored.open() as reader:
            for roi in (ROI, (0, 0, 100, 70), (70, 40, 30, 30)):  # several reads, several ranges each
                assert np.array_equal(reader.read_region(*roi), decoded(grid, roi))
        assert np.array_equal(stored.open()[0, 0], decoded(grid)[0, 0])
    ignored = [str(w.message) for w in caught if w.category is RangeIgnoredWarning]
    assert len(ignored) == 2  # once per reader
    assert ignored[0].startswith(f"{stored.name}: the server ignored Range")


OUTSIDE = {
    "right_of_the_image": lambda r: r.read_region(100, 0, 1, 1),
    "below_the_image": lambda r: r.read_region(0, 70, 1, 1),
    "empty": lambda r: r.read_region(0, 0, 0, 5),
    "past_the_right_edge": lambda r: r.read_region(90, 0, 11, 5),
    "negative": lambda r: r.read_region(-1, 0, 5, 5),
    "beyond_32_bits": lambda r: r.read_region(0, 0, 2**32, 1),
    "row_past_the_end": lambda r: r[70],
    "row_before_the_start": lambda r: r[-71],
    "rows_that_select_nothing": lambda r: r[80:90],
    "empty_columns": lambda r: r[:, 5:5],
}


@pytest.mark.parametrize("kind", ["file", "http"])
@pytest.mark.parametrize("case", OUTSIDE)
def test_region_outside_the_image(grid, case, kind, store):
    stored = store(kind, grid)
    with stored.open() as reader, pytest.raises(ValueError) as error:
        OUTSIDE[case](reader)
    assert str(error.value) == f"{stored.name}: ROI is outside image"


# --- indexing -----------------------------------------------------------------

KEYS = {
    "rows_and_columns": np.s_[10:20, 5:9],
    "one_pixel": np.s_[5, 7],
    "one_row": np.s_[5],
    "one_channel": np.s_[..., 1],
    "negative_indices": np.s_[-1, -5:, 2],
    "one_column": np.s_[:, 3],
    "channel_slice": np.s_[3:, :4, 1:],
    "numpy_integers": np.s_[np.int64(3), np.uint8(4)],
    "clipped_like_numpy": np.s_[60:1000, -1000:1000],
    "everything": np.s_[...],
    "ellipsis_first": np.s_[..., 2:40, 0],
    "one_sample": np.s_[6, 9, 2],
}


@pytest.mark.parametrize("key", KEYS.values(), ids=KEYS)
def test_indexing_as_numpy_indexes_the_decoded_image(grid, key):
    whole = decoded(grid)
    got = quor2.open(grid)[key]
    assert np.shape(got) == whole[key].shape
    assert np.array_equal(got, whole[key]) and np.asarray(got).dtype == whole.dtype


REFUSED = {
    "step_2": (np.s_[::2], "only slices of step 1"),
    "reversed": (np.s_[:, ::-1], "only slices of step 1"),
    "channel_step": (np.s_[:, :, ::2], "only slices of step 1"),
    "four_axes": (np.s_[1, 2, 0, 0], "too many indices"),
    "two_ellipses": (np.s_[..., 1, ...], "single ellipsis"),
    "float": (np.s_[1.5], "not float"),
    "boolean": (np.s_[True], "not booleans"),
    "list": (np.s_[[1, 2]], "not list"),
    "channel_past_the_end": (np.s_[:, :, 3], "index 3 is out of bounds for axis 2 with size 3"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_indexing_refused(grid, case):
    key, words = REFUSED[case]
    with pytest.raises(IndexError, match=words.replace("(", r"\(")):
        quor2.open(grid)[key]


@pytest.fixture(scope="module")
def grey():
    return encode(100, 70, 1, 8, 32)


# A one-channel image indexes as NumPy indexes its (height, width) array; a
# third index, as on (height, width, 1), picks the one channel.
GREY_KEYS = {
    "rows_and_columns": (np.s_[10:20, 5:9], 2),
    "one_row": (np.s_[5], 2),
    "one_pixel": (np.s_[5, 7], 2),
    "ellipsis_then_a_column": (np.s_[..., 3], 2),
    "everything": (np.s_[...], 2),
    "channel_index": (np.s_[10:20, 5:9, 0], 3),
    "last_channel_index": (np.s_[2, 3, -1], 3),
    "channel_slice_keeps_the_axis": (np.s_[10:20, 5:9, 0:1], 3),
    "ellipsis_rows_columns_channel": (np.s_[..., 2:40, 6:9, 0], 3),
}


@pytest.mark.parametrize("case", GREY_KEYS)
def test_grey_indexes_as_its_two_dimensional_array(grey, case):
    key, axes = GREY_KEYS[case]
    whole = decoded(grey) if axes == 3 else decoded(grey)[:, :, 0]
    reader = quor2.open(grey)
    got = reader[key]
    assert reader.shape == (70, 100) and reader.ndim == 2 and np.asarray(reader).shape == (70, 100)
    assert np.shape(got) == whole[key].shape and np.array_equal(got, whole[key])


def test_grey_refuses_a_second_channel(grey):
    with pytest.raises(IndexError, match=r"^index 1 is out of bounds for axis 2 with size 1$"):
        quor2.open(grey)[:, :, 1]


# Every array read is the reader's caller's own: writable, and not shared.
READS = {
    "read_region": lambda r: r.read_region(*ROI),
    "slices": lambda r: r[5:15, 20:40],
    "one_channel": lambda r: r[5:15, 20:40, 1],
    "one_row": lambda r: r[7],
    "whole": np.asarray,
    "dask_block": lambda r: r.to_dask(32).blocks[0, 1].compute(scheduler="synchronous"),
}


@pytest.mark.parametrize("read", READS)
def test_arrays_read_are_writable_and_new(grid, read):
    reader = quor2.open(grid)
    first = READS[read](reader)
    expected = first.copy()
    assert first.flags.writeable and first.flags.c_contiguous
    first[...] = 0
    assert np.array_equal(READS[read](reader), expected)


# --- opening, closing, pickling -------------------------------------------------

def test_buffers_and_paths_of_every_kind(grid, tmp_path):
    path = tmp_path / "grid.quo2"
    path.write_bytes(grid)
    for given in (path, str(path), bytearray(grid), memoryview(grid), np.frombuffer(grid, np.uint8)):
        with quor2.open(given) as reader:
            assert np.array_equal(reader[:, :], decoded(grid))


@pytest.mark.parametrize(("given", "options", "error", "words"), [
    ("missing.quo2", {}, FileNotFoundError, "missing.quo2"),
    ("memory://missing.quo2", {}, FileNotFoundError, "missing.quo2"),
    ("grid.quo2", {"storage_options": {"anon": True}}, TypeError, "storage_options apply to URLs"),
    (5, {}, TypeError, "not int"),
], ids=["missing_file", "missing_url", "options_for_a_path", "not_a_source"])
def test_open_refuses(tmp_path, monkeypatch, grid, given, options, error, words):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "grid.quo2").write_bytes(grid)
    with pytest.raises(error, match=words):
        quor2.open(given, **options)


def test_missing_http_object(http_server):
    with pytest.raises(FileNotFoundError, match="gone.quo2"):
        quor2.open(http_server.url("gone.quo2"))


def test_closed_reader_refuses_to_read(grid, store):
    stored = store("file", grid)
    with stored.open() as reader:
        assert not reader.closed
    assert reader.closed and "(closed)" in repr(reader)
    with pytest.raises(ValueError, match=f"^{stored.name}: the reader is closed$"):
        reader.read_region(*ROI)
    assert reader.shape == (70, 100, 3)  # what the head says stays known


@pytest.mark.parametrize("kind", SOURCES)
def test_reader_pickles_as_source_and_head(grid, kind, store):
    stored = store(kind, grid)
    reader = stored.open()
    kept = pickle.dumps(reader)
    carried = len(grid) if kind == "bytes" else 0
    assert len(kept) < head_size(grid) + carried + 2000
    if stored.traffic is not None:
        stored.traffic.reset()
    again = pickle.loads(kept)
    if stored.traffic is not None:
        assert stored.traffic.requests == 0  # the head came along
    assert np.array_equal(again.read_region(*ROI), decoded(grid, ROI))
    assert again.shape == reader.shape and again.metadata == reader.metadata


def test_reader_of_a_relative_path_pickles_for_another_folder(grid, tmp_path, monkeypatch):
    (tmp_path / "grid.quo2").write_bytes(grid)
    monkeypatch.chdir(tmp_path)
    kept = pickle.dumps(quor2.open("grid.quo2"))
    monkeypatch.chdir("/")
    assert np.array_equal(pickle.loads(kept).read_region(*ROI), decoded(grid, ROI))


def test_package_import_leaves_fsspec_and_dask_alone(grid, tmp_path):
    path = tmp_path / "grid.quo2"
    path.write_bytes(grid)
    code = ("import sys, quor2\n"
            f"quor2.open({str(path)!r})[0:5, 0:5]\n"
            "print(sorted(m for m in ('fsspec', 'dask', 'distributed', 'aiohttp') if m in sys.modules))")
    tree = {"PYTHONPATH": str(Path(quor2.__file__).parents[1])}  # this quor2, not an installed one
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, **tree})
    assert out.stdout.strip() == "[]"


# --- Dask -----------------------------------------------------------------------

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")


@pytest.mark.parametrize(("tile", "chunks", "blocks"), [
    (32, None, ((70,), (100,), (3,))),
    (32, 64, ((64, 6), (64, 36))),  # one channel: (height, width)
    (16, None, ((70,), (100,), (3,))),
    (32, 64, ((64, 6), (64, 36), (3,))),
    (32, (32, -1), ((32, 32, 6), (100,), (3,))),
    (32, (-1, 96), ((70,), (96, 4), (3,))),
])
def test_dask_blocks_are_whole_tiles(tile, chunks, blocks):
    data = encode(100, 70, sum(blocks[2]) if len(blocks) == 3 else 1, 8, tile)
    array = quor2.open(data).to_dask(chunks)
    assert array.chunks == blocks
    assert np.array_equal(array.compute(scheduler="synchronous"), as_given(decoded(data)))


def test_dask_default_blocks_are_2048_rounded_to_tiles():
    from quor2.dask.regions import block_sides

    assert [block_sides(None, tile) for tile in (256, 64, 100, 16)] == [
        (2048, 2048), (2048, 2048), (2000, 2000), (2048, 2048)]


@pytest.mark.parametrize("chunks", [48, (32, 40), 0, -2, (32,), (32, 32, 3), 64.0, True])
def test_dask_chunks_that_are_not_whole_tiles_are_refused(grid, chunks):
    with pytest.raises(ValueError, match="chunks"):
        quor2.open(grid).to_dask(chunks)


def test_dask_block_reads_only_its_tiles(store):
    data = encode(100, 70, 3, 8, 32)
    stored = store("http", data)
    array = stored.open().to_dask(32)
    stored.traffic.reset()
    block = array.blocks[1, 2].compute(scheduler="synchronous")
    assert np.array_equal(block, decoded(data, (64, 32, 32, 32)))
    assert stored.traffic.requests == 1 and stored.traffic.bytes_sent == stored_sizes(data, (64, 32, 32, 32))


def test_dask_array_outlives_its_reader(grid, store):
    with store("file", grid).open() as reader:
        array = reader.to_dask(64)
    assert np.array_equal(array.compute(scheduler="threads"), decoded(grid))


@pytest.fixture(scope="module")
def cluster_client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.mark.parametrize("kind", SERVED)
def test_dask_reduction_on_a_local_cluster(cluster_client, kind, store):
    data = encode(300, 260, 3, 8, 32)
    stored = store(kind, data)
    array = stored.open().to_dask(64)
    graph = pickle.dumps(dict(array.__dask_graph__()))
    assert len(graph) < len(data) // 2  # the head and the URL travel, not the container
    total = array.astype(np.uint64).sum(axis=(0, 1))
    assert np.array_equal(total.compute(), decoded(data).astype(np.uint64).sum(axis=(0, 1)))
