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
  // log2 of per_chunk and w (both powers of two): the MMA asks for the
  // address of every chunk of its operands, and a division by a value the
  // compiler cannot see costs tens of cycles.
  int chunk_shift, w_shift;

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
    chunk_shift = __builtin_ctz(unsigned(per_chunk));
    w_shift = __builtin_ctz(unsigned(w));
  }

  // Shared address of element (mn, k): mn the row (A: M, B: N), k along K.
  uint32_t address(int mn, int k) const {
    const uint32_t m = uint32_t(mn), kk = uint32_t(k), within_mask = uint32_t(per_chunk) - 1;
    uint32_t chunk, within;
    if (major == OperandMajor::k) {
      const uint32_t kc = kk >> chunk_shift;
      within = kk & within_mask;
      chunk = swizzle_bytes == 0 ? (m % 8) + (m / 8) * sbo + kc * lbo : ((m % 8) << w_shift) + (m / 8) * sbo + kc;
    } else {
      const uint32_t c = m >> chunk_shift;
      within = m & within_mask;
      chunk = swizzle_bytes == 0
                  ? c * sbo + (kk % 8) + (kk / 8) * lbo
                  : (c & uint32_t(w - 1)) + (c >> w_shift) * lbo + ((kk % 8) << w_shift) + (kk / 8) * sbo;
    }
    const uint32_t address = start + chunk * 16 + within * uint32_t(element_bytes);
    return address ^ (((address >> 7) & swizzle_bits) << 4);
  }
};

}  // namespace brisk_sim
