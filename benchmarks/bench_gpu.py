"""The decode step timed on a Hopper GPU, beside a plain-PyTorch reference and
the roofline model's estimate.

    .venv/bin/python benchmarks/bench_gpu.py [--configs headline|all] [--reps 20] [--out DIR]
    .venv/bin/python benchmarks/bench_gpu.py --device cpu --tiny   # the same code path on the simulator

It needs a Hopper GPU (compute capability 9.0) and says so when there is
none. Per configuration (decode_workload.CONFIGS, bf16, non-causal): inputs
on the device (a shuffled page pool, full sequences), the schedule from
get_mla_metadata on the device, then for each design of the attention
kernel (mha_fwd_kvcache_mla(..., design=...): "current" and "pipelined",
attention + combine, get_mla_metadata excluded) and for the reference
(gather of the pages, matmuls and softmax in float32; left out, as NaN,
where it would not fit in device memory): warm-up runs, then
timed runs with CUDA events, each after an L2 flush (a write of twice the
L2's size); median and spread (min, max) over the repetitions; time, TFLOPS
(useful FLOPs) and GB/s (the model's compulsory HBM bytes). A row per
configuration and design, the model's estimate of the same design
(roofline.design_rows, the side-by-side table of roofline_designs.csv)
beside it. Written as CSV, and drawn into the roofline plot as measured
points.

On the CPU the kernels are the simulator's and times are host wall-clock
(time.perf_counter), labelled so: they exercise the code path, they are not
GPU times.
"""

import argparse
import math
import pathlib
import statistics
import sys
import time

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import decode_workload as workload  # noqa: E402
import roofline  # noqa: E402
from csv_rows import write_csv  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
L2_BYTES = 50 * 2**20  # H100/H800 SXM: 50 MB of L2 (Hopper architecture whitepaper)
DTYPES = {"bf16": torch.bfloat16, "fp16": torch.float16}


def hopper_problem(device):
    """Why `device` cannot run the GPU benchmark, or None."""
    if device.type != "cuda":
        return None
    if not torch.cuda.is_available():
        return "no CUDA device is visible"
    major, minor = torch.cuda.get_device_capability(device)
    if (major, minor) != (9, 0):
        return f"{torch.cuda.get_device_name(device)} has compute capability {major}.{minor}, not 9.0"
    import brisk_mla

    if brisk_mla.gpu_module_error() is not None:
        return f"the GPU module is missing: {brisk_mla.gpu_module_error()}"
    return None


def make_inputs(config, device, seed=0):
    """Drawn on the device itself in the element type: the largest
    configurations hold gigabytes of cache."""
    g = torch.Generator(device=device).manual_seed(seed)
    dtype = DTYPES[config.dtype]
    pages_per_sequence = math.ceil(config.keys / workload.PAGE)
    pages = config.batch * pages_per_sequence
    kcache = torch.empty(pages, workload.PAGE, 1, workload.D_QK, dtype=dtype, device=device).normal_(generator=g)
    kcache /= 4
    block_table = torch.randperm(pages, generator=g, device=device).to(torch.int32)
    q = torch.empty(config.batch, config.positions, config.heads, workload.D_QK, dtype=dtype,
                    device=device).normal_(generator=g)
    seqlens = torch.full((config.batch,), config.keys, dtype=torch.int32, device=device)
    return {"q": q, "kcache": kcache, "block_table": block_table.view(config.batch, pages_per_sequence),
            "seqlens_k": seqlens}


def reference_bytes(config):
    """Device memory the reference needs: the gathered keys in the element
    type and in float32, and three float32 score-sized tensors."""
    n = math.ceil(config.keys / workload.PAGE) * workload.PAGE
    return config.batch * n * (workload.D_QK * (2 + 4) + 3 * config.rows * 4)


