// What every test-kernel source shares: the kernel language (the library's
// own platform header, so the kernels are written as the library's are) and
// a launcher for kernels that take one parameter struct.
#pragma once

#include <algorithm>
#include <vector>

#include "brisk_mla/platform/device_runtime.h"
#include "selftest.h"

namespace sim_selftest {

inline dim3 to_dim3(const Dim3& d) { return dim3(d[0], d[1], d[2]); }

template <typename Params>
int launch(void (*kernel)(Params), Dim3 grid, Dim3 block, size_t dynamic_shared_bytes,
           Params params) {
  void* args[] = {&params};
  return cudaLaunchKernel(kernel, to_dim3(grid), to_dim3(block), args, dynamic_shared_bytes,
                          nullptr);
}

constexpr unsigned kFullMask = 0xffffffffu;

inline unsigned lane_id() { return threadIdx.x % warpSize; }

}  // namespace sim_selftest
