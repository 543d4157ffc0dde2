"""`quor2 view`: the viewer page in the browser for a QUO2 file or an
OME-Zarr pyramid (quor2.view).

Registered by quor2.cli.tool; quor2.view imports aiohttp only when the
server starts."""

from __future__ import annotations

import argparse
from typing import Any

from quor2 import view
from quor2.cli.common import int_range
from quor2.distribution import needs_extra
from quor2.view import HOST


def add_view_command(commands: Any) -> None:
    command: argparse.ArgumentParser = commands.add_parser(
        "view", help="show a QUO2 file or an OME-Zarr pyramid in the browser")
    command.add_argument("input", metavar="PATH_OR_URL", help="QUO2 file, pyramid folder, or http(s):// URL of either")
    command.add_argument("--host", default=HOST, help=f"address to serve on (default {HOST}: this machine only)")
    command.add_argument("--port", type=int_range(0, 65535), default=0, help="port (default 0: a free one)")
    command.add_argument("--no-browser", action="store_true", help="print the address without opening a browser")
    command.set_defaults(run=cmd_view)


def cmd_view(args: argparse.Namespace) -> None:
    with needs_extra("view", "aiohttp"):
        view.serve(args.input, host=args.host, port=args.port, open_browser=not args.no_browser)
