import sys

from quor2.cli import main

sys.exit(main())
