#!/usr/bin/env bash
# Creates .venv/ with the pinned dependencies from the package registry and
# builds both extension modules in place (incrementally after the first time).
# Prints a line per stage with what it does and roughly how long it takes.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  echo "setup 1/4: creating the virtual environment .venv/ (a few seconds)"
  "$PYTHON" -m venv .venv
else
  echo "setup 1/4: .venv/ exists"
fi
stamp=.venv/.requirements.sha
wanted=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  echo "setup 2/4: installing the pinned packages of requirements.txt (torch, the CUDA 13.2 compiler packages,"
  echo "           CUTLASS, tools): 1-3 minutes from pip's cache, longer when downloading about 3 GB"
  start=$SECONDS
  .venv/bin/python -m pip install --quiet --upgrade pip
  .venv/bin/python -m pip install --quiet -r requirements.txt
  echo "$wanted" > "$stamp"
  echo "setup 2/4: installed in $(( SECONDS - start )) s"
else
  echo "setup 2/4: the pinned packages are installed (requirements.txt unchanged)"
fi
# Puts python/ on the interpreter's path, so .venv/bin/python imports brisk_mla.
echo "setup 3/4: putting python/ on .venv's import path"
site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$(pwd)/python" > "$site/brisk_mla_source.pth"

echo "setup 4/4: building both extension modules"
scripts/build.sh
