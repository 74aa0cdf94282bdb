// The arithmetic of one m64nNk16 warpgroup MMA on float operands
// (mma_product.cpp), apart from how the operands reach it.
//
// The product is formed straight in the threads' accumulator registers: no
// row-major copy of D is made. Thread t of the warpgroup holds rows
// r = 16(t/32) + (t%32)/4 and r + 8, and in every group q of 8 columns the
// columns c = 8q + 2(t%4) and c + 1, its registers 4q..4q+3 being (r, c),
// (r, c+1), (r+8, c), (r+8, c+1) (accumulator_coordinate in sm90.h). So
// register 4q + 2h + e of thread t needs row r + 8h of A and column
// 8q + 2(t%4) + e of B, and the operands are laid out in that order: the
// four threads of a quad (same t/4) share their A rows, the 32 threads of a
// column class (same t%4) their B columns, and each thread's registers are
// one contiguous run of element-wise products.
#pragma once

#include <string>

namespace brisk_sim {

// How the host forms the product: the plain loop, or the same loop over
// eight (AVX2) or sixteen (AVX-512) registers at a time. Every path gives
// the same bits.
enum class MmaProductPath { scalar, avx2, avx512 };

struct MmaFragmentOperands {
  // a[t/4][k] = (A[r][k], A[r][k], A[r+8][k], A[r+8][k]): the multiplier of
  // registers 4q..4q+3 of thread t at step k, for every q.
  alignas(64) float a[32][16][4];
  // b[t%4][k][4q + 2h + e] = B[k][8q + 2(t%4) + e], for h = 0 and 1.
  alignas(64) float b[4][16][128];
};

// Where element (m, k) of A goes in MmaFragmentOperands::a, as a float
// index: it fills this float and the next.
inline int a_fragment_slot(int m, int k) { return ((8 * (m / 16) + m % 8) * 16 + k) * 4 + 2 * ((m / 8) % 2); }
// Where element (k, j) of B goes in MmaFragmentOperands::b: this float and
// the one two further.
inline int b_fragment_slot(int k, int j) { return (((j / 2) % 4) * 16 + k) * 128 + 4 * (j / 8) + j % 2; }

// D = A x B (+ D if `accumulate`) for A 64 x 16, B 16 x n, n 64 or 256,
// D held as thread t's n/2 registers at d[t]. Each element of D is the
// float sum
//   (((d + a0 b0) + a1 b1) + ...) + a15 b15     (d = +0 without accumulate)
// with every product and every sum rounded to float: the order in which the
// simulator has always accumulated, never fused into a multiply-add; a NaN
// element is the GPU's one float NaN, 0x7fffffff.
void mma_product(const MmaFragmentOperands& operands, float* const* d, int n, bool accumulate,
                 MmaProductPath path);

// The same for row-major A (64 x 16), B (16 x n) and D (64 x n), through the
// threads' layout: what the tests compare against their own sums.
void mma_product(const float* a, const float* b, float* d, int n, MmaProductPath path);

// The path the simulated wgmma takes: the widest the host supports, unless set.
MmaProductPath mma_product_path();
// Refuses (returns false) a path the host cannot run.
bool set_mma_product_path(MmaProductPath path);
bool host_supports(MmaProductPath path);
const char* mma_product_path_name(MmaProductPath path);

}  // namespace brisk_sim
