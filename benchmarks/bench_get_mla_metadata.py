"""Time of get_mla_metadata on a full batch (4095 sequences, 132 partitions)
on the device simulator, and on a Hopper GPU when one is present.

    .venv/bin/python benchmarks/bench_get_mla_metadata.py
"""

import statistics
import time

import torch

import brisk_mla.sim

BATCH = 4095
REPEATS = 50

def median_ms(call, synchronize=lambda: None):
    call()
    synchronize()
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        call()
        synchronize()
        samples.append((time.perf_counter() - start) * 1e3)
    return statistics.median(samples), min(samples)

def main():
    generator = torch.Generator().manual_seed(0)
    seqlens = torch.randint(0, 100_001, (BATCH,), dtype=torch.int32, generator=generator)
    brisk_mla.sim.set_device_properties(sm_count=132)
    metadata, _ = brisk_mla.sim.ops.get_mla_metadata(seqlens, 64, 1)
    assert metadata.shape == (132, 8)
    med, best = median_ms(lambda: brisk_mla.sim.ops.get_mla_metadata(seqlens, 64, 1))
    print(f"simulator: get_mla_metadata, batch {BATCH}, 132 partitions: median {med:.3f} ms, best {best:.3f} ms")

    if torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0):
        on_gpu = seqlens.cuda()
        med, best = median_ms(lambda: brisk_mla.ops.get_mla_metadata(on_gpu, 64, 1), torch.cuda.synchronize)
        print(f"GPU: get_mla_metadata, batch {BATCH}: median {med:.3f} ms, best {best:.3f} ms")


if __name__ == "__main__":
    main()
