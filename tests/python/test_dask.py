import os

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
tifffile = pytest.importorskip("tifffile")
Image = pytest.importorskip("PIL.Image")
zarr = pytest.importorskip("zarr")

import quor2.dask.large  # noqa: E402
import quor_v2_cpp  # noqa: E402
from conftest import photo_like  # noqa: E402
from quor2.dask import decode_large, encode_files, encode_large, open_npy  # noqa: E402
from quor2.zarr import Quor2Codec  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as c:
            yield c


def local_encode(image, bit_depth, tile_size, **options):
    channels = 1 if image.ndim == 2 else image.shape[2]
    # Lossless unless a quality is given, as everywhere.
    settings = {"quality": 8, "lossless": "quality" not in options, "preset": "Balanced", "codec": "auto", **options}
    pixels = np.ascontiguousarray(image, image.dtype.newbyteorder("<"))  # the codec reads little-endian
    data, _ = quor_v2_cpp.encode_image(pixels=pixels, width=image.shape[1],
                                       height=image.shape[0], channels=channels, bit_depth=bit_depth,
                                       tile_size=tile_size, **settings)
    return data


LARGE_CASES = {
    "rgb8": (photo_like(201, 150, 3), (70, 90), 8, {}),
    "rgba8-lossless": (photo_like(97, 131, 4, seed=1), (64, 40), 8, {"lossless": True}),
    "gray16-big-endian": (photo_like(170, 120, 1, 16, seed=2)[:, :, 0].astype(">u2"), (50, 100), 16,
               {"preset": "Extreme", "metadata": b"slide 7"}),
    "gray10": (photo_like(91, 77, 1, 10, seed=3), (48, 48), 10, {"quality": 3}),
    "five-channel": (photo_like(77, 90, 5, seed=4), (33, 64), 8, {"codec": "wavelet"}),
}


@pytest.mark.parametrize("tile_size", [16, 48])
@pytest.mark.parametrize("case", LARGE_CASES)
def test_encode_large_matches_local_encode(client, case, tile_size):
    image, chunks, bit_depth, options = LARGE_CASES[case]
    array = da.from_array(image, chunks=chunks + image.shape[2:])
    data = encode_large(array, tile_size=tile_size, client=client, bit_depth=bit_depth, **options)
    assert data == local_encode(image, bit_depth, tile_size, **options)


def test_encode_large_reads_npy_blocks_on_workers(client, tmp_path):
    image = photo_like(130, 200, 3, seed=5)
    np.save(tmp_path / "big.npy", image)
    array = open_npy(tmp_path / "big.npy", chunks=(64, 96, 3))  # whole tiles already, ragged last block
    data = encode_large(array, tile_size=32, client=client)
    assert data == local_encode(image, 8, 32)


def test_encode_large_starts_its_own_cluster_without_client():
    image = photo_like(50, 40, 3, seed=6)
    assert encode_large(image, tile_size=16) == local_encode(image, 8, 16)


@pytest.mark.parametrize(("shape", "dtype", "options", "error", "message"), [
    ((20, 20, 3), np.uint8, {"quality": 11}, ValueError, "quality must be an integer from 1 to 10, not 11"),
    ((20, 20, 3), np.uint8, {"tile_size": 257}, ValueError, "tile_size must be an integer from 16 to 256, not 257"),
    ((1, 65536), np.uint8, {}, ValueError,
     "QUO2 holds up to 65535 pixels a side and 16 channels, not 65536 x 1, 1 channels, 8-bit"),
    ((20, 20, 17), np.uint8, {}, ValueError,
     "QUO2 holds up to 65535 pixels a side and 16 channels, not 20 x 20, 17 channels, 8-bit"),
    ((0, 20, 3), np.uint8, {}, ValueError, "shape (0, 20, 3) is not height x width [x channels]"),
    ((2, 20, 20, 3), np.uint8, {}, ValueError, "shape (2, 20, 20, 3) is not height x width [x channels]"),
    ((20, 20, 3), np.uint8, {"preset": "quick"}, ValueError,
     "preset must be one of Fast, Balanced, Extreme, not 'quick'"),
    ((20, 20, 3), np.uint8, {"bit_depth": 16}, ValueError, "bit depth 16 does not fit uint8 samples"),
    ((20, 20), np.float32, {}, ValueError,
     "samples are floating point (float32); QUO2 holds unsigned integers of 8 to 16 bits"),
    ((20, 20), np.uint8, {"qualty": 8}, TypeError, "unexpected encode option 'qualty'"),
])
def test_encode_large_refuses_before_any_work(client, monkeypatch, shape, dtype, options, error, message):
    options = {"tile_size": 16, **options}
    monkeypatch.setattr(quor2.dask.large, "client_or_local", lambda _: pytest.fail("the cluster got work"))
    with pytest.raises(error) as caught:
        encode_large(da.zeros(shape, dtype=dtype, chunks=64), client=client, **options)
    assert str(caught.value) == message


@pytest.mark.parametrize("use_client", [True, False], ids=["cluster", "graph"])
@pytest.mark.parametrize(("case", "chunks"),
                         [("rgb8", 50), ("gray16-big-endian", (64, 45)), ("five-channel", (90, 20))])
def test_decode_large_matches_whole_decode(client, case, chunks, use_client):
    image, _, bit_depth, options = LARGE_CASES[case]
    data = local_encode(image, bit_depth, 32, **options)
    whole = quor_v2_cpp.decode_image(data=data)
    array = decode_large(data, chunks=chunks, client=client if use_client else None)
    expected = np.frombuffer(whole["pixels"], array.dtype).reshape(array.shape)
    assert array.shape == (whole["height"], whole["width"], whole["channels"])[:2 if whole["channels"] == 1 else 3]
    computed = array.compute() if use_client else array.compute(scheduler="sync")
    np.testing.assert_array_equal(computed, expected)
    window = array[37:81, 11:64]
    piece = window.compute() if use_client else window.compute(scheduler="sync")
    np.testing.assert_array_equal(piece, expected[37:81, 11:64])


