# Sourced by run.sh and test.sh: prepares a fresh machine of this project's kind. Installs
# GoogleTest from Debian's packages when it is missing, creates the virtual environment .venv
# with the build tools, installs the package with its test, command-line, benchmark, clients,
# Dask and partition extras (so that no test skips for a missing library), and activates the venv.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ ! -f /usr/include/gtest/gtest.h ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq libgtest-dev
fi
# Scripts that test.sh runs after it has set up source this again: the package is installed
# already, and reinstalling it would rebuild the extensions each time.
if [ "${MORVANE_SETUP_DONE:-}" = "$root" ] && [ -x "$root/.venv/bin/python" ]; then
  # shellcheck disable=SC1091
  . "$root/.venv/bin/activate"
  return 0
fi
if [ ! -x "$root/.venv/bin/python" ]; then
  python3 -m venv "$root/.venv"
fi
# shellcheck disable=SC1091
. "$root/.venv/bin/activate"
python -m pip install -q --upgrade pip
# nanobind too: the sanitized build of the engine (asan_pytest.sh) configures it with CMake
# outside pip's isolated build environment.
python -m pip install -q cmake ninja "nanobind>=2.4"
python -m pip install -q "$root[test,bench,clients,dask,partition]"
export MORVANE_SETUP_DONE="$root"
