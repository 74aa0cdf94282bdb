// Test kernels for the rule on shared memory an issued warpgroup MMA may
// still read: S (64 x 64) = A B^T over 16 channels, one m64n64k16 whose A
// and B tiles (K-major, no swizzle: 8 x 16-byte core matrices, 128 bytes
// between the two K halves, 256 between 8-row groups, 2048 bytes each) lie
// at kATile and kBTile of the dynamic window. Warpgroup 0 issues it,
// warpgroup 1 plays a producer that refills the tiles' stage. Simulator
// only: the faults are races whose result hardware leaves undefined.
// - refill: warpgroup 0 hands off to thread 128 (through an mbarrier or a
//   named barrier) either right after the commit ("early", the fault: the
//   hand-off does not cover the MMA's completion) or after its
//   wgmma.wait_group 0 ("late"); thread 128 then stores 16 zero bytes at
//   `offset` (a tile's first or last chunk, or the chunk just outside it).
// - own_tile: thread 37 overwrites the first chunk of A between its commit
//   and its wait ("early"), or after its wait ("late").
// - copy: thread 130 copies 16 bytes into B's first chunk by cp.async after
//   an early or a late hand-off.
#include <cstring>
#include <map>
#include <stdexcept>

#include "launch_helpers.h"
#include "platform/sm90_primitives.h"

namespace sim_selftest {

using brisk::sm90::Major;
using brisk::sm90::Swizzle;
using brisk::sm90::make_smem_descriptor;

constexpr int kWindowWarpgroup = 128;
constexpr int kATile = 1024, kBTile = 4096, kTileBytes = 2048, kWindowBytes = 8192;
constexpr int kHandOffBarrier = 1;

enum WindowAction { kRefill, kOwnTile, kCopy };
enum HandOff { kMbarrierHandOff, kNamedBarrierHandOff };

struct WindowParams {
  const uint16_t* a;  // 64 x 16
  const uint16_t* b;  // 64 x 16 (B^T: row j holds column j of B)
  const uint16_t* zeros;  // 8 elements
  int action, hand_off, late, offset;
  float* s;  // 64 x 64
};

namespace {

// Chunk (row, half) of a 64 x 16 K-major tile without swizzle.
int chunk_offset(int row, int half) { return 16 * (row % 8) + 256 * (row / 8) + 128 * half; }

uint4 load16(const uint16_t* p) {
  uint4 v;
  std::memcpy(&v, p, 16);
  return v;
}

}  // namespace

__global__ void operand_window_kernel(WindowParams p) {
  auto* window = static_cast<unsigned char*>(brisk::sm90::dynamic_shared_memory());
  auto* issued = reinterpret_cast<uint64_t*>(window);  // the mbarrier of the hand-off
  const int t = int(threadIdx.x);
  if (t == 0) brisk::sm90::mbarrier_init(issued, 1);
  for (int i = t; i < 64 * 2; i += 2 * kWindowWarpgroup) {  // row i / 2, K half i % 2
    const int row = i / 2, half = i % 2;
    brisk::sm90::store_shared_16(window + kATile + chunk_offset(row, half), load16(p.a + 16 * row + 8 * half));
    brisk::sm90::store_shared_16(window + kBTile + chunk_offset(row, half), load16(p.b + 16 * row + 8 * half));
  }
  brisk::sm90::fence_async_proxy();
  __syncthreads();

  auto hand_off = [&] {
    if (p.hand_off == kMbarrierHandOff) {
      if (t == 0) brisk::sm90::mbarrier_arrive(issued);
    } else {
      brisk::sm90::named_barrier_arrive(kHandOffBarrier, 2 * kWindowWarpgroup);
    }
  };
  if (t < kWindowWarpgroup) {
    float acc[32];  // (64 x 64) accumulator fragment
    const uint64_t desc_a = make_smem_descriptor(brisk::sm90::shared_address(window + kATile), 128, 256, Swizzle::none);
    const uint64_t desc_b = make_smem_descriptor(brisk::sm90::shared_address(window + kBTile), 128, 256, Swizzle::none);
    brisk::sm90::warpgroup_fence();
    brisk::sm90::mma_64x64x16_ss<cutlass::bfloat16_t, Major::K, Major::K>(desc_a, desc_b, acc, false);
    brisk::sm90::warpgroup_commit();
    const bool own = p.action == kOwnTile && t == 37;
    if (!p.late) hand_off();
    if (own && !p.late) brisk::sm90::store_shared_16(window + kATile, load16(p.zeros));
    brisk::sm90::warpgroup_wait<0>();
    if (own && p.late) brisk::sm90::store_shared_16(window + kATile, load16(p.zeros));
    if (p.late) hand_off();
    const int warp = t / 32, lane = t % 32, row = 16 * warp + lane / 4;
    for (int j = 0; j < 8; ++j)
      for (int r = 0; r < 4; ++r)
        p.s[(row + 8 * (r / 2)) * 64 + 8 * j + 2 * (lane % 4) + r % 2] = acc[4 * j + r];
    return;
  }
  if (p.hand_off == kMbarrierHandOff)
    brisk::sm90::mbarrier_try_wait_parity(issued, 0);
  else
    brisk::sm90::named_barrier_sync(kHandOffBarrier, 2 * kWindowWarpgroup);
  if (p.action == kRefill && t == 128) brisk::sm90::store_shared_16(window + p.offset, load16(p.zeros));
  if (p.action == kCopy && t == 130) {
    brisk::sm90::cp_async_16(window + kBTile, p.zeros);
    brisk::sm90::cp_async_commit();
    brisk::sm90::cp_async_wait<0>();
  }
}

Result<float> operand_window(const std::string& action, const std::string& hand_off, bool late, int offset,
                             const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  static const std::map<std::string, int> actions = {{"refill", kRefill}, {"own_tile", kOwnTile}, {"copy", kCopy}};
  static const std::map<std::string, int> hand_offs = {{"mbarrier", kMbarrierHandOff},
                                                       {"named_barrier", kNamedBarrierHandOff}};
  const auto found_action = actions.find(action);
  const auto found_hand_off = hand_offs.find(hand_off);
  if (found_action == actions.end() || found_hand_off == hand_offs.end())
    throw std::invalid_argument("unknown action or hand-off");
  if (a.size() != 64 * 16 || b.size() != 64 * 16) throw std::invalid_argument("A and B^T are 64 x 16");
  if (offset < 16 || offset % 16 != 0 || offset + 16 > kWindowBytes)
    throw std::invalid_argument("offset is a 16-byte chunk of the window past the mbarrier");
  static const std::vector<uint16_t> zeros(8, 0);
  std::vector<float> out(64 * 64, float(kUnwritten));
  const int error = launch(operand_window_kernel, {1, 1, 1}, {2 * kWindowWarpgroup, 1, 1}, kWindowBytes,
                           WindowParams{a.data(), b.data(), zeros.data(), found_action->second,
                                        found_hand_off->second, late ? 1 : 0, offset, out.data()});
  return {error, out};
}

}  // namespace sim_selftest
