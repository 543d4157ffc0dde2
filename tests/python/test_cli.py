"""The quor2 tool end to end on small images, in process through main()."""

import io
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

import quor_v2_cpp
from quor2_cli import images, run
from quor2_cli.cli import main

WIDTH, HEIGHT = 40, 24  # 3 x 2 tiles of 16, the last column partly outside


def sample(dtype, channels, seed=0):
    rng = np.random.default_rng(seed)
    peak = np.iinfo(dtype).max
    ramp = np.linspace(0, peak, WIDTH * HEIGHT * channels).reshape(HEIGHT, WIDTH, channels)
    noise = rng.integers(0, peak // 16 + 1, ramp.shape)
    return np.minimum(ramp + noise, peak).astype(dtype)


def save(path, pixels):
    """Writes a test image with the libraries themselves."""
    flat = pixels[:, :, 0] if pixels.shape[2] == 1 else pixels
    if path.suffix == ".png":
        Image.fromarray(flat).save(path)
    elif path.suffix == ".tif":
        tifffile.imwrite(path, flat, photometric="rgb" if pixels.shape[2] in (3, 4) else "minisblack",
                         planarconfig="contig" if pixels.shape[2] > 1 else None)
    else:
        np.save(path, pixels)
    return path


def encoded_sample():
    return quor_v2_cpp.encode_image(
        pixels=sample(np.uint8, 3), width=WIDTH, height=HEIGHT, channels=3, bit_depth=8,
        quality=10, lossless=True, preset="Fast", codec="auto", tile_size=16)[0]


def load(path):
    if path.suffix == ".png":
        array = np.asarray(Image.open(path))
    elif path.suffix == ".tif":
        array = tifffile.imread(path)
    else:
        array = np.load(path)
    return array.reshape(array.shape[0], array.shape[1], -1)


@pytest.mark.parametrize(
    ("source", "target", "dtype", "channels"),
    [
        (".png", ".png", np.uint8, 3),
        (".png", ".tif", np.uint8, 1),
        (".png", ".npy", np.uint8, 4),
        (".png", ".png", np.uint16, 1),
        (".tif", ".tif", np.uint8, 4),
        (".tif", ".npy", np.uint16, 3),
        (".tif", ".png", np.uint16, 1),
        (".npy", ".tif", np.uint16, 5),
        (".npy", ".npy", np.uint8, 2),
    ],
)
def test_lossless_round_trip(tmp_path, source, target, dtype, channels):
    pixels = sample(dtype, channels)
    original = save(tmp_path / f"in{source}", pixels)
    assert main(["encode", str(original), str(tmp_path / "x.quo2"), "--lossless"]) == 0
    assert main(["decode", str(tmp_path / "x.quo2"), str(tmp_path / f"out{target}")]) == 0
    decoded = load(tmp_path / f"out{target}")
    assert decoded.dtype == dtype
    np.testing.assert_array_equal(decoded, pixels)


def test_encode_passes_every_option(tmp_path):
    save(tmp_path / "in.npy", sample(np.uint16, 1) >> 6)
    (tmp_path / "meta.bin").write_bytes(b"\x00exif\xff")
    assert main(["encode", str(tmp_path / "in.npy"), str(tmp_path / "x.quo2"), "--lossless",
                 "--preset", "Fast", "--codec", "raw", "--tile-size", "16", "--threads", "1",
                 "--bit-depth", "10", "--metadata", str(tmp_path / "meta.bin")]) == 0
    info = quor_v2_cpp.inspect_container((tmp_path / "x.quo2").read_bytes())
    assert (info["bit_depth"], info["tile_size"], info["flags"], info["metadata"]) == (
        10, 16, 1, b"\x00exif\xff")
    assert [e[4] for e in info["entries"]] == [0] * 6


def test_lossy_quality_is_measured_by_compare(tmp_path, capsys):
    original = save(tmp_path / "in.png", sample(np.uint8, 1))
    assert main(["encode", str(original), str(tmp_path / "x.quo2"), "--quality", "1",
                 "--codec", "wavelet"]) == 0
    capsys.readouterr()
    assert main(["compare", str(original), str(tmp_path / "x.quo2")]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split()[0] == "mse" and float(lines[0].split()[1]) > 0
    assert lines[2].startswith("psnr") and lines[2].endswith(" dB")


def test_roi_decode(tmp_path):
    pixels = sample(np.uint8, 3)
    save(tmp_path / "in.npy", pixels)
    main(["encode", str(tmp_path / "in.npy"), str(tmp_path / "x.quo2"), "--lossless",
          "--tile-size", "16"])
    assert main(["decode", str(tmp_path / "x.quo2"), str(tmp_path / "roi.npy"),
                 "--roi", "5,3,20,10", "--threads", "2"]) == 0
    np.testing.assert_array_equal(np.load(tmp_path / "roi.npy"), pixels[3:13, 5:25])


@pytest.mark.parametrize(("codec", "colour"), [("raw", (150, 150, 150)), ("predictive", (66, 133, 244))])
def test_info_reports_header_tiles_and_map(tmp_path, capsys, codec, colour):
    save(tmp_path / "in.npy", sample(np.uint8, 3))
    (tmp_path / "meta.bin").write_bytes(b"12345")
    main(["encode", str(tmp_path / "in.npy"), str(tmp_path / "x.quo2"), "--lossless",
          "--codec", codec, "--tile-size", "16", "--metadata", str(tmp_path / "meta.bin")])
    capsys.readouterr()
    assert main(["info", str(tmp_path / "x.quo2"), "--map", str(tmp_path / "map.png")]) == 0
    lines = capsys.readouterr().out.splitlines()
    counts = {name: 6 if name == codec else 0 for name in ("raw", "predictive", "palette", "wavelet")}
    assert lines[1:5] == [
        "image      40 x 24, 3 channels, 8-bit",
        "flags      0x03 (lossless, colour decorrelated)",
        "tile size  16 (3 x 2 = 6 tiles)",
        "tiles      " + ", ".join(f"{name} {n}" for name, n in counts.items()),
    ]
    assert lines[7] == "metadata   5 bytes"
    picture = Image.open(tmp_path / "map.png")
    assert picture.height == HEIGHT + 22 and picture.getpixel((1, 1)) == colour
    assert picture.getpixel((16, 1)) == tuple(c // 2 for c in colour)  # outline of the next tile


@pytest.mark.parametrize(
    ("change", "expected"),
    [
        (0, ["mse            0", "maximum error  0", "psnr           inf (identical)"]),
        (1, ["mse            1", "maximum error  1", "psnr           48.13 dB"]),
    ],
)
def test_compare_output_and_heat_map(tmp_path, capsys, change, expected):
    pixels = sample(np.uint8, 3) // 2
    save(tmp_path / "a.png", pixels)
    save(tmp_path / "b.tif", pixels + change)
    assert main(["compare", str(tmp_path / "a.png"), str(tmp_path / "b.tif"),
                 "--diff", str(tmp_path / "diff.png")]) == 0
    assert capsys.readouterr().out.splitlines()[:3] == expected
    heat = np.asarray(Image.open(tmp_path / "diff.png").convert("RGB"))[:HEIGHT, :WIDTH]
    assert np.all(heat == (255 if change else 0))  # one error level: all at the top, or none


def write_16bit_rgb_container(tmp_path):
    save(tmp_path / "in.npy", sample(np.uint16, 3))
    main(["encode", str(tmp_path / "in.npy"), str(tmp_path / "x.quo2"), "--lossless"])
    return "x.quo2"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["encode", "junk.bin", "out.quo2"], "cannot read junk.bin: not a PNG, TIFF or .npy image"),
        (["encode", "missing.png", "out.quo2"], "missing.png: No such file or directory"),
        (["decode", "junk.bin", "out.png"], "not a supported QUO2 container"),
        (["info", "junk.bin"], "not a supported QUO2 container"),
        (["decode", "x.quo2", "out.jpg"], "cannot write out.jpg: unknown image format (use .png, .tif, .tiff or .npy)"),
        (["decode", "x.quo2", "out.png"],
         "cannot write out.png: Pillow writes 16-bit PNG for one channel only; use .tif or .npy"),
        (["decode", "x.quo2", "out.npy", "--roi", "30,0,20,4"], "ROI is outside image"),
        (["encode", "in.npy", "out.quo2", "--bit-depth", "8"], "--bit-depth 8 does not fit 16-bit samples"),
        (["compare", "in.npy", "junk.bin"], "cannot read junk.bin: not a PNG, TIFF or .npy image"),
        (["info", "x.quo2", "--map", "out.jpg"], "cannot write out.jpg: pictures are written as .png"),
    ],
)
def test_errors_are_one_line_and_write_nothing(tmp_path, capsys, monkeypatch, args, message):
    monkeypatch.chdir(tmp_path)
    Path("junk.bin").write_bytes(b"not an image at all")
    write_16bit_rgb_container(tmp_path)
    before = sorted(os.listdir())
    capsys.readouterr()
    assert main(args) == 1
    assert capsys.readouterr().err == f"quor2: error: {message}\n"
    assert sorted(os.listdir()) == before


