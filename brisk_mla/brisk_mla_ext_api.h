// Host operators of the module's second namespace (<module>_ext): the
// attention into buffers the caller owns.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>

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

