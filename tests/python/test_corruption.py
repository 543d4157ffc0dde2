"""Damaged and hostile containers.

Every byte of small containers of each tile method is flipped in turn: no
flip may crash, only ValueError may come out, and a flip inside a payload or
its checksum field must be reported as that tile's checksum mismatch
exactly when the tile meets the decoded region. Headers that claim huge
images must be refused, or decoded within the output limit, under a
memory limit on the process.
"""
import os
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import quor_v2_cpp as q
from conftest import few_colors, ramp

HEADER = struct.Struct("<4sBBBBIIHII")  # magic .. tile_count, 26 bytes
ENTRY = struct.Struct("<HHHHBBBBQIII")  # x, y, w, h, mode, entropy, layers, reserved, offset, size, raw_size, crc
MISMATCH = "QUOR v2 tile checksum mismatch"


def entries(data):
    magic, version, flags, depth, channels, width, height, tile, meta, count = HEADER.unpack_from(data)
    start = HEADER.size + meta
    return [ENTRY.unpack_from(data, start + 32 * i) for i in range(count)], start


def content(width, height, channels, bit_depth, kind):
    if kind == "few":
        return few_colors(width, height, channels, bit_depth, seed=3)
    return ramp(width, height, channels, bit_depth, slope=5, noise=40 if kind == "noise" else 3, seed=3)


# Small containers, one per tile method, 2 x 2 tiles with ragged edges.
CASES = {
    "raw": dict(codec="raw", lossless=True, kind="noise", depth=8),
    "predictive": dict(codec="predictive", lossless=True, kind="smooth", depth=16),
    "palette": dict(codec="palette", lossless=True, kind="few", depth=8),
    "wavelet-lossless": dict(codec="wavelet", lossless=True, kind="smooth", depth=16),
    "wavelet-lossy": dict(codec="wavelet", lossless=False, kind="smooth", depth=8),
}


@pytest.fixture(scope="module", params=list(CASES))
def small(request):
    case = CASES[request.param]
    width, height, channels = 30, 28, 3
    pixels = content(width, height, channels, case["depth"], case["kind"])
    data, stats = q.encode_image(pixels.tobytes(), width, height, channels, case["depth"], 6, case["lossless"],
                                 "Balanced", case["codec"], 16, metadata=b"meta", synchronous=True)
    tiles, _ = entries(data)
    expected_mode = {"raw": 0, "predictive": 1, "palette": 2}.get(case["codec"], 3)
    assert [t[4] for t in tiles] == [expected_mode] * 4
    return data


def flipped(data, position):
    damaged = bytearray(data)
    damaged[position] ^= 0x5A
    return bytes(damaged)


def outcome(data, roi=None):
    try:
        return q.decode_image(data, roi=roi, synchronous=True)["pixels"]
    except ValueError as error:
        return str(error)


def tile_of(position, tiles, index_start):
    """The tile whose payload or checksum field holds `position`, or None."""
    for i, t in enumerate(tiles):
        offset, size = t[8], t[9]
        checksum_field = index_start + 32 * i + 28
        if offset <= position < offset + size or checksum_field <= position < checksum_field + 4:
            return t
    return None


def region_inside(t):
    return (t[0], t[1], 1, 1)


def region_elsewhere(t, tiles):
    other = next(o for o in tiles if (o[0], o[1]) != (t[0], t[1]))
    return (other[0], other[1], other[2], other[3])


def test_every_byte_flip_is_caught_or_harmless(small):
    tiles, index_start = entries(small)
    clean = q.decode_image(small)["pixels"]
    flips = 0
    for position in range(len(small)):
        damaged = flipped(small, position)
        whole = outcome(damaged)
        t = tile_of(position, tiles, index_start)
        if t is not None:
            assert whole == MISMATCH, position
            assert outcome(damaged, region_inside(t)) == MISMATCH, position
            roi = region_elsewhere(t, tiles)
            assert outcome(damaged, roi) == outcome(small, roi), position
        elif index_start - 4 <= position < index_start or (
                index_start <= position < index_start + 32 * len(tiles) and (position - index_start) % 32 == 11):
            # Metadata and the reserved byte of an entry: nobody reads them.
            assert whole == clean, position
        else:
            # Header and index fields: any outcome but a crash or another exception type.
            assert whole, position
        flips += 1
    assert flips == len(small)


def test_rewrite_of_every_flip_fails_cleanly_or_parses(small):
    for position in range(len(small)):
        try:
            rewritten = q.rewrite_metadata(flipped(small, position), b"new")
        except ValueError:
            continue
        q.inspect_container(rewritten)


