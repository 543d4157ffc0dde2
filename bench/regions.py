"""512 x 512 regions of one large QUO2 container, read from a file, over
HTTP, from S3 and as a Zarr array, beside Zarr's default sharded layout.

Run from the repository root after `make install` (`make bench` runs it):

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/regions.py [--quick] [--report bench/results.md]

The image is the flower photograph of Debian's libjxl-testdata (2268 x 1512
RGB 8-bit) mirrored to 16384 x 16384 (4096 x 4096 with --quick). It is
stored as one lossless QUO2 container (preset Balanced, tile 256), which is
also the single chunk of a Zarr 3 array whose codec is Quor2Codec with those
settings (the chunk is written as the container's bytes, which are what the
codec makes: container bytes do not depend on the thread count), and as a
Zarr 3 array with Zarr's default codecs (bytes, Zstandard), sharded: one
shard of 256 x 256 inner chunks. Everything is made once and kept in
build/bench-regions/.

--regions random 512 x 512 windows (fixed seed) are read, each checked
against the image, from:
- the file, an HTTP server and the S3 endpoint, through quor2.open: once
  opening the source for every region (head and tiles fetched each time),
  once with one reader kept open (only the tiles);
- both Zarr arrays from a local store and from the HTTP server (FsspecStore),
  each array opened once (its zarr.json is not counted).
The servers are those of tests/python/servers.py on 127.0.0.1: moto's S3
behind the counting proxy, and aiohttp's static files (Range honoured) on
its counting AppServer, serving the whole cache folder since a Zarr array
is a folder. Requests and bytes are counted where they happen: for HTTP and
S3, what reached the server (body bytes of its answers); for the file, the
os.pread calls of the reader and the bytes they returned; for a local Zarr
store, its get calls and the bytes they returned.

Each read is timed next to the codec alone on the same region: its decode
from the head and the payload ranges it needs, already in memory
(quor2.codec.decode_pieces with the codec's default threads, as quor2.open
decodes), so that both see the same load on a shared machine. Per region
the median of --repeat passes (one pass for a case slower than SLOW a
region), then the mean over the regions. "x in-memory" is a case's total
over the total of the decodes timed beside it; for the default Zarr rows it
is still QUO2's in-memory decode, to set them on the same scale. No figure here is a test.
"""

from __future__ import annotations

import json
import os
import shutil
import statistics
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import fsspec
import numpy as np
import zarr
from aiohttp import web
from zarr.abc.codec import ArrayBytesCodecPartialDecodeMixin
from zarr.abc.store import Store
from zarr.storage import FsspecStore, LocalStore, WrapperStore

import quor2
import quor_v2_cpp
from helpers.common import FLOWER, cpu_model, load_average, mirrored_flower, need_testdata, publish, report_arguments
from quor2 import codec
from quor2.zarr import Quor2Codec

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from servers import AppServer, S3Server  # the tests' servers, importable without pytest

TILE = 256
SIDE = 512
PRESET = "Balanced"
BUCKET = "bench"
# Targets: bytes over head + tiles, requests beyond the merged ranges, times over the in-memory decode.
BYTES_SLACK = 1.01
EXTRA_REQUESTS = 2
TIME_LIMIT = 1.3
ZARR_TIME_LIMIT = 1.5
SLOW = 0.5  # seconds a region past which a case gets one pass


# --- the image and its three stored forms ---------------------------------------

def prepare(folder: Path, image: np.ndarray) -> None:
    """image.quo2, quor2.zarr and default.zarr in `folder`, unless a previous
    run finished them with the same versions."""
    stamp = folder / "ready.json"
    wanted = {"shape": list(image.shape), "tile": TILE, "preset": PRESET, "zarr": zarr.__version__,
              "codec": quor_v2_cpp.runtime_info()["codec_version"], "quor2": quor2.__version__}
    if stamp.exists() and json.loads(stamp.read_text()) == wanted:
        print(f"using the arrays kept in {folder}")
        return
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    side = image.shape[0]
    started = time.perf_counter()
    data, _ = codec.encode(codec.as_raster(image), lossless=True, preset=PRESET, tile_size=TILE)
    (folder / "image.quo2").write_bytes(data)
    print(f"encoded the QUO2 container in {time.perf_counter() - started:.0f} s", flush=True)
    one_chunk = zarr.create_array(LocalStore(folder / "quor2.zarr"), shape=image.shape, dtype=image.dtype,
                                  chunks=image.shape, serializer=Quor2Codec(preset=PRESET, tile_size=TILE),
                                  compressors=None)
    chunk = folder / "quor2.zarr" / "c" / "0" / "0" / "0"
    chunk.parent.mkdir(parents=True)
    chunk.write_bytes(data)
    probe = one_chunk[:SIDE, side - SIDE:]
    if not np.array_equal(probe, image[:SIDE, side - SIDE:]):
        raise SystemExit("the one-chunk Zarr array does not read back as the image")
    started = time.perf_counter()
    sharded = zarr.create_array(LocalStore(folder / "default.zarr"), shape=image.shape, dtype=image.dtype,
                                chunks=(TILE, TILE, image.shape[2]), shards=image.shape)
    sharded[:] = image
    print(f"wrote the sharded default Zarr array in {time.perf_counter() - started:.0f} s", flush=True)
    stamp.write_text(json.dumps(wanted))


