"""A decode step as a CUDA graph captures it: the schedule and the
attention with buffers the caller owns, a batch padded with zero-key
sequences, key counts updated in place between replays.

On a Hopper GPU the capture and replays run (test_captured_step_...).
Everywhere, the properties capture needs are checked on the simulated
device: no host synchronisation in the step, no allocation by the attention
with caller-owned buffers, shapes that depend on no key count, and padding
sequences that give exactly 0 and +inf."""

import math

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode

import brisk_mla
from attention_cases import check_against_reference, make_inputs
from attention_reference import D_QK, D_V, PAGE
from devices import DEVICES, HOPPER_REASON, backend, has_hopper

BF16 = torch.bfloat16
HEADS = 16
MAX_BATCH = 4
# Each step's real sequences; the rest of the batch is padded with zero-key sequences.
STEPS = [[1000, 300], [65, 1, 700], [0, 2000, 64, 129]]
# Reading back or testing a device value waits for the device.
SYNCHRONISING_OPS = {"aten::item", "aten::_local_scalar_dense", "aten::is_nonzero", "aten::nonzero",
                     "aten::_to_copy", "aten::to", "aten::copy_", "aten::tolist", "aten::equal"}


def padded(lens):
    return lens + [0] * (MAX_BATCH - len(lens))


class FixedBuffers:
    """What an engine allocates once: inputs it overwrites, outputs, workspace."""

    def __init__(self, device):
        self.cache = make_inputs([max(max(s) for s in STEPS)] * MAX_BATCH, 1, HEADS, 1, BF16, seed=7)
        self.q = self.cache.q.to(device)
        self.kcache = self.cache.kcache.to(device)
        self.block_table = self.cache.block_table.to(device)
        self.seqlens_k = torch.zeros(MAX_BATCH, dtype=torch.int32, device=device)
        self.out, self.softmax_lse = brisk_mla.empty_outputs(self.q, 1)
        rows, _ = brisk_mla.get_mla_metadata(self.seqlens_k, HEADS, 1)
        self.workspace = torch.empty(brisk_mla.workspace_size(MAX_BATCH, 1, HEADS, 1, rows), dtype=torch.uint8,
                                     device=device)

    def step(self):
        metadata, num_splits = brisk_mla.get_mla_metadata(self.seqlens_k, HEADS, 1)
        brisk_mla.mha_fwd_kvcache_mla(self.q, self.kcache, self.block_table, self.seqlens_k, metadata, num_splits,
                                      out=self.out, softmax_lse=self.softmax_lse, workspace=self.workspace)
        return num_splits

    def check(self, lens, num_splits):
        """The real sequences against the float64 reference; the padding exactly 0 and +inf."""
        reference = self.cache
        reference.seqlens_k = torch.tensor(padded(lens), dtype=torch.int32)
        out, lse = self.out.cpu(), self.softmax_lse.cpu()
        check_against_reference(reference, out, lse, num_splits.cpu(), causal=False, scale=D_QK**-0.5)
        assert out[len(lens):].eq(0).all() and lse[len(lens):].eq(math.inf).all()


@pytest.mark.skipif(not has_hopper(), reason=HOPPER_REASON)
def test_captured_step_replays_with_key_counts_updated_in_place():
    buffers = FixedBuffers("cuda")
    side = torch.cuda.Stream()
    side.wait_stream(torch.cuda.current_stream())
    with torch.cuda.stream(side):  # warm-up outside the graph, as capture requires
        buffers.step()
    torch.cuda.current_stream().wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        num_splits = buffers.step()
    for lens in STEPS:
        buffers.seqlens_k.copy_(torch.tensor(padded(lens), dtype=torch.int32))
        graph.replay()
        torch.cuda.synchronize()
        buffers.check(lens, num_splits)


