"""The warpgroup MMA's host paths give the same bits as the plain loop.

The simulator sums each accumulator element as (((d + a0 b0) + a1 b1) + ...),
each product and sum rounded to float. The vector paths (AVX2, AVX-512) must
keep that order and never fuse a product into its sum; a path that
reassociated, fused or dropped a denormal would differ in the last bit of
some element, so every comparison here is bitwise, not within a tolerance.

Two independent witnesses: the plain loop (scalar path), and the same sum
formed step by step with float32 PyTorch operations (a multiply, then an
add: each rounded once). NaN results are compared as NaN positions against
PyTorch (whose NaN payloads need not match) and bit for bit between paths:
every path writes the GPU's single float NaN, 0x7fffffff.
"""

import pytest
import torch

N_COLUMNS = [64, 256]
ELEMENTS = [torch.bfloat16, torch.float16]


def sequential_sum(a, b, d):
    """d + a b, summed over k in order with float32 rounding at every step."""
    d = d.clone()
    for k in range(a.shape[1]):
        d = d + a[:, k : k + 1] * b[k : k + 1, :]
    return d


def same_bits(x, y):
    return torch.equal(x.contiguous().view(torch.int32), y.contiguous().view(torch.int32))


CANONICAL_NAN = 0x7FFFFFFF


def same_values_and_nans(x, y):
    nan = torch.isnan(x)
    return torch.equal(nan, torch.isnan(y)) and same_bits(x[~nan], y[~nan])


def nans_are_canonical(x):
    return bool((x.contiguous().view(torch.int32)[torch.isnan(x)] == CANONICAL_NAN).all())


def edge_values(dtype):
    """Values of `dtype` that stress the arithmetic: infinities, NaN, signed
    zeros, subnormals of the element type, and magnitudes whose products
    overflow or underflow float (giving float subnormals)."""
    info = torch.finfo(dtype)
    return torch.tensor(
        [float("inf"), float("-inf"), float("nan"), 0.0, -0.0, info.smallest_normal, -info.smallest_normal,
         info.smallest_normal / 4, -info.smallest_normal / 8, info.max, -info.max, 1.0, -1.0, 3.0e-20, 1.5e19],
        dtype=dtype,
    )


def operands(kind, dtype, shape, generator):
    """float32 tensor of values representable in `dtype`."""
    if kind == "normal":
        values = torch.randn(shape, generator=generator) * 4
    elif kind == "wide":  # magnitudes over most of the range of the type, subnormals included
        low, high = (-20, 12) if dtype == torch.float16 else (-60, 60)
        exponents = torch.randint(low, high, shape, generator=generator).float()
        values = torch.randn(shape, generator=generator) * torch.exp2(exponents)
    else:  # edge values among ordinary ones
        values = torch.randn(shape, generator=generator)
        edges = edge_values(dtype)
        pick = torch.randint(0, len(edges), shape, generator=generator)
        where = torch.rand(shape, generator=generator) < 0.15
        values = torch.where(where, edges.float()[pick], values)
    return values.to(dtype).float()


@pytest.fixture
def product(gpu):
    """The self-test module; the wgmma path is restored to the default afterwards."""
    default = gpu.mma_product_path()
    yield gpu
    gpu.set_mma_product_path(default)


def vector_paths(module):
    return [path for path in module.mma_product_paths() if path != "scalar"]


def test_default_path_is_the_widest_the_host_runs(product):
    paths = product.mma_product_paths()
    assert paths[0] == "scalar"
    assert product.mma_product_path() == paths[-1]


@pytest.mark.parametrize("name", ["sse9", "", "AVX2"])
def test_unknown_paths_are_refused(product, name):
    with pytest.raises(ValueError, match="unknown MMA product path"):
        product.set_mma_product_path(name)
    a, b, d = torch.zeros(64, 16), torch.zeros(16, 64), torch.zeros(64, 64)
    with pytest.raises(ValueError, match="unknown MMA product path"):
        product.mma_product(name, a, b, d)