def stored_size(folder: Path) -> int:
    return sum(p.stat().st_size for p in folder.rglob("*") if p.is_file()) if folder.is_dir() else folder.stat().st_size


# --- counting what a read fetches ---------------------------------------------

class PreadCounter:
    """Counts os.pread calls (every read of quor2.open's file source) while
    entered; they may come from several threads at once."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.requests = self.bytes_sent = 0
        self._original: Callable[[int, int, int], bytes] | None = None

    def reset(self) -> None:
        with self._lock:
            self.requests = self.bytes_sent = 0

    def __enter__(self) -> PreadCounter:
        original = self._original = os.pread

        def counted(fd: int, length: int, offset: int) -> bytes:
            data = original(fd, length, offset)
            with self._lock:
                self.requests += 1
                self.bytes_sent += len(data)
            return data

        os.pread = counted
        return self

    def __exit__(self, *exc: object) -> None:
        os.pread = self._original


class CountingStore(WrapperStore):
    """A Zarr store that counts the reads reaching the store it wraps. Range
    batches go through Store's own get_ranges, which reads with self.get."""

    def __init__(self, store: Store) -> None:
        super().__init__(store)
        self._lock = threading.Lock()
        self.requests = self.bytes_sent = 0

    def reset(self) -> None:
        with self._lock:
            self.requests = self.bytes_sent = 0

    def _count(self, value):
        with self._lock:
            self.requests += 1
            self.bytes_sent += 0 if value is None else len(value)
        return value

    async def get(self, key, prototype, byte_range=None):
        return self._count(await self._store.get(key, prototype, byte_range))

    def get_sync(self, key, *, prototype=None, byte_range=None):
        return self._count(self._store.get_sync(key, prototype=prototype, byte_range=byte_range))

    async def get_partial_values(self, prototype, key_ranges):
        return [await self.get(key, prototype, byte_range) for key, byte_range in key_ranges]

    def get_ranges(self, key, byte_ranges, **options):
        return Store.get_ranges(self, key, byte_ranges, **options)


def file_server(root: Path) -> AppServer:
    """Every file under `root` over HTTP, Range honoured (aiohttp's static
    files, as the tests' HttpServer serves them, but with folders: a Zarr
    array is one)."""
    app = web.Application()
    app.router.add_static("/", root)
    return AppServer(app)


# --- cases and measuring -------------------------------------------------------

@dataclass
class Case:
    name: str
    read: Callable[[int, int], np.ndarray]
    counter: Any  # requests and bytes_sent since reset(), as the test servers' Traffic counts them
    group: str  # "open", "kept", "zarr-quo2", "zarr-default"
    store: str  # "file", "HTTP", "S3"
    requests: list[int] = field(default_factory=list)
    bytes: list[int] = field(default_factory=list)
    seconds: list[float] = field(default_factory=list)
    memory_seconds: list[float] = field(default_factory=list)  # the in-memory decode, timed beside it
    passes: int = 0

    @property
    def ratio(self) -> float:
        return sum(self.seconds) / sum(self.memory_seconds)


def opened_each_time(source: str, options: dict | None = None) -> Callable[[int, int], np.ndarray]:
    def read(x: int, y: int) -> np.ndarray:
        with quor2.open(source, storage_options=options) as reader:
            return reader.read_region(x, y, SIDE, SIDE)
    return read


def kept_open(reader: quor2.Reader) -> Callable[[int, int], np.ndarray]:
    return lambda x, y: reader.read_region(x, y, SIDE, SIDE)


def zarr_window(array: zarr.Array) -> Callable[[int, int], np.ndarray]:
    return lambda x, y: array[y:y + SIDE, x:x + SIDE]


