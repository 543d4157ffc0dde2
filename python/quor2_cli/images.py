"""Image files in and out: PNG (and what else Pillow reads), TIFF, NumPy .npy.

Everything is held as a `Raster`: samples of shape (height, width, channels),
uint8 for 8-bit images and little-endian uint16 for 10- and 16-bit ones,
which is the byte layout quor_v2_cpp takes and returns.
"""

from __future__ import annotations

import contextlib
import os
import secrets
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np
import tifffile
from PIL import Image, UnidentifiedImageError

SAMPLE_TYPES: dict[int, np.dtype[Any]] = {8: np.dtype(np.uint8), 10: np.dtype("<u2"), 16: np.dtype("<u2")}
OUTPUT_SUFFIXES = (".png", ".tif", ".tiff", ".npy")

_TIFF_MAGIC = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")
_NPY_MAGIC = b"\x93NUMPY"


@dataclass(frozen=True)
class Raster:
    pixels: np.ndarray
    bit_depth: int

    @property
    def height(self) -> int:
        return int(self.pixels.shape[0])

    @property
    def width(self) -> int:
        return int(self.pixels.shape[1])

    @property
    def channels(self) -> int:
        return int(self.pixels.shape[2])

    def describe(self) -> str:
        return f"{self.width} x {self.height}, {self.channels} channels, {self.bit_depth}-bit"


def raster_from_bytes(
    data: bytes, width: int, height: int, channels: int, bit_depth: int
) -> Raster:
    samples = np.frombuffer(data, SAMPLE_TYPES[bit_depth])
    return Raster(samples.reshape(height, width, channels), bit_depth)


def read_image(path: str | os.PathLike[str]) -> Raster:
    """Reads an image, choosing the reader by the file's first bytes."""
    path = Path(path)
    with path.open("rb") as f:
        head = f.read(8)
    if head.startswith(_NPY_MAGIC):
        array = np.load(path, allow_pickle=False)
    elif head[:4] in _TIFF_MAGIC:
        array = _read_tiff(path)
    else:
        array = _read_pillow(path)
    return _as_raster(array, path)


def _read_tiff(path: Path) -> np.ndarray:
    with tifffile.TiffFile(path) as tif:
        series = tif.series[0]
        array = series.asarray()
        axes = series.axes
    # Planar files come out samples first; the codec wants them interleaved.
    if array.ndim == 3 and axes[0] in "SC" and axes[-1] != "S":
        array = np.moveaxis(array, 0, -1)
    return array


def _read_pillow(path: Path) -> np.ndarray:
    try:
        opened = Image.open(path)
    except UnidentifiedImageError:
        raise ValueError(f"cannot read {path}: not a PNG, TIFF or .npy image") from None
    with opened:
        # Pillow would silently cut 16-bit colour PNGs down to 8 bits.
        if opened.mode in ("LA", "RGB", "RGBA") and any(";16" in str(t[-1]) for t in opened.tile):
            raise ValueError(
                f"cannot read {path}: Pillow reads 16-bit colour PNG only as 8-bit; "
                "convert it to TIFF or .npy"
            )
        image: Image.Image = opened
        if image.mode == "1":
            image = image.convert("L")
        elif image.mode in ("P", "PA"):
            image = image.convert("RGBA" if image.has_transparency_data else "RGB")
        if image.mode in ("L", "LA", "RGB", "RGBA", "CMYK"):
            return np.asarray(image)
        if image.mode.startswith("I;16"):
            return np.asarray(image).astype(np.uint16)
        if image.mode == "I":
            array = np.asarray(image)
            if array.size and 0 <= array.min() and array.max() <= 0xFFFF:
                return array.astype(np.uint16)
        raise ValueError(f"cannot read {path}: unsupported image mode {image.mode}")


def _as_raster(array: np.ndarray, path: Path) -> Raster:
    if array.dtype.kind != "u" or array.dtype.itemsize not in (1, 2):
        raise ValueError(f"cannot read {path}: samples are {array.dtype}, not uint8 or uint16")
    if array.ndim == 2:
        array = array[:, :, np.newaxis]
    if array.ndim != 3 or 0 in array.shape:
        raise ValueError(f"cannot read {path}: shape {array.shape} is not height x width [x channels]")
    bit_depth = 8 if array.dtype.itemsize == 1 else 16
    return Raster(np.ascontiguousarray(array, SAMPLE_TYPES[bit_depth]), bit_depth)


def check_output_suffix(path: str | os.PathLike[str]) -> str:
    suffix = Path(path).suffix.lower()
    if suffix not in OUTPUT_SUFFIXES:
        raise ValueError(f"cannot write {path}: unknown image format (use .png, .tif, .tiff or .npy)")
    return suffix


def write_image(path: str | os.PathLike[str], raster: Raster) -> None:
    """Writes by the file name's suffix; the file appears only when complete."""
    suffix = check_output_suffix(path)
    if suffix == ".png":
        save_png(path, _png_image(path, raster))
        return
    samples = raster.pixels[:, :, 0] if raster.channels == 1 else raster.pixels
    with atomic_output(path) as f:
        if suffix == ".npy":
            np.save(f, samples, allow_pickle=False)
        else:
            photometric = "rgb" if raster.channels in (3, 4) else "minisblack"
            planar = "contig" if raster.channels > 1 else None
            tifffile.imwrite(f, samples, photometric=photometric, planarconfig=planar)


def _png_image(path: str | os.PathLike[str], raster: Raster) -> Image.Image:
    if raster.channels > 4:
        raise ValueError(f"cannot write {path}: PNG holds 1 to 4 channels; use .tif or .npy")
    if raster.bit_depth != 8 and raster.channels != 1:
        raise ValueError(
            f"cannot write {path}: Pillow writes 16-bit PNG for one channel only; use .tif or .npy"
        )
    samples = raster.pixels[:, :, 0] if raster.channels == 1 else raster.pixels
    return Image.fromarray(np.ascontiguousarray(samples))


def save_png(path: str | os.PathLike[str], image: Image.Image) -> None:
    with atomic_output(path) as f:
        image.save(f, format="PNG")


@contextlib.contextmanager
def atomic_output(path: str | os.PathLike[str]) -> Iterator[BinaryIO]:
    """Yields a file beside `path` that replaces `path` only if the block ends
    normally; on any exception, Ctrl-C included, it is removed again."""
    target = Path(path)
    temporary = target.with_name(f".{target.name}.{secrets.token_hex(4)}.part")
    try:
        with temporary.open("xb") as f:
            yield f
        os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
