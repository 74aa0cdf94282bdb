"""A decode step under torch.compile(fullgraph=True) on the simulated build,
over a 16-bit cache and over an FP8 one:
the compiled step gives the eager result, and its graph makes no copy of
any input (the key/value cache above all) and allocates nothing of its own."""

import operator

import pytest
import torch
from torch._dynamo.backends.common import aot_autograd
from torch._inductor.utils import run_and_get_code

import brisk_mla
from attention_cases import make_inputs

BF16, FP16 = torch.bfloat16, torch.float16
SM_COUNT = 8


def decode_step(q, kcache, block_table, seqlens_k, value_view=False):
    """One schedule, then attention, as an engine's layer would call them;
    with `value_view`, the caller passes the values as a view of the cache."""
    kv_heads = kcache.shape[2]
    metadata, num_splits = brisk_mla.get_mla_metadata(seqlens_k, q.shape[1] * q.shape[2] // kv_heads, kv_heads)
    vcache = kcache[..., :512] if value_view else None
    return brisk_mla.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens_k, metadata, num_splits, causal=True,
                                         vcache=vcache)


@pytest.fixture(autouse=True)
def fresh_compiler_state(set_sm_count):
    set_sm_count(SM_COUNT)
    torch._dynamo.reset()
    yield
    torch._dynamo.reset()


# (key counts, positions, heads, key/value heads, element type, dynamic shapes)
STEPS = {
    "s1-bf16": ([130, 64, 1], 1, 16, 1, BF16, False),
    "s2-fp16-two-kv-heads": ([200, 65], 2, 8, 2, FP16, False),
    "dynamic": ([300, 7, 129], 2, 16, 1, BF16, True),
}


def step_inputs(name):
    seqlens, positions, heads, kv_heads, dtype, _ = STEPS[name]
    i = make_inputs(seqlens, positions, heads, kv_heads, dtype)
    return i.q, i.kcache, i.block_table, i.seqlens_k


@pytest.mark.parametrize("name", STEPS)
def test_compiled_step_gives_the_eager_result(sim, name):
    args = step_inputs(name)
    expected = decode_step(*args)
    compiled = torch.compile(decode_step, fullgraph=True, dynamic=STEPS[name][-1])
    (out, lse), code = run_and_get_code(compiled, *args)
    sim.synchronize()
    assert torch.equal(out, expected[0]) and torch.equal(lse, expected[1])
    assert out.stride() == expected[0].stride() and lse.stride() == expected[1].stride()
    # Inductor's wrapper calls the two operators on the caller's tensors:
    # it neither copies them nor allocates buffers of its own.
    wrapper = "\n".join(code)
    assert "torch.ops.brisk_mla.get_mla_metadata.default(" in wrapper
    assert "torch.ops.brisk_mla.mha_fwd_kvcache_mla.default(" in wrapper
    for allocation_or_copy in ("empty_strided(", "empty_strided_cpu(", ".copy_(", "clone(", "as_strided_scatter("):
        assert allocation_or_copy not in wrapper
    if STEPS[name][-1]:  # another batch and other key counts reuse the dynamic graph
        again = make_inputs([64, 1000], 2, 16, 1, BF16, seed=1)
        args = (again.q, again.kcache, again.block_table, again.seqlens_k)
        out, lse = compiled(*args)
        expected = decode_step(*args)
        sim.synchronize()
        assert torch.equal(out, expected[0]) and torch.equal(lse, expected[1])


COPIES = {
    torch.ops.aten.copy_.default,
    torch.ops.aten.copy.default,
    torch.ops.aten.clone.default,
    torch.ops.aten._to_copy.default,
}


def forward_graph(fn, *args):
    """The functionalized forward graph that AOT autograd hands a compiler."""
    graphs = []

    def keep(graph_module, example_inputs):
        graphs.append(graph_module)
        return graph_module.forward

    torch.compile(fn, backend=aot_autograd(fw_compiler=keep), fullgraph=True)(*args)
    (graph,) = graphs
    return graph


@pytest.mark.parametrize(
    "value_view, views", [(False, set()), (True, {torch.ops.aten.slice.Tensor})], ids=["default-values", "value-view"]
)
@pytest.mark.parametrize("name", ["s1-bf16", "s2-fp16-two-kv-heads"])
def test_compiled_step_copies_no_input(sim, name, value_view, views):
    graph = forward_graph(decode_step, *step_inputs(name), value_view)
    sim.synchronize()
    calls = [node.target for node in graph.graph.nodes if node.op == "call_function"]
    assert not [target for target in calls if target in COPIES]
    # The two operators, the results taken from their lists and the caller's
    # view of the values, nothing else.
    assert calls.count(torch.ops.brisk_mla.get_mla_metadata.default) == 1
    assert calls.count(torch.ops.brisk_mla.mha_fwd_kvcache_mla.default) == 1
    others = {target for target in calls if target not in (
        torch.ops.brisk_mla.get_mla_metadata.default,
        torch.ops.brisk_mla.mha_fwd_kvcache_mla.default,
        operator.getitem,
    )}
    assert others == views


def decode_step_into(q, kcache, block_table, seqlens_k, out, softmax_lse, workspace):
    """The step of an engine that owns its buffers."""
    metadata, num_splits = brisk_mla.get_mla_metadata(seqlens_k, q.shape[1] * q.shape[2], 1)
    return brisk_mla.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens_k, metadata, num_splits, causal=True,
                                         out=out, softmax_lse=softmax_lse, workspace=workspace)


