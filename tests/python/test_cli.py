"""The quor2 tool end to end on small images, in process through main()."""

import errno
import fcntl
import io
import os
import pty
import signal
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

import quor2
import quor_v2_cpp
from conftest import _netpbm, photo_like, ramp, read_real, write_real
from quor2 import codec, maps
from quor2.cli import main, run

WIDTH, HEIGHT = 40, 24  # 3 x 2 tiles of 16, the last column partly outside


def sample(bit_depth, channels, seed=0):
    return photo_like(WIDTH, HEIGHT, channels, bit_depth, seed)


def encoded_sample():
    return quor_v2_cpp.encode_image(
        pixels=sample(8, 3), width=WIDTH, height=HEIGHT, channels=3, bit_depth=8,
        quality=10, lossless=True, preset="Fast", codec="auto", tile_size=16)[0]


@pytest.mark.parametrize(
    ("source", "target", "bit_depth", "channels"),
    [
        (".png", ".png", 8, 3),
        (".png", ".tif", 8, 1),
        (".png", ".npy", 8, 4),
        (".png", ".png", 16, 1),
        (".png", ".ppm", 16, 3),
        (".png", ".png", 16, 4),
        (".tif", ".tif", 8, 4),
        (".tif", ".npy", 16, 3),
        (".tif", ".png", 16, 1),
        (".ppm", ".png", 16, 3),
        (".ppm", ".ppm", 10, 3),
        (".pgm", ".tif", 10, 1),
        (".pam", ".pam", 16, 4),
        (".npy", ".tif", 16, 5),
        (".npy", ".npy", 8, 2),
    ],
)
def test_lossless_round_trip(tmp_path, source, target, bit_depth, channels):
    pixels = sample(bit_depth, channels)
    original = write_real(tmp_path / f"in{source}", pixels, bit_depth)
    assert main(["encode", str(original), str(tmp_path / "x.quo2"), "--lossless"]) == 0
    assert quor_v2_cpp.inspect_container((tmp_path / "x.quo2").read_bytes())["bit_depth"] == (
        bit_depth if source in (".ppm", ".pgm", ".pam") else 8 if bit_depth == 8 else 16)
    assert main(["decode", str(tmp_path / "x.quo2"), str(tmp_path / f"out{target}")]) == 0
    decoded, _ = read_real(tmp_path / f"out{target}")
    assert decoded.dtype == pixels.dtype
    np.testing.assert_array_equal(decoded, pixels)


def test_encode_passes_every_option(tmp_path):
    write_real(tmp_path / "in.npy", sample(16, 1) >> 6, 16)
    (tmp_path / "meta.bin").write_bytes(b"\x00exif\xff")
    assert main(["encode", str(tmp_path / "in.npy"), str(tmp_path / "x.quo2"), "--lossless",
                 "--preset", "Fast", "--codec", "raw", "--tile-size", "16", "--threads", "1",
                 "--bit-depth", "10", "--metadata", str(tmp_path / "meta.bin")]) == 0
    info = quor_v2_cpp.inspect_container((tmp_path / "x.quo2").read_bytes())
    assert (info["bit_depth"], info["tile_size"], info["flags"], info["metadata"]) == (
        10, 16, 1, b"\x00exif\xff")
    assert [e[4] for e in info["entries"]] == [0] * 6


