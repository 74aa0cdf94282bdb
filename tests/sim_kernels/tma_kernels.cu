// Test kernels for the bulk-copy seam (mbarriers, cp.async.bulk.tensor and
// cp.async.bulk in brisk_mla/platform/sm90_primitives.h), written once for
// both builds: nvcc compiles this file for sm_90a (tests/test_gpu_build.py),
// the host compiler against the device simulator (tma_kernels_sim.cpp).
//
// Shared memory of every kernel:
//
//   offset 0      the mbarrier of the loaded tiles (8 bytes)
//   offset 1024   the tiles: box after box (a 128-byte swizzled 64 x 64
//                 16-bit box is 8192 bytes, nine of them a 64 x 576 tile)
//
// `fault` is kNone for the correct program; each other value breaks one
// rule of the bulk copies on purpose (see Fault).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/device_runtime.h"
#include "platform/sm90_primitives.h"
#include "platform/tensor_map.h"
#include "tma_kernels.h"

namespace tma_test_kernels {

constexpr int kThreads = 128;
constexpr uint32_t kBarrierOffset = 0;
constexpr int kSharedBytes = 1024 + 9 * 8192 + 1024;  // barrier line, nine boxes, room to misplace one

enum Fault : int {
  kNone = 0,
  kReadBeforeWait,          // the tile read without waiting on the mbarrier
  kWrongParity,             // round 1 waits on parity 0 again: the phase that already completed
  kExpectTooMany,           // arrive.expect_tx announces 16 bytes more than the copies bring
  kExpectTooFew,            // ... 16 bytes fewer
  kReinitInUse,             // mbarrier.init again while the copy is in flight
  kMisalignedDestination,   // the first box 64 bytes past a 128-byte boundary
  kTwoArrivalsExpected,     // the barrier expects two arrivals, one thread arrives
  kUninitialisedBarrier,    // no mbarrier.init at all
  kSplitExpectOneArrival,   // the round's bytes announced by two arrive.expect_tx on a barrier of one arrival
  kSplitExpectTwoArrivals,  // the same on a barrier of two arrivals: correct
  kNoFenceBeforeBulkStore,  // generic stores read by cp.async.bulk without fence.proxy.async
  kOverwriteBeforeRead,     // the bulk store's source rewritten before wait_group.read
  kProbeBeforeWrite,        // the bulk store's destination read after wait_group.read only
  kMmaBeforeWait,           // wgmma reads the tiles before the mbarrier's phase completes
  kFaultCount
};

int fault_code(const char* name) {
  static const char* const names[] = {"none",
                                      "read_before_wait",
                                      "wrong_parity",
                                      "expect_too_many",
                                      "expect_too_few",
                                      "reinit_in_use",
                                      "misaligned_destination",
                                      "two_arrivals_expected",
                                      "uninitialised_barrier",
                                      "split_expect_one_arrival",
                                      "split_expect_two_arrivals",
                                      "no_fence_before_bulk_store",
                                      "overwrite_before_read",
                                      "probe_before_write",
                                      "mma_before_wait"};
  static_assert(sizeof names / sizeof names[0] == kFaultCount);
  for (int i = 0; i < kFaultCount; ++i)
    if (std::strcmp(names[i], name) == 0) return i;
  return -1;
}

CUresult encode(CUtensorMap* map, const TensorRequest& r) {
  return brisk::platform::encode_tensor_map_tiled(
      map, CUtensorMapDataType(r.data_type), uint32_t(r.rank), r.base, r.dims, r.strides, r.box,
      r.element_strides, CUtensorMapInterleave(r.interleave), CUtensorMapSwizzle(r.swizzle),
      CUtensorMapL2promotion(r.l2_promotion), CUtensorMapFloatOOBfill(r.oob_fill));
}

int encode_result(const TensorRequest& request) {
  CUtensorMap map;
  return int(encode(&map, request));
}

// ---------------------------------------------------------------------------
// Tile load: thread 0 announces the round's bytes and starts its boxes; all
// threads wait on the round's phase, then copy the shared bytes out.

struct TileParams {
  CUtensorMap map;
  int rank;
  int32_t origin[3];
  int boxes, box_step, rounds, round_step;
  uint32_t box_bytes;
  uint32_t destination_offset;
  int fault;
  unsigned char* out;  // (rounds, boxes * box_bytes)
};

__device__ __forceinline__ void start_box(const TileParams& p, unsigned char* destination, uint64_t* barrier,
                                          int32_t c0, int32_t c1) {
  if (p.rank == 2)
    brisk::sm90::cp_async_bulk_tensor_global_to_shared(destination, &p.map, barrier, c0, c1);
  else
    brisk::sm90::cp_async_bulk_tensor_global_to_shared(destination, &p.map, barrier, c0, c1, p.origin[2]);
}

__global__ void __launch_bounds__(kThreads) tile_load_kernel(const __grid_constant__ TileParams p) {
  auto* shared = static_cast<unsigned char*>(brisk::sm90::dynamic_shared_memory());
  auto* full = reinterpret_cast<uint64_t*>(shared + kBarrierOffset);
  unsigned char* tile = shared + p.destination_offset;  // boxes x box_bytes
  const uint32_t round_bytes = uint32_t(p.boxes) * p.box_bytes;
  const int t = int(threadIdx.x);
  if (t == 0 && p.fault != kUninitialisedBarrier)
    brisk::sm90::mbarrier_init(full, p.fault == kTwoArrivalsExpected || p.fault == kSplitExpectTwoArrivals ? 2 : 1);
  __syncthreads();
  for (int round = 0; round < p.rounds; ++round) {
    if (t == 0) {
      const uint32_t announced = round_bytes + (p.fault == kExpectTooMany ? 16 : 0) - (p.fault == kExpectTooFew ? 16 : 0);
      if (p.fault == kSplitExpectOneArrival || p.fault == kSplitExpectTwoArrivals) {
        brisk::sm90::mbarrier_arrive_expect_tx(full, announced / 2);
        brisk::sm90::mbarrier_arrive_expect_tx(full, announced - announced / 2);
      } else {
        brisk::sm90::mbarrier_arrive_expect_tx(full, announced);
      }
      for (int b = 0; b < p.boxes; ++b)
        start_box(p, tile + b * p.box_bytes, full, p.origin[0] + b * p.box_step, p.origin[1] + round * p.round_step);
      if (p.fault == kReinitInUse) brisk::sm90::mbarrier_init(full, 1);
    }
    const uint32_t parity = p.fault == kWrongParity ? 0u : uint32_t(round & 1);
    if (p.fault != kReadBeforeWait) brisk::sm90::mbarrier_try_wait_parity(full, parity);
    unsigned char* out = p.out + size_t(round) * round_bytes;
    for (uint32_t i = uint32_t(t) * 16; i < round_bytes; i += kThreads * 16)
      *reinterpret_cast<uint4*>(out + i) = *reinterpret_cast<const uint4*>(tile + i);
    __syncthreads();  // nobody reads the tile while the next round's boxes land
  }
}

template <typename Params>
int launch(void (*kernel)(Params), const Params& params, int shared_bytes = kSharedBytes) {
  const cudaError_t set = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, shared_bytes);
  if (set != cudaSuccess) return set;
  Params copy = params;
  void* args[] = {&copy};
  return cudaLaunchKernel(kernel, dim3(1, 1, 1), dim3(kThreads, 1, 1), args, size_t(shared_bytes), cudaStream_t(0));
}

