// The float arithmetic of a warpgroup MMA. The PTX ISA leaves the order in
// which wgmma sums its products open; the simulator fixes one (see
// mma_product.h) so that results are reproducible, and every host path here
// keeps it element by element: the vector paths only work on several
// registers of a thread at once, with k outermost per register as in the
// plain loop.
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
#include <vector>

#include "brisk_sim/sm90.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define BRISK_SIM_X86_VECTOR_PATHS 1
#endif

namespace brisk_sim {

namespace {

constexpr uint32_t kCanonicalNan = 0x7fffffffu;

float canonical(float value) {
  uint32_t word;
  std::memcpy(&word, &value, 4);
  if ((word & 0x7fffffffu) > 0x7f800000u) word = kCanonicalNan;
  std::memcpy(&value, &word, 4);
  return value;
}

// One thread's `registers` accumulators; a and b are its rows of
// MmaFragmentOperands::a and ::b.
void thread_product_scalar(const float* a, const float* b, float* d, int registers, bool accumulate) {
  for (int i = 0; i < registers; ++i) {
    float sum = accumulate ? d[i] : 0.0f;
    for (int k = 0; k < 16; ++k) sum += a[4 * k + i % 4] * b[128 * k + i];
    d[i] = canonical(sum);
  }
}

#if BRISK_SIM_X86_VECTOR_PATHS

__attribute__((target("avx2"))) inline __m256 unfused_product_8(__m256 x, __m256 y) {
  __m256 p = _mm256_mul_ps(x, y);
  asm("" : "+x"(p));
  return p;
}

// `Vectors` x 8 registers from d on, held in vector registers over the 16 steps.
template <int Vectors>
__attribute__((target("avx2"))) void thread_product_avx2(const float* a, const float* b, float* d, bool accumulate) {
  __m256 acc[Vectors];
  for (int i = 0; i < Vectors; ++i) acc[i] = accumulate ? _mm256_loadu_ps(d + 8 * i) : _mm256_setzero_ps();
  for (int k = 0; k < 16; ++k) {
    const __m256 ak = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(a + 4 * k));  // the pattern twice
    const float* bk = b + 128 * k;
    for (int i = 0; i < Vectors; ++i) acc[i] = _mm256_add_ps(acc[i], unfused_product_8(ak, _mm256_load_ps(bk + 8 * i)));
  }
  const __m256 nan = _mm256_castsi256_ps(_mm256_set1_epi32(int(kCanonicalNan)));
  for (int i = 0; i < Vectors; ++i)
    _mm256_storeu_ps(d + 8 * i, _mm256_blendv_ps(acc[i], nan, _mm256_cmp_ps(acc[i], acc[i], _CMP_UNORD_Q)));
}

__attribute__((target("avx512f"))) inline __m512 unfused_product_16(__m512 x, __m512 y) {
  __m512 p = _mm512_mul_ps(x, y);
  asm("" : "+v"(p));
  return p;
}

template <int Vectors>
__attribute__((target("avx512f"))) void thread_product_avx512(const float* a, const float* b, float* d,
                                                              bool accumulate) {
  __m512 acc[Vectors];
  for (int i = 0; i < Vectors; ++i) acc[i] = accumulate ? _mm512_loadu_ps(d + 16 * i) : _mm512_setzero_ps();
  for (int k = 0; k < 16; ++k) {
    const __m512 ak = _mm512_maskz_broadcast_f32x4(0xffff, _mm_load_ps(a + 4 * k));  // the pattern four times
    const float* bk = b + 128 * k;
    for (int i = 0; i < Vectors; ++i)
      acc[i] = _mm512_add_ps(acc[i], unfused_product_16(ak, _mm512_load_ps(bk + 16 * i)));
  }
  const __m512 nan = _mm512_castsi512_ps(_mm512_set1_epi32(int(kCanonicalNan)));
  for (int i = 0; i < Vectors; ++i)
    _mm512_storeu_ps(d + 16 * i, _mm512_mask_mov_ps(acc[i], _mm512_cmp_ps_mask(acc[i], acc[i], _CMP_UNORD_Q), nan));
}

#endif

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

void mma_product(const MmaFragmentOperands& operands, float* const* d, int n, bool accumulate,
                 MmaProductPath path) {
  const bool wide = n == 256;
  for (int t = 0; t < 128; ++t) {
    const float* a = operands.a[t / 4][0];
    const float* b = operands.b[t % 4][0];
    float* registers = d[t];
    switch (path) {
#if BRISK_SIM_X86_VECTOR_PATHS
      case MmaProductPath::avx512:
        if (wide)
          thread_product_avx512<8>(a, b, registers, accumulate);
        else
          thread_product_avx512<2>(a, b, registers, accumulate);
        break;
      case MmaProductPath::avx2:
        if (wide) {  // two halves: sixteen accumulators would leave no register for B
          thread_product_avx2<8>(a, b, registers, accumulate);
          thread_product_avx2<8>(a + 0, b + 64, registers + 64, accumulate);
        } else {
          thread_product_avx2<4>(a, b, registers, accumulate);
        }
        break;
#endif
      default:
        thread_product_scalar(a, b, registers, n / 2, accumulate);
    }
  }
}

void mma_product(const float* a, const float* b, float* d, int n, MmaProductPath path) {
  thread_local MmaFragmentOperands operands;  // 40 KB: not on a fiber's stack
  thread_local std::vector<float> registers;
  for (int m = 0; m < 64; ++m)
    for (int k = 0; k < 16; ++k) {
      float* slot = &operands.a[0][0][0] + a_fragment_slot(m, k);
      slot[0] = slot[1] = a[m * 16 + k];
    }
  for (int k = 0; k < 16; ++k)
    for (int j = 0; j < n; ++j) {
      float* slot = &operands.b[0][0][0] + b_fragment_slot(k, j);
      slot[0] = slot[2] = b[k * n + j];
    }
  const int per_thread = n / 2;
  registers.resize(size_t(128) * per_thread);
  float* threads[128];
  for (int t = 0; t < 128; ++t) {
    threads[t] = registers.data() + t * per_thread;
    for (int r = 0; r < per_thread; ++r) {
      const MatrixCoordinate c = accumulator_coordinate(t, r);
      threads[t][r] = d[c.row * n + c.col];
    }
  }
  mma_product(operands, threads, n, /*accumulate=*/true, path);
  for (int t = 0; t < 128; ++t)
    for (int r = 0; r < per_thread; ++r) {
      const MatrixCoordinate c = accumulator_coordinate(t, r);
      d[c.row * n + c.col] = threads[t][r];
    }
}

}  // namespace brisk_sim
