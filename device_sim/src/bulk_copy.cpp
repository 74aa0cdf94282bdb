// Bulk copies of the tensor memory accelerator (PTX ISA, "Data Movement and
// Conversion Instructions: cp.async.bulk.tensor, cp.async.bulk,
// cp.async.bulk.commit_group, cp.async.bulk.wait_group"; "Tensors: Tensor
// Tile mode"; CUDA C++ Programming Guide, "Asynchronous Data Copies using
// the Tensor Memory Accelerator").
//
// cp.async.bulk.tensor, tile mode, global -> shared::cta, completing on an
// mbarrier with complete_tx:
// - the tensor map is one cuTensorMapEncodeTiled encoded (tensor_map.cpp);
//   one coordinate per dimension, signed: the box starts there and covers
//   box[d] elements (every element_strides[d]-th, for d > 0);
// - box elements outside the tensor (a coordinate below 0 or at or past its
//   dimension) are written as zeros, and still count as transaction bytes:
//   the copy completes the box's full size on the barrier;
// - the shared destination is 128-byte aligned and the box lies inside the
//   block's shared memory; the box is written in order, dimension 0 fastest,
//   and with a swizzle of S bytes each 16-byte chunk at shared address a goes
//   to a ^ ((a >> 7) mod (S/16)) << 4: the XOR takes the absolute shared
//   address, so the pattern lines up with CuTe's Swizzle<3,4,3> (128 bytes)
//   only from a 1024-byte boundary;
// - in-bounds elements lie in the launch's device memory, else an
//   illegal-address fault;
// - .multicast::cluster writes the box at the same shared offset in every
//   CTA of the mask and completes the box's bytes on each one's mbarrier at
//   the same offset; a mask naming a rank outside the cluster (or an exited
//   CTA) is a reported misuse, and so is a CTA exiting while a peer's
//   multicast into it is in flight or completed bytes on a phase no wait of
//   the CTA saw complete (the Programming Guide: a CTA's shared memory must
//   not be accessed after it exited);
// - the box may be written from the copy's start: into bytes an MMA of the
//   destination CTA may still read, as the issuing thread knows (for a peer,
//   through its remote arrivals: mbarrier.cpp), is a reported race.
// The simulator reads the box when the copy is started and writes shared
// memory only when the copy lands: at the latest moment the program allows,
// when a thread waits on the barrier's incomplete phase or when no thread
// can run. Until then the destination holds its old bytes for plain loads,
// and the async proxy (a wgmma) reading it is a reported misuse. The copy's
// writes are async-proxy writes: a wgmma may read them after the barrier
// without fence.proxy.async, and so may generic loads (the mbarrier's
// completion makes them visible).
//
// cp.async.bulk shared::cta -> global with bulk async-groups:
// - both addresses 16-byte aligned, the size a positive multiple of 16, the
//   source inside the block's shared memory, the destination inside the
//   launch's device memory;
// - it reads shared memory through the async proxy: a generic store to the
//   source needs its writer's fence.proxy.async before the copy is started
//   (the fault is reported, naming the chunk);
// - commit_group closes the thread's uncommitted stores into a group;
//   wait_group.read N returns once all but the N most recent groups have read
//   their source (which may then be overwritten), wait_group N once their
//   writes are done too. The simulator reads the source at wait_group.read
//   (or wait_group) and writes global memory at wait_group, so a source
//   rewritten before the read, or a destination read before the write,
//   shows the other bytes. A thread's stores still complete after it exits.
#include "bulk_copy.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "brisk_sim/sm90.h"
#include "mbarrier.h"
#include "tensor_map.h"
#include "thread_block.h"

