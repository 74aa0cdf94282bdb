// Launches: configuration checks, then every block of the grid.
//
// Rules modelled (CUDA C++ Programming Guide, "Compute Capabilities";
// Runtime API, cudaLaunchKernel and cudaFuncSetAttribute):
// - at most 1024 threads per block, block dimensions up to (1024, 1024, 64),
//   grid dimensions up to (2^31 - 1, 65535, 65535), none of them zero;
// - dynamic shared memory up to the function's
//   cudaFuncAttributeMaxDynamicSharedMemorySize (48 KiB unless raised), which
//   may not exceed the 227 KiB a block of compute capability 9.0 can have;
// - a launch that breaks them fails at once and runs nothing.
// - static shared memory occupies the start of a block's shared window and
//   the dynamic part follows it (16-byte aligned), so the dynamic part is
//   1024-byte aligned, as 128-byte swizzled tiles need, only in a kernel
//   without static shared memory; both together may not exceed 227 KiB.
// Blocks share nothing but global memory, so they run on a few host threads
// in any order; each host thread runs one block at a time to completion, or
// the CTAs of one cluster together (cluster.cpp): a launch with the cluster
// dimension attribute (cudaLaunchKernelEx) of at most 8 CTAs, the portable
// cluster size, whose grid is a whole number of clusters; otherwise
// cudaErrorInvalidClusterSize and nothing runs. A kernel declared with
// compile-time cluster dimensions (BRISK_CLUSTER_DIMS, CUDA's
// __cluster_dims__) runs as those clusters whatever the launch call, under
// the same checks; a cluster-dimension attribute that differs from them is
// cudaErrorInvalidClusterSize too (the Programming Guide: the compile-time
// cluster size cannot be modified at launch).
// A launch with cudaLaunchAttributeProgrammaticStreamSerialization is a
// dependent of the launch before it (dependent_launch.cpp); every launch
// keeps its global accesses for the launch after it.
#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <thread>

#include "compile_time_cluster.h"
#include "runtime_state.h"
#include "thread_block.h"

