"""The simulator's rule on shared memory an issued warpgroup MMA may still
read (tests/sim_kernels/operand_window_kernels.cpp): from a wgmma.mma_async
until a wgmma.wait_group covering its group is ordered before it, a write
into a byte of the MMA's A or B tile, by any thread of the block, is a race
reported at the write; a write next to the tiles, or one ordered after the
covering wait, is not.

The kernel multiplies S = A B^T over 16 channels of small integers held in
bf16 (|x| <= 3): every product and partial sum is an integer far below
2^24, exact in float32 whatever the order of the additions, so the float64
reference must match exactly.
"""

import re

import hypothesis
import hypothesis.strategies as st
import pytest
import torch

from conftest import SCHEDULE_IDS, SCHEDULES

A_TILE, B_TILE, TILE_BYTES, WINDOW_BYTES = 1024, 4096, 2048, 8192


def simulator_reports(capfd):
    return [line for line in capfd.readouterr().err.splitlines() if line.startswith("brisk_sim:")]


def integer_bf16(shape, seed):
    generator = torch.Generator().manual_seed(seed)
    return torch.randint(-3, 4, shape, generator=generator).to(torch.bfloat16)


def race(instruction, address, operand, thread):
    return (f"{instruction} writes shared address {address}, which operand {operand} of wgmma.mma_async 0 of "
            f"warpgroup 0's commit group 0 may still read", thread)


STORE = "st.shared of 16 bytes"
CASES = [
    # action, hand-off, after the covering wait, offset written, (report, thread) or None
    ("refill", "mbarrier", False, B_TILE, race(STORE, B_TILE, "B", "(128,0,0)")),
    ("refill", "named_barrier", False, B_TILE, race(STORE, B_TILE, "B", "(128,0,0)")),
    ("refill", "mbarrier", False, B_TILE + TILE_BYTES - 16, race(STORE, B_TILE + TILE_BYTES - 16, "B", "(128,0,0)")),
    ("refill", "mbarrier", False, A_TILE, race(STORE, A_TILE, "A", "(128,0,0)")),
    ("refill", "named_barrier", False, A_TILE + TILE_BYTES - 16,
     race(STORE, A_TILE + TILE_BYTES - 16, "A", "(128,0,0)")),
    # the chunks just outside either tile
    ("refill", "mbarrier", False, A_TILE - 16, None),
    ("refill", "mbarrier", False, A_TILE + TILE_BYTES, None),
    ("refill", "named_barrier", False, B_TILE - 16, None),
    ("refill", "named_barrier", False, B_TILE + TILE_BYTES, None),
    # the hand-off after the consumer's wgmma.wait_group 0
    ("refill", "mbarrier", True, B_TILE, None),
    ("refill", "named_barrier", True, B_TILE, None),
    ("refill", "mbarrier", True, A_TILE, None),
    ("own_tile", "mbarrier", False, A_TILE, race(STORE, A_TILE, "A", "(37,0,0)")),
    ("own_tile", "mbarrier", True, A_TILE, None),
    ("copy", "mbarrier", False, B_TILE, race("cp.async", B_TILE, "B", "(130,0,0)")),
    ("copy", "named_barrier", False, B_TILE, race("cp.async", B_TILE, "B", "(130,0,0)")),
    ("copy", "mbarrier", True, B_TILE, None),
]


def case_id(case):
    action, hand_off, late, offset, report = case
    return f"{action}-{hand_off}-{'after_wait' if late else 'before_wait'}-{offset}-{'race' if report else 'ok'}"


def check(gpu, err, capfd, action, hand_off, late, offset, report):
    a, b = integer_bf16((64, 16), seed=60), integer_bf16((64, 16), seed=61)
    error, s = gpu.operand_window(action, hand_off, late, offset, a, b)
    assert error == err.success  # a fault in a kernel surfaces at the next synchronising call
    if report is None:
        assert gpu.device_synchronize() == err.success
        assert simulator_reports(capfd) == []
        assert torch.equal(s.double(), a.double() @ b.double().T)
        return
    message, thread = report
    assert gpu.device_synchronize() == err.launch_failure
    reports = simulator_reports(capfd)
    assert len(reports) == 1, reports
    assert "kernel sim_selftest::operand_window_kernel" in reports[0], reports[0]
    assert f"block (0,0,0), thread {thread}: {message}" in reports[0], reports[0]
    assert "no wgmma.wait_group covering that group is ordered before the write" in reports[0], reports[0]


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("action, hand_off, late, offset, report", CASES, ids=[case_id(c) for c in CASES])
def test_writes_into_the_operands_of_an_mma_in_flight(gpu, err, capfd, action, hand_off, late, offset, report,
                                                      workers, seed):
    gpu.set_schedule(workers, seed)
    check(gpu, err, capfd, action, hand_off, late, offset, report)


# Any chunk of the window past the mbarrier, refilled after an early
# hand-off: a race exactly when it lies in one of the two tiles.
@hypothesis.settings(max_examples=30, deadline=None,
                     suppress_health_check=[hypothesis.HealthCheck.function_scoped_fixture])
@hypothesis.given(chunk=st.integers(1, WINDOW_BYTES // 16 - 1), hand_off=st.sampled_from(["mbarrier", "named_barrier"]))
def test_a_refill_races_exactly_inside_the_tiles(gpu, err, capfd, chunk, hand_off):
    gpu.device_reset()  # the fault of the example before is sticky until then
    offset = 16 * chunk
    operand = next((name for name, start in (("A", A_TILE), ("B", B_TILE)) if start <= offset < start + TILE_BYTES),
                   None)
    check(gpu, err, capfd, "refill", hand_off, False, offset,
          race(STORE, offset, operand, "(128,0,0)") if operand else None)


@pytest.mark.parametrize("action, hand_off, offset", [("spill", "mbarrier", A_TILE), ("refill", "bar", A_TILE),
                                                      ("refill", "mbarrier", 8), ("refill", "mbarrier", 1030)])
def test_the_launcher_refuses_unknown_scenarios(gpu, action, hand_off, offset):
    a = integer_bf16((64, 16), seed=60)
    with pytest.raises(ValueError, match=re.escape("unknown") + "|offset"):
        gpu.operand_window(action, hand_off, False, offset, a, a)
