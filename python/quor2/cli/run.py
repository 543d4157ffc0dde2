"""Runs one long codec call with an OperationToken: a progress bar fed by the
token, and Ctrl-C (or SIGTERM, see signals) turned into a cancellation
through it."""

from __future__ import annotations

import sys
import threading
from collections.abc import Callable
from typing import Any, TextIO

from tqdm import tqdm

from quor2.codec import OperationToken

POLL_SECONDS = 0.1


class Progress:
    """The token's stage and tile counts as a bar, on a terminal only."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.enabled = stream.isatty()
        self.bar: tqdm[Any] | None = None

    def update(self, token: OperationToken) -> None:
        if not self.enabled or token.total == 0:
            return
        if self.bar is None or self.bar.desc != token.stage:
            self.close()
            self.bar = tqdm(total=token.total, desc=token.stage, unit="tile", file=self.stream, leave=False,
                            dynamic_ncols=True, mininterval=0)
        self.bar.total = token.total
        self.bar.update(min(token.completed, token.total) - self.bar.n)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def run_with_token[T](operation: Callable[[OperationToken], T]) -> T:
    """Calls operation(token) on a worker thread. The codec releases the
    interpreter lock, so this thread stays free to draw progress and to take
    Ctrl-C, which cancels through the token and is raised again once the
    codec has stopped; the result is then dropped even if the codec had
    already finished."""
    token = OperationToken()
    outcome: dict[str, Any] = {}

    def work() -> None:
        try:
            outcome["value"] = operation(token)
        except BaseException as error:  # handed over to the calling thread
            outcome["error"] = error

    worker = threading.Thread(target=work, name="quor2-codec", daemon=True)
    progress = Progress(sys.stderr)
    worker.start()
    try:
        while True:
            progress.update(token)
            worker.join(POLL_SECONDS)
            if not worker.is_alive():
                break
    except KeyboardInterrupt:
        token.cancel()
        _join_ignoring_interrupts(worker)
        raise
    finally:
        progress.close()
    if "error" in outcome:
        raise outcome["error"]
    value: T = outcome["value"]
    return value


def _join_ignoring_interrupts(worker: threading.Thread) -> None:
    # The codec checks the token before every tile, so this wait is short;
    # a second Ctrl-C must not leave it running behind our back.
    while worker.is_alive():
        try:
            worker.join()
        except KeyboardInterrupt:
            pass
