"""The pipelined attention kernel's own rules, on the simulator: its stage
ring (a stage refilled one block early is caught by the bulk-copy rules, the
kernel's own ring passes under every schedule), the caches it serves and
the ones it leaves to the current kernel. The attention tables themselves
run on both designs in test_attention_kernel.py."""

import dataclasses
import math

import pytest
import torch

from test_attention_kernel import DESIGNS, FP16, Case, check, design, make_launch, run  # noqa: F401 (fixtures)

PLANTED_STAGE_REUSE = 3  # the harness's design code: the ring refills a stage one block early

# Workers and seed of the simulator's schedule: in order on one worker, and
# four interleavings.
SCHEDULES = [(1, 0), (2, 1), (3, 7), (4, 99), (8, 12345)]

# Ten key blocks in one piece: the producer runs ahead of both consumers
# through five rounds of each stage.
RING_CASE = Case((640,), num_groups=16)


@pytest.fixture
def attention_schedule(attention, sim):
    yield attention.set_schedule
    attention.set_schedule(sim.default_worker_threads(), 0)


@pytest.fixture(scope="module")
def attention():
    from attention_harness.loader import harness

    return harness()


def launch_design(attention, sim, set_sm_count, launch, design, combine=0):
    case = launch.case
    set_sm_count(case.parts)
    launch.metadata, launch.num_splits = sim.ops.get_mla_metadata(launch.seqlens_k, 64, 1)
    sim.synchronize()
    error = attention.run_attention(
        launch.q, launch.kcache, launch.seqlens_k, launch.block_table, launch.metadata, launch.num_splits,
        launch.out, launch.lse, launch.lse_accum, launch.out_accum, case.num_groups, case.head_ratio,
        case.scale, case.causal, design, combine,
    )  # fmt: skip
    if error != 0:
        attention.reset()
    return error


def simulator_reports(capfd):
    return [line for line in capfd.readouterr().err.splitlines() if line.startswith("brisk_sim:")]


# Where the first stage's key_full mbarrier sits: after the query tile, two
# key stages, P and the factor slots (stage_ring.h's PipelinedStorage).
FIRST_STAGE_FULL_BARRIER = 73728 + 2 * 73728 + 8192 + 1024


@pytest.mark.parametrize("workers, seed", SCHEDULES)
def test_stage_refilled_one_block_early_is_caught(attention, sim, set_sm_count, attention_schedule, capfd,
                                                  workers, seed):
    """The producer announces block 2's bytes on stage 0's barrier before
    block 0's phase has completed: an arrival the phase does not expect,
    which the simulator reports at the instruction with the barrier's state
    (the phase could never complete)."""
    attention_schedule(workers, seed)
    launch = make_launch(RING_CASE)
    error = launch_design(attention, sim, set_sm_count, launch, PLANTED_STAGE_REUSE)
    reports = simulator_reports(capfd)
    assert error != 0, "a stage refilled while its block is still read went unnoticed"
    assert len(reports) == 1, reports
    for fragment in ["StageRing<2, 3>", "mbarrier.arrive.expect_tx with no arrival pending",
                     "73728 transaction bytes outstanding",
                     f"mbarrier at shared address {FIRST_STAGE_FULL_BARRIER} (phase 0"]:
        assert fragment in reports[0], reports[0]


@pytest.mark.parametrize("workers, seed", SCHEDULES)
def test_kernels_own_ring_passes_every_schedule(attention, sim, set_sm_count, attention_schedule, capfd,
                                                workers, seed):
    attention_schedule(workers, seed)
    launch = make_launch(RING_CASE)
    error = launch_design(attention, sim, set_sm_count, launch, DESIGNS["pipelined"])
    assert error == 0 and simulator_reports(capfd) == []
    check(launch)


# -- The combine as the attention grid's programmatic dependent -------------

# The harness's combine codes: the combine as the operators launch it, and
# the planted fault, a combine that reads the partials with no wait first.
DEPENDENT_COMBINE, COMBINE_READING_EARLY = 1, 2
# Sequence 0 in three pieces over four partitions, sequence 1 whole in the
# last one, two heads: split and unsplit rows, and eight CTAs that trigger.
COMBINE_CASE = Case((1000, 64), parts=4, heads=2, num_groups=8)
COMBINE_SCHEDULES = [(1, 0), (3, 7), (8, 12345)]