namespace brisk_sim {

namespace {

constexpr uint32_t kTensorCopyAlignment = 128;  // shared destination of cp.async.bulk.tensor
constexpr uint32_t kBulkAlignment = 16;         // both addresses and the size of cp.async.bulk

uint32_t swizzled(uint32_t address, int swizzle_bytes) {
  if (swizzle_bytes == 0) return address;
  const uint32_t mask = uint32_t(swizzle_bytes / 16 - 1) << 7;
  return address ^ ((address & mask) >> 3);
}

// Reads the box at `origin` into `box`, zeros outside the tensor; the
// in-bounds runs must be launch memory.
void read_box(const ThreadBlock& block, const TensorMapModel& map, const int32_t* origin,
              std::vector<unsigned char>& box) {
  box.assign(box_bytes(map), 0);
  const int rank = map.rank;
  uint32_t count[kMaxTensorRank] = {};
  uint32_t extent[kMaxTensorRank];
  for (int d = 0; d < rank; ++d) extent[d] = box_elements(map, d);
  const uint32_t run = extent[0];
  const size_t e = map.element_bytes;
  size_t out = 0;
  for (;;) {
    bool inside = true;
    uint64_t offset = 0;
    for (int d = 1; d < rank; ++d) {
      const int64_t c = int64_t(origin[d]) + int64_t(count[d]) * map.element_strides[d];
      if (c < 0 || c >= int64_t(map.dims[d])) inside = false;
      offset += uint64_t(c) * map.strides[d];
    }
    if (inside) {
      const int64_t first = std::max<int64_t>(origin[0], 0);
      const int64_t last = std::min<int64_t>(int64_t(origin[0]) + run, int64_t(map.dims[0]));
      if (first < last) {
        const auto* source = reinterpret_cast<const unsigned char*>(map.base + offset + uint64_t(first) * e);
        const size_t bytes = size_t(last - first) * e;
        if (!in_launch_memory(*block.launch, source, bytes)) {
          std::ostringstream rule;
          rule << "cp.async.bulk.tensor reads " << bytes << " bytes at global address "
               << static_cast<const void*>(source) << ", outside every tensor of the launch: an illegal address";
          abort_launch(cudaErrorIllegalAddress, rule.str());
        }
        note_global_access(*current_thread, GlobalInstruction::cp_async_bulk_tensor, false, source, bytes);
        std::memcpy(box.data() + out + size_t(first - origin[0]) * e, source, bytes);
      }
    }
    out += run * e;
    int d = 1;
    for (; d < rank; ++d) {
      if (++count[d] < extent[d]) break;
      count[d] = 0;
    }
    if (d >= rank) return;
  }
}

void land(ThreadBlock& block, TensorCopyInFlight& copy) {
  AsyncProxyState& proxy = block.async_proxy;
  const uint32_t base = block.launch->dynamic_shared_base;
  const uint32_t start = base + copy.destination_offset;
  for (size_t chunk = 0; chunk < copy.box.size(); chunk += 16) {
    const uint32_t offset = swizzled(start + uint32_t(chunk), copy.swizzle_bytes) - base;
    std::memcpy(block.dynamic_shared + offset, copy.box.data() + chunk, 16);
    proxy.chunk_writer[offset / 16] = -1;  // an async-proxy write: visible to the async proxy
  }
  Mbarrier& barrier = initialised_mbarrier(block, copy.barrier, "cp.async.bulk.tensor");
  --barrier.copies_in_flight;
  if (copy.issuer_rank != block.cluster.rank) barrier.peer_bytes_phase = int64_t(barrier.phase);
  mbarrier_complete_tx(barrier, copy.box.size());
}

[[noreturn]] void misuse(const std::string& rule) { abort_launch(cudaErrorLaunchFailure, rule); }

// Reads the source of stores [queue.read, end), then writes those before
// `write_end` to global memory.
void advance_stores(BulkStoreQueue& queue, size_t read_end, size_t write_end) {
  for (; queue.read < read_end; ++queue.read) {
    BulkStore& s = queue.stores[queue.read];
    s.source.assign(s.shared, s.shared + s.bytes);
  }
  for (; queue.written < write_end; ++queue.written) {
    const BulkStore& s = queue.stores[queue.written];
    std::memcpy(s.global, s.source.data(), s.bytes);
  }
  const bool all_committed = queue.group_end.empty() || queue.group_end.back() == queue.stores.size();
  if (queue.written == queue.stores.size() && all_committed) reset_bulk_stores(queue);
}

void wait_bulk_groups(int pending_groups, bool writes_too) {
  BulkStoreQueue& queue = current_thread->bulk_stores;
  const size_t keep = size_t(std::max(pending_groups, 0));
  const size_t groups = queue.group_end.size();
  const size_t covered = groups > keep ? queue.group_end[groups - 1 - keep] : 0;
  const size_t read_end = std::max(covered, queue.read);
  advance_stores(queue, read_end, writes_too ? std::max(covered, queue.written) : queue.written);
}

}  // namespace

void reset_bulk_copies(BulkCopyState& state) {
  for (TensorCopyInFlight& copy : state.in_flight) state.spare.push_back(std::move(copy.box));
  state.in_flight.clear();
}

void reset_bulk_stores(BulkStoreQueue& queue) {
  queue.stores.clear();
  queue.read = queue.written = 0;
  queue.group_end.clear();
}

size_t land_tensor_copies(ThreadBlock& block, const uint64_t* barrier) {
  BulkCopyState& state = block.bulk_copies;
  size_t landed = 0, kept = 0;
  // Landing may complete a phase and release threads, never start a copy:
  // the list does not grow meanwhile.
  for (size_t i = 0; i < state.in_flight.size(); ++i) {
    TensorCopyInFlight& copy = state.in_flight[i];
    if (barrier == nullptr || copy.barrier == barrier) {
      land(block, copy);
      state.spare.push_back(std::move(copy.box));
      ++landed;
    } else {
      if (kept != i) state.in_flight[kept] = std::move(copy);
      ++kept;
    }
  }
  state.in_flight.resize(kept);
  return landed;
}

namespace {

// Sends one box to each CTA of `targets` (cluster ranks; the executing CTA
// alone without multicast): the same shared offset in each, completing on
// the mbarrier at the same offset as `barrier`.
void start_tensor_copy(void* shared_destination, const void* tensor_map, uint64_t* barrier,
                       const int32_t* coordinates, int rank, uint32_t targets, const char* instruction) {
  SimThread& self = *current_thread;
  ThreadBlock& block = *self.block;
  TensorMapModel map;
  if (!decode_tensor_map(tensor_map, map))
    misuse(std::string(instruction) + ": the tensor map at " + describe_shared_location(block, tensor_map) +
           " was not encoded by cuTensorMapEncodeTiled");
  if (rank != map.rank) {
    std::ostringstream rule;
    rule << instruction << "." << rank << "d with a tensor map of rank " << int(map.rank);
    misuse(rule.str());
  }
  const auto* destination = static_cast<unsigned char*>(shared_destination);
  const size_t shared_bytes = block.launch->dynamic_shared_bytes;
  const uint64_t bytes = box_bytes(map);
  const uint64_t span = map.swizzle_bytes ? (bytes + 127) / 128 * 128 : bytes;  // a swizzle stays in its 128-byte line
  const uint32_t address = block.launch->dynamic_shared_base + uint32_t(destination - block.dynamic_shared);
  if (destination < block.dynamic_shared || size_t(destination - block.dynamic_shared) + span > shared_bytes ||
      address % kTensorCopyAlignment != 0) {
    std::ostringstream rule;
    rule << instruction << ": the shared destination at " << describe_shared_location(block, destination)
         << " of a " << bytes << "-byte box is not 128-byte aligned inside the block's dynamic shared memory";
    misuse(rule.str());
  }
  const auto* barrier_byte = reinterpret_cast<const unsigned char*>(barrier);
  const bool barrier_in_window = barrier_byte >= block.dynamic_shared && barrier_byte < block.dynamic_shared + shared_bytes;
  const ClusterState& cluster = *block.cluster.cluster;
  for (uint32_t r = 0; r < 16; ++r) {
    if (!(targets >> r & 1)) continue;
    if (r >= cluster.ctas.size()) {
      std::ostringstream rule;
      rule << instruction << ": the CTA mask 0x" << std::hex << targets << std::dec << " names CTA rank " << r
           << ", outside the cluster of " << cluster.ctas.size() << " CTAs";
      misuse(rule.str());
    }
    ThreadBlock& target = *cluster.ctas[r];
    if (target.cluster.exited) {
      std::ostringstream rule;
      rule << instruction << ": multicast to CTA rank " << r << ", which has exited";
      misuse(rule.str());
    }
    if (&target != &block && !barrier_in_window)
      misuse(std::string(instruction) + ": a multicast's mbarrier must be in dynamic shared memory, at the same "
             "offset in every CTA");
    auto* target_barrier = &target == &block ? barrier
                                             : reinterpret_cast<uint64_t*>(target.dynamic_shared +
                                                                           (barrier_byte - block.dynamic_shared));
    Mbarrier& b = initialised_mbarrier(target, target_barrier, instruction);
    // The box may be written from now on: not into operands of MMAs the
    // issuing thread does not know complete (in a peer, learnt through its
    // remote arrivals; a thread writing into a peer holds up the pruning
    // of that peer's windows from now on).
    if (&target == &block) {
      check_operand_write_into(target, self.mma.completed, instruction, size_t(destination - block.dynamic_shared),
                               span);
    } else {
      if (self.peer_mma.size() < cluster.ctas.size()) self.peer_mma.resize(cluster.ctas.size());
      std::ostringstream into;
      into << instruction << " into CTA rank " << r;
      check_operand_write_into(target, self.peer_mma[r], into.str().c_str(),
                               size_t(destination - block.dynamic_shared), span);
    }
    BulkCopyState& state = target.bulk_copies;
    TensorCopyInFlight& copy = state.in_flight.emplace_back();
    if (!state.spare.empty()) {
      copy.box = std::move(state.spare.back());
      state.spare.pop_back();
    }
    read_box(block, map, coordinates, copy.box);
    copy.destination_offset = uint32_t(destination - block.dynamic_shared);
    copy.swizzle_bytes = map.swizzle_bytes;
    copy.barrier = target_barrier;
    copy.issuer_rank = block.cluster.rank;
    ++b.copies_in_flight;
    AsyncProxyState& proxy = target.async_proxy;
    for (uint64_t chunk = 0; chunk < span; chunk += 16) {
      const size_t i = (copy.destination_offset + chunk) / 16;
      proxy.chunk_writer[i] = self.linear;
      proxy.chunk_written_at[i] = UINT64_MAX;  // no fence covers it: only its landing does
      proxy.chunk_kind[i] = ChunkWriter::bulk_tensor_in_flight;
    }
  }
}

}  // namespace

void cp_async_bulk_tensor_global_to_shared(void* shared_destination, const void* tensor_map,
                                           uint64_t* barrier, const int32_t* coordinates, int rank) {
  const uint32_t own = 1u << current_thread->block->cluster.rank;
  start_tensor_copy(shared_destination, tensor_map, barrier, coordinates, rank, own, "cp.async.bulk.tensor");
}

void cp_async_bulk_tensor_global_to_shared_multicast(void* shared_destination, const void* tensor_map,
                                                     uint64_t* barrier, const int32_t* coordinates, int rank,
                                                     uint16_t cta_mask) {
  start_tensor_copy(shared_destination, tensor_map, barrier, coordinates, rank, cta_mask,
                    "cp.async.bulk.tensor.multicast::cluster");
}

void cp_async_bulk_shared_to_global(void* global_destination, const void* shared_source, uint32_t bytes) {
  SimThread& self = *current_thread;
  ThreadBlock& block = *self.block;
  const auto* source = static_cast<const unsigned char*>(shared_source);
  const size_t offset = size_t(source - block.dynamic_shared);
  if (bytes == 0 || bytes % kBulkAlignment != 0 || reinterpret_cast<uintptr_t>(global_destination) % kBulkAlignment ||
      reinterpret_cast<uintptr_t>(source) % kBulkAlignment || source < block.dynamic_shared ||
      offset + bytes > block.launch->dynamic_shared_bytes) {
    std::ostringstream rule;
    rule << "cp.async.bulk of " << bytes << " bytes from " << describe_shared_location(block, source)
         << " to global address " << global_destination
         << ": the size and both addresses must be multiples of 16, the source inside the block's dynamic shared memory";
    misuse(rule.str());
  }
  if (!in_launch_memory(*block.launch, global_destination, bytes)) {
    std::ostringstream rule;
    rule << "cp.async.bulk writes " << bytes << " bytes at global address " << global_destination
         << ", outside every tensor of the launch: an illegal address";
    abort_launch(cudaErrorIllegalAddress, rule.str());
  }
  note_global_access(self, GlobalInstruction::cp_async_bulk, true, global_destination, bytes);
  for (size_t chunk = offset; chunk < offset + bytes; chunk += 16)
    if (!async_proxy_sees(block.async_proxy, chunk)) {
      std::ostringstream rule;
      rule << "cp.async.bulk reads shared address " << block.launch->dynamic_shared_base + chunk << ", "
           << describe_unseen_chunk(block.async_proxy, chunk);
      misuse(rule.str());
    }
  self.bulk_stores.stores.push_back(
      BulkStore{static_cast<unsigned char*>(global_destination), source, bytes, {}});
}

void cp_async_bulk_commit_group() {
  BulkStoreQueue& queue = current_thread->bulk_stores;
  queue.group_end.push_back(queue.stores.size());
}

void cp_async_bulk_wait_group_read(int pending_groups) { wait_bulk_groups(pending_groups, false); }
void cp_async_bulk_wait_group(int pending_groups) { wait_bulk_groups(pending_groups, true); }

void report_peer_copies_at_exit(ThreadBlock& block, const SimThread& thread) {
  const int rank = block.cluster.rank;
  for (const TensorCopyInFlight& copy : block.bulk_copies.in_flight) {
    if (copy.issuer_rank == rank) continue;
    std::ostringstream rule;
    rule << "CTA rank " << rank << " exits while a multicast by CTA rank " << copy.issuer_rank
         << " into its shared memory is in flight (to shared address "
         << block.launch->dynamic_shared_base + copy.destination_offset << ", completing on "
         << describe_mbarrier(block, initialised_mbarrier(block, copy.barrier, "cp.async.bulk.tensor"))
         << "): a CTA's shared memory must not be accessed after it exited; wait for the phase before exit";
    abort_launch_naming(thread, cudaErrorLaunchFailure, rule.str());
  }
  if (const Mbarrier* b = mbarrier_with_unseen_peer_bytes(block)) {
    std::ostringstream rule;
    rule << "CTA rank " << rank << " exits while a multicast by a peer CTA may still write its shared memory: "
         << "the copy completed bytes on " << describe_mbarrier(block, *b) << " in phase " << b->peer_bytes_phase
         << ", which no mbarrier wait of this CTA saw complete; a CTA's shared memory must not be accessed after "
         << "it exited; wait for the phase before exit";
    abort_launch_naming(thread, cudaErrorLaunchFailure, rule.str());
  }
}

void bulk_stores_on_thread_exit(ThreadBlock&, SimThread& thread) {
  BulkStoreQueue& queue = thread.bulk_stores;
  advance_stores(queue, queue.stores.size(), queue.stores.size());
  reset_bulk_stores(queue);
}

}  // namespace brisk_sim
