"""Image files in and out at full depth.

Readers are chosen by a file's first bytes, writers by the name's suffix.
PNG goes through imagecodecs, which keeps 16-bit color (Pillow does not),
TIFF through tifffile, PNM/PAM through our own reader, .npy through NumPy,
and JPEG, WebP and JPEG XL are read through imagecodecs where it can.
"""

from __future__ import annotations

import io
import os
from collections.abc import Callable
from pathlib import Path
from typing import Any, BinaryIO

import imagecodecs
import numpy as np
import numpy.typing as npt
import tifffile

from quor2 import codec
from quor2.codec import Raster, as_raster
from quor2.io import pnm, tiff
from quor2.io.atomic import atomic_output, writes_in_place
from quor2.options import MAGIC

PathLike = str | os.PathLike[str]
Decoder = Callable[[bytes], npt.NDArray[Any]]

READ_FORMATS = "PNG, TIFF, PNM/PAM, .npy, JPEG, WebP, JPEG XL or QUO2"

TIFF_MAGICS = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")
_NPY_MAGIC = b"\x93NUMPY"
_JXL_MAGICS = (b"\xff\x0a", b"\0\0\0\x0cJXL \r\n\x87\n")


def read_image(path: PathLike) -> Raster:
    """Reads any supported image, QUO2 containers included, at full depth.
    Raises ValueError naming `path` and the reason when the samples cannot
    be held exactly or the file is damaged."""
    return read_image_with_header(path)[0]


def read_image_with_header(path: PathLike) -> tuple[Raster, pnm.Header]:
    """read_image, and what a PGM, PPM or PAM header says besides the
    geometry (its maxval and TUPLTYPE); an empty Header for other files."""
    data = Path(path).read_bytes()
    try:
        if data.startswith(MAGIC):
            return codec.decode(data).raster, pnm.USUAL_HEADER
        if data[:2] in pnm.MAGICS + pnm.PLAIN_MAGICS:
            samples, bit_depth, header = pnm.read_netpbm(data)
            return as_raster(samples, bit_depth), header
        return as_raster(_decoder_for(data)(data)), pnm.USUAL_HEADER
    except ValueError as error:
        raise ValueError(f"cannot read {path}: {error}") from None
    except Exception as error:  # a library's own error class for a damaged file
        raise ValueError(f"cannot read {path}: {type(error).__name__}: {error}") from None


def _decoder_for(data: bytes) -> Decoder:
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return imagecodecs.png_decode
    if data[:4] in TIFF_MAGICS:
        return _read_tiff
    if data.startswith(_NPY_MAGIC):
        return _read_npy
    if data.startswith(b"\xff\xd8\xff"):
        return imagecodecs.jpeg_decode
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return imagecodecs.webp_decode
    if data.startswith(_JXL_MAGICS):
        return imagecodecs.jpegxl_decode
    raise ValueError(f"not a {READ_FORMATS} image")


def _read_tiff(data: bytes) -> npt.NDArray[Any]:
    """The first series as one plane, channels (samples, planes) interleaved."""
    with tifffile.TiffFile(io.BytesIO(data)) as tif:
        series = tif.series[0]
        layout = tiff.Layout.of(series.axes, series.shape)
        if layout.stack_planes > 1:
            raise ValueError(f"it is a stack of {layout.stack_planes} planes (TIFF axes {series.axes}, shape "
                             f"{series.shape}); "
                             "a QUO2 file holds one plane with its channels, so write the stack with "
                             "`quor2 pyramid` as OME-Zarr")
        array = layout.apply(series.asarray())
    return np.moveaxis(array, 0, -1)


def _read_npy(data: bytes) -> npt.NDArray[Any]:
    array: npt.NDArray[Any] = np.load(io.BytesIO(data), allow_pickle=False)
    return array


def check_output_suffix(path: PathLike, format: str | None = None) -> str:
    """The writer's suffix: `format` (".png") if given, else the name's."""
    suffix = (format or Path(path).suffix).lower()
    if suffix not in _WRITERS:
        raise ValueError(f"cannot write {path}: unknown image format (use {', '.join(_WRITERS)})")
    return suffix


