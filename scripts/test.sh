#!/usr/bin/env bash
# Sets everything up on a fresh machine, then runs the test suite; without
# arguments then its sanitizer run, and a closing verdict line over both.
#
#   scripts/test.sh                    the whole suite, then scripts/sanitize.sh (CI runs this)
#   scripts/test.sh [pytest arguments] those tests only (e.g. tests/test_python_api.py -q), no sanitizer run
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup_env.sh || exit 1
export PYTHONPATH="$(pwd)/python${PYTHONPATH:+:$PYTHONPATH}"  # this checkout, also with a shared .venv
mkdir -p build
start=$SECONDS

# pytest's closing count ("1917 passed, 246 skipped in 1520.31s (0:25:20)") of a log.
summary() {
  grep -E '^=* *[0-9]+ (passed|failed|error|errors|skipped|deselected)' "$1" | tail -n 1 | sed 's/^=* *//; s/ *=*$//'
}

# Without arguments the files run side by side on the cores
# (scripts/test_workers.sh), and the slowest tests are listed at the end:
# where CI's time goes.
# The suite's own modules (simulator self-test, attention harness) are built
# first, with every core, rather than by the workers beside each other's tests.
extra=()
if [ $# -eq 0 ]; then
  extra=(--durations=25 $(scripts/test_workers.sh))
  echo "test.sh: the test modules (simulator self-test, attention harness), built where they changed"
  .venv/bin/python tests/build_test_modules.py || echo "test.sh: a test module did not build; the tests that need it will say why"
fi
.venv/bin/python -m pytest tests "${extra[@]}" "$@" 2>&1 | tee build/test-suite.log
suite_status=${PIPESTATUS[0]}
suite=$(summary build/test-suite.log)
if [ $# -ne 0 ]; then
  exit "$suite_status"
fi

# Its duration scales with the cores: its build took 20 core-minutes from a
# cold compiler cache (399 s on 3 cores), seconds from a warm one; its tests
# are estimated at about as much again.
cores=$(nproc)
echo "test.sh: now the sanitizer run (scripts/sanitize.sh): the simulated build under AddressSanitizer and UBSan"
echo "test.sh: (about $(( (20 + cores - 1) / cores )) min on $cores cores from a cold compiler cache, seconds from a warm one),"
echo "test.sh: then the kernel, operator and API tests on it (an estimate: about $(( (20 + cores - 1) / cores )) min more)"
sanitize_start=$SECONDS
PYTHON=$(pwd)/.venv/bin/python scripts/sanitize.sh 2>&1 | tee build/test-sanitize.log
sanitize_status=${PIPESTATUS[0]}
sanitized=$(summary build/test-sanitize.log)

verdict=PASS
status=0
if [ "$suite_status" -ne 0 ] || [ "$sanitize_status" -ne 0 ]; then
  verdict=FAIL
  status=1
fi
echo "test.sh: $verdict: suite ${suite:-no count (status $suite_status)}; sanitizer run ${sanitized:-no count (status $sanitize_status)}" \
     "($(( (SECONDS - sanitize_start) / 60 )) min); $(( (SECONDS - start) / 60 )) min in all"
exit $status
