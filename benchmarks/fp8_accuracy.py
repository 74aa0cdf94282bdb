"""Accuracy of the FP8 cache, and the simulator's time of the main job's step
with it beside the bfloat16 cache.

Accuracy: a batch of 4 sequences of 1024 keys, 128 query heads on one
latent head, bfloat16 queries, unit-normal data; sequence 3 holds the
outliers (5% of its tokens R times larger, its queries R times smaller, so
that its scores stay in the softmax's range), the other three none, and all
four share one cache, as a batch does. For each cache (no outliers, R = 100,
R = 30000) and each scale kind (per token, per tensor, from
brisk_mla.quantize_kv_cache), the relative errors of the outputs, each
element's error over the largest magnitude of its reference row, max and
mean, against:

* float64 over the 16-bit keys (what the caller wants: quantization and
  kernel errors together),
* float64 over the dequantized keys (the kernels' own error),
* the bfloat16 cache's result from the same kernels (the quantization's).

Time: the main job's step (batch of 4096, 2500, 3000 and 1000 keys, 128
heads, one position, causal) on the simulator, bfloat16 cache against FP8
caches: wall time of the simulation, which says nothing of a GPU; the bytes
each key costs are what the FP8 cache saves there.

    .venv/bin/python benchmarks/fp8_accuracy.py [--quick]

Writes benchmarks/results/fp8_accuracy.csv and fp8_sim_time.csv.
"""

import argparse
import math
import pathlib
import sys

import torch

import brisk_mla
import brisk_mla.sim
from brisk_mla.main_job import simulator_synchronize, timed
from brisk_mla.quantize import dequantize_kv_cache

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from csv_rows import write_csv  # noqa: E402

RESULTS = pathlib.Path(__file__).resolve().parent / "results"
PAGE, D_QK, D_V = 64, 576, 512
OUTLIER_RATIOS = {"normal": 1.0, "outliers 100x": 100.0, "outliers 30000x": 3e4}
SCALE_KINDS = {"per-token": True, "per-tensor": False}
MAIN_JOB_SEQLENS = [4096, 2500, 3000, 1000]