int tile_load(const TileLoad& load) {
  if (load.fault < 0 || load.fault >= kNoFenceBeforeBulkStore || load.rounds < 1 ||
      load.boxes < 1 || (load.tensor.rank != 2 && load.tensor.rank != 3) ||
      (load.fault == kWrongParity && load.rounds < 2))
    return cudaErrorInvalidValue;
  TileParams p{};
  if (encode(&p.map, load.tensor) != CUDA_SUCCESS) return -1;
  p.rank = load.tensor.rank;
  for (int d = 0; d < 3; ++d) p.origin[d] = load.origin[d];
  p.boxes = load.boxes;
  p.box_step = load.box_step;
  p.rounds = load.rounds;
  p.round_step = load.round_step;
  uint32_t box_elements = 1;
  for (int d = 0; d < load.tensor.rank; ++d)
    box_elements *= (load.tensor.box[d] + (d ? load.tensor.element_strides[d] : 1) - 1) /
                    (d ? load.tensor.element_strides[d] : 1);
  static constexpr uint32_t kElementBytes[] = {1, 2, 4, 4, 8, 8, 2, 4, 8, 2};  // data types 0..9
  if (load.tensor.data_type < 0 || load.tensor.data_type > 9) return cudaErrorInvalidValue;
  const uint32_t element_bytes = kElementBytes[load.tensor.data_type];
  p.box_bytes = box_elements * element_bytes;
  p.destination_offset = load.destination_offset + (load.fault == kMisalignedDestination ? 64 : 0);
  if (p.destination_offset + uint64_t(p.boxes) * p.box_bytes > uint64_t(kSharedBytes)) return cudaErrorInvalidValue;
  p.fault = load.fault;
  p.out = load.out;
  return launch(tile_load_kernel, p);
}

