"""The main job says what it checked and PASS or FAIL, and its exit status
follows: 0 when every value is within its bound, 1 when a kernel's results
are wrong (here a planted fault: the attention's output replaced by zeros)."""

import os
import subprocess
import sys

import pytest

from conftest import REPO_ROOT

PLANT_WRONG_OUTPUT = """
import brisk_mla._library as library
real = library.ATTENTION_OUT_KERNELS[False]
def zeroed(*args):
    real(*args)
    import brisk_mla.sim
    brisk_mla.sim.synchronize()
    args[10].zero_()
library.ATTENTION_OUT_KERNELS[False] = zeroed
"""

RUN = """
import sys
import brisk_mla.main_job
sys.exit(brisk_mla.main_job.main(["--seqlens", "700", "64", "--query-heads", "16"]))
"""


@pytest.mark.parametrize("fault, status, verdicts", [
    ("", 0, ["PASS"]),
    (PLANT_WRONG_OUTPUT, 1, ["FAIL"]),
], ids=["correct", "wrong-output"])
def test_main_job_reports_pass_or_fail_and_exits_accordingly(fault, status, verdicts):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(REPO_ROOT / "python"), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", fault + RUN], cwd=REPO_ROOT, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == status, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] in verdicts
    assert lines[1].startswith("checked: every output and log-sum-exp against a float64 reference; tolerance")
    results = [line for line in lines if "position(s): " in line]
    assert len(results) == 2 and all(line.split(": ")[1] == lines[-1] for line in results)
    assert sum("partitions (132 SMs / (1 key/value head x 1 query blocks of 64 rows))" in line for line in lines) == 2
    assert any("simulator: the wall time of simulating the kernels" in line for line in lines)
