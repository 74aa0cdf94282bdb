"""The simulator's programmatic dependent launch: griddepcontrol.launch_dependents
and griddepcontrol.wait, and cudaLaunchKernelEx's programmatic stream
serialization attribute; run by the test kernels of
tests/sim_kernels/dependent_launch_kernels.cu (one source for both builds).

A dependent grid may begin before its primary completes, so its accesses
before griddepcontrol.wait must not conflict with the primary's. The
simulator runs the dependent after the primary and compares its early
accesses with all of the primary's, so the verdict must not depend on the
schedule: every case runs under the five schedule seeds.

The kernels compute on int32 (the primary 2 * input + 1, the dependent adds
its thread's index): the reference is exact integer arithmetic in int64, and
results are compared exactly, with no tolerance to argue.
"""

import hypothesis
import hypothesis.strategies as st
import pytest
import torch

from conftest import SCHEDULE_IDS, SCHEDULES
from test_sm90_bulk_copy import simulator_reports

BLOCKS, THREADS = 2, 64
ELEMENTS = BLOCKS * THREADS
INT32_BYTES = 4


@pytest.fixture(scope="session")
def dependent(selftest_module):
    return torch.ops.brisk_sim_dependent


class Buffers:
    """The primary's input and output, the dependent's scratch and out."""

    def __init__(self):
        self.input = torch.arange(ELEMENTS, dtype=torch.int32) * 7 - 300
        self.original_input = self.input.clone()
        self.output = torch.full((ELEMENTS,), -9, dtype=torch.int32)
        self.scratch = torch.full((ELEMENTS,), -9, dtype=torch.int32)
        self.out = torch.full((ELEMENTS,), -9, dtype=torch.int32)

    def run(self, dependent, trigger, fault, programmatic=True, unrelated=False, undeclared=False):
        return dependent.primary_then_dependent(self.input, self.output, self.scratch, self.out, trigger, fault,
                                                programmatic, unrelated, undeclared)

    def primary_result(self):
        return (2 * self.original_input.to(torch.int64) + 1).to(torch.int32)

    def dependent_result(self):
        return (self.primary_result().to(torch.int64) + torch.arange(ELEMENTS)).to(torch.int32)


def address(tensor, element):
    return hex(tensor.data_ptr() + INT32_BYTES * element)


TRIGGERS = ["never", "every_cta", "twice", "first_cta_only"]
# Correct dependents: the early work touches only their own scratch; the
# store into the primary's input comes after the wait. In the third only
# thread 0 of each CTA waits and __syncthreads orders the others after it:
# griddepcontrol.wait makes the primary's writes visible to the waiting
# thread's grid, so a thread ordered after that wait by a barrier is after
# it too.
CORRECT = ["none", "write_input_after_wait", "one_thread_waits_then_sync"]


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("fault", CORRECT)
@pytest.mark.parametrize("trigger", TRIGGERS)
def test_correct_dependent_runs_and_reads_the_primary_results(gpu, err, capfd, dependent, workers, seed, trigger,
                                                               fault):
    gpu.set_schedule(workers, seed)
    b = Buffers()
    assert b.run(dependent, trigger, fault) == err.success
    assert gpu.device_synchronize() == err.success
    assert simulator_reports(capfd) == []
    assert torch.equal(b.output, b.primary_result())
    assert torch.equal(b.scratch, torch.arange(ELEMENTS, dtype=torch.int32))
    assert torch.equal(b.out, b.dependent_result())
    expected_input = torch.full_like(b.input, -1) if fault == "write_input_after_wait" else b.original_input
    assert torch.equal(b.input, expected_input)


# Whether every CTA triggered decides only how early the dependent may begin
# (none: at the primary's completion, without deadlock); repeated triggers
# count once.
TRIGGERED_CTAS = [("never", 0), ("every_cta", BLOCKS), ("twice", BLOCKS), ("first_cta_only", 1)]


@pytest.mark.parametrize("trigger, triggered", TRIGGERED_CTAS, ids=[t for t, _ in TRIGGERED_CTAS])
def test_the_dependent_knows_how_many_primary_ctas_triggered(gpu, err, dependent, trigger, triggered):
    b = Buffers()
    assert b.run(dependent, trigger, "none") == err.success
    assert gpu.device_synchronize() == err.success
    assert dependent.last_launch_dependency() == (True, True, BLOCKS, triggered)
    assert torch.equal(b.out, b.dependent_result())


