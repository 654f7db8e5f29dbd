import sys

# The benchmark's child processes import the main module again under another name; only the
# command itself may run. The package is imported by now (`python -m` imports it first); the
# launcher takes Ctrl-C during the import of the tool itself.
if __name__ == "__main__":
    from _morvane_launcher import main

    sys.exit(main())
