#!/usr/bin/env bash
# The main job: solves the embedded default problem, a grounded 2-D grid of a million unknowns,
# with morvane-preconditioned conjugate gradient and prints the summary. Arguments are passed
# on to `morvane solve` (see `morvane solve --help`).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/setup.sh"
# The progress display and the table come from the cli extra; installing it builds the package
# again, so only when its libraries are missing.
python -c "import rich, matplotlib, threadpoolctl" 2>/dev/null || python -m pip install -q "$root[cli]"
morvane solve "$@"
