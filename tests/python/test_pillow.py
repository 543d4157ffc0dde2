"""quor2.pillow: QUO2 through PIL.Image.open and Image.save."""

import io

import numpy as np
import pytest
from PIL import Image

import quor2.codec
import quor2.pillow  # registers the format
import quor_v2_cpp
from conftest import photo_like

WIDTH, HEIGHT = 45, 30


def container(channels, bit_depth, lossless=True, tile_size=16):
    pixels = photo_like(WIDTH, HEIGHT, channels, bit_depth)
    data, _ = quor_v2_cpp.encode_image(
        pixels=pixels, width=WIDTH, height=HEIGHT, channels=channels, bit_depth=bit_depth, quality=5,
        lossless=lossless, preset="Fast", codec="auto", tile_size=tile_size)
    return pixels, data


class CountingFile(io.BytesIO):
    """Remembers how far into the file anything was read."""

    furthest = 0

    def read(self, size=-1):
        data = super().read(size)
        self.furthest = max(self.furthest, self.tell())
        return data


@pytest.mark.parametrize(("channels", "bit_depth", "mode"), [
    (1, 8, "L"), (2, 8, "LA"), (3, 8, "RGB"), (4, 8, "RGBA"), (1, 10, "I;16"), (1, 16, "I;16"),
])
def test_open_reads_the_header_and_load_decodes(channels, bit_depth, mode):
    pixels, data = container(channels, bit_depth, lossless=False)
    file = CountingFile(data)
    with Image.open(file) as image:
        assert (image.format, image.mode, image.size) == ("QUO2", mode, (WIDTH, HEIGHT))
        assert image.info == {"bit_depth": bit_depth, "tile_size": 16, "lossless": False}
        assert file.furthest <= 32  # Pillow's prefix and the 26-byte header, no tile
        image.load()
        assert file.furthest == len(data)
        samples = np.asarray(image)
    decoded = quor_v2_cpp.decode_image(data=data)["pixels"]
    assert samples.reshape(-1).tobytes() == decoded  # exactly what the module decodes
    assert samples.shape == pixels.shape[:2] + ((channels,) if channels > 1 else ())


@pytest.mark.parametrize(("channels", "bit_depth"), [(3, 16), (4, 10), (5, 8), (16, 16)])
def test_images_without_a_pillow_mode_point_to_quor2_io(channels, bit_depth):
    _, data = container(channels, bit_depth)
    with pytest.raises(OSError) as refused:
        Image.open(io.BytesIO(data))
    assert str(refused.value) == (f"QUO2 image with {channels} channels of {bit_depth} bits has no Pillow mode; "
                                  "read it with quor2.io.read_image")


@pytest.mark.parametrize(("mode", "pixels"), [
    ("L", photo_like(WIDTH, HEIGHT, 1)[:, :, 0]), ("LA", photo_like(WIDTH, HEIGHT, 2)),
    ("RGB", photo_like(WIDTH, HEIGHT, 3)), ("RGBA", photo_like(WIDTH, HEIGHT, 4)),
    ("I;16", photo_like(WIDTH, HEIGHT, 1, 16)[:, :, 0]),
])
def test_lossless_save_round_trips(tmp_path, mode, pixels):
    original = Image.fromarray(pixels)
    assert original.mode == mode
    original.save(tmp_path / "x.quo2", lossless=True, preset="Fast", tile_size=32)
    info = quor_v2_cpp.inspect_container((tmp_path / "x.quo2").read_bytes())
    assert (info["flags"] & 1, info["tile_size"]) == (1, 32)
    with Image.open(tmp_path / "x.quo2") as back:
        assert back.mode == mode
        np.testing.assert_array_equal(np.asarray(back), pixels)


# Lossless unless a quality is given; preset names in any case.
@pytest.mark.parametrize(("options", "lossless"), [
    ({}, True), ({"quality": 4}, False), ({"lossless": False}, False), ({"preset": "fast"}, True),
    ({"quality": 4, "preset": "EXTREME"}, False),
])
def test_save_defaults_to_lossless(tmp_path, options, lossless):
    pixels = photo_like(WIDTH, HEIGHT, 3)
    Image.fromarray(pixels).save(tmp_path / "x.quo2", codec="wavelet", **options)
    decoded = quor2.codec.decode((tmp_path / "x.quo2").read_bytes()).raster.pixels
    assert np.array_equal(decoded, pixels) == lossless
    with Image.open(tmp_path / "x.quo2") as back:
        assert back.info["lossless"] == lossless


