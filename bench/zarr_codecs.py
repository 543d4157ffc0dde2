"""QUO2 as a Zarr chunk codec beside the others, on one real photograph.

Run from the repository root after `make install` (`make bench` runs it):

    .venv/bin/python bench/zarr_codecs.py

The image is the flower photograph of the Debian package libjxl-testdata
(2268 x 1512 RGB, 8-bit). Every codec stores it as a Zarr format 3 array with
the same chunks (--chunk, default 512 x 512 x 3) in a local folder: Zarr's
default (what create_array picks when given nothing: bytes + Zstandard), the
PNG and lossless JPEG XL codecs of imagecodecs (imagecodecs-zarr) and QUO2
lossless. Zarr codes chunks on its own thread pool, so all codecs get the same
parallelism. "bytes" counts the chunk files; MB/s count raw pixel bytes, the
median of --repeat writes (each into a new array) and --repeat reads. Every
read is checked to equal the image. The last columns are ratios to Zarr's
default, measured in the same run. No figure here is a test.
"""

import argparse
import os
import shutil
import tempfile
from pathlib import Path

import imagecodecs
import numpy as np
import zarr
from imagecodecs.zarr import Jpegxl, Png

import quor_v2_cpp
from helpers.common import FLOWER, cpu_model, load_average, median_seconds
from quor2.io import read_image
from quor2.zarr import Quor2Codec


def codecs() -> list[tuple[str, dict]]:
    """Name and create_array arguments of each contender."""
    return [
        ("Zarr default", {}),
        ("PNG (imagecodecs)", {"serializer": Png(), "compressors": None}),
        ("JPEG XL lossless, effort 1", {"serializer": Jpegxl(lossless=True, effort=1), "compressors": None}),
        ("JPEG XL lossless (default effort)", {"serializer": Jpegxl(lossless=True), "compressors": None}),
        ("QUO2 lossless Fast", {"serializer": Quor2Codec(preset="Fast"), "compressors": None}),
        ("QUO2 lossless Balanced", {"serializer": Quor2Codec(), "compressors": None}),
    ]


def chunk_bytes(folder: Path) -> int:
    return sum(p.stat().st_size for p in (folder / "c").rglob("*") if p.is_file())


def measure(name: str, arguments: dict, image: np.ndarray, chunks: tuple, folder: Path, repeat: int) -> dict:
    counter = iter(range(repeat + 1))

    def write() -> None:
        path = folder / f"{next(counter)}.zarr"
        array = zarr.create_array(path, shape=image.shape, chunks=chunks, dtype=image.dtype, **arguments)
        array[:] = image

    write_seconds, _ = median_seconds(write, repeat, warm_up=False)
    array = zarr.open_array(folder / "0.zarr")
    read_seconds, _ = median_seconds(lambda: array[:], repeat, warm_up=False)
    if not np.array_equal(array[:], image):
        raise SystemExit(f"{name}: the chunks did not decode to the image")
    used = ", ".join(type(codec).__name__ for codec in array.metadata.codecs)
    return {"name": name, "codecs": used, "bytes": chunk_bytes(folder / "0.zarr"),
            "write": image.nbytes / write_seconds / 1e6, "read": image.nbytes / read_seconds / 1e6}


def table(rows: list[dict], image: np.ndarray) -> str:
    base = rows[0]
    lines = ["| codec | Zarr codecs | bytes | bits/px | write MB/s | read MB/s | bytes vs default | "
             "write vs default | read vs default |", "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    pixels = image.shape[0] * image.shape[1]
    for row in rows:
        lines.append(f"| {row['name']} | {row['codecs']} | {row['bytes']} | {8 * row['bytes'] / pixels:.2f} | "
                     f"{row['write']:.1f} | {row['read']:.1f} | {row['bytes'] / base['bytes']:.3f} | "
                     f"{row['write'] / base['write']:.2f} | {row['read'] / base['read']:.2f} |")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", default=FLOWER + "flower.pnm", help="photograph, any format quor2.io reads")
    parser.add_argument("--chunk", type=int, default=512, help="chunk height and width")
    parser.add_argument("--repeat", type=int, default=3, help="writes and reads per codec")
    args = parser.parse_args()
    if not os.path.exists(args.image):
        raise SystemExit(f"{args.image} is missing (apt-get install libjxl-testdata)")
    image = read_image(args.image).pixels
    chunks = (args.chunk, args.chunk, image.shape[2])
    versions = imagecodecs.version(dict)
    print(f"{args.image}: {image.shape[1]} x {image.shape[0]} x {image.shape[2]}, {image.dtype}; chunks {chunks}")
    print(f"{cpu_model()}, {os.cpu_count()} CPUs, load average {load_average()}; zarr {zarr.__version__}, "
          f"imagecodecs {imagecodecs.__version__} (libpng {versions.get('libpng')}, libjxl {versions.get('libjxl')}, "
          f"zstd {versions.get('zstd')}), QUOR {quor_v2_cpp.runtime_info()['codec_version']}")
    rows = []
    folder = Path(tempfile.mkdtemp(prefix="zarr-codecs-"))
    try:
        for number, (name, arguments) in enumerate(codecs()):
            rows.append(measure(name, arguments, image, chunks, folder / str(number), args.repeat))
            print(f"  {name}: done", flush=True)
    finally:
        shutil.rmtree(folder)
    print(f"load average after {load_average()}\n")
    print(table(rows, image))


if __name__ == "__main__":
    main()
