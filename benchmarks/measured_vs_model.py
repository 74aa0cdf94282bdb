"""The measured-against-model report of the GPU benchmark: each
configuration's two attention designs, the time bench_gpu.py measured beside
the roofline model's estimate of the same design, as a table (CSV and
markdown) and a plot.

    .venv/bin/python benchmarks/measured_vs_model.py benchmarks/results/gpu_report/bench_gpu.csv [--out DIR]

On a Hopper GPU the ratio measured / model is the model's calibration per
design; from the simulator (--device cpu) the times are host wall-clock and
the report says so in its title and first line: the figures then mean
nothing, only the code path is exercised.
"""

import argparse
import csv
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from csv_rows import write_csv  # noqa: E402

COLUMNS = [("config", "{}"), ("design", "{}"), ("kernel_median_us", "{:.1f}"), ("model_estimate_us", "{:.1f}"),
           ("measured_over_model", "{:.3g}"), ("kernel_TFLOPS", "{:.3g}"), ("kernel_GB_per_s", "{:.3g}"),
           ("model_block_bound", "{}"), ("speedup_over_current", "{:.3g}"), ("max_abs_diff", "{:.2e}")]


def report_rows(bench_rows):
    """Per configuration and design, the measured and modelled figures and the
    design's measured speed-up over the current design of the same
    configuration."""
    current = {r["config"]: float(r["kernel_median_us"]) for r in bench_rows if r["design"] == "current"}
    rows = []
    for r in bench_rows:
        row = {c: r[c] for c, _ in COLUMNS if c in r}
        for c in ("kernel_median_us", "model_estimate_us", "measured_over_model", "kernel_TFLOPS",
                  "kernel_GB_per_s", "max_abs_diff"):
            row[c] = float(row[c])
        row["speedup_over_current"] = current[r["config"]] / row["kernel_median_us"]
        row["timing"] = r["timing"]
        rows.append(row)
    return rows


def is_gpu_timing(rows):
    return all(r["timing"] == "CUDA events" for r in rows)


def headline(rows):
    if is_gpu_timing(rows):
        return "Measured (CUDA events) against the model's estimates (H800 SXM), per design"
    return ("Simulator run: times are host wall-clock, NOT GPU times; the ratios below exercise the report's "
            "code path and mean nothing")


def markdown(rows):
    lines = [f"{headline(rows)}.", "", "| " + " | ".join(c for c, _ in COLUMNS) + " |",
             "|" + "---|" * len(COLUMNS)]
    lines += ["| " + " | ".join(fmt.format(r[c]) for c, fmt in COLUMNS) + " |" for r in rows]
    return "\n".join(lines) + "\n"


def plot(rows, path):
    """Measured time against the model's estimate, one marker per design; the
    diagonal is a perfect model."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 6))
    for design, marker, color in (("current", "o", "tab:blue"), ("pipelined", "s", "tab:red")):
        chosen = [r for r in rows if r["design"] == design]
        ax.scatter([r["model_estimate_us"] for r in chosen], [r["kernel_median_us"] for r in chosen], marker=marker,
                   color=color, label=f"{design} design")
        for r in chosen:
            ax.annotate(r["config"], (r["model_estimate_us"], r["kernel_median_us"]), fontsize=6)
    values = [v for r in rows for v in (r["model_estimate_us"], r["kernel_median_us"])]
    low, high = min(values) / 2, max(values) * 2
    ax.plot([low, high], [low, high], ":", color="gray", label="measured = model")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("model estimate (us)")
    ax.set_ylabel(f"measured median (us, {rows[0]['timing']})")
    ax.set_title(headline(rows), fontsize=8)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(fig)


def write_report(bench_csv, out_dir):
    with open(bench_csv) as f:
        rows = report_rows(list(csv.DictReader(f)))
    write_csv(out_dir / "measured_vs_model.csv", rows)
    (out_dir / "measured_vs_model.md").write_text(markdown(rows))
    plot(rows, out_dir / "measured_vs_model.png")
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description="The GPU benchmark's measured-against-model table and plot")
    parser.add_argument("bench_csv", type=pathlib.Path)
    parser.add_argument("--out", type=pathlib.Path, default=None, help="default: the CSV's folder")
    args = parser.parse_args(argv)
    out_dir = args.out if args.out is not None else args.bench_csv.parent
    rows = write_report(args.bench_csv, out_dir)
    print(markdown(rows), end="")
    print(f"CSV: {out_dir / 'measured_vs_model.csv'}; markdown: {out_dir / 'measured_vs_model.md'}; "
          f"plot: {out_dir / 'measured_vs_model.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
