#!/usr/bin/env bash
# The main job: builds the core and ingests a generated grid Laplacian of a million rows,
# printing what ingestion found.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/setup.sh"
cd "$root"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build/release -j2 --target grid_demo > /dev/null
./build/release/core/grid_demo 1000