FAULTS = [
    # fault, the dependent's access, the buffer it touches, bytes, the primary's access
    ("read_output_before_wait", "ld.global reads", "output", 4, "st.global", "wrote"),
    ("copy_output_before_wait", "cp.async reads", "output", 16, "st.global", "wrote"),
    ("write_input_before_wait", "st.global writes", "input", 4, "ld.global", "read"),
    ("write_output_before_wait", "st.global writes", "output", 4, "st.global", "wrote"),
    # Thread 0 waits, no barrier orders the others after it: their reads race.
    ("one_thread_waits_no_sync", "ld.global reads", "output", 4, "st.global", "wrote"),
]


def primary_access_forms(touched, element, verb, undeclared):
    """How a report may name the primary's access of `element`: without
    declared tensors, exactly (its thread and its 4 bytes); with them, the
    simulator keeps one thread per 16-byte chunk written, or per 64 bytes
    read, so any thread of that group may be named, with the group."""
    if undeclared:
        return [((element % THREADS,), f"{verb} 4 bytes at {address(touched, element)}")]
    group = 4 if verb == "wrote" else 16  # elements of 4 bytes per chunk, or per 64 bytes
    first = element // group * group
    span = "bytes of the 16-byte chunk at" if verb == "wrote" else "bytes of the 64 bytes at"
    return [(tuple(t % THREADS for t in range(first, first + group)), f"{verb} {span} {address(touched, first)}")]


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("undeclared", [False, True], ids=["shadowed-tensors", "logged-accesses"])
@pytest.mark.parametrize("trigger", ["never", "every_cta"])
@pytest.mark.parametrize("fault, access, buffer, size, primary_access, primary_verb", FAULTS,
                         ids=[f[0] for f in FAULTS])
def test_an_early_access_conflicting_with_the_primary_is_a_race(gpu, err, capfd, dependent, workers, seed, trigger,
                                                                 undeclared, fault, access, buffer, size,
                                                                 primary_access, primary_verb):
    gpu.set_schedule(workers, seed)
    b = Buffers()
    assert b.run(dependent, trigger, fault, undeclared=undeclared) == err.success
    assert gpu.device_synchronize() == err.launch_failure
    reports = simulator_reports(capfd)
    # Blocks faulting at once on parallel workers report one each.
    assert 1 <= len(reports) <= BLOCKS, reports
    touched = getattr(b, buffer)
    for report in reports:
        assert "kernel dependent_launch_test_kernels::dependent_kernel" in report, report
        block = int(report.split("block (")[1].split(",")[0])
        thread = int(report.split("thread (")[1].split(",")[0])
        element = block * THREADS + thread
        rule = (f"{access} {size} bytes at global address {address(touched, element)} before griddepcontrol.wait, "
                f"racing with the primary grid (kernel dependent_launch_test_kernels::primary_kernel"
                f"(dependent_launch_test_kernels::PrimaryParams)): its {primary_access} in block ({block},0,0), "
                f"thread (")
        assert rule in report, report
        named = int(report.split(rule)[1].split(",")[0])
        (threads, bytes_named), = primary_access_forms(touched, element, primary_verb, undeclared)
        assert named in threads and f"thread ({named},0,0) {bytes_named}" in report, report
        # Reported before it happened: the racing store did not land.
        assert int(touched[element]) != -1, (report, touched)


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
def test_only_the_threads_not_ordered_after_a_wait_race(gpu, err, capfd, dependent, workers, seed):
    b = Buffers()
    gpu.set_schedule(workers, seed)
    assert b.run(dependent, "every_cta", "one_thread_waits_no_sync") == err.success
    assert gpu.device_synchronize() == err.launch_failure
    reports = simulator_reports(capfd)
    assert 1 <= len(reports) <= BLOCKS, reports
    for report in reports:
        assert "before griddepcontrol.wait" in report and "thread (0,0,0): " not in report, report


