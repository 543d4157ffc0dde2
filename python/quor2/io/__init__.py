"""Read and write images without losing a sample.

`read_image(path)` gives a `Raster` (samples of shape height x width x
channels, uint8 or uint16, and the bit depth) from PNG (8/16-bit gray, gray +
alpha, RGB, RGBA), TIFF, PGM/PPM/PAM (maxval up to 65535), .npy, JPEG, WebP,
JPEG XL or QUO2 (of a TIFF, the first series' one plane, its C axis and
samples as channels; a stack of planes is refused: `quor2 pyramid` writes
stacks). `write_image(path, raster, **options)` writes PNG, TIFF,
PGM/PPM/PAM/PNM, .npy or QUO2 by the suffix. What cannot be held exactly
(float or signed samples, more than 16 bits, a maxval that is not 2^n - 1)
is refused with a one-line ValueError that names the file.

A Netpbm maxval that is not 2^bit_depth - 1 (4095 in a 16-bit image) and a
PAM's TUPLTYPE are no part of a `Raster`: `read_image_with_header` gives
them as a `pnm.Header`, which `write_image(..., netpbm=header)` writes back,
and `pnm_record` keeps them in a QUO2 container's metadata.
"""

from quor2.codec import Raster, as_raster
from quor2.io.atomic import atomic_output
from quor2.io.files import (
    OTHER_IMAGE_SUFFIXES,
    OUTPUT_SUFFIXES,
    check_output_suffix,
    read_image,
    read_image_with_header,
    write_image,
)

__all__ = ["OTHER_IMAGE_SUFFIXES", "OUTPUT_SUFFIXES", "Raster", "as_raster", "atomic_output", "check_output_suffix",
           "read_image", "read_image_with_header", "write_image"]