def test_lossy_quality_is_measured_by_compare(tmp_path, capsys):
    original = write_real(tmp_path / "in.png", sample(8, 1), 8)
    assert main(["encode", str(original), str(tmp_path / "x.quo2"), "--quality", "1",
                 "--codec", "wavelet"]) == 0
    capsys.readouterr()
    assert main(["compare", str(original), str(tmp_path / "x.quo2")]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split()[0] == "mse" and float(lines[0].split()[1]) > 0
    assert lines[2].startswith("psnr") and lines[2].endswith(" dB")


NO_LOSSY_TILE = "quor2: note: no tile took the lossy path: the output is lossless\n"


# Gray and 16-bit images often get no wavelet tile, and then --quality
# changes nothing; the tool says so, and info says it of the container.
@pytest.mark.parametrize(
    ("bit_depth", "channels", "options", "lossless_in_fact"),
    [
        (8, 1, ["--quality", "3"], True),
        (16, 3, ["--quality", "3"], True),
        (8, 3, ["--quality", "3", "--codec", "wavelet"], False),
        (8, 3, ["--quality", "9", "--codec", "wavelet", "--tile-size", "64"], True),  # raw won the one tile
        (8, 1, ["--lossless"], False),
    ],
)
def test_an_encode_without_lossy_tiles_says_so(tmp_path, capsys, bit_depth, channels, options,
                                               lossless_in_fact):
    original = write_real(tmp_path / "in.npy", sample(bit_depth, channels), bit_depth)
    assert main(["encode", str(original), str(tmp_path / "x.quo2"), "--tile-size", "16", *options]) == 0
    assert capsys.readouterr().err == (NO_LOSSY_TILE if lossless_in_fact else "")
    assert main(["info", str(tmp_path / "x.quo2")]) == 0
    flags = capsys.readouterr().out.splitlines()[2]
    assert flags.endswith("(lossy encode, but no tile took the lossy path: the output is lossless)") == \
        lossless_in_fact
    if lossless_in_fact and bit_depth == 16:  # the quality made no difference
        assert main(["encode", str(original), str(tmp_path / "y.quo2"), "--tile-size", "16", "--quality", "9"]) == 0
        assert (tmp_path / "x.quo2").read_bytes() == (tmp_path / "y.quo2").read_bytes()


@pytest.mark.parametrize("spelling", ["--region", "--roi"])  # --roi: the name scripts may still use
def test_region_decode(tmp_path, capsys, monkeypatch, spelling):
    tokens = []
    monkeypatch.setattr(run.Progress, "update", lambda self, token: tokens.append(token))
    pixels = sample(8, 3)
    write_real(tmp_path / "in.npy", pixels, 8)
    main(["encode", str(tmp_path / "in.npy"), str(tmp_path / "x.quo2"), "--lossless",
          "--tile-size", "16"])
    capsys.readouterr()
    assert main(["decode", str(tmp_path / "x.quo2"), str(tmp_path / "roi.npy"),
                 spelling, "5,3,20,10", "--threads", "2"]) == 0
    np.testing.assert_array_equal(np.load(tmp_path / "roi.npy"), pixels[3:13, 5:25])
    assert capsys.readouterr().out == f"{tmp_path / 'roi.npy'}: 20 x 10, 3 channels, 8-bit, 2 tiles decoded\n"
    assert (tokens[-1].stage, tokens[-1].completed, tokens[-1].total) == ("decode", 2, 2)  # the bar's token


# The reported data losses: 16-bit PPM read as 8-bit and so compared as
# "identical" to an 8-bit TIFF, and 10-bit PPM coded as 16-bit.
def test_deep_ppm_keeps_every_bit(tmp_path, capsys):
    deep = {depth: write_real(tmp_path / f"in{depth}.ppm", sample(depth, 3), depth) for depth in (10, 16)}
    for depth, path in deep.items():
        assert main(["encode", str(path), str(tmp_path / f"x{depth}.quo2"), "--lossless"]) == 0
        assert main(["decode", str(tmp_path / f"x{depth}.quo2"), str(tmp_path / f"out{depth}.tif")]) == 0
        assert quor_v2_cpp.inspect_container((tmp_path / f"x{depth}.quo2").read_bytes())["bit_depth"] == depth
        np.testing.assert_array_equal(tifffile.imread(tmp_path / f"out{depth}.tif"), sample(depth, 3))
    write_real(tmp_path / "eight.tif", (sample(16, 3) >> 8).astype(np.uint8), 8)
    capsys.readouterr()
    assert main(["compare", str(deep[16]), str(tmp_path / "out16.tif")]) == 0
    assert capsys.readouterr().out.splitlines()[2] == "psnr           inf (identical)"
    assert main(["compare", str(deep[16]), str(tmp_path / "eight.tif")]) == 1
    assert capsys.readouterr().err == (
        "quor2: error: images differ: 40 x 24, 3 channels, 16-bit against 40 x 24, 3 channels, 8-bit\n")


def netpbm_file(*steps):
    """A Netpbm file made by Netpbm's own tools from a gray ramp or a photo-like PPM."""
    def make(folder):
        gray = _netpbm(["pgmramp", "-diag", str(WIDTH), str(HEIGHT)])
        color = write_real(folder / "color.ppm", sample(8, 3), 8).read_bytes()
        data = color if steps[0] == "color" else gray
        for step in steps[1:]:
            data = _netpbm(step, data)
        return data
    return make


# The container's header knows the bit depth only; the rest of a Netpbm
# header comes back through a record in the metadata, written when needed.
@pytest.mark.parametrize(
    ("name", "make", "options", "metadata"),
    [
        ("plain.pgm", netpbm_file("gray"), [], b""),
        ("deep.pgm", netpbm_file("gray", ["pamdepth", "4095"]), [], b"QUOR2 NETPBM 1\nMAXVAL 4095\n"),
        ("small.pgm", netpbm_file("gray", ["pamdepth", "15"]), [], b"QUOR2 NETPBM 1\nMAXVAL 15\n"),
        ("eight.ppm", netpbm_file("color", ["pamdepth", "7"]), ["--lossless"], b"QUOR2 NETPBM 1\nMAXVAL 7\n"),
        ("wide.ppm", netpbm_file("color", ["pamdepth", "2047"]), [], b"QUOR2 NETPBM 1\nMAXVAL 2047\n"),
        ("deep.pam", netpbm_file("gray", ["pamdepth", "4095"], ["pamtopam"]), [],
         b"QUOR2 NETPBM 1\nMAXVAL 4095\n"),
        ("untyped.pam", netpbm_file("gray", ["pamdepth", "4095"], ["pamchannel", "0"]), [],
         b"QUOR2 NETPBM 1\nMAXVAL 4095\nTUPLTYPE\n"),
        ("cmy.pam", netpbm_file("color", ["pamchannel", "-tupletype=CMY", "0", "1", "2"]), ["--lossless"],
         b"QUOR2 NETPBM 1\nTUPLTYPE CMY\n"),
        ("ten.pam", netpbm_file("color", ["pamdepth", "1023"], ["pamchannel", "-tupletype=CMY", "0", "1", "2"]),
         ["--bit-depth", "16"], b"QUOR2 NETPBM 1\nMAXVAL 1023\nTUPLTYPE CMY\n"),
    ],
)
def test_netpbm_files_come_back_byte_for_byte(tmp_path, capsys, name, make, options, metadata):
    original = tmp_path / name
    original.write_bytes(make(tmp_path))
    out = tmp_path / f"out{original.suffix}"
    assert main(["encode", str(original), str(tmp_path / "x.quo2"), *options]) == 0
    assert main(["decode", str(tmp_path / "x.quo2"), str(out)]) == 0
    assert out.read_bytes() == original.read_bytes()
    assert quor_v2_cpp.inspect_container((tmp_path / "x.quo2").read_bytes())["metadata"] == metadata
    assert "warning" not in capsys.readouterr().err


def test_lossy_decoding_stays_inside_maxval(tmp_path):
    (tmp_path / "in.ppm").write_bytes(netpbm_file("color", ["pamdepth", "7"])(tmp_path))
    assert main(["encode", str(tmp_path / "in.ppm"), str(tmp_path / "x.quo2"), "--quality", "1",
                 "--codec", "wavelet", "--tile-size", "16"]) == 0
    assert codec.decode((tmp_path / "x.quo2").read_bytes()).raster.pixels.max() > 7  # the wavelet overshoots
    assert main(["decode", str(tmp_path / "x.quo2"), str(tmp_path / "out.ppm")]) == 0
    _netpbm(["pamdepth", "255", str(tmp_path / "out.ppm")])  # Netpbm refuses a sample above maxval


def container_with(metadata):
    """A lossless 16-bit RGB container whose samples fit maxval 4095."""
    raster = codec.as_raster(sample(16, 3) >> 4, 16)
    return codec.encode(raster, lossless=True, tile_size=16, metadata=metadata)[0]


@pytest.mark.parametrize(
    ("metadata", "output", "described", "warning", "header"),
    [
        (b"QUOR2 NETPBM 1\nMAXVAL 4095\n", "out.png", " (Netpbm record: maxval 4095)",
         "out.png cannot hold the maxval 4095 of x.quo2's Netpbm source (.pam can)", None),
        (b"QUOR2 NETPBM 1\nMAXVAL 4095\nTUPLTYPE\n", "out.ppm", " (Netpbm record: maxval 4095, no TUPLTYPE)",
         None, "P6\n{w} {h}\n4095\n"),
        (b"QUOR2 NETPBM 1\nMAXVAL 4095\nTUPLTYPE\n", "out.pam", " (Netpbm record: maxval 4095, no TUPLTYPE)",
         None, "P7\nWIDTH {w}\nHEIGHT {h}\nDEPTH 3\nMAXVAL 4095\nENDHDR\n"),
        (b"QUOR2 NETPBM 1\nTUPLTYPE CMY\n", "out.pam", " (Netpbm record: TUPLTYPE CMY)", None,
         "P7\nWIDTH {w}\nHEIGHT {h}\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE CMY\nENDHDR\n"),
        (b"QUOR2 NETPBM 1\nTUPLTYPE CMY\n", "out.ppm", " (Netpbm record: TUPLTYPE CMY)",
         "out.ppm cannot hold the TUPLTYPE CMY of x.quo2's Netpbm source (.pam can)", "P6\n{w} {h}\n65535\n"),
        (b"QUOR2 NETPBM 1\nMAXVAL 04095\n", "out.ppm", " (malformed Netpbm record)",
         "x.quo2: malformed Netpbm record in the metadata, ignored", "P6\n{w} {h}\n65535\n"),
        (b"QUOR2 NETPBM 1\n", "out.ppm", " (malformed Netpbm record)",
         "x.quo2: malformed Netpbm record in the metadata, ignored", "P6\n{w} {h}\n65535\n"),
        (b"QUOR2 NETPBM 2\nMAXVAL 4095\n", "out.ppm", "", None, "P6\n{w} {h}\n65535\n"),
    ],
)
@pytest.mark.parametrize(("region", "size"), [([], (40, 24)), (["--region", "7,5,20,12"], (20, 12))],
                         ids=["whole", "region"])
def test_netpbm_record_in_info_and_decode(tmp_path, capsys, monkeypatch, metadata, output, described, warning,
                                          header, region, size):
    monkeypatch.chdir(tmp_path)
    Path("x.quo2").write_bytes(container_with(metadata))
    assert main(["info", "x.quo2"]) == 0
    assert capsys.readouterr().out.splitlines()[7] == f"metadata   {len(metadata)} bytes{described}"
    assert main(["decode", "x.quo2", output, *region]) == 0
    assert capsys.readouterr().err == (f"quor2: warning: {warning}\n" if warning else "")
    if header:
        width, height = size
        assert Path(output).read_bytes().startswith(header.format(w=width, h=height).encode())


@pytest.mark.parametrize("codec", ["raw", "predictive"])
def test_info_reports_header_tiles_and_map(tmp_path, capsys, codec):
    pixels = ramp(WIDTH, HEIGHT, 3)
    write_real(tmp_path / "in.npy", pixels, 8)
    (tmp_path / "meta.bin").write_bytes(b"12345")
    main(["encode", str(tmp_path / "in.npy"), str(tmp_path / "x.quo2"), "--lossless",
          "--codec", codec, "--tile-size", "16", "--metadata", str(tmp_path / "meta.bin")])
    capsys.readouterr()
    assert main(["info", str(tmp_path / "x.quo2"), "--map", str(tmp_path / "map.png")]) == 0
    lines = capsys.readouterr().out.splitlines()
    counts = {name: 6 if name == codec else 0 for name in ("raw", "predictive", "palette", "wavelet")}
    assert lines[1:5] == [
        "image      40 x 24, 3 channels, 8-bit",
        "flags      0x03 (lossless, color decorrelated)",
        "tile size  16 (3 x 2 = 6 tiles)",
        "tiles      " + ", ".join(f"{name} {n}" for name, n in counts.items()),
    ]
    assert lines[7] == "metadata   5 bytes"
    picture = np.asarray(Image.open(tmp_path / "map.png").convert("RGB")).astype(int)
    color = np.array(maps.METHOD_COLORS[maps.METHOD_NAMES.index(codec)])
    assert picture.shape[0] == HEIGHT + 22  # the legend below
    # Inside a tile the dimmed image shows under the method's color; its edges are drawn in full.
    np.testing.assert_allclose(picture[1:16, 1:16], (pixels[1:16, 1:16] + color) / 2, atol=0.51)
    assert (picture[0, :WIDTH] == color).all() and (picture[:HEIGHT, 16] == color).all()


@pytest.mark.parametrize(
    ("change", "expected"),
    [
        (0, ["mse            0", "maximum error  0", "psnr           inf (identical)"]),
        (1, ["mse            1", "maximum error  1", "psnr           48.13 dB"]),
    ],
)
def test_compare_output_and_heat_map(tmp_path, capsys, change, expected):
    pixels = sample(8, 3) // 2
    write_real(tmp_path / "a.png", pixels, 8)
    write_real(tmp_path / "b.tif", pixels + change, 8)
    assert main(["compare", str(tmp_path / "a.png"), str(tmp_path / "b.tif"),
                 "--diff", str(tmp_path / "diff.png")]) == 0
    assert capsys.readouterr().out.splitlines()[:3] == expected
    heat = np.asarray(Image.open(tmp_path / "diff.png").convert("RGB"))[:HEIGHT, :WIDTH]
    assert np.all(heat == (255 if change else 0))  # one error level: all at the top, or none


def write_inputs(folder):
    """A five-channel 16-bit image (no PNG holds it), its container, a file
    that is no image, a PGM whose maxval is no bit depth, an image of 17
    channels, a 12-bit PGM and a metadata file."""
    (folder / "junk.bin").write_bytes(b"not an image at all")
    write_real(folder / "in.npy", sample(16, 5), 16)
    main(["encode", str(folder / "in.npy"), str(folder / "x.quo2"), "--lossless"])
    write_real(folder / "in.pgm", sample(16, 1), 16)
    (folder / "odd.pgm").write_bytes(_netpbm(["pamdepth", "1000", str(folder / "in.pgm")]))
    write_real(folder / "wide.npy", sample(8, 17), 8)
    (folder / "deep.pgm").write_bytes(_netpbm(["pamdepth", "4095", str(folder / "in.pgm")]))
    (folder / "meta.bin").write_bytes(b"notes")


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["encode", "junk.bin", "out.quo2"],
         "cannot read junk.bin: not a PNG, TIFF, PNM/PAM, .npy, JPEG, WebP, JPEG XL or QUO2 image"),
        (["encode", "missing.png", "out.quo2"], "missing.png: No such file or directory"),
        (["encode", "in.pgm", "missing/out.quo2"], "missing/out.quo2: No such file or directory"),
        (["encode", "odd.pgm", "out.quo2"], "cannot read odd.pgm: maxval 1000 is not 2^n - 1, so the samples "
                                            "have no bit depth; rescale them to maxval 255, 1023 or 65535"),
        (["decode", "junk.bin", "out.png"], "cannot decode junk.bin: not a supported QUO2 container"),
        (["info", "junk.bin"], "cannot read junk.bin: not a supported QUO2 container"),
        (["decode", "x.quo2", "out.jpg"], "cannot write out.jpg: unknown image format "
                                          "(use .png, .tif, .tiff, .npy, .pgm, .ppm, .pam, .pnm, .quo2)"),
        (["decode", "x.quo2", "out.png"], "cannot write out.png: PNG holds 1 to 4 channels; use .tif, .pam or .npy"),
        (["decode", "x.quo2", "out.ppm"], "cannot write out.ppm: .ppm holds 3 channels, not 5; use .pam"),
        (["decode", "x.quo2", "out.npy", "--roi", "30,0,20,4"],
         "cannot decode x.quo2: the region 30,0,20,4 reaches outside the 40 x 24 image"),
        (["decode", "x.quo2", "out.npy", "--region", "3,3,0,4"],
         "cannot decode x.quo2: the region 3,3,0,4 is empty (the image is 40 x 24)"),
        (["decode", "x.quo2", "out"], "cannot write out: the name gives no format; give one with --format"),
        (["decode", "x.quo2", "-"], "cannot write /dev/stdout: the name gives no format; give one with --format"),
        (["encode", "in.npy", "out.quo2", "--bit-depth", "8"],
         "cannot encode in.npy: bit depth 8 does not fit uint16 samples"),
        (["encode", "in.npy", "out.quo2", "--bit-depth", "10"],
         "cannot encode in.npy: bit depth 10: there are samples above 1023"),
        (["encode", "wide.npy", "out.quo2"], "cannot encode wide.npy: QUO2 holds up to 65535 pixels a side and 16 "
                                             "channels, not 40 x 24, 17 channels, 8-bit"),
        (["compare", "in.npy", "junk.bin"],
         "cannot read junk.bin: not a PNG, TIFF, PNM/PAM, .npy, JPEG, WebP, JPEG XL or QUO2 image"),
        (["info", "x.quo2", "--map", "out.jpg"], "cannot write out.jpg: pictures are written as .png"),
        (["encode", "deep.pgm", "out.quo2", "--metadata", "meta.bin"],
         "cannot encode deep.pgm: its maxval 4095 is kept in the container's metadata, so --metadata meta.bin "
         "cannot be stored too; convert the file to maxval 255, 1023 or 65535 and the usual TUPLTYPE, "
         "or leave out --metadata"),
        *[(["encode", "in.pgm", name], f"cannot write {name}: {suffix} names another image format; "
                                       "QUO2 files end in .quo2 (--force writes it anyway)")
          for name, suffix in (("out.png", ".png"), ("out.JPG", ".jpg"), ("out.gif", ".gif"), ("out.pam", ".pam"))],
    ],
)
def test_errors_are_one_line_and_write_nothing(tmp_path, capsys, monkeypatch, args, message):
    monkeypatch.chdir(tmp_path)
    write_inputs(tmp_path)
    before = sorted(os.listdir())
    capsys.readouterr()
    assert main(args) == 1
    assert capsys.readouterr().err == f"quor2: error: {message}\n"
    assert sorted(os.listdir()) == before


