"""quor2.zarr: QUO2 chunks in Zarr format 3 (alone and inside sharding) and
format 2, each chunk decoding exactly as quor_v2_cpp decodes it."""

import json
from pathlib import Path

import numcodecs
import numpy as np
import pytest
import zarr
from zarr.codecs import ShardingCodec, TransposeCodec

import quor2.codec
import quor_v2_cpp
from conftest import photo_like
from quor2.zarr import Quor2Codec, Quor2Numcodec

# (shape, chunks, dtype, options): 2-D and 3-D, ragged edge chunks, channels
# split over chunks, 10 and 16 bits, sixteen channels, lossy.
CASES = {
    "gray8": ((70, 90), (32, 48), np.uint8, {}),
    "rgb8": ((70, 90, 3), (32, 32, 3), np.uint8, {"preset": "Fast", "tile_size": 16}),
    "split16": ((70, 90, 4), (64, 64, 2), np.uint16, {}),
    "gray10": ((50, 40), (50, 40), np.uint16, {"bit_depth": 10}),
    "bands8": ((40, 40, 16), (40, 40, 16), np.uint8, {}),
    "lossy8": ((70, 90, 3), (32, 32, 3), np.uint8, {"lossless": False, "quality": 3}),
}


def image(shape, dtype, bit_depth=None):
    channels = shape[2] if len(shape) == 3 else 1
    depth = bit_depth or (8 if dtype == np.uint8 else 16)
    pixels = photo_like(shape[1], shape[0], channels, depth)
    return pixels.reshape(shape)


def stored_chunks(root, chunks, shape, separator="/", prefix="c/"):
    """Each stored chunk file with the array region it holds."""
    for path in sorted(Path(root).rglob("*")):
        key = path.relative_to(root).as_posix()
        if path.is_file() and key.startswith(prefix) and not key.endswith((".json", ".zarray", ".zattrs")):
            index = [int(i) for i in key[len(prefix):].split(separator)]
            region = tuple(slice(i * c, min((i + 1) * c, n)) for i, c, n in zip(index, chunks, shape, strict=True))
            yield path.read_bytes(), region


def module_decode(data, chunks):
    result = quor_v2_cpp.decode_image(data=data)
    dtype = np.uint8 if result["bit_depth"] == 8 else np.dtype("<u2")
    return np.frombuffer(result["pixels"], dtype).reshape(chunks)


