"""The simulator's thread-block clusters: co-scheduled CTAs, barrier.cluster,
distributed shared memory (mapa, ld/st.shared::cluster) with its ordering
and exit rules, and multicast bulk tensor copies; run by the test kernels of
tests/sim_kernels/cluster_kernels.cu (one source for both builds).

Everything checked is moved, not computed: results are compared exactly with
the values the kernels put, and tiles with the source rows placed by CuTe's
Swizzle<3,4,3> (tests/test_sm90_bulk_copy.py's oracle).
"""

import re
import subprocess

import hypothesis
import hypothesis.strategies as st
import pytest
import torch

from conftest import SCHEDULE_IDS, SCHEDULES
from test_sm90_bulk_copy import SWIZZLE_128B, TILE_OFFSET, box_of, shared_image, simulator_reports

THREADS = 128


@pytest.fixture(scope="session")
def cluster(selftest_module):
    return torch.ops.brisk_sim_cluster


@pytest.fixture(scope="session")
def tma(selftest_module):
    return torch.ops.brisk_sim_tma


LAUNCHES = [
    # grid, cluster dimension, error
    ((4, 1, 1), (2, 1, 1), "success"),
    ((8, 1, 1), (8, 1, 1), "success"),       # the portable maximum
    ((2, 4, 1), (1, 2, 2), "invalid_cluster_size"),  # 2 blocks along z do not hold a cluster of 2
    ((2, 4, 2), (1, 2, 2), "success"),
    ((4, 1, 1), (3, 1, 1), "invalid_cluster_size"),  # not a whole number of clusters
    ((16, 1, 1), (16, 1, 1), "invalid_cluster_size"),  # more than 8 CTAs cannot be resident portably
    ((4, 1, 1), (0, 1, 1), "invalid_cluster_size"),
]


@pytest.mark.parametrize("grid, dims, error", LAUNCHES, ids=[f"{g}-{c}" for g, c, _ in LAUNCHES])
def test_cluster_launch_configuration(gpu, err, cluster, grid, dims, error):
    code = gpu.error_code("cudaErrorInvalidClusterSize") if error == "invalid_cluster_size" else err.success
    assert cluster.launch(list(grid), list(dims)) == code
    assert gpu.device_synchronize() == err.success  # a refused launch runs nothing and leaves no fault


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("cluster_size", [2, 4])
def test_multicast_tile_reaches_every_cta_of_the_cluster(gpu, err, capfd, cluster, tma, workers, seed,
                                                         cluster_size):
    # Two clusters; rank 0 of each loads its cluster's 64 x 576 rows once, to all its CTAs.
    gpu.set_schedule(workers, seed)
    g = torch.Generator().manual_seed(20)
    source = torch.randint(-32768, 32768, (128, 576), generator=g, dtype=torch.int32).to(torch.int16)
    error, out = cluster.multicast_tile(source.view(torch.bfloat16), cluster_size, 0)
    assert error == err.success and gpu.device_synchronize() == err.success
    assert simulator_reports(capfd) == []
    for c in range(2):
        rows = source[64 * c:64 * (c + 1)]
        expected = shared_image(tma, [box_of(rows, (64 * s, 0), (64, 64)) for s in range(9)], SWIZZLE_128B,
                                TILE_OFFSET)
        for rank in range(cluster_size):
            assert torch.equal(out[c * cluster_size + rank], expected), f"cluster {c}, rank {rank}"


def test_multicast_to_a_cta_outside_the_cluster_is_reported(gpu, err, capfd, cluster):
    error, out = cluster.multicast_tile(torch.zeros(64, 576, dtype=torch.bfloat16), 2, 0b101)
    assert error == err.success
    assert gpu.device_synchronize() == err.launch_failure
    reports = simulator_reports(capfd)
    assert len(reports) == 1, reports
    for fragment in ["multicast_tile_kernel", "block (0,0,0), thread (0,0,0)",
                     "cp.async.bulk.tensor.multicast::cluster: the CTA mask 0x5 names CTA rank 2, "
                     "outside the cluster of 2 CTAs"]:
        assert fragment in reports[0], reports[0]


def exchanged_values(clusters):
    """What the correct exchange gives: each CTA the values of its peer."""
    block = torch.arange(2 * clusters).view(-1, 1)
    return (block ^ 1) * 1000 + torch.arange(THREADS)


