// The eight attention kernel instances (64-key pages and pages of any size),
// referenced so that nvcc compiles them for sm_90a on their own (the launch
// layer instantiates them in the module).
#include "brisk_fwd_mla_kernel.h"

const void* attention_instances[] = {
    reinterpret_cast<const void*>(brisk::attention_kernel<cutlass::bfloat16_t, false>),
    reinterpret_cast<const void*>(brisk::attention_kernel<cutlass::bfloat16_t, true>),
    reinterpret_cast<const void*>(brisk::attention_kernel<cutlass::half_t, false>),
    reinterpret_cast<const void*>(brisk::attention_kernel<cutlass::half_t, true>),
    reinterpret_cast<const void*>(brisk::attention_kernel<cutlass::bfloat16_t, false, brisk::RowGatheredPages>),
    reinterpret_cast<const void*>(brisk::attention_kernel<cutlass::bfloat16_t, true, brisk::RowGatheredPages>),
    reinterpret_cast<const void*>(brisk::attention_kernel<cutlass::half_t, false, brisk::RowGatheredPages>),
    reinterpret_cast<const void*>(brisk::attention_kernel<cutlass::half_t, true, brisk::RowGatheredPages>),
};

// The launch layer with the combine kernel's instances.
template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(Brisk_fwd_mla_params&, cudaStream_t);
template void run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(Brisk_fwd_mla_params&, cudaStream_t);
