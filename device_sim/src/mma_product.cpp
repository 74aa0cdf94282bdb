// The float arithmetic of a warpgroup MMA. The PTX ISA leaves the order in
// which wgmma sums its products open; the simulator fixes one (see
// mma_product.h) so that results are reproducible, and every host path here
// keeps it element by element: the vector paths only work on several output
// columns at once, with k outermost per column as in the plain loop.
//
// A multiply-add fused into one rounding would change the bits. The plain
// loop is compiled for the baseline x86-64 target, which has no fused
// instruction; the vector paths are compiled for targets that do (AVX-512F
// has its own), so each product passes through an empty asm statement that
// the compiler cannot see through and therefore cannot fuse with the sum.
//
// Which NaN an x86 operation returns depends on the order of its operands,
// which the compiler picks freely for a commutative sum or product. The GPU
// has a single float NaN, 0x7fffffff; every path writes that for a NaN
// result (the vector paths as they store), so results agree bit for bit,
// NaNs included.
#include "mma_product.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define BRISK_SIM_X86_VECTOR_PATHS 1
#endif

namespace brisk_sim {

namespace {

constexpr uint32_t kCanonicalNan = 0x7fffffffu;

void product_scalar(const float* a, const float* b, float* d, int n) {
  for (int m = 0; m < 64; ++m) {
    float* row = d + size_t(m) * n;
    for (int k = 0; k < 16; ++k) {
      const float am = a[m * 16 + k];
      const float* bk = b + size_t(k) * n;
      for (int j = 0; j < n; ++j) row[j] += am * bk[j];
    }
  }
}

#if BRISK_SIM_X86_VECTOR_PATHS

// 64 columns of a row at a time: 8 registers of 8, resp. 4 of 16 floats.
__attribute__((target("avx2"))) inline __m256 unfused_product_8(__m256 x, __m256 y) {
  __m256 p = _mm256_mul_ps(x, y);
  asm("" : "+x"(p));
  return p;
}

__attribute__((target("avx2"))) void product_avx2(const float* a, const float* b, float* d, int n) {
  for (int m = 0; m < 64; ++m) {
    float* row = d + size_t(m) * n;
    for (int j = 0; j < n; j += 64) {
      __m256 acc[8];
      for (int i = 0; i < 8; ++i) acc[i] = _mm256_loadu_ps(row + j + 8 * i);
      for (int k = 0; k < 16; ++k) {
        const __m256 am = _mm256_set1_ps(a[m * 16 + k]);
        const float* bk = b + size_t(k) * n + j;
        for (int i = 0; i < 8; ++i) acc[i] = _mm256_add_ps(acc[i], unfused_product_8(am, _mm256_loadu_ps(bk + 8 * i)));
      }
      const __m256 nan = _mm256_castsi256_ps(_mm256_set1_epi32(int(kCanonicalNan)));
      for (int i = 0; i < 8; ++i)
        _mm256_storeu_ps(row + j + 8 * i, _mm256_blendv_ps(acc[i], nan, _mm256_cmp_ps(acc[i], acc[i], _CMP_UNORD_Q)));
    }
  }
}

__attribute__((target("avx512f"))) inline __m512 unfused_product_16(__m512 x, __m512 y) {
  __m512 p = _mm512_mul_ps(x, y);
  asm("" : "+v"(p));
  return p;
}

__attribute__((target("avx512f"))) void product_avx512(const float* a, const float* b, float* d, int n) {
  for (int m = 0; m < 64; ++m) {
    float* row = d + size_t(m) * n;
    for (int j = 0; j < n; j += 64) {
      __m512 acc[4];
      for (int i = 0; i < 4; ++i) acc[i] = _mm512_loadu_ps(row + j + 16 * i);
      for (int k = 0; k < 16; ++k) {
        const __m512 am = _mm512_set1_ps(a[m * 16 + k]);
        const float* bk = b + size_t(k) * n + j;
        for (int i = 0; i < 4; ++i)
          acc[i] = _mm512_add_ps(acc[i], unfused_product_16(am, _mm512_loadu_ps(bk + 16 * i)));
      }
      const __m512 nan = _mm512_castsi512_ps(_mm512_set1_epi32(int(kCanonicalNan)));
      for (int i = 0; i < 4; ++i)
        _mm512_storeu_ps(row + j + 16 * i, _mm512_mask_mov_ps(acc[i], _mm512_cmp_ps_mask(acc[i], acc[i], _CMP_UNORD_Q), nan));
    }
  }
}

#endif

void canonicalise_nans(float* d, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t word;
    std::memcpy(&word, &d[i], 4);
    if ((word & 0x7fffffffu) > 0x7f800000u) word = kCanonicalNan;
    std::memcpy(&d[i], &word, 4);
  }
}

MmaProductPath widest_supported() {
  if (host_supports(MmaProductPath::avx512)) return MmaProductPath::avx512;
  if (host_supports(MmaProductPath::avx2)) return MmaProductPath::avx2;
  return MmaProductPath::scalar;
}

std::atomic<MmaProductPath> chosen{widest_supported()};

}  // namespace

bool host_supports(MmaProductPath path) {
  switch (path) {
    case MmaProductPath::scalar:
      return true;
#if BRISK_SIM_X86_VECTOR_PATHS
    case MmaProductPath::avx2:
      return __builtin_cpu_supports("avx2");
    case MmaProductPath::avx512:
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

const char* mma_product_path_name(MmaProductPath path) {
  switch (path) {
    case MmaProductPath::avx2:
      return "avx2";
    case MmaProductPath::avx512:
      return "avx512";
    default:
      return "scalar";
  }
}

MmaProductPath mma_product_path() { return chosen.load(std::memory_order_relaxed); }

bool set_mma_product_path(MmaProductPath path) {
  if (!host_supports(path)) return false;
  chosen = path;
  return true;
}

void mma_product(const float* a, const float* b, float* d, int n, MmaProductPath path) {
  switch (path) {
#if BRISK_SIM_X86_VECTOR_PATHS
    case MmaProductPath::avx512:
      return product_avx512(a, b, d, n);
    case MmaProductPath::avx2:
      return product_avx2(a, b, d, n);
#endif
    default:
      product_scalar(a, b, d, n);
      canonicalise_nans(d, 64 * size_t(n));
  }
}

void mma_product(const float* a, const float* b, float* d, int n) { mma_product(a, b, d, n, mma_product_path()); }

}  // namespace brisk_sim
