"""quor2: encode, decode, inspect, check and compare QUO2 images, build pyramids, view them in a browser."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import warnings
from collections.abc import Sequence
from typing import NoReturn

import quor2
from quor2.cli.check import add_check_command
from quor2.cli.common import EXIT_ERROR, EXIT_USAGE, one_line, warn
from quor2.cli.compare import add_compare_command
from quor2.cli.decode import add_decode_command
from quor2.cli.encode import add_encode_command
from quor2.cli.info import add_info_command
from quor2.cli.pyramid import add_pyramid_command
from quor2.cli.view import add_view_command
from quor2.sources import RangeIgnoredWarning

EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE


class _Parser(argparse.ArgumentParser):
    # One line on stderr, like every other error of the tool.
    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="quor2", description=__doc__)
    parser.add_argument("--version", action="version", version=f"quor2 {quor2.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    for add_command in (add_encode_command, add_decode_command, add_info_command, add_check_command,
                        add_compare_command, add_pyramid_command, add_view_command):
        add_command(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs one command, each failure one line; an interrupt passes on to
    quor2.cli.main, which has the signal handlers."""
    args = build_parser().parse_args(argv)
    try:
        with warnings.catch_warnings():
            # A source warns once itself; here that is one line like the tool's own.
            warnings.simplefilter("always", RangeIgnoredWarning)
            warnings.showwarning = _show_warning
            status: int = args.run(args) or 0
        sys.stdout.flush()  # a closed pipe is reported here, not at exit
    except BrokenPipeError:
        # The reader (say, head) is gone: end quietly, as a plain SIGPIPE would.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    except OSError as error:  # a file's, or a remote read's, which names its URL
        print(f"quor2: error: {one_line(_os_message(error))}", file=sys.stderr)
        return EXIT_ERROR
    except Exception as error:  # every failure is one line, never a traceback
        print(f"quor2: error: {one_line(str(error)) or type(error).__name__}", file=sys.stderr)
        return EXIT_ERROR
    return status


def _show_warning(message: Warning | str, *args: object, **kwargs: object) -> None:
    warn(str(message))


def _os_message(error: OSError) -> str:
    if error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error)
