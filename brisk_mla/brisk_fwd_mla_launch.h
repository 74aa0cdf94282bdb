// The launch entry as host code sees it; brisk_fwd_mla_bf16_sm90.cu and
// brisk_fwd_mla_fp16_sm90.cu instantiate it.
#pragma once

#include "brisk_mla_params.h"
#include "platform/device_runtime.h"

namespace cutlass {
struct bfloat16_t;
struct half_t;
}  // namespace cutlass

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Brisk_fwd_mla_params& params, cudaStream_t stream);

extern template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(Brisk_fwd_mla_params&, cudaStream_t);
extern template void run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(Brisk_fwd_mla_params&, cudaStream_t);