def write_image(path: PathLike, raster: Raster, *, netpbm: pnm.Header = pnm.USUAL_HEADER,
                format: str | None = None, **encode_options: Any) -> None:
    """Writes by the suffix, or by `format` (".png") for a name without one
    (/dev/stdout); the file appears only when complete. PNG holds 1 to 4
    channels; 10-bit samples go into 16-bit PNG and TIFF unchanged.
    `netpbm` (a maxval or TUPLTYPE other than the usual) applies to
    PGM/PPM/PAM/PNM only, `encode_options` (quality, lossless, preset, ...)
    to .quo2 only, which is lossless unless a quality is given."""
    suffix = check_output_suffix(path, format)
    if encode_options and suffix != ".quo2":
        raise TypeError(f"encode options apply to .quo2 files, not {suffix}")
    options = {"header": netpbm} if suffix in pnm.SUFFIXES else encode_options
    try:
        with atomic_output(path) as file:
            if not writes_in_place(path):
                _WRITERS[suffix](file, raster, suffix, options)
                return
            # A pipe, or a file opened elsewhere that may append: TIFF and
            # NumPy's writers seek, so they write into memory first.
            buffer = io.BytesIO()
            _WRITERS[suffix](buffer, raster, suffix, options)
            file.write(buffer.getbuffer())
    except ValueError as error:
        raise ValueError(f"cannot write {path}: {error}") from None


def _write_png(file: BinaryIO, raster: Raster, suffix: str, options: dict[str, Any]) -> None:
    if raster.channels > 4:
        raise ValueError("PNG holds 1 to 4 channels; use .tif, .pam or .npy")
    file.write(imagecodecs.png_encode(_flat(raster)))


def _write_tiff(file: BinaryIO, raster: Raster, suffix: str, options: dict[str, Any]) -> None:
    photometric = "rgb" if raster.channels in (3, 4) else "minisblack"
    planar = "contig" if raster.channels > 1 else None
    tifffile.imwrite(file, _flat(raster), photometric=photometric, planarconfig=planar)


def _write_npy(file: BinaryIO, raster: Raster, suffix: str, options: dict[str, Any]) -> None:
    np.save(file, _flat(raster), allow_pickle=False)


def _write_pnm(file: BinaryIO, raster: Raster, suffix: str, options: dict[str, Any]) -> None:
    pnm.write_pnm(file, raster.pixels, raster.bit_depth, suffix, options["header"])


def _write_quo2(file: BinaryIO, raster: Raster, suffix: str, options: dict[str, Any]) -> None:
    file.write(codec.encode(raster, **options)[0])


def _flat(raster: Raster) -> npt.NDArray[Any]:
    return raster.pixels[:, :, 0] if raster.channels == 1 else raster.pixels


_WRITERS: dict[str, Callable[[BinaryIO, Raster, str, dict[str, Any]], None]] = {
    ".png": _write_png, ".tif": _write_tiff, ".tiff": _write_tiff, ".npy": _write_npy,
    **dict.fromkeys(pnm.SUFFIXES, _write_pnm), ".quo2": _write_quo2,
}
OUTPUT_SUFFIXES = tuple(_WRITERS)
# Names that promise some image format other than QUO2: ours, and common ones we do not write.
OTHER_IMAGE_SUFFIXES = tuple(s for s in _WRITERS if s != ".quo2") + (
    ".pbm", ".pfm", ".jpg", ".jpeg", ".jpe", ".jfif", ".jp2", ".j2k", ".jpx", ".jxl", ".webp", ".gif", ".bmp",
    ".dib", ".ico", ".tga", ".avif", ".heic", ".heif", ".exr", ".hdr", ".qoi", ".psd", ".dds", ".svg", ".apng",
    ".pcx", ".xpm", ".xbm", ".sgi", ".ras", ".dng", ".fits", ".dcm")
