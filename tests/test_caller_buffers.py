"""Caller-owned out, softmax_lse and workspace in mha_fwd_kvcache_mla.

The results written into the caller's buffers equal, bit for bit, those the
call returns without them, and meet the float64 reference's bounds; the
tensors returned are the caller's; memory around the caller's views is
never written; with all three buffers a call allocates nothing. Buffers the
kernels cannot write are refused with a message naming them, before any
write, and inputs the launch layer cannot serve raise instead of ending the
process."""

import math

import pytest
import torch
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import brisk_mla
from attention_cases import check_against_reference, make_inputs
from attention_reference import D_V, PAGE
from devices import DEVICES, backend

BF16, FP16 = torch.bfloat16, torch.float16
SCALE = 2.0**-5
SENTINEL = -7.0  # what the caller's buffers hold before a call; no result is exactly this


def schedule(i):
    return brisk_mla.get_mla_metadata(i.seqlens_k, i.rows_per_kv_head, i.kcache.shape[2])


def call(i, metadata, num_splits, causal=True, **buffers):
    return brisk_mla.mha_fwd_kvcache_mla(i.q, i.kcache, i.block_table, i.seqlens_k, metadata, num_splits,
                                         causal=causal, softmax_scale=SCALE, **buffers)


def to_device(i, device):
    for name in ("q", "kcache", "seqlens_k", "block_table"):
        setattr(i, name, getattr(i, name).to(device))
    return i


def caller_buffers(i, metadata, which):
    """Buffers filled with SENTINEL, in the layout the call returns."""
    batch, positions, heads, _ = i.q.shape
    out, lse = brisk_mla.empty_outputs(i.q, i.kcache.shape[2])
    workspace = torch.empty(brisk_mla.workspace_size(batch, positions, heads, i.kcache.shape[2], metadata),
                            dtype=torch.uint8, device=i.q.device)
    out.fill_(SENTINEL), lse.fill_(SENTINEL)
    given_buffers = {"out": out, "softmax_lse": lse, "workspace": workspace}
    return {name: given_buffers[name] for name in which}


# (key counts, positions, heads, key/value heads, element type, SM count, buffers given)
CASES = {
    "s1-h16-split-all": ([300, 1000, 1], 1, 16, 1, BF16, 8, ("out", "softmax_lse", "workspace")),
    "s2-h16-causal-split-all": ([700, 65], 2, 16, 1, FP16, 8, ("out", "softmax_lse", "workspace")),
    "s1-h8-kv2-out-and-lse": ([200, 0, 65], 1, 8, 2, BF16, 8, ("out", "softmax_lse")),
    "s2-one-group-kv2-out-only": ([300, 70], 2, 2, 2, FP16, 4, ("out",)),
    "s2-h16-lse-only": ([130, 64, 1], 2, 16, 1, BF16, 8, ("softmax_lse",)),
    "s1-h16-workspace-only": ([2000, 5], 1, 16, 1, BF16, 16, ("workspace",)),
    "s1-h8-kv2-workspace-only": ([500, 64], 1, 8, 2, BF16, 8, ("workspace",)),
}


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("name", CASES)
def test_results_in_caller_buffers_equal_the_returned_ones(sim, set_sm_count, device, name):
    seqlens, positions, heads, kv_heads, dtype, sm_count, which = CASES[name]
    on = backend(device, sim, set_sm_count, sm_count)
    reference_inputs = make_inputs(seqlens, positions, heads, kv_heads, dtype, seed=4)
    i = to_device(make_inputs(seqlens, positions, heads, kv_heads, dtype, seed=4), device)
    metadata, num_splits = schedule(i)
    expected_out, expected_lse = call(i, metadata, num_splits)
    buffers = caller_buffers(i, metadata, which)
    out, lse = call(i, metadata, num_splits, **buffers)
    on.synchronize()
    for name_, result in (("out", out), ("softmax_lse", lse)):
        if name_ in buffers:
            assert result is buffers[name_]
    assert out.stride() == expected_out.stride() and lse.stride() == expected_lse.stride()
    assert torch.equal(out, expected_out) and torch.equal(lse, expected_lse)
    check_against_reference(reference_inputs, out.cpu(), lse.cpu(), num_splits.cpu(), causal=True, scale=SCALE)


