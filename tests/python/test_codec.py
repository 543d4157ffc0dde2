import array
import itertools
import subprocess
import sys

import numpy as np
import pytest

import quor_v2_cpp as q
from conftest import ramp

STAT_KEYS = ["raw", "predictive", "palette", "wavelet", "effective_threads"]
RESULT_KEYS = ["pixels", "width", "height", "channels", "bit_depth", "metadata", "stats"]


def encode(pixels, width, height, channels, bit_depth=8, **kwargs):
    args = dict(quality=8, lossless=True, preset="Balanced", codec="auto", tile_size=32)
    args.update(kwargs)
    return q.encode_image(pixels, width, height, channels, bit_depth, **args)


def message(excinfo):
    return str(excinfo.value)


# --- round trips ----------------------------------------------------------

@pytest.mark.parametrize(
    ("codec", "preset", "bit_depth", "channels"),
    list(itertools.product(["auto", "raw", "predictive", "palette", "wavelet"],
                           ["Fast", "Balanced", "Extreme"], [8, 10, 16], [1, 3])))
def test_lossless_round_trip(codec, preset, bit_depth, channels):
    pixels = ramp(45, 33, channels, bit_depth)
    data, stats = encode(pixels, 45, 33, channels, bit_depth, preset=preset, codec=codec)
    out = q.decode_image(data)
    assert out["pixels"] == pixels.tobytes()
    assert (out["width"], out["height"], out["channels"], out["bit_depth"]) == (45, 33, channels, bit_depth)
    assert sum(stats[k] for k in STAT_KEYS[:4]) == 4


def test_all_keywords_and_result_layout():
    pixels = ramp(64, 64, 3)
    data, stats = q.encode_image(
        pixels=pixels.tobytes(), width=64, height=64, channels=3, bit_depth=8, quality=8,
        lossless=False, preset="Balanced", codec="auto", tile_size=64, threads=2,
        metadata=b"\x00meta", synchronous=False, token=None)
    assert isinstance(data, bytes)
    assert list(stats) == STAT_KEYS
    assert sum(stats[k] for k in STAT_KEYS[:4]) == 1
    out = q.decode_image(data=data, roi=None, target_layer=0, threads=1, synchronous=True, token=None)
    assert list(out) == RESULT_KEYS
    assert list(out["stats"]) == STAT_KEYS
    assert isinstance(out["metadata"], bytes) and out["metadata"] == b"\x00meta"
    assert out["stats"]["effective_threads"] == 1


def test_defaults_are_threaded_empty_metadata():
    pixels = ramp(96, 64, 1)
    data, stats = q.encode_image(pixels, 96, 64, 1, 8, 8, True, "Fast", "raw", 32)
    assert stats["effective_threads"] == min(q.runtime_info()["hardware_threads"], 8, 6)
    out = q.decode_image(data)
    assert out["metadata"] == b""
    assert out["stats"]["effective_threads"] == stats["effective_threads"]


@pytest.mark.parametrize("lossless", [True, False])
def test_threaded_bytes_equal_synchronous(lossless):
    pixels = ramp(200, 120, 4, seed=3)
    reference, sync_stats = encode(pixels, 200, 120, 4, lossless=lossless, synchronous=True)
    assert sync_stats["effective_threads"] == 1
    for threads in (0, 2, 5):
        data, stats = encode(pixels, 200, 120, 4, lossless=lossless, threads=threads)
        assert data == reference
        assert stats == dict(sync_stats, effective_threads=stats["effective_threads"])
    assert q.decode_image(reference, threads=3)["pixels"] == q.decode_image(reference, synchronous=True)["pixels"]


# The decoder adds channel 1 back modulo 256, which is exact only when no tile
# lost anything; lossy encodes therefore keep the color channels as they are.
@pytest.mark.parametrize(("lossless", "codec", "decorrelated"), [
    (True, "auto", True), (True, "wavelet", True), (False, "predictive", True), (False, "palette", True),
    (False, "raw", True), (False, "auto", False), (False, "wavelet", False)])
def test_decorrelation_only_when_nothing_is_lost(lossless, codec, decorrelated):
    data, _ = encode(ramp(40, 24, 3), 40, 24, 3, lossless=lossless, codec=codec)
    assert bool(data[5] & q.FLAG_DECORRELATED) == decorrelated
    assert bool(data[5] & q.FLAG_LOSSLESS) == lossless


