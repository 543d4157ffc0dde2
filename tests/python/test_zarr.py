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
from region_cases import decoded, head_size, stored_sizes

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
    ((20, 20, 17), (10, 10, 17), np.uint8, {"axes": "yxc"}, "chunks hold 1 to 16 channels, not 17"),
    ((3, 40, 40), (3, 20, 20), np.uint8, {"axes": "yxc"}, "chunks hold 1 to 16 channels, not 20"),
    ((34, 40, 40), (17, 20, 20), np.uint8, {"axes": "cyx"}, "chunks hold 1 to 16 channels, not 17"),
    ((2, 3, 40, 40), (2, 3, 20, 20), np.uint8, {"axes": "zcyx"},
     "a chunk is one QUO2 plane, so its z side must be 1, not 2 (chunks (2, 3, 20, 20), axes 'zcyx')"),
    ((4, 1, 40, 40), (2, 1, 20, 20), np.uint16, {"axes": "tcyx"},
     "a chunk is one QUO2 plane, so its t side must be 1, not 2 (chunks (2, 1, 20, 20), axes 'tcyx')"),
    ((3, 40, 40), (3, 20, 20), np.uint8, {"axes": "tcyx"},
     "chunks of axes 'tcyx' have 4 dimensions, not 3: (3, 20, 20)"),
    ((3, 70000, 40), (3, 70000, 20), np.uint8, {"axes": "cyx"},
     "chunks are at most 65535 samples a side, not (3, 70000, 20)"),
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


# Chunks without axes whose sides fit QUO2 in some other order: a transpose
# before the codec could hand them over so, which validate cannot see, so
# they are refused at the first write, as the codec receives them.
REFUSED_AT_WRITE = [
    ((20, 20, 17), (10, 10, 17), None, "chunks hold 1 to 16 channels, not 17"),
    ((3, 40, 40), (3, 20, 20), None, "chunks hold 1 to 16 channels, not 20"),  # (c, y, x), no transpose
    ((3, 40, 40), (3, 20, 20), (0, 1, 2), "chunks hold 1 to 16 channels, not 20"),
]


@pytest.mark.parametrize(("shape", "chunks", "order", "message"), REFUSED_AT_WRITE)
def test_format3_without_axes_refuses_other_orders_at_the_first_write(tmp_path, shape, chunks, order, message):
    filters = [TransposeCodec(order=order)] if order else None
    array = zarr.create_array(tmp_path / "w.zarr", shape=shape, chunks=chunks, dtype=np.uint8, filters=filters,
                              serializer=Quor2Codec(), compressors=None)
    with pytest.raises(ValueError) as refused:
        array[:] = np.ones(shape, np.uint8)
    assert str(refused.value) == f"quor2 codec: {message}"


@pytest.mark.parametrize(("options", "shape", "grid", "faulty"), [
    ({}, (70, 90, 3), (3, 32, 32), False),  # what a transpose (1, 2, 0) hands over, beside the declared grid
    ({}, (3, 70, 90), (3, 32, 32), False),  # the declared shape
    ({"axes": "cyx"}, (3, 70, 90), (3, 32, 32), False),
    ({"axes": "cyx"}, (3, 70, 90), (32, 32, 3), True),
    ({"axes": "yxc"}, (3, 70, 90), (3, 32, 32), True),
])
def test_format3_validate_depends_only_on_its_arguments(options, shape, grid, faulty):
    from zarr.core.array_spec import ArrayConfig, ArraySpec
    from zarr.core.buffer import default_buffer_prototype
    from zarr.core.dtype import UInt8
    from zarr.core.metadata.v3 import RegularChunkGridMetadata

    codec = Quor2Codec(**options)
    evolved = [codec]
    for seen in ((70, 90, 3), (3, 70, 90)):  # as zarr evolves it for an array with or without a transpose
        spec = ArraySpec(seen, UInt8(), 0, ArrayConfig.from_dict({}), default_buffer_prototype())
        evolved.append(codec.evolve_from_array_spec(spec))
    outcomes = set()
    for candidate in evolved * 3:  # any number of calls, in any order
        try:
            candidate.validate(shape=shape, dtype=UInt8(), chunk_grid=RegularChunkGridMetadata(chunk_shape=grid))
            outcomes.add(None)
        except ValueError as fault:
            outcomes.add(str(fault))
    assert len(outcomes) == 1 and (outcomes.pop() is not None) == faulty


