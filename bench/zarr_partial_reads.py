"""64 x 64 windows of a pyramid's level 0 over HTTP, read by Zarr clients
no one here wrote, beside quor2.open: requests and bytes fetched.

Run from the repository root after `make install` (`make bench` runs it):

    .venv/bin/python bench/zarr_partial_reads.py [--side 12000] [--windows 20] [--report bench/results.md]

The image is the flower photograph of Debian's libjxl-testdata (2268 x 1512
RGB 8-bit) mirrored to SIDE x SIDE. `quor2 pyramid` writes it with its
defaults (lossless Balanced, chunks of 2048, tiles of 256): level 0 is a
(c, y, x) array whose only codec is quor2 (axes "cyx"). For the figures
before that layout, level 0 is also written as pyramids were before: the
same chunks through a transpose codec to the quor2 codec. Both are kept in
build/bench-zarr-partial/.

--windows random 64 x 64 windows (fixed seed), each inside one chunk, are
read and checked against the image, over the HTTP server of
tests/python/servers.py on 127.0.0.1 (Range honoured), which counts the
requests and body bytes reaching it, by:
- quor2.open of the chunk's URL, a region of it;
- zarr.open_array of level 0 (an FsspecStore), then the window;
- ome-zarr-py: its Reader over the pyramid's URL, then the window of level
  0's Dask array, as napari-ome-zarr reads it;
- zarr.open_array of the level written the old way.
Each client opens anew for every window, so the metadata documents it
reads (zarr.json, and what it probes for: .zarray, .zattrs, ...; a 404
answer's body counts too) are counted beside the chunk's bytes. The target:
at most the metadata documents, the chunk's head and the tiles the window
meets (their stored payload sizes, from the index), plus 1 %. No figure
here is a test.
"""

from __future__ import annotations

import random
import statistics
import sys
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import zarr
from zarr.codecs import TransposeCodec
from zarr.storage import FsspecStore

import quor2
import quor_v2_cpp as q
from helpers.common import FLOWER, cpu_model, load_average, mirrored_flower, need_testdata, publish, report_arguments
from quor2.options import PYRAMID_CHUNK, PYRAMID_TILE_SIZE
from quor2.pyramid import build_pyramid
from quor2.zarr import Quor2Codec

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from servers import HttpServer  # the tests' server, importable without pytest

WINDOW = 64
METADATA = ("zarr.json", ".zarray", ".zattrs", ".zgroup", ".zmetadata")


def prepare(folder: Path, image: np.ndarray) -> None:
    """The pyramid and the old-layout level 0 in `folder`, unless there."""
    if not (folder / "pyramid.zarr" / "zarr.json").exists():
        build_pyramid(image, folder / "pyramid.zarr", progress=False)
    if not (folder / "old.zarr" / "done").exists():
        old = zarr.create_array(folder / "old.zarr", shape=(3, *image.shape[:2]), dtype=np.uint8,
                                chunks=(3, PYRAMID_CHUNK, PYRAMID_CHUNK), filters=[TransposeCodec(order=(1, 2, 0))],
                                serializer=Quor2Codec(tile_size=PYRAMID_TILE_SIZE), compressors=None, fill_value=0,
                                config={"write_empty_chunks": True})
        for y in range(0, image.shape[0], PYRAMID_CHUNK):
            old[:, y:y + PYRAMID_CHUNK] = image[y:y + PYRAMID_CHUNK].transpose(2, 0, 1)
        (folder / "old.zarr" / "done").touch()


def windows(side: int, count: int, seed: int) -> list[tuple[int, int]]:
    """(x, y) of windows that each lie inside one chunk."""
    rng = random.Random(seed)
    found = []
    while len(found) < count:
        x, y = rng.randrange(side - WINDOW), rng.randrange(side - WINDOW)
        if x // PYRAMID_CHUNK == (x + WINDOW - 1) // PYRAMID_CHUNK and \
                y // PYRAMID_CHUNK == (y + WINDOW - 1) // PYRAMID_CHUNK:
            found.append((x, y))
    return found


