import sys

from ._cli import main

# The benchmark's child processes import the main module again under another name; only the
# command itself may run.
if __name__ == "__main__":
    sys.exit(main())
