import threading

import numpy as np
import pytest

import quor_v2_cpp as q
from conftest import ramp


def raw_container(width, height, tile_size, channels=1):
    pixels = np.arange(width * height * channels, dtype=np.uint32).astype(np.uint8)
    data, _ = q.encode_image(pixels, width, height, channels, 8, 8, True, "Fast", "raw", tile_size)
    return data


def state(token):
    return (token.cancelled, token.completed, token.total, token.stage)


def test_new_token_is_idle():
    assert state(q.OperationToken()) == (False, 0, 0, "")


def test_cancel_then_reset_returns_to_idle():
    token = q.OperationToken()
    token.cancel()
    assert token.cancelled is True
    token.reset()
    assert state(token) == (False, 0, 0, "")


@pytest.mark.parametrize("name", ["cancelled", "completed", "total", "stage"])
def test_properties_are_read_only(name):
    with pytest.raises(AttributeError):
        setattr(q.OperationToken(), name, 1)


def test_encode_ends_in_container_stage():
    token = q.OperationToken()
    pixels = bytes(100 * 40)
    q.encode_image(pixels, 100, 40, 1, 8, 8, True, "Fast", "raw", 16, token=token)
    assert state(token) == (False, 21, 21, "container")


def test_count_only_grows_within_a_stage_and_restarts_on_a_new_one():
    data = raw_container(64, 64, 16)  # 16 tiles
    token = q.OperationToken()
    q.decode_image(data, token=token)
    assert state(token) == (False, 16, 16, "decode")
    # Same stage, smaller count: completed keeps the larger value.
    q.decode_image(data, roi=(0, 0, 1, 1), token=token)
    assert state(token) == (False, 16, 1, "decode")
    q.encode_image(bytes(64 * 64), 64, 64, 1, 8, 8, True, "Fast", "raw", 32, token=token)
    assert state(token) == (False, 4, 4, "container")
    # New stage: the count is replaced even though it is smaller.
    q.decode_image(data, roi=(63, 63, 1, 1), token=token)
    assert state(token) == (False, 1, 1, "decode")
    token.reset()
    q.decode_image(data, roi=(0, 0, 17, 1), token=token)
    assert state(token) == (False, 2, 2, "decode")


def test_threaded_reports_out_of_order_never_lower_the_count():
    data = raw_container(256, 256, 16)  # 256 tiles
    for _ in range(5):
        token = q.OperationToken()
        q.decode_image(data, threads=4, token=token)
        assert (token.completed, token.total) == (256, 256)


# The calls that take a token, each as call(token) on a small raw container's image.
CALLS = {
    "encode": lambda token, **kw: q.encode_image(bytes(64), 8, 8, 1, 8, 8, True, "Fast", "raw", 16,
                                                 token=token, **kw),
    "decode": lambda token, **kw: q.decode_image(raw_container(8, 8, 16), token=token, **kw),
    "decode_region": lambda token, **kw: q.decode_region(raw_container(8, 8, 16), len(raw_container(8, 8, 16)),
                                                         [], (0, 0, 8, 8), token=token, **kw),
}


@pytest.mark.parametrize("call", CALLS)
def test_pending_cancellation_stops_before_any_progress(call):
    token = q.OperationToken()
    token.cancel()
    with pytest.raises(ValueError) as error:
        CALLS[call](token)
    assert str(error.value) == "operation cancelled"
    assert state(token) == (True, 0, 0, "")


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("token", [5, "token", object()])
def test_token_of_another_type_is_a_runtime_error(call, token):
    with pytest.raises(RuntimeError):
        CALLS[call](token)


def cancel_while_running(call, token):
    """Runs `call` in a second thread and cancels it from this one as soon as
    a tile has been reported. Reaching the cancel at all needs the call to
    have released the interpreter lock."""
    outcome = {}

    def run():
        try:
            call()
            outcome["error"] = None
        except ValueError as e:
            outcome["error"] = str(e)

    worker = threading.Thread(target=run)
    worker.start()
    while token.completed == 0 and worker.is_alive():
        pass
    seen = token.completed
    token.cancel()
    worker.join()
    return outcome["error"], seen


BIG = 2048  # 16384 tiles of 16 x 16


@pytest.fixture(scope="module")
def big_image():
    return ramp(BIG, BIG, 1, slope=1, noise=4, seed=5)


@pytest.fixture(scope="module")
def big_wavelet_container(big_image):
    data, _ = q.encode_image(big_image, BIG, BIG, 1, 8, 8, True, "Fast", "wavelet", 16)
    return data


# Extreme tries every method at the strongest level, so an uncancelled run
# would take seconds; a cancelled one ends within a tile. Each call with the
# stage it reports.
BIG_CALLS = {
    "encode": ("encode", lambda image, data, **kw: q.encode_image(image, BIG, BIG, 1, 8, 8, True, "Extreme", "auto",
                                                                   16, **kw)),
    "decode": ("decode", lambda image, data, **kw: q.decode_image(data, **kw)),
    "decode_region": ("decode", lambda image, data, **kw: q.decode_region(data[:q.inspect_header(data)["head_size"]],
                                                                           len(data), [(0, data)], (0, 0, BIG, BIG),
                                                                           **kw)),
}


@pytest.mark.parametrize("synchronous", [True, False])
@pytest.mark.parametrize("name", BIG_CALLS)
def test_cancel_from_another_thread(big_image, big_wavelet_container, name, synchronous):
    token = q.OperationToken()
    stage, run = BIG_CALLS[name]

    def call():
        run(big_image, big_wavelet_container, synchronous=synchronous, token=token)

    error, seen = cancel_while_running(call, token)
    assert error == "operation cancelled"
    assert 0 < seen and token.completed < token.total == 16384
    assert token.stage == stage


def test_one_token_for_two_concurrent_calls():
    data = raw_container(256, 256, 16)
    token = q.OperationToken()
    workers = [threading.Thread(target=q.decode_image, args=(data,), kwargs={"token": token})
               for _ in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert state(token) == (False, 256, 256, "decode")
