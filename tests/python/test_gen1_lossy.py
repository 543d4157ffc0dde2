"""Lossy band codec: Haar bands, quantizer, lzma layers and the payload."""

import lzma
import struct
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

import quor_cpp as q

F = np.float32


def steps(quality, bit10):
    qf, ds = F(quality), F(32 if bit10 else 8)
    q1 = max(F(2) * ds - F(1.5) * qf, F(1))
    q2 = max(ds - F(0.75) * qf, F(1))
    nf = max(ds / F(4) - F(0.2) * qf, F(0))
    return q1, q2, nf


def haar(plane):
    h, w = plane.shape[0] // 2 * 2, plane.shape[1] // 2 * 2
    a, b = plane[0:h:2, 0:w:2], plane[0:h:2, 1:w:2]
    c, d = plane[1:h:2, 0:w:2], plane[1:h:2, 1:w:2]
    return [(((a + b) + c) + d) * F(0.25), (((a - b) + c) - d) * F(0.25),
            (((a + b) - c) - d) * F(0.25), (((a - b) - c) + d) * F(0.25)]


def ihaar(ll, hl, lh, hh):
    out = np.empty((2 * ll.shape[0], 2 * ll.shape[1]), F)
    s, e = ll + hl, ll - hl
    out[0::2, 0::2], out[0::2, 1::2] = (s + lh) + hh, (e + lh) - hh
    out[1::2, 0::2], out[1::2, 1::2] = (s - lh) - hh, (e - lh) + hh
    return out


def low16(rounded):
    return (rounded.astype(np.int64) & 0xFFFF).astype(np.uint16).view(np.int16)


def round_half_away(v):
    v = v.astype(np.float64)
    return np.where(v < 0, -np.floor(-v + 0.5), np.floor(v + 0.5))


def quantize(v, step, nf):
    return np.where(nf > np.abs(v), 0, low16(round_half_away(v / step))).astype(np.int16)


def layers_reference(planes, quality, bit10):
    q1, q2, nf = steps(quality, bit10)
    layers = [[], [], []]
    for plane in planes:
        ll1, *details1 = haar(plane)
        ll2, *details2 = haar(ll1)
        layers[0].append(low16(round_half_away(ll2)).ravel())
        layers[1] += [quantize(b, q2, nf).ravel() for b in details2]
        layers[2] += [quantize(b, q1, nf).ravel() for b in details1]
    return [np.concatenate(layer).astype("<i2") if layer else np.zeros(0, "<i2") for layer in layers]


def split_payload(payload):
    layers, offset = [], 1
    for _ in range(3):
        (size,) = struct.unpack_from("<I", payload, offset)
        layers.append(payload[offset + 4 : offset + 4 + size])
        offset += 4 + size
    assert offset == len(payload)
    return layers


def payload_values(payload):
    return [np.frombuffer(lzma.decompress(layer), "<i2") for layer in split_payload(payload)]


def make_payload(header, values, preset=2):
    out = bytes([header])
    for v in values:
        packed = lzma.compress(np.asarray(v, "<i2").tobytes(), preset=preset)
        out += struct.pack("<I", len(packed)) + packed
    return out


def decode_reference(payload, w, h, chans, bit10):
    q1, q2, _ = steps(payload[0] >> 4, bit10)
    l0, l1, l2 = (v.astype(F) for v in payload_values(payload))
    gh, gw = (h + 15) // 16, (w + 15) // 16
    n2 = 16 * gh * gw
    out = np.empty((h, w, chans), np.uint8)
    level2 = lambda layer, k: layer[k * n2 : (k + 1) * n2].reshape(4 * gh, 4 * gw)
    level1 = lambda layer, k: layer[k * 4 * n2 : (k + 1) * 4 * n2].reshape(8 * gh, 8 * gw)
    for c in range(chans):
        ll2 = level2(l0, c)
        d2 = [level2(l1, 3 * c + k) * q2 for k in range(3)]
        d1 = [level1(l2, 3 * c + k) * q1 for k in range(3)]
        plane = ihaar(ihaar(ll2, *d2), *d1)[:h, :w]
        out[:, :, c] = np.where(plane < 0, 0, np.where(plane > 255, 255, np.trunc(plane)))
    return out