class Memory:
    """Each region's plan and payload pieces, already in memory, for the
    codec-only decode."""

    def __init__(self, data: bytes, regions: list[tuple[int, int]]) -> None:
        self.head_size = quor_v2_cpp.inspect_header(data[:64])["head_size"]
        self._head = codec.parse_head(data[:self.head_size], len(data))
        sizes = [entry.size for entry in codec.entries(self._head)]
        self.rois = [(x, y, SIDE, SIDE) for x, y in regions]
        plans = [codec.plan_region(self._head, roi) for roi in self.rois]
        self.tiles = [len(plan["tiles"]) for plan in plans]
        self.tile_bytes = [sum(sizes[t] for t in plan["tiles"]) for plan in plans]
        self.ranges = [len(plan["ranges"]) for plan in plans]
        self._pieces = [[(offset, data[offset:offset + length]) for offset, length in plan["ranges"]]
                        for plan in plans]

    def seconds(self, index: int, one_thread: bool = False) -> float:
        """One decode of region `index`: the codec's default threads, as
        quor2.open decodes, or one thread."""
        start = time.perf_counter()
        codec.decode_pieces(self._head, self._pieces[index], self.rois[index], threads=int(one_thread),
                            synchronous=one_thread)
        return time.perf_counter() - start


def measure(case: Case, memory: Memory, regions: list[tuple[int, int]], image: np.ndarray, repeat: int) -> None:
    """Counts and checks the first pass; times every pass, each read next
    to the in-memory decode of its region so that both see the same load.
    A case slower than SLOW a region gets one pass."""
    times: list[list[float]] = [[] for _ in regions]
    paired: list[list[float]] = [[] for _ in regions]
    passes = repeat
    while case.passes < passes:
        for index, (x, y) in enumerate(regions):
            paired[index].append(memory.seconds(index))
            case.counter.reset()
            start = time.perf_counter()
            block = case.read(x, y)
            times[index].append(time.perf_counter() - start)
            if case.passes == 0:
                case.requests.append(case.counter.requests)
                case.bytes.append(case.counter.bytes_sent)
                if not np.array_equal(block, image[y:y + SIDE, x:x + SIDE]):
                    raise SystemExit(f"{case.name}: the region at ({x}, {y}) differs from the image")
        case.passes += 1
        if mean([t[0] for t in times]) > SLOW:
            passes = 1
    case.seconds = [statistics.median(t) for t in times]
    case.memory_seconds = [statistics.median(t) for t in paired]


def request_floor(url: str, options: dict | None = None) -> float:
    """Median seconds of a 1-byte ranged read: what the server costs alone."""
    fs, path = fsspec.core.url_to_fs(url, **(options or {}))
    times = []
    for _ in range(10):
        start = time.perf_counter()
        fs.cat_file(path, start=0, end=1)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def regions_of(side: int, count: int, seed: int) -> list[tuple[int, int]]:
    rng = np.random.default_rng(seed)
    return [(int(x), int(y)) for x, y in rng.integers(0, side - SIDE + 1, size=(count, 2))]


# --- report ---------------------------------------------------------------------

def mean(values: list[float]) -> float:
    return sum(values) / len(values)


def table(cases: list[Case]) -> list[str]:
    lines = ["| case | store | KB fetched / region | requests / region | ms / region | in-memory decode ms | "
             "× in-memory decode | passes |", "|---|---|---:|---:|---:|---:|---:|---:|"]
    for case in cases:
        lines.append(f"| {case.name} | {case.store} | {mean(case.bytes) / 1e3:,.1f} | {mean(case.requests):.1f} | "
                     f"{1e3 * mean(case.seconds):.2f} | {1e3 * mean(case.memory_seconds):.2f} | {case.ratio:.2f} | "
                     f"{case.passes} |")
    return lines


