"""``python -m velmora``: the ``velmora`` command line (see velmora.cli)."""

import sys

from velmora.cli import main

sys.exit(main())