def batch_cache(seqlens, heads, ratio, generator):
    """Queries, a shared cache whose last sequence holds the outliers, its block table."""
    counts = [(n + PAGE - 1) // PAGE for n in seqlens]
    kcache = torch.randn(sum(counts), PAGE, 1, D_QK, generator=generator, dtype=torch.float64)
    table = torch.randperm(sum(counts), generator=generator, dtype=torch.int32)
    table = torch.nn.utils.rnn.pad_sequence(list(table.split(counts)), batch_first=True)
    last = table[-1, : counts[-1]].long()
    rows = kcache[last]
    rows[torch.rand(rows.shape[:3], generator=generator) < 0.05] *= ratio
    kcache[last] = rows
    q = torch.randn(len(seqlens), 1, heads, D_QK, generator=generator, dtype=torch.float64)
    q[-1] /= ratio  # the outliers' scores as large as ordinary ones: within the softmax's range
    return q.to(torch.bfloat16), kcache.to(torch.bfloat16), table


def reference(q, keys, table, seqlens, scale):
    """float64 attention of every sequence's query heads over its keys."""
    outs = []
    for i, n in enumerate(seqlens):
        k = keys[table[i, : (n + PAGE - 1) // PAGE].long(), :, 0].reshape(-1, D_QK)[:n].double()
        weights = torch.softmax(q[i, 0].double() @ k.T * scale, dim=-1)
        outs.append(weights @ k[:, :D_V])
    return torch.stack(outs)  # (batch, heads, 512)


def relative_errors(out, ref):
    """Each element's error over its reference row's largest magnitude."""
    return (out.double() - ref).abs() / ref.abs().amax(dim=-1, keepdim=True)


def accuracy_rows(seqlens, heads):
    g = torch.Generator().manual_seed(0)
    scale = 1 / math.sqrt(D_QK)
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    rows = []
    for cache_name, ratio in OUTLIER_RATIOS.items():
        q, kcache, table = batch_cache(seqlens, heads, ratio, g)
        metadata, num_splits = brisk_mla.get_mla_metadata(seqlens_k, heads, 1)
        out16, _ = brisk_mla.mha_fwd_kvcache_mla(q, kcache, table, seqlens_k, metadata, num_splits)
        exact = reference(q, kcache, table, seqlens, scale)
        for kind, per_token in SCALE_KINDS.items():
            fp8, kv_scale = brisk_mla.quantize_kv_cache(kcache, per_token=per_token)
            out8, _ = brisk_mla.mha_fwd_kvcache_mla(q, fp8, table, seqlens_k, metadata, num_splits, kv_scale=kv_scale)
            brisk_mla.sim.synchronize()
            dequantized = reference(q, dequantize_kv_cache(fp8, kv_scale), table, seqlens, scale)
            against = {"float64 of 16-bit keys": exact, "float64 of dequantized keys": dequantized,
                       "bf16 cache result": out16[:, 0].double()}
            for sequences, picked in (("without outliers", slice(0, -1)), ("with outliers", slice(-1, None))):
                row = {"cache": cache_name, "scales": kind, "sequences": sequences}
                for name, ref in against.items():
                    errors = relative_errors(out8[picked, 0], ref[picked])
                    row[f"max vs {name}"] = float(errors.max())
                    row[f"mean vs {name}"] = float(errors.mean())
                rows.append(row)
    return rows


def time_rows(seqlens, heads):
    g = torch.Generator().manual_seed(1)
    batch = len(seqlens)
    pages = max((n + PAGE - 1) // PAGE for n in seqlens)
    kcache = torch.randn(batch * pages, PAGE, 1, D_QK, generator=g).to(torch.bfloat16)
    table = torch.randperm(batch * pages, generator=g, dtype=torch.int32).reshape(batch, pages)
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    q = torch.randn(batch, 1, heads, D_QK, generator=g).to(torch.bfloat16)
    metadata, num_splits = brisk_mla.get_mla_metadata(seqlens_k, heads, 1)
    caches = {"bfloat16": (kcache, None, 2 * D_QK)}
    for kind, per_token in SCALE_KINDS.items():
        fp8, kv_scale = brisk_mla.quantize_kv_cache(kcache, per_token=per_token)
        caches[f"fp8 {kind}"] = (fp8, kv_scale, D_QK + (4 if per_token else 0))
    rows = []
    for name, (cache, kv_scale, key_bytes) in caches.items():
        _, best = timed(simulator_synchronize, lambda: brisk_mla.mha_fwd_kvcache_mla(
            q, cache, table, seqlens_k, metadata, num_splits, causal=True, kv_scale=kv_scale))
        rows.append({"cache": name, "bytes per key": key_bytes, "simulator wall s": best})
    return rows


def print_table(rows, title):
    print(title)
    keys = list(rows[0])
    print("  " + " | ".join(keys))
    for row in rows:
        print("  " + " | ".join(f"{row[k]:.3g}" if isinstance(row[k], float) else str(row[k]) for k in keys))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a smaller batch, for a check of the script")
    args = parser.parse_args(argv)
    seqlens, heads = ([256, 200, 130, 256], 16) if args.quick else ([1024] * 4, 128)
    brisk_mla.sim.set_device_properties(sm_count=132, major=9, minor=0)
    accuracy = accuracy_rows(seqlens, heads)
    print_table(accuracy, f"FP8 cache accuracy: batch {seqlens}, {heads} heads, bfloat16 queries; relative error "
                          "= |error| / max |reference row|")
    times = time_rows([n // 16 for n in MAIN_JOB_SEQLENS] if args.quick else MAIN_JOB_SEQLENS,
                      16 if args.quick else 128)
    print_table(times, "simulator wall time of the main job's step (no measure of a GPU)")
    suffix = "_quick" if args.quick else ""
    write_csv(RESULTS / f"fp8_accuracy{suffix}.csv", accuracy)
    write_csv(RESULTS / f"fp8_sim_time{suffix}.csv", times)


if __name__ == "__main__":
    main()
