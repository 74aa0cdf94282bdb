// The warpgroup MMA's view of its operands, as data (PTX ISA: "Matrix
// Descriptor Format", "Shared Memory Matrix Layout" and "Register Fragments"
// of wgmma; the same canonical layouts as CuTe's GMMA::Layout_*_Atom).
//
// In 16-byte chunks (T elements each, T = 16 / element bytes), with W = 1, 2,
// 4, 8 for no swizzle, 32-, 64- and 128-byte swizzle, LBO and SBO the
// descriptor's leading and stride byte offsets:
//   K-major,  no swizzle:  chunk(mn, kc) = (mn % 8) + (mn / 8) SBO + kc LBO
//   K-major,  swizzled:    chunk(mn, kc) = (mn % 8) W + (mn / 8) SBO + kc
//   MN-major, no swizzle:  chunk(c, k)   = c SBO + (k % 8) + (k / 8) LBO
//   MN-major, swizzled:    chunk(c, k)   = (c % W) + (c / W) LBO + (k % 8) W + (k / 8) SBO
// where kc = k / T and c = mn / T; the element sits at (k % T), resp.
// (mn % T), inside its chunk. A swizzled address then has its bits 4..6
// (128 B: three bits, 64 B: two, 32 B: one) XORed with the bits 7..9 above
// them, over the absolute shared address.
#include <sstream>

#include "brisk_sim/sm90.h"
#include "smem_descriptor.h"
#include "thread_block.h"

namespace brisk_sim {

SmemDescriptor decode_smem_descriptor(uint64_t descriptor) {
  SmemDescriptor d;
  d.start_address = uint32_t(descriptor & 0x3fff) << 4;
  d.leading_byte_offset = uint32_t((descriptor >> 16) & 0x3fff) << 4;
  d.stride_byte_offset = uint32_t((descriptor >> 32) & 0x3fff) << 4;
  d.base_offset = uint32_t((descriptor >> 49) & 0x7);
  static constexpr int kSwizzleBytes[4] = {0, 128, 64, 32};
  d.swizzle_bytes = kSwizzleBytes[(descriptor >> 62) & 0x3];
  return d;
}

uint32_t operand_element_address(uint64_t descriptor, OperandMajor major, int mn, int k,
                                 int element_bytes) {
  return OperandAddressing(descriptor, major, element_bytes).address(mn, k);
}

// m64nN accumulators: warp w of the warpgroup holds rows 16w..16w+15; lane l
// holds rows 16w + l/4 and that + 8, and in every group j of 8 columns the
// columns 8j + 2(l%4) and + 1. Registers 4j..4j+3: (r, c), (r, c+1),
// (r+8, c), (r+8, c+1).
MatrixCoordinate accumulator_coordinate(int thread, int reg) {
  const int warp = thread / 32, lane = thread % 32, j = reg / 4, i = reg % 4;
  return {16 * warp + lane / 4 + 8 * (i / 2), 8 * j + 2 * (lane % 4) + (i % 2)};
}

// m64k16 A fragment of 16-bit values: registers 0..3 hold (r, c..c+1),
// (r+8, c..c+1), (r, c+8..c+9), (r+8, c+8..c+9) with r = 16w + l/4 and
// c = 2(l%4); the lower column in the low half.
MatrixCoordinate a_fragment_coordinate(int thread, int value) {
  const int warp = thread / 32, lane = thread % 32, reg = value / 2;
  return {16 * warp + lane / 4 + 8 * (reg % 2), 2 * (lane % 4) + 8 * (reg / 2) + value % 2};
}

uint32_t shared_address(const void* pointer) {
  const ThreadBlock& block = *current_thread->block;
  const auto* p = static_cast<const unsigned char*>(pointer);
  if (p < block.dynamic_shared || p > block.dynamic_shared + block.launch->dynamic_shared_bytes) {
    std::ostringstream rule;
    rule << "shared_address: " << pointer << " is not in the block's dynamic shared memory";
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  return block.launch->dynamic_shared_base + uint32_t(p - block.dynamic_shared);
}

}  // namespace brisk_sim
