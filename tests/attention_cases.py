"""Inputs for the attention operator's tests and the check of its results
against the float64 reference (attention_reference.py)."""

import dataclasses
import math

import torch

from attention_reference import (
    D_QK,
    D_V,
    PAGE,
    F32_UNIT_ROUNDOFF,
    assert_within,
    attention_reference,
    gather_keys,
    grid_values,
    lse_tolerance,
    output_tolerance,
)

SCALE = 2.0**-5


@dataclasses.dataclass
class Inputs:
    q: torch.Tensor  # (b, s, H, 576)
    kcache: torch.Tensor  # (pages, page_size, hk, 576)
    seqlens_k: torch.Tensor
    block_table: torch.Tensor

    @property
    def vcache(self):
        return self.kcache[..., :D_V]

    @property
    def rows_per_kv_head(self):
        _, s, heads, _ = self.q.shape
        return s * heads // self.kcache.shape[2]


def make_inputs(seqlens, positions, heads, kv_heads, dtype, seed=0, table_padding=0, query_layout="dense",
                page_size=PAGE):
    """Random grid-valued query and cache (scores exact in float32) over a
    permuted pool of pages of `page_size` keys. One page of NaN stands for
    every table entry that no key uses, including `table_padding` extra
    columns behind each row."""
    g = torch.Generator().manual_seed(seed)
    b = len(seqlens)
    counts = [(n + page_size - 1) // page_size for n in seqlens]
    pool = torch.randperm(sum(counts) + 2, generator=g).tolist()
    poison = pool.pop()
    kcache = grid_values((len(pool) + 1, page_size, kv_heads, D_QK), g).to(dtype)
    kcache[poison] = math.nan
    width = max(max(counts), 1)
    table = torch.full((b, width + table_padding), poison, dtype=torch.int32)
    start = 0
    for i, (n, count) in enumerate(zip(seqlens, counts)):
        pages = pool[start : start + count]
        start += count
        table[i, :count] = torch.tensor(pages, dtype=torch.int32)
        if count:
            kcache[pages[-1], n - page_size * (count - 1) :] = math.nan  # rows past the sequence's end
    values = grid_values((b, positions, heads, D_QK), g).to(dtype)
    if query_layout == "dense":
        q = values
    elif query_layout == "head-major":  # stored as (b, H, s, d): heads are not adjacent rows
        q = values.transpose(1, 2).contiguous().transpose(1, 2)
    elif query_layout == "padded-heads":  # one extra head of NaN behind every position
        buffer = torch.full((b, positions, heads + 1, D_QK), math.nan, dtype=dtype)
        buffer[:, :, :heads] = values
        q = buffer[:, :, :heads]
    else:
        raise ValueError(query_layout)
    return Inputs(q=q, kcache=kcache, seqlens_k=torch.tensor(seqlens, dtype=torch.int32), block_table=table[:, :width])


def split_bounds(ref, dtype, pieces):
    """Bounds for a row the combine kernel merged from `pieces` partial results.

    Each piece's partial output and log-sum-exp meet the kernel bounds of
    attention_reference for its own keys (no rounding to T). The merge weights
    w_j = exp(lse_j - lse) then carry the errors of lse_j and of the combined
    lse plus a few roundings; a piece's own lse bound exceeds the whole row's
    only through |lse_j|, and such a piece's weight is small enough that
    4u|lse_j| w_j <= 4u(|lse| + 1). So the weights are off by at most
    2 * lse_tolerance(whole) + 4u relative, the float32 fused multiply-adds
    over the pieces add pieces * u relative to sum_j w_j |out_j| <= abs_out,
    and the final rounding to T is that of an unsplit row.
    """
    lse_tol = lse_tolerance(ref)
    weight_error = 2 * lse_tol + (pieces + 4) * F32_UNIT_ROUNDOFF
    out_tol = output_tolerance(ref, dtype, True) + weight_error[:, None] * ref.abs_out
    return out_tol, 2 * lse_tol + (pieces + 4) * F32_UNIT_ROUNDOFF


def check_against_reference(inputs, out, lse, num_splits, causal, scale=SCALE):
    """Every returned value against the float64 reference. The rows of one
    key/value head are formed as the caller's (position, group member) pairs."""
    q, kcache = inputs.q, inputs.kcache
    b, s, heads, _ = q.shape
    kv_heads = kcache.shape[2]
    g = heads // kv_heads
    assert out.shape == (b, s, heads, D_V) and out.dtype == q.dtype
    assert lse.shape == (b, heads, s) and lse.dtype == torch.float32
    pieces = (num_splits[1:] - num_splits[:-1]).tolist()
    scale32 = float(torch.tensor(scale, dtype=torch.float32))  # the kernels' float32 scale
    for i, n in enumerate(inputs.seqlens_k.tolist()):
        for kv in range(kv_heads):
            group = slice(kv * g, (kv + 1) * g)
            keys = gather_keys(kcache, inputs.block_table[i], n, kv)
            rows = q[i, :, group].reshape(s * g, D_QK).double()  # row p * g + j: position p, member j
            ref = attention_reference(rows, keys, scale32, 0, n, causal, g)
            ref.lse = torch.where(ref.seen == 0, math.inf, ref.lse)  # a row without keys: +inf
            if pieces[i] == 1:
                out_tol, lse_tol = output_tolerance(ref, q.dtype, True), lse_tolerance(ref)
            else:
                out_tol, lse_tol = split_bounds(ref, q.dtype, pieces[i])
            where = f"sequence {i} ({n} keys, {pieces[i]} pieces) kv head {kv}"
            assert_within(out[i, :, group].reshape(s * g, D_V), ref.out, out_tol, f"{where}: out")
            assert_within(lse[i, group].transpose(0, 1).reshape(s * g), ref.lse, lse_tol, f"{where}: lse")


def pieces_per_sequence(num_splits):
    return (num_splits[1:] - num_splits[:-1]).tolist()
