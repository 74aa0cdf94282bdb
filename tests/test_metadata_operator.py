"""The get_mla_metadata operator: argument checks, partition count, outputs."""

import os
import re
import subprocess
import sys

import pytest
import torch

from conftest import REPO_ROOT
from devices import DEVICES, backend
from schedule_model import expected_schedule

_BARE = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"
NOT_ON_DEVICE = "seqlens_k must be on CUDA"
NOT_CONTIGUOUS = "Expected seqlens_k.is_contiguous() to be true, but got false." + _BARE
NOT_INT32 = "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false." + _BARE
NO_BATCH_DIM = "seqlens_k must have a batch dimension"
EMPTY_BATCH = "seqlens_k must hold at least one sequence"
BAD_HEADS_K = "num_heads_k must be at least 1"
BAD_HEADS_PER_HEAD_K = "num_heads_per_head_k must be between 1 and 2147483584"
NO_PARTITION = "num_sm_parts must be at least 1: "


def call(sim, seqlens_k, num_heads_per_head_k, num_heads_k):
    op = sim.ops.get_mla_metadata.default
    if seqlens_k.device.type == "meta":
        # The dispatcher has no kernel for meta tensors; hand the tensor to the
        # operator's own kernel to see its device check.
        keys = torch._C.DispatchKeySet(torch._C.DispatchKey.CPU)
        return op.redispatch(keys, seqlens_k, num_heads_per_head_k, num_heads_k)
    result = op(seqlens_k, num_heads_per_head_k, num_heads_k)
    sim.synchronize()
    return result


def _tensor(kind, dtype=torch.int32, device="cpu"):
    if kind == "vector":
        return torch.full((3,), 100, dtype=dtype, device=device)
    if kind == "strided":  # every other entry of a (3, 2) tensor
        return torch.full((3, 2), 100, dtype=dtype, device=device)[:, 0]
    if kind == "scalar":
        return torch.tensor(100, dtype=dtype, device=device)
    if kind == "empty":
        return torch.empty(0, dtype=dtype, device=device)
    if kind == "empty-2d":
        return torch.empty(0, 2, dtype=dtype, device=device)
    raise ValueError(kind)


REFUSED_CALLS = [
    # The device is checked first, then contiguity, then the element type.
    ("vector", torch.int32, "meta", 64, 1, NOT_ON_DEVICE),
    ("strided", torch.int64, "meta", 64, 1, NOT_ON_DEVICE),
    ("empty", torch.float32, "meta", 0, 0, NOT_ON_DEVICE),
    ("strided", torch.int64, "cpu", 64, 1, NOT_CONTIGUOUS),
    ("strided", torch.int32, "cpu", 64, 1, NOT_CONTIGUOUS),
    ("strided", torch.int32, "cpu", 0, 0, NOT_CONTIGUOUS),
    ("vector", torch.int64, "cpu", 64, 1, NOT_INT32),
    ("vector", torch.float32, "cpu", 64, 1, NOT_INT32),
    ("scalar", torch.int64, "cpu", 64, 1, NOT_INT32),
    ("empty", torch.int64, "cpu", 0, 0, NOT_INT32),
    # Then the batch, then the head counts.
    ("scalar", torch.int32, "cpu", 64, 1, NO_BATCH_DIM),
    ("scalar", torch.int32, "cpu", 0, 0, NO_BATCH_DIM),
    ("empty", torch.int32, "cpu", 64, 1, EMPTY_BATCH),
    ("empty-2d", torch.int32, "cpu", 64, 1, EMPTY_BATCH),
    ("empty", torch.int32, "cpu", 0, 0, EMPTY_BATCH),
    ("vector", torch.int32, "cpu", 64, 0, BAD_HEADS_K),
    ("vector", torch.int32, "cpu", 64, -1, BAD_HEADS_K),
    ("vector", torch.int32, "cpu", 64, -(2**32) + 1, BAD_HEADS_K),  # low 32 bits are 1
    ("vector", torch.int32, "cpu", 0, 0, BAD_HEADS_K),
    ("vector", torch.int32, "cpu", 0, 1, BAD_HEADS_PER_HEAD_K),
    ("vector", torch.int32, "cpu", -1, 1, BAD_HEADS_PER_HEAD_K),
    ("vector", torch.int32, "cpu", 2147483585, 1, BAD_HEADS_PER_HEAD_K),
    ("vector", torch.int32, "cpu", 2**31, 1, BAD_HEADS_PER_HEAD_K),
    ("vector", torch.int32, "cpu", 2**32 + 64, 1, BAD_HEADS_PER_HEAD_K),  # low 32 bits are 64
    ("vector", torch.int32, "cpu", 0, 133, BAD_HEADS_PER_HEAD_K),
]


@pytest.mark.parametrize(
    "kind, dtype, device, num_heads_per_head_k, num_heads_k, message",
    [pytest.param(*case, id=f"{case[0]}-{case[1]}-{case[2]}-{case[3]}-{case[4]}") for case in REFUSED_CALLS],
)
def test_refused_arguments(sim, kind, dtype, device, num_heads_per_head_k, num_heads_k, message):
    with pytest.raises(RuntimeError) as excinfo:
        call(sim, _tensor(kind, dtype, device), num_heads_per_head_k, num_heads_k)
    assert str(excinfo.value).splitlines()[0] == message


