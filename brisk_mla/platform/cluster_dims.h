// BRISK_CLUSTER_DIMS(x, y, z): a kernel's compile-time cluster dimensions,
// written where CUDA C++ puts __cluster_dims__:
//
//   __global__ void __launch_bounds__(128) BRISK_CLUSTER_DIMS(2, 1, 1) k(const __grid_constant__ P p);
//
// Such a kernel always runs as clusters of x * y * z CTAs, also when launched
// by cudaLaunchKernel or <<<>>>; a cluster-dimension launch attribute may not
// differ from it (CUDA C++ Programming Guide, "Thread Block Clusters").
// GPU build: __cluster_dims__ itself, which nvcc records in the kernel's
// metadata for the driver. Simulated build: the kernel's code goes into a
// section named after the dimensions, which the simulator reads at launch
// (device_sim/src/compile_time_cluster.cpp). The dimensions are integer
// literals, as the section name is spelt from their text.
#pragma once

#if defined(BRISK_SIMULATED)
#define BRISK_CLUSTER_DIMS(x, y, z) __attribute__((section("brisk_cluster_dims_" #x "_" #y "_" #z)))
#else
#define BRISK_CLUSTER_DIMS(x, y, z) __cluster_dims__(x, y, z)
#endif
