// The score warpgroup's shared-memory matrix descriptors, built once per
// piece rather than per MMA (docs/pipelined_attention.md, "Descriptors").
// A descriptor differs from its tile's first one only in the start-address
// field (bits 0-13, the shared address >> 4), and by a constant of the MMA
// step; stage s's tile lies s x 73,728 bytes after stage 0's. Every tile
// ends below 232,448 bytes (address >> 4 < 14,528 < 2^14), so adding those
// constants to the low word never carries out of the field: a descriptor is
// one 32-bit add from the word kept in a register.
#pragma once

#include <cstdint>

#include "attention/attention_tiles.h"
#include "attention/attention_softmax.h"
#include "platform/sm90_primitives.h"

namespace brisk {

// A tile's descriptor of MMA step 0, in its two 32-bit halves.
struct TileDescriptor {
  uint32_t low;   // start address >> 4 and the leading byte offset
  uint32_t high;  // stride byte offset, base offset, swizzle
  __device__ __forceinline__ static TileDescriptor of(uint64_t descriptor) {
    return {uint32_t(descriptor), uint32_t(descriptor >> 32)};
  }
  // The tile `bytes` further on (a multiple of 16), and its descriptor.
  __device__ __forceinline__ TileDescriptor moved(uint32_t bytes) const { return {low + (bytes >> 4), high}; }
  __device__ __forceinline__ uint64_t advanced(uint32_t bytes) const { return moved(bytes).word(); }
  __device__ __forceinline__ uint64_t word() const { return uint64_t(high) << 32 | low; }
};

// Byte offsets of score step `step` (16 channels) and of value step
// `key_step` (16 keys) from their tile's first, as score_operand_descriptor
// and value_operand_descriptor of attention_tiles.h place them.
constexpr uint32_t score_step_bytes(int step) { return 8192 * (step / 4) + 32 * (step % 4); }
constexpr uint32_t value_step_bytes(int first_slab, int key_step) { return 8192 * first_slab + 2048 * key_step; }

// The query tile's and stage 0's descriptors; stage s is s tiles on.
template <typename Kernel_traits>
struct ScoreDescriptors {
  TileDescriptor query, key_score, key_value;
  __device__ __forceinline__ static ScoreDescriptors make(uint32_t q_tile, uint32_t first_key_tile) {
    return {TileDescriptor::of(score_operand_descriptor(q_tile, 0)),
            TileDescriptor::of(score_operand_descriptor(first_key_tile, 0)),
            TileDescriptor::of(value_operand_descriptor(first_key_tile, 0, 0))};
  }
  // Stage s's key tile: one add per block, the steps' constants on top.
  __device__ __forceinline__ static TileDescriptor in_stage(const TileDescriptor& first, int stage) {
    return first.moved(uint32_t(stage) * Kernel_traits::kTileBytes);
  }
};

// S = Q K^T of the key tile in `stage`, as compute_scores; its wait also
// completes the value MMA issued before it.
template <typename Kernel_traits>
__device__ __forceinline__ void scores_of_stage(const ScoreDescriptors<Kernel_traits>& d, int stage,
                                                float (&s)[32]) {
  using Element = typename Kernel_traits::Element;
  const TileDescriptor keys = ScoreDescriptors<Kernel_traits>::in_stage(d.key_score, stage);
  sm90::warpgroup_fence();
#pragma unroll
  for (int step = 0; step < 576 / 16; ++step)
    sm90::mma_64x64x16_ss<Element, sm90::Major::K, sm90::Major::K>(
        d.query.advanced(score_step_bytes(step)), keys.advanced(score_step_bytes(step)), s, step > 0);
  sm90::warpgroup_commit();
  sm90::warpgroup_wait<0>();
}

// O += P V over output channels 0..255 of the key tile in `stage`, issued
// and committed only, as issue_value_product.
template <typename Kernel_traits>
__device__ __forceinline__ void issue_values_of_stage(const ScoreDescriptors<Kernel_traits>& d, int stage,
                                                      const uint32_t (&packed)[16], float (&o)[128]) {
  using Element = typename Kernel_traits::Element;
  const TileDescriptor values = ScoreDescriptors<Kernel_traits>::in_stage(d.key_value, stage);
  sm90::warpgroup_fence();
#pragma unroll
  for (int step = 0; step < 4; ++step) {
    const uint32_t(&a)[4] = *reinterpret_cast<const uint32_t(*)[4]>(&packed[4 * step]);
    sm90::mma_64x256x16_rs<Element, sm90::Major::MN>(a, values.advanced(value_step_bytes(0, step)), o, true);
  }
  sm90::warpgroup_commit();
}

}  // namespace brisk
