// Test kernels for the programmatic-dependent-launch seam
// (griddepcontrol_launch_dependents / griddepcontrol_wait in
// brisk_mla/platform/sm90_primitives.h), written once for both builds: nvcc
// compiles this file for sm_90a (tests/test_gpu_build.py), the host compiler
// against the device simulator (dependent_launch_kernels_sim.cpp).
//
// The dependent's early work is the Programming Guide's preamble: what
// touches nothing the primary reads or writes may run before the wait.
#include <cstdint>
#include <cstring>

#include "dependent_launch_kernels.h"
#include "platform/device_runtime.h"
#include "platform/sm90_primitives.h"

namespace dependent_launch_test_kernels {

enum Trigger : int {
  kNever = 0,       // the dependent begins at the primary's completion
  kEveryCta,        // every thread triggers before its work: the dependent may overlap all of it
  kTwice,           // repeated triggers act as the first
  kFirstCtaOnly,    // the other CTA exits without triggering
  kTriggerCount
};

enum Fault : int {
  kNone = 0,
  kReadOutputBeforeWait,          // ld.global of the primary's output before the wait
  kCopyOutputBeforeWait,          // cp.async of the primary's output before the wait
  kWriteInputBeforeWait,          // st.global into the buffer the primary reads
  kWriteOutputBeforeWait,         // st.global into the buffer the primary writes
  kWriteInputAfterWait,           // the same store after the wait: correct
  kOneThreadWaitsThenSync,        // thread 0 of each CTA waits, __syncthreads orders the others after it: correct
  kOneThreadWaitsNoSync,          // thread 0 waits, the others read the primary's output unordered
  kFaultCount
};

int trigger_code(const char* name) {
  static const char* const names[] = {"never", "every_cta", "twice", "first_cta_only"};
  static_assert(sizeof names / sizeof names[0] == kTriggerCount);
  for (int i = 0; i < kTriggerCount; ++i)
    if (std::strcmp(names[i], name) == 0) return i;
  return -1;
}

int fault_code(const char* name) {
  static const char* const names[] = {"none", "read_output_before_wait", "copy_output_before_wait",
                                      "write_input_before_wait", "write_output_before_wait",
                                      "write_input_after_wait", "one_thread_waits_then_sync",
                                      "one_thread_waits_no_sync"};
  static_assert(sizeof names / sizeof names[0] == kFaultCount);
  for (int i = 0; i < kFaultCount; ++i)
    if (std::strcmp(names[i], name) == 0) return i;
  return -1;
}

struct PrimaryParams {
  const int* input;
  int* output;
  int trigger;
};

__global__ void __launch_bounds__(kThreads) primary_kernel(PrimaryParams p) {
  const int i = int(blockIdx.x) * kThreads + int(threadIdx.x);
  if (p.trigger == kEveryCta || p.trigger == kTwice || (p.trigger == kFirstCtaOnly && blockIdx.x == 0))
    brisk::sm90::griddepcontrol_launch_dependents();
  if (p.trigger == kTwice) brisk::sm90::griddepcontrol_launch_dependents();
  brisk::sm90::store_global(p.output + i, 2 * brisk::sm90::load_global(p.input + i) + 1);
}

struct DependentParams {
  int* output;        // the primary's
  int* input;         // the primary's
  int* scratch;
  int* out;
  int fault;
};

__global__ void __launch_bounds__(kThreads) dependent_kernel(DependentParams p) {
  auto* staged = static_cast<int*>(brisk::sm90::dynamic_shared_memory());  // kThreads ints
  const int t = int(threadIdx.x), i = int(blockIdx.x) * kThreads + t;
  brisk::sm90::store_global(p.scratch + i, i);
  int early = 0;
  if (p.fault == kReadOutputBeforeWait) early = brisk::sm90::load_global(p.output + i);
  if (p.fault == kCopyOutputBeforeWait && t % 4 == 0) {
    brisk::sm90::cp_async_16(staged + t, p.output + i);
    brisk::sm90::cp_async_commit();
    brisk::sm90::cp_async_wait<0>();
  }
  if (p.fault == kWriteInputBeforeWait) brisk::sm90::store_global(p.input + i, -1);
  if (p.fault == kWriteOutputBeforeWait) brisk::sm90::store_global(p.output + i, -1);
  const bool one_waits = p.fault == kOneThreadWaitsThenSync || p.fault == kOneThreadWaitsNoSync;
  if (!one_waits || t == 0) brisk::sm90::griddepcontrol_wait();
  if (p.fault == kOneThreadWaitsThenSync) __syncthreads();
  if (p.fault == kWriteInputAfterWait) brisk::sm90::store_global(p.input + i, -1);
  // The faulty variant uses what it read early, as the bug would.
  const int value = p.fault == kReadOutputBeforeWait ? early : brisk::sm90::load_global(p.output + i);
  brisk::sm90::store_global(p.out + i, value + brisk::sm90::load_global(p.scratch + i));
}

struct UnrelatedParams {
  int* buffer;
};

__global__ void __launch_bounds__(kThreads) unrelated_kernel(UnrelatedParams p) {
  brisk::sm90::store_global(p.buffer + blockIdx.x * kThreads + threadIdx.x, 7);
}

// One early access by thread 0 of block 0, before its wait: 4 bytes at
// `address`, read or written.
struct ProbeParams {
  int* address;
  int write;
};

__global__ void __launch_bounds__(kThreads) probe_kernel(ProbeParams p) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    if (p.write)
      brisk::sm90::store_global(p.address, 0);
    else
      (void)brisk::sm90::load_global(p.address);
  }
  brisk::sm90::griddepcontrol_wait();
}

