"""Query and cache layouts whose address or strides are no multiples of 16
bytes, passed straight to the registered operator and to the extension
operators on the simulator: the kernels copy rows in 16-byte pieces, so such
a call is refused by the host with a RuntimeError naming the argument and
the stride (on a GPU a misaligned copy is a sticky launch failure that ends
the caller's context). Aligned layouts of the same keys are served and
checked against the float64 reference."""

import dataclasses
import re

import hypothesis
import hypothesis.strategies as st
import pytest
import torch

import brisk_mla
from attention_cases import SCALE, Inputs, check_against_reference, make_inputs
from attention_reference import D_QK, D_V, PAGE

SEQLENS = (70, 130)  # a partial last block; two sequences over three pages
HEADS = 16
ROW = D_QK  # the dense row stride in elements (1152 bytes)
PER_COPY = 8  # 16-bit elements in 16 bytes


@pytest.fixture(scope="module")
def keys():
    return make_inputs(SEQLENS, 1, HEADS, 1, torch.bfloat16, seed=11)


def strided_copy(tensor, strides, offset):
    """`tensor`'s values in a layout of the given element strides at element
    `offset` of a NaN-filled storage (its gaps NaN)."""
    extent = offset + 1 + sum((n - 1) * s for n, s in zip(tensor.shape, strides))
    storage = torch.full((extent,), float("nan"), dtype=tensor.dtype)
    view = storage.as_strided(tensor.shape, strides, offset)
    view.copy_(tensor)
    return view


@dataclasses.dataclass(frozen=True)
class Layout:
    row: int = ROW  # kcache's row stride (dimension 1)
    page_pad: int = 0  # elements between pages beyond 64 rows
    offset: int = 0  # kcache's element offset in its storage
    q_head: int = D_QK  # q's head stride (dimension 2)

    def cache(self, kcache):
        return strided_copy(kcache, (PAGE * self.row + self.page_pad, self.row, self.row, 1), self.offset)

    def query(self, q):
        b, s, h, d = q.shape
        return strided_copy(q, (s * h * self.q_head, h * self.q_head, self.q_head, 1), 0)


# (layout, None when served, else the message's fragment)
LAYOUTS = {
    "dense": (Layout(), None),
    "rows-padded-by-16-bytes": (Layout(row=ROW + PER_COPY), None),
    "pages-padded-and-offset-by-16-bytes": (Layout(page_pad=PER_COPY, offset=PER_COPY), None),
    "query-heads-padded-by-32-bytes": (Layout(q_head=D_QK + 2 * PER_COPY), None),
    "rows-padded-by-8-bytes": (Layout(row=ROW + 4), f"kcache's stride {ROW + 4} in dimension 1 must be a multiple of 16 bytes"),
    "rows-padded-by-2-bytes": (Layout(row=ROW + 1), f"kcache's stride {ROW + 1} in dimension 1 must be a multiple of 16 bytes"),
    "pages-padded-by-8-bytes": (Layout(page_pad=4), f"kcache's stride {PAGE * ROW + 4} in dimension 0 must be a multiple of 16 bytes"),
    "cache-offset-by-8-bytes": (Layout(offset=4), "kcache must start at a 16-byte aligned address"),
    "query-heads-padded-by-4-bytes": (Layout(q_head=D_QK + 2), f"q's stride {D_QK + 2} in dimension 1 must be a multiple of 16 bytes"),
}


def registered_call(inputs, layout):
    kcache, q = layout.cache(inputs.kcache), layout.query(inputs.q)
    ops = torch.ops._brisk_mla_sim
    metadata, num_splits = ops.get_mla_metadata(inputs.seqlens_k, HEADS, 1)
    out, lse = ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :D_V], D_V, inputs.seqlens_k, inputs.block_table, SCALE, False,
                                       metadata, num_splits)
    return out, lse, num_splits


def ext_out_call(inputs, layout):
    kcache, q = layout.cache(inputs.kcache), layout.query(inputs.q)
    ext = torch.ops._brisk_mla_sim_ext
    metadata, num_splits = torch.ops._brisk_mla_sim.get_mla_metadata(inputs.seqlens_k, HEADS, 1)
    out, lse = brisk_mla.empty_outputs(q, 1)
    ext.mha_fwd_kvcache_mla_out(q, kcache, kcache[..., :D_V], D_V, inputs.seqlens_k, inputs.block_table, SCALE,
                                False, metadata, num_splits, out, lse, None)
    return out, lse, num_splits