@pytest.mark.parametrize("n", N_COLUMNS)
@pytest.mark.parametrize("dtype", ELEMENTS, ids=["bf16", "f16"])
@pytest.mark.parametrize("kind", ["normal", "wide", "edges"])
@pytest.mark.parametrize("accumulate", [False, True], ids=["overwrite", "accumulate"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_product_paths_agree_bitwise(product, n, dtype, kind, accumulate, seed):
    g = torch.Generator().manual_seed(1000 * seed + n)
    a = operands(kind, dtype, (64, 16), g)
    b = operands(kind, dtype, (16, n), g)
    # A wgmma that overwrites starts from +0 (the simulator clears D first).
    d = operands(kind, torch.float32, (64, n), g) if accumulate else torch.zeros(64, n)
    scalar = product.mma_product("scalar", a, b, d)
    assert same_values_and_nans(scalar, sequential_sum(a, b, d))
    assert nans_are_canonical(scalar)
    if kind == "edges":
        assert torch.isnan(scalar).any() and torch.isinf(scalar).any()  # the table reaches them
    for path in vector_paths(product):
        assert same_bits(product.mma_product(path, a, b, d), scalar), path


def test_product_keeps_the_summation_order(product):
    """Products 1, 2^24, -2^24 (and D = 0) sum to 0 left to right in float
    (1 + 2^24 rounds to 2^24), to 1 in an order that adds the large ones
    first; with D = 1 and products 2^24, -2^24, 1 it is the other way round."""
    a = torch.zeros(64, 16)
    a[:, :3] = 1.0
    b = torch.zeros(16, 256)
    for products, d, expected in [((1.0, 2.0**24, -(2.0**24)), 0.0, 0.0), ((2.0**24, -(2.0**24), 1.0), 1.0, 1.0)]:
        for k, value in enumerate(products):
            b[k] = value
        for path in product.mma_product_paths():
            out = product.mma_product(path, a, b, torch.full((64, 256), d))
            assert torch.equal(out, torch.full((64, 256), expected)), path


def test_product_does_not_fuse(product):
    """(1 + 2^-12)^2 - (1 + 2^-11) is 2^-24 exactly, but the rounded square
    is 1 + 2^-11: unfused the sum is 0, fused it is 2^-24."""
    x = 1.0 + 2.0**-12
    a = torch.zeros(64, 16)
    a[:, 0] = x
    b = torch.zeros(16, 64)
    b[0] = x
    d = torch.full((64, 64), -(1.0 + 2.0**-11))
    for path in product.mma_product_paths():
        assert torch.equal(product.mma_product(path, a, b, d), torch.zeros_like(d)), path


# ---------------------------------------------------------------------------
# Whole wgmma chains in the test kernels (operands through shared memory, the
# register A fragment, the accumulator registers), per product path.


def kernel_operands(kind, dtype, seed):
    g = torch.Generator().manual_seed(seed)
    tile = lambda rows: operands(kind, dtype, (1, rows, 576), g).to(dtype)  # noqa: E731
    return tile(64), tile(64), operands(kind, dtype, (1, 64, 64), g).to(dtype)


@pytest.mark.parametrize("dtype", ELEMENTS, ids=["bf16", "f16"])
@pytest.mark.parametrize("kind", ["normal", "wide", "edges"])
def test_wgmma_chains_agree_bitwise_on_every_path(product, dtype, kind):
    q, k, p = kernel_operands(kind, dtype, seed=7)
    # Scores: 36 m64n64k16 steps over 576 channels; values: 4 m64n256k16
    # steps over 64 keys, each warpgroup 256 of the 512 channels.
    expected_scores = sequential_sum(q[0].float(), k[0].float().T, torch.zeros(64, 64))
    expected_values = sequential_sum(p[0].float(), k[0, :, :512].float(), torch.zeros(64, 512))
    results = {}
    for path in product.mma_product_paths():
        product.set_mma_product_path(path)
        error, scores = product.sm90_scores(q, k)
        assert error == 0 and product.device_synchronize() == 0
        error, values = product.sm90_values(k, p)
        assert error == 0 and product.device_synchronize() == 0
        assert same_values_and_nans(scores[0], expected_scores), path
        assert same_values_and_nans(values[0], expected_values), path
        assert nans_are_canonical(scores) and nans_are_canonical(values), path
        results[path] = (scores, values)
    for path, (scores, values) in results.items():
        assert same_bits(scores, results["scalar"][0]) and same_bits(values, results["scalar"][1]), path
