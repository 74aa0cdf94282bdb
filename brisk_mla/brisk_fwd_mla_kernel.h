// The attention path's kernels as templates: the split-KV attention kernel
// (attention_kernel.h and the phases it includes).
#pragma once

#include "attention_kernel.h"
#include "kernel_traits.h"

namespace brisk {

template <typename Element>
using MlaKernelTraits = Brisk_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;

template <typename Element, bool Is_causal>
constexpr auto attention_kernel =
    &brisk_fwd_splitkv_mla_kernel<MlaKernelTraits<Element>, Is_causal, SharedStorageMLA<MlaKernelTraits<Element>>>;

static_assert(sizeof(SharedStorageMLA<MlaKernelTraits<cutlass::bfloat16_t>>) == 230400);
static_assert(offsetof(SharedStorageMLA<MlaKernelTraits<cutlass::bfloat16_t>>, k) == 73728);
static_assert(offsetof(SharedStorageMLA<MlaKernelTraits<cutlass::bfloat16_t>>, p) == 221184);
static_assert(offsetof(SharedStorageMLA<MlaKernelTraits<cutlass::bfloat16_t>>, rescale) == 229376);

}  // namespace brisk
