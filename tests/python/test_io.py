"""quor2.io: every format and depth in and out without losing a sample, on
files written and read back by other libraries and tools (conftest)."""

import io

import imagecodecs
import numpy as np
import pytest
import tifffile
from PIL import Image

from conftest import _netpbm, photo_like, read_real, write_real
from quor2.io import as_raster, pnm, pnm_record, read_image, read_image_with_header, write_image

WIDTH, HEIGHT = 37, 29


@pytest.mark.parametrize(
    ("suffix", "bit_depth", "channels"),
    [
        (".png", 8, 1), (".png", 8, 2), (".png", 8, 3), (".png", 8, 4),
        (".png", 16, 1), (".png", 16, 2), (".png", 16, 3), (".png", 16, 4),
        (".tif", 8, 3), (".tif", 16, 1), (".tif", 16, 4),
        (".pgm", 8, 1), (".pgm", 10, 1), (".pgm", 16, 1),
        (".ppm", 8, 3), (".ppm", 10, 3), (".ppm", 16, 3),
        (".pam", 8, 4), (".pam", 10, 3), (".pam", 16, 2),
        (".npy", 8, 5), (".npy", 16, 16),
    ],
)
def test_round_trip_keeps_every_sample(tmp_path, suffix, bit_depth, channels):
    pixels = photo_like(WIDTH, HEIGHT, channels, bit_depth)
    source = write_real(tmp_path / f"in{suffix}", pixels, bit_depth)
    raster = read_image(source)
    assert raster.bit_depth == bit_depth if suffix in pnm.SUFFIXES else 8 if bit_depth == 8 else 16
    np.testing.assert_array_equal(raster.pixels, pixels)

    write_image(tmp_path / "x.quo2", raster, lossless=True, tile_size=16)
    decoded = read_image(tmp_path / "x.quo2")
    assert decoded.bit_depth == raster.bit_depth
    np.testing.assert_array_equal(decoded.pixels, pixels)

    write_image(tmp_path / f"out{suffix}", decoded)
    written, maxval = read_real(tmp_path / f"out{suffix}")
    assert written.dtype == pixels.dtype
    np.testing.assert_array_equal(written, pixels)
    assert maxval in (None, (1 << bit_depth) - 1)


def test_sixteen_bit_color_png_is_written_as_such(tmp_path):
    pixels = photo_like(WIDTH, HEIGHT, 3, 16)
    write_image(tmp_path / "out.png", as_raster(pixels))
    with Image.open(tmp_path / "out.png") as written:  # Pillow reads the header, if not the samples
        assert (written.mode, written.tile[0][-1]) == ("RGB", "RGB;16B")


def webp(path, pixels):
    Image.fromarray(pixels).save(path, lossless=True)


def jxl(path, pixels):
    path.write_bytes(imagecodecs.jpegxl_encode(pixels, lossless=True))


@pytest.mark.parametrize(("name", "write", "bit_depth"), [("webp", webp, 8), ("jxl", jxl, 8), ("jxl", jxl, 16)])
def test_lossless_inputs_read_exactly(tmp_path, name, write, bit_depth):
    pixels = photo_like(WIDTH, HEIGHT, 3, bit_depth)
    write(tmp_path / f"in.{name}", pixels)
    raster = read_image(tmp_path / f"in.{name}")
    assert raster.bit_depth == bit_depth
    np.testing.assert_array_equal(raster.pixels, pixels)


def test_jpeg_input_is_read_as_libjpeg_decodes_it(tmp_path):
    pixels = photo_like(WIDTH, HEIGHT, 3, 8)
    Image.fromarray(pixels).save(tmp_path / "in.jpg", quality=90)
    raster = read_image(tmp_path / "in.jpg")
    assert (raster.bit_depth, raster.pixels.shape) == (8, pixels.shape)
    with Image.open(tmp_path / "in.jpg") as pillow:
        assert np.abs(raster.pixels.astype(int) - np.asarray(pillow)).max() <= 2  # IDCTs may differ by a step


def edited(data, offset, value):
    return data[:offset] + bytes([value]) + data[offset + 1:]


def netpbm(name, *command):
    def make(folder):
        source = write_real(folder / "in.ppm", photo_like(WIDTH, HEIGHT, 3, 16), 16)
        return _netpbm([*command, str(source)])
    return name, make


