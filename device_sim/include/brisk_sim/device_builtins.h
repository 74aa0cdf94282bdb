// Device side of the simulator: the CUDA builtins that kernel code uses.
//
// Every CUDA thread is a cooperatively scheduled fiber; all threads of one
// block run on one host thread, so plain loads and stores between two
// synchronisation points see each other as they would inside one SM.
// Rules modelled (CUDA C++ Programming Guide, PTX ISA "Parallel
// Synchronization and Communication Instructions"):
// - threadIdx, blockIdx, blockDim and gridDim as the launch defines them.
// - __shared__ variables exist once per block: each block runs to completion
//   on one host thread, so host-thread-local storage is per block, and it
//   keeps whatever the previous block on that host thread left in it.
// - Warp collectives (__shfl_*_sync, __syncwarp) complete only when every
//   lane named in the mask has executed the same collective with the same
//   mask; a lane that never arrives is a reported deadlock. Exited lanes are
//   not waited for by shuffles, whose reads from them are reported, but
//   __syncwarp waits for them for good.
// - __syncthreads is barrier 0 for all threads of the block, in the aligned
//   form (bar.sync 0): every thread of the block must reach it at the same
//   instruction, so each barrier call carries its source location.
// - __trap aborts the whole launch with an illegal-instruction fault, which
//   the next synchronising call reports and which then stays sticky.
#pragma once

#include <cuda_runtime_api.h>
#include <vector_functions.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <source_location>
#include <type_traits>

namespace brisk_sim {

struct ThreadCoordinates {
  uint3 thread_idx;
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
};

// Set by the scheduler before it resumes a simulated thread.
extern thread_local const ThreadCoordinates* current_coordinates;

enum class ShuffleMode { index, up, down, butterfly };

uint64_t warp_shuffle(ShuffleMode mode, unsigned mask, uint64_t value, int operand,
                      int width, const char* builtin);
void warp_sync(unsigned mask);

// PTX barrier{.cta}.sync / .arrive: `aligned` is the .aligned form that
// bar.sync, bar.arrive and __syncthreads compile to; `unaligned` the plain
// barrier.sync / barrier.arrive, which threads may reach from different
// code sites. `site` is where the kernel executes the instruction.
enum class BarrierForm { aligned, unaligned };
using CodeSite = std::source_location;

// Barrier 0 for all threads of the block.
void block_sync(BarrierForm form = BarrierForm::aligned, CodeSite site = CodeSite::current());
// Named barriers with an id and a thread count; barrier 0 is the one
// __syncthreads uses.
void named_barrier_sync(int id, int thread_count, BarrierForm form = BarrierForm::aligned,
                        CodeSite site = CodeSite::current());
void named_barrier_arrive(int id, int thread_count, BarrierForm form = BarrierForm::aligned,
                          CodeSite site = CodeSite::current());
[[noreturn]] void trap();
// Base of the block's dynamic shared memory (extern __shared__ on hardware).
void* dynamic_shared_memory();

template <typename T>
T shuffle(ShuffleMode mode, unsigned mask, T var, int operand, int width, const char* builtin) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8,
                "warp shuffles move one value of at most 8 bytes");
  uint64_t bits = 0;
  std::memcpy(&bits, &var, sizeof(T));
  bits = warp_shuffle(mode, mask, bits, operand, width, builtin);
  T result;
  std::memcpy(&result, &bits, sizeof(T));
  return result;
}

}  // namespace brisk_sim

// Kernel-language keywords. The toolkit's host_defines.h gives most of them
// an empty meaning for host compilers; shared memory needs a real one.
#undef __shared__
#define __shared__ static thread_local
#undef __launch_bounds__
#define __launch_bounds__(...)
#ifndef __grid_constant__
#define __grid_constant__
#endif

constexpr int warpSize = 32;

#define threadIdx (::brisk_sim::current_coordinates->thread_idx)
#define blockIdx (::brisk_sim::current_coordinates->block_idx)
#define blockDim (::brisk_sim::current_coordinates->block_dim)
#define gridDim (::brisk_sim::current_coordinates->grid_dim)

inline void __syncthreads(::brisk_sim::CodeSite site = ::brisk_sim::CodeSite::current()) {
  ::brisk_sim::block_sync(::brisk_sim::BarrierForm::aligned, site);
}
inline void __syncwarp(unsigned mask = 0xffffffffu) { ::brisk_sim::warp_sync(mask); }
[[noreturn]] inline void __trap() { ::brisk_sim::trap(); }

template <typename T>
T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
  return ::brisk_sim::shuffle(::brisk_sim::ShuffleMode::index, mask, var, src_lane, width,
                              "__shfl_sync");
}
template <typename T>
T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  return ::brisk_sim::shuffle(::brisk_sim::ShuffleMode::up, mask, var, int(delta), width,
                              "__shfl_up_sync");
}
template <typename T>
T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  return ::brisk_sim::shuffle(::brisk_sim::ShuffleMode::down, mask, var, int(delta), width,
                              "__shfl_down_sync");
}
template <typename T>
T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
  return ::brisk_sim::shuffle(::brisk_sim::ShuffleMode::butterfly, mask, var, lane_mask, width,
                              "__shfl_xor_sync");
}
