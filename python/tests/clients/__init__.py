"""Tests that other projects wrote for their own functions, run against morvane's. A package,
so that its conftest is imported as clients.conftest and never shadows python/tests/conftest.py,
which the test modules import as conftest."""
