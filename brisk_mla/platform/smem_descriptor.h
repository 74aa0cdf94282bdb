// Shared-memory matrix descriptors of the warpgroup MMA (PTX ISA, "Matrix
// Descriptor Format" of wgmma): one 64-bit word per operand tile.
//
//   bits  0-13  start address >> 4 (shared address space)
//   bits 16-29  leading dimension byte offset >> 4
//   bits 32-45  stride dimension byte offset >> 4
//   bits 49-51  matrix base offset (0 when the tile starts on its swizzle period)
//   bits 62-63  swizzle: 0 none, 1 128-byte, 2 64-byte, 3 32-byte
//
// What the two offsets mean depends on the swizzle and on whether the tile is
// contiguous along K or along M/N (see the decoder in the device simulator).
#pragma once

#include <cstdint>

#include "platform/device_runtime.h"

namespace brisk::sm90 {

enum class Swizzle : uint32_t { none = 0, bytes128 = 1, bytes64 = 2, bytes32 = 3 };

// Operand layout in shared memory: contiguous along K, or along M (A) / N (B).
enum class Major { K = 0, MN = 1 };

__host__ __device__ constexpr uint64_t make_smem_descriptor(uint32_t start_address,
                                                            uint32_t leading_byte_offset,
                                                            uint32_t stride_byte_offset,
                                                            Swizzle swizzle,
                                                            uint32_t base_offset = 0) {
  return uint64_t((start_address >> 4) & 0x3fff) |
         uint64_t((leading_byte_offset >> 4) & 0x3fff) << 16 |
         uint64_t((stride_byte_offset >> 4) & 0x3fff) << 32 |
         uint64_t(base_offset & 0x7) << 49 |
         uint64_t(swizzle) << 62;
}

}  // namespace brisk::sm90
