#!/usr/bin/env bash
# Builds the GPU module and the simulated module in place (python/brisk_mla/),
# with ninja and a compiler cache; only what changed is recompiled. Prints a
# line per stage and the compiler's progress; the full log is build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/compiler_env.sh
echo "build: the GPU module (nvcc, sm_90a) and the simulated module (g++), $MAX_JOBS jobs; log in build.log"
echo "build: from scratch several minutes to tens of minutes by the cores (nvcc on the attention kernels"
echo "build: dominates); with the compiler cache warm, or after a small change, seconds to a few minutes"
start=$SECONDS
"$PYTHON" setup.py --quiet build_ext --inplace > build.log 2>&1 &
builder=$!
shown=""
# ninja numbers its steps [done/total] per module; show each new one.
while kill -0 "$builder" 2> /dev/null; do
  sleep 5
  latest=$(grep -o '^\[[0-9]*/[0-9]*\] [^ ]*' build.log 2> /dev/null | tail -n 1 || true)
  if [ -n "$latest" ] && [ "$latest" != "$shown" ]; then
    step=${latest%% *}
    echo "build: $step $(( SECONDS - start )) s, compiling $(grep -o -- '-c [^ ]*\.\(cpp\|cu\)' build.log | tail -n 1 | sed "s#-c $(pwd)/##")"
    shown=$latest
  fi
done
if ! wait "$builder"; then
  cat build.log
  echo "build: FAILED after $(( SECONDS - start )) s (the log is above and in build.log)"
  exit 1
fi
echo "build: done in $(( SECONDS - start )) s"
