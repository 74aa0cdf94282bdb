#!/usr/bin/env bash
# Sets everything up on a fresh machine, then runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup_env.sh
.venv/bin/python -m pytest tests "$@"
# A full run (no arguments) then repeats the kernel, operator and API tests
# on the simulated build under AddressSanitizer and UBSan.
if [ $# -eq 0 ]; then
  PYTHON=$(pwd)/.venv/bin/python scripts/sanitize.sh
fi
