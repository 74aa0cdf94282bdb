// Launchers of the programmatic-dependent-launch test kernels
// (dependent_launch_kernels.cu), as the binding (dependent_launch_binding.cpp)
// sees them: plain types only.
#pragma once

namespace dependent_launch_test_kernels {

constexpr int kBlocks = 2, kThreads = 64, kElements = kBlocks * kThreads;

// A primary grid then its dependent, each kBlocks x kThreads, element i
// handled by thread i % kThreads of block i / kThreads. The primary reads
// input[i] and writes output[i] = 2 * input[i] + 1, triggering its
// dependents as `trigger` names. The dependent (with the programmatic
// stream serialization attribute when `programmatic`) first writes
// scratch[i] = i, does what `fault` names before its griddepcontrol.wait,
// and after it writes out[i] = output[i] + scratch[i]. `unrelated` launches
// a kernel touching none of these between the two. Returns the second
// failing launch error, 0 when both launches were accepted.
int primary_then_dependent(const int* input, int* output, int* scratch, int* out, int trigger, int fault,
                           bool programmatic, bool unrelated, int* unrelated_buffer);

// The primary on arena[input_offset ...] and arena[output_offset ...], every
// CTA triggering.
int primary_on_arena(int* arena, int input_offset, int output_offset);
// A grid whose one thread reads or writes 4 bytes at `address` before its
// griddepcontrol.wait: with `programmatic`, a dependent of the launch before.
int probe(int* address, bool write, bool programmatic);

// The primary on arena[0 ...] -> arena[output_offset ...] (every CTA
// triggering), then a grid touching no memory (`middle`: launched without the
// attribute, or programmatic and executing griddepcontrol.wait, or
// programmatic and never waiting), then a programmatic grid that, after its
// wait, copies arena[output_offset] to *out.
enum Middle : int { kMiddleSerialized = 0, kMiddleWaits, kMiddleNeverWaits, kMiddleCount };
int chain(int* arena, int output_offset, int middle, int* out);
int middle_code(const char* name);

int trigger_code(const char* name);
int fault_code(const char* name);

}  // namespace dependent_launch_test_kernels
