// The address rule of a shared-memory matrix descriptor, decoded once per
// operand (the rule itself is described in smem_descriptor.cpp).
#pragma once

#include <cstdint>

#include "brisk_sim/sm90.h"

namespace brisk_sim {

struct OperandAddressing {
  OperandMajor major;
  uint32_t start, lbo, sbo;  // start in bytes; offsets in 16-byte chunks
  int per_chunk, element_bytes, w, swizzle_bytes;
  uint32_t swizzle_bits;

  OperandAddressing(uint64_t descriptor, OperandMajor major_, int element_bytes_)
      : major(major_), element_bytes(element_bytes_) {
    const SmemDescriptor d = decode_smem_descriptor(descriptor);
    start = d.start_address;
    lbo = d.leading_byte_offset / 16;
    sbo = d.stride_byte_offset / 16;
    per_chunk = 16 / element_bytes;
    swizzle_bytes = d.swizzle_bytes;
    w = swizzle_bytes == 0 ? 1 : swizzle_bytes / 16;
    swizzle_bits = swizzle_bytes == 128 ? 7 : swizzle_bytes == 64 ? 3 : swizzle_bytes == 32 ? 1 : 0;
  }

  // Shared address of element (mn, k): mn the row (A: M, B: N), k along K.
  uint32_t address(int mn, int k) const {
    uint32_t chunk, within;
    if (major == OperandMajor::k) {
      const uint32_t kc = k / per_chunk;
      within = k % per_chunk;
      chunk = swizzle_bytes == 0 ? (mn % 8) + (mn / 8) * sbo + kc * lbo : (mn % 8) * w + (mn / 8) * sbo + kc;
    } else {
      const uint32_t c = mn / per_chunk;
      within = mn % per_chunk;
      chunk = swizzle_bytes == 0 ? c * sbo + (k % 8) + (k / 8) * lbo
                                 : (c % w) + (c / w) * lbo + (k % 8) * w + (k / 8) * sbo;
    }
    const uint32_t address = start + chunk * 16 + within * element_bytes;
    return address ^ (((address >> 7) & swizzle_bits) << 4);
  }
};

}  // namespace brisk_sim
