// mbarriers (PTX ISA, "Parallel Synchronization and Communication
// Instructions: mbarrier"): a barrier object of 8 bytes in shared memory.
// - mbarrier.init sets the expected arrival count (1 .. 2^20 - 1) and starts
//   phase 0 with that many arrivals pending and a transaction count of 0.
// - arrive counts one arrival of the current phase; arrive.expect_tx first
//   raises the transaction count by its bytes (0 .. 2^20 - 1). A bulk copy
//   completing on the barrier (complete_tx) lowers it by the bytes it wrote.
// - The phase completes when no arrival is pending and the transaction count
//   is zero; the next phase starts at once with the expected count pending.
//   So a phase with no arrival pending is one that awaits transaction bytes
//   only: an arrive-on operation there (a second arrive.expect_tx of a thread
//   that should have announced all its bytes in one, say) has no arrival to
//   count. The PTX ISA leaves an arrive past the expected count undefined,
//   and on hardware it may count towards the next phase instead, depending on
//   when the bytes land: reported at the instruction, naming the barrier and
//   its phase. The transaction count stays within 2^20 - 1 either way
//   (PTX ISA, "tx-count" range).
// - try_wait.parity P succeeds once the phase of parity P has completed: it
//   waits while the current phase has parity P and returns at once otherwise
//   (the immediately preceding phase, of parity P, counts as completed, even
//   before the first phase, which producers rely on for empty-slot barriers).
// The simulator models a try_wait that fails as a wait (the hardware's
// suspend, retried), so a phase that can never complete is a deadlock,
// reported with the barrier, its pending arrivals and the transaction bytes
// outstanding. Rules reported as misuse: an operation on an object no
// mbarrier.init initialised in this block, an object not 8-byte aligned, a
// count or byte operand out of range, and re-initialising a barrier while in
// use (arrivals of its phase made, transaction bytes outstanding, threads
// waiting or copies in flight on it); re-initialising an idle one is allowed.
// Exited threads do not arrive: the phase then never completes.
// - mbarrier.arrive.release.cluster.shared::cluster (mbarrier_arrive_shared_
//   cluster) arrives on the barrier at a shared::cluster address, in the
//   executing CTA or a peer: the address is checked as for any distributed
//   shared-memory access (a rank of the cluster, a CTA that has not exited)
//   and must hold a barrier that CTA initialised. Its release orders the
//   arriving thread's prior operations before whatever a waiter on the phase
//   does next, at cluster scope: the thread's knowledge of MMA completions
//   joins the phase's record, its own CTA's by that CTA's rank, and a waiter
//   learns it (what makes a peer's refill of a stage ordered after the MMAs
//   that read it, bulk_copy.cpp).
#include "mbarrier.h"

#include <algorithm>
#include <sstream>

#include "brisk_sim/sm90.h"
#include "thread_block.h"

