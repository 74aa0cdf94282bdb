#!/usr/bin/env bash
# What can be seen of speed without a GPU: the kernel report of the built GPU
# module, the roofline model's estimates and the epilogue's bank conflicts.
# Tables on stdout; CSV and PNG in benchmarks/results/.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-.venv/bin/python}"
"$PYTHON" benchmarks/kernel_report.py
"$PYTHON" benchmarks/roofline.py
"$PYTHON" benchmarks/bank_conflicts.py
