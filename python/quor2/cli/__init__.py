"""The quor2 command-line tool: encode, decode, inspect, check and compare QUO2 files, build pyramids, view them.

One file per command (encode.py, decode.py, ...), each with its
add_<verb>_command; tool.py builds the parser and runs one. This file
imports only the standard library, so that Ctrl-C and SIGTERM are handled
before the commands' imports begin."""

from __future__ import annotations

import sys

from quor2.cli import signals

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

__all__ = ["main"]


def main(argv: Sequence[str] | None = None) -> int:
    """Runs one command; returns the exit status. Interrupted at any moment,
    it removes what it had half written, prints one line and returns 130
    for Ctrl-C (SIGINT) or 143 for SIGTERM."""
    with signals.Installed() as handler:
        try:
            from quor2.cli import tool

            return tool.main(argv)
        except KeyboardInterrupt:
            print(handler.line(), file=sys.stderr)
            return handler.status
