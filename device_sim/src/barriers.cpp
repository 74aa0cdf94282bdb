// CTA barriers (PTX ISA, barrier{.cta}): sixteen barrier resources per CTA.
// - A barrier with a thread count expects that many threads, a multiple of
//   the warp size; without a count (__syncthreads, barrier 0) every thread of
//   the CTA participates. Warps meeting at one barrier use the same count.
// - Arrival is per warp: a thread waits until all non-exited threads of its
//   warp have executed the barrier, then the warp counts as warp-size threads.
// - sync waits for the barrier to complete; arrive only signals.
// - When the barrier completes, the warps counted in it are released and it
//   is reinitialised at once: a warp still gathering its lanes then counts
//   towards the next completion.
// - A warp executing a second barrier instruction on the same barrier before
//   it completes (arrive, then arrive or sync again) is a reported misuse.
// - Exited threads are not waited for by their warp, nor, for a barrier
//   without count, by the CTA; a count that arriving warps can never reach is
//   a deadlock.
// - The .aligned form (bar.sync, bar.arrive, and __syncthreads, which is
//   bar.sync 0) asserts that all threads of the CTA execute the same barrier
//   instruction; otherwise the behaviour is undefined. For a barrier of all
//   threads (no count) the simulator holds every arrival of one completion
//   to one code site, as the Programming Guide asks of __syncthreads in
//   conditional code. For a barrier with a count it holds the lanes of each
//   warp to one site: the ISA's own producer/consumer example pairs
//   bar.arrive in one warp with bar.sync in another. The plain form
//   (barrier.sync, barrier.arrive) may be reached from anywhere. A site is a
//   source location, so a helper holding an aligned barrier counts as one
//   site wherever it is inlined.
// - A completion orders every arrival before the syncs it releases, so a
//   thread released after an arrival made behind a griddepcontrol.wait is
//   ordered after that wait too (dependent_launch.cpp).
#include <cstring>
#include <sstream>

#include "thread_block.h"