@pytest.mark.parametrize("name", ["out.png", "out", "out.bin", "out.quo2"])
def test_encode_writes_other_names_or_with_force(tmp_path, name):
    write_real(tmp_path / "in.pgm", sample(8, 1), 8)
    force = ["--force"] if name == "out.png" else []
    assert main(["encode", str(tmp_path / "in.pgm"), str(tmp_path / name), *force]) == 0
    assert (tmp_path / name).read_bytes().startswith(b"QUO2")


def full_disk(monkeypatch):
    """Every new file is /dev/full: writes fail as on a full disk, with an
    error that names no file."""
    real_open = Path.open

    def open_full(path, mode="r", *args, **kwargs):
        return real_open(Path("/dev/full"), "wb") if mode == "xb" else real_open(path, mode, *args, **kwargs)

    monkeypatch.setattr(Path, "open", open_full)


def read_only(monkeypatch):
    """A folder that takes no new file, as a read-only one does."""
    real_open = Path.open

    def refuse(path, mode="r", *args, **kwargs):
        if mode == "xb":
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), str(path))
        return real_open(path, mode, *args, **kwargs)

    monkeypatch.setattr(Path, "open", refuse)


@pytest.mark.parametrize(
    ("args", "output"),
    [
        (["encode", "in.npy", "out.quo2"], "out.quo2"),
        (["decode", "x.quo2", "out.tif"], "out.tif"),
        (["info", "x.quo2", "--map", "map.png"], "map.png"),
        (["compare", "in.npy", "x.quo2", "--diff", "diff.png"], "diff.png"),
    ],
)
@pytest.mark.parametrize(("fault", "reason"), [(full_disk, "No space left on device"),
                                              (read_only, "Permission denied")])
