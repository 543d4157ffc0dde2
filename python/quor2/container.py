"""The fixed 26-byte header at the start of every QUO2 container, read
without the rest of the file (the Pillow plugin opens files this way)."""

from __future__ import annotations

import struct
from dataclasses import dataclass

from quor2.options import BIT_DEPTHS, MAGIC, MAX_CHANNELS, MAX_METADATA, TILE_SIZE_MAX, TILE_SIZE_MIN

HEADER = struct.Struct("<4sBBBBIIHII")  # magic, version .. tile count
HEADER_SIZE = HEADER.size
VERSION = 2
MAX_TILES = 16 * 1024 * 1024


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


def parse_header(head: bytes) -> Header:
    """Raises ValueError with the decoder's own messages for a bad header."""
    if len(head) < HEADER_SIZE or head[:4] != MAGIC or head[4] != VERSION:
        raise ValueError("not a supported QUO2 container")
    _, _, *fields = HEADER.unpack_from(head)
    header = Header(*fields)
    if (header.width == 0 or header.height == 0 or not 1 <= header.channels <= MAX_CHANNELS
            or header.bit_depth not in BIT_DEPTHS
            or not TILE_SIZE_MIN <= header.tile_size <= TILE_SIZE_MAX
            or header.metadata_size > MAX_METADATA or header.tile_count > MAX_TILES):
        raise ValueError("invalid QUO2 properties")
    return header
