// The FP8-cache attention path as templates: its attention kernel
// (attention_kernel_fp8.h) and the launch, which queues the 16-bit path's
// combine kernel after it.
#pragma once

#include "attention_kernel_fp8.h"
#include "brisk_fwd_mla_kernel.h"
#include "fp8_cache_params.h"

namespace brisk {

template <typename Element>
using MlaFp8SharedStorage = SharedStorageMLAFp8<MlaKernelTraits<Element>>;

static_assert(sizeof(MlaFp8SharedStorage<cutlass::bfloat16_t>) == 231424);
static_assert(offsetof(MlaFp8SharedStorage<cutlass::bfloat16_t>, key_scale) == 230400);

}  // namespace brisk

template <typename T>
void run_mha_fwd_splitkv_mla_fp8(Brisk_fwd_mla_fp8_params& params, cudaStream_t stream) {
  BRISK_HOST_ASSERT(params.d_qk == 576 && params.d_v == 512);
  BRISK_HOST_ASSERT(params.k_ptr == params.v_ptr);  // values are read through the key cache
  using Kernel_traits = brisk::MlaKernelTraits<T>;
  using SharedStorage = brisk::MlaFp8SharedStorage<T>;
  auto kernel = params.is_causal ? &brisk::brisk_fwd_splitkv_mla_fp8_kernel<Kernel_traits, true, SharedStorage>
                                 : &brisk::brisk_fwd_splitkv_mla_fp8_kernel<Kernel_traits, false, SharedStorage>;
  launch_attention_kernel<Kernel_traits, SharedStorage>(kernel, params, stream);
  launch_split_combine<T>(params, stream);
}
