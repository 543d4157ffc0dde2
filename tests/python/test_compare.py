import math

import numpy as np
import pytest

import quor_v2_cpp

MISMATCH = "comparison buffers do not match image properties"


def ramp(shape, dtype=np.uint8):
    return (np.arange(np.prod(shape)) * 7 % 200 + 20).astype(dtype).reshape(shape)


def test_identical_images():
    image = ramp((3, 5, 4))
    result = quor_v2_cpp.compare_images(first=image, second=image.copy(), width=5, height=3,
                                        channels=4, bit_depth=8)
    assert list(result) == ["difference", "mse", "maximum_error", "psnr"]
    assert result["difference"] == bytes(image.size)
    assert result["maximum_error"] == 0
    assert result["mse"] == 0.0 and isinstance(result["mse"], float)
    assert result["psnr"] == math.inf and isinstance(result["psnr"], float)


def test_one_apart_everywhere():
    image = ramp((4, 6, 3))
    other = image + np.where(np.arange(image.size).reshape(image.shape) % 2, 1, -1).astype(np.uint8)
    result = quor_v2_cpp.compare_images(image, other, 6, 4, 3, 8)
    assert result["difference"] == b"\x01" * image.size
    assert (result["mse"], result["maximum_error"]) == (1.0, 1)
    assert result["psnr"] == pytest.approx(10 * math.log10(65025))
    assert round(result["psnr"], 2) == 48.13


def test_sixteen_bit_extremes():
    low = np.zeros((2, 3, 2), dtype="<u2")
    high = np.full((2, 3, 2), 65535, dtype="<u2")
    result = quor_v2_cpp.compare_images(low, high, 3, 2, 2, 16)
    assert result["difference"] == b"\xff" * low.nbytes
    assert result["maximum_error"] == 65535
    assert result["mse"] == 65535.0**2
    assert result["psnr"] == 0.0


def test_sixteen_bit_bytes_taken_as_they_lie():
    first = ramp((2, 3, 2), "<u2") * 300
    second = ramp((2, 3, 2), "<u2")
    as_words = quor_v2_cpp.compare_images(first, second, 3, 2, 2, 10)
    as_bytes = quor_v2_cpp.compare_images(first.view(np.uint8), second.tobytes(), 3, 2, 2, 10)
    assert as_words == as_bytes
    delta = np.abs(first.astype(np.int64) - second.astype(np.int64))
    assert as_words["difference"] == delta.astype("<u2").tobytes()
    assert as_words["mse"] == pytest.approx((delta.astype(float) ** 2).mean(), rel=1e-15)


def test_buffer_without_dimensions_counts_as_contiguous():
    result = quor_v2_cpp.compare_images(np.array(7, dtype=np.uint8), np.array(9, dtype=np.uint8),
                                        1, 1, 1, 8)
    assert result["difference"] == b"\x02"


@pytest.mark.parametrize(
    ("first", "second"),
    [(bytes(24), bytes(23)),
     (bytes(25), bytes(24)),
     (ramp((4, 12))[:, ::2], ramp((4, 6))),
     (ramp((4, 6)), ramp((4, 6), "<u2")),
     (ramp((4, 6))[::-1], ramp((4, 6)))],
    ids=["second_short", "first_long", "strided", "items_counted_in_bytes", "negative_stride"],
)
def test_buffers_must_match_image(first, second):
    with pytest.raises(ValueError) as error:
        quor_v2_cpp.compare_images(first, second, 3, 4, 2, 8)
    assert str(error.value) == MISMATCH


def test_sixteen_bit_needs_two_bytes_per_sample():
    with pytest.raises(ValueError, match=f"^{MISMATCH}$"):
        quor_v2_cpp.compare_images(bytes(12), bytes(12), 3, 4, 1, 16)


@pytest.mark.parametrize(
    ("size", "geometry", "message"),
    [(24, (3, 4, 1, 12), "images are not comparable"),
     (24, (3, 4, 1, 0), "images are not comparable"),
     (0, (0, 4, 1, 8), "invalid image view"),
     (0, (3, 4, 0, 8), "invalid image view"),
     (17, (1, 1, 17, 8), "invalid image view")],
    ids=["depth_12", "depth_0", "width_0", "channels_0", "channels_17"],
)
def test_core_refusals(size, geometry, message):
    with pytest.raises(ValueError) as error:
        quor_v2_cpp.compare_images(bytes(size), bytes(size), *geometry)
    assert str(error.value) == message


@pytest.mark.parametrize(
    "call",
    [lambda: quor_v2_cpp.compare_images(b"", b"", 1, 1, 256, 8),
     lambda: quor_v2_cpp.compare_images(b"", b"", -1, 1, 1, 8),
     lambda: quor_v2_cpp.compare_images("ab", "ab", 1, 1, 2, 8),
     lambda: quor_v2_cpp.compare_images(b"a", b"a", 1, 1, 1)],
    ids=["channels_256", "width_negative", "str_buffer", "missing_argument"],
)
def test_argument_types_refused(call):
    with pytest.raises(TypeError):
        call()
