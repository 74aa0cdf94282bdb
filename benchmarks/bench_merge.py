"""Time of merge_attention_states against the number of parts, for the main
job's decode shape (batch 4, 128 query heads, 512 channels, bfloat16), on
the device simulator and on a Hopper GPU when one is present. On the GPU the
table adds the bytes moved (every part read once, the result written once)
and the bandwidth they imply.

    .venv/bin/python benchmarks/bench_merge.py [--csv FILE] [--plot FILE.png]
"""

import argparse
import csv
import statistics
import sys
import time

import torch

import brisk_mla

BATCH, HEADS, CHANNELS = 4, 128, 512
PARTS = [1, 2, 3, 4, 8, 16, 32]
REPEATS = {"cpu": 5, "cuda": 100}


def median_ms(call, synchronize, repeats):
    call()
    synchronize()
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        synchronize()
        samples.append((time.perf_counter() - start) * 1e3)
    return statistics.median(samples), min(samples)


def devices():
    import brisk_mla.sim

    found = [("simulator", "cpu", brisk_mla.sim.synchronize)]
    if torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0):
        found.append(("GPU", "cuda", torch.cuda.synchronize))
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--csv", help="also write the rows to this CSV file")
    parser.add_argument("--plot", help="also draw time against parts into this PNG file")
    args = parser.parse_args(argv)

    rows = []
    print(f"{'where':<10} {'positions':>9} {'parts':>5} {'median ms':>10} {'best ms':>9} {'MB moved':>9} {'GB/s':>7}")
    for where, device, synchronize in devices():
        for positions in (1, 2):
            for parts in PARTS:
                outs = torch.randn(parts, BATCH, positions, HEADS, CHANNELS, device=device).to(torch.bfloat16)
                lses = torch.randn(parts, BATCH, HEADS, positions, device=device)
                med, best = median_ms(lambda: brisk_mla.merge_attention_states(outs, lses), synchronize,
                                      REPEATS[device])
                moved = (parts + 1) * (outs[0].numel() * 2 + lses[0].numel() * 4)
                bandwidth = moved / (best * 1e-3) / 1e9
                rows.append({"where": where, "positions": positions, "parts": parts, "median_ms": med,
                             "best_ms": best, "bytes": moved, "gb_per_s": bandwidth if device == "cuda" else ""})
                shown = f"{bandwidth:>7.0f}" if device == "cuda" else f"{'':>7}"
                print(f"{where:<10} {positions:>9} {parts:>5} {med:>10.3f} {best:>9.3f} {moved / 1e6:>9.2f} {shown}")
    if args.csv:
        with open(args.csv, "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(rows[0]))
            writer.writeheader()
            writer.writerows(rows)
    if args.plot:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        figure, axes = plt.subplots(figsize=(6, 4))
        for where in sorted({r["where"] for r in rows}):
            for positions in (1, 2):
                mine = [r for r in rows if r["where"] == where and r["positions"] == positions]
                axes.plot([r["parts"] for r in mine], [r["best_ms"] for r in mine], marker="o",
                          label=f"{where}, {positions} position(s)")
        axes.set_xscale("log", base=2)
        axes.set_xlabel("parts merged")
        axes.set_ylabel("best time, ms")
        axes.set_title(f"merge_attention_states, batch {BATCH}, {HEADS} heads, bf16")
        axes.legend()
        figure.tight_layout()
        figure.savefig(args.plot)
    return rows


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
