"""The attention kernel's design forced through the package
(mha_fwd_kvcache_mla(..., design=...), the extension operator
mha_fwd_kvcache_mla_design_out) on the simulator: each design's results
against the float64 reference on the same calls, and the design argument's
refusals, by a table and by generated values."""

import re

import hypothesis
import hypothesis.strategies as st
import pytest
import torch

import brisk_mla
from attention_cases import SCALE, check_against_reference, make_inputs
from attention_reference import D_V

DESIGNS = ("current", "pipelined")

# (seqlens, positions, heads, page_size, causal): a partial last block and a
# sequence without keys, two positions under the causal rule, and 128-key
# pages, which the registered operator leaves to the current design but
# the pipelined one serves when forced.
CASES = {
    "partial-block-and-empty": ((100, 0, 64), 1, 16, 64, False),
    "causal-two-positions": ((130,), 2, 16, 64, True),
    "pages-of-128": ((200, 70), 1, 16, 128, False),
}


def call(inputs, causal, design, **kwargs):
    metadata, num_splits = brisk_mla.get_mla_metadata(inputs.seqlens_k, inputs.rows_per_kv_head,
                                                      inputs.kcache.shape[2])
    out, lse = brisk_mla.mha_fwd_kvcache_mla(inputs.q, inputs.kcache, inputs.block_table, inputs.seqlens_k, metadata,
                                             num_splits, softmax_scale=SCALE, causal=causal, design=design, **kwargs)
    return out, lse, num_splits


@pytest.mark.parametrize("design", DESIGNS)
@pytest.mark.parametrize("name", CASES)
def test_each_design_meets_the_float64_reference(sim, name, design):
    """Bounds of attention_reference (argued there from the element type:
    float32 accumulation of exact grid scores, one rounding of the output to
    bf16), the same for both designs."""
    seqlens, positions, heads, page, causal = CASES[name]
    inputs = make_inputs(seqlens, positions, heads, 1, torch.bfloat16, seed=len(name), page_size=page)
    out, lse, num_splits = call(inputs, causal, design)
    sim.synchronize()
    check_against_reference(inputs, out, lse, num_splits, causal)


PIPELINED = "brisk_fwd_pipelined_mla_kernel"
CURRENT = "brisk_fwd_splitkv_mla_kernel"
CURRENT_FP8 = "brisk_fwd_splitkv_mla_fp8_kernel"


def kernels_launched(sim):
    """The kernels the simulator ran since the last look, by their function's
    name (return type, namespace, template and parameters cut)."""
    return [re.split(r"[<(]", name)[0].removeprefix("void ").removeprefix("brisk::") for name in sim.launched_kernels()]


def attention_kernels_launched(sim):
    """Those of them that are attention kernels: the combine and the scheduler left out."""
    return [name for name in kernels_launched(sim) if name in (PIPELINED, CURRENT, CURRENT_FP8)]


def test_the_simulator_lists_the_kernels_launched_in_order_and_forgets_them_when_read(sim, small_inputs):
    sim.launched_kernels()
    call(small_inputs, False, None)
    sim.synchronize()
    assert kernels_launched(sim) == ["get_mla_metadata_kernel", PIPELINED, "brisk_fwd_splitkv_mla_combine_kernel"]
    assert sim.launched_kernels() == []
    for _ in range(300):  # the oldest are dropped past the last 256
        brisk_mla.get_mla_metadata(small_inputs.seqlens_k, small_inputs.rows_per_kv_head, 1)
    assert len(sim.launched_kernels()) == 256


# (page size, element type, how it is called) -> the kernel that runs: the
# pipelined one wherever it serves the pages (64, 128 or 256 keys of a 16-bit
# cache), whether the results are new tensors or the caller's buffers; the
# current one for smaller pages, when it is named, and the FP8 cache's own.
ROUTES = [
    (64, torch.bfloat16, "returned", PIPELINED),
    (64, torch.float16, "caller-buffers", PIPELINED),
    (128, torch.bfloat16, "returned", PIPELINED),
    (256, torch.float16, "caller-buffers", PIPELINED),
    (16, torch.bfloat16, "returned", CURRENT),
    (32, torch.bfloat16, "caller-buffers", CURRENT),
    (64, torch.bfloat16, "named-current", CURRENT),
    (128, torch.bfloat16, "fp8-cache", CURRENT_FP8),
]


