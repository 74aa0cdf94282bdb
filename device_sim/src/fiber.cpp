#include "fiber.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#if !defined(__x86_64__)
#error "the simulator's fiber switch is written for x86-64"
#endif

// AddressSanitizer keeps its own view of the running stack: every switch is
// announced (start) and completed on the new stack (finish), and a stack
// reused for a new fiber is first cleared of the poison its last frames left
// (AddressSanitizer's fiber interface, sanitizer/common_interface_defs.h).
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define BRISK_SIM_ASAN 1
#endif

extern "C" void brisk_sim_fiber_switch(void** save_stack_pointer, void* load_stack_pointer);
extern "C" void brisk_sim_fiber_trampoline();

// Pushes the six callee-saved registers, stores the stack pointer, loads the
// other one and pops in reverse; `ret` then resumes the target's caller, or,
// for a new fiber, the trampoline that calls its entry with r12 = the fiber.
asm(R"(
    .text
    .globl brisk_sim_fiber_switch
    .type brisk_sim_fiber_switch, @function
brisk_sim_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size brisk_sim_fiber_switch, .-brisk_sim_fiber_switch

    .globl brisk_sim_fiber_trampoline
    .type brisk_sim_fiber_trampoline, @function
brisk_sim_fiber_trampoline:
    movq %r12, %rdi
    andq $-16, %rsp
    call brisk_sim_fiber_main
    ud2
    .size brisk_sim_fiber_trampoline, .-brisk_sim_fiber_trampoline
)");

namespace {
#if defined(BRISK_SIM_ASAN)
// The fiber that the running one was resumed from, whose stack bounds the
// completed switch reports.
thread_local brisk_sim::Fiber* switched_from = nullptr;
#endif

void finish_switch([[maybe_unused]] void* fake_stack) {
#if defined(BRISK_SIM_ASAN)
  const void* previous_stack = nullptr;
  size_t previous_bytes = 0;
  __sanitizer_finish_switch_fiber(fake_stack, &previous_stack, &previous_bytes);
  if (switched_from && !switched_from->stack) {
    switched_from->stack = previous_stack;
    switched_from->stack_bytes = previous_bytes;
  }
#endif
}
}  // namespace

extern "C" void brisk_sim_fiber_main(brisk_sim::Fiber* fiber) {
  finish_switch(nullptr);  // a new fiber has no fake stack yet
  fiber->entry(fiber->argument);
  std::fputs("brisk_sim: a fiber entry returned\n", stderr);
  std::abort();
}

namespace brisk_sim {

void fiber_prepare(Fiber& fiber, void* stack, size_t bytes, void (*entry)(void*), void* argument) {
  fiber.entry = entry;
  fiber.argument = argument;
  fiber.stack = stack;
  fiber.stack_bytes = bytes;
#if defined(BRISK_SIM_ASAN)
  __asan_unpoison_memory_region(stack, bytes);
#endif
  auto top = reinterpret_cast<uintptr_t>(stack) + bytes;
  top &= ~uintptr_t(15);
  auto* slots = reinterpret_cast<void**>(top);
  // From the top: a zero word, the return address, then rbp rbx r12 r13 r14 r15.
  slots[-1] = nullptr;
  slots[-2] = reinterpret_cast<void*>(&brisk_sim_fiber_trampoline);
  slots[-3] = nullptr;    // rbp
  slots[-4] = nullptr;    // rbx
  slots[-5] = &fiber;     // r12: the trampoline's argument
  slots[-6] = nullptr;    // r13
  slots[-7] = nullptr;    // r14
  slots[-8] = nullptr;    // r15
  fiber.saved_stack_pointer = &slots[-8];
}

void fiber_switch(Fiber& from, Fiber& to, [[maybe_unused]] bool final) {
  void* fake_stack = nullptr;
#if defined(BRISK_SIM_ASAN)
  __sanitizer_start_switch_fiber(final ? nullptr : &fake_stack, to.stack, to.stack_bytes);
  switched_from = &from;
#endif
  brisk_sim_fiber_switch(&from.saved_stack_pointer, to.saved_stack_pointer);
  finish_switch(fake_stack);
}

namespace {

std::mutex pool_mutex;
std::vector<FiberStacks> pool;

FiberStacks map_fiber_stacks(size_t count) {
  FiberStacks stacks;
  stacks.stride = kFiberStackBytes + 4096;
  stacks.count = count;
  size_t bytes = stacks.stride * count;
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    std::fputs("brisk_sim: cannot map fiber stacks\n", stderr);
    std::abort();
  }
  stacks.base = static_cast<unsigned char*>(memory);
  for (size_t i = 0; i < count; ++i) mprotect(stacks.base + i * stacks.stride, 4096, PROT_NONE);
  return stacks;
}

}  // namespace

FiberStacks acquire_fiber_stacks(size_t count) {
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    for (size_t i = 0; i < pool.size(); ++i) {
      if (pool[i].count < count) continue;
      FiberStacks stacks = pool[i];
      pool.erase(pool.begin() + i);
      return stacks;
    }
  }
  return map_fiber_stacks(count);
}

void return_fiber_stacks(FiberStacks& stacks) {
  std::lock_guard<std::mutex> lock(pool_mutex);
  pool.push_back(stacks);
  stacks = FiberStacks{};
}

}  // namespace brisk_sim
