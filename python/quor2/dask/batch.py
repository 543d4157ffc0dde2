"""Many image files to many .quo2 files, one Dask task per file."""

from __future__ import annotations

import logging
import os
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from distributed import Client, as_completed

from quor2 import codec
from quor2.dask.cluster import client_or_local
from quor2.io import atomic_output, read_image
from quor2.options import encode_options

log = logging.getLogger("quor2.dask")

SUFFIX = ".quo2"


@dataclass(frozen=True)
class FileResult:
    """One input file: what was written, or why nothing was."""

    input: str
    output: str
    bytes_in: int = 0  # the input file's size
    bytes_out: int = 0
    pixel_bytes: int = 0  # the decoded samples, the measure of encoding work
    seconds: float = 0.0  # spent in the task, reading and writing included
    error: str | None = None

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclass(frozen=True)
class Summary:
    files: int
    bytes_in: int
    bytes_out: int
    pixel_bytes: int
    wall_seconds: float
    failures: list[tuple[str, str]] = field(default_factory=list)  # (input, reason)
    results: list[FileResult] = field(default_factory=list)  # in input order


Progress = Callable[[FileResult, int, int], None]


def encode_files(
    inputs: Iterable[str | os.PathLike[str]],
    out_dir: str | os.PathLike[str],
    *,
    client: Client | None = None,
    progress: Progress | None = None,
    **options: Any,
) -> Summary:
    """Encodes each image file (any that quor2.io reads) into `out_dir`/<stem>.quo2.

    Runs on `client`, or on a local cluster started for this call. Every
    worker must see the inputs and `out_dir` under the same paths. A file
    that fails is reported in the summary and leaves no output behind; the
    others go on. `progress(result, done, total)` is called on the caller's
    thread as each file finishes; without it each file is logged at INFO
    level on the "quor2.dask" logger. `options` are encode_image's keyword
    arguments (quality, lossless, preset, codec, tile_size, threads,
    metadata, synchronous); the bit depth is the file's own.
    """
    options = encode_options(options)
    pairs = _output_paths(inputs, Path(out_dir))
    Path(out_dir).mkdir(parents=True, exist_ok=True)
    report = progress or _log_progress
    start = time.perf_counter()
    results: dict[str, FileResult] = {}
    with client_or_local(client) as active:
        futures = {
            active.submit(convert_file, source, target, options, pure=False): (source, target)
            for source, target in pairs
        }
        for future in as_completed(futures):
            source, target = futures[future]
            results[source] = _result_of(future, source, target)
            report(results[source], len(results), len(pairs))
    ordered = [results[source] for source, _ in pairs]
    return Summary(
        files=len(ordered),
        bytes_in=sum(r.bytes_in for r in ordered),
        bytes_out=sum(r.bytes_out for r in ordered),
        pixel_bytes=sum(r.pixel_bytes for r in ordered),
        wall_seconds=time.perf_counter() - start,
        failures=[(r.input, r.error) for r in ordered if r.error is not None],
        results=ordered,
    )


def _output_paths(inputs: Iterable[str | os.PathLike[str]], out_dir: Path) -> list[tuple[str, str]]:
    # Absolute paths, since a worker's working directory need not be ours.
    # Two inputs that share a stem would race for one output file.
    pairs: list[tuple[str, str]] = []
    claimed: dict[str, str] = {}
    for path in inputs:
        source = os.path.abspath(path)
        target = os.path.abspath(out_dir / (Path(source).stem + SUFFIX))
        if target in claimed:
            raise ValueError(f"{claimed[target]} and {source} would both be written to {target}")
        claimed[target] = source
        pairs.append((source, target))
    return pairs


def _result_of(future: Any, source: str, target: str) -> FileResult:
    # convert_file reports its own failures; this catches what happens around
    # it, such as a worker that died while holding the task.
    try:
        result: FileResult = future.result()
        return result
    except Exception as error:
        return FileResult(source, target, error=_reason(error))


def convert_file(source: str, target: str, options: dict[str, Any]) -> FileResult:
    """The task: read, encode, write under a temporary name, rename."""
    start = time.perf_counter()
    try:
        bytes_in = os.path.getsize(source)
        raster = read_image(source)
        data, _ = codec.encode(raster, **options)
        with atomic_output(target) as f:
            f.write(data)
    except Exception as error:
        return FileResult(source, target, seconds=time.perf_counter() - start, error=_reason(error))
    return FileResult(source, target, bytes_in, len(data), raster.pixels.nbytes,
                      time.perf_counter() - start)


def _reason(error: BaseException) -> str:
    return str(error) or type(error).__name__


def _log_progress(result: FileResult, done: int, total: int) -> None:
    if result.ok:
        log.info("[%d/%d] %s -> %s: %d bytes in %.2f s",
                 done, total, result.input, result.output, result.bytes_out, result.seconds)
    else:
        log.warning("[%d/%d] %s failed: %s", done, total, result.input, result.error)
