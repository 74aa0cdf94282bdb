"""Float64 reference for the split-KV attention kernel and the error bounds
its results are held to.

The reference is plain PyTorch: gather a sequence's key rows through its
block-table row, take scores q.k * scale, hide the keys a row may not see,
softmax, and weight the values (the first 512 channels of every key row).
"""

import dataclasses
import math

import torch

D_QK = 576
D_V = 512
PAGE = 64  # keys per page = keys per key block
F32_UNIT_ROUNDOFF = 2.0**-24


def grid_values(shape, generator):
    """Random multiples of 1/8 in [-2, 2].

    They are exact in bfloat16 and float16, every product of two of them is a
    multiple of 2^-6 of magnitude <= 4, and every partial sum of 576 products
    is a multiple of 2^-6 of magnitude <= 2304 < 2^12, which needs at most 18
    significant bits. Float32 therefore holds every score exactly, whatever
    order the kernel accumulates in, and the float64 reference sees the same
    scores: the comparison only measures the softmax and the value product.
    """
    return torch.randint(-16, 17, tuple(shape), generator=generator, dtype=torch.int64).double() / 8


def gather_keys(kcache, block_table_row, seqlen_k, kv_head):
    """The key rows 0 .. seqlen_k - 1 of one sequence and one key head,
    float64: key j in page block_table_row[j // page_size], row j % page_size."""
    page_size = kcache.shape[1]
    pages = block_table_row[: (seqlen_k + page_size - 1) // page_size].long()
    return kcache[pages][:, :, kv_head].reshape(-1, D_QK)[:seqlen_k].double()


@dataclasses.dataclass
class Reference:
    out: torch.Tensor  # (rows, 512): softmax-weighted values; 0 for rows that see no key
    lse: torch.Tensor  # (rows,): natural-log log-sum-exp of the scaled scores; -inf if no key is seen
    abs_out: torch.Tensor  # (rows, 512): the same weights applied to |values|
    value_mass: torch.Tensor  # (rows, 512): sum of |values| over the keys the row sees
    seen: torch.Tensor  # (rows,): number of keys the row sees


def attention_reference(q, keys, scale, key_begin, key_end, causal, num_groups):
    """Attention of the query rows `q` (rows, 576) over `keys` (seqlen_k, 576),
    both float64, restricted to the key positions [key_begin, key_end).

    Causal rule: with s = rows / num_groups query positions, row R sees the
    keys 0 .. seqlen_k - s + R // num_groups.
    """
    rows, seqlen_k = q.shape[0], keys.shape[0]
    col = torch.arange(seqlen_k)
    visible = ((col >= key_begin) & (col < key_end))[None, :].expand(rows, seqlen_k)
    if causal:
        positions = rows // num_groups
        last = seqlen_k - positions + torch.arange(rows)[:, None] // num_groups
        visible = visible & (col[None, :] <= last)
    scores = (q @ keys.T * scale).masked_fill(~visible, -math.inf)
    lse = torch.logsumexp(scores, dim=-1)
    weights = torch.exp(scores - lse[:, None]).nan_to_num(nan=0.0)  # rows without keys: -inf - -inf
    values = keys[:, :D_V]
    return Reference(
        out=weights @ values,
        lse=lse,
        abs_out=weights @ values.abs(),
        value_mass=visible.double() @ values.abs(),
        seen=visible.sum(dim=-1),
    )


# Error bounds.
#
# Scores are exact (see grid_values). What remains, per row that sees n keys:
#  * the probabilities are rounded to the element type T before the value
#    product: each carries a relative error of at most u_T (half an ulp;
#    2^-8 for bfloat16, 2^-11 for float16) plus, below T's normal range, an
#    absolute error of half the smallest subnormal. Every probability is at
#    most 1 and the row's sum is at least 1 (its largest key has probability
#    1), so the output moves by at most u_T * sum_j w_j |v_j| (abs_out) plus
#    half a subnormal times sum_j |v_j| (value_mass);
#  * float32 arithmetic: each probability and rescale factor comes from a few
#    correctly rounded operations on arguments of modest size (the scaled scores
#    here stay within a few tens), and the row sum and the value sums add n
#    terms; together a relative error below (n + 64) * 2^-24 of the sum and of
#    the weighted values;
#  * a final output is rounded to T once more: u_T relative, or half a
#    subnormal absolute near zero.
# The log-sum-exp is float32: m * scale + ln(sum), each rounded (a few units of
# 2^-24 relative to its magnitude), with the sum's relative error above
# becoming an absolute error of the logarithm.


def output_tolerance(ref, dtype, rounded_to_element_type):
    info = torch.finfo(dtype)
    unit = info.eps / 2
    half_subnormal = info.tiny * info.eps / 2
    float32_part = (ref.seen[:, None] + 64) * F32_UNIT_ROUNDOFF * (ref.abs_out + ref.out.abs())
    tol = unit * ref.abs_out + half_subnormal * ref.value_mass + float32_part
    if rounded_to_element_type:
        tol = tol + unit * ref.out.abs() + half_subnormal
    return tol


def lse_tolerance(ref):
    finite = torch.where(torch.isfinite(ref.lse), ref.lse.abs(), torch.zeros_like(ref.lse))
    seen = ref.seen.double()
    return (seen + 64) * F32_UNIT_ROUNDOFF + 4 * F32_UNIT_ROUNDOFF * (finite + torch.log1p(seen) + 1)


def assert_within(actual, expected, tol, label):
    """Every value within `tol` of the reference; infinite references must be
    matched exactly, and NaN never passes."""
    actual = actual.double()
    exact = torch.isinf(expected)
    ok = torch.where(exact, actual == expected, (actual - expected).abs() <= tol)
    if not bool(ok.all()):
        bad = (~ok).nonzero()
        first = tuple(bad[0].tolist())
        raise AssertionError(
            f"{label}: {bad.shape[0]} of {ok.numel()} values outside the bound; first at {first}: "
            f"got {actual[first].item()!r}, expected {expected[first].item()!r} +- {tol[first].item():.3g}"
        )
