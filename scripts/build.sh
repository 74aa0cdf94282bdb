#!/usr/bin/env bash
# Builds the GPU module and the simulated module in place (python/brisk_mla/),
# with ninja and a compiler cache; only what changed is recompiled.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/compiler_env.sh
"$PYTHON" setup.py --quiet build_ext --inplace > build.log 2>&1 || { cat build.log; exit 1; }