# A chain A -> B -> C, C reading A's output after its own wait. C's wait
# orders only B's completion; B's completion implies A's when B began after A
# had completed (launched without the attribute) or one of B's threads
# waited. A B that never waits leaves A possibly running under C.
CHAIN_OUTPUT = 2 * ELEMENTS
CHAINS = [
    # middle, C's read races with A, grids before C's primary left unfinished
    ("serialized", False, 0),
    ("waits", False, 0),
    ("never_waits", True, 1),
]


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("middle, races, unfinished", CHAINS, ids=[c[0] for c in CHAINS])
def test_a_grid_two_launches_back_is_ordered_only_through_the_middle_grids_wait(gpu, err, capfd, dependent, workers,
                                                                               seed, middle, races, unfinished):
    gpu.set_schedule(workers, seed)
    arena = torch.full((3 * ELEMENTS,), -9, dtype=torch.int32)
    arena[:ELEMENTS] = torch.arange(ELEMENTS, dtype=torch.int32) * 5 - 40
    error, out = dependent.chain(arena, CHAIN_OUTPUT, middle)
    assert error == err.success
    assert dependent.unfinished_before_primary() == unfinished
    assert dependent.last_launch_dependency()[:2] == (True, True)
    if not races:
        assert gpu.device_synchronize() == err.success
        assert simulator_reports(capfd) == []
        assert int(out[0]) == 2 * int(arena[0]) + 1 == -79
        return
    assert gpu.device_synchronize() == err.launch_failure
    reports = simulator_reports(capfd)
    assert len(reports) == 1, reports
    for fragment in ["kernel dependent_launch_test_kernels::late_read_kernel", "block (0,0,0), thread (0,0,0): ",
                     f"ld.global reads 4 bytes at global address {address(arena, CHAIN_OUTPUT)}, racing with a grid "
                     "launched before the primary (kernel dependent_launch_test_kernels::primary_kernel",
                     "which may still run: its st.global in block (0,0,0), thread (",
                     "the primary (kernel dependent_launch_test_kernels::middle_kernel",
                     "completed without executing griddepcontrol.wait"]:
        assert fragment in reports[0], reports[0]
    assert int(out[0]) == -9  # reported before the read: nothing was copied


# Without the attribute the launches stay serialized: the dependent begins
# after the primary completed, its wait returns at once, and early accesses
# of the primary's buffers are correct.
@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("fault", ["read_output_before_wait", "copy_output_before_wait", "write_input_before_wait"])
def test_without_the_attribute_launches_stay_serialized(gpu, err, capfd, dependent, workers, seed, fault):
    gpu.set_schedule(workers, seed)
    b = Buffers()
    assert b.run(dependent, "every_cta", fault, programmatic=False) == err.success
    assert gpu.device_synchronize() == err.success
    assert simulator_reports(capfd) == []
    assert dependent.last_launch_dependency() == (False, False, 0, 0)
    assert torch.equal(b.output, b.primary_result())
    assert torch.equal(b.out, b.dependent_result())


def test_the_primary_is_the_grid_launched_just_before(gpu, err, capfd, dependent):
    # An ordinary launch between them completes after the first grid; the
    # dependent's primary is that launch, which touches none of its buffers.
    b = Buffers()
    assert b.run(dependent, "every_cta", "read_output_before_wait", unrelated=True) == err.success
    assert gpu.device_synchronize() == err.success
    assert simulator_reports(capfd) == []
    assert dependent.last_launch_dependency() == (True, True, BLOCKS, 0)
    assert torch.equal(b.out, b.dependent_result())


ARENA = 4 * ELEMENTS


def probe_races(input_offset, output_offset, probe_offset, write):
    """The rule written out again: an early read conflicts with what the
    primary wrote, an early write with what it read or wrote."""
    written = output_offset <= probe_offset < output_offset + ELEMENTS
    read = input_offset <= probe_offset < input_offset + ELEMENTS
    return written or (write and read)


# capfd is drained at the start of every example, so its being shared is harmless.
@hypothesis.settings(max_examples=60, deadline=None,
                     suppress_health_check=[hypothesis.HealthCheck.function_scoped_fixture])
@hypothesis.given(input_offset=st.integers(0, ARENA - ELEMENTS), output_offset=st.integers(0, ARENA - ELEMENTS),
                  probe_offset=st.integers(0, ARENA - 1), write=st.booleans(), seed=st.sampled_from([0, 1, 7]))
def test_any_early_access_is_reported_exactly_when_it_conflicts(selftest_module, err, capfd, dependent, input_offset,
                                                                output_offset, probe_offset, write, seed):
    gpu = selftest_module
    gpu.device_reset()
    gpu.set_schedule(1, seed)
    capfd.readouterr()
    arena = torch.arange(ARENA, dtype=torch.int32)
    assert dependent.primary_on_arena(arena, input_offset, output_offset) == err.success
    error = dependent.probe(arena, probe_offset, write, True)
    status = gpu.device_synchronize()
    reports = simulator_reports(capfd)
    gpu.device_reset()
    assert error == err.success
    if probe_races(input_offset, output_offset, probe_offset, write):
        assert status == err.launch_failure and len(reports) == 1, reports
        assert f"at global address {address(arena, probe_offset)} before griddepcontrol.wait" in reports[0]
    else:
        assert status == err.success and reports == [], reports


