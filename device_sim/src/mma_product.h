// The arithmetic of one m64nNk16 warpgroup MMA on float operands
// (mma_product.cpp), apart from how the operands reach it.
#pragma once

#include <string>

namespace brisk_sim {

// How the host forms the product: the plain loop, or the same loop over
// eight (AVX2) or sixteen (AVX-512) output columns at a time. Every path
// gives the same bits.
enum class MmaProductPath { scalar, avx2, avx512 };

// D = A x B + D for A 64 x 16, B 16 x n, D 64 x n, all row-major floats, n a
// multiple of 64. Each element of D is the float sum
//   (((d + a0 b0) + a1 b1) + ...) + a15 b15
// with every product and every sum rounded to float: the order in which the
// simulator has always accumulated, never fused into a multiply-add; a NaN
// element is the GPU's one float NaN, 0x7fffffff.
void mma_product(const float* a, const float* b, float* d, int n);
void mma_product(const float* a, const float* b, float* d, int n, MmaProductPath path);

// The path mma_product takes: the widest the host supports, unless set.
MmaProductPath mma_product_path();
// Refuses (returns false) a path the host cannot run.
bool set_mma_product_path(MmaProductPath path);
bool host_supports(MmaProductPath path);
const char* mma_product_path_name(MmaProductPath path);

}  // namespace brisk_sim
