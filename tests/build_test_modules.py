"""Builds the suite's own modules, the simulator's self-test module and the
attention harness, before the tests start: scripts/test.sh and
scripts/sanitize.sh run it while the machine's cores and memory are free,
so that the workers find them built instead of building them beside each
other's tests. Their builds are incremental: nothing changed, nothing
compiled."""

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import sim_selftest  # noqa: E402
from attention_harness.loader import harness  # noqa: E402

if __name__ == "__main__":
    for name, build in (("the simulator's self-test module", sim_selftest.module), ("the attention harness", harness)):
        start = time.monotonic()
        build()
        print(f"test modules: {name} ready after {time.monotonic() - start:.0f} s", flush=True)
