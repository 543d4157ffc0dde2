"""A Netpbm file's maxval and TUPLTYPE, kept in a QUO2 container's metadata
so that `quor2 decode` writes the PGM, PPM or PAM back byte for byte.

A container's header holds only the bit depth, which implies maxval 255,
1023 or 65535; a 12-bit PGM (maxval 4095) would come back with maxval 65535,
16 times darker. So `quor2 encode`, when the source's header says more than
the bit depth and channel count do, makes this ASCII record the whole
metadata block (nothing is written for other files, so they keep their
bytes):

    QUOR2 NETPBM 1\\n            names the record; 1 is its version
    MAXVAL 4095\\n               when maxval is not 2^bit_depth - 1
    TUPLTYPE RGB_ALPHA\\n        for a PAM whose tuple type is not the one
                                quor2 writes for its channel count; a bare
                                "TUPLTYPE\\n" is a PAM without one

At least one field follows the first line, each at most once and in this
order; numbers are decimal without leading zeros, a tuple type is Latin-1
text without a line break. Anything else that starts with the first line is
refused as malformed, and metadata that does not start with it is no record.
Other readers (quor2.io, Pillow) see opaque metadata and may ignore it.
"""

from __future__ import annotations

from quor2.io.pnm import USUAL_HEADER, Header

MAGIC = b"QUOR2 NETPBM 1\n"
_MAXVAL, _TUPLTYPE = "MAXVAL", "TUPLTYPE"


def record_for(header: Header) -> bytes:
    """The record of the fields `header` gives, or b"" when it gives none;
    pass it through pnm.beyond_defaults first."""
    lines = []
    if header.maxval is not None:
        lines.append(f"{_MAXVAL} {header.maxval}\n")
    if header.tupltype is not None:
        lines.append(f"{_TUPLTYPE} {header.tupltype}\n" if header.tupltype else f"{_TUPLTYPE}\n")
    return MAGIC + "".join(lines).encode("latin-1") if lines else b""


def parse(metadata: bytes) -> Header | None:
    """The fields of the record that `metadata` is, or None when it is no
    record. Raises ValueError for one that starts as a record but is not
    exactly one, so that nothing in it is half read."""
    if not metadata.startswith(MAGIC):
        return None
    header = _fields(metadata[len(MAGIC):].decode("latin-1"))
    if header == USUAL_HEADER or record_for(header) != metadata:
        raise ValueError("malformed Netpbm record")
    return header


def _fields(text: str) -> Header:
    maxval, tupltype = None, None
    for line in text.split("\n")[:-1]:
        name, _, value = line.partition(" ")
        if name == _MAXVAL and value.isascii() and value.isdigit() and 1 <= int(value) <= 65535:
            maxval = int(value)
        elif name == _TUPLTYPE:
            tupltype = value
        else:
            raise ValueError("malformed Netpbm record")
    return Header(maxval, tupltype)
