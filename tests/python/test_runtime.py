import pytest

import quor_cpp
import quor_v2_cpp


def test_v2_module_docstring():
    assert quor_v2_cpp.__doc__ == "Portable native kernels for the QUOR v2 codec"


# The functions come first, in the order they always had; the format's
# constants and inspect_header were added after them, then the region reads,
# then ContainerHead.
REGISTRATION_ORDER = [
    "OperationToken",
    "runtime_info",
    "classify",
    "encode_predictive",
    "decode_predictive",
    "encode_palette",
    "decode_palette",
    "wavelet_forward",
    "wavelet_inverse",
    "crc32",
    "write_container",
    "inspect_container",
    "encode_image",
    "decode_image",
    "compare_images",
    "rewrite_metadata",
    "MAGIC",
    "FORMAT_VERSION",
    "HEADER_BYTES",
    "INDEX_ENTRY_BYTES",
    "MAX_CHANNELS",
    "MAX_SIDE",
    "TILE_SIZE_MIN",
    "TILE_SIZE_MAX",
    "QUALITY_MIN",
    "QUALITY_MAX",
    "MAX_METADATA_BYTES",
    "MAX_TILE_COUNT",
    "FLAG_LOSSLESS",
    "FLAG_DECORRELATED",
    "BIT_DEPTHS",
    "TILE_MODES",
    "ENTROPY_MODES",
    "PRESETS",
    "CODECS",
    "inspect_header",
    "plan_region",
    "decode_region",
    "ContainerHead",
    "PlannedRegion",
]


def test_v2_contents_are_registered_in_order():
    assert [name for name in vars(quor_v2_cpp) if not name.startswith("__")] == REGISTRATION_ORDER


def test_runtime_info_contract():
    info = quor_v2_cpp.runtime_info()
    assert list(info) == [
        "architecture",
        "simd",
        "hardware_threads",
        "codec_version",
        "native_orchestration",
        "execution_policies",
        "zstandard_version",
    ]
    assert info["architecture"] == "x86_64"
    assert info["simd"] in ("avx2", "scalar")
    assert isinstance(info["hardware_threads"], int) and info["hardware_threads"] >= 1
    assert info["codec_version"] == "2.2"
    assert info["native_orchestration"] is True
    assert info["execution_policies"] == ("synchronous", "threaded")
    # Container bytes depend on the Zstandard release; the build pins 1.5.7.
    assert info["zstandard_version"] == "1.5.7"


def test_runtime_info_takes_no_arguments():
    with pytest.raises(TypeError):
        quor_v2_cpp.runtime_info(1)


def test_gen1_module_has_no_docstring():
    assert quor_cpp.__doc__ is None
