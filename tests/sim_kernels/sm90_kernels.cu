// Test kernels for the sm_90 seam (brisk_mla/platform/sm90_primitives.h),
// written once for both builds: nvcc compiles this file for sm_90a (see
// tests/test_gpu_build.py), the host compiler compiles it against the device
// simulator through sm90_kernels_sim.cpp.
//
// Every kernel runs 256 threads (two warpgroups) with 230400 bytes of
// dynamic shared memory and works on the tiles of one decode step:
//
//   query tile  at shared offset 0       64 rows x 576 channels
//   key tile    at shared offset 73728   64 keys x 576 channels (values: channels 0..511)
//
// A tile is nine slabs of 64 channels (slab s at byte 8192 s); row r of a
// slab is at byte 128 r, and its 16-byte chunk c (channels 8c..8c+7 of the
// slab) is stored at chunk c ^ (r % 8): the 128-byte swizzle that the
// warpgroup MMA descriptors name (PTX ISA, "Shared Memory Matrix Layout";
// CuTe Swizzle<3,4,3>).
//
// The tile kernels take a `fault`: kNone is the correct program; the others each
// break one ordering rule on purpose (see Fault) for the hazard tests.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/device_runtime.h"
#include "platform/sm90_primitives.h"

namespace sm90_test_kernels {

using brisk::sm90::Major;
using brisk::sm90::Swizzle;
using brisk::sm90::make_smem_descriptor;

constexpr int kThreads = 256;
constexpr int kWarpgroupThreads = 128;
constexpr int kDynamicSharedBytes = 230400;

constexpr int kRows = 64;           // query rows per tile, keys per tile
constexpr int kChannels = 576;      // key/query channels
constexpr int kValueChannels = 512; // value channels (the first 512 of a key row)
constexpr int kChunksPerRow = kChannels * 2 / 16;  // 72 chunks of 16 bytes (8 elements)
constexpr uint32_t kSlabBytes = 8192;
constexpr uint32_t kTileBytes = 9 * kSlabBytes;
constexpr uint32_t kQueryTileOffset = 0;
constexpr uint32_t kKeyTileOffset = kTileBytes;  // 73728

// Named barrier of the producer hand-off (barrier 0 is __syncthreads').
constexpr int kTilesReadyBarrier = 1;

// Accumulators start as NaN: the first MMA of a chain (scale-d = 0) must
// overwrite them, not add to them.
constexpr float kStaleAccumulator = std::numeric_limits<float>::quiet_NaN();

enum Fault : int {
  kNone = 0,
  kReadBeforeWait,         // tile read back before cp.async.wait_group
  kNoAsyncProxyFence,      // cp.async data read by wgmma without fence.proxy.async
  kNoWarpgroupFence,       // first wgmma without a preceding wgmma.fence
  kOverwriteBeforeWait,    // a B operand in shared memory rewritten between commit and wait
  kProducerSkipsArrive,    // two producer warps never arrive at the hand-off barrier
  kWarpSkipsAsyncProxyFence,  // the first copying warp alone leaves fence.proxy.async out
  kZeroFillAfterFence,     // key rows past valid_keys zeroed by plain stores after the fence
  kFaultCount
};

// Byte offset of 16-byte chunk `chunk` (0..71) of row `row` in a tile.
__host__ __device__ constexpr uint32_t tile_chunk_offset(int row, int chunk) {
  return uint32_t(chunk / 8) * kSlabBytes + uint32_t(row) * 128u +
         uint32_t((chunk % 8) ^ (row % 8)) * 16u;
}

// Issues this thread's share of the cp.async copies of a 64 x 576 tile whose
// row r starts at src + r * row_stride_bytes; the caller is copying thread
// `thread` of `count`.
// Rows at or past `valid_rows` are left out.
__device__ __forceinline__ void issue_tile_copies(unsigned char* tile, const unsigned char* src,
                                                  size_t row_stride_bytes, int thread, int count,
                                                  int valid_rows = kRows) {
  for (int i = thread; i < kRows * kChunksPerRow; i += count) {
    const int row = i / kChunksPerRow, chunk = i % kChunksPerRow;
    if (row >= valid_rows) continue;
    brisk::sm90::cp_async_16(tile + tile_chunk_offset(row, chunk),
                             src + size_t(row) * row_stride_bytes + size_t(chunk) * 16);
  }
}

// Zeroes this thread's share of the tile rows at or past `valid_rows` with
// the seam's generic stores, as the attention kernel clears a page's tail.
__device__ __forceinline__ void zero_tail_rows(unsigned char* tile, int valid_rows, int thread, int count) {
  for (int i = thread; i < kRows * kChunksPerRow; i += count) {
    const int row = i / kChunksPerRow, chunk = i % kChunksPerRow;
    if (row >= valid_rows) brisk::sm90::store_shared_16(tile + tile_chunk_offset(row, chunk), make_uint4(0, 0, 0, 0));
  }
}

// Makes this thread's completed cp.async writes visible to the async proxy
// (wgmma operand reads), unless the fault leaves the fence out. `thread` is
// the caller's index among the copying threads.
__device__ __forceinline__ void publish_copies(int fault, int thread) {
  brisk::sm90::cp_async_commit();
  brisk::sm90::cp_async_wait<0>();
  const bool skip = fault == kNoAsyncProxyFence || (fault == kWarpSkipsAsyncProxyFence && thread < 32);
  if (!skip) brisk::sm90::fence_async_proxy();
}

// Accumulator register `reg` of thread t of a warpgroup (m64nN, float):
// register 4j + {0, 1} holds (16 w + l / 4, 8 j + 2 (l % 4) + {0, 1}) and
// 4j + {2, 3} the same columns eight rows further down (w = t / 32, l = t % 32).
template <int Registers>
__device__ __forceinline__ void store_accumulators(const float (&acc)[Registers], float* out,
                                                   int row_stride, int first_column) {
  const int t = int(threadIdx.x) % kWarpgroupThreads;
  const int warp = t / 32, lane = t % 32;
  const int row = 16 * warp + lane / 4;
#pragma unroll
  for (int j = 0; j < Registers / 4; ++j) {
    const int col = first_column + 8 * j + 2 * (lane % 4);
    out[row * row_stride + col] = acc[4 * j + 0];
    out[row * row_stride + col + 1] = acc[4 * j + 1];
    out[(row + 8) * row_stride + col] = acc[4 * j + 2];
    out[(row + 8) * row_stride + col + 1] = acc[4 * j + 3];
  }
}

// Overwrites the first `bytes` of a tile with zeros, the calling
// warpgroup's 128 threads sharing the work (the kOverwriteBeforeWait fault).
__device__ __forceinline__ void zero_bytes(unsigned char* base, uint32_t bytes) {
  const int t = int(threadIdx.x) % kWarpgroupThreads;
  for (uint32_t i = uint32_t(t) * 16; i < bytes; i += kWarpgroupThreads * 16)
    *reinterpret_cast<uint4*>(base + i) = make_uint4(0, 0, 0, 0);
}

// ---------------------------------------------------------------------------
// Tile round trip: block b fills a tile at shared offset `tile_offset` by
// cp.async from src + b * block_stride, then every thread reads its own
// chunks back with plain loads and stores them, unswizzled, to a dense
// 64 x 576 block of out.

struct RoundTripParams {
  const unsigned char* src;
  size_t row_stride_bytes;
  size_t block_stride_bytes;
  uint32_t tile_offset;
  int fault;  // kNone or kReadBeforeWait
  unsigned char* out;
};

__global__ void __launch_bounds__(kThreads, 1) tile_round_trip_kernel(RoundTripParams p) {
  unsigned char* smem = static_cast<unsigned char*>(brisk::sm90::dynamic_shared_memory());
  unsigned char* tile = smem + p.tile_offset;
  const unsigned char* src = p.src + size_t(blockIdx.x) * p.block_stride_bytes;
  unsigned char* out = p.out + size_t(blockIdx.x) * kRows * kChannels * 2;
  const int t = int(threadIdx.x);

  issue_tile_copies(tile, src, p.row_stride_bytes, t, kThreads);
  brisk::sm90::cp_async_commit();
  if (p.fault != kReadBeforeWait) brisk::sm90::cp_async_wait<0>();
  // Each thread reads only the chunks it copied itself: after its own wait
  // no barrier is needed.
  for (int i = t; i < kRows * kChunksPerRow; i += kThreads) {
    const int row = i / kChunksPerRow, chunk = i % kChunksPerRow;
    *reinterpret_cast<uint4*>(out + (size_t(row) * kChunksPerRow + chunk) * 16) =
        *reinterpret_cast<const uint4*>(tile + tile_chunk_offset(row, chunk));
  }
  if (p.fault == kReadBeforeWait) brisk::sm90::cp_async_wait<0>();
}

// ---------------------------------------------------------------------------
// Scores: S = Q K^T (64 x 64, float) over 576 channels, by warpgroup 0 in 36
// steps of 16 channels (mma m64n64k16, both operands K-major in shared
// memory). Step s reads channels 16 s .. 16 s + 15: slab s / 4, bytes
// 32 (s % 4) into each 128-byte row. 128-byte swizzled K-major descriptors:
// stride byte offset 1024 (from one group of 8 rows to the next), leading
// byte offset unused (16).
//
// Tiles come either from all 256 threads (__syncthreads hand-off) or, with
// producer_handoff, from warpgroup 1 alone, which arrives at a named barrier
// that warpgroup 0 waits on. Key rows at or past valid_keys are zeroed by
// generic stores instead of copied (all-thread hand-off only).

struct ScoresParams {
  const unsigned char* q;
  const unsigned char* k;
  size_t q_row_stride_bytes, k_row_stride_bytes;
  size_t q_block_stride_bytes, k_block_stride_bytes;
  int producer_handoff;
  int fault;
  int repetitions;  // the MMA chain is run this many times (benchmarks)
  int valid_keys;   // key rows copied; the rest are zeroed
  float* s;         // blocks x 64 x 64
};

template <typename T>
__device__ __forceinline__ void score_tile(uint32_t q_address, uint32_t k_address, float (&acc)[32]) {
#pragma unroll
  for (int step = 0; step < kChannels / 16; ++step) {
    const uint32_t offset = kSlabBytes * uint32_t(step / 4) + 32u * uint32_t(step % 4);
    const uint64_t desc_q = make_smem_descriptor(q_address + offset, 16, 1024, Swizzle::bytes128);
    const uint64_t desc_k = make_smem_descriptor(k_address + offset, 16, 1024, Swizzle::bytes128);
    brisk::sm90::mma_64x64x16_ss<T, Major::K, Major::K>(desc_q, desc_k, acc, step > 0);
  }
}

// kFenced = false is the kNoWarpgroupFence fault. It is a template argument
// rather than a runtime test: a wgmma.fence on a divergent path makes ptxas
// serialise every wgmma of the kernel.
template <typename T, bool kFenced>
__global__ void __launch_bounds__(kThreads, 1) scores_kernel(ScoresParams p) {
  unsigned char* smem = static_cast<unsigned char*>(brisk::sm90::dynamic_shared_memory());
  unsigned char* q_tile = smem + kQueryTileOffset;
  unsigned char* k_tile = smem + kKeyTileOffset;
  const unsigned char* q = p.q + size_t(blockIdx.x) * p.q_block_stride_bytes;
  const unsigned char* k = p.k + size_t(blockIdx.x) * p.k_block_stride_bytes;
  const int t = int(threadIdx.x);
  const int warpgroup = t / kWarpgroupThreads;

  if (!p.producer_handoff) {
    issue_tile_copies(q_tile, q, p.q_row_stride_bytes, t, kThreads);
    issue_tile_copies(k_tile, k, p.k_row_stride_bytes, t, kThreads, p.valid_keys);
    if (p.fault != kZeroFillAfterFence) zero_tail_rows(k_tile, p.valid_keys, t, kThreads);
    publish_copies(p.fault, t);
    if (p.fault == kZeroFillAfterFence) zero_tail_rows(k_tile, p.valid_keys, t, kThreads);
    __syncthreads();
  } else if (warpgroup == 1) {
    const int pt = t - kWarpgroupThreads;
    issue_tile_copies(q_tile, q, p.q_row_stride_bytes, pt, kWarpgroupThreads);
    issue_tile_copies(k_tile, k, p.k_row_stride_bytes, pt, kWarpgroupThreads);
    publish_copies(p.fault, pt);
    const int warp = t / 32;
    if (p.fault == kProducerSkipsArrive && warp >= 6) return;
    brisk::sm90::named_barrier_arrive(kTilesReadyBarrier, kThreads);
    return;
  } else {
    brisk::sm90::named_barrier_sync(kTilesReadyBarrier, kThreads);
  }
  if (warpgroup != 0) return;

  const uint32_t q_address = brisk::sm90::shared_address(q_tile);
  const uint32_t k_address = brisk::sm90::shared_address(k_tile);
  float acc[32];
#pragma unroll
  for (int i = 0; i < 32; ++i) acc[i] = kStaleAccumulator;
  for (int r = 0; r < p.repetitions; ++r) {
    if constexpr (kFenced) brisk::sm90::warpgroup_fence();
    score_tile<T>(q_address, k_address, acc);
    brisk::sm90::warpgroup_commit();
    if (p.fault == kOverwriteBeforeWait) zero_bytes(k_tile, kTileBytes);
    brisk::sm90::warpgroup_wait<0>();
  }
  store_accumulators(acc, p.s + size_t(blockIdx.x) * kRows * kRows, kRows, 0);
}

// ---------------------------------------------------------------------------
// Values: O = P V (64 x 512, float) with P (64 x 64 keys, element type T)
// from global memory in registers and V the first 512 channels of the key
// tile. Warpgroup g computes channels 256 g .. 256 g + 255 in four steps of
// 16 keys (mma m64n256k16, A from registers, B MN-major in shared memory).
// B descriptor of step s: 128-byte swizzled MN-major, start at slab 4 g,
// key 16 s (2048 s bytes); leading byte offset 8192 (the next 64 channels
// are the next slab), stride byte offset 1024 (the next 8 keys).
//
// A fragment of step s, thread t (w = t / 32 % 4, l = t % 32, r = 16 w + l / 4,
// c = 16 s + 2 (l % 4)): register 0 holds P(r, c), P(r, c + 1); register 1
// the same columns of row r + 8; registers 2 and 3 columns c + 8, c + 9 of
// rows r and r + 8; the lower column in the low half.

struct ValuesParams {
  const unsigned char* k;
  size_t k_row_stride_bytes;
  size_t k_block_stride_bytes;
  const uint16_t* p;  // blocks x 64 x 64, row-major
  int fault;
  int repetitions;
  float* o;  // blocks x 64 x 512
};

__device__ __forceinline__ void load_a_fragments(const uint16_t* p, uint32_t (&a)[4][4]) {
  const int t = int(threadIdx.x) % kWarpgroupThreads;
  const int warp = t / 32, lane = t % 32;
  const int row = 16 * warp + lane / 4;
  auto pair = [p](int r, int c) { return uint32_t(p[r * kRows + c]) | uint32_t(p[r * kRows + c + 1]) << 16; };
#pragma unroll
  for (int s = 0; s < 4; ++s) {
    const int col = 16 * s + 2 * (lane % 4);
    a[s][0] = pair(row, col);
    a[s][1] = pair(row + 8, col);
    a[s][2] = pair(row, col + 8);
    a[s][3] = pair(row + 8, col + 8);
  }
}

template <typename T, bool kFenced>
__global__ void __launch_bounds__(kThreads, 1) values_kernel(ValuesParams p) {
  unsigned char* smem = static_cast<unsigned char*>(brisk::sm90::dynamic_shared_memory());
  unsigned char* k_tile = smem + kKeyTileOffset;
  const unsigned char* k = p.k + size_t(blockIdx.x) * p.k_block_stride_bytes;
  const int t = int(threadIdx.x);
  const int warpgroup = t / kWarpgroupThreads;

  issue_tile_copies(k_tile, k, p.k_row_stride_bytes, t, kThreads);
  uint32_t a[4][4];
  load_a_fragments(p.p + size_t(blockIdx.x) * kRows * kRows, a);
  publish_copies(p.fault, t);
  __syncthreads();

  const uint32_t v_address = brisk::sm90::shared_address(k_tile) + kSlabBytes * 4 * uint32_t(warpgroup);
  float acc[128];
#pragma unroll
  for (int i = 0; i < 128; ++i) acc[i] = kStaleAccumulator;
  for (int r = 0; r < p.repetitions; ++r) {
    if constexpr (kFenced) brisk::sm90::warpgroup_fence();
#pragma unroll
    for (int s = 0; s < 4; ++s) {
      const uint64_t desc_v =
          make_smem_descriptor(v_address + 2048u * uint32_t(s), kSlabBytes, 1024, Swizzle::bytes128);
      brisk::sm90::mma_64x256x16_rs<T, Major::MN>(a[s], desc_v, acc, s > 0);
    }
    brisk::sm90::warpgroup_commit();
    // Each warpgroup clears the four slabs it reads.
    if (p.fault == kOverwriteBeforeWait) zero_bytes(k_tile + kSlabBytes * 4 * uint32_t(warpgroup), 4 * kSlabBytes);
    brisk::sm90::warpgroup_wait<0>();
  }
  store_accumulators(acc, p.o + size_t(blockIdx.x) * kRows * kValueChannels, kValueChannels,
                     256 * warpgroup);
}

// ---------------------------------------------------------------------------
// Synchronisation loop (benchmarks): every thread runs `iterations` barriers
// of one kind; out[t] counts the iterations thread t completed.

struct SyncLoopParams {
  int kind;  // 0: __syncthreads, 1: __syncwarp, 2: bar.sync 1 per warpgroup
  int iterations;
  int* out;
};

__global__ void sync_loop_kernel(SyncLoopParams p) {
  int done = 0;
  for (int i = 0; i < p.iterations; ++i) {
    if (p.kind == 0)
      __syncthreads();
    else if (p.kind == 1)
      __syncwarp();
    else
      brisk::sm90::named_barrier_sync(1 + int(threadIdx.x) / kWarpgroupThreads, kWarpgroupThreads);
    ++done;
  }
  p.out[threadIdx.x] = done;
}

// ---------------------------------------------------------------------------
// Launchers. Pointers are device pointers (host memory in the simulated
// build). They return the launch's error; errors raised while the kernel
// runs appear at the next synchronisation.

enum Element : int { kBfloat16 = 0, kFloat16 = 1 };

template <typename Kernel, typename Params>
cudaError_t launch_tiles(Kernel kernel, int blocks, Params params) {
  cudaError_t error =
      cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kDynamicSharedBytes);
  if (error != cudaSuccess) return error;
  void* args[] = {&params};
  return cudaLaunchKernel(kernel, dim3(unsigned(blocks), 1, 1), dim3(kThreads, 1, 1), args,
                          size_t(kDynamicSharedBytes), cudaStream_t(0));
}

