"""Containers, damage and misbehaving servers shared by the region-read
tests (quor2.open and the Zarr codec's partial decode)."""

import numpy as np

import quor_v2_cpp as q
from conftest import damaged_payload, entry_offset, photo_like, replaced


def encode(width, height, channels, bit_depth, tile_size, lossless=True, metadata=b"reader\x00"):
    pixels = photo_like(width, height, channels, bit_depth, seed=width + tile_size)
    data, _ = q.encode_image(pixels=pixels, width=width, height=height, channels=channels, bit_depth=bit_depth,
                             quality=7, lossless=lossless, preset="Fast", codec="auto", tile_size=tile_size,
                             metadata=metadata)
    return data


def decoded(data, roi=None):
    """decode_image of the whole container, as an array."""
    out = q.decode_image(data, roi=roi)
    dtype = np.uint8 if out["bit_depth"] == 8 else np.dtype("<u2")
    return np.frombuffer(out["pixels"], dtype).reshape(out["height"], out["width"], out["channels"])


def stored_sizes(data, roi):
    """Stored payload bytes of the tiles that meet a region, from the index."""
    x, y, w, h = roi
    return sum(e[9] for e in q.inspect_container(data)["entries"]
               if e[0] < x + w and x < e[0] + e[2] and e[1] < y + h and y < e[1] + e[3])


def head_size(data):
    return q.inspect_header(data)["head_size"]


ROI = (20, 5, 20, 10)  # tiles 0 and 1 of the 4 x 3 grid of 32-pixel tiles


def swapped_entries(data, i, j):
    a, b = entry_offset(data, i), entry_offset(data, j)
    n = q.INDEX_ENTRY_BYTES
    return replaced(replaced(data, a, data[b:b + n]), b, data[a:a + n])


def payload_of_tile_0_for_tile_1(data):
    offset_of_0 = data[entry_offset(data, 0) + 12:entry_offset(data, 0) + 20]
    return replaced(data, entry_offset(data, 1) + 12, offset_of_0)


# Damage -> the in-memory decoder's message for ROI, or None where it decodes.
BAD_CONTAINERS = {
    "empty": (lambda d: b"", "not a supported QUO2 container"),
    "not_quo2": (lambda d: b"\x89PNG\r\n\x1a\n" + d[8:], "not a supported QUO2 container"),
    "shorter_than_a_header": (lambda d: d[:20], "not a supported QUO2 container"),
    "header_alone": (lambda d: d[:q.HEADER_BYTES], "truncated QUO2 index"),
    "head_cut_short": (lambda d: d[:head_size(d) - 5], "truncated QUO2 index"),
    "index_past_the_end": (lambda d: d[:-1], "invalid QUO2 tile entry"),
    "tile_count_not_the_grid": (lambda d: replaced(d, 22, (13).to_bytes(4, "little")), "QUO2 tile count mismatch"),
    "two_tiles_in_one_place": (lambda d: replaced(d, entry_offset(d, 1), b"\x00\x00"), "invalid QUO2 tile entry"),
    "tiles_out_of_order": (lambda d: swapped_entries(d, 0, 5), None),
    "payloads_overlapping": (payload_of_tile_0_for_tile_1, "QUOR v2 tile checksum mismatch"),
    "payload_fails_crc": (lambda d: damaged_payload(d, 1), "QUOR v2 tile checksum mismatch"),
    "damage_outside_the_region": (lambda d: damaged_payload(d, 11), None),
}


# Misbehaving servers: route, first byte served short (for "short"), the
# message of the decoder that lacks the bytes (None: the read succeeds).
MISBEHAVING = {
    "ignores_range": ("ignore-range", 0, None),
    "short_header": ("short", 0, "not a supported QUO2 container"),
    "short_index": ("short", q.HEADER_BYTES, "truncated QUO2 index"),
    "short_payload": ("short", None, "missing QUO2 tile payload"),
    "longer_than_asked": ("long", 0, "not a supported QUO2 container"),
}