@pytest.mark.parametrize("channels", [3, 4])
def test_lossy_color_has_no_wrap_around(channels):
    # Red and blue a step either side of green: the differences sit at 0 and 255.
    rng = np.random.default_rng(1)
    green = rng.integers(100, 156, (64, 64))
    planes = [green + rng.integers(-1, 2, (64, 64)), green, green + rng.integers(-1, 2, (64, 64)), green][:channels]
    pixels = np.stack(planes, axis=2).astype(np.uint8)
    data, _ = encode(pixels, 64, 64, channels, quality=1, lossless=False, codec="wavelet")
    decoded = q.decode_image(data=data)["pixels"]
    compared = q.compare_images(first=pixels, second=decoded, width=64, height=64, channels=channels, bit_depth=8)
    assert compared["maximum_error"] < 64


def test_sixteen_bit_layout_is_taken_as_bytes():
    wide = ramp(20, 10, 3, 16)
    as_bytes = wide.view(np.uint8).reshape(10, 20, 6)
    assert encode(wide, 20, 10, 3, 16) == encode(as_bytes, 20, 10, 3, 16)


@pytest.mark.parametrize("make", [bytes, bytearray, lambda b: np.frombuffer(b, np.uint8),
                                  memoryview, lambda b: array.array("B", b)])
def test_buffer_kinds_accepted(make):
    pixels = ramp(16, 16, 2)
    data, _ = encode(make(pixels.tobytes()), 16, 16, 2)
    assert q.decode_image(make(data))["pixels"] == pixels.tobytes()


def test_copy_of_a_strided_view_is_accepted():
    wide = ramp(40, 10, 1)
    _, stats = encode(np.ascontiguousarray(wide[:, ::2]), 20, 10, 1)
    assert sum(stats[k] for k in STAT_KEYS[:4]) == 1


# --- region of interest ---------------------------------------------------

@pytest.fixture(scope="module")
def color():
    pixels = ramp(100, 70, 3, seed=9)
    data, _ = encode(pixels, 100, 70, 3, lossless=False, quality=6)
    return data, np.frombuffer(q.decode_image(data)["pixels"], np.uint8).reshape(70, 100, 3)


@pytest.mark.parametrize(("roi", "tiles"), [
    ((0, 0, 100, 70), 12), ([99, 69, 1, 1], 1), ((31, 40, 2, 2), 2), (range(4), 1),
    (np.array([10, 20, 30, 40], dtype=np.uint32), 4)])
def test_roi_equals_crop(color, roi, tiles):
    data, whole = color
    x, y, w, h = (int(v) for v in roi)
    out = q.decode_image(data, roi=roi)
    assert out["pixels"] == whole[y:y + h, x:x + w].tobytes()
    assert (out["width"], out["height"]) == (w, h)
    assert sum(out["stats"][k] for k in STAT_KEYS[:4]) == tiles


@pytest.mark.parametrize("roi", [(100, 0, 1, 1), (0, 0, 0, 5), (0, 0, 5, 0), (1, 0, 100, 1),
                                 (0, 1, 1, 70), (1, 1, 2**32 - 1, 1)])
def test_roi_outside_image(color, roi):
    with pytest.raises(ValueError) as e:
        q.decode_image(color[0], roi=roi)
    assert message(e) == "ROI is outside image"


@pytest.mark.parametrize("roi", [(1, 2, 3), (1, 2, 3, 4, 5), ()])
def test_roi_needs_four_values(color, roi):
    with pytest.raises(ValueError) as e:
        q.decode_image(color[0], roi=roi)
    assert message(e) == "ROI must contain four values"


@pytest.mark.parametrize(("roi", "error"), [(5, TypeError), ((0, 0, -1, 1), RuntimeError),
                                            ((0, 0, 1.5, 1), RuntimeError), ((0, 0, 2**32, 1), RuntimeError)])
def test_roi_conversion_errors(color, roi, error):
    with pytest.raises(error):
        q.decode_image(color[0], roi=roi)


