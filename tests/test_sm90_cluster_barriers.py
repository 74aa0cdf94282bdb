"""Cluster-scope mbarrier arrivals in the simulator and the seam: a CTA
releasing a stage to the peer whose producer refills it (mapa +
mbarrier.arrive.release.cluster.shared::cluster), beside the multicast copy
that completes its bytes on each destination CTA's own mbarrier.

The fixture is the two-CTA ring of tests/sim_kernels/cluster_ring_kernels.cu:
rank 0's producer multicasts one 64 x 64 box a round into stage k % 2 of
both CTAs, both CTAs' warpgroups read it by MMA and release it to rank 0.
Each rule has its planted fault here; the correct ring is the variant that
passes all of them, on every schedule.
"""

import hypothesis
import hypothesis.strategies as st
import pytest
import torch

from conftest import SCHEDULE_IDS, SCHEDULES
from test_sm90_bulk_copy import simulator_reports
from test_sm90_clusters import nvcc_output

STAGE_ADDRESSES = (1024, 1024 + 8192)  # the kernel has no static shared memory: shared address = offset
EMPTY_BARRIERS = (16, 24)
NOT_A_BARRIER = 32


@pytest.fixture(scope="session")
def cluster(selftest_module):
    return torch.ops.brisk_sim_cluster


def ring_source(rounds, seed=29):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(64 * rounds, 64, generator=g, dtype=torch.float64).to(torch.bfloat16)


def check_scores(source, out):
    """Both CTAs' S = K K^T of every round against float64. The bf16 products
    are exact in float; the MMA sums 64 of them in float, so each result is
    within 64 * 2^-24 of the sum of the products' magnitudes (a rounding of
    at most 2^-24 relative per addition, over at most 64 additions)."""
    rounds = source.shape[0] // 64
    keys = source.double().view(rounds, 64, 64)
    reference = keys @ keys.transpose(1, 2)
    bound = 64 * 2.0 ** -24 * (keys.abs() @ keys.abs().transpose(1, 2))
    for rank in range(2):
        error = (out[rank].double() - reference).abs()
        assert bool((error <= bound).all()), f"rank {rank}: worst error {error.max().item()} over its bound"


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("rounds", [1, 5])
def test_the_ring_releases_each_stage_across_the_cluster(gpu, err, capfd, cluster, workers, seed, rounds):
    # Five rounds refill each stage twice (once for one round): every refill
    # is ordered after both CTAs' MMAs on the stage only through rank 1's
    # remote arrivals, which the copy's operand-window check must see.
    gpu.set_schedule(workers, seed)
    source = ring_source(rounds)
    error, out = cluster.ring(source, "none")
    assert error == err.success and gpu.device_synchronize() == err.success
    assert simulator_reports(capfd) == []
    check_scores(source, out)


# fault, rounds, any of these report forms (by which access the schedule runs first)
RING_FAULTS = [
    # Rank 1 arrives on rank 0's empty barrier before its wgmma.wait_group:
    # rank 0's producer refills stage 0 while rank 1's first MMA may read it.
    ("early_release", 3,
     ["ring_kernel", "thread (128,0,0)",
      f"cp.async.bulk.tensor.multicast::cluster into CTA rank 1 writes shared address {STAGE_ADDRESSES[0]} of CTA "
      "rank 1, which operand A of wgmma.mma_async 0 of warpgroup 0's commit group 0 may still read"]),
    # The same in rank 0: its own producer's refill, ordered only by local arrivals.
    ("early_local_release", 3,
     ["ring_kernel", "thread (128,0,0)",
      f"cp.async.bulk.tensor.multicast::cluster writes shared address {STAGE_ADDRESSES[0]}, which operand A of "
      "wgmma.mma_async 0 of warpgroup 0's commit group 0 may still read"]),
    # Rank 1 never waits for the last round's box: it exits with the copy
    # into it in flight, or landed unseen.
    ("skip_last_wait", 3,
     ["ring_kernel", "block (1,0,0)", "CTA rank 1 exits while a multicast by",
      "a CTA's shared memory must not be accessed after it exited"]),
    # Rank 0 exits without the closing cluster barrier: rank 1's releases may
    # reach a CTA that has gone.
    ("no_sync_before_exit", 3,
     [["mbarrier.arrive.release.cluster.shared::cluster at shared address {} of CTA rank 0: that CTA has exited"
       .format(a) for a in EMPTY_BARRIERS] +
      ["CTA rank 0 exits while a peer may still access its shared memory"]]),
    ("arrive_outside_cluster", 2, ["block (1,0,0)", "mapa: CTA rank 2 is outside the cluster of 2 CTAs"]),
    ("arrive_on_no_barrier", 2,
     ["block (1,0,0)", f"mbarrier.arrive.release.cluster.shared::cluster at shared address {NOT_A_BARRIER} of CTA "
      "rank 0: no mbarrier.init of that CTA initialised an mbarrier there"]),
]


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("fault, rounds, fragments", RING_FAULTS, ids=[f[0] for f in RING_FAULTS])
def test_a_planted_ring_fault_is_reported_at_its_instruction(gpu, err, capfd, cluster, workers, seed, fault, rounds,
                                                             fragments):
    gpu.set_schedule(workers, seed)
    error, _ = cluster.ring(ring_source(rounds), fault)
    assert error == err.success
    assert gpu.device_synchronize() == err.launch_failure
    reports = simulator_reports(capfd)
    assert len(reports) == 1, reports
    for fragment in fragments:
        forms = fragment if isinstance(fragment, list) else [fragment]
        assert any(form in reports[0] for form in forms), reports[0]


