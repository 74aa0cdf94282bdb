// The CUDA runtime and kernel language for both builds: the toolkit's for the
// GPU build, the device simulator's for the simulated build (compiled by the
// host compiler with BRISK_SIMULATED defined). Kernel and launcher sources
// include this header and are otherwise the same in both builds.
#pragma once

#if defined(BRISK_SIMULATED)
#include <brisk_sim/cuda_runtime.h>
#else
#include <cuda_runtime.h>
#endif