def test_damage_reported_only_inside_region(color):
    data = bytearray(color[0])
    entry = q.inspect_container(bytes(data))["entries"][0]  # tile at (0, 0)
    offset, size = entry[8], entry[9]
    data[offset + size // 2] ^= 0x01
    with pytest.raises(ValueError) as e:
        q.decode_image(data, roi=(0, 0, 1, 1))
    assert message(e) == "QUOR v2 tile checksum mismatch"
    out = q.decode_image(data, roi=(32, 32, 68, 38))
    assert out["pixels"] == color[1][32:, 32:].tobytes()


# --- binding checks -------------------------------------------------------

@pytest.mark.parametrize("pixels", [
    ramp(40, 10, 1)[:, ::2],
    ramp(20, 10, 1)[::-1],
    np.array(7, dtype=np.uint8)], ids=["every-second-column", "negative-stride", "no-dimensions"])
def test_pixels_must_be_contiguous(pixels):
    with pytest.raises(ValueError) as e:
        encode(pixels, 20 if pixels.ndim else 1, 10 if pixels.ndim else 1, 1)
    assert message(e) == "pixels must be a contiguous buffer"


@pytest.mark.parametrize(("bit_depth", "length"), [(8, 64 * 64 * 3 - 1), (8, 64 * 64 * 3 + 1),
                                                   (16, 64 * 64 * 3), (10, 64 * 64 * 3)])
def test_pixel_length_must_match(bit_depth, length):
    with pytest.raises(ValueError) as e:
        encode(bytes(length), 64, 64, 3, bit_depth)
    assert message(e) == "pixel buffer length does not match image properties"


@pytest.mark.parametrize("bit_depth", [10, 16])
def test_two_byte_depths_need_twice_the_bytes(bit_depth):
    _, stats = encode(bytes(64 * 64 * 3 * 2), 64, 64, 3, bit_depth)
    assert sum(stats[k] for k in STAT_KEYS[:4]) == 4


@pytest.mark.parametrize(("preset", "codec", "expected"), [
    ("balanced", "auto", "unknown preset"), ("BALANCED", "auto", "unknown preset"),
    ("Balanced ", "auto", "unknown preset"), ("Balanced", "Auto", "unknown codec"),
    ("Fast", "palette\0", "unknown codec"), ("fast", "Raw", "unknown preset")])
def test_unknown_names(preset, codec, expected):
    with pytest.raises(ValueError) as e:
        encode(bytes(16), 4, 4, 1, preset=preset, codec=codec)
    assert message(e) == expected


def test_length_is_checked_before_names():
    with pytest.raises(ValueError) as e:
        encode(bytes(15), 4, 4, 1, preset="nope", codec="nope")
    assert message(e) == "pixel buffer length does not match image properties"


def test_token_is_checked_before_names():
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance"):
        encode(bytes(16), 4, 4, 1, preset="nope", codec="nope", token=object())


@pytest.mark.parametrize("change", [dict(quality=90), dict(quality=0), dict(tile_size=512),
                                    dict(tile_size=15), dict(bit_depth=12)])
def test_core_option_checks_arrive_as_value_error(change):
    args = dict(bit_depth=8)
    args.update(change)
    bps = 1 if args["bit_depth"] == 8 else 2
    with pytest.raises(ValueError) as e:
        encode(bytes(16 * bps), 4, 4, 1, **args)
    assert message(e) == "invalid encode options"


@pytest.mark.parametrize(("args", "kwargs"), [
    ((bytes(4), 2, 2, 256, 8, 8, True, "Fast", "raw", 16), {}),
    ((bytes(4), -2, 2, 1, 8, 8, True, "Fast", "raw", 16), {}),
    ((bytes(4), 2, 2, 1, 8, 8, True, "Fast", "raw", 16), {"metadata": bytearray(b"m")}),
    ((bytes(4), 2.0, 2, 1, 8, 8, True, "Fast", "raw", 16), {}),
    ((bytes(4), 2, 2, 1, 8, 8, True, "Fast", "raw"), {}),
    (("abcd", 2, 2, 1, 8, 8, True, "Fast", "raw", 16), {})])
def test_argument_types_are_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        q.encode_image(*args, **kwargs)


@pytest.mark.parametrize("data", [
    lambda d: np.frombuffer(d, np.uint8).reshape(1, -1),
    lambda d: np.frombuffer(d[: len(d) // 2 * 2], np.uint16),
    lambda d: memoryview(d)[::2]], ids=["two-dimensional", "uint16", "every-second-byte"])
def test_container_buffer_rule(color, data):
    with pytest.raises(ValueError) as e:
        q.decode_image(data(color[0]))
    assert message(e) == "QUO2 data must be a contiguous byte buffer"


def test_one_dimensional_int8_container_is_accepted(color):
    out = q.decode_image(np.frombuffer(color[0], np.int8))
    assert out["pixels"] == color[1].tobytes()


@pytest.mark.parametrize(("data", "expected"), [
    (b"QUO2", "not a supported QUO2 container"),
    (b"XXXX" + bytes(40), "not a supported QUO2 container")])
def test_bad_container_is_value_error(data, expected):
    with pytest.raises(ValueError) as e:
        q.decode_image(data)
    assert message(e) == expected


def test_truncated_index_is_value_error(color):
    with pytest.raises(ValueError) as e:
        q.decode_image(color[0][:40])
    assert message(e) == "truncated QUO2 index"


def empty_tile_container(width, height, tile_size, channels, bit_depth):
    tiles = [(x, y, min(tile_size, width - x), min(tile_size, height - y), 0, 0, 1, 0, b"")
             for y in range(0, height, tile_size) for x in range(0, width, tile_size)]
    return q.write_container(0, bit_depth, channels, width, height, tile_size, b"", tiles)


def test_output_above_one_gibibyte_is_refused_before_decoding():
    # 8192 x 4097 pixels of 16 channels at 16 bits is just over 2^30 bytes;
    # the tiles are empty, so any attempt to decode one would fail otherwise.
    data = empty_tile_container(8192, 4097, 256, 16, 16)
    with pytest.raises(ValueError) as e:
        q.decode_image(data)
    assert message(e) == "std::bad_alloc"
    # A small region of the same container passes the limit and reaches a tile.
    with pytest.raises(ValueError) as e:
        q.decode_image(data, roi=(300, 300, 2, 2))
    assert message(e) == "invalid raw tile length"


# The start of the child programs below: sizes from /proc/self/status.
RESIDENT = r"""
import sys
from pathlib import Path
import quor_v2_cpp

def resident(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
"""

MEMORY_CHILD = RESIDENT + r"""
data = Path(sys.argv[1]).read_bytes()
head = data[:quor_v2_cpp.inspect_header(data)["head_size"]]
Path("/proc/self/clear_refs").write_text("5")  # the peak restarts from here
start = resident("VmRSS")
if sys.argv[3] == "decode_image":
    result = quor_v2_cpp.decode_image(data, threads=int(sys.argv[2]))
else:  # the whole object as the one piece
    result = quor_v2_cpp.decode_region(head, len(data), [(0, data)], (0, 0, 4096, 3072), threads=int(sys.argv[2]))
print(resident("VmHWM") - start, len(result["pixels"]))
"""


ENCODE_MEMORY_CHILD = RESIDENT + r"""
pixels = Path(sys.argv[1]).read_bytes()
Path("/proc/self/clear_refs").write_text("5")  # the peak restarts from here
start = resident("VmRSS")
data, _ = quor_v2_cpp.encode_image(pixels, 4096, 3072, 3, 8, 10, True, "Fast", "raw", 256, threads=int(sys.argv[2]))
print(resident("VmHWM") - start, len(data))
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_encoding_bytes_reads_them_in_place(tmp_path, threads):
    # Raw tiles are as large as the image: the coded tiles and the container
    # are 36 MiB each, and a copy of the input would add 36 MiB more.
    path = tmp_path / "pixels.raw"
    path.write_bytes(np.random.default_rng(4).integers(0, 256, (3072, 4096, 3), dtype=np.uint8).tobytes())
    out = subprocess.run([sys.executable, "-c", ENCODE_MEMORY_CHILD, str(path), str(threads)],
                         capture_output=True, text=True, check=True)
    peak, output = map(int, out.stdout.split())
    assert output > 3072 * 4096 * 3
    assert peak <= 3072 * 4096 * 3 + output + (8 + 4 * threads) * 2**20


@pytest.mark.parametrize("call", ["decode_image", "decode_region"])
@pytest.mark.parametrize("threads", [1, 2])
def test_decoding_bytes_holds_little_beyond_the_output(tmp_path, threads, call):
    # A raw container is as large as the image: a copy of the input, or of the
    # output after decoding, would each add 36 MiB to the peak.
    pixels = np.random.default_rng(3).integers(0, 256, (3072, 4096, 3), dtype=np.uint8)
    data, _ = q.encode_image(pixels=pixels, width=4096, height=3072, channels=3, bit_depth=8, quality=10,
                             lossless=True, preset="Fast", codec="raw", tile_size=256)
    path = tmp_path / "raw.quo2"
    path.write_bytes(data)
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(path), str(threads), call],
                         capture_output=True, text=True, check=True)
    peak, output = map(int, out.stdout.split())
    assert output == pixels.nbytes
    assert peak <= output + (8 + 4 * threads) * 2**20
