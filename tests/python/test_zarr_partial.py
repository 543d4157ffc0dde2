"""Zarr 3 reads of part of a QUO2 chunk: the chunk's head and the tiles the
selection meets are fetched, through a local folder, a MemoryStore and
FsspecStores over the real HTTP and S3 servers on 127.0.0.1 (servers.py).
What comes back equals decode_image of the stored chunks, the servers'
counts show what was fetched, and bad chunks fail as the in-memory decoder
fails, naming the chunk."""

import uuid
import warnings
from typing import Any, NamedTuple

import numpy as np
import pytest
import zarr
from zarr.core.buffer import default_buffer_prototype
from zarr.storage import FsspecStore, LocalStore, MemoryStore

import quor_v2_cpp as q
from conftest import photo_like
from quor2.sources import RangeIgnoredWarning
from quor2.zarr import Quor2Codec
from region_cases import (
    BAD_CONTAINERS,
    MISBEHAVING,
    PLANS_AND_DECODES,
    ROI,
    decoded,
    encode,
    head_size,
    native_calls,
    stored_sizes,
)

KINDS = ["local", "memory", "http", "s3"]
SERVED = ["http", "s3"]
BUCKET = "quor2-tests"

# shape, chunks, shards, dtype, codec options. Chunks of 96 x 128 in tiles
# of 32 leave ragged chunks at the bottom and right and a ragged tile row.
LAYOUTS = {
    "rgb8_lossy": ((150, 200, 3), (96, 128, 3), None, np.uint8, {"lossless": False, "quality": 7, "tile_size": 32}),
    "gray16": ((150, 200), (96, 128), None, np.uint16, {"tile_size": 32}),
    "rgb8_in_shards": ((150, 200, 3), (48, 64, 3), (96, 128, 3), np.uint8, {"tile_size": 16}),
}


