// Thread-block clusters (CUDA C++ Programming Guide, "Thread Block
// Clusters" and "Distributed Shared Memory"; PTX ISA, "barrier.cluster",
// "mapa", the shared::cluster state space and %cluster_ctarank).
// - A cluster's CTAs are co-scheduled: the simulator runs them together on
//   one host thread, handing over between them whenever one can go no
//   further (launch.cpp, thread_block.cpp). A cluster of more than 8 CTAs
//   (the portable limit) or a grid that is not a whole number of clusters
//   fails at launch.
// - barrier.cluster.arrive (release) and barrier.cluster.wait (acquire):
//   every non-exited thread of every CTA of the cluster arrives once per
//   phase; wait returns once the phase it arrived in has completed. A second
//   arrive before the wait, or a wait without an arrive, is a reported
//   misuse; a phase some thread never arrives at is a deadlock.
// - mapa maps a shared address of the executing CTA to the same address in
//   the CTA of a given rank; ld/st.shared::cluster access it there.
// - Ordering: an access to a chunk that a thread of another CTA wrote (or
//   read) is ordered after that write (or read) only through the cluster
//   barrier: the other thread arrived after its access and this one waited
//   for that phase before its own. Unordered pairs are reported. The writes
//   followed are st.shared::cluster and the seam's 16-byte generic stores
//   (store_shared_16); plain C++ stores are not seen.
// - mbarrier arrivals on a peer's barrier (mbarrier.cpp) go through the same
//   address checks and count as accesses for the exit rule below.
// - A CTA must not exit while a peer may still access its shared memory:
//   an access to an exited CTA is reported, and so is a CTA whose last
//   thread exits before a cluster barrier has ordered the latest access by
//   a peer before the exit.
// Static __shared__ variables are one per host thread in the simulator (see
// device_builtins.h), so a cluster's CTAs would share them: cluster kernels
// keep their shared state in dynamic shared memory.
#include "cluster.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "brisk_sim/sm90.h"
#include "bulk_copy.h"
#include "thread_block.h"

