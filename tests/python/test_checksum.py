import pytest

import quor_v2_cpp


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        (b"", 0),
        (b"123456789", 0xCBF43926),
        (b"\x00", 0xD202EF8D),
        (bytearray(b"123456789"), 0xCBF43926),
        (memoryview(b"xx123456789")[2:], 0xCBF43926),
    ],
)
def test_crc32_values(data, expected):
    assert quor_v2_cpp.crc32(data) == expected


def test_crc32_counts_bytes_not_items():
    np = pytest.importorskip("numpy")
    words = np.array([0x3231, 0x3433], dtype="<u2")
    assert quor_v2_cpp.crc32(words) == quor_v2_cpp.crc32(words.tobytes())


def test_crc32_refuses_strided_buffer():
    np = pytest.importorskip("numpy")
    strided = np.arange(16, dtype=np.uint8)[::2]
    with pytest.raises(ValueError, match="contiguous"):
        quor_v2_cpp.crc32(strided)


def test_crc32_is_positional_only():
    with pytest.raises(TypeError):
        quor_v2_cpp.crc32(b=b"")
