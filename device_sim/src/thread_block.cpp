// The scheduler of one block: cooperative, run-until-wait. A block ends when
// every thread has exited; when threads remain but none can run, no future
// event can release them (nothing outside the block ever does), so that is a
// deadlock, reported instead of hanging as hardware would.
#include "thread_block.h"

#include <cstdio>
#include <sstream>

namespace brisk_sim {

thread_local SimThread* current_thread = nullptr;
thread_local const ThreadCoordinates* current_coordinates = nullptr;

std::string format_dim(const uint3& v) {
  std::ostringstream out;
  out << "(" << v.x << "," << v.y << "," << v.z << ")";
  return out.str();
}

namespace {

void report(LaunchContext& launch, const ThreadBlock& block, const SimThread* thread,
            const std::string& rule) {
  std::lock_guard<std::mutex> lock(launch.report_mutex);
  std::string where = "brisk_sim: kernel " + launch.kernel_name + ", block " +
                      format_dim(block.block_idx);
  if (thread) where += ", thread " + format_dim(thread->coordinates.thread_idx);
  std::fprintf(stderr, "%s: %s\n", where.c_str(), rule.c_str());
  std::fflush(stderr);
}

void record_error(LaunchContext& launch, cudaError_t error) {
  int expected = cudaSuccess;
  launch.error.compare_exchange_strong(expected, error);
  launch.aborted = true;
}

SimThread* next_ready(ThreadBlock& block);

// Leaves `self` (which is not ready) for the next ready thread of its block,
// without a round trip through the scheduler; for the scheduler itself when
// none is ready or the launch is aborted, so that it reports or ends.
void switch_away(SimThread& self, bool final) {
  ThreadBlock& block = *self.block;
  SimThread* next = block.aborted || block.launch->aborted.load(std::memory_order_relaxed) ? nullptr
                                                                                          : next_ready(block);
  if (!next) {
    fiber_switch(self.fiber, block.scheduler, final);
    return;
  }
  current_thread = next;
  current_coordinates = &next->coordinates;
  fiber_switch(self.fiber, next->fiber, final);
}

[[noreturn]] void leave_thread() {
  switch_away(*current_thread, /*final=*/true);
  std::fputs("brisk_sim: a finished thread was resumed\n", stderr);
  std::abort();
}

void thread_main(void* argument) {
  auto& thread = *static_cast<SimThread*>(argument);
  ThreadBlock& block = *thread.block;
  block.launch->kernel->body();
  thread.state = SimThread::State::exited;
  --block.live_threads;
  block.warps[thread.warp].exited |= 1u << thread.lane;
  async_copies_on_thread_exit(block, thread);
  bulk_stores_on_thread_exit(block, thread);
  cluster_on_thread_exit(block, thread);
  register_budget_on_thread_exit(block, thread);
  barriers_on_thread_exit(block, thread);
  warp_collectives_on_thread_exit(block, thread);
  leave_thread();
}

std::string describe_wait(const ThreadBlock& block, const SimThread& thread) {
  switch (thread.wait.kind) {
    case WaitPoint::Kind::barrier:
    case WaitPoint::Kind::warp_arrival:
      return std::string(thread.wait.builtin) + " on " + describe_barrier(block, thread.wait.barrier);
    case WaitPoint::Kind::warp_collective:
      return describe_collective(block, thread);
    case WaitPoint::Kind::warpgroup_mma:
      return describe_warpgroup_mma_wait(block, thread);
    case WaitPoint::Kind::mbarrier:
      return describe_mbarrier_wait(block, thread);
    case WaitPoint::Kind::cluster_barrier:
      return describe_cluster_wait(block, thread);
    case WaitPoint::Kind::register_budget:
      return describe_register_wait(block, thread);
    case WaitPoint::Kind::none:
      break;
  }
  return "an unknown wait";
}

// First come, first run; with a schedule seed, a random one of the ready.
SimThread* next_ready(ThreadBlock& block) {
  std::vector<SimThread*>& ready = block.ready;
  const size_t waiting = ready.size() - block.ready_head;
  if (waiting == 0) return nullptr;
  size_t pick = block.ready_head;
  if (block.launch->schedule_seed != 0) pick += block.rng() % waiting;
  SimThread* thread = ready[pick];
  if (pick == block.ready_head) {
    ++block.ready_head;
  } else {
    ready.erase(ready.begin() + pick);
  }
  if (block.ready_head == ready.size()) {  // drained: start over at the front
    ready.clear();
    block.ready_head = 0;
  }
  return thread;
}

}  // namespace

void reset_thread(SimThread& thread) {
  thread.state = SimThread::State::ready;
  thread.wait = WaitPoint{};
  thread.collective_result = 0;
  reset_async_copies(thread.copies);
  reset_bulk_stores(thread.bulk_stores);
  thread.cluster_arrivals = thread.cluster_waits = 0;
  thread.grid_dependency_waited = false;
  thread.mma = MmaIssueState{};
  thread.peer_mma.clear();
}

void make_ready(SimThread& thread) {
  thread.state = SimThread::State::ready;
  thread.wait = WaitPoint{};
  thread.block->ready.push_back(&thread);
}

void wait_current_thread(const WaitPoint& wait) {
  SimThread* self = current_thread;
  self->state = SimThread::State::waiting;
  self->wait = wait;
  switch_away(*self, /*final=*/false);
}

void abort_launch(cudaError_t error, const std::string& rule) { abort_launch_naming(*current_thread, error, rule); }

void abort_launch_naming(const SimThread& culprit, cudaError_t error, const std::string& rule) {
  ThreadBlock& block = *current_thread->block;
  report(*block.launch, block, &culprit, rule);
  record_error(*block.launch, error);
  block.aborted = true;
  leave_thread();
}

namespace {

void prepare_thread_block(ThreadBlock& block, const FiberStacks& stacks) {
  LaunchContext& launch = *block.launch;
  const dim3 bd = launch.block;
  const size_t count = size_t(bd.x) * bd.y * bd.z;
  // A thread's queues keep their storage from the block before.
  if (block.threads.size() != count) block.threads.assign(count, SimThread{});
  for (SimThread& t : block.threads) reset_thread(t);
  block.warps.assign((count + 31) / 32, Warp{});
  for (auto& barrier : block.barriers) {
    barrier = CtaBarrier{};
    barrier.lanes_arrived.assign(block.warps.size(), 0);
    barrier.warp_arrived.assign(block.warps.size(), false);
    barrier.warp_site.assign(block.warps.size(), BarrierArrival{});
  }
  block.ready.clear();
  block.ready_head = 0;
  block.aborted = false;
  block.warpgroups.resize((count + 127) / 128);
  for (WarpgroupMma& wg : block.warpgroups) {  // the spare batches stay
    wg.batches.clear();
    wg.first_batch = 0;
  }
  reset_async_proxy(block.async_proxy, launch.dynamic_shared_bytes, count);
  reset_operand_windows(block.operand_windows, launch.dynamic_shared_bytes);
  block.mbarriers.barriers.clear();
  reset_bulk_copies(block.bulk_copies);
  reset_register_budget(block.registers);
  block.triggered_dependents = false;
  block.live_threads = count;
  for (size_t i = 0; i < count; ++i) {
    SimThread& t = block.threads[i];
    t.block = &block;
    t.linear = int(i);
    t.warp = int(i / 32);
    t.lane = int(i % 32);
    t.coordinates.thread_idx = uint3{unsigned(i % bd.x), unsigned((i / bd.x) % bd.y),
                                     unsigned(i / (size_t(bd.x) * bd.y))};
    t.coordinates.block_idx = block.block_idx;
    t.coordinates.block_dim = launch.block;
    t.coordinates.grid_dim = launch.grid;
    block.warps[t.warp].lanes |= 1u << t.lane;
    fiber_prepare(t.fiber, fiber_stack(stacks, i), kFiberStackBytes, &thread_main, &t);
    block.ready.push_back(&t);
  }

}

enum class BlockProgress { finished, idle, aborted };

// Runs the block's ready threads until none is left: all exited, all
// waiting (idle: a deadlock unless something outside the block releases
// them), or the launch aborted.
BlockProgress run_until_idle(ThreadBlock& block) {
  LaunchContext& launch = *block.launch;
  while (!block.aborted) {
    if (launch.aborted) return BlockProgress::aborted;  // another block trapped or deadlocked
    SimThread* next = next_ready(block);
    if (!next) {
      // Bulk copies land when nothing else can happen; their barriers may
      // release threads.
      if (!block.bulk_copies.in_flight.empty() && land_tensor_copies(block, nullptr) > 0) continue;
      return block.live_threads == 0 ? BlockProgress::finished : BlockProgress::idle;
    }
    current_thread = next;
    current_coordinates = &next->coordinates;
    // Back here once no thread is ready (all waiting or exited) or the
    // launch is aborted: threads hand over to each other directly.
    fiber_switch(block.scheduler, next->fiber);
    current_thread = nullptr;
    current_coordinates = nullptr;
  }
  return BlockProgress::aborted;
}

void report_deadlock(ThreadBlock& block) {
  for (const SimThread& t : block.threads) {
    if (t.state != SimThread::State::waiting) continue;
    report(*block.launch, block, &t, "deadlock: no thread can run; this one waits in " + describe_wait(block, t));
    break;
  }
  record_error(*block.launch, cudaErrorLaunchTimeout);
}

}  // namespace

void run_thread_block(ThreadBlock& block, const FiberStacks& stacks) {
  prepare_thread_block(block, stacks);
  if (run_until_idle(block) == BlockProgress::idle) report_deadlock(block);
}

// Round robin over the CTAs until all have finished; when none of them has
// a thread to run, none will (a deadlock).
void run_cluster(ClusterState& cluster, const FiberStacks& stacks) {
  const size_t per_block = size_t(cluster.ctas[0]->launch->block.x) * cluster.ctas[0]->launch->block.y *
                           cluster.ctas[0]->launch->block.z;
  for (size_t r = 0; r < cluster.ctas.size(); ++r)
    prepare_thread_block(*cluster.ctas[r], FiberStacks{stacks.base + r * per_block * stacks.stride, stacks.stride,
                                                       per_block});
  std::vector<bool> finished(cluster.ctas.size(), false);
  for (;;) {
    bool ran = false, all_finished = true;
    for (size_t r = 0; r < cluster.ctas.size(); ++r) {
      ThreadBlock& cta = *cluster.ctas[r];
      if (finished[r]) continue;
      ran |= cta.ready.size() > cta.ready_head || !cta.bulk_copies.in_flight.empty();
      const BlockProgress progress = run_until_idle(cta);
      if (progress == BlockProgress::aborted) return;
      finished[r] = progress == BlockProgress::finished;
      all_finished &= finished[r];
    }
    if (all_finished) return;
    if (!ran) {
      for (size_t r = 0; r < cluster.ctas.size(); ++r)
        if (!finished[r]) return report_deadlock(*cluster.ctas[r]);
    }
  }
}

void trap() {
  abort_launch(cudaErrorIllegalInstruction, "__trap: the launch is aborted");
}

}  // namespace brisk_sim
