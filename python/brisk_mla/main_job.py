"""The main job: one decode step of a model-sized MLA layer on the default
device (a Hopper GPU when present, else the device simulator).

128 query heads on one latent key/value head, head sizes 576/512, 64-token
pages, a batch of sequences of a few thousand keys, with one and with two
query positions, through the package API; prints the schedule, the shapes
and the largest error against a float64 reference, whether a compiled step
gives the same result, and on a GPU the time, TFLOPS and GB/s.

With --ranks N, the same step with each sequence's cache split over N local
processes (brisk_mla.distributed: NCCL when there are N Hopper GPUs, else
Gloo on the loopback interface with the device simulator): the largest
difference of every rank's merged result from the single-process one, and
the step's time and the merge's share of it.
"""

import argparse
import math
import time

import torch

import brisk_mla


def default_backend():
    if torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0):
        return "cuda", torch.cuda.synchronize
    import brisk_mla.sim

    return "cpu", brisk_mla.sim.synchronize


def reference(q, kcache, block_table, seqlens_k, scale, causal):
    """float64 attention per sequence: pages gathered, causal over positions."""
    b, s, h, d = q.shape
    out = torch.zeros(b, s, h, 512, dtype=torch.float64)
    lse = torch.zeros(b, h, s, dtype=torch.float64)
    for i in range(b):
        n = int(seqlens_k[i])
        keys = kcache[block_table[i, : (n + 63) // 64].long()].reshape(-1, d)[:n].double()
        scores = torch.einsum("shd,nd->hsn", q[i].double(), keys) * scale
        if causal and s > 1:
            position = torch.arange(s)[:, None]
            hidden = torch.arange(n)[None, :] > n - s + position
            scores = scores.masked_fill(hidden, float("-inf"))
        lse[i] = torch.logsumexp(scores, -1)
        out[i] = torch.einsum("hsn,nc->shc", torch.softmax(scores, -1), keys[:, :512])
    return out, lse


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seqlens", type=int, nargs="+", default=[4096, 2500, 3000, 1000])
    parser.add_argument("--query-heads", type=int, default=128)
    parser.add_argument("--dtype", choices=["bfloat16", "float16"], default="bfloat16")
    parser.add_argument("--ranks", type=int, default=1,
                        help="split each sequence's cache over this many local processes")
    args = parser.parse_args(argv)
    if args.ranks > 1:
        return context_parallel_job(args)

    device, synchronize = default_backend()
    where = "GPU" if device == "cuda" else "device simulator"
    dtype = getattr(torch, args.dtype)
    torch.manual_seed(0)
    batch, heads = len(args.seqlens), args.query_heads
    pages_per_seq = max((n + 63) // 64 for n in args.seqlens)
    kcache = torch.randn(batch * pages_per_seq, 64, 1, 576).to(dtype)
    block_table = torch.randperm(batch * pages_per_seq, dtype=torch.int32).reshape(batch, pages_per_seq)
    seqlens_k = torch.tensor(args.seqlens, dtype=torch.int32)
    scale = 1 / math.sqrt(576)
    print(f"decode attention on the {where}: batch {batch}, keys {args.seqlens}, {heads} query heads on "
          f"1 key/value head, {args.dtype}")

    for positions in (1, 2):
        q = torch.randn(batch, positions, heads, 576).to(dtype)
        inputs = [t.to(device) for t in (q, kcache, seqlens_k, block_table)]
        dq, dk, dseq, dtable = inputs
        metadata, num_splits = brisk_mla.get_mla_metadata(dseq, positions * heads, 1)

        def step():
            return brisk_mla.mha_fwd_kvcache_mla(dq, dk, dtable, dseq, metadata, num_splits, causal=True)

        repeats = 20 if device == "cuda" else 1
        out, lse = step()  # warm-up
        synchronize()
        start = time.perf_counter()
        for _ in range(repeats):
            out, lse = step()
        synchronize()
        elapsed = (time.perf_counter() - start) / repeats
        ref_out, ref_lse = reference(q, kcache, block_table, seqlens_k, scale, True)
        out_error = (out.cpu().double() - ref_out).abs().max().item()
        lse_error = (lse.cpu().double() - ref_lse).abs().max().item()
        print(f"  {positions} position(s): {metadata.shape[0]} partitions, splits per sequence "
              f"{torch.diff(num_splits.cpu()).tolist()}; out {tuple(out.shape)} {out.dtype}, "
              f"lse {tuple(lse.shape)}; max |error| out {out_error:.2e}, lse {lse_error:.2e}; {elapsed * 1e3:.1f} ms")
        if device == "cuda":
            keys = int(seqlens_k.sum())
            flops = 2 * positions * heads * keys * (576 + 512)
            bytes_moved = keys * 576 * q.element_size() + q.numel() * q.element_size() + out.numel() * out.element_size()
            print(f"    {flops / elapsed / 1e12:.1f} TFLOPS, {bytes_moved / elapsed / 1e9:.0f} GB/s")
        if positions == 1:
            compiled = torch.compile(step, fullgraph=True)
            compiled_out, compiled_lse = compiled()
            synchronize()
            same = torch.equal(compiled_out, out) and torch.equal(compiled_lse, lse)
            print(f"    under torch.compile(fullgraph=True): {'the same' if same else 'NOT the same'} out and lse")


def job_inputs(seqlens, query_heads, dtype, positions):
    """The main job's cache and queries, the same in every process."""
    torch.manual_seed(0)
    batch = len(seqlens)
    pages_per_seq = max((n + 63) // 64 for n in seqlens)
    kcache = torch.randn(batch * pages_per_seq, 64, 1, 576).to(dtype)
    block_table = torch.randperm(batch * pages_per_seq, dtype=torch.int32).reshape(batch, pages_per_seq)
    q = torch.randn(batch, positions, query_heads, 576).to(dtype)
    return q, kcache, block_table, torch.tensor(seqlens, dtype=torch.int32)


def simulator_synchronize():
    import brisk_mla.sim

    brisk_mla.sim.synchronize()


def timed(synchronize, fn, repeats=3):
    """fn's result and its shortest time over `repeats` runs: the machine's
    other load only ever adds time."""
    best = math.inf
    for _ in range(repeats):
        synchronize()
        start = time.perf_counter()
        result = fn()
        synchronize()
        best = min(best, time.perf_counter() - start)
    return result, best


def context_parallel_rank(rank, world_size, seqlens, query_heads, dtype, positions, device):
    """One rank of the context-parallel step: its key ranges, a warm-up step
    through context_parallel_attention, then the same phases timed apart."""
    from . import distributed

    synchronize = torch.cuda.synchronize if device == "cuda" else simulator_synchronize
    q, kcache, block_table, seqlens_k = job_inputs(seqlens, query_heads, dtype, positions)
    ranges = distributed.key_ranges(seqlens, world_size, seqlen_q=positions)
    local = distributed.local_cache(kcache, block_table, seqlens, ranges[rank])
    q, lk, lt, ls = (t.to(device) for t in (q, local.kcache, local.block_table, local.seqlens_k))
    whole = distributed.context_parallel_attention(q, lk, lt, ls, causal=True)
    rows = positions * query_heads
    (metadata, num_splits), schedule_s = timed(synchronize, lambda: brisk_mla.get_mla_metadata(ls, rows, 1))
    last = rank == world_size - 1
    (out, lse), attention_s = timed(
        synchronize, lambda: brisk_mla.mha_fwd_kvcache_mla(q, lk, lt, ls, metadata, num_splits, causal=last)
    )
    (outs, lses), gather_s = timed(synchronize, lambda: distributed.gather_parts(out, lse))
    (merged, merged_lse), merge_s = timed(synchronize, lambda: brisk_mla.merge_attention_states(outs, lses))
    same = torch.equal(merged, whole[0]) and torch.equal(merged_lse, whole[1])
    return {"out": merged.cpu(), "lse": merged_lse.cpu(), "same": same, "keys": int(ls.sum()),
            "times": (schedule_s, attention_s, gather_s, merge_s)}


def context_parallel_job(args):
    """The decode step over args.ranks local processes against one process;
    returns, per query-position count, the largest differences and whether
    every rank's step gave the result of its phases run apart. "local" is a
    rank's schedule and attention, "gather" the all-gather of the parts."""
    from . import distributed

    rows = []
    device, synchronize = default_backend()
    gpus = torch.cuda.device_count() if device == "cuda" else 0
    backend = "nccl" if gpus >= args.ranks else "gloo"
    if backend == "gloo":
        device, synchronize = "cpu", simulator_synchronize
    where = f"{args.ranks} GPUs (NCCL)" if backend == "nccl" else f"{args.ranks} simulated devices (Gloo, loopback)"
    dtype = getattr(torch, args.dtype)
    print(f"context-parallel decode over {where}: keys {args.seqlens}, {args.query_heads} query heads, {args.dtype}")
    print(f"  {'positions':>9} {'ranks':>5} {'max |d out|':>11} {'max |d lse|':>11} {'1 process ms':>12} "
          f"{'step ms':>8} {'local ms':>12} {'gather ms':>9} {'merge ms':>8} {'merge share':>11}")
    for positions in (1, 2):
        inputs = job_inputs(args.seqlens, args.query_heads, dtype, positions)
        q, kcache, block_table, seqlens_k = (t.to(device) for t in inputs)
        schedule = brisk_mla.get_mla_metadata(seqlens_k, positions * args.query_heads, 1)
        brisk_mla.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens_k, *schedule, causal=True)  # warm-up

        def single_step():
            metadata, num_splits = brisk_mla.get_mla_metadata(seqlens_k, positions * args.query_heads, 1)
            return brisk_mla.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens_k, metadata, num_splits, causal=True)

        (out, lse), single_s = timed(synchronize, single_step)
        ranks = distributed.run_local_ranks(
            context_parallel_rank, args.ranks, backend=backend, timeout=600,
            args=(args.seqlens, args.query_heads, dtype, positions, device),
        )
        out, lse = out.cpu().double(), lse.cpu().double()
        out_diff = max((r["out"].double() - out).abs().max().item() for r in ranks)
        lse_diff = max((r["lse"].double() - lse).abs().max().item() for r in ranks)
        # Each phase is timed apart, the shortest of a few runs, and counts
        # for the slowest rank: the step ends when that rank ends.
        phases = [max(r["times"][i] for r in ranks) for i in range(4)]
        step_s = max(sum(r["times"]) for r in ranks)
        print(f"  {positions:>9} {args.ranks:>5} {out_diff:>11.2e} {lse_diff:>11.2e} {single_s * 1e3:>12.1f} "
              f"{step_s * 1e3:>8.1f} {(phases[0] + phases[1]) * 1e3:>12.1f} {phases[2] * 1e3:>9.1f} "
              f"{phases[3] * 1e3:>8.1f} {phases[3] / step_s:>10.1%}")
        same = all(r["same"] for r in ranks)
        if not same:
            print("    NOT the same: context_parallel_attention and its phases run apart")
        print(f"    keys per rank {[r['keys'] for r in ranks]}")
        rows.append({"positions": positions, "out_diff": out_diff, "lse_diff": lse_diff, "same": same,
                     "largest_out": out.abs().max().item()})
    return rows


if __name__ == "__main__":
    main()
