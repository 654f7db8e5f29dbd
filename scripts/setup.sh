# Sourced by run.sh and test.sh: prepares a fresh machine of this project's kind. Installs
# GoogleTest from Debian's packages when it is missing, creates the virtual environment .venv
# with the build tools, installs the package with its test, command-line, benchmark, clients,
# Dask and partition extras (so that no test skips for a missing library), and activates the venv.
# Each step says what it does on stderr before it starts (stdout stays the caller's: run.sh's
# summary, possibly JSON); pip shows the package's build as it goes, which takes minutes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
setup_step() { echo "setup: $*" >&2; }
if [ ! -f /usr/include/gtest/gtest.h ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  setup_step "installing GoogleTest from Debian's packages"
  $sudo apt-get update -qq >&2
  $sudo apt-get install -y -qq libgtest-dev >&2
fi
# Scripts that test.sh runs after it has set up source this again: the package is installed
# already, and reinstalling it would rebuild the extensions each time.
if [ "${MORVANE_SETUP_DONE:-}" = "$root" ] && [ -x "$root/.venv/bin/python" ]; then
  # shellcheck disable=SC1091
  . "$root/.venv/bin/activate"
  return 0
fi
if [ ! -x "$root/.venv/bin/python" ]; then
  setup_step "creating the virtual environment $root/.venv"
  python3 -m venv "$root/.venv"
fi
# shellcheck disable=SC1091
. "$root/.venv/bin/activate"
setup_step "upgrading pip"
python -m pip install -q --upgrade pip >&2
# nanobind too: the sanitized build of the engine (asan_pytest.sh) configures it with CMake
# outside pip's isolated build environment.
setup_step "installing the build tools (CMake, Ninja, nanobind)"
python -m pip install -q cmake ninja "nanobind>=2.4" >&2
# Not quiet: pip names each dependency as it installs it, and while the C++ core and the
# extensions compile it says so (a spinner on a terminal, "still running" every minute otherwise).
setup_step "building and installing morvane with its test, bench, clients, dask and partition extras (a few minutes)"
python -m pip install "$root[test,bench,clients,dask,partition]" >&2
setup_step "done: $root/.venv is active"
export MORVANE_SETUP_DONE="$root"
