"""FP8 caches for the tests: exact ones, whose keys are the 16-bit tables'
keys scaled by powers of two, and realistic ones from the quantizer."""

import torch

from attention_cases import Inputs, make_inputs
from brisk_mla.quantize import dequantize_kv_cache

FP8 = torch.float8_e4m3fn
SCALE_KINDS = ("per-token", "per-tensor")


def exact_fp8_inputs(seqlens, positions, heads, kv_heads, dtype, scale_kind, seed=0, **layout):
    """make_inputs' grid values (multiples of 1/8 in [-2, 2], at most 4
    significant bits) are e4m3 values, so its cache converts exactly; scales
    2^-2 .. 2^2 keep every key fp8 * scale and every score as exact as in
    the 16-bit tables, so their bounds hold unchanged. The rows no sequence
    may read keep their NaN codes and, per token, NaN scales too.

    Returns (inputs with the FP8 cache, kv_scale, inputs with the keys as
    float64 for the reference)."""
    inputs = make_inputs(seqlens, positions, heads, kv_heads, dtype, seed=seed, **layout)
    fp8 = inputs.kcache.to(FP8)
    g = torch.Generator().manual_seed(seed + 1)
    shape = tuple(fp8.shape[:3]) if scale_kind == "per-token" else (1,)
    kv_scale = 2.0 ** torch.randint(-2, 3, shape, generator=g).float()
    if scale_kind == "per-token":
        kv_scale[inputs.kcache.isnan().any(dim=-1)] = float("nan")
    keys = dequantize_kv_cache(fp8, kv_scale)
    reference = Inputs(q=inputs.q, kcache=keys, seqlens_k=inputs.seqlens_k, block_table=inputs.block_table)
    return Inputs(q=inputs.q, kcache=fp8, seqlens_k=inputs.seqlens_k, block_table=inputs.block_table), kv_scale, reference