namespace brisk_sim {

namespace {

constexpr uint32_t kRankShift = 24;  // a shared::cluster address: rank << 24 | shared address

ClusterMember& member(ThreadBlock& block) { return block.cluster; }

bool every_thread_arrived(const ClusterState& cluster) {
  for (const ThreadBlock* cta : cluster.ctas)
    for (const SimThread& t : cta->threads)
      if (t.state != SimThread::State::exited && t.cluster_arrivals != cluster.phase + 1) return false;
  return true;
}

void complete_phase_if_done(ClusterState& cluster) {
  if (cluster.arrived == 0 || !every_thread_arrived(cluster)) return;
  ++cluster.phase;
  cluster.arrived = 0;
  for (SimThread* t : cluster.waiting) make_ready(*t);
  cluster.waiting.clear();
}

std::string who(const ChunkAccess& access) {
  return "thread " + std::to_string(access.thread) + " of CTA rank " + std::to_string(access.cta);
}

// Whether `self` waited for a cluster-barrier phase that `other` arrived at
// after its access (or `other` is of the same CTA, ordered by other means).
bool ordered_after(const SimThread& self, int self_rank, const ChunkAccess& other) {
  return other.cta < 0 || other.cta == self_rank || self.cluster_waits > other.arrivals;
}

void note_remote_access(ClusterMember& target, const SimThread& self, int self_rank) {
  if (target.rank == self_rank) return;
  target.latest_remote_access = std::max<int64_t>(target.latest_remote_access, self.cluster_arrivals);
}

using Location = SharedClusterLocation;

Location locate(uint32_t cluster_address, uint32_t bytes, const char* instruction) {
  ThreadBlock& block = *current_thread->block;
  ClusterState& cluster = *member(block).cluster;
  const uint32_t rank = cluster_address >> kRankShift;
  const uint32_t address = cluster_address & ((1u << kRankShift) - 1);
  const uint32_t base = block.launch->dynamic_shared_base;
  std::ostringstream rule;
  rule << instruction << " at shared address " << address << " of CTA rank " << rank;
  if (rank >= cluster.ctas.size()) {
    rule << ": the cluster has " << cluster.ctas.size() << " CTAs";
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  ThreadBlock& target = *cluster.ctas[rank];
  if (member(target).exited) {
    rule << ": that CTA has exited, and its shared memory with it";
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  if (address % bytes != 0 || address < base || address - base + bytes > block.launch->dynamic_shared_bytes) {
    rule << ": not a " << bytes << "-byte aligned address inside the CTA's dynamic shared memory";
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  return {&target, address - base};
}

// A write by `self` to `target`'s chunk, checked against the last remote read.
void record_write(ThreadBlock& target, const SimThread& self, int self_rank, size_t offset, const char* instruction) {
  ClusterMember& m = member(target);
  const ChunkAccess& read = m.last_read[offset / 16];
  if (!ordered_after(self, self_rank, read)) {
    std::ostringstream rule;
    rule << instruction << " writes shared address " << target.launch->dynamic_shared_base + offset
         << " of CTA rank " << m.rank << ", which " << who(read)
         << " read with no barrier.cluster ordering the read before this write";
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  m.last_write[offset / 16] = ChunkAccess{self_rank, self.linear, self.cluster_arrivals};
}

}  // namespace

void reset_cluster_member(ThreadBlock& block, ClusterState& cluster, int rank) {
  ClusterMember& m = member(block);
  m.cluster = &cluster;
  m.rank = rank;
  m.exited = false;
  m.latest_remote_access = -1;
  const size_t chunks = cluster.tracked() ? block.launch->dynamic_shared_bytes / 16 + 1 : 0;
  m.last_write.assign(chunks, ChunkAccess{});
  m.last_read.assign(chunks, ChunkAccess{});
}

SharedClusterLocation access_shared_cluster(uint32_t cluster_address, uint32_t bytes, const char* instruction) {
  SimThread& self = *current_thread;
  const Location at = locate(cluster_address, bytes, instruction);
  if (self.block->cluster.cluster->tracked()) note_remote_access(member(*at.cta), self, self.block->cluster.rank);
  return at;
}

void cluster_note_local_store(ThreadBlock& block, const SimThread& writer, size_t offset) {
  record_write(block, writer, member(block).rank, offset, "st.shared");
}

void cluster_on_thread_exit(ThreadBlock& block, SimThread& thread) {
  ClusterMember& m = member(block);
  complete_phase_if_done(*m.cluster);
  if (block.live_threads != 0 || !m.cluster->tracked()) return;
  uint32_t waited = 0;  // the most phases any of its threads waited for
  for (const SimThread& t : block.threads) waited = std::max(waited, t.cluster_waits);
  report_peer_copies_at_exit(block, thread);
  if (m.latest_remote_access >= int64_t(waited)) {
    std::ostringstream rule;
    rule << "CTA rank " << m.rank << " exits while a peer may still access its shared memory: a peer "
         << "accessed it after arriving " << m.latest_remote_access << " times at barrier.cluster, and no thread "
         << "of this CTA waited for a later phase (the Programming Guide: a cluster.sync before exit)";
    abort_launch_naming(thread, cudaErrorLaunchFailure, rule.str());
  }
  m.exited = true;
}

std::string describe_cluster_wait(const ThreadBlock& block, const SimThread& thread) {
  const ClusterState& cluster = *block.cluster.cluster;
  size_t threads = 0, arrived = 0;
  for (const ThreadBlock* cta : cluster.ctas)
    for (const SimThread& t : cta->threads) {
      if (t.state == SimThread::State::exited) continue;
      ++threads;
      arrived += t.cluster_arrivals == cluster.phase + 1;
    }
  std::ostringstream out;
  out << thread.wait.builtin << " in phase " << cluster.phase << ": " << arrived << " of the " << threads
      << " live threads of the cluster's " << cluster.ctas.size() << " CTAs arrived";
  return out.str();
}

uint32_t cluster_ctarank() { return uint32_t(current_thread->block->cluster.rank); }
uint32_t cluster_nctarank() { return uint32_t(current_thread->block->cluster.cluster->ctas.size()); }

void barrier_cluster_arrive() {
  SimThread& self = *current_thread;
  ClusterState& cluster = *self.block->cluster.cluster;
  if (self.cluster_arrivals != self.cluster_waits)
    abort_launch(cudaErrorLaunchFailure,
                 "barrier.cluster.arrive again before barrier.cluster.wait: one arrival per phase");
  ++self.cluster_arrivals;
  ++cluster.arrived;
  complete_phase_if_done(cluster);
}

void barrier_cluster_wait() {
  SimThread& self = *current_thread;
  ClusterState& cluster = *self.block->cluster.cluster;
  if (self.cluster_arrivals == self.cluster_waits)
    abort_launch(cudaErrorLaunchFailure, "barrier.cluster.wait without a barrier.cluster.arrive in this phase");
  if (cluster.phase < self.cluster_arrivals) {
    cluster.waiting.push_back(&self);
    WaitPoint wait;
    wait.kind = WaitPoint::Kind::cluster_barrier;
    wait.builtin = "barrier.cluster.wait";
    wait_current_thread(wait);
  }
  self.cluster_waits = self.cluster_arrivals;
}

uint32_t mapa_shared_cluster(uint32_t shared_address, uint32_t rank) {
  const ClusterState& cluster = *current_thread->block->cluster.cluster;
  if (rank >= cluster.ctas.size()) {
    std::ostringstream rule;
    rule << "mapa: CTA rank " << rank << " is outside the cluster of " << cluster.ctas.size() << " CTAs";
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  return rank << kRankShift | shared_address;
}

uint32_t ld_shared_cluster_u32(uint32_t cluster_address) {
  SimThread& self = *current_thread;
  const int self_rank = self.block->cluster.rank;
  const Location at = locate(cluster_address, 4, "ld.shared::cluster");
  ClusterMember& target = member(*at.cta);
  if (self.block->cluster.cluster->tracked()) {
    const ChunkAccess& write = target.last_write[at.offset / 16];
    if (!ordered_after(self, self_rank, write)) {
      std::ostringstream rule;
      rule << "ld.shared::cluster reads shared address " << at.cta->launch->dynamic_shared_base + at.offset
           << " of CTA rank " << target.rank << ", which " << who(write)
           << " wrote with no barrier.cluster ordering the write before this read";
      abort_launch(cudaErrorLaunchFailure, rule.str());
    }
    target.last_read[at.offset / 16] = ChunkAccess{self_rank, self.linear, self.cluster_arrivals};
    note_remote_access(target, self, self_rank);
  }
  uint32_t value;
  std::memcpy(&value, at.cta->dynamic_shared + at.offset, 4);
  return value;
}

void st_shared_cluster_u32(uint32_t cluster_address, uint32_t value) {
  SimThread& self = *current_thread;
  const int self_rank = self.block->cluster.rank;
  const Location at = locate(cluster_address, 4, "st.shared::cluster");
  if (self.block->cluster.cluster->tracked()) {
    record_write(*at.cta, self, self_rank, at.offset, "st.shared::cluster");
    note_remote_access(member(*at.cta), self, self_rank);
  }
  std::memcpy(at.cta->dynamic_shared + at.offset, &value, 4);
}

}  // namespace brisk_sim
