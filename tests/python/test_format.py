"""The format's numbers and names as module attributes, and inspect_header.

The attributes are checked against what the codec does with them, not
against a second copy of their values."""

import struct

import numpy as np
import pytest

import quor_v2_cpp as q
from conftest import ramp
from quor2.container import HEADER_SIZE, Header, parse_header
from quor2.options import encode_options

CONTIGUOUS = "QUO2 data must be a contiguous byte buffer"
NOT_SUPPORTED = "not a supported QUO2 container"
PROPERTIES = "invalid QUO2 properties"
HEADER = struct.Struct("<4sBBBBIIHII")  # magic .. tile_count
HEADER_KEYS = ["flags", "bit_depth", "channels", "width", "height", "tile_size", "metadata_size",
               "tile_count", "head_size"]

# 8-bit, 3 channels, 40 x 20 pixels in 16-pixel tiles: a 3 x 2 grid.
PROPS = (0x02, 8, 3, 40, 20, 16)


def container(metadata=b"meta"):
    flags, depth, channels, width, height, tile = PROPS
    tiles = [(x, y, min(tile, width - x), min(tile, height - y), 0, 0, 1, 3, bytes([x, y, 7]))
             for y in range(0, height, tile) for x in range(0, width, tile)]
    return q.write_container(*PROPS, metadata, tiles)


def header(**fields):
    """A valid header of a 16 x 16 image in one tile, changed by `fields`."""
    values = dict(magic=b"QUO2", version=2, flags=0, depth=8, channels=1, width=16, height=16, tile=16,
                  meta=0, count=1)
    values.update(fields)
    return HEADER.pack(*values.values())


def replaced(data, at, value):
    return data[:at] + bytes([value]) + data[at + 1:]


def test_head_is_header_metadata_and_index():
    data = container(b"meta")
    entries = q.inspect_container(data)["entries"]
    assert data[:len(q.MAGIC)] == q.MAGIC
    assert data[len(q.MAGIC)] == q.FORMAT_VERSION
    head_size = q.inspect_header(data)["head_size"]
    assert head_size == min(entry[8] for entry in entries)
    assert head_size == q.HEADER_BYTES + len(b"meta") + q.INDEX_ENTRY_BYTES * len(entries)


@pytest.mark.parametrize("preset", q.PRESETS)
@pytest.mark.parametrize("codec", q.CODECS)
def test_names_are_what_encode_image_takes_and_index_the_entry_bytes(preset, codec):
    # A smooth ramp of few values: every method beats raw storage on it.
    pixels = ramp(64, 64, 1, slope=3, noise=1)
    data, _ = q.encode_image(pixels=pixels, width=64, height=64, channels=1, bit_depth=8, quality=10,
                             lossless=True, preset=preset, codec=codec, tile_size=64)
    (entry,) = q.inspect_container(data)["entries"]
    mode, entropy = q.TILE_MODES[entry[4]], q.ENTROPY_MODES[entry[5]]
    if codec != "auto":
        assert mode == codec
    assert entropy == ("stored" if mode == "raw" else "zstd")


def encode(width=16, height=16, channels=1, bit_depth=8, **options):
    options = {"quality": 5, "tile_size": 16, "metadata": b"", **options}
    pixels = bytes(width * height * channels * (1 if bit_depth == 8 else 2))
    return q.encode_image(pixels=pixels, width=width, height=height, channels=channels,
                          bit_depth=bit_depth, lossless=False, preset="Fast", codec="raw",
                          synchronous=True, **options)


# Each limit is the last value encode_image accepts.
@pytest.mark.parametrize(
    ("name", "accepted", "refused", "message"),
    [("tile_size", {"tile_size": q.TILE_SIZE_MIN}, {"tile_size": q.TILE_SIZE_MIN - 1}, "invalid encode options"),
     ("tile_size", {"tile_size": q.TILE_SIZE_MAX}, {"tile_size": q.TILE_SIZE_MAX + 1}, "invalid encode options"),
     ("quality", {"quality": q.QUALITY_MIN}, {"quality": q.QUALITY_MIN - 1}, "invalid encode options"),
     ("quality", {"quality": q.QUALITY_MAX}, {"quality": q.QUALITY_MAX + 1}, "invalid encode options"),
     ("side", {"width": q.MAX_SIDE, "height": 1}, {"width": q.MAX_SIDE + 1, "height": 1},
      "invalid encode options"),
     ("channels", {"channels": q.MAX_CHANNELS}, {"channels": q.MAX_CHANNELS + 1}, "invalid image view"),
     ("metadata", {"metadata": bytes(q.MAX_METADATA_BYTES)}, {"metadata": bytes(q.MAX_METADATA_BYTES + 1)},
      "invalid encode options")],
    ids=["tile_min", "tile_max", "quality_min", "quality_max", "side", "channels", "metadata"],
)
def test_limits_are_the_last_values_encode_image_takes(name, accepted, refused, message):
    encode(**accepted)
    with pytest.raises(ValueError) as error:
        encode(**refused)
    assert str(error.value) == message


@pytest.mark.parametrize("bit_depth", [*q.BIT_DEPTHS, 9, 12])
def test_bit_depths_are_those_encode_image_takes(bit_depth):
    if bit_depth in q.BIT_DEPTHS:
        data, _ = encode(bit_depth=bit_depth)
        assert q.inspect_header(data)["bit_depth"] == bit_depth
    else:
        with pytest.raises(ValueError, match="^invalid encode options$"):
            encode(bit_depth=bit_depth)


