// Fibers: the execution contexts of simulated CUDA threads.
//
// A fiber owns a stack and a saved stack pointer; switching saves the
// callee-saved registers of the System V x86-64 ABI on the current stack and
// restores those of the target. Nothing is preempted: a fiber runs until it
// waits on a barrier or warp collective, exits, or traps.
#pragma once

#include <cstddef>

namespace brisk_sim {

struct Fiber {
  void* saved_stack_pointer = nullptr;
  void (*entry)(void*) = nullptr;  // never returns: it ends by switching away
  void* argument = nullptr;
  // The stack it runs on, for AddressSanitizer's stack-switch annotations;
  // a host thread's own stack is learnt at the first switch away from it.
  const void* stack = nullptr;
  size_t stack_bytes = 0;
};

// Prepares `fiber` to start in entry(argument) on [stack, stack + bytes).
void fiber_prepare(Fiber& fiber, void* stack, size_t bytes, void (*entry)(void*), void* argument);

// Saves the running context into `from` and resumes `to`. A fiber that
// switches away for the last time says so (`final`), so that a sanitizer
// build can drop its stack state.
void fiber_switch(Fiber& from, Fiber& to, bool final = false);

// Stacks for one block's threads, each below an inaccessible guard page so
// that an overflow faults instead of corrupting a neighbour.
struct FiberStacks {
  unsigned char* base = nullptr;
  size_t stride = 0;
  size_t count = 0;
};

// Stacks come from a process-wide pool, so that a launch does not pay for
// mapping them again.
FiberStacks acquire_fiber_stacks(size_t count);
void return_fiber_stacks(FiberStacks& stacks);
inline void* fiber_stack(const FiberStacks& stacks, size_t i) {
  return stacks.base + i * stacks.stride + 4096;
}
constexpr size_t kFiberStackBytes = 256 * 1024;

}  // namespace brisk_sim