def reference_plane(chunk, axes):
    """A chunk of `axes` as the container's interleaved (y, x, c) samples, by
    NumPy alone: t and z (of one sample) dropped, channels last."""
    order = [axes.index(a) for a in "yxc" if a in axes] + [axes.index(a) for a in "tz" if a in axes]
    plane = np.transpose(chunk, order).reshape(chunk.shape[axes.index("y")], chunk.shape[axes.index("x")], -1)
    return plane


# axes, array shape, chunk shape, dtype: channels first, a stack, no channel
# axis, an order with x before y, ragged edges everywhere.
AXES_CASES = {
    "cyx": ("cyx", (3, 70, 90), (3, 32, 32), np.uint8),
    "tczyx": ("tczyx", (2, 2, 3, 45, 50), (1, 2, 1, 32, 32), np.uint16),
    "zyx": ("zyx", (3, 40, 50), (1, 16, 32), np.uint8),
    "cxy": ("cxy", (4, 50, 40), (4, 32, 16), np.uint16),
    "yxc": ("yxc", (40, 50, 3), (16, 32, 3), np.uint8),
}
AXES_SELECTIONS = {
    "everything": lambda z: z[...],
    "window": lambda z: z[tuple(slice(n // 3, n // 3 + 20) for n in z.shape)],
    "one_plane": lambda z: z[(0,) * (z.ndim - 2) + (slice(None), slice(None))],
    "integers": lambda z: z[tuple(n - 1 for n in z.shape)],
    "stepped": lambda z: z[tuple(slice(None, None, 3) for _ in z.shape)],
    "oindex": lambda z: z.oindex[tuple([0, n - 1, n // 2] for n in z.shape)],
    "vindex": lambda z: z.vindex[tuple(np.array([0, n - 1, n // 2, 1]) for n in z.shape)],
    "mask": lambda z: z.vindex[np.arange(np.prod(z.shape)).reshape(z.shape) % 7 == 3],
    "block": lambda z: z.blocks[tuple(min(1, n - 1) for n in z.cdata_shape)],
}


@pytest.fixture(scope="module")
def axes_arrays(tmp_path_factory, http_server):
    """axes_arrays(case) -> (image, folder, {"local", "http", "fused": array}), each written once."""
    made = {}

    def get(case):
        if case not in made:
            axes, shape, chunks, dtype = AXES_CASES[case]
            data = np.random.default_rng(len(shape)).integers(0, 1000 if dtype == np.uint16 else 256, shape,
                                                              dtype=dtype)
            folder = http_server.root / f"axes-{case}.zarr"
            array = zarr.create_array(folder, shape=shape, chunks=chunks, dtype=dtype, compressors=None,
                                      serializer=Quor2Codec(axes=axes, tile_size=16, preset="Fast"))
            array[:] = data
            remote = zarr.open_array(zarr.storage.FsspecStore.from_url(http_server.url(folder.name), read_only=True))
            with zarr.config.set({"codec_pipeline.path": "zarr.core.codec_pipeline.FusedCodecPipeline"}):
                fused = zarr.open_array(folder)  # partial reads through the codec's synchronous path
            made[case] = data, folder, {"local": zarr.open_array(folder), "http": remote, "fused": fused}
        return made[case]

    return get


@pytest.mark.parametrize("kind", ["local", "http", "fused"])
@pytest.mark.parametrize("selection", AXES_SELECTIONS)
@pytest.mark.parametrize("case", AXES_CASES)
def test_axes_reads_equal_numpy(axes_arrays, case, selection, kind):
    data, _, arrays = axes_arrays(case)
    take = AXES_SELECTIONS[selection]
    # zarr's own indexing of an in-memory copy, chunked alike, with its default codecs
    got, expected = take(arrays[kind]), take(zarr.array(data, chunks=AXES_CASES[case][2]))
    assert got.dtype == data.dtype and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("case", AXES_CASES)
def test_axes_chunks_are_interleaved_planes(axes_arrays, case):
    axes, shape, chunks, _ = AXES_CASES[case]
    data, folder, _ = axes_arrays(case)
    count = 0
    for stored, region in stored_chunks(folder, chunks, shape):
        plane = reference_plane(data[region], axes)
        np.testing.assert_array_equal(decoded(stored)[:plane.shape[0], :plane.shape[1]], plane)
        count += 1
    assert count == np.prod([-(-n // c) for n, c in zip(shape, chunks, strict=True)])


def test_axes_window_fetches_the_head_and_its_tiles(axes_arrays, http_server):
    data, folder, arrays = axes_arrays("tczyx")
    chunk = (folder / "c/1/0/2/1/0").read_bytes()  # t 1, z 2, rows 32-44, columns 0-31
    http_server.traffic.reset()
    np.testing.assert_array_equal(arrays["http"][1, :, 2, 35:40, 3:20], data[1, :, 2, 35:40, 3:20])
    assert http_server.traffic.bytes_sent == head_size(chunk) + stored_sizes(chunk, (3, 3, 17, 5))
    assert http_server.traffic.bytes_sent < len(chunk)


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


@pytest.mark.parametrize("axes", ["cyy", "cy", "tczyxs", "", "YX", 3])
def test_axes_name_y_x_and_known_letters_once(axes):
    with pytest.raises(ValueError) as refused:
        Quor2Codec(axes=axes)
    assert str(refused.value) == ("quor2 codec: axes must name y and x, and any of t, c and z, once each in the "
                                  f"chunk's order (such as 'cyx' or 'tczyx'), not {axes!r}")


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


@pytest.mark.parametrize("shape", [(40, 30), (40, 30, 1), (40, 30, 3)])
def test_numcodec_gives_one_channel_as_two_axes(shape):
    codec, chunk = Quor2Numcodec(), image(shape, np.uint8)
    data = codec.encode(chunk)
    got = codec.decode(data)
    assert got.shape == shape[:2] + tuple(c for c in shape[2:] if c > 1)
    assert got.flags.writeable and np.array_equal(got, chunk.reshape(got.shape))
    out = np.zeros(shape, np.uint8)
    codec.decode(data, out=out)
    np.testing.assert_array_equal(out, chunk)


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_one_channel_chunks_of_three_axes_read_as_written(tmp_path, zarr_format):
    """Arrays stored with (y, x, 1) chunks, as one-channel chunks decoded
    before they came out as (y, x), keep their shape."""
    shape, chunks = (70, 90, 1), (32, 48, 1)
    data = image(shape, np.uint8)
    codec = ({"compressors": Quor2Numcodec(), "filters": None} if zarr_format == 2
             else {"serializer": Quor2Codec(tile_size=16), "compressors": None})
    zarr.create_array(tmp_path / "a.zarr", shape=shape, chunks=chunks, dtype=np.uint8, zarr_format=zarr_format,
                      **codec)[:] = data
    array = zarr.open_array(tmp_path / "a.zarr")
    for key in (np.s_[...], np.s_[5:40, 7:60], np.s_[5:40, 7:60, 0], np.s_[33, 50], np.s_[20:28, 30:40, :]):
        got = array[key]
        assert got.shape == data[key].shape and np.array_equal(got, data[key]), key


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
