#!/usr/bin/env bash
# Builds the libFuzzer harnesses of core/fuzz with Clang 16 under AddressSanitizer and
# UndefinedBehaviorSanitizer (build/fuzz) and runs each in turn for a bounded time, starting
# from its committed seed corpus. A crash, a sanitizer report, an internal error or a broken
# property fails the script; the input that caused it is kept in build/fuzz/artifacts.
#
#   scripts/fuzz.sh [seconds per harness, default 60]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/setup.sh"
cd "$root"
seconds=${1:-60}

# Debian 12's newest Clang; its fuzzer runtime comes in a package of its own.
if ! command -v clang++-16 > /dev/null ||
  [ ! -f "$(clang++-16 -print-runtime-dir)/libclang_rt.fuzzer-x86_64.a" ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq clang-16 libclang-rt-16-dev
fi

cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_BUILD_FUZZERS=ON -DMORVANE_BUILD_TESTS=OFF \
  -DMORVANE_BUILD_BENCH=OFF -DMORVANE_WERROR=ON > /dev/null
cmake --build build/fuzz -j2

mkdir -p build/fuzz/artifacts
for harness in factorize solve format; do
  # New inputs go to the first directory; the committed seeds are only read.
  work="build/fuzz/corpus/$harness"
  mkdir -p "$work"
  log="build/fuzz/$harness.log"
  if ! "build/fuzz/core/${harness}_fuzz" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$harness-" \
    "$work" "core/fuzz/corpus/$harness" > "$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz: $harness failed; the input is in build/fuzz/artifacts" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" |
    sed "s/^/$harness: /"
done