namespace brisk_sim {

namespace {

std::string kernel_name(const void* function) {
  Dl_info info{};
  if (dladdr(function, &info) && info.dli_sname) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    return name;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p", function);
  return buffer;
}

uint32_t dynamic_window_base(const void* function) {
  return (uint32_t(static_shared_bytes(function)) + 15u) & ~15u;
}

cudaError_t check_configuration(const void* function, dim3 grid, dim3 block, size_t dynamic_shared) {
  const unsigned long long threads = 1ull * block.x * block.y * block.z;
  if (block.x == 0 || block.y == 0 || block.z == 0 || grid.x == 0 || grid.y == 0 || grid.z == 0)
    return cudaErrorInvalidConfiguration;
  if (threads > kMaxThreadsPerBlock || block.x > 1024 || block.y > 1024 || block.z > 64)
    return cudaErrorInvalidConfiguration;
  if (grid.x > 0x7fffffffu || grid.y > 65535 || grid.z > 65535) return cudaErrorInvalidConfiguration;
  if (dynamic_shared > size_t(max_dynamic_shared_bytes(function))) return cudaErrorInvalidValue;
  if (dynamic_window_base(function) + dynamic_shared > size_t(kMaxSharedBytesPerBlockOptin))
    return cudaErrorInvalidValue;  // static and dynamic share the block's 227 KiB
  return cudaSuccess;
}

uint3 block_coordinates(size_t linear, dim3 grid) {
  return uint3{unsigned(linear % grid.x), unsigned((linear / grid.x) % grid.y),
               unsigned(linear / (size_t(grid.x) * grid.y))};
}

// Freshly granted shared memory holds no meaningful value on hardware;
// filling it with 0xff makes a read of bytes nobody wrote visible (NaN for
// floats, -1 for integers) instead of an accidental zero.
constexpr unsigned char kSharedMemoryPoison = 0xff;

constexpr size_t kMaxClusterSize = 8;  // CTAs in a portable cluster

void run_blocks(LaunchContext& launch, const std::vector<size_t>& order, std::atomic<size_t>& next) {
  const size_t threads = size_t(launch.block.x) * launch.block.y * launch.block.z;
  const dim3 c = launch.cluster;
  const size_t ctas = size_t(c.x) * c.y * c.z;
  FiberStacks stacks = acquire_fiber_stacks(threads * ctas);
  std::vector<std::unique_ptr<unsigned char[]>> shared(ctas);
  std::vector<std::unique_ptr<ThreadBlock>> blocks(ctas);
  ClusterState cluster;
  GlobalAccessLog accesses;
  for (size_t r = 0; r < ctas; ++r) {
    shared[r].reset(new unsigned char[launch.dynamic_shared_bytes + 128]);
    blocks[r] = std::make_unique<ThreadBlock>();
    blocks[r]->launch = &launch;
    blocks[r]->global_accesses = &accesses;
    blocks[r]->dynamic_shared = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<uintptr_t>(shared[r].get()) + 127) & ~uintptr_t(127));
    cluster.ctas.push_back(blocks[r].get());
  }
  const dim3 clusters_in_grid(launch.grid.x / c.x, launch.grid.y / c.y, launch.grid.z / c.z);
  while (!launch.aborted) {
    size_t i = next.fetch_add(1);
    if (i >= order.size()) break;
    const uint3 origin = block_coordinates(order[i], clusters_in_grid);
    cluster.phase = 0;
    cluster.arrived = 0;
    cluster.waiting.clear();
    for (size_t r = 0; r < ctas; ++r) {
      ThreadBlock& block = *blocks[r];
      std::fill(block.dynamic_shared, block.dynamic_shared + launch.dynamic_shared_bytes, kSharedMemoryPoison);
      block.block_idx = uint3{origin.x * c.x + unsigned(r % c.x), origin.y * c.y + unsigned((r / c.x) % c.y),
                              origin.z * c.z + unsigned(r / (size_t(c.x) * c.y))};
      const size_t linear = block.block_idx.x + size_t(block.block_idx.y) * launch.grid.x +
                            size_t(block.block_idx.z) * launch.grid.x * launch.grid.y;
      block.linear_index = uint32_t(linear);
      block.rng.seed(launch.schedule_seed ^ (linear * 0x9e3779b97f4a7c15ull));
      reset_cluster_member(block, cluster, int(r));
    }
    if (ctas == 1)
      run_thread_block(*blocks[0], stacks);
    else
      run_cluster(cluster, stacks);
    for (size_t r = 0; r < ctas; ++r) launch.ctas_triggered += blocks[r]->triggered_dependents;
  }
  return_fiber_stacks(stacks);
  std::lock_guard<std::mutex> lock(launch.report_mutex);
  std::vector<GlobalAccess>& all = launch.footprint->accesses;
  if (all.empty())
    all = std::move(accesses);
  else
    all.insert(all.end(), accesses.begin(), accesses.end());
}

}  // namespace

cudaError_t launch_kernel(const KernelLaunch& kernel, dim3 grid, dim3 block,
                          size_t dynamic_shared_bytes, cudaStream_t stream) {
  // Positional: the kernel language's gridDim and blockDim are macros here.
  const cudaLaunchConfig_t config{grid, block, dynamic_shared_bytes, stream, nullptr, 0};
  return launch_kernel_ex(kernel, config);
}