def chunk_key(x: int, y: int) -> str:
    return f"c/0/{y // PYRAMID_CHUNK}/{x // PYRAMID_CHUNK}"


def head_and_tiles(chunk: bytes, x: int, y: int) -> tuple[int, int]:
    """The chunk's head size, and the stored payloads of the tiles a window at (x, y) of the image meets."""
    x, y = x % PYRAMID_CHUNK, y % PYRAMID_CHUNK
    tiles = sum(e[9] for e in q.inspect_container(chunk)["entries"]
                if e[0] < x + WINDOW and x < e[0] + e[2] and e[1] < y + WINDOW and y < e[1] + e[3])
    return q.inspect_header(chunk)["head_size"], tiles


@dataclass
class Client:
    name: str
    read: Callable[[int, int], np.ndarray]  # (c, y, x) of the window at x, y
    requests: list[int] = field(default_factory=list)
    metadata: list[int] = field(default_factory=list)
    chunk_bytes: list[int] = field(default_factory=list)
    ratios: list[float] = field(default_factory=list)  # bytes / (metadata + head + tiles)


def clients(url: str) -> list[Client]:
    def through_quor2(x: int, y: int) -> np.ndarray:
        with quor2.open(f"{url}/pyramid.zarr/0/{chunk_key(x, y)}") as reader:
            window = reader.read_region(x % PYRAMID_CHUNK, y % PYRAMID_CHUNK, WINDOW, WINDOW)
        return window.transpose(2, 0, 1)

    def through_zarr(name: str) -> Callable[[int, int], np.ndarray]:
        def read(x: int, y: int) -> np.ndarray:
            array = zarr.open_array(FsspecStore.from_url(f"{url}/{name}", read_only=True))
            return np.asarray(array[:, y:y + WINDOW, x:x + WINDOW])
        return read

    def through_ome_zarr(x: int, y: int) -> np.ndarray:
        from ome_zarr.io import parse_url
        from ome_zarr.reader import Reader

        level = next(iter(Reader(parse_url(f"{url}/pyramid.zarr"))())).data[0]
        return np.asarray(level[:, y:y + WINDOW, x:x + WINDOW])

    return [Client("quor2.open (the chunk's URL)", through_quor2),
            Client("zarr.open_array", through_zarr("pyramid.zarr/0")),
            Client("ome-zarr-py Reader", through_ome_zarr),
            Client("zarr.open_array, level written with transpose (before)", through_zarr("old.zarr"))]


def measure(client: Client, http: HttpServer, folder: Path, image: np.ndarray, spots: list[tuple[int, int]]) -> None:
    for x, y in spots:
        http.traffic.reset()
        window = client.read(x, y)
        if not np.array_equal(window, image[y:y + WINDOW, x:x + WINDOW].transpose(2, 0, 1)):
            raise SystemExit(f"{client.name}: the window at {x}, {y} differs from the image")
        log = http.traffic.log
        metadata = sum(r.sent for r in log if r.path.endswith(METADATA))
        head, tiles = head_and_tiles((folder / "pyramid.zarr" / "0" / chunk_key(x, y)).read_bytes(), x, y)
        client.requests.append(len(log))
        client.metadata.append(metadata)
        client.chunk_bytes.append(http.traffic.bytes_sent - metadata)
        client.ratios.append(http.traffic.bytes_sent / (metadata + head + tiles))


