"""The quor2 command-line tool: encode, decode, inspect, check and compare QUO2 files, build pyramids, view them."""

from quor2.cli.commands import main

__all__ = ["main"]
