"""The main job: one decode step of a model-sized MLA layer on the default
device (a Hopper GPU when present, else the device simulator).

128 query heads on one latent key/value head, head sizes 576/512, 64-token
pages, a batch of sequences of a few thousand keys, with one and with two
query positions, through the package API; prints the schedule, the shapes
and the largest error against a float64 reference, whether a compiled step
gives the same result, and on a GPU the time, TFLOPS and GB/s.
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
    args = parser.parse_args(argv)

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


if __name__ == "__main__":
    main()
