// A two-stage ring shared by the two CTAs of a cluster: the test kernel of
// the seam's remote mbarrier arrival (mbarrier_arrive_cluster) beside the
// multicast bulk copy, written once for both builds (nvcc for sm_90a, the
// host compiler against the device simulator: cluster_ring_kernels_sim.cpp).
//
// Roles and barriers, per CTA (rank 0 / rank 1):
//   thread 128 of rank 0 (warpgroup 1), the producer: for round k, waits until
//     empty[k % 2] of rank 0 says both CTAs released the stage's previous
//     round, announces the box's bytes on its own full[k % 2] and multicasts
//     the box into stage k % 2 of both CTAs (mask 0b11), completing on each
//     CTA's full[k % 2].
//   warpgroup 0 of each CTA, the consumers: rank 1's thread 0 announces the
//     box's bytes on its own full[k % 2]; all wait on full[k % 2], form
//     S = K K^T from the stage (four m64n64k16 MMAs), wait for them and
//     release the stage: rank 0's threads by mbarrier.arrive on their
//     empty[k % 2], rank 1's by a remote arrive on rank 0's.
//   full[s]: 1 arrival (the byte announcer) + 8192 bytes; empty[s] (rank
//     0's is the one used): 256 arrivals, 128 from each CTA.
//   Both CTAs meet at a cluster barrier after the barriers' initialisation
//   (a peer's arrivals and multicast bytes need them) and before exit (rank
//   0's barriers take rank 1's arrivals until then).
//
// Shared memory: full[2] at 0, empty[2] at 16, a word that is no mbarrier
// at 32, the two stages (64 x 64 bf16, 128-byte swizzled) from 1024.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cluster_ring_kernels.h"
#include "platform/device_runtime.h"
#include "platform/sm90_primitives.h"
#include "platform/tensor_map.h"
#include "swizzled_tile_map.h"

