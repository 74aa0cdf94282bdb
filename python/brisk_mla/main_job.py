"""The main job: the split schedule of a sample decode batch, computed on the
default device (a Hopper GPU when present, else the device simulator)."""

import argparse
import time

import torch


def default_backend():
    if torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0):
        import brisk_mla

        return "cuda", brisk_mla.ops
    import brisk_mla.sim

    return "cpu", brisk_mla.sim.ops


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seqlens", type=int, nargs="+", default=[4096, 1000, 100, 3000, 65, 0, 2500, 8191])
    parser.add_argument("--query-heads", type=int, default=128, help="query heads per key/value head")
    parser.add_argument("--kv-heads", type=int, default=1)
    args = parser.parse_args(argv)

    device, ops = default_backend()
    seqlens_k = torch.tensor(args.seqlens, dtype=torch.int32, device=device)
    start = time.perf_counter()
    metadata, num_splits = ops.get_mla_metadata(seqlens_k, args.query_heads, args.kv_heads)
    if device == "cuda":
        torch.cuda.synchronize()
    elapsed = time.perf_counter() - start

    where = "GPU" if device == "cuda" else "device simulator"
    print(f"get_mla_metadata on the {where}: {len(args.seqlens)} sequences, "
          f"{args.query_heads} query heads per key/value head, {args.kv_heads} key/value head(s)")
    print(f"seqlens_k           {args.seqlens}")
    print(f"partitions          {metadata.shape[0]}   ({elapsed * 1e3:.2f} ms)")
    print(f"num_splits          {num_splits.tolist()}")
    print("partition  begin_idx  begin_seqlen  end_idx  end_seqlen  begin_n_split_idx")
    for p, row in enumerate(metadata[:, :5].tolist()):
        print(f"{p:9d}  {row[0]:9d}  {row[1]:12d}  {row[2]:7d}  {row[3]:10d}  {row[4]:17d}")


if __name__ == "__main__":
    main()
