// Warpgroup MMA (PTX ISA: wgmma.fence, wgmma.mma_async, wgmma.commit_group,
// wgmma.wait_group), m64nNk16 with 16-bit inputs and float accumulators.
// - All 128 threads of a warpgroup (threads 128g .. 128g + 127) execute
//   every wgmma instruction (.sync.aligned), with the same descriptors.
// - wgmma.mma_async only issues: the accumulators, the A-fragment registers
//   and the shared-memory operands are in use until a wgmma.wait_group
//   covers the operation's group. The simulator takes the A registers at
//   issue and performs the product when the first thread's covering wait
//   runs, reading shared memory then: an operand overwritten between issue
//   and wait gives the wrong result, accumulators read before the wait hold
//   their old values, as on hardware. Writing the accumulators or the A
//   registers in that window is undefined; the simulator compares both with
//   what they held at issue when the product is formed, and with what the
//   product left in them at each later thread's own covering wait, and
//   reports the thread whose registers changed. The product is formed in
//   the threads' accumulator registers themselves (mma_product.h), read and
//   written there once per operation.
// - wgmma.fence must precede the first wgmma.mma_async after the thread's
//   registers were last accessed by other instructions; the simulator asks
//   for one before the first operation after every wait.
// - Shared memory reaches the MMA through the async proxy: bytes landed by
//   cp.async or stored by the seam's store_shared_16 must be fenced
//   (fence.proxy.async) by the thread that wrote them before the MMA reads
//   them.
// - scale-d = 0 overwrites D with A x B, 1 accumulates into it.
// - The shared-memory operand tiles are read by the async proxy at any
//   moment from the issue until the group completes, which a thread knows
//   from its own covering wgmma.wait_group or from a barrier ordering it
//   after a thread that waited. A write into a byte of them in that window
//   (a generic store, a cp.async) is a race with an undefined result; the
//   simulator reports it at the write, from any thread of the block. Reads
//   do not race with the MMA's reads. A thread of the issuing warpgroup is
//   in the window from its own issue: what it wrote before is program-
//   ordered before the operation, which starts once all 128 have issued.
//   In a cluster a peer's bulk copy may write the tiles too: checked with
//   what the issuing thread knows of this CTA's MMAs through remote
//   arrivals, and a window stays open until those writers know it closed.
#include <algorithm>

#include <cstring>
#include <sstream>

#include "brisk_sim/sm90.h"
#include "mma_product.h"
#include "smem_descriptor.h"
#include "thread_block.h"

