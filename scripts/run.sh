#!/usr/bin/env bash
# The main job: solves the embedded default problem, a grounded 2-D grid of a million unknowns,
# with morvane-preconditioned conjugate gradient and prints the summary. Arguments are passed
# on to `morvane solve` (see `morvane solve --help`).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/setup.sh"
# The progress display and the table come from the cli extra; the build is incremental, so this
# second install only relinks what setup.sh built.
python -m pip install -q "$root[cli]"
morvane solve "$@"