# Pushed values are read back from the CTA's own memory: exiting early or
# rewriting after that read races with no peer, so those variants are correct
# programs when pushing (and faults when pulling, below).
CORRECT_EXCHANGES = [(False, "none"), (True, "none"), (True, "exit_without_sync"), (True, "rewrite_after_read")]


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("push, fault", CORRECT_EXCHANGES,
                         ids=[f"{'push' if p else 'pull'}-{f}" for p, f in CORRECT_EXCHANGES])
def test_exchange_through_distributed_shared_memory(gpu, err, capfd, cluster, workers, seed, push, fault):
    gpu.set_schedule(workers, seed)
    error, out = cluster.exchange(2, push, fault)
    assert error == err.success and gpu.device_synchronize() == err.success
    assert simulator_reports(capfd) == []
    assert torch.equal(out, exchanged_values(2).int())


DSMEM_FAULTS = [
    # push, fault, the report's rule (any of these forms, by which access the schedule runs first)
    (False, "read_before_sync",
     ["ld.shared::cluster reads shared address {a} of CTA rank {r}, which thread {t} of CTA rank {r} wrote with no "
      "barrier.cluster ordering the write before this read",
      "st.shared writes shared address {a} of CTA rank {r}, which thread {t} of CTA rank {p} read with no "
      "barrier.cluster ordering the read before this write"]),
    (True, "read_before_sync",
     ["ld.shared::cluster reads shared address {a} of CTA rank {r}, which thread {t} of CTA rank {p} wrote with no "
      "barrier.cluster ordering the write before this read",
      "st.shared::cluster writes shared address {a} of CTA rank {p}, which thread {t} of CTA rank {p} read with no "
      "barrier.cluster ordering the read before this write"]),
    (False, "exit_without_sync",
     ["ld.shared::cluster at shared address {a} of CTA rank {r}: that CTA has exited",
      "CTA rank {p} exits while a peer may still access its shared memory"]),
    (False, "rewrite_after_read",
     ["ld.shared::cluster reads shared address {a} of CTA rank {r}, which thread {t} of CTA rank {r} wrote with no "
      "barrier.cluster ordering the write before this read",
      "st.shared writes shared address {a} of CTA rank {r}, which thread {t} of CTA rank {p} read with no "
      "barrier.cluster ordering the read before this write"]),
]


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("push, fault, rules", DSMEM_FAULTS, ids=[f"{'push' if c[0] else 'pull'}-{c[1]}"
                                                                  for c in DSMEM_FAULTS])
def test_unordered_distributed_shared_memory_access_is_reported(gpu, err, capfd, cluster, workers, seed, push,
                                                                fault, rules):
    # One cluster: clusters faulting at once on parallel workers report one each.
    gpu.set_schedule(workers, seed)
    error, _ = cluster.exchange(1, push, fault)
    assert error == err.success
    assert gpu.device_synchronize() == err.launch_failure
    reports = simulator_reports(capfd)
    assert len(reports) == 1, reports
    report = reports[0]
    assert "exchange_kernel" in report and ", thread (" in report, report
    # The thread's slot is 16 bytes at 1024 + 16 t in both CTAs of its cluster.
    thread = int(report.split(", thread (")[1].split(",")[0])
    forms = [rule.format(a=1024 + 16 * thread, t=thread, r=r, p=r ^ 1) for rule in rules for r in (0, 1)]
    assert any(form in report for form in forms), report


# ---------------------------------------------------------------------------
# Compile-time cluster dimensions (BRISK_CLUSTER_DIMS, CUDA's __cluster_dims__).
# A kernel declared with them runs as those clusters whatever the launch call;
# a cluster-dimension attribute may not change them.

