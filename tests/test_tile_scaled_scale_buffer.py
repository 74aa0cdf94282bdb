"""The sparse walk's loader passes a tile-scaled block's scales through a
shared-memory buffer (CopiedScales, brisk_mla/attention/key_sources/
tile_scaled_key_tiles.h): one thread of a row group copies the row's 16
scale bytes by cp.async, zeros for a row not read, and the stores read them
after the copies' wait. The test kernel (sim_kernels/scale_rows_kernels.cpp)
runs one loading warpgroup over one block of rows; its buffer starts as NaN.
The correct variant (the format's own store) gives every key exactly;
reading the buffer before the wait (the planted fault) sees the NaNs, as
the simulator's cp.async rule lands a copy only at the wait that covers it."""

import pytest
import torch

import brisk_mla

ROWS, CHANNELS, LATENT, TILE = 64, 576, 512, 128
CACHE_ROWS = 80


def cache_rows(seed=0):
    """CACHE_ROWS tile-scaled rows of random keys with tile magnitudes far apart."""
    g = torch.Generator().manual_seed(seed)
    keys = torch.randn(CACHE_ROWS, 1, 1, CHANNELS, generator=g)
    keys[..., :LATENT] *= torch.tensor([1e-3, 1.0, 30.0, 0.05]).repeat_interleave(TILE)
    packed, _ = brisk_mla.quantize_kv_cache(keys, layout="tile_scaled")
    return packed.reshape(CACHE_ROWS, 656).contiguous()


def expected_tile(rows, slots):
    """Row r of the tile: the key of slot slots[r] read independently of the
    quantizer, each latent channel code * scale in float32 rounded once to
    bfloat16 (the loader's conversion, exact up to that rounding), the rotary
    channels as stored; zeros for a skipped slot."""
    out = torch.zeros(ROWS, CHANNELS, dtype=torch.bfloat16)
    for r, slot in enumerate(slots.tolist()):
        if slot < 0:
            continue
        row = rows[slot]
        codes = row[:LATENT].view(torch.float8_e4m3fn).float()
        scales = row[LATENT:LATENT + 16].view(torch.float32).repeat_interleave(TILE)
        out[r, :LATENT] = (codes * scales).to(torch.bfloat16)
        out[r, LATENT:] = row[LATENT + 16:].view(torch.bfloat16)
    return out


def row_scales(rows, slots):
    scales = torch.zeros(ROWS, 4)
    for r, slot in enumerate(slots.tolist()):
        if slot >= 0:
            scales[r] = rows[slot][LATENT:LATENT + 16].view(torch.float32)
    return scales


# name: the block's slots (-1 skipped)
SLOTS = {
    "every-row-read": torch.arange(ROWS, dtype=torch.int32) + 7,
    "skipped-at-start-middle-end": torch.tensor([-1] * 5 + list(range(20, 47)) + [-1] * 4 + list(range(60, 80))
                                                + [3, 3] + [-1] * 6, dtype=torch.int32),
    "repeats-and-reversed": torch.arange(ROWS, dtype=torch.int32).flip(0) % 9,
    "nothing-read": torch.full((ROWS,), -1, dtype=torch.int32),
}


def run(gpu, err, rows, slots, read_before_wait):
    out = torch.full((ROWS, CHANNELS), 7.0, dtype=torch.bfloat16)
    scales_out = torch.full((ROWS, 4), 7.0)
    assert gpu.scale_rows(rows, slots, out, scales_out, read_before_wait) == err.success
    assert gpu.device_synchronize() == err.success
    return out, scales_out


@pytest.mark.parametrize("name", SLOTS)
def test_scales_through_shared_memory_give_every_key(gpu, err, name):
    rows, slots = cache_rows(), SLOTS[name]
    assert len(slots) == ROWS
    out, _ = run(gpu, err, rows, slots, read_before_wait=False)
    assert torch.equal(out, expected_tile(rows, slots))  # bitwise: one rounding, the same in both


@pytest.mark.parametrize("name", ["every-row-read", "skipped-at-start-middle-end"])
def test_scales_read_before_the_copies_wait_are_not_there(gpu, err, name):
    rows, slots = cache_rows(), SLOTS[name]
    _, scales = run(gpu, err, rows, slots, read_before_wait=True)
    read = slots >= 0  # (a skipped row's zeros are another lane's plain stores, unsynchronised here: unchecked)
    assert torch.isnan(scales[read]).all()  # the copies had not landed: the buffer's old NaNs
    assert torch.isfinite(row_scales(rows, slots)[read]).all()  # what the wait would have given
