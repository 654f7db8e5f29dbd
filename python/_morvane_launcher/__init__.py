"""The entry point of the installed `morvane` command, outside the morvane package.

Importing anything of the package runs `morvane/__init__.py`, which imports NumPy, SciPy and the
extensions: about half a second in which Ctrl-C would end the command with a traceback and the
status of a process killed by SIGINT. Here only the standard library has run when the handling is
in place, so Ctrl-C ends the command with one line and status 130 from its first instant (before
that, while the interpreter itself starts, SIGINT ends the process as it ends any other).
"""

import sys


def main() -> int:
    """Run `morvane._cli.main` on the command line; 130 and one line on Ctrl-C at any point."""
    try:
        from morvane._cli import main as run

        return run()
    except KeyboardInterrupt:
        # `run` reports an interruption itself; this is one during the imports, or in the few
        # instructions between them and its own handling.
        print("morvane: interrupted", file=sys.stderr)
        return 130
