"""Ctrl-C and SIGTERM end a command alike, at any moment, start-up included.

The first of them raises `Stopped`, a KeyboardInterrupt, in the main
thread, so that every cleanup written for Ctrl-C (a temporary file
removed, a half-built pyramid deleted, the codec's token cancelled) runs
for SIGTERM too. Later ones are held off until the command has ended, so
the cleanup is never cut short. The command then prints one line, and
exits with the status a shell gives the signal (130, 143).

Only `signal` is imported here: the handlers must be in place before the
commands' own imports (NumPy, the codec) start."""

from __future__ import annotations

import signal

TYPE_CHECKING = False
if TYPE_CHECKING:
    from types import FrameType, TracebackType
    from typing import Any

STOPPING = (signal.SIGINT, signal.SIGTERM)
_WORDS: dict[int, str] = {signal.SIGINT: "cancelled", signal.SIGTERM: "terminated"}


class Stopped(KeyboardInterrupt):
    """The command was interrupted by `signum`."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class Handler:
    """Raises Stopped for the first signal and holds off the others."""

    def __init__(self) -> None:
        self.received: int | None = None

    def __call__(self, signum: int, frame: FrameType | None) -> None:
        if self.received is None:
            self.received = signum
            raise Stopped(signum)

    def line(self) -> str:
        """What the command prints when it ends stopped."""
        return f"quor2: {_WORDS[self.signum]}"

    @property
    def signum(self) -> int:
        return signal.SIGINT if self.received is None else self.received  # a KeyboardInterrupt raised by hand

    @property
    def status(self) -> int:
        return 128 + self.signum


class Installed:
    """`with Installed() as handler`: installs a Handler for SIGINT and SIGTERM, and gives back the ones
    before when the block ends. A signal ignored when the tool starts
    (SIGINT in a background job of a script) stays ignored, and nothing is
    installed outside the main thread, which alone may."""

    def __init__(self) -> None:
        self.handler = Handler()
        self.previous: dict[int, Any] = {}

    def __enter__(self) -> Handler:
        for signum in STOPPING:
            current = signal.getsignal(signum)
            if current is signal.SIG_IGN:
                continue
            try:
                signal.signal(signum, self.handler)
            except ValueError:  # not the main thread
                break
            self.previous[signum] = current
        return self.handler

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        for signum, current in self.previous.items():
            signal.signal(signum, current)