cudaError_t launch_kernel_ex(const KernelLaunch& kernel, const cudaLaunchConfig_t& config) {
  // By position: the kernel language's gridDim and blockDim are macros here.
  const auto& [grid, block, dynamic_shared_bytes, stream, attributes, attribute_count] = config;
  (void)stream;
  dim3 cluster(1, 1, 1);
  bool programmatic = false, cluster_attribute = false;
  for (unsigned a = 0; a < attribute_count; ++a) {
    if (attributes[a].id == cudaLaunchAttributeClusterDimension) {
      cluster = dim3(attributes[a].val.clusterDim.x, attributes[a].val.clusterDim.y, attributes[a].val.clusterDim.z);
      cluster_attribute = true;
    }
    if (attributes[a].id == cudaLaunchAttributeProgrammaticStreamSerialization)
      programmatic = attributes[a].val.programmaticStreamSerializationAllowed != 0;
  }
  if (cudaError_t sticky = sticky_error(); sticky != cudaSuccess) return set_last_error(sticky);
  if (cudaError_t bad = check_configuration(kernel.function, grid, block, dynamic_shared_bytes);
      bad != cudaSuccess)
    return set_last_error(bad);
  dim3 declared;
  switch (compile_time_cluster_dims(kernel.function, declared)) {
    case DeclaredCluster::none: break;
    case DeclaredCluster::unreadable: return set_last_error(cudaErrorInvalidClusterSize);
    case DeclaredCluster::declared:
      if (cluster_attribute && (cluster.x != declared.x || cluster.y != declared.y || cluster.z != declared.z))
        return set_last_error(cudaErrorInvalidClusterSize);
      cluster = declared;
  }
  if (cluster.x == 0 || cluster.y == 0 || cluster.z == 0 || size_t(cluster.x) * cluster.y * cluster.z > kMaxClusterSize ||
      grid.x % cluster.x || grid.y % cluster.y || grid.z % cluster.z)
    return set_last_error(cudaErrorInvalidClusterSize);
  if (device_faulted()) return cudaSuccess;  // a faulted context runs nothing more

  LaunchContext launch;
  launch.kernel = &kernel;
  launch.kernel_name = kernel_name(kernel.function);
  record_launched_kernel(launch.kernel_name);
  launch.grid = grid;
  launch.block = block;
  launch.cluster = cluster;
  launch.dynamic_shared_bytes = dynamic_shared_bytes;
  launch.dynamic_shared_base = dynamic_window_base(kernel.function);
  for (const DeviceRange& range : launch_memory()) {
    const auto begin = reinterpret_cast<uintptr_t>(range.base);
    launch.memory.emplace_back(begin, begin + range.bytes);
  }
  std::sort(launch.memory.begin(), launch.memory.end());
  launch.schedule_seed = schedule_seed();
  // Without the attribute the grid before has completed and nothing of it is needed.
  if (programmatic) launch.primary = previous_grid_footprint();
  set_previous_grid_footprint(nullptr);
  launch.footprint = new_grid_footprint(launch.memory);
  launch.footprint->kernel_name = launch.kernel_name;
  launch.footprint->grid = grid;
  launch.footprint->block = block;
  launch.footprint->ctas = size_t(grid.x) * grid.y * grid.z;

  const size_t blocks = size_t(grid.x / cluster.x) * (grid.y / cluster.y) * (grid.z / cluster.z);  // clusters
  std::vector<size_t> order(blocks);
  std::iota(order.begin(), order.end(), size_t(0));
  if (launch.schedule_seed != 0) {
    std::mt19937_64 rng(launch.schedule_seed);
    std::shuffle(order.begin(), order.end(), rng);
  }
  std::atomic<size_t> next{0};
  const size_t workers = std::min<size_t>(blocks, size_t(worker_threads()));
  if (workers <= 1) {
    run_blocks(launch, order, next);
  } else {
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w)
      pool.emplace_back([&] { run_blocks(launch, order, next); });
    for (auto& t : pool) t.join();
  }
  std::fflush(stdout);  // device printf output appears when the kernel is done
  launch.footprint->ctas_triggered = launch.ctas_triggered;
  settle_unfinished_grids(*launch.footprint, launch.primary, launch.grid_dependency_waited);
  note_launch_dependency(programmatic, launch.primary.get());
  set_previous_grid_footprint(std::move(launch.footprint));
  if (launch.error != cudaSuccess) record_device_fault(cudaError_t(launch.error.load()));
  return cudaSuccess;
}

void* dynamic_shared_memory() { return current_thread->block->dynamic_shared; }

bool in_launch_memory(const LaunchContext& launch, const void* address, size_t bytes) {
  if (launch.memory.empty()) return true;
  const auto begin = reinterpret_cast<uintptr_t>(address);
  // The last range starting at or before `begin` is the only candidate
  // when ranges do not overlap; overlapping views make a scan necessary.
  for (const auto& [first, end] : launch.memory) {
    if (first > begin) break;
    if (begin + bytes <= end) return true;
  }
  return false;
}

}  // namespace brisk_sim
