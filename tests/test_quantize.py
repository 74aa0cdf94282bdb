"""The FP8 cache's reference quantizer against an e4m3 rounding of our own:
the grid of e4m3 values is built from the format's definition (OCP FP8,
e4m3 "fn": 4 exponent bits of bias 7, 3 mantissa bits, subnormals, no
infinities, only S.1111.111 is NaN), and every quantized value must be the
nearest grid value to the float32 quotient, ties to the even code."""

import math

import pytest
import torch

import brisk_mla
from brisk_mla.quantize import FP8_MAX, dequantize_kv_cache

FP8 = torch.float8_e4m3fn
SUBNORMAL_STEP = 2.0**-9  # e4m3's smallest positive value and the subnormal spacing


def e4m3_grid():
    """The non-negative finite e4m3 values in code order (code 0 .. 126)."""
    values = []
    for code in range(127):
        exponent, mantissa = code >> 3, code & 7
        if exponent == 0:
            values.append(mantissa * SUBNORMAL_STEP)
        else:
            values.append((1 + mantissa / 8) * 2.0 ** (exponent - 7))
    return torch.tensor(values, dtype=torch.float64)


GRID = e4m3_grid()


def round_to_e4m3(y):
    """Nearest grid value to |y| (saturated at 448), ties to the even code, with y's sign."""
    magnitude = y.double().abs().clamp(max=FP8_MAX)
    upper = torch.searchsorted(GRID, magnitude).clamp(1, GRID.numel() - 1)
    lower = upper - 1
    below, above = GRID[lower], GRID[upper]
    pick_upper = (above - magnitude < magnitude - below) | ((above - magnitude == magnitude - below) & (upper % 2 == 0))
    exact = magnitude == below
    chosen = torch.where(exact, below, torch.where(pick_upper, above, below))
    return torch.copysign(chosen, y.double())


def test_the_grid_is_the_format_torch_stores():
    codes = torch.arange(256, dtype=torch.int32).to(torch.uint8).view(FP8).double()
    assert torch.equal(codes[:127], GRID) and torch.equal(codes[128:255], -GRID)
    assert math.isnan(codes[127]) and math.isnan(codes[255]) and GRID.max() == FP8_MAX


def outlier_cache(dtype, shape=(3, 16, 2, 576), seed=0):
    """Normal data with a few rows 100 times larger and some exact zeros."""
    g = torch.Generator().manual_seed(seed)
    cache = torch.randn(shape, generator=g, dtype=torch.float64)
    cache[0, :3] *= 100
    cache[1, 5, 1, :7] = 0
    return cache.to(dtype)


@pytest.mark.parametrize("per_token", [True, False], ids=["per-token", "per-tensor"])
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16, torch.float32])
def test_every_value_is_the_nearest_e4m3_value_of_its_scaled_value(dtype, per_token):
    cache = outlier_cache(dtype)
    fp8, scale = brisk_mla.quantize_kv_cache(cache, per_token=per_token)
    assert fp8.dtype == FP8 and fp8.shape == cache.shape and fp8.is_contiguous()
    assert scale.dtype == torch.float32 and scale.shape == ((3, 16, 2) if per_token else (1,))
    amax = cache.float().abs().amax(dim=-1) if per_token else cache.float().abs().amax().reshape(1)
    assert torch.equal(scale, amax / FP8_MAX)
    divisor = scale[..., None] if per_token else scale
    scaled = cache.float() / divisor  # the float32 quotient the format rounds
    assert torch.equal(fp8.double(), round_to_e4m3(scaled))
    # Which bounds the round trip per element: half an e4m3 ulp of the scaled
    # value (2^-4 of it relative, at 3 mantissa bits) in the normal range, half
    # the subnormal step below it, plus the quotient's float32 rounding.
    error = (dequantize_kv_cache(fp8, scale) - cache.double()).abs()
    bound = (2.0**-4 * scaled.double().abs() * (1 + 2.0**-23) + SUBNORMAL_STEP / 2) * divisor.double()
    assert bool((error <= bound).all())
    # The bound is reached, not loose by orders of magnitude.
    assert float((error / bound).max()) > 0.5


@pytest.mark.parametrize("value, expected", [
    (1.0625, 1.0),  # halfway between 1 (mantissa 000) and 1.125 (001): the even one
    (1.1875, 1.25),  # between 1.125 (001) and 1.25 (010)
    (432.0, 448.0),  # between 416 (101) and 448 (110)
    (2.0**-10, 0.0),  # half the smallest subnormal: to zero, the even code
    (3 * 2.0**-10, 2.0**-8),  # between 2^-9 (001) and 2^-8 (010)
    (5 * 2.0**-10, 2.0**-8),  # between 2^-8 (010) and 3 * 2^-9 (011)
    (1.0625 + 2.0**-20, 1.125),  # just past a tie: the nearer one
    (-1.1875, -1.25),
    (-2.0**-10, -0.0),
])
def test_ties_round_to_the_even_code(value, expected):
    # 448 in the row makes its scale exactly 1, so the row's values are rounded as they are.
    row = torch.zeros(1, 1, 1, 576, dtype=torch.float32)
    row[..., 0], row[..., 1] = FP8_MAX, value
    fp8, scale = brisk_mla.quantize_kv_cache(row)
    assert float(scale) == 1.0
    got = float(fp8[0, 0, 0, 1].float())
    assert got == expected and math.copysign(1, got) == math.copysign(1, expected)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16, torch.float32])
