#!/usr/bin/env bash
# Builds the documentation site into build/docs/html and checks it:
#
#   1. installs the `docs` extra of pyproject.toml into the project's venv (beside the package
#      that setup.sh installs), and Chromium with its driver from Debian's packages;
#   2. builds the HTML with warnings as errors; the gallery's examples run during the build;
#   3. runs the guide's code and the docstrings' examples (Sphinx's doctest builder);
#   4. checks the built site (docs/tests): every public name in the API reference, the
#      installed command's help on the command-line page, and, in headless Chromium, the index
#      and every gallery page: title, heading, figures loaded, no script errors. Screenshots of
#      the pages stay in build/docs/check.
#
# Every step has a time limit; the whole script takes a few minutes once the packages are in.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/setup.sh"
cd "$root"

# The extra's requirements, without reinstalling (and so rebuilding) the package itself.
mkdir -p build
python - <<'EOF' > build/docs-requirements.txt
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["docs"]))
EOF
python -m pip install -q -r build/docs-requirements.txt

if ! command -v chromium > /dev/null || ! command -v chromedriver > /dev/null; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo timeout 600 apt-get install -y -qq chromium chromium-driver > /dev/null
fi

# The gallery's figures are drawn off screen, and one BLAS thread keeps the examples' timings
# honest on a machine that runs other work.
export MPLBACKEND=Agg OPENBLAS_NUM_THREADS=1
rm -rf build/docs
mkdir -p build/docs/check
timeout 420 sphinx-build -W --keep-going -q -b html docs build/docs/html
# The doctest builder reads the same sources; the gallery ran once above.
timeout 180 sphinx-build -W --keep-going -q -b doctest -D plot_gallery=0 -d build/docs/doctrees-doctest \
  docs build/docs/doctest
MORVANE_DOCS_HTML="$root/build/docs/html" MORVANE_DOCS_CHECK="$root/build/docs/check" \
  timeout 300 python -m pytest -q -p no:cacheprovider docs/tests
echo "docs: built in build/docs/html (open build/docs/html/index.html); screenshots in build/docs/check"
