import numpy as np
import pytest

import quor_v2_cpp

SHORT = "buffer is not contiguous or too short for the geometry"
ENCODERS = ["classify", "encode_predictive", "encode_palette"]
DECODERS = ["decode_predictive", "decode_palette"]


def tile(w, h, ch, bps, colors=None, seed=0):
    rng = np.random.default_rng(seed)
    dtype = np.uint16 if bps == 2 else np.uint8
    if colors is None:
        return rng.integers(0, 256**bps, (h, w, ch), dtype=dtype)
    table = rng.integers(0, 256**bps, (colors, ch), dtype=dtype)
    return table[rng.integers(0, colors, (h, w))]


@pytest.mark.parametrize(
    ("w", "h", "ch", "bps"),
    [(1, 1, 1, 1), (1, 1, 16, 2), (31, 5, 3, 1), (33, 7, 4, 2), (64, 3, 2, 1), (17, 9, 16, 1)],
)
def test_predictive_round_trip(w, h, ch, bps):
    pixels = tile(w, h, ch, bps)
    payload = quor_v2_cpp.encode_predictive(pixels, w, h, ch, bps)
    assert isinstance(payload, bytes)
    assert len(payload) == ch * h * (1 + w * bps)
    assert quor_v2_cpp.decode_predictive(payload, w, h, ch, bps) == pixels.tobytes()


@pytest.mark.parametrize(
    ("w", "h", "ch", "bps", "colors"),
    [(1, 1, 1, 1, 1), (31, 5, 3, 1, 7), (33, 7, 4, 2, 256), (64, 3, 16, 2, 40)],
)
def test_palette_round_trip(w, h, ch, bps, colors):
    pixels = tile(w, h, ch, bps, colors)
    payload = quor_v2_cpp.encode_palette(pixels, w, h, ch, bps)
    assert isinstance(payload, bytes)
    assert quor_v2_cpp.decode_palette(payload, w, h, ch, bps) == pixels.tobytes()


def test_kernels_take_any_contiguous_buffer():
    pixels = tile(9, 4, 3, 1)
    expected = quor_v2_cpp.encode_predictive(pixels, 9, 4, 3, 1)
    for buffer in (pixels.tobytes(), bytearray(pixels.tobytes()), memoryview(pixels.tobytes())):
        assert quor_v2_cpp.encode_predictive(buffer, 9, 4, 3, 1) == expected


def test_encode_palette_over_256_values_is_empty():
    values = np.arange(257, dtype=np.uint16).reshape(1, 257, 1)
    assert quor_v2_cpp.encode_palette(values, 257, 1, 1, 2) == b""


def test_classify_returns_tile_mode_number():
    one_color = np.full((8, 8, 3), 77, dtype=np.uint8)
    mode = quor_v2_cpp.classify(one_color, 8, 8, 3, 1)
    assert type(mode) is int and mode == 2
    ramp = (np.arange(64 * 64, dtype=np.uint16) * 13).reshape(64, 64, 1)
    assert quor_v2_cpp.classify(ramp, 64, 64, 1, 2) == 3


@pytest.mark.parametrize("name", ENCODERS + DECODERS)
def test_arguments_are_positional_only(name):
    function = getattr(quor_v2_cpp, name)
    first = b"\x00" * 4
    with pytest.raises(TypeError):
        function(first, 1, 1, 1, bps=1)
    with pytest.raises(TypeError):
        function(b=first, w=1, h=1, ch=1, bps=1)


@pytest.mark.parametrize("name", DECODERS)
@pytest.mark.parametrize("payload", [bytearray(b"\x00\x00"), memoryview(b"\x00\x00"), "ab"])
def test_decoders_take_bytes_only(name, payload):
    with pytest.raises(TypeError):
        getattr(quor_v2_cpp, name)(payload, 1, 1, 1, 1)


