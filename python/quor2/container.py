"""The fixed header at the start of every QUO2 container, read without the
rest of the file (the Pillow plugin opens files this way), and the size
the container should have."""

from __future__ import annotations

import sys
from dataclasses import dataclass

import quor_v2_cpp

HEADER_SIZE = quor_v2_cpp.HEADER_BYTES


@dataclass(frozen=True)
class Header:
    flags: int
    bit_depth: int
    channels: int
    width: int
    height: int
    tile_size: int
    metadata_size: int
    tile_count: int
    head_size: int  # header, metadata and index: the bytes before any payload


def parse_header(head: bytes) -> Header:
    """Raises ValueError with the decoder's own messages for a bad header."""
    try:
        fields = quor_v2_cpp.inspect_header(head)
    except RuntimeError as error:
        raise ValueError(str(error)) from None
    return Header(**fields)


def expected_size(data: bytes) -> tuple[int, bool] | None:
    """How many bytes the container that `data` begins with should have,
    and whether that is the whole of it: the end of its last payload, from
    its header and index. While `data` ends inside the head, only the size
    of the head (or of the header) is known, a lower bound. None when
    `data` does not start with a header the parser takes."""
    if not data.startswith(quor_v2_cpp.MAGIC):
        return None
    if len(data) < HEADER_SIZE:
        return HEADER_SIZE, False
    try:
        header = parse_header(data[:HEADER_SIZE])
    except ValueError:
        return None
    if len(data) < header.head_size:
        return header.head_size, False
    try:  # parsed as the head of a container of any size, so that no payload is checked against this one
        head = quor_v2_cpp.ContainerHead(data[:header.head_size], sys.maxsize)
    except RuntimeError:
        return None
    return max((offset + size for *_, offset, size, _raw, _crc in head.entries), default=header.head_size), True