@pytest.mark.parametrize("workers, seed", COMBINE_SCHEDULES)
def test_dependent_combine_waits_and_merges_the_pieces(attention, sim, set_sm_count, attention_schedule, capfd,
                                                       workers, seed):
    """Every attention CTA triggers its dependent after its last piece, and
    the combine, which may then begin during the attention tail, merges the
    partials it reads after its wait into the float64 reference of the
    whole sequence."""
    from attention_reference import assert_within, lse_tolerance, output_tolerance

    from test_attention_kernel import reference_for

    attention_schedule(workers, seed)
    launch = make_launch(COMBINE_CASE)
    error = launch_design(attention, sim, set_sm_count, launch, DESIGNS["pipelined"], DEPENDENT_COMBINE)
    assert error == 0 and simulator_reports(capfd) == []
    ctas = COMBINE_CASE.heads * COMBINE_CASE.parts  # one query block of 8 rows per head
    assert attention.last_launch_dependency() == (True, True, ctas, ctas)
    assert (launch.num_splits[1:] - launch.num_splits[:-1]).tolist() == [3, 1]
    case = launch.case
    for i, seqlen in enumerate(case.seqlens):
        for h in range(case.heads):
            ref = reference_for(launch, i, h, 0, seqlen)
            # The combine adds, per piece, one float32 weight and one fused
            # multiply-add to each channel: three pieces stay inside the
            # float32 slack of 64 roundings the tolerance already allows
            # beyond the keys seen, and the final 16-bit rounding is in it.
            where = f"sequence {i} head {h}"
            assert_within(launch.out[i, :, h], ref.out, output_tolerance(ref, case.dtype, True), f"{where}: out")
            assert_within(launch.lse[i, h], ref.lse, lse_tolerance(ref), f"{where}: lse")


@pytest.mark.parametrize("workers, seed", COMBINE_SCHEDULES)
def test_combine_reading_partials_before_its_wait_is_caught(attention, sim, set_sm_count, attention_schedule,
                                                            capfd, workers, seed):
    """Without griddepcontrol.wait the combine's first read of a piece's
    log-sum-exp races with the attention grid's store of it; the simulator
    names both, whichever schedule ran either grid."""
    attention_schedule(workers, seed)
    launch = make_launch(COMBINE_CASE)
    error = launch_design(attention, sim, set_sm_count, launch, DESIGNS["pipelined"], COMBINE_READING_EARLY)
    reports = simulator_reports(capfd)
    assert error != 0, "the combine read the partials before its wait unnoticed"
    assert reports, "no report names the race"
    slots = launch.lse_accum_buffer
    first, end = slots.data_ptr(), slots.data_ptr() + 4 * slots.numel()
    for report in reports:
        for fragment in ["kernel void brisk::brisk_fwd_splitkv_mla_combine_kernel<", "ld.global reads 4 bytes",
                         "before griddepcontrol.wait, racing with the primary grid",
                         "brisk_fwd_pipelined_mla_kernel", "st.global in block"]:
            assert fragment in report, report
        read = int(report.split("bytes at global address ")[1].split(" ")[0], 16)
        assert first <= read < end, f"the race is not on the log-sum-exp slots: {report}"


# -- The operator's routes ----------------------------------------------------

# Key rows padded to a multiple of 8 elements keep every stride a multiple
# of 16 bytes, which the tensor map needs (as the current kernel's 16-byte
# cp.async does): the registered operator's 64-key pages then always take
# the pipelined kernel.
ROW_PADDINGS = [("contiguous", 0), ("rows-padded-by-8", 8), ("rows-padded-by-64", 64)]


