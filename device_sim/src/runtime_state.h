// Process state of the simulated runtime: errors, kernel attributes, the
// simulated device and the launch schedule.
#pragma once

#include <cstdint>

#include "brisk_sim/runtime_api.h"

namespace brisk_sim {

// Hardware limits of a compute capability 9.0 block.
constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kDefaultMaxDynamicSharedBytes = 48 * 1024;
constexpr int kMaxSharedBytesPerBlockOptin = 227 * 1024;

cudaError_t set_last_error(cudaError_t error);  // returns `error`
cudaError_t sticky_error();
void set_sticky_error(cudaError_t error);
int max_dynamic_shared_bytes(const void* function);
uint64_t schedule_seed();

}  // namespace brisk_sim