EXCHANGE_LAUNCHES = [
    # declared, with the attribute (2, 1, 1), the kernel
    (True, False, "exchange_declared_kernel"),   # cudaLaunchKernel: clusters from the declaration
    (True, True, "exchange_declared_kernel"),    # the attribute agrees with the declaration
    (False, True, "exchange_kernel"),            # clusters from the attribute alone
]
EXCHANGE_LAUNCH_IDS = [f"{'declared' if d else 'undeclared'}-{'attribute' if a else 'plain'}"
                       for d, a, _ in EXCHANGE_LAUNCHES]


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("declared, with_attribute, kernel", EXCHANGE_LAUNCHES, ids=EXCHANGE_LAUNCH_IDS)
def test_a_declared_cluster_kernel_exchanges_with_its_peer_however_launched(gpu, err, capfd, cluster, workers, seed,
                                                                            declared, with_attribute, kernel):
    gpu.set_schedule(workers, seed)
    error, out = cluster.exchange_launched(2, False, "none", declared, with_attribute)
    assert error == err.success and gpu.device_synchronize() == err.success
    assert simulator_reports(capfd) == []
    assert torch.equal(out, exchanged_values(2).int())


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("declared, with_attribute, kernel", EXCHANGE_LAUNCHES, ids=EXCHANGE_LAUNCH_IDS)
def test_a_declared_cluster_kernel_is_held_to_the_cluster_rules(gpu, err, capfd, cluster, workers, seed, declared,
                                                                with_attribute, kernel):
    # The pulled read before the cluster barrier: caught only if the CTAs
    # really run as a cluster of two with its ordering rule.
    gpu.set_schedule(workers, seed)
    error, _ = cluster.exchange_launched(1, False, "read_before_sync", declared, with_attribute)
    assert error == err.success
    assert gpu.device_synchronize() == err.launch_failure
    reports = simulator_reports(capfd)
    assert len(reports) == 1, reports
    assert f"kernel cluster_test_kernels::{kernel}(" in reports[0], reports[0]
    assert "with no barrier.cluster ordering the" in reports[0], reports[0]


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
def test_an_undeclared_kernel_launched_without_the_attribute_has_no_peer(gpu, err, capfd, cluster, workers, seed):
    # The planted fault: the cluster is neither declared nor given at launch,
    # so every CTA is a cluster of one and its mapa to rank 1 is reported.
    gpu.set_schedule(workers, seed)
    error, out = cluster.exchange_launched(1, False, "none", False, False)
    assert error == err.success
    assert gpu.device_synchronize() == err.launch_failure
    reports = simulator_reports(capfd)
    assert 1 <= len(reports) <= 2, reports  # the two CTAs may fault at once on parallel workers
    for report in reports:
        assert "exchange_kernel" in report and "mapa: CTA rank 1 is outside the cluster of 1 CTAs" in report, report


DECLARED_LAUNCHES = [
    # grid, the launch's cluster-dimension attribute (None: none), error; the kernel declares (2, 2, 1)
    ((2, 2, 1), None, "success"),
    ((4, 6, 2), None, "success"),
    ((4, 2, 1), (2, 2, 1), "success"),            # the attribute repeats the declaration
    ((3, 2, 1), None, "invalid_cluster_size"),    # not a whole number of declared clusters
    ((2, 1, 1), None, "invalid_cluster_size"),
    ((4, 2, 1), (4, 1, 1), "invalid_cluster_size"),  # the attribute may not change the declared size...
    ((4, 2, 1), (1, 1, 1), "invalid_cluster_size"),  # ... not even to single CTAs
    ((4, 2, 1), (2, 1, 1), "invalid_cluster_size"),
]


@pytest.mark.parametrize("grid, attribute, error", DECLARED_LAUNCHES, ids=[f"{g}-{a}" for g, a, _ in DECLARED_LAUNCHES])
def test_declared_cluster_launch_configuration(gpu, err, cluster, grid, attribute, error):
    code = gpu.error_code("cudaErrorInvalidClusterSize") if error == "invalid_cluster_size" else err.success
    assert cluster.launch_declared(list(grid), list(attribute or [])) == code
    assert gpu.device_synchronize() == err.success  # a refused launch runs nothing and leaves no fault


def declared_launch_verdict(grid, attribute):
    """The runtime's rules written out again for the kernel declaring (2, 2, 1)."""
    if 0 in grid:
        return "cudaErrorInvalidConfiguration"
    if attribute is not None and tuple(attribute) != (2, 2, 1):
        return "cudaErrorInvalidClusterSize"
    if grid[0] % 2 or grid[1] % 2:
        return "cudaErrorInvalidClusterSize"
    return "cudaSuccess"


@hypothesis.settings(max_examples=60, deadline=None)
@hypothesis.given(grid=st.tuples(st.integers(0, 6), st.integers(0, 6), st.integers(0, 3)),
                  attribute=st.none() | st.tuples(st.integers(0, 4), st.integers(0, 4), st.integers(0, 2)))
def test_any_declared_launch_runs_or_is_refused_by_the_rules(selftest_module, grid, attribute):
    gpu = selftest_module
    gpu.device_reset()
    cluster = torch.ops.brisk_sim_cluster
    assert cluster.launch_declared(list(grid), list(attribute or [])) == gpu.error_code(
        declared_launch_verdict(grid, attribute))
    assert gpu.device_synchronize() == gpu.error_code("cudaSuccess")