int fault_code(const char* name) {
  static const char* const names[kFaultCount] = {
      "none", "read_before_wait", "no_async_proxy_fence", "no_warpgroup_fence",
      "overwrite_before_wait", "producer_skips_arrive", "warp_skips_async_proxy_fence",
      "zero_fill_after_fence"};
  for (int i = 0; i < kFaultCount; ++i)
    if (std::strcmp(names[i], name) == 0) return i;
  return -1;
}

// The faults each kernel has; the launchers refuse others.
constexpr bool round_trip_fault(int fault) { return fault == kNone || fault == kReadBeforeWait; }
constexpr bool scores_fault(int fault, bool producer_handoff) {
  return fault != kReadBeforeWait && fault >= 0 && fault < kFaultCount &&
         (fault != kProducerSkipsArrive || producer_handoff) && (fault != kZeroFillAfterFence || !producer_handoff);
}
constexpr bool values_fault(int fault) { return scores_fault(fault, false) && fault != kZeroFillAfterFence; }

int tile_round_trip(int blocks, const void* src, size_t row_stride_bytes, size_t block_stride_bytes,
                    int key_slot, int fault, void* out) {
  if (!round_trip_fault(fault)) return cudaErrorInvalidValue;
  return launch_tiles(tile_round_trip_kernel, blocks,
                      RoundTripParams{static_cast<const unsigned char*>(src), row_stride_bytes,
                                      block_stride_bytes, key_slot ? kKeyTileOffset : kQueryTileOffset,
                                      fault, static_cast<unsigned char*>(out)});
}