@pytest.mark.skipif(not has_hopper(), reason=HOPPER_REASON)
def test_eager_step_does_not_synchronise_with_the_gpu():
    buffers = FixedBuffers("cuda")
    buffers.step()
    torch.cuda.synchronize()
    torch.cuda.set_sync_debug_mode("error")
    try:
        buffers.step()
    finally:
        torch.cuda.set_sync_debug_mode("default")
    torch.cuda.synchronize()


@pytest.mark.parametrize("device", DEVICES)
def test_fixed_buffers_serve_steps_of_changing_key_counts(sim, set_sm_count, device):
    """The captured pattern, run eagerly: the same buffers, key counts
    written in place, the schedule made again each step."""
    on = backend(device, sim, set_sm_count, 8)
    buffers = FixedBuffers(device)
    for lens in STEPS:
        buffers.seqlens_k.copy_(torch.tensor(padded(lens), dtype=torch.int32))
        num_splits = buffers.step()
        on.synchronize()
        buffers.check(lens, num_splits)


def test_a_step_neither_reads_device_values_nor_allocates_in_the_attention(sim, set_sm_count, contents_unchecked):
    """Every operator the step runs, nested ones included, as the profiler
    sees them: none reads a device value back, and the only allocations are
    the schedule's two tensors (which a captured graph takes from its pool
    once). As on CUDA by default, the index contents go unchecked (checking
    them reads them on the host, which is why it is opt-in there)."""
    set_sm_count(8)
    buffers = FixedBuffers("cpu")
    buffers.seqlens_k.copy_(torch.tensor(padded(STEPS[0]), dtype=torch.int32))
    buffers.step()
    sim.synchronize()
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU], profile_memory=True) as prof:
        buffers.step()
        sim.synchronize()
    names = {e.name for e in prof.events()}
    assert "_brisk_mla_sim_ext::mha_fwd_kvcache_mla_out" in names  # the profiler saw the step
    assert not names & SYNCHRONISING_OPS
    allocations = sorted(e.cpu_memory_usage for e in prof.events() if e.cpu_memory_usage > 0 and not e.cpu_children)
    assert allocations == sorted([8 * 8 * 4, (MAX_BATCH + 1) * 4])  # (8, 8) schedule, 5-entry split prefix


@pytest.mark.parametrize("lens", STEPS)
def test_shapes_depend_on_no_key_count(sim, set_sm_count, lens):
    """Real results for each step's key counts, and fake ones for unknown
    key counts, have the same shapes and strides: a graph captured for one
    serves all."""
    set_sm_count(8)
    i = make_inputs(padded(lens), 1, HEADS, 1, BF16, seed=2)
    metadata, num_splits = brisk_mla.get_mla_metadata(i.seqlens_k, HEADS, 1)
    out, lse = brisk_mla.mha_fwd_kvcache_mla(i.q, i.kcache, i.block_table, i.seqlens_k, metadata, num_splits)
    sim.synchronize()
    with FakeTensorMode() as mode:
        fake = [mode.from_tensor(t) for t in (i.q, i.kcache, i.block_table, i.seqlens_k)]
        fake_metadata, fake_num_splits = brisk_mla.get_mla_metadata(fake[3], HEADS, 1)
        fake_out, fake_lse = brisk_mla.mha_fwd_kvcache_mla(*fake, fake_metadata, fake_num_splits)
    layout = [(t.shape, t.stride(), t.dtype) for t in (metadata, num_splits, out, lse)]
    assert layout == [(t.shape, t.stride(), t.dtype) for t in (fake_metadata, fake_num_splits, fake_out, fake_lse)]
    assert layout == [((8, 8), (8, 1), torch.int32), ((5,), (1,), torch.int32),
                      ((4, 1, HEADS, D_V), (HEADS * D_V, HEADS * D_V, D_V, 1), BF16),
                      ((4, HEADS, 1), (HEADS, 1, HEADS), torch.float32)]
    assert brisk_mla.workspace_size(4, 1, HEADS, 1, metadata) == (4 + 8) * HEADS * (D_V + 1) * 4