BAD_CALLS = [
    # what is wrong, the call's changes, the message
    ("unknown trigger", {"trigger": "sometimes"}, "unknown trigger sometimes"),
    ("unknown fault", {"fault": "no_such_fault"}, "unknown fault no_such_fault"),
    ("short input", {"input": torch.zeros(ELEMENTS - 1, dtype=torch.int32)}, "input must be"),
    ("float output", {"output": torch.zeros(ELEMENTS)}, "output must be"),
    ("strided scratch", {"scratch": torch.zeros(2 * ELEMENTS, dtype=torch.int32)[::2]}, "scratch must be"),
    ("int64 out", {"out": torch.zeros(ELEMENTS, dtype=torch.int64)}, "out must be"),
]


def call(dependent, **changes):
    b = Buffers()
    arguments = dict(input=b.input, output=b.output, scratch=b.scratch, out=b.out, trigger="never", fault="none")
    arguments.update(changes)
    return dependent.primary_then_dependent(arguments["input"], arguments["output"], arguments["scratch"],
                                            arguments["out"], arguments["trigger"], arguments["fault"], True, False)


@pytest.mark.parametrize("what, changes, message", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_arguments_are_runtime_errors_naming_them(gpu, err, dependent, what, changes, message):
    with pytest.raises(RuntimeError, match=message):
        call(dependent, **changes)
    assert gpu.device_synchronize() == err.success  # nothing was launched


PROBE_BAD_CALLS = [
    ("input past the arena", lambda d, a: d.primary_on_arena(a, ARENA - ELEMENTS + 1, 0), "input_offset must leave"),
    ("negative output", lambda d, a: d.primary_on_arena(a, 0, -1), "output_offset must leave"),
    ("float arena", lambda d, a: d.primary_on_arena(a.float(), 0, 0), "arena must be a contiguous int32"),
    ("probe past the arena", lambda d, a: d.probe(a, ARENA, False, True), "offset must lie inside the arena"),
    ("negative probe", lambda d, a: d.probe(a, -1, True, True), "offset must lie inside the arena"),
    ("strided arena", lambda d, a: d.probe(a[::2], 0, True, True), "arena must be a contiguous int32"),
]


@pytest.mark.parametrize("what, launch, message", PROBE_BAD_CALLS, ids=[c[0] for c in PROBE_BAD_CALLS])
def test_bad_probe_arguments_are_runtime_errors_naming_them(gpu, err, dependent, what, launch, message):
    with pytest.raises(RuntimeError, match=message):
        launch(dependent, torch.zeros(ARENA, dtype=torch.int32))
    assert gpu.device_synchronize() == err.success


def test_a_dependent_with_no_grid_before_it_waits_for_nothing(gpu, err, capfd, dependent):
    # After a reset no grid is in flight: the early write conflicts with nothing.
    arena = torch.zeros(ARENA, dtype=torch.int32)
    assert dependent.probe(arena, 0, True, True) == err.success
    assert gpu.device_synchronize() == err.success
    assert simulator_reports(capfd) == []
    assert dependent.last_launch_dependency() == (True, False, 0, 0)


@hypothesis.settings(max_examples=40, deadline=None)
@hypothesis.given(name=st.sampled_from(["input", "output", "scratch", "out"]), size=st.integers(0, 2 * ELEMENTS),
                  dtype=st.sampled_from([torch.int32, torch.int64, torch.float32, torch.int16]))
def test_any_buffer_runs_or_is_a_runtime_error_naming_it(selftest_module, err, dependent, name, size, dtype):
    gpu = selftest_module
    gpu.device_reset()
    gpu.set_schedule(1, 0)
    buffer = torch.zeros(size, dtype=dtype)
    if size == ELEMENTS and dtype == torch.int32:
        assert call(dependent, **{name: buffer}) == err.success
        assert gpu.device_synchronize() == err.success
    else:
        with pytest.raises(RuntimeError, match=f"{name} must be a contiguous int32 CPU tensor of {ELEMENTS}"):
            call(dependent, **{name: buffer})
    gpu.device_reset()
