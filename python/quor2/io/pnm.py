"""Binary Netpbm images: PGM (P5), PPM (P6) and PAM (P7), 1 to 65535 maxval.

The bit depth follows maxval. maxval must be 2^n - 1, since only then are the
samples n-bit numbers: up to 255 (n <= 8) gives 8-bit, 1023 gives 10-bit and
every other such maxval up to 65535 gives 16-bit. The samples themselves are
kept as they are, never rescaled. Any other maxval (100, 1000) is refused.
"""

from __future__ import annotations

from typing import Any, BinaryIO

import numpy as np
import numpy.typing as npt

MAGICS = (b"P5", b"P6", b"P7")
PLAIN_MAGICS = (b"P1", b"P2", b"P3", b"P4")  # ASCII and 1-bit files, refused with a reason
SUFFIXES = (".pgm", ".ppm", ".pam", ".pnm")
_TUPLE_TYPES = {1: "GRAYSCALE", 2: "GRAYSCALE_ALPHA", 3: "RGB", 4: "RGB_ALPHA"}


def bit_depth_of(maxval: int) -> int:
    if not 1 <= maxval <= 65535:
        raise ValueError(f"maxval {maxval} is outside 1 to 65535")
    if maxval & (maxval + 1):
        raise ValueError(f"maxval {maxval} is not 2^n - 1, so the samples have no bit depth; "
                         "rescale them to maxval 255, 1023 or 65535")
    return 8 if maxval <= 255 else 10 if maxval == 1023 else 16


def read_pnm(data: bytes) -> tuple[npt.NDArray[np.unsignedinteger[Any]], int]:
    """The samples as a (height, width, channels) uint8 or uint16 array, and maxval."""
    if data[:2] == b"P7":
        width, height, channels, maxval, start = _pam_header(data)
    elif data[:2] in (b"P5", b"P6"):
        fields, start = _pnm_fields(data)
        width, height, maxval = fields
        channels = 1 if data[:2] == b"P5" else 3
    elif data[:2] in PLAIN_MAGICS:
        raise ValueError(f"{data[:2].decode()} (plain or 1-bit Netpbm) is not read; convert it to P5, P6 or P7")
    else:
        raise ValueError("not a binary PGM, PPM or PAM image (P5, P6 or P7)")
    bit_depth_of(maxval)
    dtype = np.dtype(np.uint8) if maxval <= 255 else np.dtype(">u2")
    count = width * height * channels
    end = start + count * dtype.itemsize
    if count == 0 or len(data) < end:
        raise ValueError("the image is empty or truncated")
    if data[end:end + 2] in MAGICS:
        raise ValueError("the file holds more than one image")
    samples = np.frombuffer(data, dtype, count, start).reshape(height, width, channels)
    if int(samples.max()) > maxval:
        raise ValueError(f"a sample is above maxval {maxval}")
    return samples.astype(dtype.newbyteorder("=")), maxval


def _pnm_fields(data: bytes) -> tuple[list[int], int]:
    """Width, height and maxval after the magic, and where the samples start:
    one whitespace byte after maxval. Comments run from # to the line end."""
    fields: list[int] = []
    pos = 2
    while len(fields) < 3:
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.find(b"\n", pos) + 1 or len(data)
            continue
        end = pos
        while end < len(data) and data[end:end + 1].isdigit():
            end += 1
        if end == pos or end >= len(data) or not data[end:end + 1].isspace():
            raise ValueError("the header is malformed or truncated")
        fields.append(int(data[pos:end]))
        pos = end
    return fields, pos + 1


def _pam_header(data: bytes) -> tuple[int, int, int, int, int]:
    end = data.find(b"ENDHDR\n")
    if end < 0:
        raise ValueError("the PAM header has no ENDHDR line")
    keys: dict[str, str] = {}
    for line in data[3:end].decode("ascii", "replace").splitlines():
        parts = line.split(None, 1)
        if parts and not parts[0].startswith("#"):
            keys[parts[0]] = parts[1].strip() if len(parts) > 1 else ""
    try:
        values = [int(keys[name]) for name in ("WIDTH", "HEIGHT", "DEPTH", "MAXVAL")]
    except (KeyError, ValueError):
        raise ValueError("the PAM header lacks WIDTH, HEIGHT, DEPTH or MAXVAL") from None
    width, height, channels, maxval = values
    return width, height, channels, maxval, end + len(b"ENDHDR\n")


def write_pnm(file: BinaryIO, pixels: npt.NDArray[np.unsignedinteger[Any]], bit_depth: int,
              suffix: str) -> None:
    """Writes P5 or P6 for .pgm and .ppm, P7 for .pam, and whichever fits for
    .pnm; maxval is 255, 1023 or 65535 by the bit depth."""
    height, width, channels = pixels.shape
    maxval = (1 << bit_depth) - 1
    if (suffix == ".pgm" and channels != 1) or (suffix == ".ppm" and channels != 3):
        raise ValueError(f"{suffix} holds {1 if suffix == '.pgm' else 3} channels, not {channels}; use .pam")
    if suffix in (".pgm", ".ppm") or (suffix == ".pnm" and channels in (1, 3)):
        magic = "P5" if channels == 1 else "P6"
        header = f"{magic}\n{width} {height}\n{maxval}\n"
    else:
        kind = f"TUPLTYPE {_TUPLE_TYPES[channels]}\n" if channels in _TUPLE_TYPES else ""
        header = f"P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH {channels}\nMAXVAL {maxval}\n{kind}ENDHDR\n"
    file.write(header.encode("ascii"))
    file.write(pixels.astype(">u2" if bit_depth > 8 else np.uint8).tobytes())
