"""`python -m morvane` and the installed `morvane` command.

`import morvane` loads nothing heavy (its names come on first use), so by the time this runs
only the standard library has: the handling below is in place before NumPy, SciPy and the
extensions are imported, and Ctrl-C ends the command with one line and status 130 from its
first instant (before that, while the interpreter itself starts, SIGINT ends the process as it
ends any other).
"""

import os
import signal
import sys
from typing import Any

INTERRUPTED = 130


def main() -> int:
    """Run the command line; 130 and one line on Ctrl-C at any point."""
    interrupted = False

    def note_interrupt(signum: int, frame: object) -> None:
        nonlocal interrupted
        interrupted = True
        raise KeyboardInterrupt

    def quiet_about_interrupts(unraisable: Any) -> None:
        if not issubclass(unraisable.exc_type, KeyboardInterrupt):
            sys.__unraisablehook__(unraisable)

    # Importing runs code where Python only reports an exception and goes on (the import
    # machinery's weak-reference callbacks, finalizers): a KeyboardInterrupt raised there would be
    # lost, with a traceback, and the command would run to the end. The flag keeps the Ctrl-C for
    # the check below, and the hook keeps the traceback from the one line the command prints.
    previous, previous_hook = signal.signal(signal.SIGINT, note_interrupt), sys.unraisablehook
    sys.unraisablehook = quiet_about_interrupts
    try:
        try:
            from ._cli import main as run
        except Exception:
            # An extension that imports a module of its own while it initialises (NumPy's
            # capsule of datetime) turns the KeyboardInterrupt raised there into an ImportError.
            if not interrupted:
                raise
        finally:
            signal.signal(signal.SIGINT, previous)
            sys.unraisablehook = previous_hook
        if interrupted:
            raise KeyboardInterrupt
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