@pytest.mark.parametrize("grid, attribute, message", [
    ([2, 2], [], "grid needs three dimensions"),
    ([2, 2, 1], [2, 2], "cluster needs three dimensions"),
    ([2, -2, 1], [], "grid dimensions must fit 32 bits"),
    ([2, 2, 1], [2, 2, 1 << 32], "cluster dimensions must fit 32 bits"),
    ([4, 4, 1], [4, 4, 1], "the 4x4x1 kernel is launched without the attribute"),
])
def test_bad_declared_launch_arguments_are_runtime_errors_naming_them(cluster, grid, attribute, message):
    kernel = "4x4x1" if "4x4x1" in message else "2x2x1"
    with pytest.raises(RuntimeError, match=message):
        cluster.launch_declared(grid, attribute, kernel)


# Simulated build only: nvcc refuses a declared cluster beyond 8 CTAs, and
# takes a named constant the simulator cannot read from the section name.
SIMULATED_ONLY_DECLARATIONS = [
    ("4x4x1", "more than 8 CTAs cannot be resident portably"),
    ("named", "BRISK_CLUSTER_DIMS(kTwo, 1, 1): not integer literals"),
]


@pytest.mark.parametrize("kernel, why", SIMULATED_ONLY_DECLARATIONS, ids=[k for k, _ in SIMULATED_ONLY_DECLARATIONS])
def test_a_declared_cluster_the_launch_cannot_honour_is_refused(gpu, err, cluster, kernel, why):
    assert cluster.launch_declared([4, 4, 1], [], kernel) == gpu.error_code("cudaErrorInvalidClusterSize"), why
    assert gpu.device_synchronize() == err.success


def ptx_cluster_directives(ptx):
    """{entry name: its .explicitcluster / .reqnctapercluster directives}."""
    directives, current = {}, None
    for line in ptx.splitlines():
        if m := re.match(r"\s*\.(?:visible\s+)?\.entry\s+(\S+?)\(", line):
            current = directives.setdefault(m.group(1), [])
        elif current is not None and (m := re.match(r"\s*(\.explicitcluster|\.reqnctapercluster\s.*)$", line)):
            current.append(m.group(1).strip())
        elif line.startswith("{"):
            current = None
    return directives


def nvcc_output(tmp_path, name, kind="ptx"):
    """What nvcc makes of tests/sim_kernels/`name`.cu with the GPU build's
    flags: its PTX text for "ptx", the file's path for "cubin" (ptxas has
    assembled it). The test is skipped without the toolkit."""
    from test_gpu_build import CUDA_BIN, CUTLASS_INCLUDE, NVCC_FLAGS, REPO_ROOT
    nvcc = CUDA_BIN / "nvcc"
    if not nvcc.exists():
        pytest.skip(f"no nvcc under {CUDA_BIN}: the GPU build's toolkit packages are not installed")
    out = tmp_path / f"{name}.{kind}"
    flags = [f for f in NVCC_FLAGS if f not in ("-Xptxas", "-v")]
    if kind == "cubin":
        flags = ["-arch=sm_90a", *(f for f in flags if f not in ("-gencode", "arch=compute_90a,code=[sm_90a,compute_90a]"))]
    compiled = subprocess.run([str(nvcc), *flags, "-I", str(CUTLASS_INCLUDE), "-I", str(REPO_ROOT / "brisk_mla"),
                               f"-{kind}", str(REPO_ROOT / "tests" / "sim_kernels" / f"{name}.cu"), "-o",
                               str(out)], capture_output=True, text=True)
    assert compiled.returncode == 0, compiled.stdout + compiled.stderr
    return out.read_text() if kind == "ptx" else out


# The GPU half of the seam: nvcc turns BRISK_CLUSTER_DIMS into __cluster_dims__,
# which PTX carries as the entry's .explicitcluster and .reqnctapercluster.
def test_the_gpu_build_declares_the_cluster_in_ptx(tmp_path):
    directives = ptx_cluster_directives(nvcc_output(tmp_path, "cluster_kernels"))
    assert directives["_ZN20cluster_test_kernels24exchange_declared_kernelENS_14ExchangeParamsE"] == [
        ".explicitcluster", ".reqnctapercluster 2, 1, 1"]
    assert directives["_ZN20cluster_test_kernels21empty_declared_kernelENS_11EmptyParamsE"] == [
        ".explicitcluster", ".reqnctapercluster 2, 2, 1"]
    assert directives["_ZN20cluster_test_kernels15exchange_kernelENS_14ExchangeParamsE"] == []


def test_unknown_fault_is_a_runtime_error_naming_it(cluster):
    with pytest.raises(RuntimeError, match="unknown fault no_such_fault"):
        cluster.exchange(1, False, "no_such_fault")
