// Launches the attention kernel alone on the simulator, with the parameter
// record filled from tensors, so tests can read every output and every
// accumulator slot directly.
#include <torch/extension.h>

#include <brisk_sim/cuda_runtime.h>

#include "brisk_fwd_mla_kernel.h"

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

// q: (b, seqlen_q, num_heads, 576) regrouped; kcache: (pages, 64, num_heads_k, 576);
// out: (b, seqlen_q, num_heads, 512); lse: (b, num_heads, seqlen_q); accumulators
// (b + parts, num_heads, seqlen_q[, 512]).
int run_attention(torch::Tensor q, torch::Tensor kcache, torch::Tensor seqlens_k, torch::Tensor block_table,
                  torch::Tensor metadata, torch::Tensor num_splits, torch::Tensor out, torch::Tensor lse,
                  torch::Tensor lse_accum, torch::Tensor out_accum, int64_t num_groups, int64_t head_ratio,
                  double softmax_scale, bool causal) {
  Brisk_fwd_mla_params p{};
  p.batch_size = int(q.size(0));
  p.seqlen_q = int(q.size(1));
  p.d_qk = int(q.size(3));
  p.d_v = 512;
  p.num_heads = int(q.size(2));
  p.head_ratio = int(head_ratio);
  p.num_groups = int(num_groups);
  p.is_causal = causal;
  p.softmax_scale = float(softmax_scale);
  p.softmax_scale_log2 = float(softmax_scale * 1.4426950408889634);
  p.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  p.q_ptr = q.data_ptr();
  p.k_ptr = kcache.data_ptr();
  p.v_ptr = kcache.data_ptr();
  p.o_ptr = out.data_ptr();
  p.softmax_lse_ptr = lse.data_ptr<float>();
  p.q_batch_stride = q.stride(0);
  p.k_batch_stride = kcache.stride(0);
  p.v_batch_stride = kcache.stride(0);
  p.o_batch_stride = out.stride(0);
  p.q_row_stride = q.stride(-3);
  p.k_row_stride = kcache.stride(-3);
  p.v_row_stride = kcache.stride(-3);
  p.o_row_stride = out.stride(-3);
  p.q_head_stride = q.stride(-2);
  p.k_head_stride = kcache.stride(-2);
  p.v_head_stride = kcache.stride(-2);
  p.o_head_stride = out.stride(-2);
  p.block_table_ptr = block_table.data_ptr<int>();
  p.block_table_batch_stride = block_table.stride(0);
  p.page_block_size = int(kcache.size(1));
  p.tile_scheduler_metadata_ptr = metadata.data_ptr<int>();
  p.num_sm_parts = int(metadata.size(0));
  p.num_splits_ptr = num_splits.data_ptr<int>();
  p.softmax_lse_accum_ptr = lse_accum.data_ptr<float>();
  p.o_accum_ptr = out_accum.data_ptr<float>();
  const int query_blocks = (p.seqlen_q + 63) / 64;
  if (q.scalar_type() == torch::kBFloat16) return launch<cutlass::bfloat16_t>(p, causal, query_blocks);
  return launch<cutlass::half_t>(p, causal, query_blocks);
}

void set_schedule(int workers, uint64_t seed) {
  brisk_sim::set_worker_threads(workers);
  brisk_sim::set_schedule_seed(seed);
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("run_attention", &run_attention);
  m.def("set_schedule", &set_schedule);
  m.def("reset", [] { cudaDeviceReset(); });
}
