// The score side of a key block: S = Q K^T, masking, online softmax in the
// log2 domain, and the hand-over of P and the rescale factors.
#pragma once

#include <cmath>
#include <cstdint>

#include "attention/accumulator_layout.h"
#include "attention/attention_tiles.h"
#include "attention/kernel_traits.h"
#include "attention/rescale_threshold.h"
#include "platform/sm90_primitives.h"

namespace brisk {

constexpr unsigned kFullWarpMask = 0xffffffffu;

// Running softmax statistics of the two rows a thread owns (r and r + 8).
struct RowStatistics {
  float max[2];  // reference maximum of the raw scores (rescale_threshold.h)
  float sum[2];  // sum of probabilities relative to it over the thread's own columns
};

template <typename Element>
__device__ __forceinline__ void compute_scores(uint32_t q_tile, uint32_t k_tile, float (&s)[32]) {
  constexpr int kSteps = 576 / 16;
  sm90::warpgroup_fence();
  for (int step = 0; step < kSteps; ++step)
    sm90::mma_64x64x16_ss<Element, sm90::Major::K, sm90::Major::K>(
        score_operand_descriptor(q_tile, step), score_operand_descriptor(k_tile, step), s, step > 0);
  sm90::warpgroup_commit();
  sm90::warpgroup_wait<0>();
}

// Hides column c of row i (0: r, 1: r + 8) when c > visible_last[i], the
// last visible key of that row inside this block.
__device__ __forceinline__ void mask_scores(float (&s)[32], const int (&visible_last)[2], int lane) {
  for (int reg = 0; reg < 32; ++reg)
    if (fragment_col(reg, lane) > visible_last[fragment_row(reg)]) s[reg] = -INFINITY;
}

// Turns the block's scores into probabilities relative to the row's
// reference (rescale_threshold.h: a stale maximum, raised only past
// threshold_log2), updates the statistics and returns the factor by which
// each row's output must be rescaled (exactly 1 while the reference stays).
__device__ __forceinline__ void online_softmax(float (&s)[32], RowStatistics& stats, bool first_block,
                                               float scale_log2, float threshold_log2, float (&alpha)[2]) {
  float block_max[2] = {-INFINITY, -INFINITY};
  for (int reg = 0; reg < 32; ++reg) block_max[fragment_row(reg)] = fmaxf(block_max[fragment_row(reg)], s[reg]);
  float reference[2];
  for (int i = 0; i < 2; ++i) {  // the four threads of a quad share a row
    block_max[i] = fmaxf(block_max[i], __shfl_xor_sync(kFullWarpMask, block_max[i], 2));
    block_max[i] = fmaxf(block_max[i], __shfl_xor_sync(kFullWarpMask, block_max[i], 1));
    reference[i] = raised_reference(first_block ? -INFINITY : stats.max[i], block_max[i], scale_log2, threshold_log2);
  }
  float scaled_max[2];
  for (int i = 0; i < 2; ++i) scaled_max[i] = reference[i] == -INFINITY ? 0.f : reference[i] * scale_log2;
  for (int reg = 0; reg < 32; ++reg) s[reg] = exp2f(fmaf(s[reg], scale_log2, -scaled_max[fragment_row(reg)]));

  for (int i = 0; i < 2; ++i) {
    float row_sum_start;
    // Factors of exactly 1 let rescale_output skip its multiplies: a kept
    // reference gives exp2f(0).
    if (first_block) {
      alpha[i] = 1.f;  // the output is still zero: any factor leaves it
      row_sum_start = 0.f;
    } else {
      // A row that has seen no visible key yet keeps max -inf; its output and
      // sum are zero, so any finite factor is right, and -inf - -inf is not.
      alpha[i] = stats.max[i] == -INFINITY ? 1.f : exp2f((stats.max[i] - reference[i]) * scale_log2);
      row_sum_start = stats.sum[i];
    }
    stats.max[i] = reference[i];
    float sum = 0.f;
    bool started = false;
    for (int reg = 0; reg < 32; ++reg) {
      if (fragment_row(reg) != i) continue;
      if (!started && !first_block) {
        sum = fmaf(alpha[i], row_sum_start, s[reg]);
      } else {
        sum += s[reg];
      }
      started = true;
    }
    stats.sum[i] = sum;
  }
}

template <typename Element>
__device__ __forceinline__ uint32_t pack_pair(float lo, float hi) {
  return uint32_t(Element(lo).raw()) | (uint32_t(Element(hi).raw()) << 16);
}

// P in fragment order: slot j (columns 8j..8j+7) of thread t at byte
// 1024 j + 8 t holds (r, c), (r, c+1), (r+8, c), (r+8, c+1). The pairs are
// also the A-fragment registers of the value product: key step k takes
// slots 2k and 2k + 1.
template <typename Element>
__device__ __forceinline__ void pack_probabilities(const float (&p)[32], uint32_t (&packed)[16]) {
  for (int j = 0; j < 8; ++j) {
    packed[2 * j] = pack_pair<Element>(p[4 * j], p[4 * j + 1]);
    packed[2 * j + 1] = pack_pair<Element>(p[4 * j + 2], p[4 * j + 3]);
  }
}

__device__ __forceinline__ void store_probability_tile(unsigned char* tile, const uint32_t (&packed)[16], int t) {
  for (int j = 0; j < 8; ++j)
    *reinterpret_cast<uint2*>(tile + 1024 * j + 8 * t) = make_uint2(packed[2 * j], packed[2 * j + 1]);
}

__device__ __forceinline__ void load_probability_tile(const unsigned char* tile, uint32_t (&packed)[16], int t) {
  for (int j = 0; j < 8; ++j) {
    const uint2 pair = *reinterpret_cast<const uint2*>(tile + 1024 * j + 8 * t);
    packed[2 * j] = pair.x;
    packed[2 * j + 1] = pair.y;
  }
}

// A factor of exactly 1 (the row's maximum did not change) leaves o as it
// is, so the multiplies are skipped; a warp issues them only when one of its
// lanes has another factor.
__device__ __forceinline__ void rescale_output(float (&o)[128], const float (&alpha)[2]) {
  if (alpha[0] == 1.f && alpha[1] == 1.f) return;
  for (int reg = 0; reg < 128; ++reg) o[reg] *= alpha[fragment_row(reg)];
}

// O += P V over the block's 64 keys: 4 steps of 16 keys, V read from the
// key tile along the output channels starting at slab `first_slab`. Issued
// and committed only: until the wait, o and packed belong to the MMA.
template <typename Element>
__device__ __forceinline__ void issue_value_product(uint32_t k_tile, int first_slab, const uint32_t (&packed)[16],
                                                    float (&o)[128]) {
  sm90::warpgroup_fence();
  for (int step = 0; step < 4; ++step) {
    // The A registers are the packed pairs themselves: they must keep their
    // values until the wait, which a copy local to the step would not.
    const uint32_t(&a)[4] = *reinterpret_cast<const uint32_t(*)[4]>(&packed[4 * step]);
    sm90::mma_64x256x16_rs<Element, sm90::Major::MN>(a, value_operand_descriptor(k_tile, first_slab, step), o,
                                                     true);
  }
  sm90::warpgroup_commit();
}

template <typename Element>
__device__ __forceinline__ void multiply_values(uint32_t k_tile, int first_slab, const uint32_t (&packed)[16],
                                                float (&o)[128]) {
  issue_value_product<Element>(k_tile, first_slab, packed, o);
  sm90::warpgroup_wait<0>();
}

}  // namespace brisk
