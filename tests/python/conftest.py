"""Test images shared by the test files (import them from conftest), and the
real HTTP and S3 servers of tests/python/servers.py as session fixtures.

Each generator is deterministic for its seed and returns samples of shape
(height, width, channels), uint8 for bit depth 8 and uint16 otherwise, with
every sample inside the bit depth.
"""

import shutil
import subprocess
from pathlib import Path

import imagecodecs
import numpy as np
import pytest
import tifffile
from PIL import Image

import quor_v2_cpp


@pytest.fixture(scope="session")
def http_server(tmp_path_factory):
    """servers.HttpServer over a folder of its own: put files in `.root`."""
    from servers import HttpServer

    with HttpServer(tmp_path_factory.mktemp("http")) as server:
        yield server


@pytest.fixture(scope="session")
def s3_server():
    """servers.S3Server: moto's S3 behind a counting proxy."""
    from servers import S3Server

    with S3Server() as server:
        yield server


@pytest.fixture(scope="session")
def faulty_http(tmp_path_factory):
    """servers.FaultyHttpServer: HttpServer and routes that fail on purpose."""
    from servers import FaultyHttpServer

    with FaultyHttpServer(tmp_path_factory.mktemp("faulty")) as server:
        yield server


@pytest.fixture(scope="session")
def faulty_s3(s3_server):
    """servers.FaultyS3Server: a proxy that fails on purpose, in front of s3_server's moto."""
    from servers import FaultyS3Server

    with FaultyS3Server(s3_server) as server:
        yield server


def sample_type(bit_depth):
    return np.uint8 if bit_depth == 8 else np.uint16


def ramp(width, height, channels, bit_depth=8, *, slope=3, noise=5, seed=0):
    """A diagonal ramp plus noise below `noise`, wrapped to the bit depth:
    smooth, so prediction and wavelets do well, but never flat."""
    rng = np.random.default_rng(seed)
    top = (1 << bit_depth) - 1
    base = np.add.outer(np.arange(height), np.arange(width))[:, :, None] * slope
    return ((base + rng.integers(0, noise, (height, width, channels))) & top).astype(sample_type(bit_depth))


