import zlib

import numpy as np
import pytest

import quor_v2_cpp
from quor2 import codec

CONTIGUOUS = "QUO2 data must be a contiguous byte buffer"
MAX_METADATA = quor_v2_cpp.MAX_METADATA_BYTES

# 8-bit, 3 channels, 40 x 20 pixels in 16-pixel tiles: a 3 x 2 grid with a
# clipped right column and bottom row.
PROPS = (0x02, 8, 3, 40, 20, 16)


def grid_tiles():
    flags, depth, channels, width, height, tile = PROPS
    tiles = []
    for y in range(0, height, tile):
        for x in range(0, width, tile):
            w, h = min(tile, width - x), min(tile, height - y)
            payload = bytes((len(tiles) * 31 + i) % 256 for i in range(w * h * channels))
            tiles.append((x, y, w, h, 0, 0, 1, len(payload), payload))
    return tiles


def container(metadata=b"meta", tiles=None):
    return quor_v2_cpp.write_container(*PROPS, metadata, grid_tiles() if tiles is None else tiles)


def test_inspect_reports_properties_and_entries():
    tiles = grid_tiles()
    data = container(b"meta", tiles)
    info = quor_v2_cpp.inspect_container(data)
    assert list(info) == ["flags", "bit_depth", "channels", "width", "height", "tile_size",
                          "metadata", "entries"]
    assert (info["flags"], info["bit_depth"], info["channels"], info["width"], info["height"],
            info["tile_size"]) == PROPS
    assert info["metadata"] == b"meta"
    offset = 26 + 4 + 32 * len(tiles)
    assert len(info["entries"]) == len(tiles)
    for entry, tile in zip(info["entries"], tiles):
        payload = tile[8]
        assert entry == (*tile[:7], 0, offset, len(payload), tile[7], zlib.crc32(payload))
        assert data[offset:offset + len(payload)] == payload
        offset += len(payload)
    assert offset == len(data)


def test_rebuilding_from_entries_reproduces_them():
    data = container()
    info = quor_v2_cpp.inspect_container(data)
    tiles = [(*e[:7], e[10], data[e[8]:e[8] + e[9]]) for e in info["entries"]]
    rebuilt = quor_v2_cpp.write_container(info["flags"], info["bit_depth"], info["channels"],
                                          info["width"], info["height"], info["tile_size"],
                                          info["metadata"], tiles)
    assert quor_v2_cpp.inspect_container(rebuilt) == info
    assert rebuilt == data


@pytest.mark.parametrize(
    "as_buffer",
    [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, dtype=np.uint8),
     lambda b: np.frombuffer(b, dtype=np.int8)],
    ids=["bytes", "bytearray", "memoryview", "uint8", "int8"],
)
def test_container_buffer_kinds_accepted(as_buffer):
    data = container()
    assert quor_v2_cpp.inspect_container(as_buffer(data))["metadata"] == b"meta"
    assert quor_v2_cpp.rewrite_metadata(as_buffer(data), b"meta") == data