def targets(cases: list[Case], memory: Memory) -> list[tuple[str, str, str, bool]]:
    """(target, measured, needed, met) rows."""
    rows = []
    allowed = [memory.head_size + tiles for tiles in memory.tile_bytes]
    fetching_head = [c for c in cases if c.group in ("open", "zarr-quo2")]
    for case in fetching_head:
        worst = max(b / a for b, a in zip(case.bytes, allowed, strict=True))
        rows.append((f"bytes, {case.name} ({case.store}): worst region over head + its tiles' stored bytes",
                     f"{worst:.3f}", f"≤ {BYTES_SLACK}", worst <= BYTES_SLACK))
    for case in fetching_head:
        extra = max(r - n for r, n in zip(case.requests, memory.ranges, strict=True))
        rows.append((f"requests, {case.name} ({case.store}): worst region, requests beyond one per merged range",
                     str(extra), f"≤ {EXTRA_REQUESTS}", extra <= EXTRA_REQUESTS))
    for case in cases:
        if case.store == "file" and case.group in ("open", "kept", "zarr-quo2"):
            rows.append((f"time, {case.name} ({case.store}): × in-memory decode of its tiles", f"{case.ratio:.2f}",
                         f"≤ {TIME_LIMIT}", case.ratio <= TIME_LIMIT))
    for store in ("file", "HTTP"):
        ours = next(c for c in cases if c.group == "zarr-quo2" and c.store == store)
        anchor = next(c for c in cases if c.group == "zarr-default" and c.store == store)
        share = sum(ours.bytes) / sum(anchor.bytes)
        rows.append((f"bytes, one-chunk QUO2 Zarr over sharded default Zarr ({store})", f"{share:.2f}", "< 1",
                     share < 1))
        ratio = sum(ours.seconds) / sum(anchor.seconds)
        rows.append((f"time, one-chunk QUO2 Zarr over sharded default Zarr ({store})", f"{ratio:.2f}",
                     f"≤ {ZARR_TIME_LIMIT}", ratio <= ZARR_TIME_LIMIT))
    return rows


def target_table(rows: list[tuple[str, str, str, bool]]) -> list[str]:
    return ["| target | measured | needed | met |", "|---|---:|---:|---|",
            *(f"| {name} | {measured} | {needed} | {'yes' if met else 'no'} |" for name, measured, needed, met in rows)]


@dataclass
class Run:
    """What the report says besides the cases."""

    command: str
    side: int
    seed: int
    repeat: int
    sizes: dict[str, int]
    partial: bool
    floors: dict[str, float]
    one_thread: float
    started: str
    finished: str = ""


def report(run: Run, memory: Memory, cases: list[Case]) -> list[str]:
    info = quor_v2_cpp.runtime_info()
    partial = "yes" if run.partial else "no, so every region reads and decodes the whole chunk"
    return [
        "## Regions of one large image: file, HTTP, S3 and Zarr", "",
        f"`{run.command}`: the flower mirrored to {run.side} × {run.side} RGB 8-bit, stored once as a lossless QUO2 "
        f"container (preset {PRESET}, tile {TILE}; {run.sizes['image.quo2']:,} bytes, head {memory.head_size:,} "
        "bytes), as a Zarr 3 array holding that container as its one `Quor2Codec` chunk, and as a Zarr 3 array "
        f"with Zarr's default codecs in one shard of {TILE}² inner chunks ({run.sizes['default.zarr']:,} bytes). "
        f"{len(memory.rois)} random {SIDE} × {SIDE} regions (seed {run.seed}); a region meets "
        f"{mean(memory.tiles):.1f} tiles in {mean(memory.ranges):.1f} merged ranges on average, "
        f"{mean(memory.tile_bytes) / 1e3:,.1f} KB of stored payloads. HTTP and S3 (moto in server mode) are the "
        "servers of `tests/python/servers.py` on 127.0.0.1, which count the requests and body bytes reaching them; "
        "for a file, and a QUO2 chunk in a local Zarr folder, the `os.pread` calls are counted, for the default "
        "Zarr's local store its `get` calls. A 1-byte "
        f"ranged read takes {1e3 * run.floors['HTTP']:.1f} ms from the HTTP server and "
        f"{1e3 * run.floors['S3']:.1f} ms from S3 (moto reads the whole object for every ranged GET). "
        "\"quor2.open per region\" opens the source for each region (head and tiles fetched each time), \"one "
        "reader kept open\" reads all regions with one reader (tiles only); Zarr arrays are opened once (zarr.json "
        f"not counted). `Quor2Codec` partial decoding: {partial}.", "",
        f"Times: each read is timed next to QUO2's decode of the same region from its payloads already in memory "
        f"(`decode_pieces`, default threads, as `quor2.open` decodes; {1e3 * run.one_thread:.2f} ms a region on "
        f"one thread), median of the passes per region (up to {run.repeat}; a case slower than {SLOW:g} s a "
        "region gets one), then the mean over the regions; \"× in-memory decode\" is the case's total over the "
        "total of the decodes timed beside it, for the default Zarr rows too, to set them on the same scale. "
        f"{cpu_model()}, {os.cpu_count()} logical cores shared with other work, {info['simd']} kernels; zarr "
        f"{zarr.__version__}, fsspec {fsspec.__version__}; load average {run.started} at the start and "
        f"{run.finished} at the end.", "",
        *table(cases), "",
        *target_table(targets(cases, memory)),
    ]


# --- main -----------------------------------------------------------------------

