// Asynchronous global-to-shared copies (PTX ISA: cp.async,
// cp.async.commit_group, cp.async.wait_group).
// - cp.async.cg of 16 bytes: both addresses 16-byte aligned; the copy is
//   performed at some point before the wait that covers it. The simulator
//   takes the source when the copy is issued and writes the destination only
//   at that wait, so a thread reading the destination earlier sees the old
//   bytes, as it may on hardware.
// - commit_group closes the thread's uncommitted copies into a group (an
//   empty group is allowed); wait_group N returns once at most the N most
//   recent groups of the executing thread are pending; copies never
//   committed are not covered.
// - Copies are per thread: a wait completes only the executing thread's own.
// - A source outside the device memory of the launch (the tensors the host
//   declared for it) is an illegal-address fault, reported before anything
//   is read from it.
// - fence.proxy.async orders the executing thread's generic-proxy writes to
//   shared memory, such as its landed copies and its plain stores, before
//   later async-proxy reads (wgmma). Plain stores are followed when they go
//   through store_shared_16 (the seam's store into MMA operand tiles). The
//   simulator asks for the fence from the thread that wrote the bytes, after
//   the wait of its copies: a fence by another thread orders nothing of them
//   unless synchronised with it, which the simulator does not follow.
#include <cstring>
#include <sstream>

#include "brisk_sim/sm90.h"
#include "global_access.h"
#include "thread_block.h"

namespace brisk_sim {

namespace {

bool aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

// Lands the thread's copies up to `end` (exclusive).
void land(ThreadBlock& block, int writer, AsyncCopyQueue& queue, size_t end) {
  AsyncProxyState& proxy = block.async_proxy;
  const size_t shared_bytes = block.launch->dynamic_shared_bytes;
  for (; queue.landed < end; ++queue.landed) {
    const PendingCopy& copy = queue.copies[queue.landed];
    std::memcpy(copy.destination, copy.bytes, 16);
    const size_t offset = size_t(copy.destination - block.dynamic_shared);
    if (copy.destination >= block.dynamic_shared && offset < shared_bytes) {
      check_operand_write(block.operand_windows, "cp.async (landing at its cp.async.wait_group)", offset, 16);
      proxy.chunk_written_at[offset / 16] = ++proxy.events;
      proxy.chunk_writer[offset / 16] = writer;
      proxy.chunk_kind[offset / 16] = ChunkWriter::cp_async;
    }
  }
}

void start_over_if_drained(AsyncCopyQueue& queue) {
  if (queue.landed == queue.copies.size() && queue.first_group == queue.group_end.size()) reset_async_copies(queue);
}

}  // namespace

void reset_async_copies(AsyncCopyQueue& queue) {
  queue.copies.clear();
  queue.landed = 0;
  queue.group_end.clear();
  queue.first_group = 0;
}

void reset_async_proxy(AsyncProxyState& state, size_t dynamic_shared_bytes, size_t threads) {
  state.chunk_written_at.assign(dynamic_shared_bytes / 16 + 1, 0);
  state.chunk_writer.assign(dynamic_shared_bytes / 16 + 1, -1);
  state.chunk_kind.assign(dynamic_shared_bytes / 16 + 1, ChunkWriter::cp_async);
  state.thread_last_fence.assign(threads, 0);
  state.events = 0;
}

std::string describe_unseen_chunk(const AsyncProxyState& state, size_t offset) {
  switch (state.chunk_kind[offset / 16]) {
    case ChunkWriter::generic_store: return "written by a generic store without a fence.proxy.async since";
    case ChunkWriter::bulk_tensor_in_flight:
      return "the destination of a cp.async.bulk.tensor whose mbarrier phase has not completed";
    case ChunkWriter::cp_async: break;
  }
  return "written by cp.async without a fence.proxy.async since";
}

void store_shared_16(void* shared_destination, const void* value) {
  SimThread& self = *current_thread;
  ThreadBlock& block = *self.block;
  auto* destination = static_cast<unsigned char*>(shared_destination);
  const size_t offset = size_t(destination - block.dynamic_shared);
  if (!aligned16(destination) || destination < block.dynamic_shared ||
      offset + 16 > block.launch->dynamic_shared_bytes) {
    std::ostringstream rule;
    rule << "st.shared of 16 bytes at " << shared_destination
         << " is not 16-byte aligned inside the block's dynamic shared memory";
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  check_operand_write(block.operand_windows, "st.shared of 16 bytes", offset, 16);
  std::memcpy(destination, value, 16);
  AsyncProxyState& proxy = block.async_proxy;
  proxy.chunk_written_at[offset / 16] = ++proxy.events;
  proxy.chunk_writer[offset / 16] = self.linear;
  proxy.chunk_kind[offset / 16] = ChunkWriter::generic_store;
  if (block.cluster.cluster->tracked()) cluster_note_local_store(block, self, offset);
}

void cp_async_16(void* shared_destination, const void* global_source) {
  SimThread& self = *current_thread;
  if (!aligned16(shared_destination) || !aligned16(global_source)) {
    std::ostringstream rule;
    rule << "cp.async of 16 bytes needs 16-byte aligned addresses (shared " << shared_destination
         << ", global " << global_source << ")";
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  if (!in_launch_memory_cached(*self.block, global_source, 16)) {
    std::ostringstream rule;
    rule << "cp.async reads 16 bytes at global address " << global_source
         << ", outside every tensor of the launch: an illegal address";
    abort_launch(cudaErrorIllegalAddress, rule.str());
  }
  note_global_access(self, GlobalInstruction::cp_async, false, global_source, 16);
  // The copy may write its destination at any moment from now to its wait.
  const auto* destination = static_cast<unsigned char*>(shared_destination);
  ThreadBlock& block = *self.block;
  if (destination >= block.dynamic_shared && destination < block.dynamic_shared + block.launch->dynamic_shared_bytes)
    check_operand_write(block.operand_windows, "cp.async", size_t(destination - block.dynamic_shared), 16);
  PendingCopy& copy = self.copies.copies.emplace_back();
  copy.destination = static_cast<unsigned char*>(shared_destination);
  std::memcpy(copy.bytes, global_source, 16);
}

void cp_async_commit() {
  AsyncCopyQueue& queue = current_thread->copies;
  queue.group_end.push_back(queue.copies.size());
}

void cp_async_wait(int pending_groups) {
  SimThread& self = *current_thread;
  AsyncCopyQueue& queue = self.copies;
  const size_t keep = size_t(pending_groups < 0 ? 0 : pending_groups);
  while (queue.group_end.size() - queue.first_group > keep)
    land(*self.block, self.linear, queue, queue.group_end[queue.first_group++]);
  start_over_if_drained(queue);
}

void fence_proxy_async() {
  SimThread& self = *current_thread;
  AsyncProxyState& proxy = self.block->async_proxy;
  proxy.thread_last_fence[self.linear] = ++proxy.events;
}

// A thread's outstanding copies still complete after it exits.
void async_copies_on_thread_exit(ThreadBlock& block, SimThread& thread) {
  land(block, thread.linear, thread.copies, thread.copies.copies.size());
  reset_async_copies(thread.copies);
}

}  // namespace brisk_sim
