// State of the simulated mbarriers of one block (mbarrier.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "warpgroup_mma.h"

namespace brisk_sim {

struct SimThread;
struct ThreadBlock;

struct Mbarrier {
  const uint64_t* object = nullptr;  // its 8 bytes in shared memory
  uint32_t expected_arrivals = 0;
  uint32_t pending_arrivals = 0;     // of the current phase
  int64_t tx_count = 0;              // bytes announced and not yet completed (< 0: completed ahead)
  uint64_t phase = 0;                // phases completed so far; the current phase's parity is phase & 1
  int copies_in_flight = 0;          // bulk copies that will complete bytes on it
  std::vector<SimThread*> waiting;
  MmaCompletion arrived;       // MMA completions the current phase's arrivals knew
  MmaCompletion completed[2];  // ... those of the last completed phase of each parity
  PeerMmaCompletion arrived_peer, completed_peer[2];  // the same of the cluster's other CTAs
  uint64_t phases_waited = 0;   // phases a successful try_wait of its CTA saw completed
  int64_t peer_bytes_phase = -1;  // the last phase a peer CTA's multicast completed bytes in
};

// The block's mbarriers, by the address of their object.
struct MbarrierTable {
  std::vector<Mbarrier> barriers;
};

// The mbarrier initialised at `object`, or a reported misuse by `instruction`.
Mbarrier& initialised_mbarrier(ThreadBlock& block, const uint64_t* object, const char* instruction);
// complete_tx by a bulk copy: `bytes` of the current phase's transactions done.
void mbarrier_complete_tx(Mbarrier& barrier, uint64_t bytes);
// The block's first barrier a peer's multicast completed bytes on in a phase
// no wait of the block has seen complete, or nullptr (the exit rule).
const Mbarrier* mbarrier_with_unseen_peer_bytes(const ThreadBlock& block);
// "the mbarrier at shared address A (phase P, ...)", for reports.
std::string describe_mbarrier(const ThreadBlock& block, const Mbarrier& barrier);
std::string describe_mbarrier_wait(const ThreadBlock& block, const SimThread& thread);
// Where `pointer` lies: "shared address A" in the dynamic window, else the pointer.
std::string describe_shared_location(const ThreadBlock& block, const void* pointer);

}  // namespace brisk_sim
