"""Float64 reference for merging partial attention results, and the error
bounds the merge kernel is held to.

The reference is plain PyTorch over the parts as given (outputs in their
element type, log-sum-exps in float32, both read exactly in float64): the
log-sum-exp of the parts with weight, and their outputs weighted by
exp(lse_i - lse). Parts at +inf (no keys) or -inf contribute nothing and
their outputs are never looked at; a row without any such part is a
zero-key row (output 0, log-sum-exp +inf); a NaN log-sum-exp makes its row
NaN.
"""

import dataclasses
import math

import torch

F32_UNIT_ROUNDOFF = 2.0**-24


@dataclasses.dataclass
class MergeReference:
    out: torch.Tensor  # (b, s, h, c) float64
    lse: torch.Tensor  # (b, h, s) float64
    abs_out: torch.Tensor  # (b, s, h, c): sum_i w_i |o_i|
    max_abs_part: torch.Tensor  # (b, s, h, c): max over parts with weight of |o_i|
    parts: int
    nan_rows: torch.Tensor  # (b, h, s) bool


def merge_reference(outs, lses):
    L = torch.stack([lse.double() for lse in lses])  # (P, b, h, s)
    O = torch.stack([o.double() for o in outs])  # (P, b, s, h, c)
    weighted = torch.isfinite(L)
    nan_rows = torch.isnan(L).any(0)
    lse = torch.logsumexp(torch.where(weighted, L, -math.inf), 0)  # -inf where no part has weight
    w = torch.where(weighted, torch.exp(L - lse), 0.0)
    W = w.permute(0, 1, 3, 2)[..., None]  # (P, b, s, h, 1)
    has_weight = weighted.permute(0, 1, 3, 2)[..., None]
    O = torch.where(has_weight, O, 0.0)  # outputs of parts without weight are never read
    out = (W * O).sum(0)
    empty = ~weighted.any(0)
    lse = torch.where(empty, math.inf, lse)
    lse = torch.where(nan_rows, math.nan, lse)
    out = torch.where(nan_rows.permute(0, 2, 1)[..., None], math.nan, out)
    return MergeReference(
        out=out,
        lse=lse,
        abs_out=(W * O.abs()).sum(0),
        max_abs_part=O.abs().amax(0),
        parts=len(outs),
        nan_rows=nan_rows,
    )


# Error bounds, per row of P parts, u = 2^-24, u_T the unit roundoff of the
# element type T (2^-8 bfloat16, 2^-11 float16). The parts' values are the
# kernel's inputs, so only its own arithmetic counts:
#  * log-sum-exp: m = max l_i is exact; each exp(l_i - m) <= 1 carries the
#    rounding of its argument (u |l_i - m|, and e^-x x <= 1/e) and expf's
#    2 ulp (4u relative); their sum of P terms, at least 1, adds (P - 1) u
#    relative; logf of a value in [1, P] adds an ulp (2u ln P) and the final
#    addition u |lse|. So |error| <= u (|lse| + 2 ln P + 2P + 4); the bound
#    below doubles every term;
#  * the weights exp(l_i - lse) take that error, the rounding of their
#    argument and expf's 4u relative; summed against |o_i| this is
#    (E_lse + 4u) * sum_i w_i |o_i| + u * P * max_i |o_i|;
#  * P fused multiply-adds, each rounded relative to a partial sum below
#    sum_i w_i |o_i|: P u of it;
#  * the float32 result rounded to T: u_T of it, or half T's smallest
#    subnormal near zero.
def merge_lse_tolerance(ref):
    finite = torch.where(torch.isfinite(ref.lse), ref.lse.abs(), torch.zeros_like(ref.lse))
    p = ref.parts
    return 2 * F32_UNIT_ROUNDOFF * (finite + 2 * math.log(p) + 2 * p + 4)


def merge_out_tolerance(ref, dtype):
    info = torch.finfo(dtype)
    unit = info.eps / 2
    half_subnormal = info.tiny * info.eps / 2
    lse_tol = merge_lse_tolerance(ref).permute(0, 2, 1)[..., None]
    p = ref.parts
    float32_part = (lse_tol + (p + 4) * F32_UNIT_ROUNDOFF) * ref.abs_out + p * F32_UNIT_ROUNDOFF * (
        ref.max_abs_part + ref.abs_out
    )
    return (1 + unit) * float32_part + unit * ref.out.abs().nan_to_num(0) + half_subnormal
