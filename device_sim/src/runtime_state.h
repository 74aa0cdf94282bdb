// Process state of the simulated runtime: errors, kernel attributes, the
// simulated device and the launch schedule.
#pragma once

#include <cstdint>
#include <string>

#include "brisk_sim/runtime_api.h"

namespace brisk_sim {

// Hardware limits of a compute capability 9.0 block.
constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kDefaultMaxDynamicSharedBytes = 48 * 1024;
constexpr int kMaxSharedBytesPerBlockOptin = 227 * 1024;

cudaError_t set_last_error(cudaError_t error);  // returns `error`
cudaError_t sticky_error();
// A fault raised while a kernel ran: it becomes the sticky error at the next
// synchronising call; until then launches return success and run nothing.
void record_device_fault(cudaError_t error);
bool device_faulted();
int max_dynamic_shared_bytes(const void* function);
int static_shared_bytes(const void* function);
uint64_t schedule_seed();
// Adds a launch that runs to the log take_launched_kernels() reads.
void record_launched_kernel(const std::string& name);

}  // namespace brisk_sim