def test_write_errors_name_the_output(tmp_path, capsys, monkeypatch, args, output, fault, reason):
    monkeypatch.chdir(tmp_path)
    write_real(tmp_path / "in.npy", sample(8, 3), 8)
    (tmp_path / "x.quo2").write_bytes(encoded_sample())
    fault(monkeypatch)
    assert main(args) == 1
    assert capsys.readouterr().err == f"quor2: error: {output}: {reason}\n"
    assert sorted(os.listdir()) == ["in.npy", "x.quo2"]


def test_a_pipe_is_written_in_place(tmp_path):
    """A FIFO (or /dev/stdout, or /dev/null) cannot be replaced by a new
    file, and must not be: the bytes go into it."""
    write_real(tmp_path / "in.npy", sample(8, 3), 8)
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)  # the container fits the pipe's buffer
    try:
        assert main(["encode", str(tmp_path / "in.npy"), str(pipe), "--lossless"]) == 0
        assert pipe.is_fifo()
        data = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert quor_v2_cpp.decode_image(data=data)["pixels"] == sample(8, 3).tobytes()


@pytest.mark.parametrize(
    ("args", "cut", "message"),
    [
        (["decode", "{pipe}", "out.npy", "--region", "5,3,20,10"], None, None),
        (["info", "{pipe}"], None, None),
        (["info", "{pipe}"], 40, "cannot read {pipe}: truncated QUO2 index"),
        (["decode", "{pipe}", "out.npy", "--region", "30,0,20,4"], None,
         "cannot decode {pipe}: the region 30,0,20,4 reaches outside the 40 x 24 image"),
    ],
)
def test_a_container_from_a_pipe_is_read_whole(tmp_path, capsys, monkeypatch, args, cut, message):
    """A pipe (`<(curl ...)`, /dev/stdin) has no positional reads."""
    monkeypatch.chdir(tmp_path)
    reader, writer = os.pipe()
    os.write(writer, encoded_sample()[:cut])  # fits the pipe's buffer
    os.close(writer)
    pipe = f"/dev/fd/{reader}"
    try:
        status = main([a.format(pipe=pipe) for a in args])
    finally:
        os.close(reader)
    assert capsys.readouterr().err == ("" if message is None else f"quor2: error: {message.format(pipe=pipe)}\n")
    assert status == (0 if message is None else 1)
    if args[0] == "decode" and message is None:
        np.testing.assert_array_equal(np.load("out.npy"), sample(8, 3)[3:13, 5:25])


