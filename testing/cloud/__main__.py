"""`python3 -m testing.cloud ...` starts the stand-in (see server.py for the options)."""
import sys

from testing.cloud.server import main

sys.exit(main())