@pytest.mark.parametrize("name", ["s1-bf16", "dynamic"])
def test_compiled_step_writes_the_callers_buffers_in_place(sim, name):
    """The mutation is functionalized and written back in place: Inductor's
    wrapper calls the operator on the caller's buffers and copies nothing."""
    q, kcache, block_table, seqlens_k = step_inputs(name)
    batch, positions, heads, _ = q.shape
    expected = decode_step(q, kcache, block_table, seqlens_k)
    rows = brisk_mla.get_mla_metadata(seqlens_k, positions * heads, 1)[0]
    out, lse = brisk_mla.empty_outputs(q, 1)
    workspace = torch.empty(brisk_mla.workspace_size(batch, positions, heads, 1, rows), dtype=torch.uint8)
    compiled = torch.compile(decode_step_into, fullgraph=True, dynamic=STEPS[name][-1])
    (result_out, result_lse), code = run_and_get_code(compiled, q, kcache, block_table, seqlens_k, out, lse, workspace)
    sim.synchronize()
    assert torch.equal(out, expected[0]) and torch.equal(lse, expected[1])
    assert result_out.data_ptr() == out.data_ptr() and result_lse.data_ptr() == lse.data_ptr()
    wrapper = "\n".join(code)
    assert "torch.ops.brisk_mla.mha_fwd_kvcache_mla_out.default(" in wrapper
    for allocation_or_copy in ("empty_strided(", "empty_strided_cpu(", ".copy_(", "clone(", "as_strided_scatter("):
        assert allocation_or_copy not in wrapper


# -- An FP8 cache ---------------------------------------------------------------------


def fp8_decode_step(q, kcache, kv_scale, block_table, seqlens_k):
    kv_heads = kcache.shape[2]
    metadata, num_splits = brisk_mla.get_mla_metadata(seqlens_k, q.shape[1] * q.shape[2] // kv_heads, kv_heads)
    return brisk_mla.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens_k, metadata, num_splits, causal=True,
                                         kv_scale=kv_scale)


def fp8_step_inputs(name, per_token):
    q, kcache, block_table, seqlens_k = step_inputs(name)
    fp8, kv_scale = brisk_mla.quantize_kv_cache(kcache.nan_to_num(0.0), per_token=per_token)
    return q, fp8, kv_scale, block_table, seqlens_k


@pytest.mark.parametrize("per_token", [True, False], ids=["per-token", "per-tensor"])
@pytest.mark.parametrize("name", STEPS)
def test_compiled_fp8_step_gives_the_eager_result_and_copies_nothing(sim, name, per_token):
    args = fp8_step_inputs(name, per_token)
    expected = fp8_decode_step(*args)
    compiled = torch.compile(fp8_decode_step, fullgraph=True, dynamic=STEPS[name][-1])
    (out, lse), code = run_and_get_code(compiled, *args)
    sim.synchronize()
    assert torch.equal(out, expected[0]) and torch.equal(lse, expected[1])
    assert out.stride() == expected[0].stride() and lse.stride() == expected[1].stride()
    wrapper = "\n".join(code)
    assert "torch.ops.brisk_mla.mha_fwd_kvcache_mla_fp8.default(" in wrapper
    for allocation_or_copy in ("empty_strided(", "empty_strided_cpu(", ".copy_(", "clone(", "as_strided_scatter("):
        assert allocation_or_copy not in wrapper
    graph = forward_graph(fp8_decode_step, *args)
    calls = [node.target for node in graph.graph.nodes if node.op == "call_function"]
    assert not [target for target in calls if target in COPIES]
    assert calls.count(torch.ops.brisk_mla.mha_fwd_kvcache_mla_fp8.default) == 1


def fp8_decode_step_into(q, kcache, kv_scale, block_table, seqlens_k, out, softmax_lse, workspace):
    metadata, num_splits = brisk_mla.get_mla_metadata(seqlens_k, q.shape[1] * q.shape[2], 1)
    return brisk_mla.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens_k, metadata, num_splits, causal=True,
                                         out=out, softmax_lse=softmax_lse, workspace=workspace, kv_scale=kv_scale)


@pytest.mark.parametrize("name", ["s1-bf16", "dynamic"])
def test_compiled_fp8_step_writes_the_callers_buffers_in_place(sim, name):
    q, kcache, kv_scale, block_table, seqlens_k = fp8_step_inputs(name, per_token=True)
    batch, positions, heads, _ = q.shape
    expected = fp8_decode_step(q, kcache, kv_scale, block_table, seqlens_k)
    rows = brisk_mla.get_mla_metadata(seqlens_k, positions * heads, 1)[0]
    out, lse = brisk_mla.empty_outputs(q, 1)
    workspace = torch.empty(brisk_mla.workspace_size(batch, positions, heads, 1, rows), dtype=torch.uint8)
    compiled = torch.compile(fp8_decode_step_into, fullgraph=True, dynamic=STEPS[name][-1])
    (result_out, result_lse), code = run_and_get_code(compiled, q, kcache, kv_scale, block_table, seqlens_k, out,
                                                      lse, workspace)
    sim.synchronize()
    assert torch.equal(out, expected[0]) and torch.equal(lse, expected[1])
    assert result_out.data_ptr() == out.data_ptr() and result_lse.data_ptr() == lse.data_ptr()
    wrapper = "\n".join(code)
    assert "torch.ops.brisk_mla.mha_fwd_kvcache_mla_fp8_out.default(" in wrapper
    for allocation_or_copy in ("empty_strided(", "empty_strided_cpu(", ".copy_(", "clone(", "as_strided_scatter("):
        assert allocation_or_copy not in wrapper
