// Warp collectives (CUDA C++ Programming Guide, "Warp Shuffle Functions" and
// __syncwarp; PTX ISA shfl.sync and bar.warp.sync).
// - Each lane named in `mask` must execute the same collective with the same
//   mask; the collective completes when all of them have, so lanes that skip
//   ahead simply wait for the others. From compute capability 7.0 on the
//   lanes need not be at the same instruction, and a lane that others wait
//   for may first take part in collectives with other masks: arrivals are
//   matched by mask value.
// - __syncwarp (bar.warp.sync) waits for every lane named in the mask: one
//   that exited never arrives, and the others wait for good (a reported
//   deadlock). A shuffle (shfl.sync) waits only for the non-exited lanes of
//   its mask; reading from a lane that exited is undefined and reported.
// - A lane whose own bit is missing from its mask, a mask naming lanes that
//   do not exist, and lanes of one mask meeting in different collectives
//   (say __shfl_xor_sync and __syncwarp) are undefined behaviour on hardware
//   and reported here.
// - Lane operands are taken modulo 32 (shfl.sync uses b[4:0]); width is a
//   power of two up to 32 and shuffles read within segments of width lanes.
//   __shfl_sync wraps its source lane inside the segment; __shfl_up_sync and
//   __shfl_down_sync return the lane's own value when the source falls
//   outside it; __shfl_xor_sync may read earlier segments but returns the
//   lane's own value for a later one. Reading a lane outside the mask is
//   undefined and reported.
#include <cstring>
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
  const int offset = operand & 31;  // the instruction reads b[4:0]
  switch (mode) {
    case ShuffleMode::index:
      return segment + (operand & (width - 1));
    case ShuffleMode::up:
      return lane - offset < segment ? lane : lane - offset;
    case ShuffleMode::down:
      return lane + offset >= segment + width ? lane : lane + offset;
    case ShuffleMode::butterfly: {
      int source = lane ^ offset;
      return source >= segment + width ? lane : source;
    }
  }
  return lane;
}

// The lanes a collective still waits for: every lane of the mask for
// __syncwarp, the non-exited ones for a shuffle.
unsigned awaited_lanes(const Warp& warp, const WarpCollective& collective) {
  unsigned awaited = collective.mask & ~collective.arrived;
  return collective.shuffle ? awaited & ~warp.exited : awaited;
}

// Hands every arrived lane its result and makes the waiting ones ready. Runs
// on the last lane to arrive, or on the lane whose exit completed it.
void complete_collective(ThreadBlock& block, int warp_index, size_t index) {
  Warp& warp = block.warps[warp_index];
  const WarpCollective done = warp.pending[index];
  warp.pending.erase(warp.pending.begin() + index);
  for (int lane = 0; lane < 32; ++lane) {
    if (!(done.arrived & (1u << lane))) continue;
    const int source = done.source[lane];
    if (done.shuffle && !(done.mask & (1u << source)))
      abort_launch(cudaErrorLaunchFailure,
                   std::string(done.builtin) + ": lane " + std::to_string(lane) + " reads lane " +
                       std::to_string(source) + ", which is not in the mask " + hex(done.mask));
    if (done.shuffle && !(done.arrived & (1u << source)))
      abort_launch(cudaErrorLaunchFailure,
                   std::string(done.builtin) + ": lane " + std::to_string(lane) + " reads lane " +
                       std::to_string(source) + ", which has exited");
  }
  for (int lane = 0; lane < 32; ++lane) {
    if (!(done.arrived & (1u << lane))) continue;
    SimThread& member = block.threads[size_t(warp_index) * 32 + lane];
    member.collective_result = done.value[done.source[lane]];
    if (&member != current_thread) make_ready(member);
  }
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

  size_t index = warp.pending.size();
  for (size_t i = 0; i < warp.pending.size(); ++i) {
    const WarpCollective& pending = warp.pending[i];
    if (pending.mask != mask) continue;
    if (pending.builtin != builtin && std::strcmp(pending.builtin, builtin) != 0)
      abort_launch(cudaErrorLaunchFailure,
                   std::string(builtin) + " with mask " + hex(mask) + " meets " +
                       pending.builtin + " with the same mask, already reached by lanes " +
                       hex(pending.arrived));
    index = i;
    break;
  }
  if (index == warp.pending.size()) {
    WarpCollective fresh;
    fresh.builtin = builtin;
    fresh.shuffle = shuffle;
    fresh.mode = mode;
    fresh.mask = mask;
    warp.pending.push_back(fresh);
  }
  WarpCollective& collective = warp.pending[index];
  collective.value[self.lane] = value;
  collective.source[self.lane] =
      shuffle ? source_lane(mode, self.lane, operand, width) : self.lane;
  collective.arrived |= bit;

  if (awaited_lanes(warp, collective) != 0) {
    wait_current_thread(WaitPoint{WaitPoint::Kind::warp_collective, -1, builtin, mask});
    return self.collective_result;
  }
  complete_collective(block, self.warp, index);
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

void warp_collectives_on_thread_exit(ThreadBlock& block, SimThread& thread) {
  Warp& warp = block.warps[thread.warp];
  const unsigned bit = 1u << thread.lane;
  for (size_t i = 0; i < warp.pending.size();) {
    const WarpCollective& pending = warp.pending[i];
    if ((pending.mask & bit) && awaited_lanes(warp, pending) == 0)
      complete_collective(block, thread.warp, i);
    else
      ++i;
  }
}

std::string describe_collective(const ThreadBlock& block, const SimThread& thread) {
  const Warp& warp = block.warps[thread.warp];
  for (const auto& pending : warp.pending) {
    if (!(pending.arrived & (1u << thread.lane))) continue;  // the one it waits in
    unsigned missing = awaited_lanes(warp, pending);
    std::string text = std::string(pending.builtin) + " with mask " + hex(pending.mask) +
                       " of warp " + std::to_string(thread.warp) + ": lanes " + hex(missing) +
                       " never arrive";
    if (missing & warp.exited) text += " (lanes " + hex(missing & warp.exited) + " exited)";
    return text;
  }
  return std::string(thread.wait.builtin) + " of warp " + std::to_string(thread.warp);
}

}  // namespace brisk_sim