def image(chans, h, w, seed=0, scale=255.0):
    return (np.random.default_rng(seed).random((chans, h, w)) * scale).astype(F)


@pytest.mark.parametrize(
    ("quality", "meta", "header"),
    [(5, {}, 0x59), (0, {}, 0x09), (12, {"bit10": 1}, 0xC9), (15, {}, 0xF9), (11, {}, 0xB9)],
)
def test_header_byte(quality, meta, header):
    assert q.c_encode_lossy(image(1, 16, 16), 1, quality, "Fast", meta)[0] == header


@pytest.mark.parametrize("quality", [-1, 16, 21, 255])
def test_quality_outside_four_bits_is_rejected(quality):
    with pytest.raises(ValueError) as info:
        q.c_encode_lossy(image(1, 16, 16), 1, quality, "Fast", {})
    assert str(info.value) == "quality must be between 0 and 15"


@pytest.mark.parametrize(
    ("quality", "meta", "scale"),
    [(5, {}, 255.0), (0, {}, 255.0), (11, {}, 255.0), (12, {"bit10": 0}, 1023.0), (15, {}, 4e6)],
)
def test_layers_match_reference(quality, meta, scale):
    x = image(3, 32, 48, seed=quality, scale=scale) - F(scale / 2)
    got = payload_values(q.c_encode_lossy(x, 3, quality, "Fast", meta))
    for g, want in zip(got, layers_reference(x, quality, "bit10" in meta), strict=True):
        np.testing.assert_array_equal(g, want)


# One bright sample at the top left of a 4 x 4 plane, quality 0 (q1 16, q2 8):
# each detail of a level is value / 4 of the level below; halves round away
# from zero and only the low 16 bits are kept.
@pytest.mark.parametrize(
    ("value", "l0", "l1", "l2"),
    [
        (40.0, 3, 0, 1),
        (-40.0, -3, 0, -1),
        (160.0, 10, 1, 3),
        (-160.0, -10, -1, -3),
        (1120000.0, 70000 - 65536, 8750, 17500),
    ],
)
def test_single_sample_bands(value, l0, l1, l2):
    x = np.zeros((1, 4, 4), F)
    x[0, 0, 0] = value
    got = payload_values(q.c_encode_lossy(x, 1, 0, "Fast", {}))
    assert got[0].tolist() == [l0]
    assert got[1].tolist() == [l1] * 3
    assert got[2].tolist() == [l2, 0, 0, 0] * 3


@pytest.mark.parametrize(
    ("preset", "level"), [("Extreme", 9), ("extreme", 2), ("Fast", 2), ("", 2)]
)
def test_payload_is_the_lzma_compressed_layers(preset, level):
    x = image(2, 32, 32, seed=1)
    expected = make_payload(0x79, layers_reference(x, 7, False), preset=level)
    assert q.c_encode_lossy(x, 2, 7, preset, {}) == expected


def test_bit10_counts_by_presence_only():
    x = image(1, 32, 32, seed=2, scale=1023.0)
    with_key = q.c_encode_lossy(x, 1, 3, "Fast", {"bit10": True})
    assert q.c_encode_lossy(x, 1, 3, "Fast", {"bit10": False}) == with_key
    assert q.c_encode_lossy(x, 1, 3, "Fast", {}) != with_key


def test_chans_below_planes_codes_the_first_planes():
    x = image(3, 16, 16, seed=3)
    assert q.c_encode_lossy(x, 2, 4, "Fast", {}) == q.c_encode_lossy(x[:2].copy(), 2, 4, "Fast", {})


def test_zero_channels_give_empty_layers():
    payload = q.c_encode_lossy(image(2, 16, 16), 0, 5, "Fast", {})
    assert [lzma.decompress(layer) for layer in split_payload(payload)] == [b""] * 3
    out = q.c_decode_lossy(payload, 20, 10, 0, {})
    assert out.shape == (10, 20, 0) and out.dtype == np.uint8


