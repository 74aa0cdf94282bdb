#!/usr/bin/env bash
# Sets everything up on a fresh machine, then runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup_env.sh
exec .venv/bin/python -m pytest tests "$@"