REFUSED = [
    ("float.tif", lambda folder: _tiff(np.zeros((4, 4), np.float32)),
     "samples are floating point (float32); QUO2 holds unsigned integers of 8 to 16 bits"),
    ("signed.npy", lambda folder: _npy(np.zeros((4, 4), np.int16)),
     "samples are signed (int16); QUO2 holds unsigned integers of 8 to 16 bits"),
    ("wide.npy", lambda folder: _npy(np.zeros((4, 4), np.uint32)),
     "samples have 32 bits (uint32); QUO2 holds at most 16"),
    ("cube.npy", lambda folder: _npy(np.zeros((2, 4, 4, 3), np.uint8)),
     "shape (2, 4, 4, 3) is not height x width [x channels]"),
    (*netpbm("odd.ppm", "pamdepth", "1000"), "maxval 1000 is not 2^n - 1, so the samples have no bit depth; "
                                              "rescale them to maxval 255, 1023 or 65535"),
    (*netpbm("odd.ppm", "pamdepth", "100"), "maxval 100 is not 2^n - 1, so the samples have no bit depth; "
                                             "rescale them to maxval 255, 1023 or 65535"),
    (*netpbm("plain.ppm", "pnmtoplainpnm"), "P3 (plain or 1-bit Netpbm) is not read; convert it to P5, P6 or P7"),
    ("above.pgm", lambda folder: edited(b"P5 2 2 15\n" + bytes([1, 2, 3, 4]), 12, 16), "a sample is above maxval 15"),
    ("short.pgm", lambda folder: b"P5\n3 2\n255\n" + bytes(5), "the image is empty or truncated"),
    ("two.pgm", lambda folder: 2 * (b"P5\n3 2\n255\n" + bytes(6)), "the file holds more than one image"),
    ("junk.bin", lambda folder: b"GIF89a" + bytes(20),
     "not a PNG, TIFF, PNM/PAM, .npy, JPEG, WebP, JPEG XL or QUO2 image"),
]


def _tiff(array):
    buffer = io.BytesIO()
    tifffile.imwrite(buffer, array)
    return buffer.getvalue()