def test_the_largest_magnitude_saturates_at_448_never_nan(dtype):
    # Row maxima whose quotient amax / (amax / 448) rounds above 448 in
    # float32 for some of them; each must still store +-448.
    g = torch.Generator().manual_seed(3)
    cache = (torch.rand(8, 64, 1, 576, generator=g, dtype=torch.float64) * 2 - 1).to(dtype) * 1e3
    fp8, scale = brisk_mla.quantize_kv_cache(cache)
    values = fp8.float()
    assert not bool(values.isnan().any())
    assert torch.equal(values.abs().amax(dim=-1), torch.full_like(scale, FP8_MAX))


def test_tiny_float32_rows_stay_finite():
    # A row below 448 * 2^-149: its scale would underflow to 0 and x / 0 to inf.
    row = torch.zeros(1, 1, 1, 576, dtype=torch.float32)
    row[..., 0] = 2.0**-140
    fp8, scale = brisk_mla.quantize_kv_cache(row)
    assert float(scale) > 0 and math.isfinite(float(scale))
    assert float(fp8[0, 0, 0, 0].float()) == FP8_MAX and bool((fp8[..., 1:].float() == 0).all())


@pytest.mark.parametrize("per_token", [True, False], ids=["per-token", "per-tensor"])
def test_zero_rows_keep_scale_one_and_stay_zero(per_token):
    cache = torch.randn(2, 4, 1, 576, dtype=torch.bfloat16)
    cache[1, 2] = 0
    if not per_token:
        cache.zero_()
    fp8, scale = brisk_mla.quantize_kv_cache(cache, per_token=per_token)
    zero_scale = scale[1, 2] if per_token else scale
    assert bool((zero_scale == 1.0).all())
    keys = dequantize_kv_cache(fp8, scale)
    assert bool((keys[1, 2] == 0).all()) and bool(keys.isfinite().all())


def test_non_finite_rows_get_non_finite_scales_and_leave_the_others_alone():
    cache = torch.randn(2, 4, 2, 576, dtype=torch.float16)
    cache[0, 1, 0, 5] = math.nan
    cache[1, 3, 1, 0] = math.inf
    fp8, scale = brisk_mla.quantize_kv_cache(cache)
    bad = torch.zeros(2, 4, 2, dtype=torch.bool)
    bad[0, 1, 0] = bad[1, 3, 1] = True
    assert torch.equal(~scale.isfinite(), bad)
    keys = dequantize_kv_cache(fp8, scale)
    assert bool(keys[bad].isnan().all()) and bool(keys[~bad].isfinite().all())
    clean, clean_scale = brisk_mla.quantize_kv_cache(torch.where(bad[..., None], 0, cache))
    assert torch.equal(fp8[~bad].view(torch.uint8), clean[~bad].view(torch.uint8))
    assert torch.equal(scale[~bad], clean_scale[~bad])


def test_strided_caches_and_other_page_sizes_quantize_like_their_contiguous_copy():
    pool = torch.randn(5, 16, 3, 600, dtype=torch.bfloat16)
    view = pool[1:4, :, 1:3, :576]  # pages of 16 keys, a slice of the heads and channels
    fp8, scale = brisk_mla.quantize_kv_cache(view)
    again, again_scale = brisk_mla.quantize_kv_cache(view.contiguous())
    assert scale.shape == (3, 16, 2)
    assert torch.equal(fp8.view(torch.uint8), again.view(torch.uint8)) and torch.equal(scale, again_scale)


@pytest.mark.parametrize("kcache, per_token, message", [
    (torch.zeros(2, 64, 1, 576, dtype=torch.int32), True, "kcache must have dtype torch.bfloat16"),
    (torch.zeros(2, 64, 1, 576, dtype=FP8), True, "kcache must have dtype torch.bfloat16"),
    (torch.zeros(64, 1, 576, dtype=torch.bfloat16), True, r"kcache must have shape \(num_blocks"),
    ([[0.0]], True, "kcache must be a torch.Tensor"),
    (torch.zeros(2, 64, 1, 576, dtype=torch.bfloat16), 1, "per_token must be a bool"),
], ids=["int32", "already-fp8", "3-d", "a-list", "per_token-an-int"])
def test_bad_arguments_are_refused(kcache, per_token, message):
    with pytest.raises(RuntimeError, match=message):
        brisk_mla.quantize_kv_cache(kcache, per_token=per_token)
