#!/usr/bin/env bash
# Runs the whole pytest suite against the extension module and the package's engine built with
# AddressSanitizer and UndefinedBehaviorSanitizer (g++, in build/asan-py). Extra arguments go
# to pytest.
#
# The interpreter is not instrumented, so the ASan runtime is preloaded into it, together with
# libstdc++: ASan resolves the __cxa_throw it intercepts when it starts, and with a python
# binary that does not link libstdc++ it would find none, so that the first C++ exception
# aborts the process. Python's small-object allocator is replaced by malloc so that ASan sees
# every object the module allocates. Leak detection is off: the interpreter itself leaves
# memory allocated at exit, which LeakSanitizer would report; the module's own leaks are
# measured by test_reliability.py and the engine's TestNoLeaks in the plain suite, which are
# left out here: ASan's quarantine keeps freed memory resident, and since addresses are not
# reused, CPython's method cache (keyed by the address of the attribute name) fills all 4096
# entries, so its resident and traced growth mean nothing under ASan. The memory estimate's
# tests are left out for the same reason (ASan's shadow memory and quarantine inflate every
# peak), the typing tests because they check the installed layout, which this copy of the
# package is not, and the Dask test because its worker processes, started under the preloaded
# runtime, are too slow for the scheduler's timeouts. Also left out: the tests under a limit on
# address space (ASan reserves terabytes of shadow memory at start, so a child under RLIMIT_AS
# cannot even load the extension), the compressed comment flood's bound on resident memory
# (ASan's quarantine holds every freed buffer of the decompression), and the bound on how soon
# a Ctrl-C stops the work (timed for the optimised build: instrumented loops reach their next
# check of the flag later). All of them run in the plain suite. Any sanitizer report aborts the
# run and fails the script.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/setup.sh"
cd "$root"

cmake -S . -B build/asan-py -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_SANITIZE=ON \
  -DMORVANE_BUILD_PYTHON=ON -DMORVANE_BUILD_TESTS=OFF -DMORVANE_BUILD_BENCH=OFF \
  -DMORVANE_WERROR=OFF -DPython_EXECUTABLE="$(command -v python)" > /dev/null
# Warnings are not errors here: at -O2 the sanitizers' instrumentation makes g++ 12 believe in
# uninitialized variant members that are not there; the warning-clean builds are test.sh's.
cmake --build build/asan-py -j2 > build/asan-py/build.log || { cat build/asan-py/build.log; exit 1; }
# The package as installed, but with the sanitized engine inside: a copy on the path before
# site-packages.
rm -rf build/asan-py/pkg && mkdir -p build/asan-py/pkg
cp -r python/morvane build/asan-py/pkg/morvane
cp build/asan-py/python/_engine*.so build/asan-py/pkg/morvane/

# pytest captures the test's file descriptor 2, and an abort loses what was captured: the
# sanitizers write their reports to files instead, shown here.
reports="$root/build/asan-py/reports"
rm -rf "$reports" && mkdir -p "$reports"
status=0
LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so.6)" \
  PYTHONMALLOC=malloc \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
  PYTHONPATH="$root/build/asan-py/pkg:$root/build/asan-py/python${PYTHONPATH:+:$PYTHONPATH}" \
  python -m pytest -q -p no:cacheprovider --ignore=python/tests/test_reliability.py \
  --deselect python/tests/test_pkg_engine_solve.py::TestNoLeaks \
  --deselect python/tests/test_pkg_factorization.py::test_repeated_calls_do_not_grow_memory_or_references \
  --ignore=python/tests/test_pkg_memory.py --ignore=python/tests/test_pkg_typing.py \
  --ignore=python/tests/test_pkg_dask.py --ignore=python/tests/test_pkg_limits.py \
  --deselect python/tests/test_pkg_cli.py::test_a_compressed_comment_flood_is_refused_in_bounded_memory \
  --deselect python/tests/test_pkg_engine_solve.py::TestCtrlC::test_sigint_stops_the_work_promptly_and_the_process_goes_on \
  "$@" ||
  status=$?
if compgen -G "$reports/*" > /dev/null; then
  cat "$reports"/*
  status=1
fi
exit "$status"