def test_a_link_is_followed_not_replaced(tmp_path):
    write_real(tmp_path / "in.npy", sample(8, 3), 8)
    (tmp_path / "link.quo2").symlink_to("real.quo2")
    assert main(["encode", str(tmp_path / "in.npy"), str(tmp_path / "link.quo2")]) == 0
    assert (tmp_path / "link.quo2").is_symlink()
    assert (tmp_path / "real.quo2").read_bytes().startswith(b"QUO2")


def test_usage_error_is_one_line(capsys):
    with pytest.raises(SystemExit) as stopped:
        main(["encode", "a.png", "b.quo2", "--quality", "11"])
    assert stopped.value.code == 2
    assert capsys.readouterr().err == (
        "quor2 encode: error: argument --quality: must be an integer from 1 to 10, not '11'\n")


def tool_environment(env=None):
    """The environment of a process of the tool: this tree's package, with `env` added."""
    paths = [str(Path(quor2.__file__).parents[1]), str(Path(quor_v2_cpp.__file__).parent)]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), **(env or {}))


def run_tool(args, folder, env=None, text=True, **streams):
    """Runs `python -m quor2.cli` as a process of its own, with `env` added
    to the environment."""
    return subprocess.run([sys.executable, "-m", "quor2.cli", *args], cwd=folder, env=tool_environment(env),
                          text=text, timeout=60, **streams)


def with_garbage_payload(data):
    """The container with its first tile's payload replaced by bytes that
    no decoder takes, and a CRC-32 that matches them."""
    info = codec.inspect(data)
    tiles = [(e, bytes(e.payload(data))) for e in info.entries]
    tiles[0] = (tiles[0][0], b"\xff" * len(tiles[0][1]))
    return codec.write_container(info.flags, info.bit_depth, info.channels, info.width, info.height,
                                 info.tile_size, info.metadata, tiles)


def test_check_verifies_every_file_and_goes_on_past_damage(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    good = encoded_sample()
    head = quor_v2_cpp.inspect_header(good[:26])["head_size"]
    files = {
        "good.quo2": good,
        "flipped.quo2": good[:-1] + bytes([good[-1] ^ 1]),
        "short.quo2": good[:40],
        "cut.quo2": good[:-100],
        "header.quo2": good[:10],
        "garbage.quo2": with_garbage_payload(good),
        "junk.bin": b"not a container",
        "trailing.quo2": good + b"quor2: a summary line\n",
    }
    for name, data in files.items():
        Path(name).write_bytes(data)
    names = [*files, "missing.quo2", "good.quo2"]
    assert main(["check", *names]) == 1
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "good.quo2: ok (6 tiles)"
    assert lines[1] == "flipped.quo2: 1 of 6 tiles fail their CRC-32, the first at x 32, y 16"
    assert lines[2:5] == [f"short.quo2: truncated: 40 of at least {head} bytes",
                          f"cut.quo2: truncated: {len(good) - 100} of {len(good)} bytes",
                          "header.quo2: truncated: 10 of at least 26 bytes"]
    assert lines[5].startswith("garbage.quo2: cannot decode: ")
    assert lines[6:] == ["junk.bin: not a supported QUO2 container",
                         "trailing.quo2: ok (6 tiles); warning: 22 bytes after the last payload",
                         "missing.quo2: No such file or directory", "good.quo2: ok (6 tiles)"]
    assert main(["check", "good.quo2", "trailing.quo2"]) == 0  # bytes no reader looks at are no damage
    assert capsys.readouterr().out.splitlines()[0] == "good.quo2: ok (6 tiles)"


def test_info_reads_no_payload_and_says_so(tmp_path, capsys):
    good = encoded_sample()
    (tmp_path / "x.quo2").write_bytes(good[:-1] + bytes([good[-1] ^ 1]))
    assert main(["info", str(tmp_path / "x.quo2")]) == 0
    payloads = capsys.readouterr().out.splitlines()[6]
    assert payloads.startswith("payloads   ")
    assert payloads.endswith(" bytes, not checked (quor2 check reads them)")


def test_entry_point_reports_without_traceback(tmp_path):
    (tmp_path / "junk.bin").write_bytes(b"QUO2 but truncated")
    done = run_tool(["decode", "junk.bin", "out.png"], tmp_path, capture_output=True)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "quor2: error: cannot decode junk.bin: not a supported QUO2 container\n"
    assert not (tmp_path / "out.png").exists()


def test_s3_options_come_from_fsspec_variables(s3_server, tmp_path):
    """What the docs tell users to set for a URL, in a process of its own."""
    pytest.importorskip("s3fs")
    url = s3_server.put("quor2-cli", "variables.quo2", encoded_sample())
    env = {"FSSPEC_S3_ENDPOINT_URL": s3_server.base_url, "FSSPEC_S3_KEY": "testing", "FSSPEC_S3_SECRET": "testing"}
    done = run_tool(["decode", url, "out.npy", "--region", "5,3,20,10"], tmp_path, env=env, capture_output=True)
    assert (done.returncode, done.stderr) == (0, "")
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), sample(8, 3)[3:13, 5:25])


def test_closed_stdout_ends_quietly(tmp_path):
    (tmp_path / "x.quo2").write_bytes(encoded_sample())
    reader, writer = os.pipe()
    os.close(reader)  # like `quor2 info x.quo2 | head -0`
    try:
        done = run_tool(["info", "x.quo2"], tmp_path, stdout=writer, stderr=subprocess.PIPE)
    finally:
        os.close(writer)
    assert (done.returncode, done.stderr) == (141, "")


def interrupt():
    signal.raise_signal(signal.SIGINT)  # what Ctrl-C delivers to the main thread