@pytest.mark.parametrize(
    "make",
    [lambda b: np.frombuffer(b, dtype=np.uint8)[: len(b) // 2 * 2].reshape(2, -1),
     lambda b: np.frombuffer(b[: len(b) // 2 * 2], dtype=np.uint16),
     lambda b: np.frombuffer(b, dtype=np.uint8)[::2]],
    ids=["two_dimensional", "uint16", "strided"],
)
def test_container_buffer_layout_refused(make):
    data = make(container())
    with pytest.raises(ValueError) as inspected:
        quor_v2_cpp.inspect_container(data)
    with pytest.raises(ValueError) as rewritten:
        quor_v2_cpp.rewrite_metadata(data, b"")
    assert str(inspected.value) == str(rewritten.value) == CONTIGUOUS


def cut_index(data):
    return data[:40]


def bad_mode(data):
    b = bytearray(data)
    b[26 + 4 + 8] = 4
    return bytes(b)


@pytest.mark.parametrize(
    ("damage", "message"),
    [(lambda d: b"", "not a supported QUO2 container"),
     (lambda d: b"QUO1" + d[4:], "not a supported QUO2 container"),
     (cut_index, "truncated QUO2 index"),
     (lambda d: d[:6] + b"\x0c" + d[7:], "invalid QUO2 properties"),
     (bad_mode, "invalid QUO2 tile entry"),
     (lambda d: container(tiles=grid_tiles()[:5]), "QUO2 tile count mismatch")],
    ids=["empty", "magic", "truncated", "depth_12", "mode_4", "count"],
)
def test_malformed_container_error_channels(damage, message):
    data = damage(container())
    with pytest.raises(RuntimeError) as inspected:
        quor_v2_cpp.inspect_container(data)
    assert str(inspected.value) == message
    with pytest.raises(ValueError) as rewritten:
        quor_v2_cpp.rewrite_metadata(data=data, metadata=b"")
    assert str(rewritten.value) == message


# The writer checks no record, so any mode byte is stored as given; only the
# parser refuses what is not 0-3.
@pytest.mark.parametrize("mode", [3, 4, 9, 255])
def test_write_stores_any_mode_byte(mode):
    tiles = grid_tiles()
    tiles[2] = (*tiles[2][:4], mode, *tiles[2][5:])
    data = container(b"", tiles)
    assert data[26 + 32 * 2 + 8] == mode
    if mode <= 3:
        assert quor_v2_cpp.inspect_container(data)["entries"][2][4] == mode
    else:
        with pytest.raises(RuntimeError, match="^invalid QUO2 tile entry$"):
            quor_v2_cpp.inspect_container(data)


def test_write_with_no_tiles_gives_bare_container():
    data = quor_v2_cpp.write_container(*PROPS, b"", [])
    assert len(data) == 26
    with pytest.raises(RuntimeError) as error:
        quor_v2_cpp.inspect_container(data)
    assert str(error.value) == "QUO2 tile count mismatch"


def test_tile_given_as_list_or_with_other_payload_types():
    tiles = grid_tiles()
    text = "é" * 4
    tiles[0] = list(tiles[0][:8]) + [bytearray(tiles[0][8])]
    tiles[1] = (*tiles[1][:7], len(text.encode()), text)
    info = quor_v2_cpp.inspect_container(container(tiles=tiles))
    assert info["entries"][0][9] == len(grid_tiles()[0][8])
    assert info["entries"][1][9:] == (8, 8, zlib.crc32(text.encode("utf-8")))


@pytest.mark.parametrize(
    "bad_tile",
    [(0, 0, 16, 16, 0, 0, 1, 0),
     (0, 0, 16, 16, 0, 0, 1, 0, b"", 0)],
    ids=["eight", "ten"],
)
def test_tile_tuple_length(bad_tile):
    with pytest.raises(ValueError) as error:
        quor_v2_cpp.write_container(*PROPS, b"", [grid_tiles()[0], bad_tile])
    assert str(error.value) == "tile tuple must contain nine fields"


def test_inspect_entry_tuple_is_not_accepted_back():
    entry = quor_v2_cpp.inspect_container(container())["entries"][0]
    with pytest.raises(ValueError, match="^tile tuple must contain nine fields$"):
        quor_v2_cpp.write_container(*PROPS, b"", [entry])


def test_tile_that_is_not_iterable():
    with pytest.raises(TypeError):
        quor_v2_cpp.write_container(*PROPS, b"", [7])


@pytest.mark.parametrize(
    ("index", "value"),
    [(0, 65536), (3, -1), (4, 256), (6, 1.0), (7, 2**32), (8, 5), (8, None)],
    ids=["x_over_16_bits", "height_negative", "mode_over_8_bits", "layers_float",
         "raw_size_over_32_bits", "payload_int", "payload_none"],
)
def test_tile_field_conversion_fails(index, value):
    tile = list(grid_tiles()[0])
    tile[index] = value
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance"):
        quor_v2_cpp.write_container(*PROPS, b"", [tile])


@pytest.mark.parametrize(
    "props",
    [(0, 12, 3, 40, 20, 16), (0, 8, 0, 40, 20, 16), (0, 8, 17, 40, 20, 16),
     (0, 8, 3, 0, 20, 16), (0, 8, 3, 40, 0, 16), (0, 8, 3, 40, 20, 15), (0, 8, 3, 40, 20, 257)],
    ids=["depth", "channels_0", "channels_17", "width", "height", "tile_15", "tile_257"],
)
def test_write_refuses_properties(props):
    with pytest.raises(ValueError) as error:
        quor_v2_cpp.write_container(*props, b"", grid_tiles())
    assert str(error.value) == "invalid QUO2 container"


def test_write_refuses_oversized_metadata():
    with pytest.raises(ValueError, match="^invalid QUO2 container$"):
        quor_v2_cpp.write_container(*PROPS, bytes(MAX_METADATA + 1), grid_tiles())


@pytest.mark.parametrize(
    "call",
    [lambda: quor_v2_cpp.write_container(*PROPS, bytearray(b""), []),
     lambda: quor_v2_cpp.write_container(*PROPS, b"", tuple(grid_tiles())),
     lambda: quor_v2_cpp.write_container(*PROPS[:5], 65536, b"", []),
     lambda: quor_v2_cpp.write_container(*PROPS, metadata=b"", tiles=[]),
     lambda: quor_v2_cpp.inspect_container(value=container()),
     lambda: quor_v2_cpp.inspect_container("QUO2"),
     lambda: quor_v2_cpp.rewrite_metadata(container(), bytearray(b"")),
     lambda: quor_v2_cpp.rewrite_metadata(container(), b"", b"")],
    ids=["metadata_bytearray", "tiles_tuple", "tile_size_range", "write_keywords",
         "inspect_keyword", "inspect_str", "rewrite_bytearray", "rewrite_extra"],
)
def test_argument_types_refused(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("metadata", [b"meta", b"", b"x" * 1000, bytes(MAX_METADATA)],
                         ids=["own", "empty", "longer", "maximum"])
def test_rewrite_equals_writing_with_new_metadata(metadata):
    rewritten = quor_v2_cpp.rewrite_metadata(data=container(b"meta"), metadata=metadata)
    assert rewritten == container(metadata)


def test_rewrite_keeps_entries_and_moves_offsets():
    before = quor_v2_cpp.inspect_container(container(b"meta"))
    after = quor_v2_cpp.inspect_container(quor_v2_cpp.rewrite_metadata(container(b"meta"), b""))
    assert after["metadata"] == b""
    assert [e[:8] + e[9:] for e in after["entries"]] == [e[:8] + e[9:] for e in before["entries"]]
    assert [e[8] + 4 for e in after["entries"]] == [e[8] for e in before["entries"]]


def test_rewrite_drops_trailing_bytes():
    data = container()
    assert quor_v2_cpp.rewrite_metadata(data + b"junk", b"meta") == data


def test_rewrite_refuses_oversized_metadata():
    with pytest.raises(ValueError) as error:
        quor_v2_cpp.rewrite_metadata(container(), bytes(MAX_METADATA + 1))
    assert str(error.value) == "metadata is too large"


def test_rewrite_refuses_damaged_payload():
    data = bytearray(container())
    data[-1] ^= 0x40
    with pytest.raises(ValueError) as error:
        quor_v2_cpp.rewrite_metadata(bytes(data), b"new")
    assert str(error.value) == "QUOR v2 tile checksum mismatch"


def encoded(metadata):
    pixels = (np.arange(40 * 20 * 3) % 251).astype(np.uint8)
    data, _ = quor_v2_cpp.encode_image(pixels, 40, 20, 3, 8, 10, True, "Balanced", "auto", 16,
                                       metadata=metadata, synchronous=True)
    return pixels, data


def test_inspect_of_encoder_output_tiles_the_image():
    _, data = encoded(b"hello")
    info = quor_v2_cpp.inspect_container(data)
    assert info["metadata"] == b"hello"
    covered = np.zeros((20, 40), dtype=int)
    for x, y, w, h, *rest in info["entries"]:
        assert rest[3] == 0
        covered[y:y + h, x:x + w] += 1
    assert (covered == 1).all()


def test_rewrite_of_encoder_output():
    pixels, data = encoded(b"hello")
    assert quor_v2_cpp.rewrite_metadata(data, b"hello") == data
    decoded = quor_v2_cpp.decode_image(quor_v2_cpp.rewrite_metadata(data, b"other"))
    assert decoded["metadata"] == b"other"
    assert decoded["pixels"] == pixels.tobytes()


def test_package_entries_name_the_index_fields():
    # Raw sizes unlike the stored sizes, so that no two fields hold one value.
    tiles = [(*t[:7], t[7] + 7 + i, t[8]) for i, t in enumerate(grid_tiles())]
    data = container(b"meta", tiles)
    info = codec.inspect(data)
    assert (info.flags, info.bit_depth, info.channels, info.width, info.height, info.tile_size) == PROPS
    assert info.metadata == b"meta"
    assert info.entries == tuple(quor_v2_cpp.inspect_container(data)["entries"])
    for entry, tile in zip(info.entries, tiles, strict=True):
        assert (entry.x, entry.y, entry.width, entry.height, entry.mode, entry.entropy, entry.layers,
                entry.reserved, entry.raw_size) == (*tile[:7], 0, tile[7])
        assert (bytes(entry.payload(data)), entry.size) == (tile[8], len(tile[8]))
        assert entry.checksum == zlib.crc32(tile[8])
    rebuilt = codec.write_container(info.flags, info.bit_depth, info.channels, info.width, info.height,
                                    info.tile_size, info.metadata,
                                    [(entry, bytes(entry.payload(data))) for entry in info.entries])
    assert rebuilt == data


@pytest.mark.parametrize("tile", [0, 2, 5])
def test_damaged_tiles_are_found_by_their_checksums(tile):
    data = bytearray(container())
    info = codec.inspect(bytes(data))
    assert codec.damaged_tiles(bytes(data), info) == []
    data[info.entries[tile].offset + 3] ^= 0x10
    assert codec.damaged_tiles(bytes(data), info) == [info.entries[tile]]
