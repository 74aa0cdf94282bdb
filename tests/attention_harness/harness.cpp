// Launches the attention kernel alone on the simulator, with the parameter
// record filled from tensors, so tests can read every output and every
// accumulator slot directly.
#include <torch/extension.h>

#include <brisk_sim/cuda_runtime.h>

#include "attention_record.h"
#include "attention_pipelined/pipelined_launch.h"
#include "brisk_fwd_mla_kernel.h"

// The planted fault of the combine's dependency: a combine that reads the
// partials with no griddepcontrol.wait before them. Outside the anonymous
// namespace, so that the simulator's reports can name the combine's
// instance (it finds names among the module's exported symbols).
namespace attention_harness {
struct WithoutWaiting {
  static void wait() {}
};
}  // namespace attention_harness

namespace {

template <typename Element>
int launch(const Brisk_fwd_mla_params& params, bool causal, int num_query_blocks) {
  auto kernel = causal ? brisk::attention_kernel<Element, true> : brisk::attention_kernel<Element, false>;
  cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 230400);
  Brisk_fwd_mla_params copy = params;
  void* args[] = {&copy};
  cudaLaunchKernel(kernel, dim3(num_query_blocks, params.num_heads, params.num_sm_parts), dim3(256), args, 230400,
                   nullptr);
  int error = cudaGetLastError();
  if (error == cudaSuccess) error = cudaDeviceSynchronize();
  return error;
}

enum Combine { kNoCombine = 0, kDependentCombine = 1, kCombineReadingEarly = 2 };

// The pipelined kernel over the same record; `refill_after` is its stage
// ring's refill distance (2, the kernel's own; 3 refills a stage one block
// early, the planted fault). With `combine`, the combine follows as the
// attention grid's programmatic dependent, as the operators launch it (its
// own wait, or the planted one without). -1 when the kernel does not serve
// the cache.
template <typename Element, int kRefillAfter>
int launch_pipelined(const Brisk_fwd_mla_params& params, bool causal, int num_query_blocks, int combine) {
  using Ring = brisk::StageRing<2, kRefillAfter>;
  brisk::PipelinedAttentionParams pipelined;
  if (!brisk::pipelined_record<Element>(params, &pipelined)) return -1;
  auto kernel = causal ? brisk::pipelined_attention_kernel<Element, true, Ring>
                       : brisk::pipelined_attention_kernel<Element, false, Ring>;
  constexpr int kShared = brisk::kPipelinedSharedBytes<Element>;
  cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kShared);
  void* args[] = {&pipelined};
  cudaLaunchKernel(kernel, dim3(num_query_blocks, params.num_heads, params.num_sm_parts),
                   dim3(brisk::kPipelinedThreads), args, kShared, nullptr);
  // The schedules of these tests split a sequence into at most 32 pieces.
  if (combine == kDependentCombine) launch_combine<Element, 32>(pipelined.attention, nullptr);
  if (combine == kCombineReadingEarly) launch_combine<Element, 32, attention_harness::WithoutWaiting>(pipelined.attention, nullptr);
  int error = cudaGetLastError();
  if (error == cudaSuccess) error = cudaDeviceSynchronize();
  return error;
}

template <typename Element>
int launch_design(const Brisk_fwd_mla_params& params, bool causal, int num_query_blocks, int design, int combine) {
  if (design == 0) return combine == kNoCombine ? launch<Element>(params, causal, num_query_blocks) : -1;
  if (design == 2) return launch_pipelined<Element, 2>(params, causal, num_query_blocks, combine);
  if (design == 3) return launch_pipelined<Element, 3>(params, causal, num_query_blocks, combine);
  return cudaErrorInvalidValue;
}

// q: (b, seqlen_q, num_heads, 576) regrouped; kcache: (pages, 64, num_heads_k, 576);
// out: (b, seqlen_q, num_heads, 512); lse: (b, num_heads, seqlen_q); accumulators
// (b + parts, num_heads, seqlen_q[, 512]).
int run_attention(torch::Tensor q, torch::Tensor kcache, torch::Tensor seqlens_k, torch::Tensor block_table,
                  torch::Tensor metadata, torch::Tensor num_splits, torch::Tensor out, torch::Tensor lse,
                  torch::Tensor lse_accum, torch::Tensor out_accum, int64_t num_groups, int64_t head_ratio,
                  double softmax_scale, bool causal, int64_t design, int64_t combine) {
  // The operators' own record filling; the kernel's heads here are the rows'
  // heads of the folded query (q is already regrouped).
  const int kernel_heads = int(q.size(2));
  const brisk::AttentionCall call{q,
                                  kcache,
                                  kcache,
                                  int(q.size(0)),
                                  int(q.size(1)) / int(num_groups),
                                  kernel_heads * int(num_groups),
                                  int(q.size(3)),
                                  512,
                                  kernel_heads,
                                  int(num_groups),
                                  int(q.size(1)),
                                  causal};
  Brisk_fwd_mla_params p = brisk::attention_record(call, seqlens_k, block_table, softmax_scale);
  p.head_ratio = int(head_ratio);  // kernel heads per key/value head: the harness's own knob
  brisk::set_outputs(p, out.data_ptr(), out.stride(0), out.stride(-3), out.stride(-2), lse.data_ptr<float>());
  brisk::set_schedule(p, metadata, num_splits);
  brisk::set_accumulators(p, lse_accum.data_ptr<float>(), out_accum.data_ptr<float>());
  const int query_blocks = (p.seqlen_q + 63) / 64;
  if (q.scalar_type() == torch::kBFloat16) return launch_design<cutlass::bfloat16_t>(p, causal, query_blocks, int(design), int(combine));
  return launch_design<cutlass::half_t>(p, causal, query_blocks, int(design), int(combine));
}

void set_schedule(int workers, uint64_t seed) {
  brisk_sim::set_worker_threads(workers);
  brisk_sim::set_schedule_seed(seed);
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  // design: 0 the current kernel, 2 the pipelined one, 3 the pipelined one
  // refilling a stage one block early. combine: 0 none, 1 the combine as the
  // pipelined grid's dependent, 2 that combine reading before its wait.
  m.def("run_attention", &run_attention, pybind11::arg("q"), pybind11::arg("kcache"), pybind11::arg("seqlens_k"),
        pybind11::arg("block_table"), pybind11::arg("metadata"), pybind11::arg("num_splits"), pybind11::arg("out"),
        pybind11::arg("lse"), pybind11::arg("lse_accum"), pybind11::arg("out_accum"), pybind11::arg("num_groups"),
        pybind11::arg("head_ratio"), pybind11::arg("softmax_scale"), pybind11::arg("causal"),
        pybind11::arg("design") = 0, pybind11::arg("combine") = 0);
  m.def("last_launch_dependency", [] {
    const brisk_sim::LaunchDependency d = brisk_sim::last_launch_dependency();
    return pybind11::make_tuple(d.programmatic, d.has_primary, d.primary_ctas, d.primary_ctas_triggered);
  });
  m.def("set_schedule", &set_schedule);
  m.def("reset", [] { cudaDeviceReset(); });
}
