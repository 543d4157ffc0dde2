"""The fixed header at the start of every QUO2 container, read without the
rest of the file (the Pillow plugin opens files this way)."""

from __future__ import annotations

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
