// Test kernels for the cluster seam (%cluster_ctarank, barrier.cluster,
// mapa and ld/st.shared::cluster, multicast bulk tensor copies in
// brisk_mla/platform/sm90_primitives.h), written once for both builds:
// nvcc compiles this file for sm_90a (tests/test_gpu_build.py), the host
// compiler against the device simulator (cluster_kernels_sim.cpp).
//
// Shared memory: the mbarrier at offset 0, the exchange area or the tile
// from offset 1024.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cluster_kernels.h"
#include "platform/cluster_dims.h"
#include "platform/device_runtime.h"
#include "platform/sm90_primitives.h"
#include "platform/tensor_map.h"
#include "swizzled_tile_map.h"

namespace cluster_test_kernels {

constexpr int kThreads = 128;
constexpr uint32_t kTileBytes = 9 * 8192;  // 64 rows x 576 bf16 channels, nine 128-byte swizzled slabs
constexpr int kSharedBytes = 1024 + int(kTileBytes);

enum Fault : int {
  kNone = 0,
  kReadBeforeSync,      // the peer's area read with no cluster barrier after its writes
  kExitWithoutSync,     // a CTA exits while its peer may still read its area
  kRewriteAfterRead,    // the area rewritten before a cluster barrier ordered the peer's read
  kFaultCount
};

int fault_code(const char* name) {
  static const char* const names[] = {"none", "read_before_sync", "exit_without_sync", "rewrite_after_read"};
  static_assert(sizeof names / sizeof names[0] == kFaultCount);
  for (int i = 0; i < kFaultCount; ++i)
    if (std::strcmp(names[i], name) == 0) return i;
  return -1;
}

template <typename Params>
int launch_clusters(void (*kernel)(Params), int clusters, int cluster_size, const Params& params) {
  const cudaError_t set = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSharedBytes);
  if (set != cudaSuccess) return set;
  cudaLaunchAttribute attribute{};
  attribute.id = cudaLaunchAttributeClusterDimension;
  attribute.val.clusterDim.x = unsigned(cluster_size);
  attribute.val.clusterDim.y = attribute.val.clusterDim.z = 1;
  // Positional: in the simulated build gridDim and blockDim are the kernel language's names.
  cudaLaunchConfig_t config{dim3(unsigned(clusters * cluster_size), 1, 1), dim3(kThreads, 1, 1), kSharedBytes,
                            cudaStream_t(0), &attribute, 1};
  return cudaLaunchKernelEx(&config, kernel, params);
}

// ---------------------------------------------------------------------------
// Multicast: the peers' mbarriers are initialised and announce their bytes
// before rank 0 starts (the first cluster barrier), and every CTA stays
// until all copies into it have landed (its own wait) and its peers are done.

struct MulticastParams {
  CUtensorMap map;  // (576, rows) bf16, 64 x 64 boxes
  uint16_t cta_mask;
  int cluster_size;
  unsigned char* out;
};

__global__ void __launch_bounds__(kThreads) multicast_tile_kernel(const __grid_constant__ MulticastParams p) {
  auto* shared = static_cast<unsigned char*>(brisk::sm90::dynamic_shared_memory());
  auto* full = reinterpret_cast<uint64_t*>(shared);
  unsigned char* tile = shared + 1024;  // nine 64 x 64 swizzled slabs
  const int t = int(threadIdx.x);
  const uint32_t rank = brisk::sm90::cluster_ctarank();
  const int row0 = 64 * int(blockIdx.x) / p.cluster_size;  // this cluster's rows
  if (t == 0) {
    brisk::sm90::mbarrier_init(full, 1);
    brisk::sm90::mbarrier_arrive_expect_tx(full, kTileBytes);
  }
  brisk::sm90::cluster_sync();
  if (rank == 0 && t == 0)
    for (int slab = 0; slab < 9; ++slab)
      brisk::sm90::cp_async_bulk_tensor_global_to_shared_multicast(tile + slab * 8192, &p.map, full, p.cta_mask,
                                                                   64 * slab, row0);
  brisk::sm90::mbarrier_try_wait_parity(full, 0);
  unsigned char* out = p.out + size_t(blockIdx.x) * kTileBytes;
  for (uint32_t i = uint32_t(t) * 16; i < kTileBytes; i += kThreads * 16)
    *reinterpret_cast<uint4*>(out + i) = *reinterpret_cast<const uint4*>(tile + i);
  brisk::sm90::cluster_sync();
}

int multicast_tile(const void* source, int clusters, int cluster_size, int cta_mask, unsigned char* out) {
  if (clusters < 1 || cluster_size < 1 || cta_mask < 0 || cta_mask > 0xffff) return cudaErrorInvalidValue;
  MulticastParams p{};
  if (!encode_swizzled_bf16_tiles(&p.map, source, 576, uint64_t(64 * clusters))) return -1;
  p.cta_mask = uint16_t(cta_mask ? cta_mask : (1 << cluster_size) - 1);
  p.cluster_size = cluster_size;
  p.out = out;
  return launch_clusters(multicast_tile_kernel, clusters, cluster_size, p);
}

