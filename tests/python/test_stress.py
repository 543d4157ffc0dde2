"""Load from many Python threads at once.

Short by default (part of the normal test run); QUOR_STRESS=long (or
`make stress`) runs many more calls and adds the memory check. Every call
must return exactly what a single-threaded run returns, or the cancellation
error when a token says so; no call may hang, and the process's resident
memory must not grow over thousands of calls.
"""
import gc
import os
import random
import resource
import threading
import time

import pytest

import quor_v2_cpp as q
from conftest import ramp

LONG = os.environ.get("QUOR_STRESS") == "long"
CALLERS = 8 if LONG else 4
CALLS = 500 if LONG else 20  # per caller
DEADLINE = 900 if LONG else 120  # seconds for a whole test; passing it means a hang
CANCELLED = "operation cancelled"


class Case:
    """One encode setting with its single-threaded results as reference."""

    def __init__(self, width, height, channels, bit_depth, lossless, preset, codec, tile, roi):
        self.image = ramp(width, height, channels, bit_depth, noise=9, seed=width).tobytes()
        self.args = (width, height, channels, bit_depth, 7, lossless, preset, codec, tile)
        self.roi = roi
        self.container, _ = q.encode_image(self.image, *self.args, synchronous=True)
        self.decoded = q.decode_image(self.container, synchronous=True)["pixels"]
        self.region = q.decode_image(self.container, roi=roi, synchronous=True)["pixels"]
        if lossless:
            assert self.decoded == self.image

    def encode(self, threads, synchronous, token=None):
        return q.encode_image(self.image, *self.args, threads=threads, synchronous=synchronous,
                              token=token)[0]


@pytest.fixture(scope="module")
def cases():
    return [
        Case(160, 120, 3, 8, False, "Balanced", "auto", 32, (17, 5, 100, 90)),
        Case(96, 96, 1, 16, True, "Fast", "predictive", 16, (0, 80, 96, 16)),
        Case(120, 64, 4, 8, True, "Extreme", "auto", 64, (64, 0, 56, 64)),
        Case(64, 64, 2, 10, True, "Balanced", "palette", 16, (63, 63, 1, 1)),
        Case(512, 512, 1, 8, True, "Fast", "wavelet", 16, (100, 100, 300, 50)),
    ]


def run_callers(work, count=CALLERS):
    """Runs work(i) on `count` daemon threads; a thread still running at the
    deadline is a hang. Re-raises the first failure of any thread."""
    errors = []

    def guarded(i):
        try:
            work(i)
        except BaseException as error:  # reported on the main thread
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    end = time.monotonic() + DEADLINE
    for t in threads:
        t.join(max(0.0, end - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "a call did not return before the deadline"
    if errors:
        raise errors[0]


def one_call(case, rng, token=None):
    """A random operation on `case`; returns its result and the expected one."""
    threads = rng.choice([0, 1, 2, 3, 8])
    synchronous = rng.random() < 0.3
    kind = rng.randrange(3)
    if kind == 0:
        return case.encode(threads, synchronous, token), case.container
    roi = case.roi if kind == 2 else None
    out = q.decode_image(case.container, roi=roi, threads=threads, synchronous=synchronous, token=token)
    return out["pixels"], case.region if roi else case.decoded


def test_concurrent_calls_match_single_threaded(cases):
    def work(i):
        rng = random.Random(i)
        for _ in range(CALLS):
            got, expected = one_call(rng.choice(cases), rng)
            assert got == expected

    run_callers(work)


def test_shared_tokens_cancelled_and_reset_at_random_moments(cases):
    tokens = [q.OperationToken() for _ in range(3)]
    stop = threading.Event()
    outcomes = {"ok": 0, "cancelled": 0}
    lock = threading.Lock()

    def chaos():
        rng = random.Random(99)
        while not stop.is_set():
            token = rng.choice(tokens)
            if rng.random() < 0.5:
                token.cancel()
            else:
                token.reset()
            assert token.stage in ("", "encode", "container", "decode")
            time.sleep(rng.random() * 0.002)

    def work(i):
        rng = random.Random(1000 + i)
        for _ in range(CALLS * 2):
            token = rng.choice(tokens)
            if rng.random() < 0.5:
                token.reset()
            try:
                got, expected = one_call(rng.choice(cases), rng, token)
            except ValueError as error:
                assert str(error) == CANCELLED
                key = "cancelled"
            else:
                assert got == expected
                key = "ok"
            with lock:
                outcomes[key] += 1

    disturber = threading.Thread(target=chaos, daemon=True)
    disturber.start()
    try:
        run_callers(work)
    finally:
        stop.set()
        disturber.join(10)
    assert not disturber.is_alive()
    assert outcomes["ok"] > 0 and outcomes["cancelled"] > 0, outcomes
    print(f"\nshared tokens: {outcomes['ok']} calls completed, {outcomes['cancelled']} cancelled")
    for token in tokens:
        token.reset()
        assert (token.cancelled, token.completed, token.total, token.stage) == (False, 0, 0, "")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


@pytest.mark.skipif(not LONG, reason="long form only (QUOR_STRESS=long)")
def test_resident_memory_does_not_grow(cases):
    rng = random.Random(7)
    damaged = bytearray(cases[0].container)
    damaged[len(damaged) // 2] ^= 0xFF
    token = q.OperationToken()

    def mixed_calls(count):
        for n in range(count):
            case = rng.choice(cases)
            if n % 10 == 0:  # failures must release what they allocated too
                with pytest.raises(ValueError):
                    q.decode_image(bytes(damaged))
            elif n % 10 == 1:
                token.cancel()
                with pytest.raises(ValueError, match=CANCELLED):
                    q.encode_image(case.image, *case.args, token=token)
                token.reset()
            else:
                got, expected = one_call(case, rng, token)
                assert got == expected

    mixed_calls(300)
    gc.collect()
    before = resident_bytes()
    calls = 4000
    mixed_calls(calls)
    gc.collect()
    after = resident_bytes()
    print(f"\nRSS over {calls} calls: {before / 2**20:.1f} MiB before, {after / 2**20:.1f} MiB after")
    assert after - before < 16 * 2**20