def padded(shape, dtype, device, padding, offset=0):
    """A view of `shape` inside a SENTINEL buffer larger by `padding` per
    dimension, starting `offset` elements into its storage; returns (view, buffer)."""
    outer = [n + p for n, p in zip(shape, padding)]
    storage = torch.full((offset + math.prod(outer),), SENTINEL, dtype=dtype, device=device)
    buffer = storage[offset:].view(outer)
    return buffer[tuple(slice(0, n) for n in shape)], storage


# Layouts an engine may hand in. (key counts, positions, heads, key/value heads, out padding per dimension)
LAYOUTS = {
    "rows-of-a-larger-batch": ([300, 70], 1, 16, 1, (2, 0, 0, 0)),
    "one-position-heads-padded": ([300, 70], 1, 16, 1, (0, 0, 3, 8)),
    "two-positions-batch-padded": ([700, 65], 2, 16, 1, (1, 0, 0, 0)),
    "one-group-every-stride-padded": ([300, 70], 2, 2, 2, (1, 1, 1, 8)),
}


@pytest.mark.parametrize("name", LAYOUTS)
def test_out_views_of_larger_buffers_are_written_in_place_and_nothing_around_them(sim, set_sm_count, name):
    seqlens, positions, heads, kv_heads, padding = LAYOUTS[name]
    set_sm_count(8)
    i = make_inputs(seqlens, positions, heads, kv_heads, BF16, seed=2)
    metadata, num_splits = schedule(i)
    expected_out, expected_lse = call(i, metadata, num_splits)
    out, storage = padded(expected_out.shape, BF16, "cpu", padding)
    result, lse = call(i, metadata, num_splits, out=out)
    sim.synchronize()
    assert result is out and torch.equal(out, expected_out) and torch.equal(lse, expected_lse)
    written = torch.zeros_like(storage, dtype=torch.bool)
    written.as_strided(out.shape, out.stride(), out.storage_offset()).fill_(True)
    assert storage[~written].eq(SENTINEL).all()


def misaligned(t):
    """The same shape and strides, four elements (8 bytes) further on."""
    storage = torch.full((t.numel() + 4,), SENTINEL, dtype=t.dtype, device=t.device)
    return storage[4:].view(t.shape)


def heads_padded(t):
    return padded(t.shape, t.dtype, t.device, (0, 0, 1, 0))[0]


def position_major(t):
    """(b, s, H, c) laid out as (b, H, s, c)."""
    return t.transpose(1, 2).contiguous().transpose(1, 2)


S2_H16 = ([300, 70], 2, 16, 1)  # one key/value head: out writable, lse in the transposed layout
S2_GROUPED = ([300, 70], 2, 8, 2)  # positions of grouped heads over two key/value heads
S1_H16 = ([300, 70], 1, 16, 1)
GROUPED_REFUSAL = (
    "out, softmax_lse and workspace cannot be the caller's when seqlen_q > 1 and several key/value heads are each "
    "shared by several query heads"
)

