// The pipelined score warpgroup's online softmax (docs/pipelined_attention.md,
// "Exponentials" and "The rescale threshold"). It keeps attention/'s
// statistics (RowStatistics: the reference maximum and the sum relative to
// it) and hand-over (alpha per row, 1 when the output keeps its scale), with
// two changes:
// - every exponential is one ex2.approx.ftz.f32: a probability below 2^-126
//   of its row's reference becomes 0, where exp2f would spend three more
//   instructions per call to keep it subnormal;
// - the reference is the stale maximum of rescale_threshold.h, raised only
//   when a block's scores pass it by more than kRescaleThresholdLog2 (the
//   probabilities then reach 2^8 instead of 1, and the output keeps its
//   scale in the blocks in between), the rule and threshold attention/'s
//   16-bit instances follow, so that both give the same bits.
#pragma once

#include <cmath>

#include "attention/accumulator_layout.h"
#include "attention/attention_softmax.h"
#include "attention/rescale_threshold.h"
#include "platform/sm90_primitives.h"

namespace brisk {

// The largest raw score of each of the thread's two rows in the block; the
// four threads of a quad share a row.
__device__ __forceinline__ void quad_row_max(const float (&s)[32], float (&row_max)[2]) {
  row_max[0] = row_max[1] = -INFINITY;
  for (int reg = 0; reg < 32; ++reg) row_max[fragment_row(reg)] = fmaxf(row_max[fragment_row(reg)], s[reg]);
  for (float& m : row_max)
    for (int lane_mask = 2; lane_mask > 0; lane_mask >>= 1) m = fmaxf(m, __shfl_xor_sync(kFullWarpMask, m, lane_mask));
}

// s becomes 2^(s scale_log2 - reference scale_log2); a row whose reference
// is -inf (every key masked so far) has only -inf scores, which become 0.
__device__ __forceinline__ void exponentiate_scores(float (&s)[32], const float (&reference)[2], float scale_log2) {
  float offset[2];  // reference x scale_log2, per row
  for (int i = 0; i < 2; ++i) offset[i] = reference[i] == -INFINITY ? 0.f : reference[i] * scale_log2;
  for (int reg = 0; reg < 32; ++reg)
    s[reg] = sm90::ex2_approx_ftz_f32(fmaf(s[reg], scale_log2, -offset[fragment_row(reg)]));
}

// Updates the statistics by the block's scores, turns them into
// probabilities relative to the new reference, and returns each row's
// factor for the output accumulated so far.
__device__ __forceinline__ void pipelined_online_softmax(float (&s)[32], RowStatistics& stats, bool first_block,
                                                         float scale_log2, float (&alpha)[2]) {
  float block_max[2];
  quad_row_max(s, block_max);
  float reference[2], prior_sum[2];
  for (int i = 0; i < 2; ++i) {
    const float running = first_block ? -INFINITY : stats.max[i];
    reference[i] = raised_reference(running, block_max[i], scale_log2, kRescaleThresholdLog2);
    // Nothing accumulated yet (no visible key): any factor is right and 1
    // skips the multiplies; -inf - -inf would be NaN. A kept reference gives
    // ex2(0), exactly 1.
    alpha[i] = running == -INFINITY ? 1.f : sm90::ex2_approx_ftz_f32((running - reference[i]) * scale_log2);
    prior_sum[i] = running == -INFINITY ? 0.f : stats.sum[i];
  }
  exponentiate_scores(s, reference, scale_log2);
  // The sum kept so far joins a row's first probability in one fma, the
  // others are added in register order: attention/'s softmax sums so, and
  // the two designs must give the same bits (the registered operator and
  // the extension operators, 64-key and other pages, route differently).
  float sum[2];
  bool started[2] = {false, false};
  for (int reg = 0; reg < 32; ++reg) {
    const int i = fragment_row(reg);
    sum[i] = started[i] ? sum[i] + s[reg] : fmaf(alpha[i], prior_sum[i], s[reg]);
    started[i] = true;
  }
  for (int i = 0; i < 2; ++i) {
    stats.max[i] = reference[i];
    stats.sum[i] = sum[i];
  }
}

}  // namespace brisk