@pytest.mark.parametrize("page, dtype, how, kernel", ROUTES, ids=[f"{r[0]}-{r[1]}-{r[2]}" for r in ROUTES])
def test_each_call_runs_the_design_that_serves_it(sim, page, dtype, how, kernel):
    inputs = make_inputs((150, 40), 1, 16, 1, dtype, seed=page, page_size=page)
    kwargs = {}
    if how == "caller-buffers":
        kwargs["out"], kwargs["softmax_lse"] = brisk_mla.empty_outputs(inputs.q, 1)
    elif how == "named-current":
        kwargs["design"] = "current"
    elif how == "fp8-cache":
        cache = fp8_arguments(inputs)
        inputs = type(inputs)(inputs.q, cache["kcache"], inputs.seqlens_k, inputs.block_table)
        kwargs["kv_scale"] = cache["kv_scale"]
    metadata, num_splits = brisk_mla.get_mla_metadata(inputs.seqlens_k, inputs.rows_per_kv_head, 1)
    sim.launched_kernels()
    out, lse = brisk_mla.mha_fwd_kvcache_mla(inputs.q, inputs.kcache, inputs.block_table, inputs.seqlens_k, metadata,
                                             num_splits, softmax_scale=SCALE, **kwargs)
    sim.synchronize()
    assert attention_kernels_launched(sim) == [kernel]
    if how != "fp8-cache":
        check_against_reference(inputs, out, lse, num_splits, False)


def test_default_route_and_forced_pipelined_design_agree_on_64_key_pages(sim):
    """The registered operator routes 64-key pages of a 16-bit cache to the
    pipelined design: forcing it runs the same kernel over the same schedule,
    so the results are the same bits."""
    seqlens, positions, heads, page, causal = CASES["partial-block-and-empty"]
    inputs = make_inputs(seqlens, positions, heads, 1, torch.bfloat16, seed=5, page_size=page)
    default_out, default_lse, _ = call(inputs, causal, None)
    forced_out, forced_lse, _ = call(inputs, causal, "pipelined")
    sim.synchronize()
    assert torch.equal(default_out, forced_out)
    assert torch.equal(default_lse, forced_lse)


@pytest.fixture(scope="module")
def small_inputs():
    return make_inputs((70,), 1, 16, 1, torch.bfloat16, seed=2)


def fp8_arguments(inputs):
    fp8, kv_scale = brisk_mla.quantize_kv_cache(inputs.kcache.nan_to_num(0.0))
    return {"kcache": fp8, "kv_scale": kv_scale}


# (name, design, change of the inputs, the message's fragment)
REFUSALS = [
    ("unknown-name", "fast", None, "design must be None, \"current\" or \"pipelined\", but is 'fast'"),
    ("wrong-case", "Pipelined", None, "design must be None"),
    ("not-a-string", 1, None, "design must be None"),
    ("pages-of-32", "pipelined", "pages-of-32", "design \"pipelined\" cannot serve this call"),
    ("fp8-cache", "current", "fp8", "design is for a 16-bit cache"),
    ("attn-sink", "pipelined", "sink", "design is for a 16-bit cache"),
]


@pytest.mark.parametrize("name, design, change, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_design_refusals_name_the_argument(sim, small_inputs, name, design, change, message):
    inputs, kwargs = small_inputs, {}
    if change == "pages-of-32":
        inputs = make_inputs((70,), 1, 16, 1, torch.bfloat16, seed=2, page_size=32)
    elif change == "fp8":
        kcache = fp8_arguments(inputs)
        inputs = type(inputs)(inputs.q, kcache["kcache"], inputs.seqlens_k, inputs.block_table)
        kwargs["kv_scale"] = kcache["kv_scale"]
    elif change == "sink":
        kwargs["attn_sink"] = torch.zeros(16)
    with pytest.raises(RuntimeError, match="design") as raised:
        call(inputs, False, design, **kwargs)
    sim.synchronize()
    assert message in str(raised.value)


def ext_design_call(inputs, design):
    ext = torch.ops._brisk_mla_sim_ext
    metadata, num_splits = brisk_mla.get_mla_metadata(inputs.seqlens_k, inputs.rows_per_kv_head, 1)
    out, lse = brisk_mla.empty_outputs(inputs.q, 1)
    ext.mha_fwd_kvcache_mla_design_out(inputs.q, inputs.kcache, inputs.vcache, D_V, inputs.seqlens_k,
                                       inputs.block_table, SCALE, False, metadata, num_splits, out, lse, None, design)
    return out, lse, num_splits


def test_extension_operator_serves_both_designs(sim, small_inputs):
    for design in DESIGNS:
        out, lse, num_splits = ext_design_call(small_inputs, design)
        sim.synchronize()
        check_against_reference(small_inputs, out, lse, num_splits, False)


@hypothesis.settings(max_examples=40, deadline=None, suppress_health_check=[hypothesis.HealthCheck.function_scoped_fixture])
@hypothesis.given(design=st.one_of(st.text(max_size=12), st.integers(), st.floats(allow_nan=True), st.booleans(),
                                   st.sampled_from(["current ", "PIPELINED", "pipelined\x00", ""])))
def test_any_other_design_is_refused_before_a_launch(sim, small_inputs, design):
    """Whatever else is passed as the design, the package and the extension
    operator refuse it with a RuntimeError naming it, before any kernel runs."""
    hypothesis.assume(design not in DESIGNS)
    sim.launched_kernels()
    with pytest.raises(RuntimeError, match="design must be"):
        call(small_inputs, False, design)
    if isinstance(design, str):
        with pytest.raises(RuntimeError, match="design must be \"current\" or \"pipelined\""):
            ext_design_call(small_inputs, design)
    sim.synchronize()
    assert attention_kernels_launched(sim) == []
