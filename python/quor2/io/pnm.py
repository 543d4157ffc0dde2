"""Binary Netpbm images: PGM (P5), PPM (P6) and PAM (P7), 1 to 65535 maxval.

The bit depth follows maxval. maxval must be 2^n - 1, since only then are the
samples n-bit numbers: up to 255 (n <= 8) gives 8-bit, 1023 gives 10-bit and
every other such maxval up to 65535 gives 16-bit. The samples themselves are
kept as they are, never rescaled. Any other maxval (100, 1000) is refused.
A maxval that is not 2^bit_depth - 1 (4095, 15) and a PAM's TUPLTYPE are
kept apart in a `Header`, which write_pnm takes back.
"""

from __future__ import annotations

from typing import Any, BinaryIO, NamedTuple

import numpy as np
import numpy.typing as npt

MAGICS = (b"P5", b"P6", b"P7")
PLAIN_MAGICS = (b"P1", b"P2", b"P3", b"P4")  # ASCII and 1-bit files, refused with a reason
SUFFIXES = (".pgm", ".ppm", ".pam", ".pnm")
_TUPLE_TYPES = {1: "GRAYSCALE", 2: "GRAYSCALE_ALPHA", 3: "RGB", 4: "RGB_ALPHA"}


class Header(NamedTuple):
    """What a Netpbm header says besides the geometry. None stands for what
    write_pnm writes by itself: maxval 2^bit_depth - 1, and the usual
    TUPLTYPE of the channel count in a PAM. An empty tupltype is a PAM
    without one."""

    maxval: int | None = None
    tupltype: str | None = None

    def describe(self) -> str:
        fields = [f"maxval {self.maxval}"] if self.maxval is not None else []
        if self.tupltype is not None:
            fields.append(f"TUPLTYPE {self.tupltype}" if self.tupltype else "no TUPLTYPE")
        return ", ".join(fields)


USUAL_HEADER = Header()  # nothing beyond what write_pnm writes by itself


def bit_depth_of(maxval: int) -> int:
    if not 1 <= maxval <= 65535:
        raise ValueError(f"maxval {maxval} is outside 1 to 65535")
    if maxval & (maxval + 1):
        raise ValueError(f"maxval {maxval} is not 2^n - 1, so the samples have no bit depth; "
                         "rescale them to maxval 255, 1023 or 65535")
    return 8 if maxval <= 255 else 10 if maxval == 1023 else 16


def read_pnm(data: bytes) -> tuple[npt.NDArray[np.unsignedinteger[Any]], int]:
    """The samples as a (height, width, channels) uint8 or uint16 array, and maxval."""
    samples, maxval, _ = _read(data)
    return samples, maxval


def read_netpbm(data: bytes) -> tuple[npt.NDArray[np.unsignedinteger[Any]], int, Header]:
    """The samples as read_pnm gives them, their bit depth, and the header's
    maxval and, for a PAM, its TUPLTYPE ("" when it has none)."""
    samples, maxval, tupltype = _read(data)
    return samples, bit_depth_of(maxval), Header(maxval, tupltype)


def _read(data: bytes) -> tuple[npt.NDArray[np.unsignedinteger[Any]], int, str | None]:
    tupltype = None
    if data[:2] == b"P7":
        width, height, channels, maxval, tupltype, start = _pam_header(data)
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
    return samples.astype(dtype.newbyteorder("=")), maxval, tupltype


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


def _pam_header(data: bytes) -> tuple[int, int, int, int, str, int]:
    end = data.find(b"ENDHDR\n")
    if end < 0:
        raise ValueError("the PAM header has no ENDHDR line")
    keys: dict[str, str] = {}
    types: list[str] = []
    # Latin-1 maps every byte to one character, so a TUPLTYPE comes back unchanged.
    for line in data[3:end].decode("latin-1").splitlines():
        parts = line.split(None, 1)
        value = parts[1].strip() if len(parts) > 1 else ""
        if parts and parts[0] == "TUPLTYPE":
            types.append(value)  # several lines make one type, joined by spaces as Netpbm does
        elif parts and not parts[0].startswith("#"):
            keys[parts[0]] = value
    try:
        values = [int(keys[name]) for name in ("WIDTH", "HEIGHT", "DEPTH", "MAXVAL")]
    except (KeyError, ValueError):
        raise ValueError("the PAM header lacks WIDTH, HEIGHT, DEPTH or MAXVAL") from None
    width, height, channels, maxval = values
    return width, height, channels, maxval, " ".join(types), end + len(b"ENDHDR\n")


def magic_for(suffix: str, channels: int) -> str:
    """The kind write_pnm writes: P5 or P6 for .pgm and .ppm, P7 for .pam,
    and for .pnm P5 or P6 when the channels fit, else P7."""
    if suffix in (".pgm", ".ppm") or (suffix == ".pnm" and channels in (1, 3)):
        return "P5" if channels == 1 else "P6"
    return "P7"


def beyond_defaults(header: Header, bit_depth: int, channels: int) -> Header:
    """The fields of `header` that write_pnm would not write by itself for an
    image of this depth and channel count; the others become None."""
    maxval = None if header.maxval == _full_scale(bit_depth) else header.maxval
    tupltype = None if header.tupltype == _TUPLE_TYPES.get(channels, "") else header.tupltype
    return Header(maxval, tupltype)


def not_kept(header: Header, suffix: str, channels: int) -> Header:
    """The fields of `header` that a file written with this suffix cannot hold."""
    tupltype = header.tupltype or None  # having none holds anywhere
    if suffix not in SUFFIXES:
        return Header(header.maxval, tupltype)
    return Header(tupltype=tupltype) if magic_for(suffix, channels) != "P7" else USUAL_HEADER


def _full_scale(bit_depth: int) -> int:
    return (1 << bit_depth) - 1


def _check_maxval(maxval: int, bit_depth: int) -> None:
    # The sample width follows maxval (one byte up to 255), and must be the raster's.
    low, high = (1, 255) if bit_depth == 8 else (256, _full_scale(bit_depth))
    if not low <= maxval <= high:
        raise ValueError(f"maxval {maxval} does not fit {bit_depth}-bit samples")


def write_pnm(file: BinaryIO, pixels: npt.NDArray[np.unsignedinteger[Any]], bit_depth: int,
              suffix: str, header: Header = USUAL_HEADER) -> None:
    """Writes the kind magic_for names, in the header form Netpbm's own tools
    write. maxval is 255, 1023 or 65535 by the bit depth unless `header`
    gives another; samples above it (a lossy decoding's overshoot) are
    clipped to it. A TUPLTYPE in `header` applies to P7 only."""
    height, width, channels = pixels.shape
    if (suffix == ".pgm" and channels != 1) or (suffix == ".ppm" and channels != 3):
        raise ValueError(f"{suffix} holds {1 if suffix == '.pgm' else 3} channels, not {channels}; use .pam")
    maxval = _full_scale(bit_depth) if header.maxval is None else header.maxval
    _check_maxval(maxval, bit_depth)
    magic = magic_for(suffix, channels)
    if magic != "P7":
        text = f"{magic}\n{width} {height}\n{maxval}\n"
    else:
        tupltype = _TUPLE_TYPES.get(channels, "") if header.tupltype is None else header.tupltype
        kind = f"TUPLTYPE {tupltype}\n" if tupltype else ""
        text = f"P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH {channels}\nMAXVAL {maxval}\n{kind}ENDHDR\n"
    file.write(text.encode("latin-1"))
    file.write(np.minimum(pixels, maxval).astype(">u2" if bit_depth > 8 else np.uint8).tobytes())
