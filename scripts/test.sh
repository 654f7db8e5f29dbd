#!/usr/bin/env bash
# Runs every test: the C++ core through ctest, once optimised and once under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the Python package through pytest, then each libFuzzer
# harness for a minute and the pytest suite against a sanitized extension, then the
# documentation (built and checked in a headless browser), a wheel (repaired with auditwheel and
# tested in a clean environment without a compiler), and last the tests under PETSc and MPI in an
# environment of their own (scripts/mpi_test.sh). Warnings are errors.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/setup.sh"
cd "$root"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_WERROR=ON
cmake --build build/release -j2
ctest --test-dir build/release --output-on-failure -j2

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON \
  -DMORVANE_WERROR=ON -DMORVANE_BUILD_BENCH=OFF
cmake --build build/sanitize -j2
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j2

python -m pytest -q

bash "$root/scripts/fuzz.sh" 60
bash "$root/scripts/asan_pytest.sh"
bash "$root/scripts/docs.sh"
bash "$root/scripts/wheel.sh"
bash "$root/scripts/mpi_test.sh"