// ---------------------------------------------------------------------------
// Bulk store: generic stores into shared memory, the writers' fences, one
// cp.async.bulk of them all by thread 0.

struct StoreParams {
  const unsigned char* in;
  unsigned char* out;
  uint32_t bytes;
  int fault;
  unsigned char* probe;  // 16 bytes
};

__global__ void __launch_bounds__(kThreads) bulk_store_kernel(const __grid_constant__ StoreParams p) {
  auto* shared = static_cast<unsigned char*>(brisk::sm90::dynamic_shared_memory());
  unsigned char* staging = shared + 1024;  // p.bytes
  const int t = int(threadIdx.x);
  for (uint32_t i = uint32_t(t) * 16; i < p.bytes; i += kThreads * 16)
    brisk::sm90::store_shared_16(staging + i, *reinterpret_cast<const uint4*>(p.in + i));
  if (p.fault != kNoFenceBeforeBulkStore) brisk::sm90::fence_async_proxy();
  __syncthreads();
  if (t != 0) return;
  brisk::sm90::cp_async_bulk_shared_to_global(p.out, staging, p.bytes);
  brisk::sm90::cp_async_bulk_commit_group();
  const uint4 zeros = make_uint4(0, 0, 0, 0);
  if (p.fault == kOverwriteBeforeRead) brisk::sm90::store_shared_16(staging, zeros);
  brisk::sm90::cp_async_bulk_wait_group_read<0>();
  brisk::sm90::store_shared_16(staging, zeros);  // the source is free once read
  if (p.fault != kProbeBeforeWrite) brisk::sm90::cp_async_bulk_wait_group<0>();
  *reinterpret_cast<uint4*>(p.probe) = *reinterpret_cast<const uint4*>(p.out);
  brisk::sm90::cp_async_bulk_wait_group<0>();
}

int bulk_store(const unsigned char* in, unsigned char* out, uint32_t bytes, int fault, unsigned char* probe) {
  const bool store_fault = fault == kNone || (fault >= kNoFenceBeforeBulkStore && fault < kMmaBeforeWait);
  if (!store_fault || bytes == 0 || bytes % 16 != 0 || bytes > 9 * 8192)
    return cudaErrorInvalidValue;
  return launch(bulk_store_kernel, StoreParams{in, out, bytes, fault, probe});
}

// ---------------------------------------------------------------------------
// Scores from tiles the TMA loaded: S (64 x 64) = Q K^T over 576 channels,
// one warpgroup, 36 m64n64k16 MMAs reading the 128-byte swizzled tiles
// straight after the mbarrier wait. The copies write through the async
// proxy, which the MMA reads through: no fence.proxy.async between them.

constexpr uint32_t kTileBytes = 9 * 8192;  // 64 rows x 576 16-bit channels
constexpr int kScoresSharedBytes = 1024 + 2 * int(kTileBytes);

