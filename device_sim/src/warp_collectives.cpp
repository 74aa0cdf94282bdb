// Warp collectives (CUDA C++ Programming Guide, "Warp Shuffle Functions" and
// __syncwarp; PTX ISA shfl.sync and bar.warp.sync).
// - Each lane named in `mask` must execute the same collective with the same
//   mask; the collective completes when all of them have, so lanes that skip
//   ahead simply wait for the others.
// - A lane whose own bit is missing from its mask, a mask naming lanes that
//   do not exist, and lanes meeting in different collectives are undefined
//   behaviour on hardware and reported here.
// - width is a power of two up to 32; shuffles read within segments of width
//   lanes. __shfl_sync wraps its source lane inside the segment; __shfl_up_sync
//   and __shfl_down_sync return the lane's own value when the source falls
//   outside it; __shfl_xor_sync may read earlier segments but returns the
//   lane's own value for a later one. Reading a lane outside the mask is
//   undefined and reported.
#include <sstream>

#include "thread_block.h"

namespace brisk_sim {

namespace {

std::string hex(unsigned v) {
  std::ostringstream out;
  out << "0x" << std::hex << v;
  return out.str();
}

int source_lane(ShuffleMode mode, int lane, int operand, int width) {
  const int segment = lane & ~(width - 1);
  switch (mode) {
    case ShuffleMode::index:
      return segment + (operand & (width - 1));
    case ShuffleMode::up:
      return lane - operand < segment ? lane : lane - operand;
    case ShuffleMode::down:
      return lane + operand >= segment + width ? lane : lane + operand;
    case ShuffleMode::butterfly: {
      int source = lane ^ operand;
      return source >= segment + width ? lane : source;
    }
  }
  return lane;
}

uint64_t warp_collective(bool shuffle, ShuffleMode mode, unsigned mask, uint64_t value,
                         int operand, int width, const char* builtin) {
  SimThread& self = *current_thread;
  ThreadBlock& block = *self.block;
  Warp& warp = block.warps[self.warp];
  const unsigned bit = 1u << self.lane;
  if (!(mask & bit))
    abort_launch(cudaErrorLaunchFailure, std::string(builtin) + ": the mask " + hex(mask) +
                                             " does not name the calling lane " +
                                             std::to_string(self.lane));
  if (mask & ~warp.lanes)
    abort_launch(cudaErrorLaunchFailure, std::string(builtin) + ": the mask " + hex(mask) +
                                             " names lanes that this warp does not have (" +
                                             hex(warp.lanes) + ")");
  if (shuffle && (width < 1 || width > 32 || (width & (width - 1)) != 0))
    abort_launch(cudaErrorLaunchFailure,
                 std::string(builtin) + ": width " + std::to_string(width) +
                     " is not a power of two up to 32");

  WarpCollective* collective = nullptr;
  for (auto& pending : warp.pending) {
    if (!(pending.mask & bit)) continue;
    if (pending.mask != mask || std::string(pending.builtin) != builtin)
      abort_launch(cudaErrorLaunchFailure,
                   std::string(builtin) + " with mask " + hex(mask) + " meets " +
                       pending.builtin + " with mask " + hex(pending.mask) +
                       " already reached by lanes " + hex(pending.arrived));
    collective = &pending;
  }
  if (!collective) {
    warp.pending.push_back(WarpCollective{});
    collective = &warp.pending.back();
    collective->builtin = builtin;
    collective->shuffle = shuffle;
    collective->mode = mode;
    collective->mask = mask;
  }
  collective->value[self.lane] = value;
  collective->source[self.lane] = shuffle ? source_lane(mode, self.lane, operand, width) : self.lane;
  collective->arrived |= bit;

  if (collective->arrived != mask) {
    wait_current_thread(WaitPoint{WaitPoint::Kind::warp_collective, -1, builtin, mask});
    return self.collective_result;
  }

  WarpCollective done = *collective;
  warp.pending.erase(warp.pending.begin() + (collective - warp.pending.data()));
  for (int lane = 0; lane < 32; ++lane) {
    if (!(done.mask & (1u << lane))) continue;
    const int source = done.source[lane];
    if (done.shuffle && !(done.mask & (1u << source)))
      abort_launch(cudaErrorLaunchFailure,
                   std::string(builtin) + ": lane " + std::to_string(lane) + " reads lane " +
                       std::to_string(source) + ", which is not in the mask " + hex(done.mask));
    SimThread& member = block.threads[size_t(self.warp) * 32 + lane];
    member.collective_result = done.value[source];
    if (&member != &self) make_ready(member);
  }
  return self.collective_result;
}

}  // namespace

uint64_t warp_shuffle(ShuffleMode mode, unsigned mask, uint64_t value, int operand, int width,
                      const char* builtin) {
  return warp_collective(true, mode, mask, value, operand, width, builtin);
}

void warp_sync(unsigned mask) {
  warp_collective(false, ShuffleMode::index, mask, 0, 0, 32, "__syncwarp");
}

std::string describe_collective(const ThreadBlock& block, const SimThread& thread) {
  const Warp& warp = block.warps[thread.warp];
  for (const auto& pending : warp.pending) {
    if (!(pending.mask & (1u << thread.lane))) continue;
    unsigned missing = pending.mask & ~pending.arrived;
    std::string text = std::string(pending.builtin) + " with mask " + hex(pending.mask) +
                       " of warp " + std::to_string(thread.warp) + ": lanes " + hex(missing) +
                       " never arrive";
    if (missing & warp.exited) text += " (lanes " + hex(missing & warp.exited) + " exited)";
    return text;
  }
  return std::string(thread.wait.builtin) + " of warp " + std::to_string(thread.warp);
}

}  // namespace brisk_sim