# An image without samples has nothing to code or rebuild, whatever chans
# says. Each call runs in a child under a CPU-time limit, so a channel loop
# bounded by chans alone is killed instead of stalling the suite for minutes.
@pytest.mark.parametrize(
    ("call", "answer"),
    [
        pytest.param(
            "q.c_decode_lossy(blank, 0, 0, 2**31 - 1, {}).shape", "(0, 0, 2147483647)",
            id="decode-0x0",
        ),
        pytest.param(
            "q.c_decode_lossy(blank, 0, 20, 2**31 - 1, {}).shape", "(20, 0, 2147483647)",
            id="decode-0x20",
        ),
        pytest.param(
            "q.c_decode_lossy(blank, 20, 0, 2**31 - 1, {}).shape", "(0, 20, 2147483647)",
            id="decode-20x0",
        ),
        pytest.param(
            "q.c_encode_lossy(np.zeros((2**31 - 1, 0, 0), np.float32), 2**31 - 1, 5, '', {})"
            " == q.c_encode_lossy(np.zeros((1, 0, 0), np.float32), 0, 5, '', {})",
            "True",
            id="encode-0x0",
        ),
        pytest.param(
            "q.c_encode_lossy(np.zeros((2**31 - 1, 1, 0), np.float32), 2**31 - 1, 5, '', {})"
            " == q.c_encode_lossy(np.zeros((1, 1, 0), np.float32), 0, 5, '', {})",
            "True",
            id="encode-0x1",
        ),
    ],
)
def test_empty_image_answers_at_once_for_any_chans(call, answer):
    script = (
        "import resource\n"
        "import numpy as np\n"
        "import quor_cpp as q\n"
        "resource.setrlimit(resource.RLIMIT_CPU, (10, 10))\n"
        "blank = q.c_encode_lossy(np.zeros((1, 16, 16), np.float32), 1, 5, '', {})\n"
        f"print({call})\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == answer


@pytest.mark.parametrize(
    ("w", "h", "chans", "quality", "meta"),
    [(16, 16, 1, 5, {}), (48, 32, 3, 0, {}), (40, 17, 2, 12, {"bit10": 1}), (1, 1, 1, 15, {})],
)
def test_decode_matches_reference(w, h, chans, quality, meta):
    gh, gw = (h + 15) // 16, (w + 15) // 16
    x = image(chans, 16 * gh, 16 * gw, seed=w + h)
    payload = q.c_encode_lossy(x, chans, quality, "Fast", meta)
    got = q.c_decode_lossy(payload, w, h, chans, meta)
    assert got.shape == (h, w, chans) and got.dtype == np.uint8
    np.testing.assert_array_equal(got, decode_reference(payload, w, h, chans, "bit10" in meta))


def test_fine_quality_decodes_close_to_the_input():
    # Steps of 1: seven bands rounded by at most 0.5 each, then truncation.
    x = image(3, 32, 32, seed=4)
    out = q.c_decode_lossy(q.c_encode_lossy(x, 3, 11, "Fast", {}), 32, 32, 3, {})
    assert np.abs(out.astype(float) - x.transpose(1, 2, 0)).max() < 4.5


def test_padded_17_by_17_image():
    x = image(3, 32, 32, seed=5)
    payload = q.c_encode_lossy(x, 3, 6, "Fast", {})
    small = q.c_decode_lossy(payload, 17, 17, 3, {})
    assert small.shape == (17, 17, 3)
    np.testing.assert_array_equal(small, q.c_decode_lossy(payload, 32, 32, 3, {})[:17, :17])


@pytest.mark.parametrize("nibble", [0, 5, 15])
def test_low_nibble_of_the_header_is_ignored(nibble):
    payload = q.c_encode_lossy(image(1, 16, 16, seed=6), 1, 8, "Fast", {})
    changed = bytes([payload[0] & 0xF0 | nibble]) + payload[1:]
    np.testing.assert_array_equal(
        q.c_decode_lossy(changed, 16, 16, 1, {}), q.c_decode_lossy(payload, 16, 16, 1, {})
    )


# Quality 5 decodes level-2 details with q2 = 4.25; with all other values zero
# the top-left sample is LL + 4.25 * HL.
@pytest.mark.parametrize(
    ("ll", "hl", "pixel"),
    [(9, -3, 0), (247, 2, 255), (242, 3, 254), (250, 0, 250), (-1, 0, 0), (300, 0, 255), (0, 1, 4)],
)
def test_decode_clamps_and_truncates(ll, hl, pixel):
    l0 = np.zeros(16, np.int16)
    l1 = np.zeros(48, np.int16)
    l0[0], l1[0] = ll, hl
    out = q.c_decode_lossy(make_payload(0x59, [l0, l1, np.zeros(192, np.int16)]), 16, 16, 1, {})
    assert out[0, 0, 0] == pixel


def blank_payload():
    return make_payload(0x59, [np.zeros(16), np.zeros(48), np.zeros(192)])


def good_payload():
    return q.c_encode_lossy(image(2, 16, 16, seed=7), 2, 5, "Fast", {})


@pytest.mark.parametrize(
    ("make", "w", "h", "chans", "message"),
    [
        (lambda: b"", 16, 16, 1, "lossy payload is empty"),
        (lambda: b"\x59", 16, 16, 1, "lossy payload is truncated"),
        (lambda: good_payload()[:3], 16, 16, 1, "lossy payload is truncated"),
        (lambda: good_payload()[:-1], 16, 16, 1, "lossy payload is truncated"),
        (lambda: b"\x59" + struct.pack("<I", 0xFFFFFFFF), 16, 16, 1, "lossy payload is truncated"),
        (good_payload, 16, 16, 3, "lossy layer holds too few values for the image"),
        (good_payload, 17, 16, 2, "lossy layer holds too few values for the image"),
        (good_payload, 16, 33, 1, "lossy layer holds too few values for the image"),
        (
            lambda: make_payload(0x59, [np.zeros(16), np.zeros(48), np.zeros(191)]),
            16, 16, 1, "lossy layer holds too few values for the image",
        ),
        (
            lambda: make_payload(0x59, [np.zeros(16), np.zeros(47), np.zeros(192)]),
            16, 16, 1, "lossy layer holds too few values for the image",
        ),
    ],
)
def test_decode_rejects_payloads_that_do_not_cover_the_image(make, w, h, chans, message):
    with pytest.raises(ValueError) as info:
        q.c_decode_lossy(make(), w, h, chans, {})
    assert str(info.value) == message


# The sizes are checked against the layers before the result array exists,
# so an absurd one costs no allocation, only the usual refusal. The peak
# holds lzma's dictionary (2 MiB), far below the GiB of such an array.
@pytest.mark.parametrize(
    ("w", "h", "chans", "message"),
    [
        (2**31 - 1, 2**31 - 1, 1, "lossy layer holds too few values for the image"),
        (1, 1, 2**31 - 1, "lossy layer holds too few values for the image"),
        (2**31 - 1, 1, 2**31 - 1, "lossy layer holds too few values for the image"),
        (16, -1, 1, "image size must not be negative"),
        (16, 16, -1, "image size must not be negative"),
    ],
)
def test_decode_checks_the_geometry_before_allocating(w, h, chans, message):
    payload = blank_payload()
    tracemalloc.start()
    try:
        with pytest.raises(ValueError) as info:
            q.c_decode_lossy(payload, w, h, chans, {})
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(info.value) == message
    assert peak < 1 << 24


def test_decode_accepts_bytes_after_layer_2_and_an_odd_byte():
    odd = bytes([0x59])
    for size in (32, 96, 385):
        packed = lzma.compress(bytes(size))
        odd += struct.pack("<I", len(packed)) + packed
    assert not q.c_decode_lossy(odd + b"trailing", 16, 16, 1, {}).any()


def test_corrupt_layer_raises_the_lzma_error():
    payload = bytearray(good_payload())
    payload[5:11] = b"broken"
    with pytest.raises(lzma.LZMAError):
        q.c_decode_lossy(bytes(payload), 16, 16, 2, {})


@pytest.mark.parametrize(
    ("x", "chans", "message"),
    [
        (np.zeros((16, 16), F), 1, "array has incorrect number of dimensions: 2; expected 3"),
        (np.zeros((2, 16, 16), F), 3, "chans exceeds the planes of input"),
    ],
)
def test_encode_rejects_bad_input(x, chans, message):
    with pytest.raises(ValueError) as info:
        q.c_encode_lossy(x, chans, 5, "Fast", {})
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: q.c_encode_lossy(np.zeros((1, 16, 16), F), 1, 5, "Fast", {}),
        lambda: q.c_decode_lossy(blank_payload(), 16, 16, 1, {}),
    ],
)
def test_lzma_is_imported_at_each_call(monkeypatch, call):
    call()
    monkeypatch.setitem(sys.modules, "lzma", None)
    with pytest.raises(ImportError):
        call()
