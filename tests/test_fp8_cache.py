"""The FP8 cache through the public API: float8_e4m3fn keys with float32
kv_scale, one scale for the cache or one per key row.

* What the call refuses, naming the argument, in eager calls, in direct
  calls of the package operators and at trace time (fake tensors).
* Exact caches (fp8_cases.exact_fp8_inputs) over the 16-bit tables'
  configurations, against the float64 reference of the dequantized keys with
  the 16-bit tables' bounds, and caller-owned buffers.
* Realistic caches from the quantizer: against float64 with bounds that add
  the kernels' possible rounding of dequantized keys; against the 16-bit
  result on the same data, normal and with per-token outliers, with per-token
  and per-tensor scales.
* Non-finite scales: non-finite results for the sequences that read them.
"""

import dataclasses
import math

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode

import brisk_mla
from attention_cases import SCALE, check_against_reference, make_inputs, pieces_per_sequence
from attention_reference import D_QK, D_V, F32_UNIT_ROUNDOFF, PAGE, assert_within, attention_reference, \
    gather_keys, lse_tolerance, output_tolerance
from brisk_mla.quantize import dequantize_kv_cache
from devices import DEVICES, backend
from fp8_cases import FP8, SCALE_KINDS, exact_fp8_inputs

BF16, FP16 = torch.bfloat16, torch.float16
SM_COUNT = 8


def schedule(inputs):
    return brisk_mla.get_mla_metadata(inputs.seqlens_k, inputs.rows_per_kv_head, inputs.kcache.shape[2])


# -- What the call refuses --------------------------------------------------------


@pytest.fixture
def valid_call(set_sm_count):
    """Keyword arguments of an FP8 call that is served (per-token scales)."""
    set_sm_count(SM_COUNT)
    inputs, kv_scale, _ = exact_fp8_inputs([130, 64, 1], 1, 16, 1, BF16, "per-token")
    metadata, num_splits = schedule(inputs)
    return dict(q=inputs.q, kcache=inputs.kcache, block_table=inputs.block_table, seqlens_k=inputs.seqlens_k,
                tile_scheduler_metadata=metadata, num_splits=num_splits, kv_scale=kv_scale)


def _with(**changes):
    return lambda call: {**call, **{name: change(call) for name, change in changes.items()}}


REFUSED = {
    "no-kv_scale": (_with(kv_scale=lambda c: None), "kv_scale is required with an FP8 cache"),
    "kv_scale-float64": (_with(kv_scale=lambda c: c["kv_scale"].double()),
                         "kv_scale must have dtype torch.float32, but has torch.float64"),
    "kv_scale-bfloat16": (_with(kv_scale=lambda c: c["kv_scale"].to(BF16)),
                          "kv_scale must have dtype torch.float32, but has torch.bfloat16"),
    "kv_scale-one-page": (_with(kv_scale=lambda c: c["kv_scale"][:1]),
                          r"kv_scale must have one element .* or shape \(num_blocks, page_block_size, num_heads_k\)"),
    "kv_scale-per-page": (_with(kv_scale=lambda c: c["kv_scale"][:, 0]), "kv_scale must have one element"),
    "kv_scale-empty": (_with(kv_scale=lambda c: c["kv_scale"][:0]), "kv_scale must have one element"),
    "kv_scale-channels": (_with(kv_scale=lambda c: c["kv_scale"][..., None].expand(-1, -1, -1, 2)),
                          "kv_scale must have one element"),
    "kv_scale-on-meta": (_with(kv_scale=lambda c: c["kv_scale"].to("meta")),
                         "kv_scale is on meta, but the call runs on"),
    "kv_scale-a-list": (_with(kv_scale=lambda c: [1.0]), "kv_scale must be a torch.Tensor or None, but it is a list"),
    "kv_scale-sparse": (_with(kv_scale=lambda c: c["kv_scale"].to_sparse()), "kv_scale must be a dense"),
    "e5m2-cache": (_with(kcache=lambda c: c["kcache"].view(torch.float8_e5m2)),
                   "kcache must have dtype torch.float8_e4m3fn for an FP8 cache"),
    "16-bit-cache-with-kv_scale": (_with(kcache=lambda c: c["kcache"].to(BF16)),
                                   "kv_scale is only for an FP8 cache .* kcache has dtype torch.bfloat16"),
    "float32-query": (_with(q=lambda c: c["q"].float()), "q must have dtype torch.bfloat16 or torch.float16"),
    "vcache-a-copy": (_with(vcache=lambda c: c["kcache"][..., :D_V].clone()), r"vcache must be None or kcache\[\.\.\., :512\]"),
    "vcache-256-channels": (_with(vcache=lambda c: c["kcache"][..., :256]), "vcache must be None or kcache"),
    "vcache-16-bit": (_with(vcache=lambda c: c["kcache"][..., :D_V].to(BF16)), "vcache must be None or kcache"),
    "vcache-offset": (_with(vcache=lambda c: c["kcache"][..., 64:]), "vcache must be None or kcache"),
}


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("name", REFUSED)
def test_refused_arguments_are_named(sim, valid_call, device, name):
    on = backend(device, sim)
    call = {k: on.to(v)[0] if isinstance(v, torch.Tensor) else v for k, v in valid_call.items()}
    change, message = REFUSED[name]
    with pytest.raises(RuntimeError, match=message):
        brisk_mla.mha_fwd_kvcache_mla(**change(call))