def test_usage_error_is_one_line(capsys):
    with pytest.raises(SystemExit) as stopped:
        main(["encode", "a.png", "b.quo2", "--quality", "11"])
    assert stopped.value.code == 2
    assert capsys.readouterr().err == (
        "quor2 encode: error: argument --quality: must be an integer from 1 to 10, not '11'\n")


def run_tool(args, folder, **streams):
    """Runs `python -m quor2_cli` as a process of its own."""
    paths = [str(Path(images.__file__).parents[1]), str(Path(quor_v2_cpp.__file__).parent)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    return subprocess.run([sys.executable, "-m", "quor2_cli", *args], cwd=folder, env=env,
                          text=True, timeout=60, **streams)


def test_entry_point_reports_without_traceback(tmp_path):
    (tmp_path / "junk.bin").write_bytes(b"QUO2 but truncated")
    done = run_tool(["decode", "junk.bin", "out.png"], tmp_path, capture_output=True)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "quor2: error: not a supported QUO2 container\n"
    assert not (tmp_path / "out.png").exists()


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


@pytest.mark.parametrize(
    ("moment", "args"),
    [
        ("while coding", ["encode", "in.npy", "out.quo2"]),
        ("while coding", ["decode", "x.quo2", "out.npy"]),
        ("while writing", ["decode", "x.quo2", "out.tif"]),
    ],
)
def test_ctrl_c_cancels_and_leaves_no_file(tmp_path, capsys, monkeypatch, moment, args):
    tokens = []

    def update(self, token):
        tokens.append(token)
        if moment == "while coding":
            interrupt()

    def imwrite(file, *args, **kwargs):
        file.write(b"II*\0partial")
        interrupt()

    monkeypatch.setattr(run.Progress, "update", update)
    monkeypatch.setattr(images.tifffile, "imwrite", imwrite)
    save(tmp_path / "in.npy", sample(np.uint8, 3))
    (tmp_path / "x.quo2").write_bytes(encoded_sample())
    before = sorted(os.listdir(tmp_path))
    assert main([args[0]] + [str(tmp_path / a) for a in args[1:]]) == 130
    assert capsys.readouterr().err == "quor2: cancelled\n"
    assert sorted(os.listdir(tmp_path)) == before
    assert [t.cancelled for t in tokens[:1]] == [moment == "while coding"]


def test_progress_bar_draws_the_token_on_a_terminal():
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    token = quor_v2_cpp.OperationToken()
    quor_v2_cpp.encode_image(pixels=sample(np.uint8, 1), width=WIDTH, height=HEIGHT, channels=1,
                             bit_depth=8, quality=10, lossless=True, preset="Fast", codec="raw",
                             tile_size=16, token=token)
    for stream, expected in ((Terminal(), "\rcontainer [" + "#" * 30 + "] 100%  6/6 tiles\r\x1b[K"),
                             (io.StringIO(), "")):
        bar = run.Progress(stream)
        bar.update(token)
        bar.close()
        assert stream.getvalue() == expected
