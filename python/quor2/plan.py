"""What to read of a container, and in which order, without reading it:
the steps that take a container's head and then the tiles a region meets.

A reading is a generator of steps. It yields what it needs next, a `Start`
(the object's first bytes and its size) or `Ranges` (byte ranges), is sent
what arrived or has the failure thrown into it, and returns what it was
for. It does no I/O, so the same steps serve the blocking reader
(`quor2.open`, through `drive`) and the Zarr codec's partial decode on an
event loop (through `drive_async`); how the bytes travel (timeouts,
retries, pinning) is the source's business (quor2.sources, quor2.remote).

    head = drive(head_steps(name), source)              # header, then the rest of the head
    kept, pieces = drive(region_steps(name, head.parsed, roi), source)
    pixels = decoded(name, kept, pieces).raster.pixels  # decoded with the plan that chose the pieces

Failures name the source: the decoder's message after it, and bytes that
did not come back as asked fail with the message of the decoder that lacks
them ("a.quo2: truncated QUO2 index (10 of the 20 bytes at offset 26
arrived)").
"""

from __future__ import annotations

import contextlib
import operator
from collections.abc import Awaitable, Callable, Generator, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Protocol

from quor2 import codec
from quor2.codec import OperationToken, Roi
from quor2.container import HEADER_SIZE, Header, parse_header
from quor2.sources import ByteRange, WrongLength

if TYPE_CHECKING:
    from quor2.codec import RegionPlan

# Decoder messages for bytes that did not arrive, by what was being read.
NOT_QUO2, TRUNCATED_HEAD, MISSING_PAYLOAD = (
    "not a supported QUO2 container", "truncated QUO2 index", "missing QUO2 tile payload")
_ROI_LIMIT = 0xFFFFFFFF


@dataclass(frozen=True)
class Start:
    """Needs the object's first `length` bytes (fewer if it is shorter) and its size."""

    length: int


@dataclass(frozen=True)
class Ranges:
    """Needs the bytes of each range of an object of `size` bytes."""

    ranges: Sequence[ByteRange]
    size: int


Step = Start | Ranges
Steps = Generator[Step, Any, Any]
Pieces = list[tuple[int, bytes]]  # (offset, bytes) of each range read


@dataclass(frozen=True)
class Head:
    """A container's head as read: its bytes, the object's size, and the head parsed."""

    data: bytes
    size: int
    parsed: codec.ContainerHead


def head_steps(name: str, check: Callable[[Header], None] | None = None) -> Generator[Step, Any, Head]:
    """The fixed header first, then the rest of the head. `check` may
    refuse the header before the rest is read."""
    with named_errors(name, NOT_QUO2):
        first, size = yield Start(HEADER_SIZE)
        header = parse_header(first)
        if check is not None:
            check(header)
    with named_errors(name, TRUNCATED_HEAD):
        rest = min(header.head_size, size) - len(first)
        more = yield Ranges([(len(first), rest)] if rest > 0 else [], size)
        data = first + b"".join(more)
        return Head(data, size, codec.parse_head(data, size))


def region_steps(name: str, parsed: codec.ContainerHead, roi: Roi,
                 max_gap: int = 0) -> Generator[Step, Any, tuple[codec.PlannedRegion, Pieces]]:
    """The payloads of the tiles a region meets, as the merged ranges the
    native planner gives: the plan, kept, and the (offset, bytes) pieces it
    named, for decoded()."""
    with named_errors(name, MISSING_PAYLOAD):
        kept = codec.plan_kept(parsed, checked_roi(roi), max_gap)
        ranges = kept.ranges  # each read of the property builds the list anew
        fetched = yield Ranges(ranges, parsed.container_size)
    return kept, [(offset, data) for (offset, _), data in zip(ranges, fetched, strict=True)]


def plan(name: str, parsed: codec.ContainerHead, roi: Roi, max_gap: int = 0) -> RegionPlan:
    """The tiles a rectangle meets and the merged byte ranges of their payloads."""
    with named_errors(name, MISSING_PAYLOAD):
        return codec.plan_region(parsed, checked_roi(roi), max_gap)


def decoded(name: str, kept: codec.PlannedRegion, pieces: Pieces, *, threads: int = 0,
            token: OperationToken | None = None) -> codec.Decoded:
    """The region of the plan region_steps kept, decoded from the pieces it read."""
    with named_errors(name, MISSING_PAYLOAD):
        return codec.decode_planned(kept, pieces, threads=threads, token=token)


# --- driving the steps --------------------------------------------------------------

class Reads(Protocol):
    def start(self, length: int) -> tuple[bytes, int]: ...

    def read(self, ranges: Sequence[ByteRange], size: int) -> list[bytes]: ...


class AsyncReads(Protocol):
    def start(self, length: int) -> Awaitable[tuple[bytes, int]]: ...

    def read(self, ranges: Sequence[ByteRange], size: int) -> Awaitable[list[bytes]]: ...


def drive[T](steps: Generator[Step, Any, T], source: Reads) -> T:
    """Runs the steps with blocking reads from `source`."""
    step = _resume(steps, _Outcome())
    while not isinstance(step, _Finished):
        step = _resume(steps, _Outcome.of(_perform, step, source))
    return step.value


async def drive_async[T](steps: Generator[Step, Any, T], source: AsyncReads) -> T:
    """Runs the steps with reads from `source` awaited."""
    step = _resume(steps, _Outcome())
    while not isinstance(step, _Finished):
        try:
            outcome = _Outcome(await _perform(step, source))
        except Exception as error:
            outcome = _Outcome(error=error)
        step = _resume(steps, outcome)
    return step.value


def _perform(step: Step, source: Any) -> Any:
    return source.start(step.length) if isinstance(step, Start) else source.read(step.ranges, step.size)


@dataclass(frozen=True)
class _Outcome:
    """What arrived for a step, or why nothing did."""

    value: Any = None
    error: Exception | None = None

    @staticmethod
    def of(read: Callable[..., Any], *args: Any) -> _Outcome:
        try:
            return _Outcome(read(*args))
        except Exception as error:
            return _Outcome(error=error)


@dataclass(frozen=True)
class _Finished[T]:
    value: T


def _resume[T](steps: Generator[Step, Any, T], outcome: _Outcome) -> Step | _Finished[T]:
    """The next step, the failure thrown in so that the steps name it."""
    try:
        return steps.send(outcome.value) if outcome.error is None else steps.throw(outcome.error)
    except StopIteration as done:
        return _Finished(done.value)


# --- names in messages ------------------------------------------------------------------

@contextlib.contextmanager
def named_errors(name: str, missing: str) -> Iterator[None]:
    """Puts the source's name before the codec's message; bytes that did not
    come back as asked fail with `missing`, the message of the decoder that
    lacks them."""
    try:
        yield
    except WrongLength as error:
        raise ValueError(f"{name}: {missing} ({error})") from None
    except ValueError as error:
        raise ValueError(f"{name}: {error}") from None


def checked_roi(roi: Roi) -> Roi:
    """Integers the native call takes; any other rectangle is outside the image."""
    x, y, width, height = (operator.index(value) for value in roi)
    if not all(0 <= value <= _ROI_LIMIT for value in (x, y, width, height)):
        raise ValueError("ROI is outside image")
    return x, y, width, height
