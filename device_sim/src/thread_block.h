// One block of a launch: its simulated threads, warps and barriers, and the
// scheduler that runs them on one host thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "brisk_sim/runtime_api.h"
#include "brisk_sim/device_builtins.h"
#include "async_copy.h"
#include "bulk_copy.h"
#include "cluster.h"
#include "dependent_launch.h"
#include "fiber.h"
#include "mbarrier.h"
#include "register_budget.h"
#include "warpgroup_mma.h"

namespace brisk_sim {

struct ThreadBlock;

// What a waiting thread waits for, for the deadlock report.
struct WaitPoint {
  enum class Kind { none, barrier, warp_arrival, warp_collective, warpgroup_mma, mbarrier, cluster_barrier, register_budget } kind = Kind::none;
  int barrier = -1;
  const char* builtin = "";
  unsigned mask = 0;              // lanes; the parity an mbarrier wait waits for; a setmaxnreg count
  const void* address = nullptr;  // the mbarrier object
};

struct SimThread {
  Fiber fiber;
  ThreadCoordinates coordinates{};
  ThreadBlock* block = nullptr;
  int linear = 0;  // x + y * blockDim.x + z * blockDim.x * blockDim.y
  int warp = 0;
  int lane = 0;
  enum class State { ready, waiting, exited } state = State::ready;
  WaitPoint wait;
  uint64_t collective_result = 0;
  AsyncCopyQueue copies;     // this thread's cp.async groups
  MmaIssueState mma;         // this thread's place in its warpgroup's MMA batches
  PeerMmaCompletion peer_mma;  // what it knows of its cluster peers' MMA completions
  BulkStoreQueue bulk_stores;  // this thread's cp.async.bulk shared -> global stores
  uint32_t cluster_arrivals = 0;  // barrier.cluster arrivals so far
  uint32_t cluster_waits = 0;     // ... of which this thread has waited for the phase
  bool grid_dependency_waited = false;  // griddepcontrol.wait executed
};

// A warp collective that some lanes of its mask have reached.
struct WarpCollective {
  const char* builtin = "";
  bool shuffle = false;
  ShuffleMode mode = ShuffleMode::index;
  unsigned mask = 0;
  unsigned arrived = 0;
  uint64_t value[32] = {};
  int source[32] = {};
};

struct Warp {
  unsigned lanes = 0;   // lanes that exist (the last warp may be partial)
  unsigned exited = 0;
  std::vector<WarpCollective> pending;
};

// Where a thread executed a barrier instruction, and in which form.
struct BarrierArrival {
  const char* builtin = nullptr;  // nullptr: no arrival recorded
  const char* file = "";
  unsigned line = 0, column = 0;
  bool aligned = false;
};

// One of the 16 barrier resources of a CTA (PTX: barrier{.cta}). Arrivals
// are counted per warp: a warp arrives once all its non-exited threads have
// executed the barrier, and then counts as a whole warp of threads.
struct CtaBarrier {
  int expected_threads = 0;  // 0 while idle; -1: all threads of the CTA
  int arrived_threads = 0;
  std::vector<unsigned> lanes_arrived;  // per warp, arrival in progress
  std::vector<bool> warp_arrived;       // per warp, this generation
  std::vector<SimThread*> waiting;
  MmaCompletion completed;  // joined over this generation's arrivals, learnt by its waiters
  // The sites of this generation, for the aligned-form rule: per warp that
  // of its first arriving lane, and for a barrier of all threads that of its
  // first arrival.
  std::vector<BarrierArrival> warp_site;
  BarrierArrival block_site;
  // Some arrival of this generation came after its thread's griddepcontrol.wait
  // (or a barrier ordering it after one): the threads it releases are too.
  bool grid_dependency_waited = false;
};

// State shared by all blocks of one launch.
struct LaunchContext {
  const KernelLaunch* kernel = nullptr;
  std::string kernel_name;
  dim3 grid, block;
  dim3 cluster{1, 1, 1};
  size_t dynamic_shared_bytes = 0;
  // Shared address of the dynamic window's first byte: static shared
  // memory comes first, so it is 0 only for a kernel without any.
  uint32_t dynamic_shared_base = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> memory;  // [begin, end) of the launch's tensors, sorted
  uint64_t schedule_seed = 0;
  // Programmatic dependent launch: the grid before this one when it was
  // launched with the attribute, and what this one leaves for the next.
  std::shared_ptr<GridFootprint> primary;
  std::shared_ptr<GridFootprint> footprint;
  std::atomic<uint64_t> ctas_triggered{0};
  std::atomic<bool> grid_dependency_waited{false};  // some thread executed griddepcontrol.wait
  std::atomic<bool> aborted{false};
  std::atomic<int> error{cudaSuccess};
  std::mutex report_mutex;
};

struct ThreadBlock {
  LaunchContext* launch = nullptr;
  uint3 block_idx{};
  uint32_t linear_index = 0;  // of block_idx in the grid
  std::vector<SimThread> threads;
  std::vector<Warp> warps;
  CtaBarrier barriers[16];
  std::vector<SimThread*> ready;  // from ready_head on
  size_t ready_head = 0;
  size_t live_threads = 0;
  unsigned char* dynamic_shared = nullptr;
  Fiber scheduler;
  bool aborted = false;
  std::mt19937_64 rng;
  AsyncProxyState async_proxy;              // generic writes not yet fenced for wgmma
  std::vector<WarpgroupMma> warpgroups;     // one per 128 threads
  OperandWindows operand_windows;           // shared operands of MMAs not known complete by all
  std::pair<uintptr_t, uintptr_t> last_source{0, 0};  // launch tensor of the last checked global access
  MbarrierTable mbarriers;
  BulkCopyState bulk_copies;                // cp.async.bulk.tensor copies in flight
  ClusterMember cluster;                    // its cluster (one of its own, outside cluster launches)
  RegisterBudget registers;                 // setmaxnreg's per-warpgroup register counts
  bool triggered_dependents = false;        // griddepcontrol.launch_dependents executed
  GlobalAccessLog* global_accesses = nullptr;  // its launch thread's log
  const ShadowRange* last_shadow = nullptr;    // of the tensor of its last global access
};

extern thread_local SimThread* current_thread;

// Runs every thread of `block` until all have exited, or until a trap, a
// fault or a deadlock aborts the launch.
void run_thread_block(ThreadBlock& block, const FiberStacks& stacks);
// The same for the CTAs of one cluster, together: `stacks` holds a block's
// worth of stacks for each of them.
void run_cluster(ClusterState& cluster, const FiberStacks& stacks);

// Called from a simulated thread.
void wait_current_thread(const WaitPoint& wait);
void make_ready(SimThread& thread);
// A thread as a new block starts it, its queues' storage kept.
void reset_thread(SimThread& thread);

// Whether [address, address + bytes) lies inside one tensor of the launch
// (always, when the launch was given none).
bool in_launch_memory(const LaunchContext& launch, const void* address, size_t bytes);

// Reports "kernel, block, thread: rule" on one line, records the launch
// error and leaves the running thread for good.
[[noreturn]] void abort_launch(cudaError_t error, const std::string& rule);
// The same, naming `culprit` instead of the running thread (a fault found
// in another thread's registers).
[[noreturn]] void abort_launch_naming(const SimThread& culprit, cudaError_t error, const std::string& rule);

// Barrier and warp bookkeeping when a thread exits (barriers.cpp,
// warp_collectives.cpp): what waited only for it may now complete.
void barriers_on_thread_exit(ThreadBlock& block, SimThread& thread);
void async_copies_on_thread_exit(ThreadBlock& block, SimThread& thread);
std::string describe_warpgroup_mma_wait(const ThreadBlock& block, const SimThread& thread);
void warp_collectives_on_thread_exit(ThreadBlock& block, SimThread& thread);
std::string describe_barrier(const ThreadBlock& block, int id);
std::string describe_collective(const ThreadBlock& block, const SimThread& thread);

std::string format_dim(const uint3& v);

}  // namespace brisk_sim