def test_decode_large_refuses_a_bad_container():
    with pytest.raises(RuntimeError) as caught:
        decode_large(b"QUO1" + bytes(40), chunks=64)
    assert str(caught.value) == "not a supported QUO2 container"


def write_inputs(folder):
    """Good files of each reader, and one failure of each stage: read, encode, write."""
    folder.mkdir()
    good = {"photo.png": photo_like(90, 70, 3), "scan.tif": photo_like(50, 64, 1, 16, seed=1),
            "bands.npy": photo_like(33, 40, 5, seed=2)}
    Image.fromarray(good["photo.png"]).save(folder / "photo.png")
    tifffile.imwrite(folder / "scan.tif", good["scan.tif"][:, :, 0])
    np.save(folder / "bands.npy", good["bands.npy"])
    (folder / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n" + os.urandom(200))
    np.save(folder / "wide.npy", np.zeros((4, 4, 17), np.uint8))
    np.save(folder / "blocked.npy", np.zeros((4, 4, 3), np.uint8))
    return good


def test_encode_files_converts_the_good_and_reports_the_bad(client, tmp_path):
    good = write_inputs(tmp_path / "in")
    out = tmp_path / "out"
    (out / "blocked.quo2").mkdir(parents=True)  # its rename can only fail
    inputs = sorted((tmp_path / "in").iterdir())
    calls = []
    summary = encode_files(inputs, out, client=client, progress=lambda *call: calls.append(call),
                           lossless=True, tile_size=32)

    assert summary.files == len(inputs) == 6
    assert [r.input for r in summary.results] == [str(p) for p in inputs]
    assert sorted(done for _, done, _ in calls) == list(range(1, 7))
    assert {total for _, _, total in calls} == {6}
    assert sorted(r.input for r, _, _ in calls) == [str(p) for p in inputs]
    reasons = dict(summary.failures)
    assert sorted(reasons) == [str(tmp_path / "in" / n) for n in ("blocked.npy", "broken.png", "wide.npy")]
    assert reasons[str(tmp_path / "in" / "broken.png")].startswith(
        f"cannot read {tmp_path / 'in' / 'broken.png'}: PngError: ")
    assert reasons[str(tmp_path / "in" / "wide.npy")] == (
        "QUO2 holds up to 65535 pixels a side and 16 channels, not 4 x 4, 17 channels, 8-bit")
    assert "Is a directory" in reasons[str(tmp_path / "in" / "blocked.npy")]

    assert sorted(os.listdir(out)) == ["bands.quo2", "blocked.quo2", "photo.quo2", "scan.quo2"]
    assert os.listdir(out / "blocked.quo2") == []
    for name, image in good.items():
        data = (out / (name.split(".")[0] + ".quo2")).read_bytes()
        depth = 8 if image.dtype == np.uint8 else 16
        assert data == local_encode(image, depth, 32, lossless=True)
    converted = [r for r in summary.results if r.ok]
    assert summary.bytes_in == sum(r.bytes_in for r in converted) == sum(
        os.path.getsize(tmp_path / "in" / n) for n in good)
    assert summary.bytes_out == sum(os.path.getsize(r.output) for r in converted)
    assert summary.pixel_bytes == sum(image.nbytes for image in good.values())
    assert summary.wall_seconds > 0


@pytest.mark.parametrize(("names", "options", "error", "message"), [
    (["a/x.png", "b/x.tif"], {}, ValueError, "{0}/a/x.png and {0}/b/x.tif would both be written to {0}/out/x.quo2"),
    (["x.png"], {"tilesize": 32}, TypeError, "unexpected encode option 'tilesize'"),
])
def test_encode_files_refuses_before_any_work(client, tmp_path, names, options, error, message):
    with pytest.raises(error) as caught:
        encode_files([tmp_path / n for n in names], tmp_path / "out", client=client, **options)
    assert str(caught.value) == message.format(tmp_path)
    assert not (tmp_path / "out").exists()


def test_zarr_chunks_through_a_computation(client, tmp_path):
    """from_zarr -> a computation -> to_zarr, QUO2 chunks read and written on the workers."""
    image = photo_like(200, 150, 3, seed=7)
    source = zarr.create_array(tmp_path / "in.zarr", shape=image.shape, chunks=(64, 64, 3), dtype=np.uint8,
                               serializer=Quor2Codec(), compressors=None)
    source[:] = image
    array = da.from_zarr(str(tmp_path / "in.zarr"))
    brighter = (array.astype(np.uint16) * 3 // 2).clip(0, 255).astype(np.uint8)
    with distributed.get_task_stream(client) as tasks:
        brighter.to_zarr(str(tmp_path / "out.zarr"), serializer=Quor2Codec(preset="Fast"), compressors=None)
    assert len({task["worker"] for task in tasks.data}) == 2  # both worker processes took chunks
    written = zarr.open_array(tmp_path / "out.zarr")
    assert written.metadata.codecs == (Quor2Codec(preset="Fast"),)
    np.testing.assert_array_equal(written[:], np.minimum(image.astype(np.uint16) * 3 // 2, 255))
    chunk = (tmp_path / "out.zarr" / "c" / "1" / "2" / "0").read_bytes()
    decoded = quor_v2_cpp.decode_image(data=chunk)
    assert (decoded["width"], decoded["height"], decoded["channels"]) == (64, 64, 3)
