// State of a thread-block cluster (cluster.cpp): its CTAs, which run
// together on one host thread, and its barrier.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brisk_sim {

struct SimThread;
struct ThreadBlock;

// Who last wrote and read a 16-byte chunk of a CTA's shared memory through
// the tracked stores and the cluster's loads, with the cluster-barrier
// arrivals that thread had made by then.
struct ChunkAccess {
  int cta = -1;  // cluster rank of the accessing thread's CTA; -1: none
  int thread = 0;
  uint32_t arrivals = 0;
};

struct ClusterState {
  std::vector<ThreadBlock*> ctas;  // by rank
  uint64_t phase = 0;              // barrier.cluster phases completed
  size_t arrived = 0;              // arrivals in the current phase
  std::vector<SimThread*> waiting;
  bool tracked() const { return ctas.size() > 1; }
};

// What a CTA keeps of its cluster, reset for every block it runs.
struct ClusterMember {
  ClusterState* cluster = nullptr;
  int rank = 0;
  bool exited = false;
  std::vector<ChunkAccess> last_write, last_read;  // by ld.shared::cluster; per 16-byte chunk of its dynamic shared memory
  int64_t latest_remote_access = -1;  // most arrivals a peer had made when it last accessed this CTA
};

// Where a shared::cluster address points: a CTA of the cluster and an
// offset into its dynamic shared memory.
struct SharedClusterLocation {
  ThreadBlock* cta;
  size_t offset;
};
// The location of an access of `bytes` by `instruction`, checked (a rank of
// the cluster, not exited, aligned inside its dynamic shared memory) and
// counted as an access to that CTA for the exit rule.
SharedClusterLocation access_shared_cluster(uint32_t cluster_address, uint32_t bytes, const char* instruction);

void reset_cluster_member(ThreadBlock& block, ClusterState& cluster, int rank);
// A generic store to the CTA's own shared memory, for the peers' loads.
void cluster_note_local_store(ThreadBlock& block, const SimThread& writer, size_t offset);
// Called as a thread exits: may complete the cluster barrier; the CTA's last
// thread checks that no peer may still access its shared memory.
void cluster_on_thread_exit(ThreadBlock& block, SimThread& thread);
std::string describe_cluster_wait(const ThreadBlock& block, const SimThread& thread);

}  // namespace brisk_sim