def build_cases(folder: Path, http: AppServer, s3: S3Server, s3_url: str,
                readers: list) -> tuple[list[Case], PreadCounter]:
    pread = PreadCounter()
    web_counter, s3_counter = http.traffic, s3.traffic
    image_path, image_url = str(folder / "image.quo2"), f"{http.base_url}/image.quo2"
    for source, options in ((image_path, None), (image_url, None), (s3_url, s3.storage_options)):
        readers.append(quor2.open(source, storage_options=options))
    cases = [
        Case("quor2.open per region", opened_each_time(image_path), pread, "open", "file"),
        Case("one reader kept open", kept_open(readers[0]), pread, "kept", "file"),
        Case("quor2.open per region", opened_each_time(image_url), web_counter, "open", "HTTP"),
        Case("one reader kept open", kept_open(readers[1]), web_counter, "kept", "HTTP"),
        Case("quor2.open per region", opened_each_time(s3_url, s3.storage_options), s3_counter, "open", "S3"),
        Case("one reader kept open", kept_open(readers[2]), s3_counter, "kept", "S3"),
    ]
    for name, group, label in (("quor2.zarr", "zarr-quo2", "Zarr, one QUO2 chunk"),
                               ("default.zarr", "zarr-default", f"Zarr default, sharded {TILE}²")):
        # A QUO2 chunk in a local folder is read with os.pread, as quor2.open
        # reads a file, and only behind a bare LocalStore; default chunks go
        # through the store's get.
        local = LocalStore(folder / name, read_only=True)
        counter = pread if group == "zarr-quo2" else CountingStore(local)
        store = local if group == "zarr-quo2" else counter
        cases.append(Case(label, zarr_window(zarr.open_array(store, mode="r")), counter, group, "file"))
        remote = FsspecStore.from_url(f"{http.base_url}/{name}", read_only=True)
        cases.append(Case(label, zarr_window(zarr.open_array(remote, mode="r")), web_counter, group, "HTTP"))
    return cases, pread


def main() -> None:
    parser = report_arguments(__doc__)
    parser.add_argument("--quick", action="store_true", help="a 4096 x 4096 image and two passes")
    parser.add_argument("--regions", type=int, default=20)
    parser.add_argument("--seed", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=5, help="timed passes over the regions")
    parser.add_argument("--cache", default="build/bench-regions", help="where the arrays are kept")
    args = parser.parse_args()
    need_testdata(FLOWER)
    if os.environ.get("OPENBLAS_NUM_THREADS") != "1":
        print("note: OPENBLAS_NUM_THREADS is not 1; NumPy's spinning BLAS threads may slow what is timed")
    side, repeat = (4096, 2) if args.quick else (16384, args.repeat)
    started = load_average()
    print(f"{cpu_model()}, load average {started}; {side} x {side} RGB, tile {TILE}, {args.regions} regions",
          flush=True)
    image = mirrored_flower(side)
    folder = Path(args.cache) / str(side)
    prepare(folder, image)
    data = (folder / "image.quo2").read_bytes()
    regions = regions_of(side, args.regions, args.seed)
    memory = Memory(data, regions)
    one_thread = mean([statistics.median(memory.seconds(i, one_thread=True) for _ in range(5))
                       for i in range(len(regions))])
    run = Run(f"bench/regions.py{' --quick' if args.quick else ''}", side, args.seed, repeat,
              {name: stored_size(folder / name) for name in ("image.quo2", "quor2.zarr", "default.zarr")},
              isinstance(Quor2Codec(), ArrayBytesCodecPartialDecodeMixin), {}, one_thread, started)
    print(f"head {memory.head_size} bytes; Quor2Codec partial decoding: {'yes' if run.partial else 'no'}",
          flush=True)
    readers: list = []
    with file_server(folder) as http, S3Server() as s3:
        s3_url = s3.put(BUCKET, "image.quo2", data)
        del data
        run.floors = {"HTTP": request_floor(f"{http.base_url}/image.quo2"),
                      "S3": request_floor(s3_url, s3.storage_options)}
        cases, pread = build_cases(folder, http, s3, s3_url, readers)
        try:
            with pread:
                for case in cases:
                    measure(case, memory, regions, image, repeat)
                    print(f"  {case.name} ({case.store}): {1e3 * mean(case.seconds):.2f} ms, "
                          f"{case.ratio:.2f} x in-memory, {mean(case.requests):.1f} requests, "
                          f"{mean(case.bytes) / 1e3:,.1f} KB", flush=True)
        finally:
            for reader in readers:
                reader.close()
    run.finished = load_average()
    lines = report(run, memory, cases)
    publish(lines, args.report, "regions", shown_from=2)


if __name__ == "__main__":
    main()
