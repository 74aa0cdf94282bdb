// When a row's softmax reference is raised: the rule both attention kernels
// (attention/attention_softmax.h, attention_pipelined/pipelined_softmax.h)
// follow, so that a call gives the same bits whichever kernel serves it
// (docs/pipelined_attention.md, "The rescale threshold").
//
// A row's probabilities are 2^((s - reference) scale_log2), its output and
// row sum relative to the same reference. The reference is a stale maximum:
// it is kept while every score of a block stays within threshold_log2 of it
// (log2 units of the scaled score), so the probabilities reach at most
// 2^threshold_log2 and the output keeps its scale (alpha exactly 1, the
// rescale skipped); a block whose maximum passes it by more raises it to
// that maximum. Every score seen stays at most the threshold above the
// reference, which is never above the true running maximum.
#pragma once

#include <cmath>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include "platform/device_runtime.h"

namespace brisk {

// P <= 2^8: fp16's largest value (65,504 < 2^16) leaves 2^8 of headroom
// for the rounding of the exponent's argument, and the float32 row sums and
// accumulators grow by 2^8 at most (docs).
constexpr float kRescaleThresholdLog2 = 8.f;

// The threshold of a key format whose probabilities reach the value product
// as Element, multiplied first by the keys' scales (FP8 caches) when
// kScaledProbabilities: p * scale in fp16 would overflow at a 256 times
// smaller scale with a stale reference, so those instances follow the
// running maximum (0); bf16 (largest 2^128) takes any scale the threshold.
template <typename Element, bool kScaledProbabilities>
constexpr float rescale_threshold_log2() {
  return kScaledProbabilities && std::is_same<Element, cutlass::half_t>::value ? 0.f : kRescaleThresholdLog2;
}

// The reference after a block whose largest raw score is block_max; running
// is -inf while the row has seen no visible key (it then takes the block's
// maximum, -inf again if the block hides every key of the row). The test is
// in scaled units, so it needs no per-piece margin: (block_max - running)
// scale_log2 is the log2 of the probability the block's maximum would have.
// A positive scale_log2 (the package maps the others to one); at 0 the
// first maximum is kept, and every probability is 1 either way.
__device__ __forceinline__ float raised_reference(float running, float block_max, float scale_log2,
                                                  float threshold_log2) {
  return running == -INFINITY || (block_max - running) * scale_log2 > threshold_log2 ? block_max : running;
}

}  // namespace brisk
