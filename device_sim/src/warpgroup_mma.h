// State of the simulated warpgroup MMA (warpgroup_mma.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "brisk_sim/sm90.h"

namespace brisk_sim {

struct SimThread;
struct ThreadBlock;

// What every thread of the warpgroup must issue alike.
struct MmaRequest {
  bool register_a = false;
  MmaElement element = MmaElement::bf16;
  int n = 0;
  OperandMajor major_a = OperandMajor::k;
  OperandMajor major_b = OperandMajor::k;
  uint64_t desc_a = 0;
  uint64_t desc_b = 0;
  bool accumulate = false;
};

// One wgmma.mma_async as the 128 threads of a warpgroup issued it.
struct MmaOperation {
  explicit MmaOperation(const MmaRequest& issued) : request(issued) {}

  MmaRequest request;
  // Left uninitialised: every thread fills its own slot when it issues, and
  // an operation runs only once all 128 have (a thread issuing fewer cannot
  // commit), so a wgmma costs no clearing per thread.
  std::array<float*, 128> d;                       // each thread's accumulator registers
  std::array<std::array<uint32_t, 4>, 128> a;      // register variant: each thread's A fragment
  std::array<const uint32_t*, 128> a_registers;    // where each thread holds it
  // Where in its batch's `snapshots` each thread's accumulators are kept as
  // the thread issued the operation, and once the batch has run, as the MMA
  // left them: any difference at a check is a write to the registers while
  // the MMA owns them. A chain of operations on the same registers shares
  // the snapshot of its first (owns_snapshot), which any write between the
  // chain's issues and its wait also differs from.
  std::array<uint32_t, 128> snapshot;
  std::array<bool, 128> owns_snapshot;
};

// One wgmma-group: the operations between two commits.
struct MmaBatch {
  std::vector<MmaOperation> operations;
  std::vector<float> snapshots;
  std::array<uint16_t, 128> issued{};  // operations each thread has issued into it
  int committed = 0;  // threads that committed it
  int waited = 0;     // threads whose wait covered it
  bool executed = false;
  std::vector<SimThread*> waiting;  // threads waiting for the others to commit
};

struct WarpgroupMma {
  std::deque<MmaBatch> batches;
  int first_batch = 0;  // index of batches.front()
  std::vector<MmaBatch> spare;  // retired batches, kept for their storage
};

// What a thread is ordered after of the warpgroups' MMA completions: for
// each warpgroup of the block (at most 1024 / 128), how many of its groups,
// from its first, have completed before the thread's next instruction. A
// thread learns it from its own covering wgmma.wait_group and from the
// barriers that order it after a thread that knew (bar.sync, mbarrier).
constexpr int kMaxWarpgroups = 8;
struct MmaCompletion {
  std::array<int32_t, kMaxWarpgroups> groups{};

  // Returns whether it learnt anything.
  bool join(const MmaCompletion& other) {
    bool learnt = false;
    for (int g = 0; g < kMaxWarpgroups; ++g)
      if (other.groups[g] > groups[g]) {
        groups[g] = other.groups[g];
        learnt = true;
      }
    return learnt;
  }
};

// What a thread (or an mbarrier phase) knows of the MMA completions of the
// other CTAs of its cluster, by cluster rank (its own rank's entry unused):
// learnt through remote mbarrier arrivals. Empty outside clusters and until
// the thread first learns of a peer or writes into one.
using PeerMmaCompletion = std::vector<MmaCompletion>;

// Joins `from` into `into` (grown to fit); returns the ranks learnt, a bit each.
uint32_t join_peer_completion(PeerMmaCompletion& into, const PeerMmaCompletion& from);

struct MmaIssueState {
  bool fenced = false;  // wgmma.fence since the last wait
  int batch = 0;        // index of the thread's open (uncommitted) batch
  int in_batch = 0;     // operations it issued into that batch
  int waited = 0;       // index of the first batch its waits have not covered yet
  MmaBatch* open = nullptr;  // batch `batch` once the thread has issued into it
  MmaCompletion completed;   // groups it is ordered after the completion of
};

// The shared-memory operand tiles of the issued MMAs that some thread of the
// block is not yet ordered after the completion of: the async proxy may
// read them at any moment until then, so a write into them is a race.
struct OperandWindow {
  int warpgroup = 0, batch = 0, operation = 0;  // the MMA: its warpgroup, commit group, place in the group
  std::vector<uint32_t> a_chunks, b_chunks;     // 16-byte chunks of the dynamic window it reads
};

struct OperandWindows {
  std::vector<uint32_t> readers;     // per 16-byte chunk of the dynamic window: open windows reading it
  std::vector<OperandWindow> open;
  std::vector<OperandWindow> spare;  // closed windows, kept for their storage
  uint64_t knowledge = 0;            // changes of any thread's MmaCompletion so far
  uint64_t pruned_at = ~uint64_t(0); // `knowledge` when closed windows were last dropped
  size_t prune_above = 32;           // open windows at which to drop the closed ones
  std::array<int32_t, kMaxWarpgroups> newest;  // per warpgroup, the last commit group with an open window (-1: none)
};

void reset_operand_windows(OperandWindows& windows, size_t dynamic_shared_bytes);
// The rule for a write of `bytes` at `offset` into the dynamic window by the
// running thread: reported when some of them are read by an MMA the thread
// is not ordered after the completion of. Free while no window is open.
void check_operand_write_slow(const char* instruction, size_t offset, size_t bytes);
inline void check_operand_write(const OperandWindows& windows, const char* instruction, size_t offset,
                                size_t bytes) {
  if (!windows.open.empty()) check_operand_write_slow(instruction, offset, bytes);
}
// The same rule for a write by the running thread into `block`, its own CTA
// or a peer of its cluster, of whose MMA completions it knows `known`.
void check_operand_write_into(ThreadBlock& block, const MmaCompletion& known, const char* instruction,
                              size_t offset, size_t bytes);
// `thread` is now ordered after what `from` knows (barriers.cpp, mbarrier.cpp).
void learn_mma_completion(SimThread& thread, const MmaCompletion& from);
// ... and after what `from` knows of the other CTAs of its cluster.
void learn_peer_completion(SimThread& thread, const PeerMmaCompletion& from);

}  // namespace brisk_sim