namespace brisk_sim {

namespace {

float bf16_to_float(uint16_t bits) {
  uint32_t word = uint32_t(bits) << 16;
  float value;
  std::memcpy(&value, &word, 4);
  return value;
}

// Exact, as the conversion is; NaNs become the quiet NaN of their sign.
float f16_to_float(uint16_t bits) {
  const uint32_t sign = uint32_t(bits >> 15) << 31, exponent = (bits >> 10) & 0x1f, mantissa = bits & 0x3ff;
  uint32_t word;
  if (exponent == 0) {
    const float magnitude = float(mantissa) * 0x1p-24f;  // a subnormal half is a normal float
    std::memcpy(&word, &magnitude, 4);
  } else if (exponent == 31) {
    word = mantissa ? 0x7fc00000u : 0x7f800000u;
  } else {
    word = (exponent + 112) << 23 | mantissa << 13;
  }
  word |= sign;
  float value;
  std::memcpy(&value, &word, 4);
  return value;
}

float element_to_float(MmaElement element, uint16_t bits) {
  return element == MmaElement::bf16 ? bf16_to_float(bits) : f16_to_float(bits);
}

WarpgroupMma& warpgroup_of(SimThread& thread) {
  ThreadBlock& block = *thread.block;
  if (block.threads.size() % 128 != 0)
    abort_launch(cudaErrorLaunchFailure,
                 "wgmma: the block's " + std::to_string(block.threads.size()) +
                     " threads do not form whole warpgroups of 128");
  return block.warpgroups[thread.linear / 128];
}

MmaBatch& batch_at(WarpgroupMma& wg, int index) {
  while (wg.first_batch + int(wg.batches.size()) <= index) {
    if (wg.spare.empty()) {
      wg.batches.emplace_back();
      continue;
    }
    // A retired batch's vectors keep their capacity: a batch of the same
    // shape as the last allocates nothing.
    MmaBatch& batch = wg.batches.emplace_back(std::move(wg.spare.back()));
    wg.spare.pop_back();
    batch.operations.clear();
    batch.snapshots.clear();
    batch.issued.fill(0);
    batch.waiting.clear();
    batch.committed = batch.waited = 0;
    batch.executed = false;
  }
  return wg.batches[index - wg.first_batch];
}

// Reads a 16-bit operand element at a shared address, after the checks the
// hardware would otherwise turn into garbage.
float read_operand(ThreadBlock& block, MmaElement element, uint32_t address, const char* operand) {
  const size_t bytes = block.launch->dynamic_shared_bytes;
  const uint32_t base = block.launch->dynamic_shared_base;
  if (address < base || address - base + 2 > bytes) {
    std::ostringstream rule;
    rule << "wgmma: operand " << operand << " reads shared address " << address
         << ", outside the block's " << bytes << " bytes of dynamic shared memory from " << base;
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  const uint32_t offset = address - base;
  if (!async_proxy_sees(block.async_proxy, offset)) {
    std::ostringstream rule;
    rule << "wgmma: operand " << operand << " reads shared address " << address << ", "
         << describe_unseen_chunk(block.async_proxy, offset);
    abort_launch(cudaErrorLaunchFailure, rule.str());
  }
  uint16_t bits;
  std::memcpy(&bits, block.dynamic_shared + offset, 2);
  return element_to_float(element, bits);
}

// A swizzled tile repeats its pattern every 8 rows of the swizzle width
// (1024, 512, 256 bytes) and the hardware XORs by the absolute address, so
// with base offset 0 a tile must start on that period; its descriptors may
// start further only by whole 32-byte K steps inside the pattern's first row.
void check_swizzle_period(uint64_t descriptor, const char* operand) {
  const SmemDescriptor d = decode_smem_descriptor(descriptor);
  if (d.swizzle_bytes == 0) return;
  const uint32_t period = 8u * uint32_t(d.swizzle_bytes);
  const uint32_t into = d.start_address % period;
  if (into % 32 == 0 && into < uint32_t(d.swizzle_bytes)) return;
  std::ostringstream rule;
  rule << "wgmma: operand " << operand << " descriptor starts at shared address " << d.start_address << ", "
       << into << " bytes into its " << period << "-byte " << d.swizzle_bytes
       << "-byte-swizzle period: the tile does not start on the period its swizzle needs";
  abort_launch(cudaErrorLaunchFailure, rule.str());
}

// Where each operand element goes in MmaFragmentOperands, as the float
// index of element (mn, 0); element (mn, k) lies k_stride * k further and is
// written twice, there and `duplicate` floats on.
struct OperandDestination {
  float* base;
  const int* mn_offset;
  int k_stride;
  int duplicate;

  void put(int mn, int k, float value) const {
    float* slot = base + mn_offset[mn] + k * k_stride;
    slot[0] = value;
    slot[duplicate] = value;
  }
};

struct FragmentSlots {
  int a_row[64];            // a_fragment_slot(m, 0)
  int b_column[256];        // b_fragment_slot(0, j)
  int a_register[128 * 8];  // a_fragment_slot of (thread, value) of a register A fragment
};

const FragmentSlots& fragment_slots() {
  static const FragmentSlots slots = [] {
    FragmentSlots s{};
    for (int m = 0; m < 64; ++m) s.a_row[m] = a_fragment_slot(m, 0);
    for (int j = 0; j < 256; ++j) s.b_column[j] = b_fragment_slot(0, j);
    for (int i = 0; i < 128 * 8; ++i) {
      const MatrixCoordinate c = a_fragment_coordinate(i / 8, i % 8);
      s.a_register[i] = a_fragment_slot(c.row, c.col);
    }
    return s;
  }();
  return slots;
}

// The operands of one operation in the threads' order, per host thread
// (execute never yields to another simulated thread).
// Reached through a call the compiler cannot repeat in the gather loops:
// inlined, a thread-local's address may be recomputed (one __tls_get_addr
// call) at every use.
[[gnu::noinline]] MmaFragmentOperands& host_thread_operands() {
  thread_local MmaFragmentOperands operands;
  return operands;
}

// Element (mn, k) of a shared-memory operand into `to`, one element at a
// time, checking each as it goes: the first faulty element ends the launch
// with its own address.
void gather_checked(ThreadBlock& block, MmaElement element, const OperandAddressing& operand, int rows,
                    const OperandDestination& to, const char* name) {
  for (int mn = 0; mn < rows; ++mn)
    for (int k = 0; k < 16; ++k) to.put(mn, k, read_operand(block, element, operand.address(mn, k), name));
}

// The same, a 16-byte chunk (eight elements along the operand's major
// dimension) at a time. Returns false, having read nothing that matters, if
// some chunk is out of bounds or not visible to the async proxy: the checked
// gather then finds the first faulty element.
bool gather_chunks(ThreadBlock& block, MmaElement element, const OperandAddressing& operand, int rows,
                   const OperandDestination& to) {
  const size_t bytes = block.launch->dynamic_shared_bytes;
  const uint32_t base = block.launch->dynamic_shared_base;
  const unsigned char* shared = block.dynamic_shared;
  const AsyncProxyState& proxy = block.async_proxy;
  const bool k_major = operand.major == OperandMajor::k;
  for (int mn = 0; mn < rows; mn += k_major ? 1 : 8)
    for (int k = 0; k < 16; k += k_major ? 8 : 1) {
      // The chunk's elements are contiguous: the swizzle moves whole chunks.
      const uint32_t address = operand.address(mn, k);
      if (address < base || address - base + 16 > bytes) return false;
      const uint32_t offset = address - base;
      if (!async_proxy_sees(proxy, offset)) return false;
      uint16_t bits[8];
      std::memcpy(bits, shared + offset, 16);
      float values[8];
      if (element == MmaElement::bf16)
        for (int e = 0; e < 8; ++e) values[e] = bf16_to_float(bits[e]);
      else
        for (int e = 0; e < 8; ++e) values[e] = f16_to_float(bits[e]);
      if (k_major)
        for (int e = 0; e < 8; ++e) to.put(mn, k + e, values[e]);
      else
        for (int e = 0; e < 8; ++e) to.put(mn + e, k, values[e]);
    }
  return true;
}

// A (64 x 16) or B (16 x n, element (k, j) read as (mn = j, k)).
void gather_operand(ThreadBlock& block, MmaElement element, const OperandAddressing& operand, int rows,
                    const OperandDestination& to, const char* name) {
  if (!gather_chunks(block, element, operand, rows, to))
    gather_checked(block, element, operand, rows, to, name);
}

void execute(ThreadBlock& block, const MmaOperation& op) {
  const MmaRequest& r = op.request;
  const bool offset_a = !r.register_a && decode_smem_descriptor(r.desc_a).base_offset != 0;
  if (offset_a || decode_smem_descriptor(r.desc_b).base_offset != 0)
    abort_launch(cudaErrorLaunchFailure,
                 "wgmma: descriptors with a non-zero matrix base offset are not modelled");
  if (!r.register_a) check_swizzle_period(r.desc_a, "A");
  check_swizzle_period(r.desc_b, "B");
  const int n = r.n;
  if (n != 64 && n != 256) abort_launch(cudaErrorLaunchFailure, "wgmma: only m64n64k16 and m64n256k16 are modelled");
  MmaFragmentOperands& operands = host_thread_operands();
  const FragmentSlots& slots = fragment_slots();
  float* a = &operands.a[0][0][0];
  if (r.register_a) {
    for (int t = 0; t < 128; ++t)
      for (int v = 0; v < 8; ++v) {
        float* slot = a + slots.a_register[t * 8 + v];
        slot[0] = slot[1] = element_to_float(r.element, uint16_t(op.a[t][v / 2] >> (16 * (v % 2))));
      }
  } else {
    gather_operand(block, r.element, OperandAddressing(r.desc_a, r.major_a, 2), 64,
                   OperandDestination{a, slots.a_row, 4, 1}, "A");
  }
  gather_operand(block, r.element, OperandAddressing(r.desc_b, r.major_b, 2), n,
                 OperandDestination{&operands.b[0][0][0], slots.b_column, 128, 2}, "B");
  mma_product(operands, op.d.data(), n, r.accumulate, mma_product_path());
}

bool same_operation(const MmaRequest& x, const MmaRequest& y) {
  return x.register_a == y.register_a && x.element == y.element && x.n == y.n && x.major_a == y.major_a &&
         x.major_b == y.major_b && x.desc_a == y.desc_a && x.desc_b == y.desc_b && x.accumulate == y.accumulate;
}

// The 16-byte chunks of the dynamic window an operand reads, in the MMA's
// order (looked up only when a write is found in flight); chunks outside
// the window are left to the read, which reports them.
void operand_chunks(const ThreadBlock& block, uint64_t descriptor, OperandMajor major, int rows,
                    std::vector<uint32_t>& chunks) {
  const OperandAddressing operand(descriptor, major, 2);
  const uint32_t base = block.launch->dynamic_shared_base;
  const size_t bytes = block.launch->dynamic_shared_bytes;
  const bool k_major = major == OperandMajor::k;
  chunks.clear();
  for (int mn = 0; mn < rows; mn += k_major ? 1 : 8)
    for (int k = 0; k < 16; k += k_major ? 8 : 1) {
      const uint32_t address = operand.address(mn, k);
      if (address >= base && address - base + 16 <= bytes) chunks.push_back((address - base) / 16);
    }
}

void close_completed_windows(ThreadBlock& block);

// Records an MMA's operand chunks at its first issue. The list is pruned
// here, off the path of the stores, whenever it has doubled.
void open_operand_window(ThreadBlock& block, int warpgroup, int batch, int operation, const MmaRequest& request) {
  OperandWindows& windows = block.operand_windows;
  if (windows.open.size() >= windows.prune_above) {
    close_completed_windows(block);
    windows.prune_above = std::max<size_t>(32, 2 * windows.open.size());
  }
  OperandWindow& window = windows.open.emplace_back();
  if (!windows.spare.empty()) {
    window = std::move(windows.spare.back());
    windows.spare.pop_back();
  }
  window.warpgroup = warpgroup;
  window.batch = batch;
  windows.newest[warpgroup] = std::max(windows.newest[warpgroup], batch);
  window.operation = operation;
  window.a_chunks.clear();
  if (!request.register_a) operand_chunks(block, request.desc_a, request.major_a, 64, window.a_chunks);
  operand_chunks(block, request.desc_b, request.major_b, request.n, window.b_chunks);
  for (uint32_t c : window.a_chunks) ++windows.readers[c];
  for (uint32_t c : window.b_chunks) ++windows.readers[c];
}

// Drops the windows every live thread of the block is ordered after the
// completion of; at most once per change of what the threads know.
void close_completed_windows(ThreadBlock& block) {
  OperandWindows& windows = block.operand_windows;
  if (windows.pruned_at == windows.knowledge) return;
  windows.pruned_at = windows.knowledge;
  MmaCompletion everyone;
  everyone.groups.fill(INT32_MAX);
  auto include = [&](const MmaCompletion& known) {
    for (int g = 0; g < kMaxWarpgroups; ++g) everyone.groups[g] = std::min(everyone.groups[g], known.groups[g]);
  };
  for (const SimThread& t : block.threads)
    if (t.state != SimThread::State::exited) include(t.mma.completed);
  // In a cluster, also the peers' threads that know of this CTA or write into it.
  const ClusterState& cluster = *block.cluster.cluster;
  const size_t rank = size_t(block.cluster.rank);
  if (cluster.tracked())
    for (const ThreadBlock* peer : cluster.ctas)
      if (peer != &block)
        for (const SimThread& t : peer->threads)
          if (t.state != SimThread::State::exited && t.peer_mma.size() > rank) include(t.peer_mma[rank]);
  size_t kept = 0;
  for (size_t i = 0; i < windows.open.size(); ++i) {
    OperandWindow& window = windows.open[i];
    if (window.batch >= everyone.groups[window.warpgroup]) {
      if (kept != i) std::swap(windows.open[kept], window);
      ++kept;
      continue;
    }
    for (uint32_t c : window.a_chunks) --windows.readers[c];
    for (uint32_t c : window.b_chunks) --windows.readers[c];
  }
  while (windows.open.size() > kept) {
    if (windows.spare.size() < 64) windows.spare.push_back(std::move(windows.open.back()));
    windows.open.pop_back();
  }
  windows.newest.fill(-1);
  for (const OperandWindow& window : windows.open)
    windows.newest[window.warpgroup] = std::max(windows.newest[window.warpgroup], window.batch);
}

// Whether `window`'s MMA may still read its operands as `writer`, who
// knows `known` of the window's CTA, sees it; `same_cta`: the writer is of it.
bool in_flight_for(const SimThread& writer, const MmaCompletion& known, bool same_cta, const OperandWindow& window) {
  if (known.groups[window.warpgroup] > window.batch) return false;
  if (!same_cta || writer.linear / 128 != window.warpgroup) return true;
  return writer.mma.batch > window.batch ||
         (writer.mma.batch == window.batch && writer.mma.in_batch > window.operation);
}

bool reads_chunk(const std::vector<uint32_t>& chunks, uint32_t chunk) {
  return std::find(chunks.begin(), chunks.end(), chunk) != chunks.end();
}

void issue(const MmaRequest& request, float* d, const uint32_t* a) {
  SimThread& self = *current_thread;
  const int t = self.linear % 128;
  WarpgroupMma& wg = warpgroup_of(self);
  if (!self.mma.fenced)
    abort_launch(cudaErrorLaunchFailure,
                 "wgmma.mma_async without a wgmma.fence since the thread last waited on (or first "
                 "used) its registers");
  // A deque's elements stay where they are as batches come and go at its ends.
  if (!self.mma.open) self.mma.open = &batch_at(wg, self.mma.batch);
  MmaBatch& batch = *self.mma.open;
  const size_t index = size_t(self.mma.in_batch++);
  if (index == batch.operations.size()) {
    batch.operations.emplace_back(request);
    open_operand_window(*self.block, self.linear / 128, self.mma.batch, int(index), request);
  }
  MmaOperation& op = batch.operations[index];
  batch.issued[t] = uint16_t(index + 1);
  if (!same_operation(op.request, request))
    abort_launch(cudaErrorLaunchFailure,
                 "wgmma.mma_async: threads of one warpgroup issue different operations (shape, "
                 "layout, descriptors or scale-d)");
  op.d[t] = d;
  if (a) std::memcpy(op.a[t].data(), a, 16);
  op.a_registers[t] = a;
  const MmaOperation* previous = index > 0 ? &batch.operations[index - 1] : nullptr;
  if (previous && previous->d[t] == d && previous->request.n == request.n) {
    op.snapshot[t] = previous->snapshot[t];
    op.owns_snapshot[t] = false;
  } else {
    op.snapshot[t] = uint32_t(batch.snapshots.size());
    op.owns_snapshot[t] = true;
    batch.snapshots.insert(batch.snapshots.end(), d, d + request.n / 2);
  }
}

// The in-flight register rule for thread `t` of the warpgroup (0..127) in
// every operation of `batch`.
void check_in_flight_registers(ThreadBlock& block, int warpgroup, const MmaBatch& batch, int t) {
  for (const MmaOperation& op : batch.operations) {
    const int registers = op.request.n / 2;
    const float* expected = batch.snapshots.data() + op.snapshot[t];
    const char* what = nullptr;
    int reg = 0;
    if (op.request.register_a && std::memcmp(op.a_registers[t], op.a[t].data(), 16) != 0) {
      what = "A-fragment register";
      while (op.a_registers[t][reg] == op.a[t][reg]) ++reg;
    } else if (op.owns_snapshot[t] && std::memcmp(op.d[t], expected, sizeof(float) * registers) != 0) {
      what = "accumulator register";
      while (std::memcmp(&op.d[t][reg], &expected[reg], sizeof(float)) == 0) ++reg;
    }
    if (what)
      abort_launch_naming(block.threads[size_t(warpgroup) * 128 + t], cudaErrorLaunchFailure,
                          std::string("wgmma: ") + what + " " + std::to_string(reg) +
                              " written while its wgmma.mma_async is in flight (after the issue, before the "
                              "wgmma.wait_group that covers it)");
  }
}

// Whether thread t has issued `op` of `batch` (a later batch may be open).
bool issued_by(const MmaBatch& batch, const MmaOperation& op, int t) {
  return batch.issued[t] > size_t(&op - batch.operations.data());
}

// Whether thread t's accumulators at `d` were written by the operations of `batch`.
bool batch_writes(const MmaBatch& batch, int t, const float* d) {
  for (const MmaOperation& op : batch.operations)
    if (op.owns_snapshot[t] && op.d[t] == d) return true;
  return false;
}

// After a batch has run: what its accumulators must hold until each
// thread's own wait, also for the other batches not yet waited for by every
// thread that use the same registers: later ones, which found them before
// this product was formed, and earlier ones, whose threads may wait for them
// only now that this product has overwritten theirs.
void record_products(WarpgroupMma& wg, int executed_index) {
  MmaBatch& executed = wg.batches[executed_index - wg.first_batch];
  for (int t = 0; t < 128; ++t) {
    // The thread's registers this batch wrote: one array for a chain.
    const float* written[8];
    int count = 0;
    bool many = false;
    for (const MmaOperation& op : executed.operations) {
      if (!op.owns_snapshot[t]) continue;
      std::memcpy(&executed.snapshots[op.snapshot[t]], op.d[t], sizeof(float) * (op.request.n / 2));
      if (count < 8)
        written[count++] = op.d[t];
      else
        many = true;
    }
    auto writes = [&](const float* d) {
      if (many) return batch_writes(executed, t, d);
      for (int i = 0; i < count; ++i)
        if (written[i] == d) return true;
      return false;
    };
    for (MmaBatch& other : wg.batches) {
      if (&other == &executed) continue;
      for (const MmaOperation& op : other.operations)
        if (issued_by(other, op, t) && op.owns_snapshot[t] && writes(op.d[t]))
          std::memcpy(&other.snapshots[op.snapshot[t]], op.d[t], sizeof(float) * (op.request.n / 2));
    }
  }
}

}  // namespace

void reset_operand_windows(OperandWindows& windows, size_t dynamic_shared_bytes) {
  windows.readers.assign(dynamic_shared_bytes / 16 + 1, 0);
  for (OperandWindow& window : windows.open)
    if (windows.spare.size() < 64) windows.spare.push_back(std::move(window));
  windows.open.clear();
  windows.knowledge = 0;
  windows.pruned_at = ~uint64_t(0);
  windows.prune_above = 32;
  windows.newest.fill(-1);
}

void learn_mma_completion(SimThread& thread, const MmaCompletion& from) {
  if (thread.mma.completed.join(from)) ++thread.block->operand_windows.knowledge;
}

uint32_t join_peer_completion(PeerMmaCompletion& into, const PeerMmaCompletion& from) {
  if (into.size() < from.size()) into.resize(from.size());
  uint32_t learnt = 0;
  for (size_t r = 0; r < from.size(); ++r)
    if (into[r].join(from[r])) learnt |= 1u << r;
  return learnt;
}

void learn_peer_completion(SimThread& thread, const PeerMmaCompletion& from) {
  if (from.empty()) return;
  const uint32_t learnt = join_peer_completion(thread.peer_mma, from);
  const ClusterState& cluster = *thread.block->cluster.cluster;
  for (size_t r = 0; r < cluster.ctas.size(); ++r)
    if (learnt >> r & 1) ++cluster.ctas[r]->operand_windows.knowledge;
}

void check_operand_write_slow(const char* instruction, size_t offset, size_t bytes) {
  check_operand_write_into(*current_thread->block, current_thread->mma.completed, instruction, offset, bytes);
}

void check_operand_write_into(ThreadBlock& block, const MmaCompletion& known, const char* instruction,
                              size_t offset, size_t bytes) {
  SimThread& self = *current_thread;
  OperandWindows& windows = block.operand_windows;
  if (windows.open.empty()) return;
  const bool same_cta = &block == self.block;
  // Most writers are ordered after every open window's completion.
  bool any_in_flight = false;
  for (int g = 0; g < kMaxWarpgroups; ++g) any_in_flight |= known.groups[g] <= windows.newest[g];
  if (!any_in_flight) return;
  const size_t end_chunk = std::min((offset + bytes + 15) / 16, windows.readers.size());
  for (size_t c = offset / 16; c < end_chunk; ++c) {
    if (windows.readers[c] == 0) continue;
    for (const OperandWindow& window : windows.open) {
      if (!in_flight_for(self, known, same_cta, window)) continue;
      const bool a = reads_chunk(window.a_chunks, uint32_t(c));
      if (!a && !reads_chunk(window.b_chunks, uint32_t(c))) continue;
      std::ostringstream rule;
      rule << instruction << " writes shared address "
           << block.launch->dynamic_shared_base + std::max(offset, c * 16);
      if (!same_cta) rule << " of CTA rank " << block.cluster.rank;
      rule << ", which operand " << (a ? "A" : "B") << " of wgmma.mma_async " << window.operation
           << " of warpgroup " << window.warpgroup << "'s commit group " << window.batch
           << " may still read: no wgmma.wait_group covering that group is ordered before the write";
      abort_launch(cudaErrorLaunchFailure, rule.str());
    }
  }
}

void wgmma_fence() { current_thread->mma.fenced = true; }

void wgmma_ss(MmaElement element, int n, OperandMajor major_a, OperandMajor major_b, uint64_t desc_a,
              uint64_t desc_b, float* d, bool accumulate) {
  issue(MmaRequest{false, element, n, major_a, major_b, desc_a, desc_b, accumulate}, d, nullptr);
}

void wgmma_rs(MmaElement element, int n, OperandMajor major_b, const uint32_t* a, uint64_t desc_b,
              float* d, bool accumulate) {
  issue(MmaRequest{true, element, n, OperandMajor::k, major_b, 0, desc_b, accumulate}, d, a);
}

void wgmma_commit() {
  SimThread& self = *current_thread;
  WarpgroupMma& wg = warpgroup_of(self);
  MmaBatch& batch = self.mma.open ? *self.mma.open : batch_at(wg, self.mma.batch);
  if (size_t(self.mma.in_batch) != batch.operations.size())
    abort_launch(cudaErrorLaunchFailure,
                 "wgmma.commit_group: this thread issued " + std::to_string(self.mma.in_batch) +
                     " operations into the group, others " + std::to_string(batch.operations.size()));
  ++self.mma.batch;
  self.mma.in_batch = 0;
  self.mma.open = nullptr;
  if (++batch.committed == 128) {
    for (SimThread* t : batch.waiting) make_ready(*t);
    batch.waiting.clear();
  }
}

void wgmma_wait(int pending_groups) {
  SimThread& self = *current_thread;
  WarpgroupMma& wg = warpgroup_of(self);
  const int covered_end = self.mma.batch - (pending_groups < 0 ? 0 : pending_groups);
  // A batch an earlier wait of this thread covered is done for it: a
  // second wait_group has nothing left to wait for there.
  const int covered_begin = std::max(wg.first_batch, self.mma.waited);
  for (int index = covered_begin; index < covered_end; ++index) {
    MmaBatch* batch = &batch_at(wg, index);
    while (batch->committed < 128) {
      batch->waiting.push_back(&self);
      wait_current_thread(WaitPoint{WaitPoint::Kind::warpgroup_mma, -1, "wgmma.wait_group", 0});
      batch = &batch_at(wg, index);
    }
    const int warpgroup = self.linear / 128;
    if (!batch->executed) {
      for (int t = 0; t < 128; ++t) check_in_flight_registers(*self.block, warpgroup, *batch, t);
      for (const MmaOperation& op : batch->operations) execute(*self.block, op);
      batch->executed = true;
      record_products(wg, index);
    } else {
      check_in_flight_registers(*self.block, warpgroup, *batch, self.linear % 128);
    }
  }
  self.mma.fenced = false;
  MmaCompletion waited;
  waited.groups[self.linear / 128] = covered_end;
  learn_mma_completion(self, waited);
  // Forget groups that every thread has waited for.
  for (int index = covered_begin; index < covered_end; ++index) ++batch_at(wg, index).waited;
  self.mma.waited = std::max(self.mma.waited, covered_end);
  while (!wg.batches.empty() && wg.batches.front().waited >= 128) {
    if (wg.spare.size() < 2) wg.spare.push_back(std::move(wg.batches.front()));
    wg.batches.pop_front();
    ++wg.first_batch;
  }
}

std::string describe_warpgroup_mma_wait(const ThreadBlock& block, const SimThread& thread) {
  const WarpgroupMma& wg = block.warpgroups[thread.linear / 128];
  for (const MmaBatch& batch : wg.batches)
    if (batch.committed < 128)
      return "wgmma.wait_group of warpgroup " + std::to_string(thread.linear / 128) + ": " +
             std::to_string(128 - batch.committed) + " of its threads never commit the group";
  return "wgmma.wait_group of warpgroup " + std::to_string(thread.linear / 128);
}

}  // namespace brisk_sim
