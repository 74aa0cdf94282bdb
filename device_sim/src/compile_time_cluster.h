// Compile-time cluster dimensions of a kernel (compile_time_cluster.cpp).
#pragma once

#include <cuda_runtime_api.h>

namespace brisk_sim {

enum class DeclaredCluster { none, declared, unreadable };

// Whether `function` was declared with BRISK_CLUSTER_DIMS (platform/cluster_dims.h),
// and its dimensions then; cached per kernel.
DeclaredCluster compile_time_cluster_dims(const void* function, dim3& dims);

}  // namespace brisk_sim
