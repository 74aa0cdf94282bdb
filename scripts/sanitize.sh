#!/usr/bin/env bash
# The simulated build under AddressSanitizer and UndefinedBehaviorSanitizer:
# the simulated module, the simulator's self-test module and the attention
# harness are compiled with both sanitizers in a copy of the tree
# (build/sanitize/tree, incremental across runs), and the kernel, operator
# and API tests run against them. A sanitizer finding fails the run.
#
#   scripts/sanitize.sh [pytest arguments]   default: the modules listed below
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/compiler_env.sh

# Tests of the simulator, the kernels, the operators and the Python API.
# Left out, as they hold no simulated code or need the GPU module, which
# this tree does not build: the GPU build (nvcc), registration (both
# modules' schemas), packaging (wheels) and torch.compile (the compiler's
# own C++ builds; the API tests cover the same calls eagerly).
TESTS=(tests/test_simulator.py tests/test_sm90_features.py tests/test_gmma_layouts.py
       tests/test_schedule_kernel.py tests/test_metadata_operator.py tests/test_attention_kernel.py
       tests/test_attention_operator.py tests/test_operator_checks.py tests/test_launch_layer.py
       tests/test_python_api.py tests/test_page_sizes.py tests/test_fp8_kernel.py tests/test_fp8_convert.py
       tests/test_fast_exponential.py
       tests/test_invariant_schedule.py tests/test_invariant_buffers.py
       tests/test_sparse_batch_invariance.py::test_invariant_sparse_results_meet_the_float64_reference
       tests/test_global_access.py tests/test_kernel_index_bounds.py tests/test_sm90_dependent_launch.py
       tests/test_sparse_decode.py::test_sparse_call_matches_the_gathering_reference tests/test_seam_reads.py
       tests/test_operand_window.py tests/test_tile_scaled_scale_buffer.py
       tests/test_tile_scaled_attention.py::test_tile_scaled_dense_call_matches_the_reference
       tests/test_copy_alignment.py)

tree=build/sanitize/tree
mkdir -p "$tree"
# The checkout's files as they are now, uncommitted changes included.
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$tree"

export BRISK_SIM_SANITIZER_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
source scripts/build_progress.sh
CCACHE_BASEDIR=$(realpath "$tree") build_with_progress "sanitizer build" "$tree"

# The interpreter is not instrumented, so the runtime is preloaded, and
# libstdc++ with it: the runtime binds its C++ exception interceptor when it
# starts, which needs libstdc++ loaded then, not later with the framework.
# Leak checking is off: the interpreter and the framework keep their
# allocations to the end by design, which says nothing of ours.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$tree"
# The API tests' cases of the GPU module itself, which this tree lacks.
GPU_MODULE_CASES=(--deselect tests/test_operator_checks.py::test_gpu_module_fakes_give_cuda_results
                  --deselect tests/test_python_api.py::test_cuda_tensors_go_to_the_gpu_module
                  --deselect tests/test_python_api.py::test_without_the_gpu_module_the_package_imports_and_says_what_is_missing
                  --deselect tests/test_page_sizes.py::test_a_compiled_step_over_16_key_pages_gives_the_eager_result)
if [ $# -eq 0 ]; then set -- "${TESTS[@]}" "${GPU_MODULE_CASES[@]}" -q --durations=15 $(scripts/test_workers.sh); fi
exec "$PYTHON" -m pytest "$@"
