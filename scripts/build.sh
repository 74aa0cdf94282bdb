#!/usr/bin/env bash
# Builds the GPU module and the simulated module in place, with ninja and a
# compiler cache; only what changed is recompiled.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/brisk_mla-ccache}
export CCACHE_BASEDIR=$(pwd)
# ccache in masquerade mode: a link named g++ runs the real g++ through the cache.
mkdir -p build/ccache-bin
ln -sf "$(pwd)/.venv/bin/ccache" build/ccache-bin/g++
export CXX="$(pwd)/build/ccache-bin/g++"
export PYTORCH_NVCC="$(pwd)/.venv/bin/ccache $(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/nvidia/cu13/bin/nvcc"
export MAX_JOBS=${MAX_JOBS:-$(nproc)}
.venv/bin/python setup.py --quiet build_ext --inplace > build.log 2>&1 || { cat build.log; exit 1; }
