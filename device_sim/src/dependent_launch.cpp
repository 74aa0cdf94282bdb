// Programmatic dependent launch (CUDA C++ Programming Guide, "Programmatic
// Dependent Launch and Synchronization"; PTX ISA, "griddepcontrol"; Runtime
// API, cudaLaunchAttributeProgrammaticStreamSerialization).
// - A launch with the attribute set (programmaticStreamSerializationAllowed
//   non-zero) is a dependent of the grid launched before it on the stream,
//   its primary: it may begin once every CTA of the primary has executed
//   griddepcontrol.launch_dependents or exited (a primary that never
//   triggers lets it begin at its completion). Repeated launch_dependents in
//   a CTA act as its first.
// - griddepcontrol.wait returns once the primary has completed and its
//   memory operations are performed and visible to the waiting thread's
//   grid; in a grid launched without the attribute it returns at once.
//   Nothing else orders the two grids: launch_dependents has no memory
//   semantics.
// - So an access by a dependent's thread before its wait conflicts with an
//   access of the primary when it reads memory the primary writes, or
//   writes memory the primary reads or writes: reported as a race, naming
//   both accesses.
// - The primary's memory operations are made visible to the waiting
//   thread's grid (PTX ISA, griddepcontrol.wait), not to that thread alone:
//   a thread ordered after another's wait returned, by a CTA barrier that
//   thread arrived at after it (barriers.cpp), is after the wait too, as
//   when one thread calls cudaGridDependencySynchronize and __syncthreads
//   follows. A thread of the CTA not so ordered is still before it.
// - Only the primary's completion is waited for. Grids before the primary
//   in the stream completed before it began unless it was itself a
//   programmatic dependent; then they completed before its completion only
//   if one of its threads waited. So in a chain A -> B -> C of programmatic
//   launches where B never waits, A may still run when C's wait returns:
//   every access of C, before or after its wait, is checked against A (and
//   against what A in turn left unfinished).
// The simulator runs a dependent after its primary has completed (the
// latest start the model allows) and compares the dependent's early
// accesses with everything the primary accessed, so the verdict does not
// depend on where either schedule put them. Every launch keeps its global
// accesses (the seam's ld/st.global, cp.async, the bulk copies) for the
// launch after it, as a shadow of its tensors: per 16-byte chunk, the bytes
// read and written and a thread that did so (so a report names the chunk
// and one of the primary's threads that accessed it). Plain C++
// dereferences are not seen.
#include "dependent_launch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "brisk_sim/sm90.h"
#include "thread_block.h"