def ext_fp8_call(inputs, layout):
    """The FP8 cache's extension operator over a cache of the same layout in
    elements (one byte each)."""
    fp8 = layout.cache(inputs.kcache.nan_to_num(0.0).to(torch.float8_e4m3fn))
    q = layout.query(inputs.q)
    ext = torch.ops._brisk_mla_sim_ext
    metadata, num_splits = torch.ops._brisk_mla_sim.get_mla_metadata(inputs.seqlens_k, HEADS, 1)
    out, lse = brisk_mla.empty_outputs(q, 1)
    ext.mha_fwd_kvcache_mla_fp8_out(q, fp8, torch.ones(1), D_V, inputs.seqlens_k, inputs.block_table, SCALE, False,
                                    metadata, num_splits, out, lse, None)
    return out, lse, num_splits


@pytest.mark.parametrize("name", LAYOUTS)
def test_registered_operator_serves_aligned_layouts_and_refuses_the_others(sim, keys, name):
    layout, refusal = LAYOUTS[name]
    if refusal is None:
        out, lse, num_splits = registered_call(keys, layout)
        sim.synchronize()
        kcache, q = layout.cache(keys.kcache), layout.query(keys.q)
        # The float64 reference's bounds (attention_reference: exact float32
        # scores of grid values, one bf16 rounding of the output).
        check_against_reference(Inputs(q, kcache, keys.seqlens_k, keys.block_table), out, lse, num_splits, False)
        return
    with pytest.raises(RuntimeError) as raised:
        registered_call(keys, layout)
    sim.synchronize()
    assert refusal in str(raised.value)


REFUSED = [name for name, (_, refusal) in LAYOUTS.items() if refusal is not None]


@pytest.mark.parametrize("operator", [ext_out_call, ext_fp8_call], ids=["caller-buffers", "fp8-cache"])
@pytest.mark.parametrize("name", REFUSED)
def test_extension_operators_refuse_misaligned_layouts(sim, keys, operator, name):
    layout, refusal = LAYOUTS[name]
    with pytest.raises(RuntimeError) as raised:
        operator(keys, layout)
    sim.synchronize()
    assert refusal in str(raised.value)


MISALIGNED = re.compile(r"(q|kcache)('s stride \d+ in dimension \d must be a multiple of 16 bytes| must start at a "
                        r"16-byte aligned address)")


@hypothesis.settings(max_examples=30, deadline=None,
                     suppress_health_check=[hypothesis.HealthCheck.function_scoped_fixture])
@hypothesis.given(row_pad=st.integers(0, 24), page_pad=st.integers(0, 24), offset=st.integers(0, 24),
                  q_pad=st.integers(0, 24))
def test_direct_calls_over_any_padding_are_served_or_refused(sim, keys, row_pad, page_pad, offset, q_pad):
    """Any padding of the cache's rows and pages, any offset, any padding of
    the query's heads: the registered operator either returns results within
    the float64 bounds or raises a RuntimeError naming q or kcache, never a
    launch failure. Aligned draws are served only when every stride and the
    offset is a multiple of 16 bytes."""
    layout = Layout(row=ROW + row_pad, page_pad=page_pad, offset=offset, q_head=D_QK + q_pad)
    aligned = all(v % PER_COPY == 0 for v in (row_pad, page_pad + PAGE * row_pad, offset, q_pad))
    try:
        out, lse, num_splits = registered_call(keys, layout)
        sim.synchronize()
    except RuntimeError as error:
        sim.synchronize()
        assert not aligned, f"an aligned layout was refused: {error}"
        assert MISALIGNED.match(str(error)), str(error)
        return
    assert aligned, "a misaligned layout was served"
    kcache, q = layout.cache(keys.kcache), layout.query(keys.q)
    check_against_reference(Inputs(q, kcache, keys.seqlens_k, keys.block_table), out, lse, num_splits, False)