def test_flips_in_a_large_container_sampled():
    pixels = content(300, 200, 4, 8, "noise")
    data, _ = q.encode_image(pixels.tobytes(), 300, 200, 4, 8, 7, False, "Fast", "auto", 32)
    tiles, index_start = entries(data)
    rng = np.random.default_rng(11)
    for position in rng.choice(len(data), 600, replace=False):
        damaged = flipped(data, int(position))
        t = tile_of(int(position), tiles, index_start)
        whole = outcome(damaged)
        if t is not None:
            assert whole == MISMATCH
            assert outcome(damaged, region_inside(t)) == MISMATCH


# --- hostile headers under a memory limit ---------------------------------

def container(width, height, channels, depth, tile_size, payload_for, entropy=0, raw_size=None):
    """A container over a full grid whose entries share payloads by size, as the
    format allows; payload_for(w, h) returns the stored bytes for a tile."""
    columns, rows = -(-width // tile_size), -(-height // tile_size)
    count = columns * rows
    shared = {}
    index_end = HEADER.size + 32 * count
    blob = bytearray()
    index = bytearray()
    for row in range(rows):
        for column in range(columns):
            x, y = column * tile_size, row * tile_size
            w, h = min(tile_size, width - x), min(tile_size, height - y)
            if (w, h) not in shared:
                payload = payload_for(w, h)
                shared[(w, h)] = (index_end + len(blob), len(payload), zlib.crc32(payload))
                blob += payload
            offset, size, crc = shared[(w, h)]
            mode = 0 if entropy == 0 else 1
            index += ENTRY.pack(x, y, w, h, mode, entropy, 1, 0, offset, size,
                                raw_size(w, h) if raw_size else size, crc)
    header = HEADER.pack(b"QUO2", 2, 0, depth, channels, width, height, tile_size, 0, count)
    return header + bytes(index) + bytes(blob)


LIMITED = textwrap.dedent("""
    import resource, sys
    import quor_v2_cpp as q
    data = open(sys.argv[1], "rb").read()
    roi = eval(sys.argv[3])
    vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    limit = vm + int(sys.argv[2]) * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        out = q.decode_image(data, roi=roi, threads=int(sys.argv[4]))
        print("ok", len(out["pixels"]))
    except ValueError as error:
        print("ValueError", error)
""")


def decode_limited(tmp_path, data, headroom_mb, roi=None, threads=0):
    """Decodes in a child whose address space may grow by headroom_mb only; one
    malloc arena keeps worker threads from reserving 64 MiB each."""
    path = tmp_path / "hostile.quo2"
    path.write_bytes(data)
    run = subprocess.run([sys.executable, "-c", LIMITED, str(path), str(headroom_mb), repr(roi), str(threads)],
                         capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, MALLOC_ARENA_MAX="1"))
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


@pytest.fixture(scope="module")
def huge_raw():
    """65535 x 65535, 16 channels of 16 bits (about 137 GB decoded), every tile
    raw and sharing one payload per tile shape: about 10 MB of bytes."""
    return container(65535, 65535, 16, 16, 256, lambda w, h: bytes(w * h * 32))


def test_huge_image_is_refused_by_the_output_limit(tmp_path, huge_raw):
    assert decode_limited(tmp_path, huge_raw, 64) == "ValueError std::bad_alloc"


@pytest.mark.parametrize("roi", [(0, 0, 300, 300), (65400, 65400, 135, 135), (30000, 100, 1, 65435)])
def test_region_of_a_huge_image_decodes_within_a_memory_limit(tmp_path, huge_raw, roi):
    out = decode_limited(tmp_path, huge_raw, 160, roi, threads=4)
    assert out == f"ok {roi[2] * roi[3] * 32}"


def test_hostile_raw_sizes_stay_within_the_tile_bound(tmp_path):
    """8192 x 8192 x 4 (256 MiB decoded): each tile claims the largest raw size
    the parser admits (16 MiB) for a small real frame of another size."""
    small, _ = q.encode_image(content(16, 16, 1, 8, "smooth").tobytes(), 16, 16, 1, 8, 6, True,
                              "Fast", "predictive", 16)
    (tile,), _ = entries(small)
    frame = small[tile[8]:tile[8] + tile[9]]
    assert tile[5] == 1
    data = container(8192, 8192, 4, 8, 256, lambda w, h: frame, entropy=1,
                     raw_size=lambda w, h: 32 * w * h * 4 * 2)
    out = decode_limited(tmp_path, data, 256 + 8 * 16 + 160, threads=8)
    assert out == "ValueError invalid zstd tile payload"


def test_index_claims_beyond_the_bytes_are_refused_without_allocating(tmp_path):
    header = HEADER.pack(b"QUO2", 2, 0, 16, 16, 1 << 20, 1 << 20, 256, 1 << 24, 1 << 24)
    assert decode_limited(tmp_path, header + bytes(64), 32) == "ValueError truncated QUO2 index"