def _npy(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


@pytest.mark.parametrize(("name", "make", "reason"), REFUSED, ids=[case[0] for case in REFUSED])
def test_what_cannot_be_held_exactly_is_refused(tmp_path, name, make, reason):
    path = tmp_path / name
    path.write_bytes(make(tmp_path))
    with pytest.raises(ValueError) as refused:
        read_image(path)
    assert str(refused.value) == f"cannot read {path}: {reason}"


def test_header_comments_and_whitespace_are_read():
    samples, maxval = pnm.read_pnm(b"P5\n# made by hand\n3  2\n# two rows\n255\n" + bytes(range(6)))
    assert maxval == 255
    np.testing.assert_array_equal(samples[:, :, 0], [[0, 1, 2], [3, 4, 5]])


@pytest.mark.parametrize(
    ("header", "expected"),
    [
        (b"P5 3 2 4095\n", pnm.Header(4095, None)),
        (b"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n", pnm.Header(255, "")),
        # Netpbm joins several TUPLTYPE lines with spaces.
        (b"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nTUPLTYPE A\n# note\nMAXVAL 255\nTUPLTYPE  B C \nENDHDR\n",
         pnm.Header(255, "A B C")),
        (b"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE \xe9t\xe9\nENDHDR\n", pnm.Header(255, "\xe9t\xe9")),
    ],
)
def test_header_beyond_the_geometry_is_read(tmp_path, header, expected):
    (tmp_path / "in.pam").write_bytes(header + bytes(12 if b"4095" in header else 6))
    raster, read = read_image_with_header(tmp_path / "in.pam")
    assert (raster.width, raster.height, read) == (3, 2, expected)


@pytest.mark.parametrize(
    ("header", "record"),
    [
        (pnm.Header(), b""),
        (pnm.Header(4095), b"QUOR2 NETPBM 1\nMAXVAL 4095\n"),
        (pnm.Header(None, ""), b"QUOR2 NETPBM 1\nTUPLTYPE\n"),
        (pnm.Header(1, "BLACKANDWHITE"), b"QUOR2 NETPBM 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n"),
        (pnm.Header(None, "\xe9t\xe9 a"), b"QUOR2 NETPBM 1\nTUPLTYPE \xe9t\xe9 a\n"),
    ],
)
def test_netpbm_record_round_trip(header, record):
    assert pnm_record.record_for(header) == record
    assert pnm_record.parse(record) == (header if record else None)


@pytest.mark.parametrize("metadata", [
    b"QUOR2 NETPBM 1\n",
    b"QUOR2 NETPBM 1\nMAXVAL 4095",
    b"QUOR2 NETPBM 1\nMAXVAL 04095\n",
    b"QUOR2 NETPBM 1\nMAXVAL 0\n",
    b"QUOR2 NETPBM 1\nMAXVAL 65536\n",
    b"QUOR2 NETPBM 1\nMAXVAL \xb2\n",
    b"QUOR2 NETPBM 1\nMAXVAL 15\nMAXVAL 15\n",
    b"QUOR2 NETPBM 1\nTUPLTYPE RGB\nMAXVAL 15\n",
    b"QUOR2 NETPBM 1\nTUPLTYPE \n",
    b"QUOR2 NETPBM 1\nDEPTH 3\n",
    b"QUOR2 NETPBM 1\nMAXVAL 15\n\n",
])
def test_malformed_netpbm_record_is_refused(metadata):
    with pytest.raises(ValueError, match="^malformed Netpbm record$"):
        pnm_record.parse(metadata)


@pytest.mark.parametrize("metadata", [b"", b"notes", b"QUOR2 NETPBM 2\nMAXVAL 15\n", b"QUOR2 NETPBM 1"])
def test_other_metadata_is_no_record(metadata):
    assert pnm_record.parse(metadata) is None


@pytest.mark.parametrize(("maxval", "bit_depth"), [(1, 8), (15, 8), (255, 8), (511, 16), (1023, 10),
                                                   (4095, 16), (65535, 16)])
def test_bit_depth_follows_maxval(maxval, bit_depth):
    assert pnm.bit_depth_of(maxval) == bit_depth


@pytest.mark.parametrize(("name", "pixels", "options", "error", "message"), [
    ("out.png", photo_like(8, 8, 5), {}, ValueError,
     "cannot write {}: PNG holds 1 to 4 channels; use .tif, .pam or .npy"),
    ("out.ppm", photo_like(8, 8, 1), {}, ValueError, "cannot write {}: .ppm holds 3 channels, not 1; use .pam"),
    ("out.jpg", photo_like(8, 8, 3), {}, ValueError, "cannot write {}: unknown image format "
                                                     "(use .png, .tif, .tiff, .npy, .pgm, .ppm, .pam, .pnm, .quo2)"),
    ("out.png", photo_like(8, 8, 3), {"lossless": True}, TypeError, "encode options apply to .quo2 files, not .png"),
    ("out.quo2", photo_like(8, 8, 3), {"quality": 0}, ValueError,
     "cannot write {}: quality must be an integer from 1 to 10, not 0"),
    ("out.pgm", photo_like(8, 8, 1), {"netpbm": pnm.Header(4095)}, ValueError,
     "cannot write {}: maxval 4095 does not fit 8-bit samples"),
    ("out.pgm", photo_like(8, 8, 1, 16), {"netpbm": pnm.Header(255)}, ValueError,
     "cannot write {}: maxval 255 does not fit 16-bit samples"),
])
def test_writes_that_are_refused_leave_no_file(tmp_path, name, pixels, options, error, message):
    with pytest.raises(error) as refused:
        write_image(tmp_path / name, as_raster(pixels), **options)
    assert str(refused.value) == message.format(tmp_path / name)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(("options", "lossless"), [
    ({}, True), ({"quality": 4}, False), ({"lossless": True, "quality": 4}, True), ({"lossless": False}, False),
    ({"quality": 4, "preset": "fast"}, False),
])
def test_quo2_is_written_lossless_unless_a_quality_is_given(tmp_path, options, lossless):
    pixels = photo_like(WIDTH, HEIGHT, 3)
    write_image(tmp_path / "x.quo2", as_raster(pixels), codec="wavelet", tile_size=16, **options)
    assert np.array_equal(read_image(tmp_path / "x.quo2").pixels, pixels) == lossless


@pytest.mark.parametrize("suffix", [".quo2", ".tif", ".npy", ".png"])
def test_a_descriptors_name_is_written_through_the_descriptor(tmp_path, suffix):
    """/dev/stdout or /dev/fd/N may name a file opened for appending (`>>
    log`): the image goes after what is there, and the file stays itself."""
    log = tmp_path / "log"
    log.write_bytes(b"earlier lines\n")
    before = log.stat().st_ino
    pixels = photo_like(WIDTH, HEIGHT, 3)
    with log.open("ab") as appending:
        write_image(f"/dev/fd/{appending.fileno()}", as_raster(pixels), format=suffix)
    write_image(tmp_path / f"alone{suffix}", as_raster(pixels))
    assert log.read_bytes() == b"earlier lines\n" + (tmp_path / f"alone{suffix}").read_bytes()
    assert log.stat().st_ino == before and sorted(p.name for p in tmp_path.iterdir()) == ["alone" + suffix, "log"]


def test_ten_bit_samples_must_fit():
    with pytest.raises(ValueError, match="^bit depth 10: there are samples above 1023$"):
        as_raster(np.full((2, 2), 1024, np.uint16), 10)
    assert as_raster(np.full((2, 2), 1023, np.uint16), 10).bit_depth == 10