def reference_attention(q, kcache, block_table, seqlens_k, scale):
    """Plain PyTorch: each sequence's pages gathered, scores and softmax in
    float32, values = the first 512 channels of the key rows."""
    b, s, h, d = q.shape
    keys = kcache[block_table.long()].reshape(b, -1, d)  # (b, pages x 64, 576)
    n = keys.shape[1]
    scores = torch.einsum("bqd,bkd->bqk", q.reshape(b, s * h, d).float(), keys.float()) * scale
    hidden = torch.arange(n, device=q.device)[None, None, :] >= seqlens_k[:, None, None]
    scores = scores.masked_fill(hidden, -math.inf)
    lse = torch.logsumexp(scores, dim=-1)
    out = torch.einsum("bqk,bkd->bqd", torch.softmax(scores, dim=-1), keys[..., : workload.D_V].float())
    return out.reshape(b, s, h, workload.D_V).to(q.dtype), lse.reshape(b, s, h).transpose(1, 2)


class Timer:
    """CUDA events on a GPU; host wall-clock on the CPU (the simulator)."""

    def __init__(self, device):
        self.device = device
        self.label = "CUDA events" if device.type == "cuda" else "wall-clock on the simulator (not GPU time)"

    def time(self, fn):
        if self.device.type == "cuda":
            start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
            start.record()
            fn()
            end.record()
            end.synchronize()
            return start.elapsed_time(end) * 1e-3
        start = time.perf_counter()
        fn()
        if self.device.type == "cpu":
            import brisk_mla.sim

            brisk_mla.sim.synchronize()
        return time.perf_counter() - start


def measure(fn, timer, flush, warmup, reps):
    """Seconds of `reps` timed runs of fn, each after flush(), after `warmup` runs."""
    for _ in range(warmup):
        fn()
    samples = []
    for _ in range(reps):
        flush()
        samples.append(timer.time(fn))
    return samples


def summary(samples):
    return {"median": statistics.median(samples), "min": min(samples), "max": max(samples)}


DESIGNS = tuple(d.name for d in roofline.DESIGNS)  # "current", "pipelined"


def bench_config(config, device, timer, flush, warmup, reps, estimates):
    """One row per design of `config`; `estimates` maps a design to the
    model's row of it."""
    import brisk_mla

    inputs = make_inputs(config, device)
    scale = 1 / math.sqrt(workload.D_QK)
    metadata, num_splits = brisk_mla.get_mla_metadata(inputs["seqlens_k"], config.rows, 1)

    def kernel_of(design):
        return lambda: brisk_mla.mha_fwd_kvcache_mla(inputs["q"], inputs["kcache"], inputs["block_table"],
                                                     inputs["seqlens_k"], metadata, num_splits, softmax_scale=scale,
                                                     design=design)

    run_reference = lambda: reference_attention(inputs["q"], inputs["kcache"], inputs["block_table"],  # noqa: E731
                                                inputs["seqlens_k"], scale)
    if device.type == "cuda" and reference_bytes(config) > 0.8 * torch.cuda.mem_get_info(device)[0]:
        reference = {"median": math.nan, "min": math.nan, "max": math.nan}  # does not fit: left out
        ref_out = None
    else:
        reference = summary(measure(run_reference, timer, flush, warmup, reps))
        ref_out, _ = run_reference()
    schedule = workload.schedule_of(config, get_metadata=lambda s, r, k: (metadata, num_splits))
    t = workload.traffic(config, schedule)
    rows = []
    for design in DESIGNS:
        run_kernel = kernel_of(design)
        kernel = summary(measure(run_kernel, timer, flush, warmup, reps))
        out, _ = run_kernel()
        row = {"config": config.label, "design": design, "batch": config.batch, "keys": config.keys,
               "heads": config.heads, "positions": config.positions, "timing": timer.label, "device": str(device)}
        for name, stats in (("kernel", kernel), ("reference", reference)):
            row.update({
                f"{name}_median_us": stats["median"] * 1e6, f"{name}_min_us": stats["min"] * 1e6,
                f"{name}_max_us": stats["max"] * 1e6,
                f"{name}_TFLOPS": metrics(t, stats["median"])["TFLOPS"],
                f"{name}_GB_per_s": metrics(t, stats["median"])["GB_per_s"],
            })
        estimate_row = estimates[design]
        row["model_estimate_us"] = estimate_row["t_estimate_us"]
        row["model_gpu"] = estimate_row["gpu"]
        # Measured against the model of the same design: the calibration a
        # GPU gives it (on the simulator the ratio only exercises the code path).
        row["measured_over_model"] = row["kernel_median_us"] / estimate_row["t_estimate_us"]
        row["model_block_bound"] = estimate_row["block_bound"]
        row["model_tensor_idle_share"] = estimate_row["tensor_idle_share"]
        row["intensity"] = t.useful_flops / t.hbm_bytes
        row["max_abs_diff"] = math.nan if ref_out is None else (out.float() - ref_out.float()).abs().max().item()
        rows.append(row)
    return rows