class Written:
    """One array written once to a local folder; `reference` is what
    decode_image makes of its stored chunks (the image itself for shards,
    which are lossless)."""

    def __init__(self, folder, layout):
        shape, chunks, shards, dtype, options = LAYOUTS[layout]
        self.root, self.chunks = folder / "a.zarr", chunks
        self.image = photo_like(shape[1], shape[0], shape[2] if len(shape) == 3 else 1,
                                8 if dtype == np.uint8 else 16).reshape(shape)
        array = zarr.create_array(self.root, shape=shape, chunks=chunks, shards=shards, dtype=dtype,
                                  serializer=Quor2Codec(**options), compressors=None)
        array[:] = self.image
        self.reference = self.image if shards else self._decoded_chunks()

    def files(self):
        """Every stored object: key and bytes."""
        return {path.relative_to(self.root).as_posix(): path.read_bytes()
                for path in sorted(self.root.rglob("*")) if path.is_file()}

    def key(self, row, column):
        return f"c/{row}/{column}" + ("/0" if len(self.chunks) == 3 else "")

    def chunk(self, row, column):
        return (self.root / self.key(row, column)).read_bytes()

    def _decoded_chunks(self):
        mosaic = np.empty_like(self.image)
        height, width = self.chunks[:2]
        for row in range(-(-self.image.shape[0] // height)):
            for column in range(-(-self.image.shape[1] // width)):
                whole = decoded(self.chunk(row, column)).reshape(self.chunks)
                part = mosaic[row * height:(row + 1) * height, column * width:(column + 1) * width]
                part[...] = whole[:part.shape[0], :part.shape[1]]
        return mosaic


class Placed(NamedTuple):
    store: Any
    traffic: Any  # the server's counts; None for local and memory
    url: str  # what the stored keys follow, as errors name them


def placed(request, kind, files, route="files", start=0):
    """The objects `files` in a new place of `kind`. Over HTTP, `route`
    and `start` are servers.HttpServer's."""
    name = uuid.uuid4().hex
    if kind == "local":
        root = request.getfixturevalue("tmp_path_factory").mktemp("zarr") / "a.zarr"
        for key, data in files.items():
            (root / key).parent.mkdir(parents=True, exist_ok=True)
            (root / key).write_bytes(data)
        return Placed(LocalStore(root, read_only=True), None, str(root))
    if kind == "memory":
        buffer = default_buffer_prototype().buffer
        store = MemoryStore({key: buffer.from_bytes(data) for key, data in files.items()}, read_only=True)
        return Placed(store, None, str(store))
    if kind == "http":
        server = request.getfixturevalue("http_server")
        for key, data in files.items():
            (server.root / name / key).parent.mkdir(parents=True, exist_ok=True)
            (server.root / name / key).write_bytes(data)
        url = server.url(name, route, start)
        return Placed(FsspecStore.from_url(url, read_only=True), server.traffic, url)
    server = request.getfixturevalue("s3_server")
    for key, data in files.items():
        server.put(BUCKET, f"{name}/{key}", data)
    url = f"s3://{BUCKET}/{name}"
    return Placed(FsspecStore.from_url(url, storage_options=server.storage_options, read_only=True),
                  server.traffic, url)


@pytest.fixture(scope="module")
def arrays(request, tmp_path_factory):
    """arrays(layout, kind) -> (Written, zarr array, traffic), each made once."""
    written, opened = {}, {}

    def get(layout, kind):
        if layout not in written:
            written[layout] = Written(tmp_path_factory.mktemp(layout), layout)
        if (layout, kind) not in opened:
            place = placed(request, kind, written[layout].files())
            opened[layout, kind] = zarr.open_array(place.store), place.traffic
        return (written[layout], *opened[layout, kind])

    return get


# --- what comes back ----------------------------------------------------------

def basic(key):
    return (lambda z: z[key]), (lambda a: a[key])


ROWS, COLUMNS = [1, 40, 3, 120, 149], [5, 60, 7, 130, 199]
EVERY_11TH_ROW = np.arange(150) % 11 == 3


def points(shape):
    mask = np.zeros(shape, bool)
    mask[ROWS, COLUMNS] = True
    return mask


# Selections of the 150 x 200 arrays by each of zarr's ways of indexing:
# (zarr's read, NumPy's read of the same samples, the axes it needs).
SELECTIONS = {
    "whole_chunk": (*basic(np.s_[0:96, 0:128]), 2),
    "one_tile": (*basic(np.s_[32:64, 64:96]), 2),
    "across_tile_borders": (*basic(np.s_[30:35, 60:70]), 2),
    "across_chunks": (*basic(np.s_[90:100, 120:140]), 2),
    "edges": (*basic(np.s_[140:150, 190:200]), 2),
    "one_pixel": (*basic(np.s_[77, 101]), 2),
    "one_column": (*basic(np.s_[:, 45]), 2),
    "stepped": (*basic(np.s_[3:140:7, 5:190:33]), 2),
    "everything": (*basic(np.s_[...]), 2),
    "channels": (*basic(np.s_[10:50, 20:40, 1:]), 3),
    "one_channel_across_chunks": (*basic(np.s_[5:120, 7:180, 2]), 3),
    "listed_rows": (lambda z: z.oindex[ROWS, 60:70], lambda a: a[np.ix_(ROWS, range(60, 70))], 2),
    "listed_rows_one_column": (lambda z: z.oindex[ROWS, 45], lambda a: a[ROWS, 45], 2),
    "boolean_rows": (lambda z: z.oindex[EVERY_11TH_ROW, 100:130], lambda a: a[EVERY_11TH_ROW, 100:130], 2),
    "points": (lambda z: z.vindex[points(z.shape)], lambda a: a[points(a.shape)], 2),
    "block": (lambda z: z.blocks[1, 0], lambda a: a[96:150, 0:128], 2),
}
LAYOUT_SELECTIONS = [pytest.param(layout, case, id=f"{layout}-{case}") for layout in LAYOUTS for case in SELECTIONS
                     if len(LAYOUTS[layout][0]) >= SELECTIONS[case][2]]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(("layout", "case"), LAYOUT_SELECTIONS)
def test_selections_equal_the_decoded_chunks(arrays, kind, layout, case):
    written, array, _ = arrays(layout, kind)
    read, expected_of, _ = SELECTIONS[case]
    got, expected = read(array), expected_of(written.reference)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected)


# Rectangles of the arrays: rows, columns.
RECTANGLES = {
    "one_tile": (slice(32, 64), slice(64, 96)),
    "across_tile_borders": (slice(30, 35), slice(60, 70)),
    "across_chunks": (slice(90, 100), slice(120, 140)),
    "edges": (slice(140, 150), slice(190, 200)),
    "one_pixel": (slice(77, 78), slice(101, 102)),
    "one_column": (slice(0, 150), slice(45, 46)),
    "whole_chunk_and_parts": (slice(0, 100), slice(0, 128)),
}


def chunk_parts(rows, columns, chunks):
    """(chunk row, chunk column, roi in the chunk, rows and columns of the
    result) of each chunk a rectangle meets."""
    height, width = chunks[:2]
    for row in range(rows.start // height, (rows.stop - 1) // height + 1):
        for column in range(columns.start // width, (columns.stop - 1) // width + 1):
            y0, y1 = max(rows.start, row * height), min(rows.stop, (row + 1) * height)
            x0, x1 = max(columns.start, column * width), min(columns.stop, (column + 1) * width)
            roi = (x0 - column * width, y0 - row * height, x1 - x0, y1 - y0)
            yield row, column, roi, (slice(y0 - rows.start, y1 - rows.start), slice(x0 - columns.start,
                                                                                     x1 - columns.start))


@pytest.mark.parametrize("kind", SERVED)
@pytest.mark.parametrize("layout", ["rgb8_lossy", "gray16"])
@pytest.mark.parametrize("case", RECTANGLES)
def test_part_of_a_chunk_fetches_its_head_and_tiles(arrays, kind, layout, case):
    written, array, traffic = arrays(layout, kind)
    rows, columns = RECTANGLES[case]
    traffic.reset()
    got = array[rows, columns]
    expected_bytes = expected_requests = head_and_tiles = planned = 0
    for row, column, roi, place in chunk_parts(rows, columns, written.chunks):
        chunk = written.chunk(row, column)
        part = decoded(chunk, roi).reshape(got[place].shape)
        assert np.array_equal(got[place], part), (row, column)
        if roi == (0, 0, *written.chunks[1::-1]):  # the whole chunk: one read of the object
            expected_bytes += len(chunk)
            expected_requests += 1
            continue
        head_and_tiles += head_size(chunk) + stored_sizes(chunk, roi)
        planned += 2 + len(q.plan_region(chunk, len(chunk), roi)["ranges"])
    expected_bytes += head_and_tiles
    expected_requests += planned
    gets = [request for request in traffic.log if request.method == "GET"]
    assert traffic.bytes_sent == expected_bytes
    assert len(gets) == expected_requests
    assert all(request.status == 206 for request in gets if request.range is not None)
    if case != "whole_chunk_and_parts":  # s3fs asks the size (HEAD) before reading a whole object
        assert len(traffic.log) == len(gets)
        # The targets: the head and the tiles meeting the part (+ 1 %), 2 + one request per merged range.
        assert traffic.bytes_sent <= head_and_tiles * 1.01 and traffic.requests <= planned


def test_a_large_chunk_reads_like_many_small_ones(request, tmp_path):
    """One chunk of 1024 x 1024 in tiles of 64, its tiles standing for the
    inner chunks of a shard: a window on four tiles fetches those four."""
    image = photo_like(1024, 1024, 3)
    array = zarr.create_array(tmp_path / "a.zarr", shape=image.shape, chunks=image.shape, dtype=np.uint8,
                              serializer=Quor2Codec(tile_size=64, preset="Fast"), compressors=None)
    array[:] = image
    files = {path.relative_to(tmp_path / "a.zarr").as_posix(): path.read_bytes()
             for path in (tmp_path / "a.zarr").rglob("*") if path.is_file()}
    store, traffic, _ = placed(request, "http", files)
    remote = zarr.open_array(store)
    chunk = files["c/0/0/0"]
    traffic.reset()
    assert np.array_equal(remote[520:600, 140:240], image[520:600, 140:240])
    assert traffic.bytes_sent == head_size(chunk) + stored_sizes(chunk, (140, 520, 100, 80))
    assert traffic.requests == 2 + 2  # the head, then two tile rows of two adjacent tiles
    assert traffic.bytes_sent < len(chunk) / 20


# --- bad input ------------------------------------------------------------------

@pytest.fixture(scope="module")
def grid(tmp_path_factory):
    """test_reader's container (100 x 70, 3 channels, tiles of 32, which
    ROI meets two of), and the metadata of a Zarr array of it as one chunk."""
    folder = tmp_path_factory.mktemp("grid")
    zarr.create_array(folder, shape=(70, 100, 3), chunks=(70, 100, 3), dtype=np.uint8,
                      serializer=Quor2Codec(tile_size=32), compressors=None)
    return encode(100, 70, 3, 8, 32), (folder / "zarr.json").read_bytes()


CHUNK = "c/0/0/0"
# The part of the chunk read, and its rectangle for decode_image.
READS = {"region": (np.s_[ROI[1]:ROI[1] + ROI[3], ROI[0]:ROI[0] + ROI[2]], ROI), "whole": (np.s_[...], None)}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("fault", BAD_CONTAINERS)
def test_bad_chunk_fails_as_in_memory_naming_it(request, grid, kind, read, fault):
    container, metadata = grid
    damage, message = BAD_CONTAINERS[fault]
    damaged = damage(container)
    key, roi = READS[read]
    try:
        expected, error = decoded(damaged, roi), None
    except ValueError as raised:
        expected, error = None, str(raised)
    if read == "region":
        assert error == message  # the table's message is the decoder's for ROI
    place = placed(request, kind, {"zarr.json": metadata, CHUNK: damaged})
    array = zarr.open_array(place.store)
    if error is None:
        assert np.array_equal(array[key], expected)
        return
    with pytest.raises(ValueError) as raised:
        array[key]
    assert str(raised.value) == f"{place.url}/{CHUNK}: {error}"


@pytest.mark.parametrize("kind", ["local", "http"])
def test_a_part_is_planned_once_and_decoded_with_that_plan(request, grid, kind):
    container, metadata = grid
    array = zarr.open_array(placed(request, kind, {"zarr.json": metadata, CHUNK: container}).store)
    key, roi = READS["region"]
    with native_calls() as calls:
        got = array[key]
    assert np.array_equal(got, decoded(container, roi))
    assert [call for call in calls if call in PLANS_AND_DECODES] == ["PlannedRegion", "PlannedRegion.decode"]


@pytest.mark.parametrize("case", MISBEHAVING)
def test_server_that_misbehaves(request, grid, case):
    container, metadata = grid
    route, start, message = MISBEHAVING[case]
    place = placed(request, "http", {"zarr.json": metadata, CHUNK: container}, route,
                   head_size(container) if start is None else start)
    array, name = zarr.open_array(place.store), f"{place.url}/{CHUNK}"
    key, roi = READS["region"]
    if message is not None:
        with pytest.raises(ValueError) as error:
            array[key]
        assert str(error.value).startswith(f"{name}: {message} (")
        assert " at offset " in str(error.value)
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert np.array_equal(array[key], decoded(container, roi))
    ignored = [str(w.message) for w in caught if w.category is RangeIgnoredWarning]
    assert len(ignored) == 1 and ignored[0].startswith(f"{name}: the server ignored Range")


@pytest.mark.parametrize("kind", KINDS)
def test_a_chunk_not_stored_reads_as_the_fill_value(request, grid, kind):
    place = placed(request, kind, {"zarr.json": grid[1]})
    assert np.array_equal(zarr.open_array(place.store)[READS["region"][0]], np.zeros((10, 20, 3), np.uint8))


FUSED = "zarr.core.codec_pipeline.FusedCodecPipeline"


@pytest.mark.parametrize("kind", KINDS)
def test_the_fused_pipeline_decodes_only_the_tiles_too(request, grid, kind):
    container, metadata = grid
    damaged = BAD_CONTAINERS["damage_outside_the_region"][0](container)
    place = placed(request, kind, {"zarr.json": metadata, CHUNK: damaged})
    with zarr.config.set({"codec_pipeline.path": FUSED}):
        array = zarr.open_array(place.store)
    assert type(array.async_array.codec_pipeline).__name__ == "FusedCodecPipeline"
    key, roi = READS["region"]
    assert np.array_equal(array[key], decoded(damaged, roi))  # no tile outside the region was checked
    with pytest.raises(ValueError, match=f"^{place.url}/{CHUNK}: QUOR v2 tile checksum mismatch$"):
        array[...]


@pytest.mark.parametrize("kind", SERVED)
def test_the_fused_pipeline_fetches_as_the_default_one(arrays, kind):
    written, array, traffic = arrays("rgb8_lossy", kind)
    with zarr.config.set({"codec_pipeline.path": FUSED}):
        fused = zarr.open_array(array.store)
    for rows, columns in RECTANGLES.values():
        counts = []
        for reader in (array, fused):
            traffic.reset()
            assert np.array_equal(reader[rows, columns], written.reference[rows, columns])
            counts.append((traffic.requests, traffic.bytes_sent))
        assert counts[0] == counts[1]