@pytest.mark.parametrize("name", ENCODERS + DECODERS)
@pytest.mark.parametrize("args", [(1, 1, 256, 1), (-1, 1, 1, 1), (1, 2**32, 1, 1), (1.0, 1, 1, 1)])
def test_out_of_range_numbers_are_type_errors(name, args):
    with pytest.raises(TypeError):
        getattr(quor_v2_cpp, name)(b"\x00" * 8, *args)


@pytest.mark.parametrize("name", ENCODERS)
@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((2, 2, 17, 1), "invalid image view"),
        ((2, 2, 0, 1), "invalid image view"),
        ((2, 2, 1, 3), "invalid image view"),
        ((0, 2, 1, 1), "invalid image view"),
    ],
)
def test_invalid_view_is_value_error(name, args, message):
    with pytest.raises(ValueError) as caught:
        getattr(quor_v2_cpp, name)(bytes(256), *args)
    assert str(caught.value) == message


@pytest.mark.parametrize("name", ENCODERS)
@pytest.mark.parametrize(
    ("buffer", "args"),
    [
        (bytes(11), (2, 2, 3, 1)),  # one byte short
        (bytes(12), (2, 2, 3, 2)),  # bps 2 reads twice as many bytes
        (np.zeros((4, 8), dtype=np.uint8)[:, ::2], (4, 4, 1, 1)),  # strided
        (np.zeros((4, 4), dtype=np.uint8)[::-1], (4, 4, 1, 1)),  # negative stride
        (b"", (2**31, 2**31, 16, 2)),  # byte count wraps to 0 in 64 bits
        (bytes(64), (2**32 - 1, 2**32 - 1, 16, 2)),
    ],
)
def test_buffer_not_covering_the_tile_is_refused(name, buffer, args):
    with pytest.raises(ValueError) as caught:
        getattr(quor_v2_cpp, name)(buffer, *args)
    assert str(caught.value) == SHORT


def test_longer_buffer_reads_only_the_tile():
    pixels = tile(5, 3, 2, 1)
    padded = pixels.tobytes() + b"\xff" * 10
    assert quor_v2_cpp.encode_predictive(padded, 5, 3, 2, 1) == quor_v2_cpp.encode_predictive(
        pixels, 5, 3, 2, 1
    )


@pytest.mark.parametrize(
    ("payload", "args", "message"),
    [
        (b"", (2, 2, 1, 1), "invalid predictive payload"),
        (bytes(7), (2, 2, 1, 1), "invalid predictive payload"),  # one byte long
        (b"\x00\x00\x00\x04\x00\x00", (2, 2, 1, 1), "invalid predictor"),
        (bytes(16), (1, 2, 2, 3), "invalid predictive payload"),  # 3-byte samples
        (b"\x00", (2**32 - 1, 2**32 - 1, 255, 2), "invalid predictive payload"),
    ],
)
def test_decode_predictive_failures(payload, args, message):
    with pytest.raises(RuntimeError) as caught:
        quor_v2_cpp.decode_predictive(payload, *args)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("payload", "args", "message"),
    [
        (b"", (1, 1, 1, 1), "truncated palette"),
        (b"\x01", (1, 1, 1, 1), "truncated palette"),
        (b"\x00\x00\x00", (1, 1, 1, 1), "invalid palette"),
        (b"\x01\x01" + bytes(258), (1, 1, 1, 1), "invalid palette"),
        (b"\x01\x00\x07", (1, 1, 1, 1), "invalid palette payload"),
        (b"\x01\x00\x07", (65536, 65536, 1, 1), "invalid palette payload"),
        (b"\x02\x00\x07\x08\x00\x02", (2, 1, 1, 1), "palette index out of range"),
        # No channels: the output is empty, the indices are still checked.
        (b"\x01\x00" + bytes([141]) + bytes(147), (37, 4, 0, 2), "palette index out of range"),
        (b"\x02\x00" + bytes([10]) + bytes(39), (2, 20, 0, 2), "palette index out of range"),
    ],
)
def test_decode_palette_failures(payload, args, message):
    with pytest.raises(RuntimeError) as caught:
        quor_v2_cpp.decode_palette(payload, *args)
    assert str(caught.value) == message
