// Programmatic dependent launch (dependent_launch.cpp): the global accesses
// a grid makes, kept for the launch after it, and the dependent grid's
// griddepcontrol state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cuda_runtime_api.h>

namespace brisk_sim {

struct SimThread;
struct ThreadBlock;

enum class GlobalInstruction : uint8_t { ld_global, st_global, cp_async, cp_async_bulk_tensor, cp_async_bulk };

// One access, or a run of contiguous ones by the same thread and instruction.
// 16 bytes: a launch of the attention kernel makes millions of them.
struct GlobalAccess {
  uintptr_t begin;
  uint32_t block;  // linear index in the grid (grids past 2^32 blocks are beyond the simulator anyway)
  uint16_t bytes;
  uint16_t thread : 10;  // linear index in the block (at most 1024 threads)
  uint16_t write : 1;
  uint16_t instruction : 5;
};

// A launch tensor's shadow, in 16-byte chunks from its first byte: which
// bytes of each the grid read and wrote, and the last thread that added
// written bytes to a chunk, or read bytes to a group of four chunks (an
// access id: dependent_launch.cpp). Apart, so that the reads a kernel makes
// most of touch two bytes per chunk; calloc'ed, so that the pages no access
// touched are never mapped.
struct ShadowRange {
  uintptr_t begin, end;
  uint16_t* read_bytes;
  uint16_t* written_bytes;
  uint32_t* reader;  // per four chunks
  uint32_t* writer;
};

// What a finished grid leaves for the launch after it: for a launch given
// its tensors, a shadow of each; otherwise (small test launches) a log.
struct GridFootprint {
  GridFootprint() = default;
  GridFootprint(const GridFootprint&) = delete;
  ~GridFootprint();
  std::string kernel_name;
  dim3 grid, block;
  uint64_t ctas = 0;
  uint64_t ctas_triggered = 0;  // CTAs that executed griddepcontrol.launch_dependents before exiting
  // Grids that may still run when this one has completed: a programmatic
  // dependent none of whose threads executed griddepcontrol.wait leaves its
  // primary, and what that left, for the grids after it. Nearest first.
  std::vector<std::shared_ptr<GridFootprint>> unfinished;
  std::vector<ShadowRange> ranges;  // sorted as the launch's tensors
  std::vector<GlobalAccess> accesses;
  // Built on the dependent's first access before its wait: the accesses by
  // kind, sorted by address, and the longest of them.
  std::once_flag indexed;
  std::vector<GlobalAccess> reads, writes;
  size_t longest = 0;
};

// What a launch thread gathers while its blocks run (launches without
// tensors); merged into the launch's footprint when it is done.
using GlobalAccessLog = std::vector<GlobalAccess>;

// A footprint with a zeroed shadow of each of the launch's tensors.
std::shared_ptr<GridFootprint> new_grid_footprint(const std::vector<std::pair<uintptr_t, uintptr_t>>& tensors);

// Records an access of the running thread (after its bounds checks) and,
// in a dependent grid before the thread's griddepcontrol.wait, reports one
// that conflicts with an access of the primary grid.
void note_global_access(SimThread& self, GlobalInstruction instruction, bool write, const void* address, size_t bytes);

// The footprint the previous launch of this host thread left, and its
// replacement once a launch is done; cleared by cudaDeviceReset.
std::shared_ptr<GridFootprint> previous_grid_footprint();
void set_previous_grid_footprint(std::shared_ptr<GridFootprint> footprint);
// For last_launch_dependency(): how the launch just run depended on its primary.
void note_launch_dependency(bool programmatic, const GridFootprint* primary);
// What a finished launch leaves of the grids before it: nothing, unless it
// was a dependent that never waited for `primary`.
void settle_unfinished_grids(GridFootprint& footprint, const std::shared_ptr<GridFootprint>& primary, bool waited);

}  // namespace brisk_sim
