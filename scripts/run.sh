#!/usr/bin/env bash
# The main job: solves the embedded default problem, a grounded 2-D grid of a million unknowns,
# with morvane-preconditioned conjugate gradient and prints the summary. Arguments are passed
# on to `morvane solve` (see `morvane solve --help`).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/setup.sh"
echo "run: morvane solve $*" >&2
morvane solve "$@"
