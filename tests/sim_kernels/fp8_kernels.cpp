// Test kernels of the simulator's FP8 conversions and of its 8-byte global
// load, through the library's seam (brisk_mla/platform/sm90_primitives.h) as
// the attention kernels use them. Each has planted faults that the tests
// must catch and a correct variant that must pass:
//   decode: none | flush-subnormals (exponent-0 codes read as zero) |
//           nan-as-largest (S.1111.111 read as +-448) | swap-halves (the low
//           byte into the high half)
//   encode: none | toward-zero (truncation instead of rounding to nearest)
//   load:   a source inside the launch's memory | outside it | misaligned
#include <cmath>
#include <cstdint>
#include <string>

#include <brisk_sim/fp8.h>
#include <brisk_sim/runtime_api.h>

#include "brisk_mla/platform/sm90_primitives.h"
#include "launch_helpers.h"

namespace fp8_test_kernels {

enum DecodeFault { kNone, kFlushSubnormals, kNanAsLargest, kSwapHalves };

int decode_fault(const std::string& name) {
  if (name == "none") return kNone;
  if (name == "flush-subnormals") return kFlushSubnormals;
  if (name == "nan-as-largest") return kNanAsLargest;
  if (name == "swap-halves") return kSwapHalves;
  return -1;
}

struct DecodeParams {
  const uint16_t* pairs;
  uint32_t* out;
  int count;
  int bf16;  // 1: bfloat16 pairs, 0: float16 pairs
  int fault;
};

__device__ uint16_t planted(uint16_t pair, int fault) {
  uint8_t code[2] = {uint8_t(pair & 0xff), uint8_t(pair >> 8)};
  for (uint8_t& c : code) {
    if (fault == kFlushSubnormals && (c & 0x78) == 0) c &= 0x80;
    if (fault == kNanAsLargest && (c & 0x7f) == 0x7f) c = uint8_t((c & 0x80) | 0x7e);
  }
  if (fault == kSwapHalves) return uint16_t(code[0] << 8 | code[1]);
  return uint16_t(code[1] << 8 | code[0]);
}

__global__ void decode_kernel(DecodeParams p) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= p.count) return;
  const uint16_t pair = planted(p.pairs[i], p.fault);
  p.out[i] = p.bf16 ? brisk::sm90::convert_e4m3x2<cutlass::bfloat16_t>(pair)
                    : brisk::sm90::convert_e4m3x2<cutlass::half_t>(pair);
}

int decode(const uint16_t* pairs, int count, bool bf16, int fault, uint32_t* out) {
  const int error = sim_selftest::launch(decode_kernel, {unsigned((count + 127) / 128), 1, 1}, {128, 1, 1}, 0,
                                         DecodeParams{pairs, out, count, bf16, fault});
  return error != cudaSuccess ? error : cudaDeviceSynchronize();
}

// encode: none | toward-zero (a rounded-up magnitude stepped back down: truncation)
struct EncodeParams {
  const float* values;  // pairs (a, b)
  uint16_t* out;
  int count;
  int toward_zero;
};

__device__ uint8_t truncated(uint8_t code, float value) {
  const uint16_t pair = code;
  const float decoded = brisk_sim::cvt_f32_f16(uint16_t(brisk::sm90::cvt_f16x2_e4m3x2(pair) & 0xffff));
  const bool rounded_up = (code & 0x7f) != 0 && (code & 0x7f) != 0x7f && fabsf(decoded) > fabsf(value);
  return rounded_up ? uint8_t(code - 1) : code;
}

__global__ void encode_kernel(EncodeParams p) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= p.count) return;
  const float a = p.values[2 * i], b = p.values[2 * i + 1];
  uint16_t codes = brisk_sim::cvt_rn_satfinite_e4m3x2_f32(a, b);
  if (p.toward_zero) codes = uint16_t(truncated(uint8_t(codes >> 8), a) << 8 | truncated(uint8_t(codes), b));
  p.out[i] = codes;
}

int encode(const float* values, int count, bool toward_zero, uint16_t* out) {
  const int error = sim_selftest::launch(encode_kernel, {unsigned((count + 127) / 128), 1, 1}, {128, 1, 1}, 0,
                                         EncodeParams{values, out, count, toward_zero});
  return error != cudaSuccess ? error : cudaDeviceSynchronize();
}

struct LoadParams {
  const unsigned char* source;
  uint32_t* out;
};

__global__ void load_kernel(LoadParams p) {
  const uint2 bytes = brisk::sm90::load_global_8(p.source);
  p.out[0] = bytes.x;
  p.out[1] = bytes.y;
}

// Loads 8 bytes at `offset` from `buffer` with the launch's device memory
// declared as buffer[0, buffer_bytes) and out.
int load(const unsigned char* buffer, size_t buffer_bytes, long offset, uint32_t* out) {
  brisk_sim::set_launch_memory({{buffer, buffer_bytes}, {out, 8}});
  const int error = sim_selftest::launch(load_kernel, {1, 1, 1}, {1, 1, 1}, 0, LoadParams{buffer + offset, out});
  const int result = error != cudaSuccess ? error : cudaDeviceSynchronize();
  brisk_sim::set_launch_memory({});
  return result;
}

}  // namespace fp8_test_kernels
