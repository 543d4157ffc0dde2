"""The quor2 command-line tool: encode, decode, inspect and compare QUO2 files."""