// ---------------------------------------------------------------------------
// Exchange through distributed shared memory, clusters of two.

struct ExchangeParams {
  int push;
  int fault;
  int* out;
};

__device__ __forceinline__ void exchange_pair(const ExchangeParams& p) {
  auto* shared = static_cast<unsigned char*>(brisk::sm90::dynamic_shared_memory());
  unsigned char* area = shared + 1024;  // 128 slots of 16 bytes, one per thread
  const int t = int(threadIdx.x);
  const uint32_t rank = brisk::sm90::cluster_ctarank(), peer = rank ^ 1u;
  const uint32_t slot = brisk::sm90::shared_address(area + 16 * t);
  const uint32_t value = blockIdx.x * 1000u + uint32_t(t);
  if (p.push)
    brisk::sm90::st_shared_cluster_u32(brisk::sm90::mapa_shared_cluster(slot, peer), value);
  else
    brisk::sm90::store_shared_16(area + 16 * t, make_uint4(value, 0, 0, 0));
  if (p.fault != kReadBeforeSync) brisk::sm90::cluster_sync();
  // Pushed values are in this CTA's own area; pulled ones in the peer's.
  p.out[blockIdx.x * kThreads + t] =
      int(brisk::sm90::ld_shared_cluster_u32(brisk::sm90::mapa_shared_cluster(slot, p.push ? rank : peer)));
  if (p.fault == kRewriteAfterRead) brisk::sm90::store_shared_16(area + 16 * t, make_uint4(0, 0, 0, 0));
  if (p.fault != kExitWithoutSync) brisk::sm90::cluster_sync();
}

__global__ void __launch_bounds__(kThreads) exchange_kernel(const __grid_constant__ ExchangeParams p) {
  exchange_pair(p);
}

// The same, its clusters of two declared at compile time.
__global__ void __launch_bounds__(kThreads) BRISK_CLUSTER_DIMS(2, 1, 1)
    exchange_declared_kernel(const __grid_constant__ ExchangeParams p) {
  exchange_pair(p);
}

int exchange_launched(int clusters, bool push, int fault, bool declared, bool with_attribute, int* out) {
  if (clusters < 1 || fault < 0 || fault >= kFaultCount) return cudaErrorInvalidValue;
  const ExchangeParams p{push, fault, out};
  void (*kernel)(ExchangeParams) = declared ? exchange_declared_kernel : exchange_kernel;
  if (with_attribute) return launch_clusters(kernel, clusters, 2, p);
  const cudaError_t set = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSharedBytes);
  if (set != cudaSuccess) return set;
  ExchangeParams copy = p;
  void* args[] = {&copy};
  return cudaLaunchKernel(kernel, dim3(unsigned(2 * clusters), 1, 1), dim3(kThreads, 1, 1), args,
                          size_t(kSharedBytes), cudaStream_t(0));
}

// ---------------------------------------------------------------------------

struct EmptyParams {
  int unused;
};

__global__ void empty_kernel(EmptyParams) {}

// Clusters of 2 x 2 CTAs declared at compile time.
__global__ void BRISK_CLUSTER_DIMS(2, 2, 1) empty_declared_kernel(EmptyParams) {}

int cluster_launch_of(void (*kernel)(EmptyParams), unsigned gx, unsigned gy, unsigned gz, unsigned x, unsigned y,
                      unsigned z, bool with_attribute) {
  cudaLaunchAttribute attribute{};
  attribute.id = cudaLaunchAttributeClusterDimension;
  attribute.val.clusterDim.x = x;
  attribute.val.clusterDim.y = y;
  attribute.val.clusterDim.z = z;
  cudaLaunchConfig_t config{dim3(gx, gy, gz), dim3(32, 1, 1), 0, cudaStream_t(0), &attribute,
                            with_attribute ? 1u : 0u};
  return cudaLaunchKernelEx(&config, kernel, EmptyParams{0});
}

int cluster_launch(unsigned gx, unsigned gy, unsigned gz, unsigned x, unsigned y, unsigned z) {
  return cluster_launch_of(empty_kernel, gx, gy, gz, x, y, z, true);
}

int declared_cluster_launch(unsigned gx, unsigned gy, unsigned gz, const unsigned* attribute) {
  return cluster_launch_of(empty_declared_kernel, gx, gy, gz, attribute ? attribute[0] : 0,
                           attribute ? attribute[1] : 0, attribute ? attribute[2] : 0, attribute != nullptr);
}

}  // namespace cluster_test_kernels