namespace {

template <typename Params>
int launch(void (*kernel)(Params), const Params& params, size_t shared_bytes, bool programmatic) {
  cudaLaunchAttribute attribute{};
  attribute.id = cudaLaunchAttributeProgrammaticStreamSerialization;
  attribute.val.programmaticStreamSerializationAllowed = 1;
  // Positional: in the simulated build gridDim and blockDim are the kernel language's names.
  cudaLaunchConfig_t config{dim3(kBlocks, 1, 1), dim3(kThreads, 1, 1), shared_bytes, cudaStream_t(0), &attribute,
                            programmatic ? 1u : 0u};
  return cudaLaunchKernelEx(&config, kernel, params);
}

}  // namespace

int primary_then_dependent(const int* input, int* output, int* scratch, int* out, int trigger, int fault,
                           bool programmatic, bool unrelated, int* unrelated_buffer) {
  if (trigger < 0 || trigger >= kTriggerCount || fault < 0 || fault >= kFaultCount) return cudaErrorInvalidValue;
  if (int e = launch(primary_kernel, PrimaryParams{input, output, trigger}, 0, false)) return e;
  if (unrelated)
    if (int e = launch(unrelated_kernel, UnrelatedParams{unrelated_buffer}, 0, false)) return e;
  return launch(dependent_kernel, DependentParams{output, const_cast<int*>(input), scratch, out, fault},
                kThreads * sizeof(int), programmatic);
}

int primary_on_arena(int* arena, int input_offset, int output_offset) {
  return launch(primary_kernel, PrimaryParams{arena + input_offset, arena + output_offset, kEveryCta}, 0, false);
}

int probe(int* address, bool write, bool programmatic) {
  return launch(probe_kernel, ProbeParams{address, write ? 1 : 0}, 0, programmatic);
}

// ---------------------------------------------------------------------------
// A chain of three launches: the primary on the arena, a middle grid that
// touches no memory, and a last grid whose thread 0 reads the primary's
// output element 0 after its own griddepcontrol.wait.

struct MiddleParams {
  int waits;
};

__global__ void __launch_bounds__(kThreads) middle_kernel(MiddleParams p) {
  brisk::sm90::griddepcontrol_launch_dependents();
  if (p.waits) brisk::sm90::griddepcontrol_wait();
}

struct LateReadParams {
  const int* address;
  int* out;
};

__global__ void __launch_bounds__(kThreads) late_read_kernel(LateReadParams p) {
  brisk::sm90::griddepcontrol_wait();
  if (blockIdx.x == 0 && threadIdx.x == 0) brisk::sm90::store_global(p.out, brisk::sm90::load_global(p.address));
}

int chain(int* arena, int output_offset, int middle, int* out) {
  if (middle < 0 || middle >= kMiddleCount) return cudaErrorInvalidValue;
  if (int e = launch(primary_kernel, PrimaryParams{arena, arena + output_offset, kEveryCta}, 0, false)) return e;
  if (int e = launch(middle_kernel, MiddleParams{middle == kMiddleWaits ? 1 : 0}, 0, middle != kMiddleSerialized))
    return e;
  return launch(late_read_kernel, LateReadParams{arena + output_offset, out}, 0, true);
}

int middle_code(const char* name) {
  static const char* const names[] = {"serialized", "waits", "never_waits"};
  static_assert(sizeof names / sizeof names[0] == kMiddleCount);
  for (int i = 0; i < kMiddleCount; ++i)
    if (std::strcmp(names[i], name) == 0) return i;
  return -1;
}

}  // namespace dependent_launch_test_kernels