@pytest.fixture
def ctrl_c_reaches_python():
    """SIGINT raises KeyboardInterrupt, as in a terminal, even when pytest
    was started with it ignored (a background job of a script)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize(
    ("moment", "args"),
    [
        ("while coding", ["encode", "in.npy", "out.quo2"]),
        ("while coding", ["decode", "x.quo2", "out.npy"]),
        ("while coding", ["decode", "x.quo2", "out.npy", "--region", "3,3,30,20"]),
        ("while writing", ["decode", "x.quo2", "out.tif"]),
    ],
)
@pytest.mark.usefixtures("ctrl_c_reaches_python")
def test_ctrl_c_cancels_and_leaves_no_file(tmp_path, capsys, monkeypatch, moment, args):
    monkeypatch.chdir(tmp_path)
    tokens = []

    def update(self, token):
        tokens.append(token)
        if moment == "while coding":
            interrupt()

    def imwrite(file, *args, **kwargs):
        file.write(b"II*\0partial")
        interrupt()

    monkeypatch.setattr(run.Progress, "update", update)
    monkeypatch.setattr(tifffile, "imwrite", imwrite)
    write_real(tmp_path / "in.npy", sample(8, 3), 8)
    (tmp_path / "x.quo2").write_bytes(encoded_sample())
    before = sorted(os.listdir(tmp_path))
    assert main(args) == 130
    assert capsys.readouterr().err == "quor2: cancelled\n"
    assert sorted(os.listdir(tmp_path)) == before
    assert [t.cancelled for t in tokens[:1]] == [moment == "while coding"]


def test_progress_bar_draws_the_token_on_a_terminal():
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    token = quor_v2_cpp.OperationToken()
    quor_v2_cpp.encode_image(pixels=sample(8, 1), width=WIDTH, height=HEIGHT, channels=1,
                             bit_depth=8, quality=10, lossless=True, preset="Fast", codec="raw",
                             tile_size=16, token=token)
    drawn = {}
    for stream in (Terminal(), io.StringIO()):
        bar = run.Progress(stream)
        bar.update(token)
        bar.close()
        drawn[stream.isatty()] = stream.getvalue()
    assert "container" in drawn[True] and "100%" in drawn[True] and "6/6" in drawn[True]
    assert drawn[False] == ""


# --- one default: lossless unless a quality is given -------------------------

@pytest.mark.parametrize(("options", "lossless"), [([], True), (["--lossless"], True), (["--quality", "4"], False)])
def test_encode_is_lossless_unless_a_quality_is_given(tmp_path, capsys, options, lossless):
    write_real(tmp_path / "in.npy", sample(8, 3), 8)
    assert main(["encode", str(tmp_path / "in.npy"), str(tmp_path / "x.quo2"), "--tile-size", "16",
                 "--codec", "wavelet", *options]) == 0
    assert capsys.readouterr().err == ""
    data = (tmp_path / "x.quo2").read_bytes()
    assert bool(codec.inspect(data).flags & quor_v2_cpp.FLAG_LOSSLESS) == lossless
    assert np.array_equal(codec.decode(data).raster.pixels, sample(8, 3)) == lossless


@pytest.mark.parametrize("spelling", ["fast", "FAST", "Fast"])
def test_preset_names_take_any_case(tmp_path, spelling):
    write_real(tmp_path / "in.npy", sample(8, 3), 8)
    assert main(["encode", str(tmp_path / "in.npy"), str(tmp_path / "x.quo2"), "--preset", spelling]) == 0
    expected, _ = codec.encode(codec.as_raster(sample(8, 3)), preset="Fast")
    assert (tmp_path / "x.quo2").read_bytes() == expected


def test_version(capsys):
    with pytest.raises(SystemExit) as done:
        main(["--version"])
    assert (done.value.code, capsys.readouterr().out) == (0, f"quor2 {quor2.__version__}\n")


# --- standard input and output ------------------------------------------------

@pytest.fixture
def stream_files(tmp_path):
    """in.npy, a lossy x.quo2 of it, and what the commands write of them to
    files, to compare with what they write to standard output."""
    write_real(tmp_path / "in.npy", sample(8, 3), 8)
    for args in (["encode", "in.npy", "ref.quo2"], ["encode", "in.npy", "x.quo2", "--quality", "3"],
                 ["decode", "x.quo2", "ref.npy"], ["info", "x.quo2", "--map", "ref-map.png"],
                 ["compare", "in.npy", "x.quo2", "--diff", "ref-diff.png"]):
        assert main([str(tmp_path / name) if "." in name else name for name in args]) == 0
    return tmp_path


EARLIER = b"earlier lines of the log\n"


# The data alone on standard output, however it is named, and every report
# on standard error; stdout "log" starts as a file with lines in it, opened
# for appending (`>> log`).
@pytest.mark.parametrize(
    ("args", "stdout", "expected", "report"),
    [
        (["encode", "in.npy", "/dev/stdout"], "log", "ref.quo2", "/dev/stdout: "),
        (["encode", "in.npy", "-"], "pipe", "ref.quo2", "/dev/stdout: "),
        (["encode", "in.npy", "/dev/stdout"], "pipe", "ref.quo2", "/dev/stdout: "),
        (["decode", "x.quo2", "-", "--format", "npy"], "pipe", "ref.npy", "/dev/stdout: 40 x 24, 3 channels"),
        (["decode", "x.quo2", "/dev/stdout", "--format", "npy"], "log", "ref.npy", "/dev/stdout: 40 x 24"),
        (["info", "x.quo2", "--map", "-"], "pipe", "ref-map.png", "file       x.quo2 ("),
        (["compare", "in.npy", "x.quo2", "--diff", "-"], "pipe", "ref-diff.png", "mse            "),
    ],
)
def test_standard_output_carries_the_data_alone(stream_files, args, stdout, expected, report):
    log = stream_files / "log"
    log.write_bytes(EARLIER)
    with log.open("ab") as appending:
        done = run_tool(args, stream_files, text=False, stdout=appending if stdout == "log" else subprocess.PIPE,
                        stderr=subprocess.PIPE)
    assert done.returncode == 0, done.stderr
    data = (stream_files / expected).read_bytes()
    assert (log.read_bytes() if stdout == "log" else done.stdout) == (EARLIER if stdout == "log" else b"") + data
    assert done.stderr.decode().startswith(report)


@pytest.mark.parametrize(
    ("args", "stdin", "output", "expected"),
    [
        (["encode", "-", "out.quo2"], "in.npy", "out.quo2", "ref.quo2"),
        (["decode", "-", "out.npy"], "x.quo2", "out.npy", "ref.npy"),
        (["compare", "-", "x.quo2", "--diff", "out.png"], "in.npy", "out.png", "ref-diff.png"),
        (["check", "-"], "x.quo2", None, "/dev/stdin: ok (1 tiles)\n"),
    ],
)
@pytest.mark.parametrize("kind", ["file", "pipe"])
def test_a_dash_reads_standard_input(stream_files, args, stdin, output, expected, kind):
    source = (stream_files / stdin).read_bytes()
    if kind == "file":
        with (stream_files / stdin).open("rb") as given:
            done = run_tool(args, stream_files, stdin=given, capture_output=True)
    else:
        done = run_tool(args, stream_files, input=source, text=False, capture_output=True)
    assert done.returncode == 0, done.stderr
    if output is None:
        assert done.stdout in (expected, expected.encode())
    else:
        assert (stream_files / output).read_bytes() == (stream_files / expected).read_bytes()


@pytest.mark.parametrize("region", [[], ["--region", "5,3,20,10"]], ids=["whole", "region"])
def test_decode_to_quo2_stores_the_decoded_samples_exactly(tmp_path, region):
    lossy = codec.encode(codec.as_raster(sample(8, 3)), quality=2, codec="wavelet", tile_size=16,
                         metadata=b"notes")[0]
    (tmp_path / "x.quo2").write_bytes(lossy)
    assert main(["decode", str(tmp_path / "x.quo2"), str(tmp_path / "copy.quo2"), *region]) == 0
    decoded = codec.decode(lossy, roi=tuple(int(n) for n in region[1].split(",")) if region else None)
    copy = (tmp_path / "copy.quo2").read_bytes()
    info = codec.inspect(copy)
    assert (info.flags & quor_v2_cpp.FLAG_LOSSLESS, info.tile_size, info.metadata) == (
        quor_v2_cpp.FLAG_LOSSLESS, 16, b"notes")
    np.testing.assert_array_equal(codec.decode(copy).raster.pixels, decoded.raster.pixels)


@pytest.mark.parametrize(
    ("args", "output", "given"),
    [
        (["decode", "x.quo2", "x.quo2"], "x.quo2", "x.quo2"),
        (["decode", "x.quo2", "link.quo2"], "link.quo2", "x.quo2"),
        (["decode", "link.quo2", "x.quo2"], "x.quo2", "link.quo2"),
        (["decode", "x.quo2", "hard.quo2", "--region", "0,0,8,8"], "hard.quo2", "x.quo2"),
        (["encode", "x.quo2", "x.quo2"], "x.quo2", "x.quo2"),
        (["info", "container.png", "--map", "container.png"], "container.png", "container.png"),
        (["compare", "in.png", "x.quo2", "--diff", "in.png"], "in.png", "in.png"),
    ],
)
def test_an_output_that_is_an_input_is_refused(tmp_path, capsys, monkeypatch, args, output, given):
    monkeypatch.chdir(tmp_path)
    write_real(tmp_path / "in.png", sample(8, 3), 8)
    Path("x.quo2").write_bytes(codec.encode(codec.as_raster(sample(8, 3)), quality=3, tile_size=16)[0])
    Path("container.png").write_bytes(Path("x.quo2").read_bytes())
    Path("link.quo2").symlink_to("x.quo2")
    os.link("x.quo2", "hard.quo2")
    before = {name: Path(name).read_bytes() for name in os.listdir()}
    assert main(args) == 1
    assert capsys.readouterr().err == f"quor2: error: cannot write {output}: it is the input {given} itself\n"
    assert {name: Path(name).read_bytes() for name in os.listdir()} == before


# --- write errors on real file systems ------------------------------------------

@pytest.fixture(params=["full", "read-only"])
def small_disk(request, tmp_path):
    """A 16 KiB tmpfs at tmp_path/disk, empty (and so soon full) or mounted
    read-only, and the reason its writes fail with."""
    disk = tmp_path / "disk"
    disk.mkdir()
    options = "size=16k" + (",ro" if request.param == "read-only" else "")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(disk)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here (needs root): {mounted.stderr.decode().strip()}")
    try:
        yield disk, os.strerror(errno.ENOSPC if request.param == "full" else errno.EROFS)
    finally:
        subprocess.run(["umount", str(disk)], check=True)


@pytest.mark.parametrize(
    "args",
    [
        ["encode", "in.npy", "disk/out.quo2"],
        *[["decode", "x.quo2", f"disk/out{suffix}"] for suffix in (".png", ".tif", ".npy", ".pam", ".quo2")],
        ["decode", "x.quo2", "disk/out", "--format", "tif"],
        ["info", "x.quo2", "--map", "disk/map.png"],
        ["compare", "in.npy", "noise.npy", "--diff", "disk/diff.png"],
        ["pyramid", "in.npy", "disk/out.zarr", "--tile-size", "16", "--chunk", "32", "--no-progress"],
    ],
    ids=lambda args: " ".join(args[:1] + [a for a in args[1:] if a.startswith("disk/")]),
)
def test_a_full_or_read_only_disk_is_named_by_the_users_path(tmp_path, capsys, monkeypatch, small_disk, args):
    monkeypatch.chdir(tmp_path)
    disk, reason = small_disk
    write_real(tmp_path / "in.npy", photo_like(160, 120, 3, 8), 8)
    write_real(tmp_path / "noise.npy", photo_like(160, 120, 3, 8, seed=1), 8)  # a heat map that does not fit
    Path("x.quo2").write_bytes(codec.encode(codec.as_raster(photo_like(160, 120, 3, 8)), quality=9)[0])
    assert main(args) == 1
    output = next(a for a in args if a.startswith("disk/"))
    assert capsys.readouterr().err == f"quor2: error: {output}: {reason}\n"
    assert os.listdir(disk) == []


# Without root: a device that is always full, and a process whose files may
# not grow beyond 16 KiB (RLIMIT_FSIZE), which NumPy's writers (.npy, TIFF)
# meet halfway through.
@pytest.mark.parametrize(
    ("args", "limit", "reason"),
    [
        (["encode", "in.npy", "/dev/full"], None, errno.ENOSPC),
        (["decode", "x.quo2", "/dev/full", "--format", "npy"], None, errno.ENOSPC),
        (["decode", "x.quo2", "/dev/full", "--format", "tif"], None, errno.ENOSPC),
        (["decode", "x.quo2", "out.npy"], 1 << 14, errno.EFBIG),
        (["decode", "x.quo2", "out.tif"], 1 << 14, errno.EFBIG),
        (["encode", "in.npy", "out.quo2"], 1 << 14, errno.EFBIG),
    ],
)
def test_a_write_that_stops_short_names_the_path_and_the_reason(tmp_path, args, limit, reason):
    import resource

    write_real(tmp_path / "in.npy", photo_like(160, 120, 3, 8), 8)
    (tmp_path / "x.quo2").write_bytes(codec.encode(codec.as_raster(photo_like(160, 120, 3, 8)), quality=9)[0])
    before = sorted(os.listdir(tmp_path))

    def limited():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    done = run_tool(args, tmp_path, capture_output=True, preexec_fn=limited)
    output = args[2]
    assert (done.returncode, done.stderr) == (1, f"quor2: error: {output}: {os.strerror(reason)}\n")
    assert sorted(os.listdir(tmp_path)) == before


# --- Ctrl-C and SIGTERM in a process of its own ---------------------------------

# The tool as its console script runs it, with the first import of `module`
# held until a signal ends it: a moment of start-up the test can wait for.
HELD_IMPORT = """
import os, sys, time