int scores(int element, int blocks, const void* q, size_t q_row_stride_bytes, size_t q_block_stride_bytes,
           const void* k, size_t k_row_stride_bytes, size_t k_block_stride_bytes, int producer_handoff,
           int fault, int repetitions, int valid_keys, float* s) {
  if (!scores_fault(fault, producer_handoff != 0) || repetitions < 1 || valid_keys < 0 || valid_keys > kRows ||
      (producer_handoff && valid_keys != kRows))
    return cudaErrorInvalidValue;
  const ScoresParams params{static_cast<const unsigned char*>(q),
                            static_cast<const unsigned char*>(k),
                            q_row_stride_bytes,
                            k_row_stride_bytes,
                            q_block_stride_bytes,
                            k_block_stride_bytes,
                            producer_handoff,
                            fault,
                            repetitions,
                            valid_keys,
                            s};
  const bool fenced = fault != kNoWarpgroupFence;
  if (element == kBfloat16)
    return fenced ? launch_tiles(scores_kernel<cutlass::bfloat16_t, true>, blocks, params)
                  : launch_tiles(scores_kernel<cutlass::bfloat16_t, false>, blocks, params);
  return fenced ? launch_tiles(scores_kernel<cutlass::half_t, true>, blocks, params)
                : launch_tiles(scores_kernel<cutlass::half_t, false>, blocks, params);
}