@pytest.mark.parametrize("fault", ["early_release", "early_local_release"])
def test_an_early_release_of_a_stage_never_refilled_is_no_race(gpu, err, capfd, cluster, fault):
    # The rule is the race, not the arrival's place: with two rounds no stage
    # is refilled, and the same early releases leave a correct ring.
    error, out = cluster.ring(ring_source(2), fault)
    assert error == err.success and gpu.device_synchronize() == err.success
    assert simulator_reports(capfd) == []
    check_scores(ring_source(2), out)


BAD_SOURCES = [
    (torch.zeros(64, 64, dtype=torch.float16), "source must be"),
    (torch.zeros(64, 32, dtype=torch.bfloat16), "source must be"),
    (torch.zeros(65, 64, dtype=torch.bfloat16), "source must be"),
    (torch.zeros(0, 64, dtype=torch.bfloat16), "source must be"),
    (torch.zeros(64 * 65, 64, dtype=torch.bfloat16), "source must be"),
    (torch.zeros(64, 128, dtype=torch.bfloat16)[:, ::2], "source must be"),
]


@pytest.mark.parametrize("source, message", BAD_SOURCES, ids=range(len(BAD_SOURCES)))
def test_a_bad_source_is_a_runtime_error_naming_it(cluster, source, message):
    with pytest.raises(RuntimeError, match=message):
        cluster.ring(source, "none")


def test_an_unknown_fault_is_a_runtime_error_naming_it(cluster):
    with pytest.raises(RuntimeError, match="unknown fault late_release"):
        cluster.ring(ring_source(1), "late_release")


@hypothesis.settings(max_examples=25, deadline=None)
@hypothesis.given(rows=st.integers(0, 160), columns=st.integers(0, 96),
                  dtype=st.sampled_from([torch.bfloat16, torch.float16, torch.float32]))
def test_any_source_shape_runs_or_is_refused(selftest_module, rows, columns, dtype):
    cluster = torch.ops.brisk_sim_cluster
    source = torch.ones(rows, columns, dtype=dtype)
    if dtype == torch.bfloat16 and columns == 64 and rows in (64, 128):
        error, out = cluster.ring(source, "none")
        assert error == 0
        assert torch.equal(out, torch.full_like(out, 64.0))  # 64 products of ones
        return
    with pytest.raises(RuntimeError, match="source must be"):
        cluster.ring(source, "none")


# The GPU half of the seam: the release compiles to mapa and the
# cluster-scope arrive, beside the multicast copy, and ptxas assembles it.
def test_the_gpu_build_arrives_at_cluster_scope(tmp_path):
    ptx = nvcc_output(tmp_path, "cluster_ring_kernels")
    for instruction in ["mapa.shared::cluster.u32", "mbarrier.arrive.release.cluster.shared::cluster.b64",
                        "cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes.multicast::cluster",
                        "barrier.cluster.arrive", "wgmma.mma_async"]:
        assert instruction in ptx, f"{instruction} missing from the ring kernel's PTX"
    assert nvcc_output(tmp_path, "cluster_ring_kernels", "cubin").stat().st_size > 0
