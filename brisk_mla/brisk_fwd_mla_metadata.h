// Launcher of the split-scheduling kernel.
#pragma once

#include "brisk_mla_params.h"
#include "platform/device_runtime.h"

// Stops the process unless batch_size < MaxBatchSize, then queues the
// one-warp scheduling kernel on `stream`.
void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream);