class Hold:
    def find_spec(self, name, path=None, target=None):
        if name == {module!r}:
            sys.meta_path.remove(self)
            os.write(1, b"importing {module}\\n")
            time.sleep(60)

sys.meta_path.insert(0, Hold())
from quor2.cli import main
sys.exit(main())
"""


@pytest.fixture(scope="module")
def big_image(tmp_path_factory):
    """An image whose lossy coding at the Extreme preset takes a second or
    more, and whose container fills a pipe many times over."""
    return write_real(tmp_path_factory.mktemp("big") / "big.npy", photo_like(2048, 1536, 3, 8), 8)


def start_tool(args, folder, held_import=None, **streams):
    """The tool as a process of its own, with Ctrl-C reaching it even when
    this test runs with SIGINT ignored (a background job)."""
    code = ["-c", HELD_IMPORT.format(module=held_import)] if held_import else ["-m", "quor2.cli"]
    return subprocess.Popen([sys.executable, *code, *args], cwd=folder, env=tool_environment(),
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL), **streams)


def wait_for(process, ready, what, seconds=60):
    """Polls `ready` until it gives something other than None, which it
    returns; the moments below are waited for, never guessed."""
    for _ in range(int(seconds / 0.02)):
        found = ready()
        if found is not None:
            return found
        assert process.poll() is None, f"the tool ended ({process.returncode}) before {what}"
        time.sleep(0.02)
    raise AssertionError(f"never saw {what}")


def opened(path, flags):
    """A descriptor of the FIFO `path`, or None while its other end is not open."""
    try:
        return os.open(path, flags | os.O_NONBLOCK)
    except OSError as error:
        if error.errno != errno.ENXIO:
            raise
        return None


def at_start_up(folder, args):
    process = start_tool(args, folder, held_import="numpy", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout.readline() == b"importing numpy\n"
    return process, process.stderr


def reading_a_pipe(folder, args):
    process = start_tool(args, folder, stderr=subprocess.PIPE)
    writer = wait_for(process, lambda: opened(folder / "in.fifo", os.O_WRONLY), "the tool opened its input")
    process.finalizers = [lambda: os.close(writer)]
    return process, process.stderr


def coding(folder, args):
    """The encode on a terminal, which shows its progress bar once the codec runs."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))  # tqdm draws in its columns
    process = start_tool(args, folder, stderr=terminal)
    os.close(terminal)
    seen = b""
    while b"%" not in seen:
        seen += os.read(controller, 4096)
    process.finalizers = [lambda: os.close(controller)]
    return process, Terminal(controller, seen)


