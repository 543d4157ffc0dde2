#!/usr/bin/env bash
# Installs a wheel or an sdist into a new venv and runs test_installed.py from
# a temporary folder, so that nothing of the source tree can be imported.
#   tests/package/check_install.sh <python3.13> <wheel or sdist> <reference hashes.json> <built web folder>
# The last is the tree's python/quor2/web, holding the WebAssembly decoder
# `quor2 view` must serve from the install.
set -euo pipefail
python=$1
package=$(realpath "$2")
reference=$(realpath "$3")
web=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m venv "$work/venv"
# aiohttp: the server of `quor2 view`.
"$work/venv/bin/python" -m pip install -q "$package" pytest aiohttp
cp "$here/test_installed.py" "$work/"
printf '[pytest]\n' >"$work/pytest.ini"
cd "$work"
env -u PYTHONPATH PATH="$work/venv/bin:$PATH" QUOR_REFERENCE_HASHES="$reference" QUOR_WEB_BUILD="$web" \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider test_installed.py
