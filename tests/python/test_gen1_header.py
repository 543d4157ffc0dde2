"""The numeric fields of the 17-byte first-generation header."""

import struct

import numpy as np
import pytest

import quor_cpp as q


def header(w, h, channels, m_len, magic=b"\xde\xad\xbe\xef", tail=b""):
    raw = magic + struct.pack("<IIBI", w, h, channels, m_len) + tail
    return np.frombuffer(raw, np.uint8)


@pytest.mark.parametrize(
    ("d", "fields"),
    [
        (header(640, 480, 3, 0), (640, 480, 3, 0)),
        (header(640, 480, 3, 0, magic=b"\x00\x00\x00\x00"), (640, 480, 3, 0)),
        (header(0xFFFFFFFF, 1, 255, 0x01020304, tail=b"xyz"), (0xFFFFFFFF, 1, 255, 0x01020304)),
        (header(7, 9, 4, 0xA0B0C0D0, tail=b"!").reshape(3, 6), (7, 9, 4, 0xA0B0C0D0)),
    ],
)
def test_fields(d, fields):
    assert q.parse_header(d) == fields


@pytest.mark.parametrize(
    ("d", "error", "message"),
    [
        (header(1, 1, 1, 1)[:16], ValueError, "header is shorter than 17 bytes"),
        (np.zeros((4, 0), np.uint8), ValueError, "header is shorter than 17 bytes"),
        (np.zeros(0, np.uint8), IndexError, "index 0 is out of bounds for axis 0 with size 0"),
        (np.uint8(1), IndexError, "too many indices for an array: 1 (ndim = 0)"),
    ],
)
def test_short_input_is_rejected(d, error, message):
    with pytest.raises(error) as info:
        q.parse_header(d)
    assert str(info.value) == message