@pytest.mark.parametrize("case", CASES)
def test_format3_chunks_decode_as_the_module_decodes_them(tmp_path, case):
    shape, chunks, dtype, options = CASES[case]
    data = image(shape, dtype, options.get("bit_depth"))
    array = zarr.create_array(tmp_path / "a.zarr", shape=shape, chunks=chunks, dtype=dtype,
                              serializer=Quor2Codec(**options), compressors=None)
    array[:] = data
    reopened = zarr.open_array(tmp_path / "a.zarr")  # finds the codec by its name, "quor2"
    read = reopened[:]
    if options.get("lossless", True):
        np.testing.assert_array_equal(read, data)
    else:
        assert 0 < np.abs(read.astype(int) - data).max() <= 40
    count = 0
    for stored, region in stored_chunks(tmp_path / "a.zarr", chunks, shape):
        decoded = module_decode(stored, chunks)
        np.testing.assert_array_equal(decoded[tuple(slice(0, r.stop - r.start) for r in region)], read[region])
        count += 1
    assert count == np.prod([-(-n // c) for n, c in zip(shape, chunks, strict=True)])
    metadata = json.loads((tmp_path / "a.zarr" / "zarr.json").read_text())
    assert metadata["codecs"] == [{"name": "quor2", "configuration": {
        "lossless": True, "quality": 8, "preset": "Balanced", "tile_size": 64, **options}}]


@pytest.mark.parametrize("style", ["shards", "codecs"])
def test_sharded_reads_decode_only_the_chunks_asked_for(tmp_path, monkeypatch, style):
    shape, chunks = (128, 192, 3), (32, 32, 3)
    data = image(shape, np.uint8)
    if style == "shards":
        array = zarr.create_array(tmp_path / "s.zarr", shape=shape, chunks=chunks, shards=(64, 96, 3),
                                  dtype=np.uint8, serializer=Quor2Codec(), compressors=None)
    else:
        array = zarr.create(shape=shape, chunks=(64, 96, 3), dtype=np.uint8, store=tmp_path / "s.zarr",
                            zarr_format=3, codecs=[ShardingCodec(chunk_shape=chunks, codecs=[Quor2Codec()])])
    array[:] = data
    assert len(list((tmp_path / "s.zarr" / "c").rglob("*.*"))) == 0  # shard files are named by index only
    assert len([p for p in (tmp_path / "s.zarr" / "c").rglob("*") if p.is_file()]) == 4  # 2 x 2 shards

    decodes = []
    real_decode = quor2.codec.decode
    monkeypatch.setattr(quor2.codec, "decode", lambda *a, **k: decodes.append(1) or real_decode(*a, **k))
    reopened = zarr.open_array(tmp_path / "s.zarr")
    np.testing.assert_array_equal(reopened[40:60, 70:90], data[40:60, 70:90])
    assert len(decodes) == 1  # one inner chunk of one shard
    np.testing.assert_array_equal(reopened[:], data)
    assert len(decodes) == 1 + 4 * 6


REFUSED = [
    ((20, 20), (10, 10), np.float32, {},
     "samples are floating point (float32); QUO2 holds unsigned integers of 8 to 16 bits"),
    ((20, 20), (10, 10), np.int16, {}, "samples are signed (int16); QUO2 holds unsigned integers of 8 to 16 bits"),
    ((20, 20), (10, 10), np.uint32, {}, "samples have 32 bits (uint32); QUO2 holds at most 16"),
    ((2, 20, 20, 3), (1, 10, 10, 3), np.uint8, {},
     "chunks must be (y, x) or (y, x, c), not 4-dimensional (1, 10, 10, 3)"),
    ((20,), (10,), np.uint8, {}, "chunks must be (y, x) or (y, x, c), not 1-dimensional (10,)"),
    ((20, 20, 17), (10, 10, 17), np.uint8, {}, "chunks hold 1 to 16 channels, not 17"),
    ((3, 40, 40), (3, 20, 20), np.uint8, {}, "chunks hold 1 to 16 channels, not 20"),  # (c, y, x), no transpose
    ((20, 20), (10, 10), np.uint16, {"bit_depth": 8}, "bit depth 8 does not fit uint16 samples"),
    ((20, 20), (10, 10), np.uint8, {"bit_depth": 10}, "bit depth 10 does not fit uint8 samples"),
]


@pytest.mark.parametrize("sharded", [False, True], ids=["alone", "in-shards"])
@pytest.mark.parametrize(("shape", "chunks", "dtype", "options", "message"), REFUSED)
def test_format3_refuses_when_the_array_is_created(tmp_path, shape, chunks, dtype, options, message, sharded):
    shards = tuple(n if n < c * 2 else 2 * c for n, c in zip(shape, chunks, strict=True)) if sharded else None
    with pytest.raises(ValueError) as refused:
        zarr.create_array(tmp_path / "bad.zarr", shape=shape, chunks=chunks, shards=shards, dtype=dtype,
                          serializer=Quor2Codec(**options), compressors=None)
    assert str(refused.value) == f"quor2 codec: {message}"
    assert not (tmp_path / "bad.zarr" / "zarr.json").exists()


# (shape, chunks, transpose order, what is refused): the codec sees each chunk with its axes in that order.
BEHIND_TRANSPOSE = [
    ((3, 70, 90), (3, 32, 32), (1, 2, 0), None),
    ((5, 40, 50), (2, 40, 25), (1, 2, 0), None),
    ((70, 90, 3), (32, 32, 3), (1, 0, 2), None),
    ((17, 40, 40), (17, 40, 40), (1, 2, 0), "chunks hold 1 to 16 channels, not 17"),
    ((3, 40, 40), (3, 20, 20), (0, 1, 2), "chunks hold 1 to 16 channels, not 20"),
]


@pytest.mark.parametrize(("shape", "chunks", "order", "message"), BEHIND_TRANSPOSE)
def test_format3_checks_chunks_as_a_transpose_before_it_hands_them_over(tmp_path, shape, chunks, order, message):
    def create():
        return zarr.create_array(tmp_path / "t.zarr", shape=shape, chunks=chunks, dtype=np.uint8,
                                 filters=[TransposeCodec(order=order)], serializer=Quor2Codec(), compressors=None)

    if message is not None:
        with pytest.raises(ValueError) as refused:
            create()
        assert str(refused.value) == f"quor2 codec: {message}"
        return
    data = np.random.default_rng(1).integers(0, 256, shape, dtype=np.uint8)
    create()[:] = data
    np.testing.assert_array_equal(zarr.open_array(tmp_path / "t.zarr")[:], data)
    seen = tuple(chunks[i] for i in order)
    for stored, region in stored_chunks(tmp_path / "t.zarr", chunks, shape):
        part = data[region].transpose(order)
        decoded = module_decode(stored, seen)
        np.testing.assert_array_equal(decoded[tuple(slice(0, n) for n in part.shape)], part)


@pytest.mark.parametrize("codec", [Quor2Codec, Quor2Numcodec])
@pytest.mark.parametrize(("options", "message"), [
    ({"preset": "quick"}, "preset must be one of Fast, Balanced, Extreme, not 'quick'"),
    ({"quality": 0}, "quality must be an integer from 1 to 10, not 0"),
    ({"tile_size": 8}, "tile_size must be an integer from 16 to 256, not 8"),
    ({"bit_depth": 12}, "bit_depth must be one of 8, 10, 16, not 12"),
    ({"lossless": "yes"}, "lossless must be True or False, not 'yes'"),
])
def test_options_are_checked_when_the_codec_is_made(codec, options, message):
    with pytest.raises(ValueError) as refused:
        codec(**options)
    assert str(refused.value) == f"quor2 codec: {message}"


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_ten_bit_samples_above_1023_are_refused_at_write(tmp_path, zarr_format):
    codec = {"compressors": Quor2Numcodec(bit_depth=10)} if zarr_format == 2 else {
        "serializer": Quor2Codec(bit_depth=10), "compressors": None}
    array = zarr.create_array(tmp_path / "a.zarr", shape=(16, 16), chunks=(16, 16), dtype=np.uint16,
                              zarr_format=zarr_format, **codec)
    with pytest.raises(ValueError, match="^quor2 codec: bit depth 10: there are samples above 1023$"):
        array[:] = np.full((16, 16), 1024, np.uint16)


@pytest.mark.parametrize("case", ["gray8", "rgb8", "split16", "gray10", "lossy8"])
def test_format2_chunks_decode_as_the_module_decodes_them(tmp_path, case):
    shape, chunks, dtype, options = CASES[case]
    data = image(shape, dtype, options.get("bit_depth"))
    array = zarr.create_array(tmp_path / "a.zarr", shape=shape, chunks=chunks, dtype=dtype, zarr_format=2,
                              compressors=Quor2Numcodec(**options), filters=None)
    array[:] = data
    compressor = json.loads((tmp_path / "a.zarr" / ".zarray").read_text())["compressor"]
    assert compressor == {"id": "quor2", "lossless": True, "quality": 8, "preset": "Balanced", "tile_size": 64,
                          **options}
    assert numcodecs.get_codec(compressor) == Quor2Numcodec(**options)  # through the entry point
    read = zarr.open_array(tmp_path / "a.zarr")[:]
    if options.get("lossless", True):
        np.testing.assert_array_equal(read, data)
    for stored, region in stored_chunks(tmp_path / "a.zarr", chunks, shape, separator=".", prefix=""):
        decoded = module_decode(stored, chunks)
        np.testing.assert_array_equal(decoded[tuple(slice(0, r.stop - r.start) for r in region)], read[region])


@pytest.mark.parametrize(("dtype", "order", "message"), [
    (np.float32, "C", "samples are floating point (float32); QUO2 holds unsigned integers of 8 to 16 bits"),
    (">u2", "C", "big-endian >u2 arrays are not supported; use <u2"),
    (np.uint8, "F", "chunks in Fortran order are not supported; use order='C'"),
])
def test_format2_refuses_at_the_first_write(tmp_path, dtype, order, message):
    array = zarr.create_array(tmp_path / "a.zarr", shape=(20, 20, 3), chunks=(10, 10, 3), dtype=dtype,
                              zarr_format=2, order=order, compressors=Quor2Numcodec(), filters=None)
    with pytest.raises(ValueError) as refused:
        array[:] = np.ones((20, 20, 3), dtype)
    assert str(refused.value) == f"quor2 codec: {message}"


@pytest.mark.parametrize("codec", [numcodecs.Zlib(), Quor2Numcodec()], ids=["numcodecs-zlib", "quor2"])
def test_format2_refuses_object_arrays_as_numcodecs_does(codec):
    with pytest.raises(TypeError, match="object arrays are not supported$"):
        codec.encode(np.array([[1, 2], [3, 4]], dtype=object))


@pytest.mark.parametrize("codec", [Quor2Codec, Quor2Numcodec])
def test_a_preset_in_any_case_is_stored_as_the_module_names_it(codec):
    made = codec(preset="extreme")
    config = made.to_dict()["configuration"] if codec is Quor2Codec else made.get_config()
    assert config["preset"] == "Extreme"
