"""Whole-file save and load."""

import os

import pytest

import quor_cpp as q


@pytest.mark.parametrize(
    "data",
    [b"", bytes(range(256)), b"\x00" * 10 + b"\xff" * 10, os.urandom(1 << 20)],
    ids=["empty", "all-bytes", "zeros-and-high", "1MiB"],
)
def test_round_trip(tmp_path, data):
    path = str(tmp_path / "f.bin")
    q.c_save_file(path, data)
    assert (tmp_path / "f.bin").read_bytes() == data
    assert q.c_load_file(path) == data


@pytest.mark.parametrize("data", [b"", b"new"])
def test_save_truncates_a_longer_file(tmp_path, data):
    path = tmp_path / "f.bin"
    path.write_bytes(b"old contents that are longer")
    q.c_save_file(str(path), data)
    assert path.read_bytes() == data


def test_save_writes_through_a_symlink(tmp_path):
    real = tmp_path / "real.bin"
    real.write_bytes(b"before")
    link = tmp_path / "link.bin"
    link.symlink_to(real)
    q.c_save_file(str(link), b"after")
    assert link.is_symlink()
    assert real.read_bytes() == b"after"


def test_missing_directory_fails_to_open(tmp_path):
    path = str(tmp_path / "missing" / "f.bin")
    with pytest.raises(RuntimeError) as info:
        q.c_save_file(path, b"x")
    assert str(info.value) == "Could not open file for writing."
    with pytest.raises(RuntimeError) as info:
        q.c_load_file(path)
    assert str(info.value) == "Could not open file for reading."


def test_directory_cannot_be_saved_over(tmp_path):
    with pytest.raises(RuntimeError) as info:
        q.c_save_file(str(tmp_path), b"x")
    assert str(info.value) == "Could not open file for writing."
    assert tmp_path.is_dir()


# /dev/full accepts the open and fails every write with ENOSPC: a small write
# fails when the stream is flushed at close, a large one at the write itself.
@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("size", [1, 1 << 20], ids=["at-close", "at-write"])
def test_failed_write_is_reported(size):
    with pytest.raises(RuntimeError) as info:
        q.c_save_file("/dev/full", b"x" * size)
    assert str(info.value) == "File write error."