def report(side: int, count: int, seed: int, folder: Path, spots: list[tuple[int, int]], found: list[Client],
           loads: tuple[str, str]) -> list[str]:
    sizes = [head_and_tiles((folder / "pyramid.zarr" / "0" / chunk_key(x, y)).read_bytes(), x, y) for x, y in spots]
    chunks = [(folder / "pyramid.zarr" / "0" / chunk_key(x, y)).stat().st_size for x, y in spots]
    lines = [
        "## 64 × 64 windows of a pyramid over HTTP: zarr-python, ome-zarr-py, quor2.open",
        "",
        f"`bench/zarr_partial_reads.py`: the flower mirrored to {side} × {side} RGB, `quor2 pyramid` with its "
        f"defaults (lossless Balanced, chunks of {PYRAMID_CHUNK}, tiles of {PYRAMID_TILE_SIZE}; level 0's only codec "
        f"is quor2, axes \"cyx\"), and level 0 written the old way (transpose, then quor2) for the last row. "
        f"{count} random 64 × 64 windows (seed {seed}), each inside one chunk, read over the HTTP server of "
        "`tests/python/servers.py` on 127.0.0.1, which counts requests and body bytes; each client opens anew for "
        "every window. Per window on average: the chunk is "
        f"{statistics.mean(chunks):,.0f} bytes, its head {statistics.mean(s[0] for s in sizes):,.0f}, the "
        f"tiles the window meets {statistics.mean(s[1] for s in sizes):,.0f} bytes of stored payload "
        f"({statistics.mean(len_tiles for len_tiles in tile_counts(folder, spots)):.1f} tiles). {cpu_model()}; "
        f"zarr {zarr.__version__}, ome-zarr {ome_zarr_version()}; load average {loads[0]} before, {loads[1]} after.",
        "",
        "| client | requests | metadata bytes | chunk bytes | total / (metadata + head + tiles) | worst window |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for client in found:
        lines.append(f"| {client.name} | {statistics.mean(client.requests):.1f} | "
                     f"{statistics.mean(client.metadata):,.0f} | {statistics.mean(client.chunk_bytes):,.0f} | "
                     f"{statistics.mean(client.ratios):.3f} | {max(client.ratios):.3f} |")
    lines += ["", "Target: at most 1.01 for every window (the last row is the layout before, for comparison)."]
    return lines


def tile_counts(folder: Path, spots: list[tuple[int, int]]) -> list[int]:
    counts = []
    for x, y in spots:
        chunk = (folder / "pyramid.zarr" / "0" / chunk_key(x, y)).read_bytes()
        roi = (x % PYRAMID_CHUNK, y % PYRAMID_CHUNK, WINDOW, WINDOW)
        counts.append(len(q.plan_region(chunk, len(chunk), roi)["tiles"]))
    return counts


def ome_zarr_version() -> str:
    from importlib.metadata import version

    return version("ome-zarr")


def main() -> None:
    parser = report_arguments(__doc__)
    parser.add_argument("--side", type=int, default=12000)
    parser.add_argument("--windows", type=int, default=20)
    parser.add_argument("--seed", type=int, default=27)
    parser.add_argument("--cache", default="build/bench-zarr-partial", help="where the arrays are kept")
    args = parser.parse_args()
    need_testdata(FLOWER)
    started = load_average()
    print(f"{cpu_model()}, load average {started}; {args.side} x {args.side} RGB, {args.windows} windows", flush=True)
    image = mirrored_flower(args.side)
    folder = Path(args.cache) / str(args.side)
    folder.mkdir(parents=True, exist_ok=True)
    prepare(folder, image)
    spots = windows(args.side, args.windows, args.seed)
    found = []
    with HttpServer(folder) as http:
        for client in clients(http.url("")[:-1]):
            measure(client, http, folder, image, spots)
            found.append(client)
            print(f"  {client.name}: {statistics.mean(client.requests):.1f} requests, "
                  f"{statistics.mean(client.metadata) + statistics.mean(client.chunk_bytes):,.0f} bytes, "
                  f"{statistics.mean(client.ratios):.3f} x metadata + head + tiles", flush=True)
    lines = report(args.side, args.windows, args.seed, folder, spots, found, (started, load_average()))
    publish(lines, args.report, "zarr-partial-reads", shown_from=2)


if __name__ == "__main__":
    main()