int values(int element, int blocks, const void* k, size_t k_row_stride_bytes, size_t k_block_stride_bytes,
           const void* p, int fault, int repetitions, float* o) {
  if (!values_fault(fault) || repetitions < 1) return cudaErrorInvalidValue;
  const ValuesParams params{static_cast<const unsigned char*>(k), k_row_stride_bytes, k_block_stride_bytes,
                            static_cast<const uint16_t*>(p), fault, repetitions, o};
  const bool fenced = fault != kNoWarpgroupFence;
  if (element == kBfloat16)
    return fenced ? launch_tiles(values_kernel<cutlass::bfloat16_t, true>, blocks, params)
                  : launch_tiles(values_kernel<cutlass::bfloat16_t, false>, blocks, params);
  return fenced ? launch_tiles(values_kernel<cutlass::half_t, true>, blocks, params)
                : launch_tiles(values_kernel<cutlass::half_t, false>, blocks, params);
}

int sync_loop(int kind, int threads, int iterations, int* out) {
  SyncLoopParams params{kind, iterations, out};
  void* args[] = {&params};
  return cudaLaunchKernel(sync_loop_kernel, dim3(1, 1, 1), dim3(unsigned(threads), 1, 1), args, 0,
                          cudaStream_t(0));
}

}  // namespace sm90_test_kernels
