"""The softmax's rescale threshold (attention/rescale_threshold.h) across
the two attention kernels, on the simulator: a row's reference maximum is
kept until a block's scores pass it by more than 8 (log2 units), by the same
rule and the same arithmetic in both, so the calls the package promises the
same bits for (64-key pages on the pipelined kernel, other page sizes and
design="current" on the current one) keep them on scores built to rise by
less than the threshold, past it, and by huge jumps. An FP8 cache with
float16 queries feeds p * scale to the value product and follows the running
maximum instead: a scale of 384 with a rise of 7.5 would make p * scale
2^7.5 * 384 > 65,504 there. Every result is checked against the float64
reference with the tables' tolerances (attention_reference.py)."""

import math

import pytest
import torch

import brisk_mla
from attention_cases import Inputs, check_against_reference, make_inputs
from test_page_sizes import relaid

BF16, FP16 = torch.bfloat16, torch.float16
LOG2_SCALE = math.log(2.0)  # q.k is the score in log2 units
BLOCK = 64
# Per query row (position and head); -1: the first block walked holds the
# maximum. Factors that are not powers of two keep the probabilities off
# powers of two: with dyadic scores a reference moved by a whole number
# changes no bit, and a threshold on one kernel only would pass unseen.
ROW_FACTORS = (1.0, 0.7, 1.3, -1.0, 0.55)

# Channel 0 of key j by its block's walk position w (the kernels walk a
# sequence's blocks from its last, w = 0, to its first) and j's parity.
PROFILES = {
    "rises-by-3-every-block": lambda w, j: 3.0 * w + j % 2,
    "rises-by-7.5-once": lambda w, j: 7.5 * (w >= 2) + j % 2,
    "rises-by-12-once": lambda w, j: 12.0 * (w >= 3) + j % 2,
    "rises-by-40-every-block": lambda w, j: 40.0 * w + j % 2,
    "steps-by-7.5-once": lambda w, j: 7.5 * (w >= 2),  # e4m3 codes 0 and 7.5
}

# (seqlens, positions, heads, element type, causal, SM count): six blocks
# whole, a partial last block beside a short sequence, and causal rows of
# which the first block walked hides every key (their reference stays -inf,
# then meets the profile), split in two pieces. A piece's first block sets
# its reference, so the SM count keeps several blocks in each piece.
CASES = {
    "6-blocks-bf16": ((384,), 1, 16, BF16, False, 1),
    "partial-block-fp16": ((300, 70), 1, 16, FP16, False, 1),
    "causal-rows-without-keys-at-first-bf16": ((384,), 64, 1, BF16, True, 2),
}


