"""Time of the attention kernel alone on the device simulator: a batch of 4
sequences of 4096 keys, 128 query heads on one latent key/value head, one
query position, 132 simulated SMs (66 partitions).

    .venv/bin/python benchmarks/bench_attention_sim.py
"""

import math
import pathlib
import statistics
import sys
import time

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import brisk_mla.sim  # noqa: E402
from attention_harness.loader import harness  # noqa: E402

BATCH, SEQLEN_K, QUERY_HEADS = 4, 4096, 128


def main():
    run = harness()
    torch.manual_seed(0)
    blocks = SEQLEN_K // 64
    kcache = torch.randn(BATCH * blocks, 64, 1, 576).to(torch.bfloat16)
    block_table = torch.randperm(BATCH * blocks, dtype=torch.int32).reshape(BATCH, blocks)
    q = torch.randn(BATCH, QUERY_HEADS, 1, 576).to(torch.bfloat16)  # positions x groups folded into rows
    seqlens = torch.full((BATCH,), SEQLEN_K, dtype=torch.int32)
    brisk_mla.sim.set_device_properties(sm_count=132)
    metadata, num_splits = brisk_mla.sim.ops.get_mla_metadata(seqlens, QUERY_HEADS, 1)
    parts = metadata.shape[0]
    out = torch.empty(BATCH, QUERY_HEADS, 1, 512, dtype=torch.bfloat16)
    lse = torch.empty(BATCH, 1, QUERY_HEADS)
    lse_accum = torch.empty(BATCH + parts, 1, QUERY_HEADS)
    out_accum = torch.empty(BATCH + parts, 1, QUERY_HEADS, 512)
    args = (q, kcache, seqlens, block_table, metadata, num_splits, out, lse, lse_accum, out_accum, QUERY_HEADS, 1,
            1 / math.sqrt(576), False)
    default_workers = brisk_mla.sim.default_worker_threads()
    for workers in sorted({1, 4, default_workers}):
        run.set_schedule(workers, 0)
        samples = []
        for _ in range(3):
            start = time.perf_counter()
            assert run.run_attention(*args) == 0
            samples.append(time.perf_counter() - start)
        print(f"simulator, {workers} worker thread(s): attention kernel, batch {BATCH} x {SEQLEN_K} keys, "
              f"{QUERY_HEADS} query heads, {parts} partitions ({2 * parts} CTAs): "
              f"median {statistics.median(samples):.2f} s")
    run.set_schedule(default_workers, 0)


if __name__ == "__main__":
    main()
