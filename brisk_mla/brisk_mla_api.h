// The host operators, as the operator registry binds them.
#pragma once

#include <ATen/ATen.h>

#include <optional>
#include <vector>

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