struct ScoresParams {
  CUtensorMap q_map, k_map;  // (576, 64) bf16, 64 x 64 boxes
  int fault;
  float* s;                  // 64 x 64, row-major
};

__global__ void __launch_bounds__(kThreads, 1) tma_scores_kernel(const __grid_constant__ ScoresParams p) {
  auto* shared = static_cast<unsigned char*>(brisk::sm90::dynamic_shared_memory());
  auto* full = reinterpret_cast<uint64_t*>(shared + kBarrierOffset);
  unsigned char* q_tile = shared + 1024;               // 9 slabs of 64 rows x 64 channels, swizzled
  unsigned char* k_tile = q_tile + kTileBytes;         // the same for 64 keys
  const int t = int(threadIdx.x);
  if (t == 0) brisk::sm90::mbarrier_init(full, 1);
  __syncthreads();
  if (t == 0) {
    brisk::sm90::mbarrier_arrive_expect_tx(full, 2 * kTileBytes);
    for (int slab = 0; slab < 9; ++slab) {
      brisk::sm90::cp_async_bulk_tensor_global_to_shared(q_tile + slab * 8192, &p.q_map, full, 64 * slab, 0);
      brisk::sm90::cp_async_bulk_tensor_global_to_shared(k_tile + slab * 8192, &p.k_map, full, 64 * slab, 0);
    }
  }
  if (p.fault != kMmaBeforeWait) brisk::sm90::mbarrier_try_wait_parity(full, 0);
  float acc[32];  // m64n64 accumulators of this thread
  const uint32_t q_address = brisk::sm90::shared_address(q_tile), k_address = brisk::sm90::shared_address(k_tile);
  brisk::sm90::warpgroup_fence();
#pragma unroll
  for (int step = 0; step < 36; ++step) {  // 16 channels a step, four steps a slab
    const uint32_t offset = 8192u * uint32_t(step / 4) + 32u * uint32_t(step % 4);
    const uint64_t desc_q = brisk::sm90::make_smem_descriptor(q_address + offset, 16, 1024, brisk::sm90::Swizzle::bytes128);
    const uint64_t desc_k = brisk::sm90::make_smem_descriptor(k_address + offset, 16, 1024, brisk::sm90::Swizzle::bytes128);
    brisk::sm90::mma_64x64x16_ss<cutlass::bfloat16_t, brisk::sm90::Major::K, brisk::sm90::Major::K>(desc_q, desc_k, acc,
                                                                                                   step > 0);
  }
  brisk::sm90::warpgroup_commit();
  brisk::sm90::warpgroup_wait<0>();
  // Register 4j + i: row 16 w + l / 4 (+ 8 for i >= 2), column 8 j + 2 (l % 4) + i % 2.
  const int warp = t / 32, lane = t % 32;
#pragma unroll
  for (int r = 0; r < 32; ++r)
    p.s[(16 * warp + lane / 4 + 8 * ((r % 4) / 2)) * 64 + 8 * (r / 4) + 2 * (lane % 4) + r % 2] = acc[r];
}

int tma_scores(const void* q, const void* k, int fault, float* s) {
  if (fault != kNone && fault != kMmaBeforeWait) return cudaErrorInvalidValue;
  ScoresParams p{};
  TensorRequest tile;
  tile.data_type = CU_TENSOR_MAP_DATA_TYPE_BFLOAT16;
  tile.rank = 2;
  tile.dims[0] = 576;
  tile.dims[1] = 64;
  tile.strides[0] = 576 * 2;
  tile.box[0] = tile.box[1] = 64;
  tile.swizzle = CU_TENSOR_MAP_SWIZZLE_128B;
  tile.base = q;
  if (encode(&p.q_map, tile) != CUDA_SUCCESS) return -1;
  tile.base = k;
  if (encode(&p.k_map, tile) != CUDA_SUCCESS) return -1;
  p.fault = fault;
  p.s = s;
  return launch(tma_scores_kernel, p, kScoresSharedBytes);
}

}  // namespace tma_test_kernels
