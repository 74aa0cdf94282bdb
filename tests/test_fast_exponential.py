"""The seam's ex2.approx.ftz.f32 (brisk_mla/platform/sm90_primitives.h), which
the pipelined softmax takes its probabilities from, run by a test kernel
(tests/sim_kernels/exp2_kernels.cpp) against float64 exp2, as the PTX ISA
defines the instruction: within 2^-22 relative of 2^x for a normal result;
a subnormal input reads as zero, a subnormal result is written as +0;
+-0 -> 1, -inf -> +0, +inf -> +inf, NaN -> NaN. Planted faults (exp2f's
kept subnormals, a result outside the bound) must be caught."""

import math

import pytest
import torch

MAX_RELATIVE_ERROR = 2.0**-22  # the PTX ISA's bound for ex2.approx.f32 (the CUDA guide's 2 ulp for exp2f)
SMALLEST_NORMAL = 2.0**-126


@pytest.fixture(scope="module")
def exp2_ops(selftest_module):
    return torch.ops.brisk_sim_exp2


def ex2(exp2_ops, values, fault="none"):
    x = torch.tensor(values, dtype=torch.float32)
    error, out = exp2_ops.ex2(x, fault)
    assert error == 0
    return x.double(), out.double()


# (input, the exact result): the special values and both sides of the
# subnormal boundary of the result (2^-126 is the smallest normal float).
SPECIAL = [
    ("zero", 0.0, 1.0),
    ("negative-zero", -0.0, 1.0),
    ("one", 1.0, 2.0),
    ("minus-one", -1.0, 0.5),
    ("smallest-normal-result", -126.0, SMALLEST_NORMAL),
    ("largest-finite-exponent", 127.0, 2.0**127),
    ("subnormal-result-flushed", -126.5, 0.0),
    ("smallest-subnormal-result-flushed", -149.0, 0.0),
    ("far-below", -1000.0, 0.0),
    ("minus-infinity", -math.inf, 0.0),
    ("overflow", 128.0, math.inf),
    ("plus-infinity", math.inf, math.inf),
    ("subnormal-input-reads-zero", 1e-40, 1.0),
    ("negative-subnormal-input", -1e-40, 1.0),
]


@pytest.mark.parametrize("x, expected", [pytest.param(x, e, id=n) for n, x, e in SPECIAL])
def test_special_values_and_flushes(gpu, exp2_ops, x, expected):
    _, out = ex2(exp2_ops, [x])
    got = out.item()
    if expected == 0.0:
        assert got == 0.0 and math.copysign(1.0, got) == 1.0, f"2^{x}: {got!r}, expected +0"
    elif math.isinf(expected):
        assert got == expected
    else:
        assert abs(got - expected) <= MAX_RELATIVE_ERROR * expected, f"2^{x}: {got!r}, expected {expected!r}"


def test_nan_stays_nan(gpu, exp2_ops):
    _, out = ex2(exp2_ops, [math.nan])
    assert math.isnan(out.item())


# The softmax's range: exponents from the flush boundary to the threshold's
# 2^8, fractions of every kind, and exponents just inside the normal range.
SWEEP = torch.cat([torch.linspace(-125.99, 8.0, 4001), torch.linspace(-1.0, 1.0, 1001),
                   torch.linspace(-126.0, -125.0, 257)]).tolist()


def sweep_worst(out, x):
    return ((out - torch.exp2(x)).abs() / torch.exp2(x)).max().item()


def test_normal_results_within_the_documented_bound(gpu, exp2_ops):
    x, out = ex2(exp2_ops, SWEEP)
    assert sweep_worst(out, x) <= MAX_RELATIVE_ERROR


# Subnormal results: exp2f keeps them, ex2.approx.ftz writes +0.
FLUSH_INPUTS = [-126.01, -130.0, -140.5, -149.0]


@pytest.mark.parametrize("fault, values, caught", [
    pytest.param("no-flush", FLUSH_INPUTS, lambda x, out: (out > 0).any(), id="no-flush"),
    pytest.param("coarse", SWEEP, lambda x, out: sweep_worst(out, x) > MAX_RELATIVE_ERROR, id="coarse"),
])  # fmt: skip
def test_planted_faults_are_caught(gpu, exp2_ops, fault, values, caught):
    x, out = ex2(exp2_ops, values, fault)
    assert caught(x, out)
    _, correct = ex2(exp2_ops, values)
    assert not caught(x, correct)
