// What the host operators ask of the platform through the framework: which
// tensors live on the device, the current device's properties, the device
// guard and the current stream. The GPU build answers with the framework's
// CUDA facilities; the simulated build with the CPU (CPU tensors stand for
// device memory) and the simulator's device.
#pragma once

#include <ATen/ATen.h>

#include "platform/device_runtime.h"

#if defined(BRISK_SIMULATED)
#include <c10/core/DeviceGuard.h>
#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#endif

namespace brisk {

struct CurrentDeviceProperties {
  int multiprocessor_count;
  int major;
  int minor;
};

#if defined(BRISK_SIMULATED)

inline bool is_device_tensor(const at::Tensor& t) { return t.device().is_cpu(); }

inline CurrentDeviceProperties current_device_properties() {
  const brisk_sim::DeviceProperties d = brisk_sim::device_properties();
  return {d.sm_count, d.major, d.minor};
}

using DeviceGuard = c10::DeviceGuard;
inline cudaStream_t current_stream() { return nullptr; }

#else

inline bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }

inline CurrentDeviceProperties current_device_properties() {
  const cudaDeviceProp* p = at::cuda::getCurrentDeviceProperties();
  return {p->multiProcessorCount, p->major, p->minor};
}

using DeviceGuard = c10::cuda::CUDAGuard;
inline cudaStream_t current_stream() { return at::cuda::getCurrentCUDAStream().stream(); }

#endif

}  // namespace brisk
