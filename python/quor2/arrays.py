"""NumPy arrays in and out of QUO2, as tifffile, imageio and imagecodecs
give them:

    image = quor2.imread("photo.quo2")                  # (H, W, C), or (H, W) for one channel
    window = quor2.imread("https://example.org/slide.quo2", region=(2000, 1000, 512, 512))
    quor2.imwrite("copy.quo2", image)                   # lossless; quality=1..10 codes it lossy
    data = quor2.encode(image, quality=8)               # the container's bytes
    corner = quor2.decode(data, region=(0, 0, 64, 64))

Arrays are uint8 for 8-bit images and little-endian uint16 for 10- and
16-bit ones, (height, width) for one channel and (height, width, channels)
otherwise, and every one read is new and writable. A `region` is (x, y,
width, height), as Reader.read_region and `quor2 decode --region` take it,
and only the tiles it meets are read and decoded; slices index a reader
instead (`quor2.open(path)[y0:y1, x0:x1]`).

`imread` reads whatever `quor2.open` reads (a path, bytes, a URL), and a
local file of another format that quor2.io reads (PNG, TIFF, PNM/PAM, .npy,
JPEG, WebP, JPEG XL) whole, a region then cut from it. Writing takes the
shape and bit depth from the array: (H, W) is one channel and (H, W, C) C
channels, uint8 is 8-bit and uint16 16-bit unless `bit_depth=10`; other
types and shapes raise ValueError saying why. Coding is lossless unless a
`quality` is given.
"""

from __future__ import annotations

import operator
import os
from collections.abc import Buffer, Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy.typing as npt

from quor2 import codec
from quor2.codec import Roi, Samples, as_raster
from quor2.options import ENCODE_DEFAULTS, MAGIC
from quor2.plan import checked_roi
from quor2.reader import open as open_reader
from quor2.remote import RetriesLike, TimeoutLike
from quor2.sources import is_url

Region = Sequence[int]  # x, y, width, height
PathLike = str | os.PathLike[str]
SUFFIX = ".quo2"


def imread(source: PathLike | Buffer, region: Region | None = None, *,
           storage_options: Mapping[str, Any] | None = None, timeout: TimeoutLike | None = None,
           retries: RetriesLike | None = None, threads: int = 0) -> Samples:
    """The samples of the image at `source`, or of its `region` (x, y,
    width, height): a path, a URL or a container's bytes, as quor2.open
    takes them with the same keyword options, or a local file of another
    format quor2.io reads. Raises ValueError "<source>: ROI is outside
    image" for a region that is empty or leaves the image, and what
    quor2.open raises."""
    roi = _region(region)
    other = _other_image_file(source) if storage_options is None else None  # else quor2.open refuses them
    if other is not None:
        return _cut(other, roi)
    with open_reader(source, storage_options=storage_options, timeout=timeout, retries=retries,
                     threads=threads) as image:
        x, y, width, height = roi or (0, 0, image.width, image.height)
        return image.read_region(x, y, width, height)


def imwrite(path: PathLike, array: npt.ArrayLike, *, quality: int | None = None, bit_depth: int | None = None,
            preset: str = ENCODE_DEFAULTS["preset"], tile_size: int = ENCODE_DEFAULTS["tile_size"],
            threads: int = 0, metadata: bytes = b"") -> None:
    """Writes `array` as a QUO2 file at `path`, named .quo2; the file
    appears only when complete. Options as for encode. Raises ValueError
    naming the file for an array QUO2 cannot hold or a wrong option."""
    from quor2.io import write_image

    if Path(path).suffix.lower() != SUFFIX:
        raise ValueError(f"cannot write {path}: imwrite writes QUO2 files, named {SUFFIX} "
                         "(quor2.io.write_image writes PNG, TIFF, PNM and .npy by the suffix)")
    try:
        raster = as_raster(array, bit_depth)
    except ValueError as error:
        raise ValueError(f"cannot write {path}: {error}") from None
    write_image(path, raster, **_coding(quality, preset, tile_size, threads, metadata))


def encode(array: npt.ArrayLike, *, quality: int | None = None, bit_depth: int | None = None,
           preset: str = ENCODE_DEFAULTS["preset"], tile_size: int = ENCODE_DEFAULTS["tile_size"],
           threads: int = 0, metadata: bytes = b"") -> bytes:
    """A QUO2 container of `array`: lossless, or lossy at `quality` 1 (the
    smallest) to 10. `bit_depth` 10 marks uint16 samples up to 1023;
    `preset` is Fast, Balanced or Extreme; `tile_size` 16 to 256; `threads`
    0 lets the codec choose; `metadata` is stored as given. Raises
    ValueError saying what QUO2 cannot hold or which option is wrong."""
    raster = as_raster(array, bit_depth)
    return codec.encode(raster, **_coding(quality, preset, tile_size, threads, metadata))[0]


def decode(data: Buffer, region: Region | None = None, *, threads: int = 0) -> Samples:
    """The samples of a container's bytes, or of its `region` (x, y, width,
    height), decoding only the tiles it meets. Raises ValueError with the
    decoder's message ("ROI is outside image", "QUOR v2 tile checksum
    mismatch", ...)."""
    roi = _region(region)
    return codec.given_out(codec.decode(data, None if roi is None else checked_roi(roi), threads=threads).raster.pixels)


def _region(region: object) -> Roi | None:
    """Four integers, x, y, width and height, checked against the image
    later; slices are refused, as they would be taken in another order."""
    if region is None:
        return None
    values = tuple(region) if isinstance(region, Iterable) and not isinstance(region, (str, bytes)) else ()
    if isinstance(region, slice) or any(isinstance(value, slice) for value in values):
        raise TypeError("region is (x, y, width, height), as read_region takes it, not slices; "
                        "quor2.open(source)[y0:y1, x0:x1] reads slices")
    if len(values) != 4:
        raise TypeError(f"region is (x, y, width, height), not {region!r}")
    x, y, width, height = (operator.index(value) for value in values)
    return x, y, width, height


def _coding(quality: int | None, preset: str, tile_size: int, threads: int, metadata: bytes) -> dict[str, Any]:
    """encode_image's options: lossless unless a quality is given."""
    coding = {"lossless": True} if quality is None else {"lossless": False, "quality": quality}
    return {**coding, "preset": preset, "tile_size": tile_size, "threads": threads, "metadata": metadata}


def _other_image_file(source: object) -> str | None:
    """The path of a local file whose first bytes are not QUO2's, if
    `source` names one."""
    if not isinstance(source, (str, os.PathLike)) or is_url(source):
        return None
    path = os.fspath(source)
    try:
        with open(path, "rb") as file:
            return path if file.read(len(MAGIC)) != MAGIC else None
    except OSError:
        return None  # quor2.open says what is wrong


def _cut(path: str, roi: Roi | None) -> Samples:
    """A file of another format, read whole, and its region."""
    from quor2.io import read_image

    pixels = read_image(path).pixels
    if roi is not None:
        x, y, width, height = roi
        if min(roi) < 0 or not (width and height and x + width <= pixels.shape[1] and y + height <= pixels.shape[0]):
            raise ValueError(f"{path}: ROI is outside image")
        pixels = pixels[y:y + height, x:x + width]
    return codec.given_out(pixels)