def operator_args(call, kcache=None, kv_scale=None):
    return (call["q"], call["kcache"] if kcache is None else kcache,
            call["kv_scale"] if kv_scale is None else kv_scale, D_V, call["seqlens_k"], call["block_table"], SCALE,
            False, call["tile_scheduler_metadata"], call["num_splits"])


OPERATOR_REFUSED = {
    "16-bit-cache": (lambda c: {"kcache": c["kcache"].to(BF16)}, "kcache must have dtype torch.float8_e4m3fn"),
    "e5m2-cache": (lambda c: {"kcache": c["kcache"].view(torch.float8_e5m2)}, "kcache must have dtype"),
    "kv_scale-int32": (lambda c: {"kv_scale": c["kv_scale"].int()}, "kv_scale must have dtype torch.float32"),
    "kv_scale-wrong-rows": (lambda c: {"kv_scale": c["kv_scale"][:, :32]}, "kv_scale must have one element"),
}


@pytest.mark.parametrize("traced", [False, True], ids=["real", "fake"])
@pytest.mark.parametrize("name", OPERATOR_REFUSED)
def test_package_operators_refuse_them_too(valid_call, name, traced):
    """Direct and traced calls of torch.ops.brisk_mla's FP8 operators, which
    the API's own checks do not cover."""
    change, message = OPERATOR_REFUSED[name]
    args = operator_args(valid_call, **change(valid_call))
    out, lse = brisk_mla.empty_outputs(valid_call["q"], 1)
    calls = [(torch.ops.brisk_mla.mha_fwd_kvcache_mla_fp8.default, args),
             (torch.ops.brisk_mla.mha_fwd_kvcache_mla_fp8_out.default, (*args, out, lse, None))]
    for operator, arguments in calls:
        with pytest.raises(RuntimeError, match=message):
            if traced:
                with FakeTensorMode() as mode:
                    operator(*[mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in arguments])
            else:
                operator(*arguments)


@pytest.mark.parametrize("positions, kv_heads", [(1, 1), (2, 1), (2, 2)])
def test_fake_results_have_the_16_bit_results_layout(valid_call, positions, kv_heads):
    q = torch.empty(3, positions, 16, D_QK, dtype=FP16)
    kcache = torch.empty(8, PAGE, kv_heads, D_QK, dtype=FP8)
    metadata, num_splits = brisk_mla.get_mla_metadata(torch.zeros(3, dtype=torch.int32), positions * 16 // kv_heads,
                                                      kv_heads)
    with FakeTensorMode() as mode:
        fake = [mode.from_tensor(t) for t in (q, kcache, torch.ones(1), torch.zeros(3, dtype=torch.int32),
                                               torch.zeros(3, 1, dtype=torch.int32), metadata, num_splits)]
        out, lse = torch.ops.brisk_mla.mha_fwd_kvcache_mla_fp8(fake[0], fake[1], fake[2], D_V, fake[3], fake[4],
                                                                SCALE, True, fake[5], fake[6])
    expected_out, expected_lse = brisk_mla.empty_outputs(q, kv_heads)
    for got, expected in ((out, expected_out), (lse, expected_lse)):
        assert (got.shape, got.stride(), got.dtype) == (expected.shape, expected.stride(), expected.dtype)


def test_meta_tensors_give_meta_results(valid_call):
    call = {k: v.to("meta") if isinstance(v, torch.Tensor) else v for k, v in valid_call.items()}
    out, lse = brisk_mla.mha_fwd_kvcache_mla(**call)
    assert out.device.type == "meta" and out.shape == (3, 1, 16, D_V) and lse.shape == (3, 16, 1)
