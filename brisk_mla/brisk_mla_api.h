// The host operators, as the operator registry binds them, and the steps the
// attention operators of both namespaces are made of.
#pragma once

#include <ATen/ATen.h>

#include <optional>
#include <vector>

#include "brisk_mla_params.h"

// Returns [tile_scheduler_metadata (num_sm_parts, 8), num_splits (batch_size + 1)],
// both int32 on the device of seqlens_k, valid in stream order.
std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);

// Attention of the query rows against the paged cache over that schedule;
// returns [output (b, s, H, head_size_v), log-sum-exp (b, H, s) float32].
std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                                            const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits);

namespace brisk {

// An attention call whose inputs passed their checks, with the query heads
// that share a key/value head folded into rows: row r of a sequence is
// position r / num_groups of head kv * num_groups + r % num_groups.
struct AttentionCall {
  at::Tensor q;       // (batch_size, seqlen_q, num_heads_k, head_size): a view of the caller's query where one exists
  at::Tensor kcache;  // (num_blocks, page_block_size, num_heads_k, head_size)
  at::Tensor vcache;  // (num_blocks, page_block_size, num_heads_k, head_size_v)
  int batch_size;
  int seqlen_q_ori;   // query positions
  int num_heads_ori;  // query heads
  int head_size;
  int head_size_v;
  int num_heads_k;
  int num_groups;  // query heads per key/value head
  int seqlen_q;    // rows per sequence and key/value head: seqlen_q_ori * num_groups
  bool is_causal;
};

// The device, the inputs' element types, devices, strides and shapes, and
// the key counts, in the registered operator's order and with its messages.
// A cache of another element type than the query's (the FP8 cache) passes
// `cache_of_query_dtype` false, having checked its element type itself.
AttentionCall check_attention_inputs(const at::Tensor& q, const at::Tensor& kcache,
                                     const std::optional<at::Tensor>& vcache_, int64_t head_size_v,
                                     const at::Tensor& seqlens_k, const at::Tensor& block_table, bool is_causal_,
                                     bool cache_of_query_dtype = true);

// The schedule and its split prefix, for a batch of batch_size.
void check_schedule(const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits, int batch_size);

// The record's fields that come from the inputs; outputs, schedule and
// accumulators are set by the three setters below.
Brisk_fwd_mla_params attention_record(const AttentionCall& call, const at::Tensor& seqlens_k,
                                      const at::Tensor& block_table, double softmax_scale);

// Where the kernels write the output rows: o_ptr and the batch, row and head
// strides of the regrouped rows, in elements; and the log-sum-exp, dense
// (batch_size, num_heads_k, seqlen_q).
void set_outputs(Brisk_fwd_mla_params& params, void* out, int64_t batch_stride, int64_t row_stride,
                 int64_t head_stride, float* softmax_lse);

void set_schedule(Brisk_fwd_mla_params& params, const at::Tensor& tile_scheduler_metadata,
                  const at::Tensor& num_splits);

// Split accumulators: batch_size + num_sm_parts slots of
// (num_heads_k, seqlen_q) log-sum-exps and (num_heads_k, seqlen_q, head_size_v) rows.
int64_t split_slot_rows(const Brisk_fwd_mla_params& params);
void set_accumulators(Brisk_fwd_mla_params& params, float* softmax_lse_accum, float* out_accum);

// The head size and element type the kernels are built for, then the launch
// on the current stream.
void launch_attention(Brisk_fwd_mla_params& params, caffe2::TypeMeta q_dtype, int head_size);

}  // namespace brisk
