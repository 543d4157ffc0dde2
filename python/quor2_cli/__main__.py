import sys

from quor2_cli.cli import main

sys.exit(main())
