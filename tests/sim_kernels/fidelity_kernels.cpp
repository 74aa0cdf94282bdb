// Test kernels for the simulator's rules that hardware enforces only by
// undefined results or faults: registers of an MMA in flight, the placement
// of dynamic shared memory behind static shared memory, and global reads
// outside the launch's tensors. Each has a correct variant and planted
// faults. Simulator only: on hardware the faults are undefined behaviour,
// and ptxas would serialise every MMA of a kernel that writes its registers
// in flight, so the GPU build of the seam's test kernels (sm90_kernels.cu)
// does not carry them.
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>

#include "launch_helpers.h"
#include "platform/sm90_primitives.h"

namespace sim_selftest {

namespace {

using brisk::sm90::Major;
using brisk::sm90::Swizzle;
using brisk::sm90::make_smem_descriptor;

constexpr int kWarpgroup = 128;

template <typename Scenario>
Scenario scenario_of(const std::map<std::string, Scenario>& scenarios, const std::string& name) {
  auto found = scenarios.find(name);
  if (found == scenarios.end()) throw std::invalid_argument("unknown scenario " + name);
  return found->second;
}

// Accumulator register `reg` of thread t (m64nN, float): register 4j + {0, 1}
// holds (16 w + l / 4, 8 j + 2 (l % 4) + {0, 1}), 4j + {2, 3} the same
// columns eight rows down (w = t / 32, l = t % 32).
template <int Registers>
__device__ void store_accumulators(const float (&acc)[Registers], float* out, int row_stride) {
  const int t = int(threadIdx.x) % kWarpgroup, warp = t / 32, lane = t % 32;
  const int row = 16 * warp + lane / 4;
  for (int j = 0; j < Registers / 4; ++j) {
    const int col = 8 * j + 2 * (lane % 4);
    out[row * row_stride + col] = acc[4 * j];
    out[row * row_stride + col + 1] = acc[4 * j + 1];
    out[(row + 8) * row_stride + col] = acc[4 * j + 2];
    out[(row + 8) * row_stride + col + 1] = acc[4 * j + 3];
  }
}

uint4 load16(const uint16_t* p) {
  uint4 v;
  std::memcpy(&v, p, 16);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registers of an MMA in flight: O (64 x 256) = P (64 x 16, registers) V
// (16 x 256), one m64n256k16 with A from registers. V is stored into four
// 128-byte swizzled MN-major slabs of 16 key rows (2048 bytes apart). The
// faults write the A fragment or the accumulators between the issue and the
// covering wait; "late_write" has thread 77 write its accumulators after
// warp 0 has waited (the product is formed) but before its own wait, and
// "late_wait" is the same schedule without the write. The chains issue a
// second, accumulating MMA on the same registers (O = 2 P V): in the same
// group ("chain_kept", with a write between the two issues in
// "written_between_issues"), or in a second group waited for apart
// ("groups_kept", with a write after the first group's wait, while the
// second is in flight, in "written_in_second_group").

enum RegisterScenario {
  kRegistersKept,
  kARewritten,
  kAccumulatorWritten,
  kLateWrite,
  kLateWait,
  kChainKept,
  kWrittenBetweenIssues,
  kGroupsKept,
  kWrittenInSecondGroup
};

struct RegisterParams {
  const uint16_t* p;  // 64 x 16
  const uint16_t* v;  // 16 x 256
  int scenario;
  float* o;  // 64 x 256
};

constexpr int kValueSlabBytes = 2048;
constexpr int kLateBarrier = 1;

__global__ void mma_registers_kernel(RegisterParams p) {
  auto* tile = static_cast<unsigned char*>(brisk::sm90::dynamic_shared_memory());
  const int t = int(threadIdx.x), warp = t / 32, lane = t % 32;
  for (int i = t; i < 16 * 32; i += kWarpgroup) {  // key k, chunk c of 8 channels
    const int k = i / 32, c = i % 32;
    brisk::sm90::store_shared_16(tile + kValueSlabBytes * (c / 8) + 128 * k + 16 * ((c % 8) ^ (k % 8)),
                                 load16(p.v + 256 * k + 8 * c));
  }
  brisk::sm90::fence_async_proxy();
  __syncthreads();

  const int row = 16 * warp + lane / 4, col = 2 * (lane % 4);
  auto pair = [&](int r, int c) { return uint32_t(p.p[16 * r + c]) | uint32_t(p.p[16 * r + c + 1]) << 16; };
  uint32_t a[4] = {pair(row, col), pair(row + 8, col), pair(row, col + 8), pair(row + 8, col + 8)};
  float acc[128];
  for (float& x : acc) x = std::numeric_limits<float>::quiet_NaN();
  const uint64_t desc_v = make_smem_descriptor(brisk::sm90::shared_address(tile), kValueSlabBytes, 1024,
                                               Swizzle::bytes128);
  brisk::sm90::warpgroup_fence();
  brisk::sm90::mma_64x256x16_rs<cutlass::bfloat16_t, Major::MN>(a, desc_v, acc, false);
  const bool chain = p.scenario == kChainKept || p.scenario == kWrittenBetweenIssues;
  const bool groups = p.scenario == kGroupsKept || p.scenario == kWrittenInSecondGroup;
  if (p.scenario == kWrittenBetweenIssues && t == 40) acc[5] = 2.f;
  if (chain) brisk::sm90::mma_64x256x16_rs<cutlass::bfloat16_t, Major::MN>(a, desc_v, acc, true);
  brisk::sm90::warpgroup_commit();
  if (groups) {
    brisk::sm90::mma_64x256x16_rs<cutlass::bfloat16_t, Major::MN>(a, desc_v, acc, true);
    brisk::sm90::warpgroup_commit();
    brisk::sm90::warpgroup_wait<1>();
    if (p.scenario == kWrittenInSecondGroup && t == 90) acc[9] = acc[9] + 1.f;
  }
  if (p.scenario == kARewritten) a[2] = ~a[2];
  if (p.scenario == kAccumulatorWritten) acc[7] = 1.f;
  if (p.scenario == kLateWrite || p.scenario == kLateWait) {
    if (warp == 0) {
      brisk::sm90::warpgroup_wait<0>();
      brisk::sm90::named_barrier_arrive(kLateBarrier, 64);
    } else if (warp == 2) {
      brisk::sm90::named_barrier_sync(kLateBarrier, 64);
      if (p.scenario == kLateWrite && t == 77) acc[3] = 0.f;
    }
  }
  brisk::sm90::warpgroup_wait<0>();
  store_accumulators(acc, p.o, 256);
}

Result<float> mma_registers(const std::string& scenario, const std::vector<uint16_t>& probabilities,
                            const std::vector<uint16_t>& values) {
  static const std::map<std::string, int> scenarios = {
      {"kept", kRegistersKept}, {"a_rewritten", kARewritten}, {"accumulator_written", kAccumulatorWritten},
      {"late_write", kLateWrite}, {"late_wait", kLateWait}, {"chain_kept", kChainKept},
      {"written_between_issues", kWrittenBetweenIssues}, {"groups_kept", kGroupsKept},
      {"written_in_second_group", kWrittenInSecondGroup}};
  if (probabilities.size() != 64 * 16 || values.size() != 16 * 256)
    throw std::invalid_argument("P is 64 x 16 and V 16 x 256");
  std::vector<float> out(64 * 256, float(kUnwritten));
  int error = launch(mma_registers_kernel, {1, 1, 1}, {kWarpgroup, 1, 1}, 4 * kValueSlabBytes,
                     RegisterParams{probabilities.data(), values.data(), scenario_of(scenarios, scenario),
                                    out.data()});
  return {error, out};
}

// ---------------------------------------------------------------------------
// Dynamic shared memory behind static shared memory: S (64 x 64) = A B^T
// over 64 channels, both 128-byte swizzled K-major tiles (8192 bytes each),
// four m64n64k16 steps. The kernel also has 16 bytes of static shared
// memory (a scale that thread 0 publishes), so its dynamic window starts
// at shared address 16. "window_start" places the tiles at the window's
// first byte, off the 1024-byte swizzle period; "aligned" rounds their
// shared address up to the period first.

struct PlacementParams {
  const uint16_t* a;  // 64 x 64
  const uint16_t* b;  // 64 x 64
  int align_tiles;
  float scale;
  float* s;  // 64 x 64
};

constexpr int kTileBytes = 8192;
constexpr int kPlacementSharedBytes = 2 * kTileBytes + 1024;

__global__ void shared_placement_kernel(PlacementParams p) {
  __shared__ float published_scale[4];
  const int t = int(threadIdx.x);
  auto* window = static_cast<unsigned char*>(brisk::sm90::dynamic_shared_memory());
  const uint32_t window_address = brisk::sm90::shared_address(window);
  const uint32_t skip = p.align_tiles ? (1024u - window_address % 1024u) % 1024u : 0u;
  unsigned char* a_tile = window + skip;
  unsigned char* b_tile = a_tile + kTileBytes;
  if (t == 0) published_scale[0] = p.scale;
  for (int i = t; i < 64 * 8; i += kWarpgroup) {  // row r, chunk c of 8 channels
    const int r = i / 8, c = i % 8;
    const int offset = 128 * r + 16 * (c ^ (r % 8));
    brisk::sm90::cp_async_16(a_tile + offset, p.a + 64 * r + 8 * c);
    brisk::sm90::cp_async_16(b_tile + offset, p.b + 64 * r + 8 * c);
  }
  brisk::sm90::cp_async_commit();
  brisk::sm90::cp_async_wait<0>();
  brisk::sm90::fence_async_proxy();
  __syncthreads();

  float acc[32];
  const uint32_t a_address = brisk::sm90::shared_address(a_tile), b_address = brisk::sm90::shared_address(b_tile);
  brisk::sm90::warpgroup_fence();
  for (int step = 0; step < 4; ++step)
    brisk::sm90::mma_64x64x16_ss<cutlass::bfloat16_t, Major::K, Major::K>(
        make_smem_descriptor(a_address + 32 * step, 16, 1024, Swizzle::bytes128),
        make_smem_descriptor(b_address + 32 * step, 16, 1024, Swizzle::bytes128), acc, step > 0);
  brisk::sm90::warpgroup_commit();
  brisk::sm90::warpgroup_wait<0>();
  for (float& x : acc) x *= published_scale[0];
  store_accumulators(acc, p.s, 64);
}

Result<float> shared_placement(bool align_tiles, float scale, const std::vector<uint16_t>& a,
                               const std::vector<uint16_t>& b) {
  if (a.size() != 64 * 64 || b.size() != 64 * 64) throw std::invalid_argument("A and B are 64 x 64");
  cudaError_t error = brisk_sim::declare_static_shared_bytes(shared_placement_kernel, 4 * sizeof(float));
  if (error == cudaSuccess)
    error = cudaFuncSetAttribute(shared_placement_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 kPlacementSharedBytes);
  std::vector<float> out(64 * 64, float(kUnwritten));
  if (error != cudaSuccess) return {error, out};
  error = cudaError_t(launch(shared_placement_kernel, {1, 1, 1}, {kWarpgroup, 1, 1}, kPlacementSharedBytes,
                             PlacementParams{a.data(), b.data(), align_tiles, scale, out.data()}));
  return {error, out};
}

// ---------------------------------------------------------------------------
// Global reads against the launch's tensors: thread t of one warp copies
// 16-byte chunk first_chunk + t of `source` by cp.async into shared memory
// and writes it to out[t]. The launcher declares `source`'s allocation as
// the launch's device memory (unless told not to), so a chunk index past
// either end is an illegal-address fault.

struct GlobalReadParams {
  const unsigned char* source;
  long long first_chunk;
  unsigned char* out;  // 32 x 16 bytes
};

__global__ void global_reads_kernel(GlobalReadParams p) {
  auto* shared = static_cast<unsigned char*>(brisk::sm90::dynamic_shared_memory());
  const int t = int(threadIdx.x);
  brisk::sm90::cp_async_16(shared + 16 * t, p.source + 16 * (p.first_chunk + t));
  brisk::sm90::cp_async_commit();
  brisk::sm90::cp_async_wait<0>();
  std::memcpy(p.out + 16 * t, shared + 16 * t, 16);
}

Result<uint8_t> global_reads(const void* source, size_t source_bytes, long long first_chunk, bool declare) {
  std::vector<uint8_t> out(32 * 16, 0xee);
  if (declare) brisk_sim::set_launch_memory({{source, source_bytes}, {out.data(), out.size()}});
  int error = launch(global_reads_kernel, {1, 1, 1}, {32, 1, 1}, 32 * 16,
                     GlobalReadParams{static_cast<const unsigned char*>(source), first_chunk, out.data()});
  brisk_sim::set_launch_memory({});
  return {error, out};
}

}  // namespace sim_selftest