namespace brisk_sim {

namespace {

constexpr uint32_t kMaxCount = (1u << 20) - 1;  // arrival count and tx bytes operand limit

Mbarrier* find(ThreadBlock& block, const uint64_t* object) {
  for (Mbarrier& b : block.mbarriers.barriers)
    if (b.object == object) return &b;
  return nullptr;
}

void check_object(const uint64_t* object, const char* instruction) {
  if (reinterpret_cast<uintptr_t>(object) % 8 != 0) {
    std::ostringstream rule;
    rule << instruction << ": the mbarrier object at " << static_cast<const void*>(object)
         << " is not 8-byte aligned";
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
}

void complete_phase_if_done(Mbarrier& b) {
  if (b.pending_arrivals != 0 || b.tx_count != 0) return;
  b.completed[b.phase & 1] = b.arrived;
  b.arrived = MmaCompletion{};
  if (!b.arrived_peer.empty()) {
    b.completed_peer[b.phase & 1].swap(b.arrived_peer);
    b.arrived_peer.assign(b.completed_peer[b.phase & 1].size(), MmaCompletion{});
  }
  ++b.phase;
  b.pending_arrivals = b.expected_arrivals;
  for (SimThread* t : b.waiting) make_ready(*t);
  b.waiting.clear();
}

// What the arriving thread knows joins the phase's record, kept in the
// barrier's CTA: its knowledge of that CTA's MMAs as the CTA's own, of the
// others (its own CTA's, for a remote arrival) by rank.
void join_arrival(const ThreadBlock& block, Mbarrier& b, const SimThread& self) {
  if (self.block == &block) {
    b.arrived.join(self.mma.completed);
    if (!self.peer_mma.empty()) join_peer_completion(b.arrived_peer, self.peer_mma);
    return;
  }
  const size_t rank = size_t(block.cluster.rank), self_rank = size_t(self.block->cluster.rank);
  if (b.arrived_peer.size() < block.cluster.cluster->ctas.size()) b.arrived_peer.resize(block.cluster.cluster->ctas.size());
  b.arrived_peer[self_rank].join(self.mma.completed);
  for (size_t r = 0; r < self.peer_mma.size(); ++r)
    if (r != self_rank) (r == rank ? b.arrived : b.arrived_peer[r]).join(self.peer_mma[r]);
}

// An arrive-on operation on the mbarrier at `object` of `block` (the
// executing thread's CTA or, remotely, a peer's).
void arrive(ThreadBlock& block, uint64_t* object, uint32_t tx_bytes, const char* instruction) {
  Mbarrier& b = initialised_mbarrier(block, object, instruction);
  if (tx_bytes > kMaxCount) {
    std::ostringstream rule;
    rule << instruction << ": " << tx_bytes << " transaction bytes exceed 2^20 - 1 on "
         << describe_mbarrier(block, b);
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  if (b.pending_arrivals == 0) {
    std::ostringstream rule;
    rule << instruction << " with no arrival pending: all " << b.expected_arrivals << " arrivals of phase "
         << b.phase << " were made and it awaits only transaction bytes, on " << describe_mbarrier(block, b)
         << "; an arrive past the expected count is undefined in the PTX ISA";
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  if (b.tx_count + int64_t(tx_bytes) > int64_t(kMaxCount)) {
    std::ostringstream rule;
    rule << instruction << ": " << tx_bytes << " more transaction bytes take the count past 2^20 - 1 on "
         << describe_mbarrier(block, b);
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  b.tx_count += tx_bytes;
  join_arrival(block, b, *current_thread);
  --b.pending_arrivals;
  complete_phase_if_done(b);
}

}  // namespace

std::string describe_shared_location(const ThreadBlock& block, const void* pointer) {
  const auto* p = static_cast<const unsigned char*>(pointer);
  std::ostringstream out;
  if (p >= block.dynamic_shared && p < block.dynamic_shared + block.launch->dynamic_shared_bytes)
    out << "shared address " << block.launch->dynamic_shared_base + uint32_t(p - block.dynamic_shared);
  else
    out << "static shared " << pointer;
  return out.str();
}

std::string describe_mbarrier(const ThreadBlock& block, const Mbarrier& b) {
  std::ostringstream out;
  out << "the mbarrier at " << describe_shared_location(block, b.object) << " (phase " << b.phase
      << ", parity " << (b.phase & 1) << ": " << b.pending_arrivals << " of " << b.expected_arrivals
      << " arrivals pending, " << b.tx_count << " transaction bytes outstanding";
  if (b.tx_count < 0) out << ", more completed than arrive.expect_tx announced";
  if (b.copies_in_flight) out << ", " << b.copies_in_flight << " bulk copies in flight";
  out << ")";
  return out.str();
}

std::string describe_mbarrier_wait(const ThreadBlock& block, const SimThread& thread) {
  std::ostringstream out;
  out << thread.wait.builtin << " (parity " << thread.wait.mask << ") on ";
  for (const Mbarrier& b : block.mbarriers.barriers)
    if (b.object == thread.wait.address) return out.str() + describe_mbarrier(block, b);
  return out.str() + "a barrier no longer initialised";
}

Mbarrier& initialised_mbarrier(ThreadBlock& block, const uint64_t* object, const char* instruction) {
  check_object(object, instruction);
  Mbarrier* b = find(block, object);
  if (!b) {
    std::ostringstream rule;
    rule << instruction << ": no mbarrier.init initialised an mbarrier at "
         << describe_shared_location(block, object) << " in this block";
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  return *b;
}

void mbarrier_complete_tx(Mbarrier& barrier, uint64_t bytes) {
  barrier.tx_count -= int64_t(bytes);
  complete_phase_if_done(barrier);
}

void mbarrier_init(uint64_t* object, uint32_t expected_arrivals) {
  ThreadBlock& block = *current_thread->block;
  check_object(object, "mbarrier.init");
  if (expected_arrivals < 1 || expected_arrivals > kMaxCount) {
    std::ostringstream rule;
    rule << "mbarrier.init: arrival count " << expected_arrivals << " for the mbarrier at "
         << describe_shared_location(block, object) << " is not in 1..2^20 - 1";
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  Mbarrier* b = find(block, object);
  if (b && (b->pending_arrivals != b->expected_arrivals || b->tx_count != 0 || !b->waiting.empty() ||
            b->copies_in_flight != 0))
    abort_launch(cudaErrorLaunchFailure,
                 "mbarrier.init re-initialises " + describe_mbarrier(block, *b) + " while it is in use");
  if (!b) b = &block.mbarriers.barriers.emplace_back();
  *b = Mbarrier{};
  b->object = object;
  b->expected_arrivals = b->pending_arrivals = expected_arrivals;
  *object = 0;  // the object's bytes hold the barrier's state on hardware
}

void mbarrier_arrive(uint64_t* object) { arrive(*current_thread->block, object, 0, "mbarrier.arrive"); }

void mbarrier_arrive_expect_tx(uint64_t* object, uint32_t transaction_bytes) {
  arrive(*current_thread->block, object, transaction_bytes, "mbarrier.arrive.expect_tx");
}

void mbarrier_arrive_shared_cluster(uint32_t cluster_address) {
  const char* instruction = "mbarrier.arrive.release.cluster.shared::cluster";
  const SharedClusterLocation at = access_shared_cluster(cluster_address, 8, instruction);
  auto* object = reinterpret_cast<uint64_t*>(at.cta->dynamic_shared + at.offset);
  if (!find(*at.cta, object)) {
    std::ostringstream rule;
    rule << instruction << " at shared address " << at.cta->launch->dynamic_shared_base + at.offset
         << " of CTA rank " << at.cta->cluster.rank << ": no mbarrier.init of that CTA initialised an mbarrier there";
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  arrive(*at.cta, object, 0, instruction);
}

const Mbarrier* mbarrier_with_unseen_peer_bytes(const ThreadBlock& block) {
  for (const Mbarrier& b : block.mbarriers.barriers)
    if (b.peer_bytes_phase >= int64_t(b.phases_waited)) return &b;
  return nullptr;
}

void mbarrier_try_wait_parity(uint64_t* object, uint32_t parity) {
  SimThread& self = *current_thread;
  ThreadBlock& block = *self.block;
  const char* instruction = "mbarrier.try_wait.parity";
  Mbarrier* b = &initialised_mbarrier(block, object, instruction);
  parity &= 1;
  // A wait that succeeds orders the thread after the phase's arrivals, and
  // has seen every phase up to that one complete.
  auto learn = [&] {
    Mbarrier& done = initialised_mbarrier(block, object, instruction);
    learn_mma_completion(self, done.completed[parity]);
    learn_peer_completion(self, done.completed_peer[parity]);
    done.phases_waited = std::max(done.phases_waited, done.phase);
  };
  if ((b->phase & 1) != parity) return learn();
  // Copies in flight on it complete now, as late as the wait allows.
  if (b->copies_in_flight != 0) {
    land_tensor_copies(block, object);
    b = &initialised_mbarrier(block, object, instruction);
    if ((b->phase & 1) != parity) return learn();
  }
  b->waiting.push_back(&self);
  WaitPoint wait;
  wait.kind = WaitPoint::Kind::mbarrier;
  wait.builtin = instruction;
  wait.mask = parity;
  wait.address = object;
  wait_current_thread(wait);
  learn();
}

}  // namespace brisk_sim
