// extension/: the host operators of the module's second namespace
// (<module>_ext), which the package calls where the registered operators
// cannot serve: caller-owned out, softmax_lse and workspace, caches in pages
// of any supported size (this header), and the FP8 cache
// (brisk_mla_fp8_api.h). Each is the registered operator's checks and
// record steps (brisk_mla_api.h, attention_record.h) plus its own checks.
//
// Host operators of the module's second namespace (<module>_ext): the
// attention into buffers the caller owns.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "brisk_mla_api.h"
#include "brisk_mla_params.h"

namespace cutlass {
struct bfloat16_t;
struct half_t;
}  // namespace cutlass

// The attention of mha_fwd_kvcache_mla, written into the caller's out
// (b, s, H, head_size_v) and softmax_lse (b, H, s), with the split
// accumulators carved from `workspace` when given (else allocated). The
// cache may have pages of any power of two up to 256 keys. Allocates
// nothing when a workspace is given. Inputs the launch layer would meet by
// ending the process raise instead.
void mha_fwd_kvcache_mla_out(const at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache,
                             int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
                             double softmax_scale, bool is_causal, const at::Tensor& tile_scheduler_metadata,
                             const at::Tensor& num_splits, at::Tensor& out, at::Tensor& softmax_lse,
                             const std::optional<at::Tensor>& workspace);

// mha_fwd_kvcache_mla_out with the attention kernel's design named:
// "current" (the kernel of brisk_mla/attention/, any page size) or
// "pipelined" (attention_pipelined/, pages of 64, 128 or 256 keys; refused
// otherwise), for 16-bit caches. The registered operator picks the
// pipelined design where it serves; this one lets both be run on the same
// call (the GPU benchmark, the tests).
void mha_fwd_kvcache_mla_design_out(const at::Tensor& q, const at::Tensor& kcache,
                                    const std::optional<at::Tensor>& vcache, int64_t head_size_v,
                                    const at::Tensor& seqlens_k, const at::Tensor& block_table, double softmax_scale,
                                    bool is_causal, const at::Tensor& tile_scheduler_metadata,
                                    const at::Tensor& num_splits, at::Tensor& out, at::Tensor& softmax_lse,
                                    const std::optional<at::Tensor>& workspace, c10::string_view design);

namespace brisk {

// The steps after the inputs' own checks that every attention into caller
// buffers shares: the schedule, the launch limits, out, softmax_lse and the
// workspace are checked (errors naming them), the record is completed and
// `launch` runs it with the launch's memory declared: the call's tensors and
// `format_memory`, what a cache format reads beside them (undefined: none).
void attention_into_caller_buffers(const AttentionCall& call, const at::Tensor& seqlens_k,
                                   const at::Tensor& block_table, double softmax_scale,
                                   const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                   at::Tensor& out, at::Tensor& softmax_lse, const std::optional<at::Tensor>& workspace,
                                   at::ArrayRef<at::Tensor> format_memory,
                                   const std::function<void(Brisk_fwd_mla_params&)>& launch);

// An attention sink's data: float32, contiguous (heads,), on q's device;
// nullptr without one.
const float* check_attn_sink(const std::optional<at::Tensor>& attn_sink, int64_t heads, const at::Tensor& q);

template <typename T>
struct ElementTag {
  using type = T;
};

// Calls launch(ElementTag<T>{}) with the kernels' element type of q's dtype
// (bfloat16 or float16, checked before).
template <typename Launch>
void for_query_type(const at::Tensor& q, Launch launch) {
  if (q.scalar_type() == at::kBFloat16)
    launch(ElementTag<cutlass::bfloat16_t>{});
  else
    launch(ElementTag<cutlass::half_t>{});
}

}  // namespace brisk
