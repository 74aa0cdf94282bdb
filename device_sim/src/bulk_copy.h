// State of the simulated bulk copies (bulk_copy.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brisk_sim {

struct ThreadBlock;
struct SimThread;

// A cp.async.bulk.tensor into the block's shared memory, not yet landed:
// the box as read from global memory (out-of-bounds elements already zero),
// in box order, and where it goes.
struct TensorCopyInFlight {
  uint32_t destination_offset;  // into the dynamic shared memory
  int swizzle_bytes;            // 0, 32, 64 or 128
  const uint64_t* barrier;      // the mbarrier it completes on
  int issuer_rank;              // cluster rank of the CTA that started it
  std::vector<unsigned char> box;
};

struct BulkCopyState {
  std::vector<TensorCopyInFlight> in_flight;
  std::vector<std::vector<unsigned char>> spare;  // storage of landed boxes, reused
};

// A thread's cp.async.bulk shared -> global stores in start order: those
// before `read` have had their source read (into `bytes`), those before
// `written` their destination written; committed groups end at group_end.
struct BulkStore {
  unsigned char* global;
  const unsigned char* shared;
  uint32_t bytes;
  std::vector<unsigned char> source;
};
struct BulkStoreQueue {
  std::vector<BulkStore> stores;
  size_t read = 0, written = 0;
  std::vector<size_t> group_end;
};

void reset_bulk_copies(BulkCopyState& state);
void reset_bulk_stores(BulkStoreQueue& queue);
// Lands the block's tensor copies in flight on `barrier` (all of them when
// nullptr), completing their bytes on it; returns how many landed.
size_t land_tensor_copies(ThreadBlock& block, const uint64_t* barrier);
// As a cluster CTA's last thread exits: reports a peer's multicast into it
// still in flight, or one whose completion no wait of the CTA has seen.
void report_peer_copies_at_exit(ThreadBlock& block, const SimThread& thread);
// A thread's outstanding bulk stores still complete after it exits.
void bulk_stores_on_thread_exit(ThreadBlock& block, SimThread& thread);

}  // namespace brisk_sim
