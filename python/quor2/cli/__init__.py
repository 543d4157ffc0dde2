"""The quor2 command-line tool: encode, decode, inspect and compare QUO2 files."""

from quor2.cli.commands import main

__all__ = ["main"]
