// The host operators, as the operator registry binds them.
#pragma once

#include <ATen/ATen.h>

#include <vector>

// Returns [tile_scheduler_metadata (num_sm_parts, 8), num_splits (batch_size + 1)],
// both int32 on the device of seqlens_k, valid in stream order.
std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);
