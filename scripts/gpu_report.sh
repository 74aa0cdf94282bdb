#!/usr/bin/env bash
# The one command for the first Hopper machine: the CUDA halves of the test
# tables, the GPU benchmark of the decode step with both attention designs,
# and the measured-against-model table and plot of each, so that the roofline model is calibrated the day a GPU
# appears.
#
#   scripts/gpu_report.sh [--device cuda|cpu] [--tiny] [--out DIR]
#
# --device cpu --tiny runs the same steps on the simulator with its small
# table (the CUDA test cases then skip with their reason; times are host
# wall-clock, labelled so): the code path, not GPU figures.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-.venv/bin/python}"
device=cuda
tiny=()
out=benchmarks/results/gpu_report
while (($#)); do
    case "$1" in
        --device) device="$2"; shift 2 ;;
        --tiny) tiny=(--tiny); shift ;;
        --out) out="$2"; shift 2 ;;
        *) echo "gpu_report.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
mkdir -p "$out"
export PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}"

# 1. The CUDA halves of the case tables (the same cases the simulator runs).
tests=(tests)
if ((${#tiny[@]})); then
    tests=(tests/test_benchmarks.py)
fi
"$PYTHON" -m pytest "${tests[@]}" -q -p no:cacheprovider -k cuda -rs | tee "$out/cuda_tests.txt"

# 2. The benchmark of both attention designs against the model: bench_gpu.csv
#    holds each size's and design's measured time beside the model's
#    estimate of that design (measured_over_model), and bench_gpu.png draws
#    the measured points on the model's roofline.
"$PYTHON" benchmarks/bench_gpu.py --device "$device" "${tiny[@]}" --out "$out" | tee "$out/bench_gpu.txt"

# 3. The measured-against-model table (measured_vs_model.csv and .md) and
#    plot (measured_vs_model.png) of both designs.
"$PYTHON" benchmarks/measured_vs_model.py "$out/bench_gpu.csv" --out "$out" | tee "$out/measured_vs_model.txt"

# 4. The model's own table and plot of the same build, for the comparison.
"$PYTHON" benchmarks/roofline.py --configs headline --out "$out" | tee "$out/roofline.txt"
echo "gpu_report: $out (cuda_tests.txt, bench_gpu.csv/png, measured_vs_model.csv/md/png, roofline.csv/png)"