def profiled(seqlens, positions, heads, dtype, profile, seed=0, page_size=BLOCK):
    inputs = make_inputs(seqlens, positions, heads, 1, dtype, seed=seed, page_size=page_size)
    inputs.q.zero_()
    for position in range(positions):
        for head in range(heads):
            inputs.q[:, position, head, 0] = ROW_FACTORS[(position * heads + head) % len(ROW_FACTORS)]
    for i, n in enumerate(seqlens):
        blocks = (n + BLOCK - 1) // BLOCK
        for j in range(n):
            page = int(inputs.block_table[i, j // page_size])
            inputs.kcache[page, j % page_size, :, 0] = PROFILES[profile](blocks - 1 - j // BLOCK, j)
    return inputs


def attend(inputs, causal, scale=LOG2_SCALE, **kwargs):
    metadata, num_splits = brisk_mla.get_mla_metadata(inputs.seqlens_k, inputs.rows_per_kv_head,
                                                      inputs.kcache.shape[2])
    out, lse = brisk_mla.mha_fwd_kvcache_mla(inputs.q, inputs.kcache, inputs.block_table, inputs.seqlens_k, metadata,
                                             num_splits, softmax_scale=scale, causal=causal, **kwargs)
    return out, lse, num_splits


@pytest.mark.parametrize("profile", PROFILES)
@pytest.mark.parametrize("name", CASES)
def test_both_designs_give_the_same_bits_on_rising_scores(sim, set_sm_count, name, profile):
    """A threshold on one kernel only would change the probabilities (their
    reference) and the factors on the rising profiles: the bits differ."""
    seqlens, positions, heads, dtype, causal, sm_count = CASES[name]
    set_sm_count(sm_count)
    inputs = profiled(seqlens, positions, heads, dtype, profile)
    current = attend(inputs, causal, design="current")
    pipelined = attend(inputs, causal, design="pipelined")
    sim.synchronize()
    pieces = current[2][1] - current[2][0]
    assert pieces < (seqlens[0] + BLOCK - 1) // BLOCK / 2, "pieces of one block keep no stale reference"
    check_against_reference(inputs, *current, causal, scale=LOG2_SCALE)
    assert torch.equal(current[0], pipelined[0]) and torch.equal(current[1], pipelined[1])


@pytest.mark.parametrize("profile", ["rises-by-3-every-block", "rises-by-7.5-once"])
def test_16_and_64_key_pages_give_the_same_bits_on_rising_scores(sim, set_sm_count, profile):
    """The registered route: 64-key pages on the pipelined kernel, 16-key
    pages on the current one, split over partitions (the combine reads each
    piece's log-sum-exp against its own reference)."""
    set_sm_count(4)
    base = profiled((640, 200), 2, 16, FP16, profile)
    results = {page: attend(relaid(base, page, seed=page), True) for page in (64, 16)}
    sim.synchronize()
    out, lse, num_splits = results[64]
    assert int((num_splits[1:] - num_splits[:-1]).max()) > 1, "no sequence split: the combine is not exercised"
    check_against_reference(base, out, lse, num_splits, True, scale=LOG2_SCALE)
    assert torch.equal(results[16][0], out) and torch.equal(results[16][1], lse)


def test_parts_merged_by_merge_attention_states_meet_the_reference(sim, set_sm_count):
    """Each part's log-sum-exp is its reference times the scale plus ln(its
    sum): two halves of a sequence attended apart, each one piece of three
    blocks (the second holds the rise, kept as a stale reference by the rows
    that rise by less than 8), and merged give the whole sequence's result."""
    set_sm_count(1)
    whole = profiled((384,), 1, 16, BF16, "rises-by-7.5-once")
    halves = []
    for first, count in ((0, 3), (3, 3)):
        table = whole.block_table[:, first:first + count].contiguous()
        half = Inputs(whole.q, whole.kcache, torch.tensor([count * BLOCK], dtype=torch.int32), table)
        out, lse, num_splits = attend(half, False)
        assert num_splits.tolist() == [0, 1]
        halves.append((out, lse))
    out, lse = brisk_mla.merge_attention_states([h[0] for h in halves], [h[1] for h in halves])
    sim.synchronize()
    check_against_reference(whole, out, lse, torch.tensor([0, 2], dtype=torch.int32), False, scale=LOG2_SCALE)


def fp8_profiled(dtype, scale):
    """An FP8 cache of e4m3 codes with one scale for the cache, and the same
    keys as a 16-bit cache (codes * scale: 4 significant bits times 3 * 2^7,
    exact in either type) for the reference. Channel 0 steps up by 7.5 once;
    the values are codes below 16 in magnitude."""
    inputs = profiled((384,), 4, 16, FP16, "steps-by-7.5-once")
    g = torch.Generator().manual_seed(4)
    values = 2.0 * torch.randn(inputs.kcache[..., 1:].shape, generator=g)
    codes = torch.cat([inputs.kcache[..., :1].float().nan_to_num(0.0), values], dim=-1).to(torch.float8_e4m3fn)
    keys16 = (codes.float() * scale).to(dtype)
    return Inputs(inputs.q.to(dtype), keys16, inputs.seqlens_k, inputs.block_table), codes


@pytest.mark.parametrize("dtype", [FP16, BF16])
def test_fp8_cache_with_a_large_scale_keeps_its_probabilities_finite(sim, set_sm_count, dtype):
    """p * 384 rounded to the query's type: below 65,504 for float16 only
    while p <= 1 (the running maximum); bfloat16 takes 2^8 * 384. One piece
    of six blocks: the step is inside it."""
    set_sm_count(1)
    scale = 384.0
    inputs16, codes = fp8_profiled(dtype, scale)
    out, lse, num_splits = attend(Inputs(inputs16.q, codes, inputs16.seqlens_k, inputs16.block_table), False,
                                  scale=LOG2_SCALE / scale, kv_scale=torch.tensor([scale]))
    sim.synchronize()
    assert num_splits.tolist() == [0, 1]
    assert torch.isfinite(out).all() and torch.isfinite(lse).all()
    check_against_reference(inputs16, out, lse, num_splits, False, scale=LOG2_SCALE / scale)