def metrics(traffic, seconds):
    """TFLOPS (useful FLOPs) and GB/s (compulsory HBM bytes) at `seconds` per call."""
    return {"TFLOPS": traffic.useful_flops / seconds / 1e12, "GB_per_s": traffic.hbm_bytes / seconds / 1e9}


def run(configs, device, warmup, reps, out_dir, estimate_gpu=roofline.H800_SXM):
    device = torch.device(device)
    timer = Timer(device)
    flush_buffer = torch.empty(2 * L2_BYTES // 4 if device.type == "cuda" else 2**16, dtype=torch.int32,
                               device=device)
    flush = flush_buffer.zero_
    estimates, schedules, counts, _ = roofline.model_rows(configs)
    by_design = {}
    for r in roofline.design_rows(configs, schedules, counts, gpu=estimate_gpu):
        by_design.setdefault(r["config"], {})[r["design"]] = r
    rows = [row for c in configs
            for row in bench_config(c, device, timer, flush, warmup, reps, by_design[c.label])]
    write_csv(out_dir / "bench_gpu.csv", rows)
    measured = [{"intensity": r["intensity"], "TFLOPS": r["kernel_TFLOPS"], "timing": r["timing"]} for r in rows]
    roofline.plot(estimates, out_dir / "bench_gpu.png", measured=measured,
                  title=f"Decode step: estimates and measured points ({timer.label})")
    return rows


COLUMNS = [("config", "{}"), ("design", "{}"), ("kernel_median_us", "{:.1f}"), ("kernel_min_us", "{:.1f}"), ("kernel_max_us", "{:.1f}"),
           ("kernel_TFLOPS", "{:.3g}"), ("kernel_GB_per_s", "{:.3g}"), ("reference_median_us", "{:.1f}"),
           ("reference_TFLOPS", "{:.3g}"), ("model_estimate_us", "{:.1f}"), ("measured_over_model", "{:.3g}"),
           ("model_block_bound", "{}"), ("max_abs_diff", "{:.2e}")]


def main(argv=None):
    parser = argparse.ArgumentParser(description="Decode step on a Hopper GPU against a PyTorch reference")
    parser.add_argument("--device", default="cuda")
    parser.add_argument("--configs", choices=("headline", "all"), default="headline")
    parser.add_argument("--tiny", action="store_true", help="the simulator-sized table")
    parser.add_argument("--warmup", type=int, default=None)
    parser.add_argument("--reps", type=int, default=None)
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "benchmarks" / "results")
    args = parser.parse_args(argv)
    device = torch.device(args.device)
    problem = hopper_problem(device)
    if problem is not None:
        print(f"bench_gpu needs a Hopper GPU (compute capability 9.0): {problem}.")
        print("Its code path runs on the simulator with: bench_gpu.py --device cpu --tiny")
        return 2
    if device.type == "cpu":
        print("No GPU: the simulator runs the kernels; times are host wall-clock, NOT GPU times.")
    configs = workload.TINY if args.tiny else workload.CONFIGS if args.configs == "all" else workload.HEADLINE
    warmup = args.warmup if args.warmup is not None else (3 if device.type == "cuda" else 1)
    reps = args.reps if args.reps is not None else (20 if device.type == "cuda" else 3)
    rows = run(configs, device, warmup, reps, args.out)
    cells = [[fmt.format(r[c]) for c, fmt in COLUMNS] for r in rows]
    widths = [max(len(c), *(len(row[i]) for row in cells)) for i, (c, _) in enumerate(COLUMNS)]
    print(f"timing: {rows[0]['timing']}; model estimate for {roofline.H800_SXM.name} (an estimate)")
    print("  ".join(c.rjust(w) for (c, _), w in zip(COLUMNS, widths)))
    for row in cells:
        print("  ".join(v.rjust(w) for v, w in zip(row, widths)))
    print(f"CSV: {args.out / 'bench_gpu.csv'}; plot: {args.out / 'bench_gpu.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