def test_save_options_reach_the_encoder(tmp_path):
    image = Image.fromarray(photo_like(WIDTH, HEIGHT, 3))
    sizes = {}
    for quality in (1, 9):
        image.save(tmp_path / f"q{quality}.quo2", quality=quality, codec="wavelet")
        sizes[quality] = (tmp_path / f"q{quality}.quo2").stat().st_size
        info = quor_v2_cpp.inspect_container((tmp_path / f"q{quality}.quo2").read_bytes())
        assert {entry[4] for entry in info["entries"]} == {3} and info["flags"] & 1 == 0
    assert sizes[1] < sizes[9]
    gray = Image.fromarray(photo_like(WIDTH, HEIGHT, 1, 10)[:, :, 0])
    gray.save(tmp_path / "ten.quo2", lossless=True, bit_depth=10)
    assert quor_v2_cpp.inspect_container((tmp_path / "ten.quo2").read_bytes())["bit_depth"] == 10


@pytest.mark.parametrize(("image", "options", "error", "message"), [
    (Image.new("P", (4, 4)), {}, OSError, "cannot write mode P as QUO2: convert to L, LA, RGB, RGBA or I;16, "
                                          "or write the samples with quor2.io.write_image"),
    (Image.new("RGB", (4, 4)), {"preset": "quick"}, ValueError,
     "preset must be one of Fast, Balanced, Extreme, not 'quick'"),
    (Image.new("RGB", (4, 4)), {"quality": 90}, ValueError, "quality must be an integer from 1 to 10, not 90"),
    (Image.new("RGB", (4, 4)), {"bit_depth": 16}, ValueError, "bit_depth 16 does not fit mode RGB"),
])
def test_refused_saves_name_the_reason(tmp_path, image, options, error, message):
    with pytest.raises(error) as refused:
        image.save(tmp_path / "x.quo2", **options)
    assert str(refused.value) == message
    assert not (tmp_path / "x.quo2").exists()


def test_extension_and_other_formats():
    assert Image.registered_extensions()[".quo2"] == "QUO2"
    buffer = io.BytesIO()
    Image.new("RGB", (3, 3), (1, 2, 3)).save(buffer, format="PNG")
    with Image.open(buffer) as png:  # the plugin leaves other files alone
        assert png.format == "PNG"


def flip_payload_byte(data):
    entry = quor_v2_cpp.inspect_container(data)["entries"][2]
    damaged = bytearray(data)
    damaged[entry[8] + entry[9] // 2] ^= 0x20
    return bytes(damaged)


def bad_mode(data):
    damaged = bytearray(data)
    damaged[26 + 32 + 8] = 9  # the second index entry's mode
    return bytes(damaged)


# What Pillow's PNG plugin does: a checksum that does not match is SyntaxError,
# a file that does not hold together (here: an index the parser refuses) OSError.
DAMAGED = {
    "payload byte": (flip_payload_byte, SyntaxError, "broken QUO2 file: QUOR v2 tile checksum mismatch in 1 of 6 "
                                                     "tiles, the first at (32, 0)", "QUOR v2 tile checksum mismatch"),
    "cut in payloads": (lambda d: d[:-10], OSError, "broken QUO2 file: invalid QUO2 tile entry",
                        "invalid QUO2 tile entry"),
    "cut in index": (lambda d: d[:26 + 40], OSError, "broken QUO2 file: truncated QUO2 index",
                     "truncated QUO2 index"),
    "mode 9": (bad_mode, OSError, "broken QUO2 file: invalid QUO2 tile entry", "invalid QUO2 tile entry"),
}


@pytest.mark.parametrize("case", DAMAGED)
def test_verify_and_load_refuse_a_damaged_file(case):
    damage, verify_error, verify_message, load_message = DAMAGED[case]
    _, data = container(3, 8)
    data = damage(data)
    with Image.open(io.BytesIO(data)) as image, pytest.raises(verify_error) as refused:
        image.verify()
    assert type(refused.value) is verify_error and str(refused.value) == verify_message
    with Image.open(io.BytesIO(data)) as image, pytest.raises(OSError) as refused:
        image.load()
    assert str(refused.value) == load_message


def test_verify_checks_without_decoding(tmp_path, monkeypatch):
    _, data = container(3, 8)
    (tmp_path / "x.quo2").write_bytes(data)
    monkeypatch.setattr(quor2.codec, "decode", lambda *a, **k: pytest.fail("verify decoded pixels"))
    with Image.open(tmp_path / "x.quo2") as image:
        image.verify()
        with pytest.raises(RuntimeError, match="^verify must be called directly after open$"):
            image.verify()
