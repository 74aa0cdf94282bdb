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
//   reports the thread whose registers changed.
// - wgmma.fence must precede the first wgmma.mma_async after the thread's
//   registers were last accessed by other instructions; the simulator asks
//   for one before the first operation after every wait.
// - Shared memory reaches the MMA through the async proxy: bytes landed by
//   cp.async or stored by the seam's store_shared_16 must be fenced
//   (fence.proxy.async) by the thread that wrote them before the MMA reads
//   them.
// - scale-d = 0 overwrites D with A x B, 1 accumulates into it.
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
  while (wg.first_batch + int(wg.batches.size()) <= index) wg.batches.emplace_back();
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
    rule << "wgmma: operand " << operand << " reads shared address " << address << ", written by "
         << last_chunk_writer(block.async_proxy, offset) << " without a fence.proxy.async since";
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

// Row-major index row * n + col of every (thread, register pair) of an m64nN
// accumulator tile: registers 2p and 2p + 1 hold two adjacent columns.
const std::vector<int>& accumulator_pair_indices(int n) {
  static const auto table = [](int columns) {
    const int pairs = columns / 4;  // per thread
    std::vector<int> t(128 * pairs);
    for (int i = 0; i < 128 * pairs; ++i) {
      const MatrixCoordinate c = accumulator_coordinate(i / pairs, 2 * (i % pairs));
      t[i] = c.row * columns + c.col;
    }
    return t;
  };
  static const std::vector<int> tables[2] = {table(64), table(256)};
  return tables[n == 64 ? 0 : 1];
}

// Row-major index row * 16 + col of every (thread, value) of an A fragment.
const std::array<int, 128 * 8>& a_fragment_indices() {
  static const auto table = [] {
    std::array<int, 128 * 8> t{};
    for (int i = 0; i < 128 * 8; ++i) {
      const MatrixCoordinate c = a_fragment_coordinate(i / 8, i % 8);
      t[i] = c.row * 16 + c.col;
    }
    return t;
  }();
  return table;
}

// Row-major float copies of one operation's operands and accumulators, per
// host thread (execute never yields to another simulated thread).
struct MmaScratch {
  alignas(64) float a[64 * 16];
  alignas(64) float b[16 * 256];
  alignas(64) float d[64 * 256];
};
// Reached through a call the compiler cannot repeat in the gather and
// scatter loops: inlined, a thread-local's address may be recomputed (one
// __tls_get_addr call) at every use.
[[gnu::noinline]] MmaScratch& host_thread_scratch() {
  thread_local MmaScratch scratch;
  return scratch;
}

// Element (mn, k) of a shared-memory operand into `out` at mn * mn_stride +
// k * k_stride, one element at a time, checking each as it goes: the first
// faulty element ends the launch with its own address.
void gather_checked(ThreadBlock& block, MmaElement element, const OperandAddressing& operand, int rows,
                    float* out, int mn_stride, int k_stride, const char* name) {
  for (int mn = 0; mn < rows; ++mn)
    for (int k = 0; k < 16; ++k)
      out[mn * mn_stride + k * k_stride] = read_operand(block, element, operand.address(mn, k), name);
}

// The same, a 16-byte chunk (eight elements along the operand's major
// dimension) at a time. Returns false, having read nothing that matters, if
// some chunk is out of bounds or not visible to the async proxy: the checked
// gather then finds the first faulty element.
bool gather_chunks(ThreadBlock& block, MmaElement element, const OperandAddressing& operand, int rows,
                   float* out, int mn_stride, int k_stride) {
  const size_t bytes = block.launch->dynamic_shared_bytes;
  const uint32_t base = block.launch->dynamic_shared_base;
  const bool k_major = operand.major == OperandMajor::k;
  const int step = k_major ? k_stride : mn_stride;  // between the chunk's eight elements
  for (int mn = 0; mn < rows; mn += k_major ? 1 : 8)
    for (int k = 0; k < 16; k += k_major ? 8 : 1) {
      // The chunk's elements are contiguous: the swizzle moves whole chunks.
      const uint32_t address = operand.address(mn, k);
      if (address < base || address - base + 16 > bytes) return false;
      const uint32_t offset = address - base;
      if (!async_proxy_sees(block.async_proxy, offset)) return false;
      uint16_t bits[8];
      std::memcpy(bits, block.dynamic_shared + offset, 16);
      float* first = out + mn * mn_stride + k * k_stride;
      if (element == MmaElement::bf16)
        for (int e = 0; e < 8; ++e) first[e * step] = bf16_to_float(bits[e]);
      else
        for (int e = 0; e < 8; ++e) first[e * step] = f16_to_float(bits[e]);
    }
  return true;
}