@pytest.mark.parametrize(
    ("fields", "accepted"),
    [({"count": q.MAX_TILE_COUNT}, True),
     ({"count": q.MAX_TILE_COUNT + 1}, False),
     ({"meta": q.MAX_METADATA_BYTES}, True),
     ({"meta": q.MAX_METADATA_BYTES + 1}, False)],
    ids=["count_max", "count_over", "metadata_max", "metadata_over"],
)
def test_header_limits(fields, accepted):
    data = header(**fields)
    if accepted:
        info = q.inspect_header(data)
        assert info["head_size"] == q.HEADER_BYTES + info["metadata_size"] + q.INDEX_ENTRY_BYTES * info["tile_count"]
    else:
        with pytest.raises(RuntimeError, match=f"^{PROPERTIES}$"):
            q.inspect_header(data)


BAD_HEADERS = [
    (b"", NOT_SUPPORTED),
    (container()[:25], NOT_SUPPORTED),
    (b"QUO1" + container()[4:], NOT_SUPPORTED),
    (replaced(container(), 4, 1), NOT_SUPPORTED),
    (replaced(container(), 4, 3), NOT_SUPPORTED),
    (header(depth=12), PROPERTIES),
    (header(depth=0), PROPERTIES),
    (header(channels=0), PROPERTIES),
    (header(channels=q.MAX_CHANNELS + 1), PROPERTIES),
    (header(width=0), PROPERTIES),
    (header(height=0), PROPERTIES),
    (header(tile=q.TILE_SIZE_MIN - 1), PROPERTIES),
    (header(tile=q.TILE_SIZE_MAX + 1), PROPERTIES),
    (header(meta=q.MAX_METADATA_BYTES + 1), PROPERTIES),
    (header(count=q.MAX_TILE_COUNT + 1), PROPERTIES),
]
BAD_IDS = ["empty", "25_bytes", "magic", "version_1", "version_3", "depth_12", "depth_0", "channels_0",
           "channels_over", "width_0", "height_0", "tile_under", "tile_over", "metadata_over", "count_over"]


@pytest.mark.parametrize(("data", "message"), BAD_HEADERS, ids=BAD_IDS)
def test_bad_header_gives_the_message_inspect_container_gives(data, message):
    with pytest.raises(RuntimeError) as whole:
        q.inspect_container(data)
    with pytest.raises(RuntimeError) as head:
        q.inspect_header(data)
    assert str(head.value) == str(whole.value) == message


@pytest.mark.parametrize(("data", "message"), BAD_HEADERS, ids=BAD_IDS)
def test_parse_header_raises_value_error_with_the_native_message(data, message):
    with pytest.raises(ValueError) as error:
        parse_header(data[:HEADER_SIZE])
    assert str(error.value) == message


def test_head_bytes_alone_are_enough():
    data = container(b"meta")
    info = q.inspect_container(data)
    whole = q.inspect_header(data)
    assert list(whole) == HEADER_KEYS
    assert {key: info[key] for key in HEADER_KEYS[:6]} == {key: whole[key] for key in HEADER_KEYS[:6]}
    assert (whole["metadata_size"], whole["tile_count"]) == (len(info["metadata"]), len(info["entries"]))
    assert q.inspect_header(data[:q.HEADER_BYTES]) == whole
    assert q.inspect_header(data[:whole["head_size"]]) == whole
    with pytest.raises(RuntimeError, match="^invalid QUO2 tile entry$"):
        q.inspect_container(data[:whole["head_size"]])
    assert parse_header(data[:HEADER_SIZE]) == Header(**whole)


def test_bytes_after_the_header_are_not_read():
    data = container()
    damaged = data[:q.HEADER_BYTES] + bytes(len(data) - q.HEADER_BYTES)
    assert q.inspect_header(damaged) == q.inspect_header(data)


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8)],
                         ids=["bytes", "bytearray", "memoryview", "uint8_array"])
def test_container_buffers_accepted(make):
    data = container()
    assert q.inspect_header(make(data)) == q.inspect_header(data)


@pytest.mark.parametrize(
    "data",
    [np.frombuffer(container(), np.uint8)[: 26 * 2].reshape(2, 26),
     memoryview(container() * 2)[::2],
     np.zeros(26, np.uint16)],
    ids=["two_dimensional", "strided", "uint16"],
)
def test_other_buffers_refused(data):
    with pytest.raises(ValueError) as error:
        q.inspect_header(data)
    assert str(error.value) == CONTIGUOUS


def test_header_argument_is_positional_and_a_buffer():
    with pytest.raises(TypeError):
        q.inspect_header(value=container())
    with pytest.raises(TypeError):
        q.inspect_header(26)


def test_package_checks_metadata_against_the_native_limit():
    assert len(encode_options({"metadata": bytes(q.MAX_METADATA_BYTES)})["metadata"]) == q.MAX_METADATA_BYTES
    with pytest.raises(ValueError) as error:
        encode_options({"metadata": bytes(q.MAX_METADATA_BYTES + 1)})
    assert str(error.value) == "metadata is larger than 16 MiB"
