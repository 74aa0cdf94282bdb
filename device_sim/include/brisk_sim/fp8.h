// Simulated conversions of the OCP FP8 e4m3 format (PTX ISA, cvt with
// .e4m3x2 operands) and of the 16-bit types the kernels go through on the
// way to an MMA operand, and the 8-byte global load the FP8 key rows arrive
// in. Kernels reach them through the seam (brisk_mla/platform/sm90_primitives.h).
#pragma once

#include <cstdint>

namespace brisk_sim {

// e4m3: sign, 4 exponent bits (bias 7), 3 mantissa bits; exponent field 0
// holds the subnormals m * 2^-9; no infinities; S.1111.111 is NaN, so the
// largest finite magnitude is 1.110b * 2^8 = 448.

// cvt.rn.f16x2.e4m3x2 d, a: the byte in bits 15..8 of `a` becomes the f16 in
// bits 31..16 of d, the byte in bits 7..0 the f16 in bits 15..0. Exact: every
// e4m3 value is a normal float16; NaN gives the canonical f16 NaN 0x7fff.
uint32_t cvt_f16x2_e4m3x2(uint16_t a);

// cvt.f32.f16: exact; a NaN keeps its sign and payload (shifted into place).
float cvt_f32_f16(uint16_t h);

// cvt.rn.bf16x2.f32 d, a, b: a into bits 31..16, b into 15..0, each rounded
// to nearest, ties to even; NaN gives the canonical bf16 NaN 0x7fff.
uint32_t cvt_rn_bf16x2_f32(float a, float b);

// cvt.rn.satfinite.e4m3x2.f32 d, a, b: a into bits 15..8, b into 7..0, each
// rounded to nearest, ties to even; magnitudes beyond 448 (infinities too)
// saturate to +-448; NaN gives 0x7f.
uint16_t cvt_rn_satfinite_e4m3x2_f32(float a, float b);

// ld.global.v2.b32: 8 bytes from an 8-byte aligned address inside the
// launch's device memory, else an illegal-address fault of the launch.
struct Bytes8 {
  uint32_t x, y;
};
Bytes8 load_global_8(const void* global_source);

}  // namespace brisk_sim