# (case, the buffers given, as changes of the default ones, the message the call starts with)
REFUSED = {
    "out-float32": (S1_H16, {"out": lambda b: b["out"].float()},
                    "out must have dtype BFloat16, but has Float"),
    "out-256-channels": (S1_H16, {"out": lambda b: b["out"][..., :256]},
                         "out must have shape (batch_size, seqlen_q, num_heads, head_size_v) = (2, 1, 16, 512)"),
    "out-last-stride-2": (S1_H16, {"out": lambda b: padded((2, 1, 16, 1024), BF16, "cpu", (0,) * 4)[0][..., ::2]},
                          "out must have a contiguous last dimension"),
    "out-8-bytes-off": (S1_H16, {"out": lambda b: misaligned(b["out"])}, "out must be 16-byte aligned"),
    "out-on-another-device": (S1_H16, {"out": lambda b: b["out"].to("meta")},
                              "brisk_mla: out is on meta, but the call runs on cpu (q's device)"),
    "out-position-stride-of-padded-heads": (S2_H16, {"out": lambda b: heads_padded(b["out"])},
                                            "out must have a position stride of num_heads * its head stride (8192)"),
    "out-position-major": (S2_H16, {"out": lambda b: position_major(b["out"])},
                           "out must have a position stride of num_heads * its head stride"),
    "out-grouped-positions": (S2_GROUPED, {"out": lambda b: b["out"]},
                              GROUPED_REFUSAL),
    "lse-float64": (S1_H16, {"softmax_lse": lambda b: b["softmax_lse"].double()},
                    "softmax_lse must have dtype Float, but has Double"),
    "lse-one-position-short": (S2_H16, {"softmax_lse": lambda b: b["softmax_lse"][..., :1]},
                               "softmax_lse must have shape (batch_size, num_heads, seqlen_q) = (2, 16, 2)"),
    "lse-contiguous-two-positions": (S2_H16, {"softmax_lse": lambda b: b["softmax_lse"].contiguous()},
                                     "softmax_lse must have the layout the operator returns, strides (32, 1, 16)"),
    "lse-grouped-positions": (S2_GROUPED, {"softmax_lse": lambda b: torch.full((2, 8, 2), SENTINEL)},
                              GROUPED_REFUSAL),
    "workspace-grouped-positions": (S2_GROUPED, {"workspace": lambda b: b["workspace"]},
                                    GROUPED_REFUSAL),
    # (2 sequences + 8 partitions) slots x 16 rows x 513 float32 = 328320 bytes
    "workspace-one-byte-short": (S1_H16, {"workspace": lambda b: b["workspace"][1:]},
                                 "workspace holds 328319 bytes, but the split accumulators of this call need 328320: "
                                 "size it with brisk_mla.workspace_size("),
    "workspace-8-bytes-off": (S1_H16, {"workspace": lambda b: torch.empty(b["workspace"].numel() + 8,
                                                                          dtype=torch.uint8)[8:]},
                              "workspace must be 16-byte aligned"),
    "workspace-not-contiguous": (S1_H16, {"workspace": lambda b: torch.empty(b["workspace"].numel(),
                                                                             dtype=torch.uint8)[::2]},
                                 "workspace must be contiguous"),
    "workspace-on-another-device": (S1_H16, {"workspace": lambda b: b["workspace"].to("meta")},
                                    "brisk_mla: workspace is on meta, but the call runs on cpu (q's device)"),
}


@pytest.mark.parametrize("name", REFUSED)
def test_buffers_the_kernels_cannot_write_are_refused_before_any_write(sim, set_sm_count, name):
    (seqlens, positions, heads, kv_heads), changes, message = REFUSED[name]
    set_sm_count(8)
    i = make_inputs(seqlens, positions, heads, kv_heads, BF16, seed=2)
    metadata, num_splits = schedule(i)
    defaults = {"out": torch.full((2, positions, heads, D_V), SENTINEL, dtype=BF16),
                "softmax_lse": brisk_mla.empty_outputs(i.q, kv_heads)[1].fill_(SENTINEL),
                "workspace": torch.empty(brisk_mla.workspace_size(2, positions, heads, kv_heads, metadata),
                                         dtype=torch.uint8)}
    buffers = {name_: change(defaults) for name_, change in changes.items()}
    before = {n: b.clone() for n, b in buffers.items() if b.device.type == "cpu"}
    with pytest.raises(RuntimeError) as excinfo:
        call(i, metadata, num_splits, **buffers)
    sim.synchronize()
    assert str(excinfo.value).startswith(message)
    for n, b in before.items():
        assert torch.equal(buffers[n], b), f"{n} was written"