// A (64 x 16) or B (16 x n, element (k, j) read as (mn = j, k)) into row-major floats.
void gather_operand(ThreadBlock& block, MmaElement element, const OperandAddressing& operand, int rows,
                    float* out, int mn_stride, int k_stride, const char* name) {
  if (!gather_chunks(block, element, operand, rows, out, mn_stride, k_stride))
    gather_checked(block, element, operand, rows, out, mn_stride, k_stride, name);
}

void execute(ThreadBlock& block, const MmaOperation& op) {
  const bool offset_a = !op.register_a && decode_smem_descriptor(op.desc_a).base_offset != 0;
  if (offset_a || decode_smem_descriptor(op.desc_b).base_offset != 0)
    abort_launch(cudaErrorLaunchFailure,
                 "wgmma: descriptors with a non-zero matrix base offset are not modelled");
  if (!op.register_a) check_swizzle_period(op.desc_a, "A");
  check_swizzle_period(op.desc_b, "B");
  const int n = op.n;
  if (n != 64 && n != 256) abort_launch(cudaErrorLaunchFailure, "wgmma: only m64n64k16 and m64n256k16 are modelled");
  MmaScratch& s = host_thread_scratch();
  float *a = s.a, *b = s.b, *d = s.d;  // row-major
  if (op.register_a) {
    const std::array<int, 128 * 8>& index = a_fragment_indices();
    for (int t = 0; t < 128; ++t)
      for (int v = 0; v < 8; ++v)
        a[index[t * 8 + v]] = element_to_float(op.element, uint16_t(op.a[t][v / 2] >> (16 * (v % 2))));
  } else {
    gather_operand(block, op.element, OperandAddressing(op.desc_a, op.major_a, 2), 64, a, 16, 1, "A");
  }
  gather_operand(block, op.element, OperandAddressing(op.desc_b, op.major_b, 2), n, b, 1, n, "B");
  const std::vector<int>& index = accumulator_pair_indices(n);
  const int pairs = n / 4;
  const int* pair_index = index.data();
  if (op.accumulate) {
    for (int t = 0; t < 128; ++t) {
      const float* registers = op.d[t];
      const int* at = pair_index + t * pairs;
      for (int p = 0; p < pairs; ++p) std::memcpy(d + at[p], registers + 2 * p, 8);
    }
  } else {
    std::fill(d, d + 64 * n, 0.0f);
  }
  mma_product(a, b, d, n);
  for (int t = 0; t < 128; ++t) {
    float* registers = op.d[t];
    const int* at = pair_index + t * pairs;
    for (int p = 0; p < pairs; ++p) std::memcpy(registers + 2 * p, d + at[p], 8);
  }
}

void issue(const MmaOperation& request, int thread_in_group, float* d, const uint32_t* a) {
  SimThread& self = *current_thread;
  WarpgroupMma& wg = warpgroup_of(self);
  if (!self.mma.fenced)
    abort_launch(cudaErrorLaunchFailure,
                 "wgmma.mma_async without a wgmma.fence since the thread last waited on (or first "
                 "used) its registers");
  MmaBatch& batch = batch_at(wg, self.mma.batch);
  const size_t index = size_t(self.mma.in_batch++);
  if (index == batch.operations.size()) batch.operations.push_back(request);
  MmaOperation& op = batch.operations[index];
  if (op.register_a != request.register_a || op.element != request.element || op.n != request.n ||
      op.major_a != request.major_a || op.major_b != request.major_b || op.desc_a != request.desc_a ||
      op.desc_b != request.desc_b || op.accumulate != request.accumulate)
    abort_launch(cudaErrorLaunchFailure,
                 "wgmma.mma_async: threads of one warpgroup issue different operations (shape, "
                 "layout, descriptors or scale-d)");
  op.d[thread_in_group] = d;
  if (a) std::memcpy(op.a[thread_in_group].data(), a, 16);
  op.a_registers[thread_in_group] = a;
  const int registers = request.n / 2;
  if (op.d_expected.empty()) op.d_expected.resize(size_t(128) * registers);
  std::memcpy(&op.d_expected[size_t(thread_in_group) * registers], d, sizeof(float) * registers);
  ++op.issued;
}

