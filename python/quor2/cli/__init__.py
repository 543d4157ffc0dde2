"""The quor2 command-line tool: encode, decode, inspect, check and compare QUO2 files, build pyramids, view them.

One file per command (encode.py, decode.py, ...), each with its
add_<verb>_command; tool.py builds the parser and runs one."""

from quor2.cli.tool import main

__all__ = ["main"]