namespace cluster_ring_kernels {

constexpr int kConsumers = 128;
constexpr int kThreads = 2 * kConsumers;           // warpgroup 0 and the producer's warpgroup (wgmma needs whole ones)
constexpr uint32_t kBoxBytes = 64 * 64 * 2;        // 64 keys x 64 bf16 channels
constexpr uint32_t kStageOffset = 1024;
constexpr uint32_t kNotABarrierOffset = 32;
constexpr int kSharedBytes = int(kStageOffset + 2 * kBoxBytes);

enum Fault : int {
  kNone = 0,
  kEarlyRelease,          // rank 1 releases a stage before its MMAs on it are complete
  kEarlyLocalRelease,     // rank 0's consumers do, on their own CTA's barrier
  kSkipLastWait,          // rank 1 exits without waiting for the last round's multicast
  kNoSyncBeforeExit,      // rank 0 exits with no cluster barrier after rank 1's last arrival
  kArriveOutsideCluster,  // rank 1 releases to CTA rank 2 of a cluster of 2
  kArriveOnNoBarrier,     // rank 1 releases to a word of rank 0 that is no mbarrier
  kFaultCount
};

int fault_code(const char* name) {
  static const char* const names[] = {"none", "early_release", "early_local_release", "skip_last_wait", "no_sync_before_exit",
                                      "arrive_outside_cluster", "arrive_on_no_barrier"};
  static_assert(sizeof names / sizeof names[0] == kFaultCount);
  for (int i = 0; i < kFaultCount; ++i)
    if (std::strcmp(names[i], name) == 0) return i;
  return -1;
}

struct RingParams {
  CUtensorMap map;  // (64, 64 * rounds) bf16, 64 x 64 boxes, 128-byte swizzle
  int rounds;
  int fault;
  float* out;
};

// The release of stage s to rank 0: its own consumers' locally, rank 1's
// remotely (or the planted misdirections).
__device__ __forceinline__ void release_to_rank0(unsigned char* shared, uint64_t* empty, uint32_t rank, int fault) {
  if (rank == 0)
    brisk::sm90::mbarrier_arrive(empty);
  else if (fault == kArriveOnNoBarrier)
    brisk::sm90::mbarrier_arrive_cluster(reinterpret_cast<uint64_t*>(shared + kNotABarrierOffset), 0);
  else
    brisk::sm90::mbarrier_arrive_cluster(empty, fault == kArriveOutsideCluster ? 2u : 0u);
}

__device__ __forceinline__ void consume(const RingParams& p, unsigned char* shared, uint64_t* full, uint64_t* empty,
                                        uint32_t rank, int t) {
  const int warp = t / 32, lane = t % 32;
  for (int k = 0; k < p.rounds; ++k) {
    const int s = k % 2;
    const uint32_t parity = uint32_t(k / 2) & 1u;
    if (rank == 1 && t == 0) brisk::sm90::mbarrier_arrive_expect_tx(&full[s], kBoxBytes);
    if (p.fault == kSkipLastWait && rank == 1 && k == p.rounds - 1) return;
    brisk::sm90::mbarrier_try_wait_parity(&full[s], parity);
    const uint32_t stage = brisk::sm90::shared_address(shared + kStageOffset + uint32_t(s) * kBoxBytes);
    float acc[32];  // m64n64 accumulators of this thread
    brisk::sm90::warpgroup_fence();
#pragma unroll
    for (int step = 0; step < 4; ++step) {  // 16 channels a step
      const uint64_t desc = brisk::sm90::make_smem_descriptor(stage + 32u * uint32_t(step), 16, 1024,
                                                              brisk::sm90::Swizzle::bytes128);
      brisk::sm90::mma_64x64x16_ss<cutlass::bfloat16_t, brisk::sm90::Major::K, brisk::sm90::Major::K>(desc, desc, acc,
                                                                                                     step > 0);
    }
    brisk::sm90::warpgroup_commit();
    const bool early = (p.fault == kEarlyRelease && rank == 1) || (p.fault == kEarlyLocalRelease && rank == 0);
    if (early) release_to_rank0(shared, &empty[s], rank, p.fault);
    brisk::sm90::warpgroup_wait<0>();
    if (!early) release_to_rank0(shared, &empty[s], rank, p.fault);
    // Register 4j + i: row 16 w + l / 4 (+ 8 for i >= 2), column 8 j + 2 (l % 4) + i % 2.
    float* out = p.out + (size_t(rank) * size_t(p.rounds) + size_t(k)) * 4096;
#pragma unroll
    for (int r = 0; r < 32; ++r)
      out[(16 * warp + lane / 4 + 8 * ((r % 4) / 2)) * 64 + 8 * (r / 4) + 2 * (lane % 4) + r % 2] = acc[r];
  }
}

__device__ __forceinline__ void produce(const RingParams& p, unsigned char* shared, uint64_t* full, uint64_t* empty) {
  for (int k = 0; k < p.rounds; ++k) {
    const int s = k % 2;
    brisk::sm90::mbarrier_try_wait_parity(&empty[s], (uint32_t(k / 2) & 1u) ^ 1u);  // rounds 0, 1: free at once
    brisk::sm90::mbarrier_arrive_expect_tx(&full[s], kBoxBytes);
    brisk::sm90::cp_async_bulk_tensor_global_to_shared_multicast(shared + kStageOffset + uint32_t(s) * kBoxBytes,
                                                                 &p.map, &full[s], uint16_t(0b11), 0, 64 * k);
  }
}

__global__ void __launch_bounds__(kThreads, 1) ring_kernel(const __grid_constant__ RingParams p) {
  auto* shared = static_cast<unsigned char*>(brisk::sm90::dynamic_shared_memory());
  auto* full = reinterpret_cast<uint64_t*>(shared);
  auto* empty = reinterpret_cast<uint64_t*>(shared + 16);
  const int t = int(threadIdx.x);
  const uint32_t rank = brisk::sm90::cluster_ctarank();
  if (t == 0)
    for (int s = 0; s < 2; ++s) {
      brisk::sm90::mbarrier_init(&full[s], 1);
      brisk::sm90::mbarrier_init(&empty[s], 2 * kConsumers);
    }
  brisk::sm90::cluster_sync();
  if (t < kConsumers)
    consume(p, shared, full, empty, rank, t);
  else if (t == kConsumers && rank == 0)
    produce(p, shared, full, empty);
  if (p.fault == kNoSyncBeforeExit && rank == 0) return;
  brisk::sm90::cluster_sync();
}

int ring(const void* source, int rounds, int fault, float* out) {
  if (rounds < 1 || rounds > 64 || fault < 0 || fault >= kFaultCount) return cudaErrorInvalidValue;
  RingParams p{};
  if (!encode_swizzled_bf16_tiles(&p.map, source, 64, uint64_t(64 * rounds))) return -1;
  p.rounds = rounds;
  p.fault = fault;
  p.out = out;
  const cudaError_t set = cudaFuncSetAttribute(ring_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSharedBytes);
  if (set != cudaSuccess) return set;
  cudaLaunchAttribute attribute{};
  attribute.id = cudaLaunchAttributeClusterDimension;
  attribute.val.clusterDim.x = 2;
  attribute.val.clusterDim.y = attribute.val.clusterDim.z = 1;
  // Positional: in the simulated build gridDim and blockDim are the kernel language's names.
  cudaLaunchConfig_t config{dim3(2, 1, 1), dim3(kThreads, 1, 1), size_t(kSharedBytes), cudaStream_t(0), &attribute, 1};
  return cudaLaunchKernelEx(&config, ring_kernel, p);
}

}  // namespace cluster_ring_kernels