// The in-flight register rule for thread `t` of the warpgroup (0..127) in
// every operation of `batch`.
void check_in_flight_registers(ThreadBlock& block, int warpgroup, const MmaBatch& batch, int t) {
  for (const MmaOperation& op : batch.operations) {
    const int registers = op.n / 2;
    const char* what = nullptr;
    int reg = 0;
    if (op.register_a && std::memcmp(op.a_registers[t], op.a[t].data(), 16) != 0) {
      what = "A-fragment register";
      while (op.a_registers[t][reg] == op.a[t][reg]) ++reg;
    } else if (std::memcmp(op.d[t], &op.d_expected[size_t(t) * registers], sizeof(float) * registers) != 0) {
      what = "accumulator register";
      while (std::memcmp(&op.d[t][reg], &op.d_expected[size_t(t) * registers + reg], sizeof(float)) == 0) ++reg;
    }
    if (what)
      abort_launch_naming(block.threads[size_t(warpgroup) * 128 + t], cudaErrorLaunchFailure,
                          std::string("wgmma: ") + what + " " + std::to_string(reg) +
                              " written while its wgmma.mma_async is in flight (after the issue, before the "
                              "wgmma.wait_group that covers it)");
  }
}

// After a batch has run: what its accumulators must hold until each
// thread's own wait, also for operations of later batches on the same
// registers, which found them before this product was formed.
void record_products(WarpgroupMma& wg, int executed_index) {
  const MmaBatch& executed = wg.batches[executed_index - wg.first_batch];
  for (size_t b = size_t(executed_index - wg.first_batch); b < wg.batches.size(); ++b)
    for (MmaOperation& op : wg.batches[b].operations) {
      if (op.d_expected.empty()) continue;
      const int registers = op.n / 2;
      for (int t = 0; t < 128; ++t) {
        bool touched = false;
        for (const MmaOperation& done : executed.operations) touched |= done.d[t] == op.d[t];
        if (touched && op.d[t])
          std::memcpy(&op.d_expected[size_t(t) * registers], op.d[t], sizeof(float) * registers);
      }
    }
}

}  // namespace

void wgmma_fence() { current_thread->mma.fenced = true; }

void wgmma_ss(MmaElement element, int n, OperandMajor major_a, OperandMajor major_b, uint64_t desc_a,
              uint64_t desc_b, float* d, bool accumulate) {
  MmaOperation op;
  op.element = element;
  op.n = n;
  op.major_a = major_a;
  op.major_b = major_b;
  op.desc_a = desc_a;
  op.desc_b = desc_b;
  op.accumulate = accumulate;
  issue(op, current_thread->linear % 128, d, nullptr);
}

void wgmma_rs(MmaElement element, int n, OperandMajor major_b, const uint32_t* a, uint64_t desc_b,
              float* d, bool accumulate) {
  MmaOperation op;
  op.register_a = true;
  op.element = element;
  op.n = n;
  op.major_b = major_b;
  op.desc_b = desc_b;
  op.accumulate = accumulate;
  issue(op, current_thread->linear % 128, d, a);
}

void wgmma_commit() {
  SimThread& self = *current_thread;
  WarpgroupMma& wg = warpgroup_of(self);
  MmaBatch& batch = batch_at(wg, self.mma.batch);
  if (size_t(self.mma.in_batch) != batch.operations.size())
    abort_launch(cudaErrorLaunchFailure,
                 "wgmma.commit_group: this thread issued " + std::to_string(self.mma.in_batch) +
                     " operations into the group, others " + std::to_string(batch.operations.size()));
  ++self.mma.batch;
  self.mma.in_batch = 0;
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
  // Forget groups that every thread has waited for.
  for (int index = covered_begin; index < covered_end; ++index) ++batch_at(wg, index).waited;
  self.mma.waited = std::max(self.mma.waited, covered_end);
  while (!wg.batches.empty() && wg.batches.front().waited >= 128) {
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
