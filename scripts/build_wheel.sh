#!/usr/bin/env bash
# Builds the installable wheel of this checkout into DIR (default dist/), as
# `pip install .` would build it, against the environment's torch. It shares
# build/ with scripts/build.sh, so only what changed is recompiled.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=$(realpath -m "${1:-dist}")
source scripts/compiler_env.sh
# A wheel packs what the build copies here: no file of an earlier build may ride along.
rm -rf build/lib.* build/bdist.*
"$PYTHON" -m pip wheel --verbose --no-build-isolation --no-deps --wheel-dir "$dest" . > build/wheel.log 2>&1 \
  || { cat build/wheel.log; exit 1; }