# (SM count, num_heads_per_head_k, num_heads_k, partitions)
PARTITION_COUNTS = [
    (132, 128, 1, 66),
    (132, 64, 2, 66),
    (132, 1, 1, 132),
    (132, 16, 1, 132),
    (132, 64, 1, 132),
    (132, 65, 1, 66),
    (132, 64, 3, 44),
    (132, 200, 1, 33),
    (132, 128, 5, 13),
    (132, 64, 132, 1),
    (132, 8448, 1, 1),
    (78, 128, 1, 39),
    (78, 64, 4, 19),
    (114, 128, 1, 57),
    (114, 64, 2, 57),
    (114, 192, 2, 19),
    (1, 1, 1, 1),
    (1, 64, 1, 1),
    (33554431, 2147483584, 1, 1),  # largest accepted query rows per key/value head
]


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("sm_count, num_heads_per_head_k, num_heads_k, num_sm_parts", PARTITION_COUNTS)
def test_partition_count(sim, set_sm_count, sm_count, num_heads_per_head_k, num_heads_k, num_sm_parts, device):
    on = backend(device, sim, set_sm_count, sm_count)
    on.require_sm_count(sm_count)
    seqlens = [1000, 100, 3000]
    (seqlens_k,) = on.to(torch.tensor(seqlens, dtype=torch.int32))
    metadata, num_splits = on.ops.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    on.synchronize()
    metadata, num_splits = metadata.cpu(), num_splits.cpu()
    assert tuple(metadata.shape) == (num_sm_parts, 8)
    assert metadata[:, 5:].eq(0).all()
    # The kernel is told the same number of partitions.
    rows, prefix = expected_schedule(seqlens, num_sm_parts)
    assert [tuple(r) for r in metadata[:, :5].tolist()] == rows
    assert num_splits.tolist() == prefix


NO_PARTITION_CALLS = [
    (132, 64, 133),
    (132, 65, 67),
    (132, 8449, 1),
    (132, 64, 2**32 + 1),  # low 32 bits are 1
    (132, 64, 2**63 - 1),
    (1, 65, 1),
    (78, 64, 79),
    (33554430, 2147483584, 1),
]


@pytest.mark.parametrize("sm_count, num_heads_per_head_k, num_heads_k", NO_PARTITION_CALLS)
def test_no_partition_refused(sim, set_sm_count, sm_count, num_heads_per_head_k, num_heads_k):
    set_sm_count(sm_count)
    with pytest.raises(RuntimeError) as excinfo:
        call(sim, torch.tensor([1000, 100, 3000], dtype=torch.int32), num_heads_per_head_k, num_heads_k)
    assert str(excinfo.value).startswith(NO_PARTITION)


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("batch", [1, 3, 64, 4095])
def test_output_tensors(sim, batch, device):
    on = backend(device, sim)
    (seqlens_k,) = on.to(torch.arange(batch, dtype=torch.int32) * 37)
    before = seqlens_k.clone()
    result = on.ops.get_mla_metadata(seqlens_k, 128, 1)
    on.synchronize()
    assert isinstance(result, list) and len(result) == 2
    metadata, num_splits = result
    assert tuple(metadata.shape) == (on.sm_count // 2, 8)
    assert tuple(num_splits.shape) == (batch + 1,)
    for t in (metadata, num_splits):
        assert t.dtype == torch.int32
        assert t.device == seqlens_k.device
        assert t.layout == torch.strided
        assert t.is_contiguous()
        assert t.data_ptr() != seqlens_k.data_ptr()
    assert metadata.data_ptr() != num_splits.data_ptr()
    assert torch.equal(seqlens_k, before)


@pytest.mark.parametrize("shape", [(3, 2), (3, 2, 1)])
def test_batch_is_first_dimension(sim, set_sm_count, shape):
    # A (3, 2) tensor is a batch of 3 whose key counts are the first three
    # entries of its memory: 1000, 100, 3000.
    set_sm_count(4)
    seqlens_k = torch.tensor([1000, 100, 3000, 7, 0, 0], dtype=torch.int32).reshape(shape)
    metadata, num_splits = call(sim, seqlens_k, 64, 1)
    assert [tuple(r) for r in metadata[:, :5].tolist()] == [
        (0, 0, 0, 1000, 0),
        (1, 0, 2, 832, 0),
        (2, 832, 2, 2112, 1),
        (2, 2112, 2, 3000, 2),
    ]
    assert num_splits.tolist() == [0, 1, 2, 5]


_BATCH_LIMIT_SCRIPT = """
import torch
import brisk_mla.sim as sim
metadata, num_splits = sim.ops.get_mla_metadata(torch.ones({batch}, dtype=torch.int32), 64, 1)
sim.synchronize()
print("returned", tuple(metadata.shape), tuple(num_splits.shape), num_splits[-1].item(), flush=True)
"""


def _batch_limit_line():
    source = (REPO_ROOT / "brisk_mla" / "brisk_fwd_mla_metadata.cu").read_text().splitlines()
    lines = [i + 1 for i, text in enumerate(source) if "params.batch_size < MaxBatchSize" in text]
    assert len(lines) == 1
    return lines[0]


def _run_batch(batch):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(REPO_ROOT / "python"), env.get("PYTHONPATH", "")])
    return subprocess.run(
        [sys.executable, "-c", _BATCH_LIMIT_SCRIPT.format(batch=batch)],
        cwd=REPO_ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_largest_batch_accepted():
    done = _run_batch(4095)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "returned (132, 8) (4096,) 4095"


@pytest.mark.parametrize("batch", [4096, 5000])
def test_batch_limit_ends_process(batch):
    done = _run_batch(batch)
    assert done.returncode == 1
    assert "returned" not in done.stdout
    match = re.search(
        r"^Assertion failed \(brisk_mla/brisk_fwd_mla_metadata\.cu:(\d+)\): params\.batch_size < MaxBatchSize$",
        done.stderr,
        re.MULTILINE,
    )
    assert match, done.stderr
    assert int(match.group(1)) == _batch_limit_line()
