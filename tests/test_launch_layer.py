"""The launch layer's ways of ending the process, seen through the operator.

Every case runs in a child interpreter: a violated precondition of the launch
layer prints the system's assertion message to standard error and exits with
status 1. A device assertion of the combine kernel prints its message and
traps; as on a GPU the launch returns success, so the launch layer's check
after it passes and the operator returns. The fault (an illegal
instruction) is reported by the next synchronising call, and from then on
every runtime call reports it: the launch layer's next check prints the
system's CUDA error message and exits with status 1.
"""

import os
import re
import subprocess
import sys

import pytest

from conftest import REPO_ROOT

HEADER = "brisk_mla/brisk_fwd_mla_kernel.h"

# One sequence of `seqlen` keys, 64 query heads at one position (64 rows) on
# one key head; the schedule is made on a device of `sm_count` SMs, so it has
# sm_count partitions. `num_splits` and `vcache` replace the usual arguments
# when given (as Python expressions).
_SCRIPT = """
import torch
import brisk_mla.sim as sim

for opts in {runs!r}:
    sim.set_device_properties(sm_count=opts["sm_count"], major=9, minor=0)
    g = torch.Generator().manual_seed(0)
    page = opts.get("page", 64)
    pages = 2048 // page
    kcache = (torch.randint(-16, 17, (pages, page, 1, 576), generator=g) / 8).to(torch.bfloat16)
    q = (torch.randint(-16, 17, (1, 1, 64, 576), generator=g) / 8).to(torch.bfloat16)
    seqlens_k = torch.tensor([opts.get("seqlen", 1000)], dtype=torch.int32)
    block_table = torch.randperm(pages, generator=g).to(torch.int32)[None]
    if "bad_page" in opts:
        block_table[0, 0] = opts["bad_page"]
    metadata, num_splits = sim.ops.get_mla_metadata(seqlens_k, 64, 1)
    assert metadata.shape[0] == opts["sm_count"]
    vcache = eval(opts.get("vcache", "kcache[..., :512]"))
    num_splits = eval(opts.get("num_splits", "num_splits"))
    out, lse = sim.ops.mha_fwd_kvcache_mla(q, kcache, vcache, opts.get("head_size_v", 512), seqlens_k, block_table,
                                           2.0**-5, False, metadata, num_splits)
    print("launched", flush=True)
    if not opts.get("synchronize", True):
        continue
    try:
        sim.synchronize()
    except RuntimeError as error:
        print("synchronize:", error, flush=True)
        continue
    print("returned", tuple(out.shape), tuple(lse.shape), bool(torch.isfinite(out.float()).all()), flush=True)
"""


def run_child(*runs):
    """Runs the calls described by `runs` (option dicts) in order in one child interpreter."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(REPO_ROOT / "python"), env.get("PYTHONPATH", "")])
    return subprocess.run(
        [sys.executable, "-c", _SCRIPT.format(runs=list(runs))],
        cwd=REPO_ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,  # a hang guard: a sanitized child beside a loaded machine takes minutes
    )


def line_of(text):
    """The line of the launch layer's header holding `text` (exactly once)."""
    source = (REPO_ROOT / HEADER).read_text().splitlines()
    lines = [i + 1 for i, line in enumerate(source) if text in line]
    assert len(lines) == 1, f"{text!r} found on lines {lines}"
    return lines[0]


def last_line_of(text):
    source = (REPO_ROOT / HEADER).read_text().splitlines()
    return max(i + 1 for i, line in enumerate(source) if text in line)


def assertion_line(condition):
    return re.compile(rf"Assertion failed \({re.escape(HEADER)}:(\d+)\): {re.escape(condition)}")


# (partitions, combine instance num_sm_parts selects). A split prefix naming
# as many pieces as the instance holds is accepted; the piece count is only
# crafted up to the partition count, since the accumulators hold
# 1 + num_sm_parts slots.
INSTANCES = [(32, 32), (64, 64), (96, 96), (128, 128), (160, 160)]


def test_valid_calls_return():
    """Every argument valid, at the largest partition count the combine
    instances cover; then split prefixes that name kMaxSplits pieces of each
    instance: the process carries on through all of them."""
    runs = [{"sm_count": 160}, {"sm_count": 1}]
    runs += [{"sm_count": parts, "num_splits": f"torch.tensor([0, {pieces}], dtype=torch.int32)"}
             for parts, pieces in INSTANCES]  # fmt: skip
    done = run_child(*runs)
    assert done.returncode == 0, done.stderr
    printed = [line for line in done.stdout.strip().splitlines() if line != "launched"]
    assert printed[:2] == ["returned (1, 1, 64, 512) (1, 64, 1) True"] * 2
    assert len(printed) == len(runs)
    assert all(line.startswith("returned (1, 1, 64, 512) (1, 64, 1) ") for line in printed)
    assert "Assertion failed" not in done.stdout + done.stderr