@pytest.mark.parametrize("padding", [pytest.param(p, id=n) for n, p in ROW_PADDINGS])
@pytest.mark.parametrize("dtype", [torch.bfloat16, FP16])
def test_operator_matches_reference(sim, set_sm_count, padding, dtype):
    from attention_reference import (D_QK, D_V, assert_within, attention_reference, gather_keys, grid_values,
                                     lse_tolerance, output_tolerance)

    g = torch.Generator().manual_seed(5)
    seqlens, heads, pages = (130, 64), 16, 6
    set_sm_count(2)
    q = grid_values((2, 1, heads, D_QK), g).to(dtype)
    storage = torch.full((pages, 64, 1, D_QK + padding), float("nan"), dtype=dtype)
    storage[..., :D_QK] = grid_values((pages, 64, 1, D_QK), g).to(dtype)
    kcache = storage[..., :D_QK]
    block_table = torch.tensor([[4, 0, 2], [5, 1, 3]], dtype=torch.int32)
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    metadata, num_splits = sim.ops.get_mla_metadata(seqlens_k, heads, 1)
    scale = 2.0**-5
    out, lse = sim.ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :D_V], D_V, seqlens_k, block_table, scale, False,
                                           metadata, num_splits)
    sim.synchronize()
    for i, s in enumerate(seqlens):
        keys = gather_keys(kcache, block_table[i], s, 0)
        ref = attention_reference(q[i, 0].double(), keys, float(torch.tensor(scale, dtype=torch.float32)), 0, s,
                                  False, heads)
        assert_within(out[i, 0], ref.out, output_tolerance(ref, dtype, True), f"sequence {i} out")
        assert_within(lse[i, :, 0], ref.lse, lse_tolerance(ref), f"sequence {i} lse")


# -- The running maximum's threshold ----------------------------------------
#
# Both kernels keep a row's reference maximum until a block's scores exceed
# it by more than 8 (log2 units), so its probabilities reach 2^8 before it
# rescales (attention/rescale_threshold.h). Scores here are set per key:
# q is zero but for channel 0, key channel 0 sets the score, and a softmax
# scale of ln 2 makes q.k the score in log2 units; the other key channels are
# the values. The kernel walks a piece's blocks from the last to the first,
# so profiles are given by the walk position w of a key's block (0 first);
# the key's place j adds 0 or 1 within a block. Rows take factors 1, 0.5, 2
# and -1 of the profile (-1: falling scores, the first block holds the
# maximum). Each case checks the float64 reference with the tables' tolerances.
LOG2_SCALE = math.log(2.0)
ROW_FACTORS = (1.0, 0.5, 2.0, -1.0)

PROFILES = {
    "rises-below-threshold-every-block": lambda w, j: 3.0 * w + j % 2,   # stale reference, rescaled every third block
    "rises-just-below-threshold-once": lambda w, j: 7.5 * (w >= 2) + j % 2,
    "rises-once-past-threshold": lambda w, j: 12.0 * (w >= 3) + j % 2,
    "rises-by-huge-jumps": lambda w, j: 40.0 * w + j % 2,                 # 2^40 .. 2^80 per block
    "flat": lambda w, j: float(j % 2),
}

THRESHOLD_CASES = [
    ("bf16-6-blocks", Case((384,))),
    ("fp16-6-blocks", Case((384,), dtype=FP16)),
    ("partial-last-block-2-sequences", Case((300, 129))),
    ("split-over-3-partitions-fp16", Case((640,), parts=3, dtype=FP16)),
    # Rows of the first 84 positions see no key of the first block walked:
    # their maximum stays -inf, then meets the profile's scores.
    ("causal-rows-without-keys-at-first", Case((300,), positions=128, num_groups=1, causal=True)),
]


def with_score_profile(case, profile):
    launch = make_launch(dataclasses.replace(case, scale=LOG2_SCALE))
    launch.q.zero_()
    for row in range(case.seqlen_q):
        launch.q[:, row, :, 0] = ROW_FACTORS[row % len(ROW_FACTORS)]
    for i, seqlen in enumerate(case.seqlens):
        blocks = (seqlen + 63) // 64
        for j in range(seqlen):
            page = int(launch.block_table[i, j // 64])
            launch.kcache[page, j % 64, :, 0] = profile(blocks - 1 - j // 64, j)
    return launch


@pytest.mark.parametrize("design", list(DESIGNS))  # one rule in both kernels (attention/rescale_threshold.h)
@pytest.mark.parametrize("profile", list(PROFILES))
@pytest.mark.parametrize("case", [pytest.param(c, id=n) for n, c in THRESHOLD_CASES])
def test_scores_rising_against_the_threshold_match_reference(run, case, profile, design):
    check(run(with_score_profile(case, PROFILES[profile])))
