// Launcher of the two-CTA stage ring (cluster_ring_kernels.cu), as the
// binding (cluster_binding.cpp) sees it: plain types only.
#pragma once

#include <cstdint>

namespace cluster_ring_kernels {

// One cluster of two CTAs, 256 threads each (warpgroup 0 consumes, thread 128
// of rank 0 produces). Round k loads the 64 x 64 bf16 box of `source` rows
// 64 k .. 64 k + 63 into stage k % 2 of both CTAs by one multicast; each
// CTA's warpgroup forms S = K K^T (64 x 64, four m64n64k16 MMAs reading the
// stage) and releases the stage to rank 0, locally or by remote arrive.
// out[(rank * rounds + k) * 4096 + 64 i + j] = S[i][j]. `source` holds
// 64 * rounds rows; `fault` names a planted fault (fault_code).
int ring(const void* source, int rounds, int fault, float* out);

int fault_code(const char* name);

}  // namespace cluster_ring_kernels
