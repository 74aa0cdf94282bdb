// State of the simulated warpgroup MMA (warpgroup_mma.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "brisk_sim/sm90.h"

namespace brisk_sim {

struct SimThread;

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

struct MmaIssueState {
  bool fenced = false;  // wgmma.fence since the last wait
  int batch = 0;        // index of the thread's open (uncommitted) batch
  int in_batch = 0;     // operations it issued into that batch
  int waited = 0;       // index of the first batch its waits have not covered yet
  MmaBatch* open = nullptr;  // batch `batch` once the thread has issued into it
};

}  // namespace brisk_sim