def few_colors(width, height, channels, bit_depth=8, *, colors=4, run=7, seed=0):
    """Runs of `run` pixels cycling through a few random colors: palette content."""
    rng = np.random.default_rng(seed)
    values = rng.integers(0, (1 << bit_depth) - 1, (colors, channels))
    pixels = values[(np.arange(width * height) // run) % colors].reshape(height, width, channels)
    return pixels.astype(sample_type(bit_depth))


def photo_like(width, height, channels, bit_depth=8, seed=0):
    """Gradients that differ per channel, strong noise and a flat few-color
    corner, so that every tile method can win somewhere."""
    rng = np.random.default_rng(seed)
    top = (1 << bit_depth) - 1
    y, x = np.mgrid[0:height, 0:width]
    base = (x * 3 + y * 2)[:, :, None] * (np.arange(channels) + 1)
    image = (base + rng.integers(0, 24, (height, width, channels))) % (top + 1)
    image[: height // 3, : width // 3] = rng.integers(0, 4, channels) * (top // 3)
    return image.astype(sample_type(bit_depth))


def regions(width, height, tile):
    """Rectangles (x, y, width, height) named by where they sit on an
    image's tile grid; the image must be larger than one tile each way."""
    return {
        "whole": (0, 0, width, height),
        "one_tile": (tile, 0, min(tile, width - tile), min(tile, height)),
        "across_borders": (tile - 3, tile - 3, min(6, width - tile + 3), min(6, height - tile + 3)),
        "edge": (width - 5, height - 4, 5, 4),
        "last_pixel": (width - 1, height - 1, 1, 1),
        "first_pixel": (0, 0, 1, 1),
        "column": (tile // 2, 0, 1, height),
    }


def entry_offset(data, index):
    """Where index entry `index` of a container starts."""
    header = quor_v2_cpp.inspect_header(data)
    return quor_v2_cpp.HEADER_BYTES + header["metadata_size"] + quor_v2_cpp.INDEX_ENTRY_BYTES * index


def replaced(data, at, value):
    """`data` with the bytes of `value` written at `at`."""
    return data[:at] + bytes(value) + data[at + len(value):]


def damaged_payload(data, index):
    """A container whose tile `index` fails its CRC-32: one payload bit flipped."""
    offset, size = quor_v2_cpp.inspect_container(data)["entries"][index][8:10]
    return replaced(data, offset + size // 2, [data[offset + size // 2] ^ 0x10])


def write_real(path, pixels, bit_depth):
    """Writes (height, width, channels) samples as an image file with an
    established library or tool, never with quor2: PNG with Pillow (8-bit,
    16-bit gray) or libpng through imagecodecs (16-bit with color), TIFF with
    tifffile, .npy with NumPy, PGM/PPM with Pillow (8-bit, 16-bit gray) and
    everything else of Netpbm's formats with Netpbm itself. A 10-bit PNG or
    TIFF holds the same samples in 16 bits. Returns the path."""
    path = Path(path)
    suffix, channels = path.suffix, pixels.shape[2]
    flat = pixels[:, :, 0] if channels == 1 else pixels
    pillow_can = (bit_depth == 8 and channels in (1, 3)) or (bit_depth == 16 and channels == 1)
    if suffix == ".npy":
        np.save(path, pixels)
    elif suffix == ".tif":
        tifffile.imwrite(path, flat, photometric="rgb" if channels in (3, 4) else "minisblack",
                         planarconfig="contig" if channels > 1 else None)
    elif suffix == ".png" and (bit_depth == 8 or channels == 1):
        Image.fromarray(flat).save(path)
    elif suffix == ".png":
        path.write_bytes(imagecodecs.png_encode(flat))
    elif suffix in (".pgm", ".ppm") and pillow_can:
        Image.fromarray(flat).save(path)
    else:
        _write_netpbm(path, pixels, bit_depth)
    return path


def _write_netpbm(path, pixels, bit_depth):
    """Netpbm converts a PNG of the samples (scaled to 16 bits for 10-bit
    images, which pamdepth scales back exactly) into PGM, PPM or PAM."""
    channels = pixels.shape[2]
    if bit_depth == 10:
        pixels = np.rint(pixels.astype(np.int64) * 65535 / 1023).astype(np.uint16)
    png = path.with_suffix(".netpbm.png")
    png.write_bytes(imagecodecs.png_encode(pixels[:, :, 0] if channels == 1 else pixels))
    steps = [["pngtopam", "-alphapam", str(png)] if channels in (2, 4) else ["pngtopam", str(png)]]
    if path.suffix == ".pam" and channels in (1, 3):
        steps.append(["pamtopam"])
    if bit_depth == 10:
        steps.append(["pamdepth", "1023"])
    data = None
    for step in steps:
        data = _netpbm(step, data)
    png.unlink()
    path.write_bytes(data)


def read_real(path):
    """Reads an image file as (height, width, channels) samples with an
    established library or tool, never with quor2: PNG with libpng through
    imagecodecs, TIFF with tifffile, .npy with NumPy, and Netpbm's formats
    with Netpbm's pamtopng (maxval 1023 is stretched to 65535 by pamdepth
    first and scaled back after). Also returns Netpbm's maxval, else None."""
    path = Path(path)
    maxval = None
    if path.suffix == ".png":
        array = imagecodecs.png_decode(path.read_bytes())
    elif path.suffix in (".tif", ".tiff"):
        array = tifffile.imread(path)
    elif path.suffix == ".npy":
        array = np.load(path)
    else:
        data = path.read_bytes()
        maxval = int(_netpbm(["pamfile", "-machine"], data).split()[6])  # after "stdin:"
        if maxval == 1023:  # PNG has no such depth
            data = _netpbm(["pamdepth", "65535"], data)
        array = imagecodecs.png_decode(_netpbm(["pamtopng"], data))
        if maxval == 1023:
            array = np.rint(array.astype(np.int64) * 1023 / 65535).astype(np.uint16)
    return array.reshape(array.shape[0], array.shape[1], -1), maxval


def _netpbm(command, data=None):
    if shutil.which(command[0]) is None:
        pytest.skip("Netpbm is not installed (make test installs it)")
    return subprocess.run(command, input=data, capture_output=True, check=True).stdout
