"""One decode step on the device simulator against plain PyTorch on the same
CPU, side by side in one run.

- simulated: brisk_mla.mha_fwd_kvcache_mla on CPU tensors (the simulated
  build), until
  brisk_mla.sim.synchronize() returns; the schedule is made once beforehand,
  as an engine does once per batch for all layers;
- torch: a float32 reference of the same step in plain PyTorch (gather each
  sequence's pages, scores = Q K^T, softmax, P V).

Both get the same number of host threads (--threads, by default the cores
this process may run on): PyTorch's intra-op threads, the simulator's
worker threads. On a loaded machine PyTorch's threads wait for each other
and fewer can be faster, so the table also gives PyTorch on one thread, the
ratio against the faster of the two, and the load average.

Configurations: the main job's (batch 4, keys 4096/2500/3000/1000, 128 query
heads on one latent head, one position, bf16, causal) and batch 32 x 4096
keys x 16 heads. Prints a table, the ratio simulated / torch, and writes CSV
(by default benchmarks/results/bench_sim_vs_torch.csv).

    .venv/bin/python benchmarks/bench_sim_vs_torch.py [--csv FILE] [--repeats N] [--workers N]
"""

import argparse
import math
import os
import pathlib
import statistics
import sys
import time

import torch

import brisk_mla
import brisk_mla.sim

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from csv_rows import write_csv  # noqa: E402

RESULTS = pathlib.Path(__file__).resolve().parent / "results"

CONFIGURATIONS = [
    ("main job", [4096, 2500, 3000, 1000], 128),
    ("batch 32", [4096] * 32, 16),
]
PAGE = 64


def make_inputs(seqlens, heads, seed=0):
    g = torch.Generator().manual_seed(seed)
    pages_per_seq = max((n + PAGE - 1) // PAGE for n in seqlens)
    batch = len(seqlens)
    kcache = torch.randn(batch * pages_per_seq, PAGE, 1, 576, generator=g).to(torch.bfloat16)
    block_table = torch.randperm(batch * pages_per_seq, generator=g, dtype=torch.int32).reshape(batch, -1)
    q = torch.randn(batch, 1, heads, 576, generator=g).to(torch.bfloat16)
    return q, kcache, block_table, torch.tensor(seqlens, dtype=torch.int32)


def torch_step(q, kcache, block_table, seqlens, scale):
    """float32 attention of one query position per sequence (causal masks
    nothing then): the reference an engine without the kernel would run."""
    outs, lses = [], []
    for i, n in enumerate(seqlens.tolist()):
        keys = kcache[block_table[i, : (n + PAGE - 1) // PAGE].long()].reshape(-1, 576)[:n].float()
        scores = (q[i, 0].float() @ keys.T) * scale  # (heads, keys)
        lses.append(torch.logsumexp(scores, -1))
        outs.append(torch.softmax(scores, -1) @ keys[:, :512])  # (heads, 512)
    return torch.stack(outs), torch.stack(lses)


def median_seconds(call, repeats):
    call()
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--csv", default=str(RESULTS / "bench_sim_vs_torch.csv"))
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="PyTorch threads and simulator worker threads (default: the usable cores)")
    args = parser.parse_args(argv)

    brisk_mla.sim.set_device_properties(sm_count=132)
    brisk_mla.sim.set_schedule(worker_threads=args.threads, seed=0)
    torch.set_num_threads(args.threads)
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} usable cores, {args.threads} threads each; load average {os.getloadavg()[0]:.1f}")
    rows = []
    for name, seqlens, heads in CONFIGURATIONS:
        q, kcache, block_table, seqlens_k = make_inputs(seqlens, heads)
        scale = 1 / math.sqrt(576)
        metadata, num_splits = brisk_mla.get_mla_metadata(seqlens_k, heads, 1)
        brisk_mla.sim.synchronize()

        def simulated():
            out, lse = brisk_mla.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens_k, metadata, num_splits,
                                                     causal=True)
            brisk_mla.sim.synchronize()
            return out, lse

        sim_s = median_seconds(simulated, args.repeats)
        torch_s = median_seconds(lambda: torch_step(q, kcache, block_table, seqlens_k, scale), args.repeats)
        torch.set_num_threads(1)
        torch_1_s = median_seconds(lambda: torch_step(q, kcache, block_table, seqlens_k, scale), args.repeats)
        torch.set_num_threads(args.threads)
        out, _ = simulated()
        ref_out, _ = torch_step(q, kcache, block_table, seqlens_k, scale)
        error = (out[:, 0].float() - ref_out).abs().max().item()  # both compute one step: a sanity check
        rows.append({
            "configuration": name, "batch": len(seqlens), "keys": "/".join(map(str, sorted(set(seqlens), reverse=True))),
            "query_heads": heads, "cores": cores, "threads": args.threads, "simulated_ms": sim_s * 1e3, "torch_ms": torch_s * 1e3,
            "torch_1_thread_ms": torch_1_s * 1e3, "ratio": sim_s / torch_s,
            "ratio_to_faster_torch": sim_s / min(torch_s, torch_1_s), "max_abs_difference": error,
        })

    print(f"{'configuration':<10} {'batch':>5} {'keys':>20} {'heads':>5} {'simulated ms':>13} {'torch ms':>9} "
          f"{'ratio':>6} {'torch 1-thread ms':>18} {'ratio to faster':>16} {'max |diff|':>10}")
    for r in rows:
        print(f"{r['configuration']:<10} {r['batch']:>5} {r['keys']:>20} {r['query_heads']:>5} "
              f"{r['simulated_ms']:>13.1f} {r['torch_ms']:>9.1f} {r['ratio']:>6.2f} {r['torch_1_thread_ms']:>18.1f} "
              f"{r['ratio_to_faster_torch']:>16.2f} {r['max_abs_difference']:>10.2e}")
    write_csv(args.csv, rows)
    print(f"wrote {args.csv}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
