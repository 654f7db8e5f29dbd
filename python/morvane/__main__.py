"""`python -m morvane` and the installed `morvane` command.

`import morvane` loads nothing heavy (its names come on first use), so by the time this runs
only the standard library has: the handling below is in place before NumPy, SciPy and the
extensions are imported, and Ctrl-C ends the command with one line and status 130 from its
first instant (before that, while the interpreter itself starts, SIGINT ends the process as it
ends any other).
"""

import os
import sys

INTERRUPTED = 130


def main() -> int:
    """Run the command line; 130 and one line on Ctrl-C at any point."""
    try:
        from ._cli import main as run

        status = run()
    except KeyboardInterrupt:
        # The tool reports an interruption itself; this is one during the imports, or in the
        # few instructions between them and its own handling.
        print("morvane: interrupted", file=sys.stderr)
        status = INTERRUPTED
    if status == INTERRUPTED:
        # An interrupt that arrives while an extension runs Python code of its own during its
        # import (a nested evaluation) leaves the interpreter marked as ended by an unhandled
        # Ctrl-C, though it was handled here, and the interpreter then ends the process by
        # SIGINT at exit instead of with this status. Nothing is left to run: end it now.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(INTERRUPTED)
    return status


# The benchmark's child processes import the main module again under another name; only the
# command itself may run.
if __name__ == "__main__":
    sys.exit(main())