namespace brisk_sim {

namespace {

thread_local std::shared_ptr<GridFootprint> previous_footprint;
thread_local LaunchDependency last_dependency;

constexpr size_t kLongestRun = 4096;  // runs are cut here, which bounds the search window

// An access id: the thread (10 bits), the instruction (3 bits) and the
// block (19 bits; blocks past 2^19 - 1 all share the last value).
constexpr uint32_t kBlockIdLimit = (1u << 19) - 1;

uint32_t access_id(uint32_t block, int thread, GlobalInstruction instruction) {
  return std::min(block, kBlockIdLimit) << 13 | uint32_t(instruction) << 10 | uint32_t(thread);
}

GlobalAccess access_of(uint32_t id, uintptr_t begin, size_t bytes, bool write) {
  GlobalAccess a{};
  a.begin = begin;
  a.block = id >> 13;
  a.bytes = uint16_t(bytes);
  a.thread = id & 1023;
  a.write = write;
  a.instruction = (id >> 10) & 7;
  return a;
}

constexpr size_t kChunk = 16;
constexpr size_t kChunksPerReader = 4;

uint16_t chunk_bits(uintptr_t chunk_begin, uintptr_t begin, uintptr_t end) {
  const size_t first = begin > chunk_begin ? begin - chunk_begin : 0;
  const size_t last = std::min<size_t>(kChunk, end - chunk_begin);
  return uint16_t(((1u << (last - first)) - 1) << first);
}

// Calls visit(chunk index, its first byte, the bits of [begin, end) in it)
// for every chunk of `range` that [begin, end) overlaps; stops when it
// returns true.
template <typename Visit>
bool for_each_chunk(const ShadowRange& range, uintptr_t begin, uintptr_t end, Visit&& visit) {
  begin = std::max(begin, range.begin);
  end = std::min(end, range.end);
  for (uintptr_t a = begin; a < end;) {
    const size_t index = (a - range.begin) / kChunk;
    const uintptr_t chunk_begin = range.begin + index * kChunk;
    if (visit(index, chunk_begin, chunk_bits(chunk_begin, a, end))) return true;
    a = chunk_begin + kChunk;
  }
  return false;
}

// Several blocks may read one chunk at once: the bits are ORed atomically,
// and only by the first access that adds any.
void shadow_access(const ShadowRange& range, size_t index, uint16_t bits, bool write, uint32_t id) {
  std::atomic_ref<uint16_t> mask(write ? range.written_bytes[index] : range.read_bytes[index]);
  if ((mask.load(std::memory_order_relaxed) & bits) == bits) return;
  mask.fetch_or(bits, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(write ? range.writer[index] : range.reader[index / kChunksPerReader])
      .store(id, std::memory_order_relaxed);
}

const ShadowRange* containing_range(const GridFootprint& footprint, uintptr_t begin, size_t bytes) {
  for (const ShadowRange& range : footprint.ranges)
    if (begin >= range.begin && begin + bytes <= range.end) return &range;
  return nullptr;
}

const char* instruction_name(unsigned instruction) {
  switch (GlobalInstruction(instruction)) {
    case GlobalInstruction::ld_global: return "ld.global";
    case GlobalInstruction::st_global: return "st.global";
    case GlobalInstruction::cp_async: return "cp.async";
    case GlobalInstruction::cp_async_bulk_tensor: return "cp.async.bulk.tensor";
    case GlobalInstruction::cp_async_bulk: return "cp.async.bulk";
  }
  return "a global access";
}

void append(GlobalAccessLog& log, uint32_t block, uint16_t thread, GlobalInstruction instruction, bool write,
            uintptr_t begin, size_t bytes) {
  while (bytes > 0) {
    if (!log.empty()) {
      GlobalAccess& last = log.back();
      if (last.block == block && last.thread == thread && last.write == write &&
          last.instruction == unsigned(instruction) && last.begin + last.bytes == begin &&
          last.bytes + bytes <= kLongestRun) {
        last.bytes = uint16_t(last.bytes + bytes);
        return;
      }
    }
    const size_t run = std::min(bytes, kLongestRun);
    GlobalAccess access{};
    access.begin = begin;
    access.block = block;
    access.bytes = uint16_t(run);
    access.thread = thread;
    access.write = write;
    access.instruction = uint16_t(instruction);
    log.push_back(access);
    begin += run;
    bytes -= run;
  }
}

void index_footprint(GridFootprint& primary) {
  for (const GlobalAccess& a : primary.accesses) {
    (a.write ? primary.writes : primary.reads).push_back(a);
    primary.longest = std::max<size_t>(primary.longest, a.bytes);
  }
  const auto by_address = [](const GlobalAccess& a, const GlobalAccess& b) { return a.begin < b.begin; };
  std::sort(primary.reads.begin(), primary.reads.end(), by_address);
  std::sort(primary.writes.begin(), primary.writes.end(), by_address);
}

// The first access of `sorted` overlapping [begin, begin + bytes), or null.
const GlobalAccess* overlapping(const std::vector<GlobalAccess>& sorted, size_t longest, uintptr_t begin,
                                size_t bytes) {
  const uintptr_t from = begin >= longest ? begin - longest + 1 : 0;
  auto it = std::lower_bound(sorted.begin(), sorted.end(), from,
                             [](const GlobalAccess& a, uintptr_t address) { return a.begin < address; });
  for (; it != sorted.end() && it->begin < begin + bytes; ++it)
    if (it->begin + it->bytes > begin) return &*it;
  return nullptr;
}

// `what`: the bytes the access touched, as a report names them.
std::string describe_primary_access(const GridFootprint& primary, const GlobalAccess& a, const std::string& what) {
  const dim3 g = primary.grid, b = primary.block;
  const uint3 block{unsigned(a.block % g.x), unsigned(a.block / g.x % g.y), unsigned(a.block / (g.x * g.y))};
  const uint3 thread{unsigned(a.thread % b.x), unsigned(a.thread / b.x % b.y), unsigned(a.thread / (b.x * b.y))};
  std::ostringstream out;
  out << "its " << instruction_name(a.instruction) << " in block " << format_dim(block) << ", thread "
      << format_dim(thread) << " " << (a.write ? "wrote " : "read ") << what;
  return out.str();
}

std::string address_text(uintptr_t address) {
  std::ostringstream out;
  out << reinterpret_cast<const void*>(address);
  return out.str();
}

std::string bytes_at(size_t bytes, uintptr_t address) {
  return std::to_string(bytes) + " bytes at " + address_text(address);
}

// The primary's access that [begin, begin + bytes) conflicts with, found in
// its shadow, and how to name the bytes it touched.
bool shadow_conflict(const GridFootprint& primary, bool write, uintptr_t begin, size_t bytes, GlobalAccess& found,
                     std::string& what) {
  for (const ShadowRange& range : primary.ranges) {
    if (range.end <= begin || range.begin >= begin + bytes) continue;
    const bool hit = for_each_chunk(range, begin, begin + bytes, [&](size_t i, uintptr_t chunk_begin, uint16_t bits) {
      const bool wrote = range.written_bytes[i] & bits, read = write && (range.read_bytes[i] & bits);
      if (!wrote && !read) return false;
      if (wrote) {
        found = access_of(range.writer[i], chunk_begin, kChunk, true);
        what = "bytes of the 16-byte chunk at " + address_text(chunk_begin);
      } else {
        const size_t group = i / kChunksPerReader * kChunksPerReader;
        found = access_of(range.reader[i / kChunksPerReader], range.begin + group * kChunk, kChunk, false);
        what = "bytes of the 64 bytes at " + address_text(range.begin + group * kChunk);
      }
      return true;
    });
    if (hit) return true;
  }
  return false;
}

// `via`: null for the dependent's primary; else the primary, which left
// `primary` (a grid before it) unfinished.
void check_against_grid(GridFootprint& primary, const GridFootprint* via, GlobalInstruction instruction, bool write,
                        uintptr_t begin, size_t bytes) {
  GlobalAccess found{};
  std::string what;
  if (!primary.ranges.empty()) {
    if (!shadow_conflict(primary, write, begin, bytes, found, what)) return;
  } else {
    std::call_once(primary.indexed, index_footprint, primary);
    const GlobalAccess* other = overlapping(primary.writes, primary.longest, begin, bytes);
    if (!other && write) other = overlapping(primary.reads, primary.longest, begin, bytes);
    if (!other) return;
    found = *other;
    what = bytes_at(other->bytes, other->begin);
  }
  std::ostringstream rule;
  rule << instruction_name(unsigned(instruction)) << (write ? " writes " : " reads ") << bytes
       << " bytes at global address " << reinterpret_cast<const void*>(begin);
  if (!via)
    rule << " before griddepcontrol.wait, racing with the primary grid (kernel " << primary.kernel_name
         << "): " << describe_primary_access(primary, found, what)
         << "; only griddepcontrol.wait orders the primary's accesses before the dependent's";
  else
    rule << ", racing with a grid launched before the primary (kernel " << primary.kernel_name
         << "), which may still run: " << describe_primary_access(primary, found, what)
         << "; the primary (kernel " << via->kernel_name
         << ") completed without executing griddepcontrol.wait, and the dependent's wait orders only the "
            "primary's completion";
  abort_launch(cudaErrorLaunchFailure, rule.str());
}

}  // namespace

void note_global_access(SimThread& self, GlobalInstruction instruction, bool write, const void* address, size_t bytes) {
  ThreadBlock& block = *self.block;
  const auto begin = reinterpret_cast<uintptr_t>(address);
  LaunchContext& launch = *block.launch;
  if (launch.primary) {
    if (!self.grid_dependency_waited)
      check_against_grid(*launch.primary, nullptr, instruction, write, begin, bytes);
    for (const std::shared_ptr<GridFootprint>& earlier : launch.primary->unfinished)
      check_against_grid(*earlier, launch.primary.get(), instruction, write, begin, bytes);
  }
  GridFootprint& footprint = *launch.footprint;
  if (footprint.ranges.empty()) {
    append(*block.global_accesses, block.linear_index, uint16_t(self.linear), instruction, write, begin, bytes);
    return;
  }
  // The access lies in one tensor (its bounds were checked), usually the last one's.
  const ShadowRange* range = block.last_shadow;
  if (!range || begin < range->begin || begin + bytes > range->end)
    range = block.last_shadow = containing_range(footprint, begin, bytes);
  if (!range) return;
  const uint32_t id = access_id(block.linear_index, self.linear, instruction);
  for_each_chunk(*range, begin, begin + bytes, [&](size_t index, uintptr_t, uint16_t bits) {
    shadow_access(*range, index, bits, write, id);
    return false;
  });
}

namespace {

// Shadows of the launch before, zeroed for the next launch of the same
// tensors (a decode loop's): rewriting them costs less than the page faults
// of fresh ones.
std::mutex spare_mutex;
std::vector<ShadowRange> spare_shadows;

size_t chunk_count(const ShadowRange& range) { return (range.end - range.begin + kChunk - 1) / kChunk; }

void free_shadow(ShadowRange& range) {
  for (void* shadow : {static_cast<void*>(range.read_bytes), static_cast<void*>(range.written_bytes),
                       static_cast<void*>(range.reader), static_cast<void*>(range.writer)})
    std::free(shadow);
}

ShadowRange fresh_shadow(uintptr_t begin, uintptr_t end) {
  const size_t chunks = (end - begin + kChunk - 1) / kChunk;
  {
    std::lock_guard<std::mutex> lock(spare_mutex);
    for (size_t i = 0; i < spare_shadows.size(); ++i) {
      ShadowRange spare = spare_shadows[i];
      if (chunk_count(spare) != chunks) continue;
      spare_shadows.erase(spare_shadows.begin() + i);
      std::memset(spare.read_bytes, 0, chunks * 2);
      std::memset(spare.written_bytes, 0, chunks * 2);
      std::memset(spare.reader, 0, (chunks / kChunksPerReader + 1) * 4);
      std::memset(spare.writer, 0, chunks * 4);
      spare.begin = begin;
      spare.end = end;
      return spare;
    }
  }
  return ShadowRange{begin, end, static_cast<uint16_t*>(std::calloc(chunks, 2)),
                     static_cast<uint16_t*>(std::calloc(chunks, 2)),
                     static_cast<uint32_t*>(std::calloc(chunks / kChunksPerReader + 1, 4)),
                     static_cast<uint32_t*>(std::calloc(chunks, 4))};
}

constexpr size_t kSpareShadows = 16;

}  // namespace

GridFootprint::~GridFootprint() {
  std::lock_guard<std::mutex> lock(spare_mutex);
  for (ShadowRange& range : ranges) {
    if (range.read_bytes && range.written_bytes && range.reader && range.writer &&
        spare_shadows.size() < kSpareShadows) {
      spare_shadows.push_back(range);
    } else {
      free_shadow(range);
    }
  }
}

std::shared_ptr<GridFootprint> new_grid_footprint(const std::vector<std::pair<uintptr_t, uintptr_t>>& tensors) {
  auto footprint = std::make_shared<GridFootprint>();
  for (const auto& [begin, end] : tensors) {
    if (end <= begin) continue;
    const ShadowRange range = fresh_shadow(begin, end);
    footprint->ranges.push_back(range);  // freed with the footprint, also when one failed
    if (!range.read_bytes || !range.written_bytes || !range.reader || !range.writer) throw std::bad_alloc();
  }
  return footprint;
}

std::shared_ptr<GridFootprint> previous_grid_footprint() { return previous_footprint; }
void set_previous_grid_footprint(std::shared_ptr<GridFootprint> footprint) {
  previous_footprint = std::move(footprint);
}

void note_launch_dependency(bool programmatic, const GridFootprint* primary) {
  last_dependency = LaunchDependency{programmatic, primary != nullptr, primary ? primary->ctas : 0,
                                     primary ? primary->ctas_triggered : 0,
                                     primary ? uint64_t(primary->unfinished.size()) : 0};
}
LaunchDependency last_launch_dependency() { return last_dependency; }

void griddepcontrol_launch_dependents() { current_thread->block->triggered_dependents = true; }

void settle_unfinished_grids(GridFootprint& footprint, const std::shared_ptr<GridFootprint>& primary, bool waited) {
  if (!primary || waited) return;
  footprint.unfinished.reserve(primary->unfinished.size() + 1);
  footprint.unfinished.push_back(primary);
  footprint.unfinished.insert(footprint.unfinished.end(), primary->unfinished.begin(), primary->unfinished.end());
}

// The primary has completed when its dependent runs; the thread's later
// accesses are ordered after all of the primary's.
void griddepcontrol_wait() {
  SimThread& self = *current_thread;
  self.grid_dependency_waited = true;
  self.block->launch->grid_dependency_waited.store(true, std::memory_order_relaxed);
}

}  // namespace brisk_sim
