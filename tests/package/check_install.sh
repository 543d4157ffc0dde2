#!/usr/bin/env bash
# Installs a wheel or an sdist into a new venv and runs test_installed.py from
# a temporary folder, so that nothing of the source tree can be imported.
#   tests/package/check_install.sh <python3.13> <wheel or sdist> <reference hashes.json>
set -euo pipefail
python=$1
package=$(realpath "$2")
reference=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$package" pytest
cp "$here/test_installed.py" "$work/"
printf '[pytest]\n' >"$work/pytest.ini"
cd "$work"
env -u PYTHONPATH PATH="$work/venv/bin:$PATH" QUOR_REFERENCE_HASHES="$reference" \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider test_installed.py
