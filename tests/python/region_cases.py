"""Containers, damage and misbehaving servers shared by the region-read
tests (quor2.open and the Zarr codec's partial decode), and what a region
read asks of the native module."""

import contextlib
import sys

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


def as_given(samples):
    """(h, w, c) samples as quor2 gives them: (h, w) for one channel."""
    return samples[:, :, 0] if samples.shape[2] == 1 else samples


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


# The native calls that plan a region or decode one.
PLANS_AND_DECODES = {"plan_region", "decode_region", "decode_image", "ContainerHead.plan", "ContainerHead.decode",
                     "PlannedRegion", "PlannedRegion.decode"}


@contextlib.contextmanager
def native_calls():
    """The quor_v2_cpp calls made from Python inside the block, on any
    thread, as "function", "Class" (made) or "Class.method", watched
    through sys.monitoring: nothing is replaced."""
    calls = []
    monitoring, tool = sys.monitoring, sys.monitoring.PROFILER_ID

    def on_call(code, offset, function, first):
        if getattr(function, "__module__", None) != "quor_v2_cpp":
            return
        owner = getattr(function, "__self__", None)
        made = isinstance(function, type) or not isinstance(owner, (q.ContainerHead, q.PlannedRegion))
        calls.append(function.__name__ if made else f"{type(owner).__name__}.{function.__name__}")

    monitoring.use_tool_id(tool, "native_calls")
    try:
        monitoring.register_callback(tool, monitoring.events.CALL, on_call)
        monitoring.set_events(tool, monitoring.events.CALL)
        yield calls
    finally:
        monitoring.set_events(tool, 0)
        monitoring.register_callback(tool, monitoring.events.CALL, None)
        monitoring.free_tool_id(tool)