# (id, child options, failed condition)
HOST_ASSERTIONS = [
    ("d_v-256", {"sm_count": 132, "head_size_v": 256, "vcache": "kcache[..., :256]"}, "params.d_v == 512"),
    ("no-vcache-head-size-v-576", {"sm_count": 132, "head_size_v": 576, "vcache": "None"}, "params.d_v == 512"),
    ("vcache-at-another-address", {"sm_count": 132, "vcache": "kcache.clone()[..., :512]"},
     "params.k_ptr == params.v_ptr"),
    ("page-size-32", {"sm_count": 132, "page": 32}, "params.page_block_size == Kernel_traits::kBlockN"),
    ("161-partitions", {"sm_count": 161}, "false"),
]  # fmt: skip


@pytest.mark.parametrize("opts, condition", [pytest.param(*c[1:], id=c[0]) for c in HOST_ASSERTIONS])
def test_precondition_ends_process(opts, condition):
    done = run_child(opts)
    assert done.returncode == 1, (done.stdout, done.stderr)
    assert "returned" not in done.stdout
    last = done.stderr.strip().splitlines()[-1]
    match = assertion_line(condition).fullmatch(last)
    assert match, done.stderr
    assert int(match.group(1)) == line_of(f"BRISK_HOST_ASSERT({condition});")


def metadata_line_of(text):
    source = (REPO_ROOT / "brisk_mla" / "brisk_fwd_mla_metadata.cu").read_text().splitlines()
    lines = [i + 1 for i, line in enumerate(source) if text in line]
    assert len(lines) == 1, f"{text!r} found on lines {lines}"
    return lines[0]


ILLEGAL_INSTRUCTION = "an illegal instruction was encountered"


@pytest.mark.parametrize("parts, instance", [(32, 32), (33, 64), (160, 160)])
def test_more_pieces_than_the_instance_holds_traps(parts, instance):
    """A prefix jump of kMaxSplits + 1: the combine blocks print the device
    assertion and trap. The operator returns; the simulator's synchronise
    reports the illegal instruction; the next call's first launch check (the
    scheduling launcher's) ends the process with the system's message."""
    trap = {"sm_count": parts, "num_splits": f"torch.tensor([0, {instance + 1}], dtype=torch.int32)"}
    done = run_child(trap, {"sm_count": parts})
    assert done.returncode == 1, (done.stdout, done.stderr)
    printed = done.stdout.strip().splitlines()
    assert printed[-2:] == ["launched", f"synchronize: CUDA error: {ILLEGAL_INSTRUCTION}"], done.stdout
    assert printed[:-2], done.stderr
    device_assertion = assertion_line("actual_num_splits <= kMaxSplits")
    for text in printed[:-2]:
        match = device_assertion.fullmatch(text)
        assert match, done.stdout
        assert int(match.group(1)) == line_of("BRISK_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);")
    last = done.stderr.strip().splitlines()[-1]
    metadata = re.escape("brisk_mla/brisk_fwd_mla_metadata.cu")
    match = re.fullmatch(rf"CUDA error \({metadata}:(\d+)\): {ILLEGAL_INSTRUCTION}", last)
    assert match, done.stderr
    assert int(match.group(1)) == metadata_line_of("BRISK_CUDA_CHECK(cudaGetLastError());")


def test_a_faulted_device_runs_nothing_until_the_fault_is_reported():
    """Without a synchronising call between them, the call after the trap
    launches into the faulted context: its launches succeed and run
    nothing, and its synchronise reports the trap. No check of the launch
    layer has seen an error, so the process carries on."""
    trap = {"sm_count": 32, "num_splits": "torch.tensor([0, 33], dtype=torch.int32)", "synchronize": False}
    done = run_child(trap, {"sm_count": 32})
    assert done.returncode == 0, done.stderr
    printed = done.stdout.strip().splitlines()
    assert printed[-3:] == ["launched", "launched", f"synchronize: CUDA error: {ILLEGAL_INSTRUCTION}"], done.stdout
    assert "CUDA error (" not in done.stderr


@pytest.mark.parametrize("bad_page", [32, 2**30, -1, -(2**31)])
def test_page_outside_the_cache_is_never_read_and_gives_nan(bad_page):
    """A block table naming a page outside the key cache (32 pages), given
    to the registered operator, which does not read the table: the kernel
    compares the page with the cache's extent and reads nothing there (the
    simulator would report any copy from outside every tensor of the launch
    as the illegal address a GPU raises); the sequence's results are NaN and
    the process carries on."""
    done = run_child({"sm_count": 132, "bad_page": bad_page})
    assert done.returncode == 0, done.stderr
    printed = done.stdout.strip().splitlines()
    assert printed[-2:] == ["launched", "returned (1, 1, 64, 512) (1, 64, 1) False"], done.stdout
    assert not [line for line in done.stderr.splitlines() if line.startswith("brisk_sim:")], done.stderr