def test_workspace_of_exactly_workspace_size_bytes_is_enough(sim, set_sm_count):
    """One sequence of 43 key blocks split over all 8 partitions: its pieces'
    accumulators fit, and nothing past the workspace is written."""
    set_sm_count(8)
    i = make_inputs([43 * PAGE - 5], 1, 16, 1, BF16, seed=3)
    metadata, num_splits = schedule(i)
    assert (num_splits[1:] - num_splits[:-1]).tolist() == [8]
    size = brisk_mla.workspace_size(1, 1, 16, 1, metadata)
    assert size == (1 + 8) * 16 * (512 + 1) * 4
    storage = torch.full((size + 64,), 0x5A, dtype=torch.uint8)
    expected = call(i, metadata, num_splits)
    out, lse = call(i, metadata, num_splits, workspace=storage[:size])
    sim.synchronize()
    assert torch.equal(out, expected[0]) and torch.equal(lse, expected[1])
    assert storage[size:].eq(0x5A).all()  # nothing written past the workspace


def pages_of_48(i):  # not a power of two: refused (every power of two up to 256 is served)
    return {"kcache": i.kcache.new_zeros((i.kcache.shape[0], 48, *i.kcache.shape[2:]))}


LAUNCH_LIMITS = {
    "head_size_v-256": (lambda i: {"head_size_v": 256, "vcache": i.kcache[..., :256]}, 8, "head_size_v must be 512"),
    "values-elsewhere": (lambda i: {"vcache": i.kcache[..., :D_V].clone()}, 8, "vcache must start at kcache's address"),
    "pages-of-48": (pages_of_48, 8, r"kcache must have pages of 1, 2, 4, 8, 16, 32, 64, 128 or 256 keys \(a power "
                                    r"of two up to 256\), but its pages hold 48"),
    "161-schedule-rows": (lambda i: {}, 161, "tile_scheduler_metadata has 161 rows, but the split combine takes at most 160"),
}


@pytest.mark.parametrize("name", LAUNCH_LIMITS)
def test_inputs_the_launch_layer_cannot_serve_raise(sim, set_sm_count, name):
    change, sm_count, message = LAUNCH_LIMITS[name]
    set_sm_count(sm_count)
    i = make_inputs([300, 70], 1, 16, 1, BF16, seed=2)
    metadata, num_splits = schedule(i)
    args = {"q": i.q, "kcache": i.kcache, "block_table": i.block_table, "seqlens_k": i.seqlens_k,
            "tile_scheduler_metadata": metadata, "num_splits": num_splits}
    args.update(change(i))
    out = torch.empty(2, 1, 16, D_V, dtype=BF16)
    with pytest.raises(RuntimeError, match=message):
        brisk_mla.mha_fwd_kvcache_mla(**args, out=out)
    sim.synchronize()


# -- Allocations ----------------------------------------------------------------------


def allocations(step):
    """(count, bytes) of the allocations while `step` runs, kernels included."""
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU], profile_memory=True) as prof:
        step()
    # Events nest, and each counts its children's allocations: count the leaves.
    leaves = [e for e in prof.events() if e.cpu_memory_usage > 0 and not e.cpu_children]
    return len(leaves), sum(e.cpu_memory_usage for e in leaves)