def writing_a_pipe(folder, args):
    process = start_tool(args, folder, stderr=subprocess.PIPE)
    reader = os.open(folder / "out.fifo", os.O_RDONLY | os.O_NONBLOCK)
    process.finalizers = [lambda: os.close(reader)]

    def first_bytes():
        try:
            return os.read(reader, 4) or None  # b"": no writer yet
        except BlockingIOError:
            return None

    assert wait_for(process, first_bytes, "the container's first bytes") == b"QUO2"  # the rest does not fit
    return process, process.stderr


def building_a_pyramid(folder, args):
    process = start_tool(args, folder, stderr=subprocess.PIPE)
    wait_for(process, lambda: next(folder.glob(".out.zarr.*.part/0/c/0/*"), None), "the first chunk written")
    return process, process.stderr


def serving(folder, args):
    process = start_tool(args, folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout.readline().startswith(b"viewing ")
    return process, process.stderr


class Terminal:
    """What the tool wrote to its terminal, read to the end."""

    def __init__(self, controller, seen):
        self.controller, self.seen = controller, seen

    def read(self):
        while True:
            try:
                chunk = os.read(self.controller, 4096)
            except OSError:  # EIO: the tool has gone
                break
            if not chunk:
                break
            self.seen += chunk
        return self.seen.replace(b"\r\n", b"\n")


@pytest.mark.parametrize(
    ("moment", "args"),
    [
        (at_start_up, ["encode", "in.npy", "out.quo2"]),
        (reading_a_pipe, ["encode", "in.fifo", "out.quo2"]),
        (coding, ["encode", "big.npy", "out.quo2", "--preset", "extreme", "--quality", "5", "--threads", "1"]),
        (writing_a_pipe, ["encode", "big.npy", "out.fifo", "--preset", "fast"]),
        (building_a_pyramid, ["pyramid", "big.npy", "out.zarr", "--tile-size", "16", "--chunk", "64",
                              "--no-progress"]),
        (serving, ["view", "x.quo2", "--no-browser"]),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
@pytest.mark.parametrize(("signum", "status", "line"), [(signal.SIGINT, 130, b"quor2: cancelled\n"),
                                                        (signal.SIGTERM, 143, b"quor2: terminated\n")],
                         ids=["SIGINT", "SIGTERM"])
def test_a_signal_at_any_moment_ends_with_one_line_and_leaves_nothing(tmp_path, big_image, moment, args, signum,
                                                                      status, line):
    write_real(tmp_path / "in.npy", sample(8, 3), 8)
    (tmp_path / "big.npy").symlink_to(big_image)
    (tmp_path / "x.quo2").write_bytes(encoded_sample())
    for name in ("in.fifo", "out.fifo"):
        os.mkfifo(tmp_path / name)
    before = sorted(os.listdir(tmp_path))
    process, stderr = moment(tmp_path, args)
    try:
        process.send_signal(signum)
        assert process.wait(timeout=60) == status
        text = stderr.read()
    finally:
        process.kill()
        for finalize in getattr(process, "finalizers", []):
            finalize()
        for stream in (process.stdout, process.stderr):
            if stream:
                stream.close()
    assert text.endswith(line) and b"Traceback" not in text
    if moment is not coding:
        assert text == line
    assert sorted(os.listdir(tmp_path)) == before  # nothing half written, no temporary file or folder
