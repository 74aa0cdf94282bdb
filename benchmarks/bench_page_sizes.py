"""The main job's decode step on the device simulator with the cache in pages
of 1, 16 and 64 keys (or --page-sizes ...).

The same keys in every layout (a fresh permuted pool per page size), the
main job's configuration (batch 4, keys 4096/2500/3000/1000, 128 query heads
on one latent head, bf16, causal, one and two positions), through the
package API with caller-owned buffers. 64-key pages run the 64-key
instances, every other size the row-gathering ones. The results must be the
same bits at every page size (checked; a mismatch exits with status 1).
Times: the step's wall time on the simulator (shortest of --repeats) and,
apart, the part of it the input checks take (CPU calls check the index
tensors' contents before every launch, more of them for smaller pages).
They say what the simulated loads cost, not what a GPU would take: the
roofline model (benchmarks/roofline.py) estimates the hardware's side.

    .venv/bin/python benchmarks/bench_page_sizes.py [--page-sizes 1 16 64] [--repeats 3] [--out DIR]
"""

import argparse
import math
import pathlib
import sys
import time

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import brisk_mla  # noqa: E402
import brisk_mla.sim  # noqa: E402
from brisk_mla import _validation  # noqa: E402
from brisk_mla.main_job import job_inputs  # noqa: E402
from csv_rows import write_csv  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
SEQLENS = [4096, 2500, 3000, 1000]
QUERY_HEADS = 128


def relaid(kcache, block_table, seqlens, page, seed=0):
    """The keys of every sequence in a permuted pool of pages of `page` keys."""
    g = torch.Generator().manual_seed(seed)
    counts = [(n + page - 1) // page for n in seqlens]
    pool = torch.randperm(sum(counts), generator=g)
    old_page = kcache.shape[1]
    new = kcache.new_zeros((sum(counts), page, *kcache.shape[2:]))
    table = torch.zeros(len(seqlens), max(counts), dtype=torch.int32)
    start = 0
    for i, (n, count) in enumerate(zip(seqlens, counts)):
        pages = pool[start : start + count]
        start += count
        table[i, :count] = pages.int()
        keys = kcache[block_table[i, : (n + old_page - 1) // old_page].long()].reshape(-1, *kcache.shape[2:])[:n]
        rows = new[pages].reshape(-1, *kcache.shape[2:])
        rows[:n] = keys
        new[pages] = rows.view(count, page, *kcache.shape[2:])
    return new, table


def step_time(q, kcache, block_table, seqlens_k, repeats):
    metadata, num_splits = brisk_mla.get_mla_metadata(seqlens_k, q.shape[1] * q.shape[2], 1)
    out, lse = brisk_mla.empty_outputs(q, 1)
    workspace = torch.empty(brisk_mla.workspace_size(*q.shape[:3], 1, metadata), dtype=torch.uint8)

    def step():
        brisk_mla.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens_k, metadata, num_splits, causal=True,
                                      out=out, softmax_lse=lse, workspace=workspace)

    def checks():  # the contents checks every CPU call makes before its launch
        _validation.check_attention_data(q, kcache, seqlens_k, block_table, q.shape[-1] ** -0.5, metadata,
                                         num_splits)

    return shortest(step, repeats), shortest(checks, repeats), out.clone(), lse.clone()


def shortest(fn, repeats):
    best = math.inf
    for _ in range(repeats):
        brisk_mla.sim.synchronize()
        start = time.perf_counter()
        fn()
        brisk_mla.sim.synchronize()
        best = min(best, time.perf_counter() - start)
    return best


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--page-sizes", type=int, nargs="+", default=[1, 16, 64])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "benchmarks" / "results")
    args = parser.parse_args(argv)
    rows, same = [], True
    for positions in (1, 2):
        q, kcache, block_table, seqlens_k = job_inputs(SEQLENS, QUERY_HEADS, torch.bfloat16, positions)
        first = None
        for page in args.page_sizes:
            cache, table = relaid(kcache, block_table, SEQLENS, page)
            seconds, check_seconds, out, lse = step_time(q, cache, table, seqlens_k, args.repeats)
            first = first or (page, out, lse)
            equal = torch.equal(out, first[1]) and torch.equal(lse, first[2])
            same = same and equal
            rows.append({"positions": positions, "page_size": page,
                         "instances": "64-key" if page == 64 else "row-gathering",
                         "block_table_entries": int(table.numel()), "step_seconds": f"{seconds:.3f}",
                         "of_which_checks_seconds": f"{check_seconds:.3f}",
                         "same_bits_as_pages_of": first[0] if equal else f"DIFFERENT from {first[0]}"})
    print(f"Main job's decode step on the simulator (batch 4, keys {SEQLENS}, {QUERY_HEADS} query heads, bf16, "
          f"causal; {brisk_mla.sim.default_worker_threads()} worker threads; shortest of {args.repeats})")
    columns = list(rows[0])
    widths = {c: max(len(c), *(len(str(r[c])) for r in rows)) for c in columns}
    print("  ".join(c.rjust(widths[c]) for c in columns))
    for r in rows:
        print("  ".join(str(r[c]).rjust(widths[c]) for c in columns))
    write_csv(args.out / "page_sizes.csv", rows)
    print(f"CSV: {args.out / 'page_sizes.csv'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