namespace brisk_sim {

namespace {

constexpr int kAllThreads = -1;

unsigned live_lanes(const Warp& warp) { return warp.lanes & ~warp.exited; }

bool same_site(const BarrierArrival& a, const BarrierArrival& b) {
  return a.line == b.line && a.column == b.column && (a.file == b.file || std::strcmp(a.file, b.file) == 0);
}

// A thread released by the arrival it is making itself keeps running
// instead of being queued.
void release(SimThread& thread) {
  if (&thread == current_thread) {
    thread.state = SimThread::State::ready;
    thread.wait = WaitPoint{};
  } else {
    make_ready(thread);
  }
}

std::string describe_site(const BarrierArrival& a) {
  const char* slash = std::strrchr(a.file, '/');
  return std::string(slash ? slash + 1 : a.file) + ":" + std::to_string(a.line) + " (" + a.builtin + ")";
}

// The aligned-form rule: `recorded` is the site this arrival must share
// when either of them is aligned; an unrecorded site takes this arrival's.
// `warp` < 0 names the block's other threads, else that warp's other lanes.
void check_site(BarrierArrival& recorded, const BarrierArrival& here, int id, int warp) {
  if (!recorded.builtin) {
    recorded = here;
    return;
  }
  if ((recorded.aligned || here.aligned) && !same_site(recorded, here)) {
    const std::string others =
        warp < 0 ? "other threads of the block" : "other lanes of warp " + std::to_string(warp);
    abort_launch(cudaErrorLaunchFailure,
                 "aligned barrier from two code sites: barrier " + std::to_string(id) + " is reached at " +
                     describe_site(here) + " and, by " + others + ", at " + describe_site(recorded) +
                     "; the .aligned form needs every participating thread at the same instruction");
  }
  recorded.aligned |= here.aligned;
}

// Releases the warps counted in this completion; lanes of a warp that has
// not finished arriving stay, and the barrier stays in use for them.
// The released threads learn the MMA completions their generation's
// arrivals knew; lanes kept for the next generation start it over.
void complete_barrier(CtaBarrier& barrier) {
  auto& waiting = barrier.waiting;
  size_t kept = 0;
  MmaCompletion next;
  for (SimThread* t : waiting) {
    if (barrier.warp_arrived[t->warp]) {
      learn_mma_completion(*t, barrier.completed);
      t->grid_dependency_waited |= barrier.grid_dependency_waited;
      release(*t);
    } else {
      next.join(t->mma.completed);
      waiting[kept++] = t;
    }
  }
  barrier.completed = next;
  waiting.resize(kept);
  if (kept == 0) {
    barrier.expected_threads = 0;
    barrier.grid_dependency_waited = false;
  }
  barrier.arrived_threads = 0;
  barrier.block_site = BarrierArrival{};
  std::fill(barrier.warp_arrived.begin(), barrier.warp_arrived.end(), false);
}

bool barrier_complete(const ThreadBlock& block, const CtaBarrier& barrier) {
  if (barrier.expected_threads == 0) return false;
  if (barrier.expected_threads != kAllThreads)
    return barrier.arrived_threads >= barrier.expected_threads;
  for (size_t w = 0; w < block.warps.size(); ++w)
    if (live_lanes(block.warps[w]) != 0 && !barrier.warp_arrived[w]) return false;
  return true;
}

// Counts warp `w` as arrived once every live lane of it has executed the
// barrier; releases its arrive-only lanes; completes the barrier if full.
void settle_warp(ThreadBlock& block, CtaBarrier& barrier, int w) {
  unsigned live = live_lanes(block.warps[w]);
  if (barrier.lanes_arrived[w] == 0 || (barrier.lanes_arrived[w] & live) != live) return;
  barrier.lanes_arrived[w] = 0;
  barrier.warp_arrived[w] = true;
  barrier.arrived_threads += 32;
  auto& waiting = barrier.waiting;
  for (size_t i = 0; i < waiting.size();) {
    SimThread* t = waiting[i];
    if (t->warp == w && t->wait.kind == WaitPoint::Kind::warp_arrival) {
      release(*t);
      waiting.erase(waiting.begin() + i);
    } else {
      ++i;
    }
  }
}

void cta_barrier(int id, int thread_count, bool wait_for_completion, const char* builtin, BarrierForm form,
                 const CodeSite& site) {
  SimThread& self = *current_thread;
  ThreadBlock& block = *self.block;
  if (id < 0 || id > 15)
    abort_launch(cudaErrorLaunchFailure,
                 std::string(builtin) + ": barrier id " + std::to_string(id) + " is not in 0..15");
  if (thread_count != kAllThreads && (thread_count <= 0 || thread_count % 32 != 0))
    abort_launch(cudaErrorLaunchFailure,
                 std::string(builtin) + ": thread count " + std::to_string(thread_count) +
                     " is not a positive multiple of the warp size");
  CtaBarrier& barrier = block.barriers[id];
  if (barrier.expected_threads != 0 && barrier.expected_threads != thread_count)
    abort_launch(cudaErrorLaunchFailure,
                 std::string(builtin) + ": barrier " + std::to_string(id) +
                     " is in use with another thread count (" + describe_barrier(block, id) + ")");
  barrier.expected_threads = thread_count;
  unsigned bit = 1u << self.lane;
  if (barrier.warp_arrived[self.warp])
    abort_launch(cudaErrorLaunchFailure,
                 std::string(builtin) + ": warp " + std::to_string(self.warp) +
                     " arrives again at barrier " + std::to_string(id) +
                     " before it completes (" + describe_barrier(block, id) + ")");
  const BarrierArrival here{builtin, site.file_name(), unsigned(site.line()), unsigned(site.column()),
                           form == BarrierForm::aligned};
  if (barrier.lanes_arrived[self.warp] == 0) barrier.warp_site[self.warp] = BarrierArrival{};
  check_site(barrier.warp_site[self.warp], here, id, self.warp);
  if (thread_count == kAllThreads) check_site(barrier.block_site, here, id, -1);
  barrier.lanes_arrived[self.warp] |= bit;
  barrier.completed.join(self.mma.completed);
  barrier.grid_dependency_waited |= self.grid_dependency_waited;
  WaitPoint wait{wait_for_completion ? WaitPoint::Kind::barrier : WaitPoint::Kind::warp_arrival, id,
                 builtin, 0};
  barrier.waiting.push_back(&self);
  self.wait = wait;
  self.state = SimThread::State::waiting;
  settle_warp(block, barrier, self.warp);
  if (barrier_complete(block, barrier)) complete_barrier(barrier);
  // Not released by its own arrival: it waits, for the warp or for the barrier.
  if (self.state == SimThread::State::waiting) wait_current_thread(wait);
}

}  // namespace

void block_sync(BarrierForm form, CodeSite site) {
  cta_barrier(0, kAllThreads, true, form == BarrierForm::aligned ? "__syncthreads" : "barrier.sync", form, site);
}
void named_barrier_sync(int id, int thread_count, BarrierForm form, CodeSite site) {
  cta_barrier(id, thread_count, true, form == BarrierForm::aligned ? "bar.sync" : "barrier.sync", form, site);
}
void named_barrier_arrive(int id, int thread_count, BarrierForm form, CodeSite site) {
  cta_barrier(id, thread_count, false, form == BarrierForm::aligned ? "bar.arrive" : "barrier.arrive", form,
              site);
}

void barriers_on_thread_exit(ThreadBlock& block, SimThread& thread) {
  for (auto& barrier : block.barriers) {
    if (barrier.expected_threads == 0) continue;
    settle_warp(block, barrier, thread.warp);
    if (barrier_complete(block, barrier)) complete_barrier(barrier);
  }
}

std::string describe_barrier(const ThreadBlock& block, int id) {
  const CtaBarrier& barrier = block.barriers[id];
  std::ostringstream out;
  out << "barrier " << id;
  if (barrier.expected_threads == kAllThreads) {
    size_t live = 0, arrived = 0;
    for (size_t w = 0; w < block.warps.size(); ++w) {
      if (live_lanes(block.warps[w]) == 0) continue;
      ++live;
      arrived += barrier.warp_arrived[w];
    }
    out << " (all threads of the block: " << arrived << " of " << live
        << " live warps arrived)";
  } else {
    out << " (" << barrier.expected_threads << " threads expected, " << barrier.arrived_threads
        << " arrived)";
  }
  return out.str();
}

}  // namespace brisk_sim