def test_with_every_buffer_the_callers_a_call_allocates_nothing(sim, set_sm_count, contents_unchecked):
    """Batch 3 of one position, 16 heads, on 8 partitions (11 split slots):
    without buffers, the output, the log-sum-exp and the two accumulators;
    with out and softmax_lse, the workspace alone; with all three, nothing.
    Counted as a CUDA call runs by default, without the CPU-only checks of
    the index contents (host temporaries of their own)."""
    set_sm_count(8)
    i = make_inputs([300, 1000, 1], 1, 16, 1, BF16, seed=1)
    metadata, num_splits = schedule(i)
    out_bytes, lse_bytes = 3 * 16 * D_V * 2, 3 * 16 * 4
    workspace_bytes = brisk_mla.workspace_size(3, 1, 16, 1, metadata)
    assert workspace_bytes == 11 * 16 * (D_V + 1) * 4
    buffers = caller_buffers(i, metadata, ("out", "softmax_lse", "workspace"))
    expected = {
        (): (4, out_bytes + lse_bytes + workspace_bytes),
        ("out", "softmax_lse"): (1, workspace_bytes),
        ("out", "softmax_lse", "workspace"): (0, 0),
    }
    for given_names, figures in expected.items():
        given_buffers = {n: buffers[n] for n in given_names}
        call(i, metadata, num_splits, **given_buffers)  # warm
        sim.synchronize()
        assert allocations(lambda: (call(i, metadata, num_splits, **given_buffers), sim.synchronize())) == figures


# -- Layouts, drawn -------------------------------------------------------------------


@settings(max_examples=20, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    positions=st.sampled_from([1, 2]),
    padding=st.tuples(*[st.integers(0, 2)] * 3, st.sampled_from([0, 4, 8])),
    offset=st.integers(0, 16),
    position_major_layout=st.booleans(),
)
def test_any_out_layout_gives_the_result_or_a_clear_error(sim, set_sm_count, positions, padding, offset,
                                                          position_major_layout):
    set_sm_count(4)
    i = make_inputs([130, 70], positions, 16, 1, BF16, seed=6)
    metadata, num_splits = schedule(i)
    expected_out, expected_lse = call(i, metadata, num_splits)
    shape = (2, 16, positions, D_V) if position_major_layout else (2, positions, 16, D_V)
    pad = (padding[0], padding[2], padding[1], padding[3]) if position_major_layout else padding
    view, storage = padded(shape, BF16, "cpu", pad, offset)
    out = view.transpose(1, 2) if position_major_layout else view
    try:
        result, lse = call(i, metadata, num_splits, out=out)
        sim.synchronize()
    except RuntimeError as error:
        assert str(error).startswith("out must "), str(error)
        assert storage.eq(SENTINEL).all()
        return
    assert result is out and torch.equal(out, expected_out) and torch.equal(lse, expected_lse)
    written = torch.zeros_like(storage, dtype=torch.bool)
    written.as_strided(out.shape, out.stride(), out.storage_offset()).fill_(True)
    assert storage[~written].eq(SENTINEL).all()


@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    spare_bytes=st.integers(-600, 600),
    offset_bytes=st.integers(0, 40),
    dtype=st.sampled_from([torch.uint8, torch.int16, torch.float32, torch.float64]),
)
def test_any_workspace_gives_the_result_or_a_clear_error(sim, set_sm_count, spare_bytes, offset_bytes, dtype):
    """Workspaces of any element type, a few bytes short or spare, at any
    offset: the split accumulators land in them or the call is refused, and
    nothing outside the workspace's bytes is written."""
    set_sm_count(4)
    i = make_inputs([700, 70], 1, 16, 1, BF16, seed=8)
    metadata, num_splits = schedule(i)
    expected_out, expected_lse = call(i, metadata, num_splits)
    item = torch.empty((), dtype=dtype).element_size()
    size = brisk_mla.workspace_size(2, 1, 16, 1, metadata)
    count = max((size + spare_bytes) // item, 0)
    offset = offset_bytes // item
    storage = torch.full((offset + count + 64 // item,), 7, dtype=dtype)
    workspace = storage[offset : offset + count]
    try:
        out, lse = call(i, metadata, num_splits, workspace=workspace)
        sim.synchronize()
    except RuntimeError as error:
        assert str(error).startswith("workspace "), str(error)
        assert storage.eq(7).all()
        return
    assert count * item >= size and (offset * item) % 16 == 0
    assert torch.equal(out, expected_out) and torch.equal(lse, expected_lse)
    assert storage[:offset].eq(7).all() and storage[offset + count :].eq(7).all()
