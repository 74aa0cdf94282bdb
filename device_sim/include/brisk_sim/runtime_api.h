// Host side of the simulated CUDA runtime: the calls our launchers make.
//
// Rules modelled (CUDA Runtime API reference, CUDA C++ Programming Guide):
// - A launch validates its configuration first (grid and block dimensions,
//   dynamic shared memory against the function's opt-in attribute and the
//   227 KiB per-block limit of compute capability 9.0, which static and
//   dynamic shared memory share) and fails without running anything when it
//   is invalid. cudaFuncSetAttribute refuses a dynamic maximum that, with
//   the kernel's static shared memory, passes that limit.
// - cudaGetLastError returns the last error of the calling host thread and
//   clears it. A launch returns only its configuration errors: a fault
//   raised while the kernel runs (a trap: cudaErrorIllegalInstruction; a
//   copy from outside the launch's memory: cudaErrorIllegalAddress; the
//   simulator's rules and deadlock watchdog) is reported by the next
//   synchronising call (cudaDeviceSynchronize, cudaStreamSynchronize) and
//   is sticky from then on: every later call reports it until the device is
//   reset. Between the fault and that call, launches return success and run
//   nothing, as a faulted context does.
// - Kernels run to completion inside the launch call; streams order nothing
//   beyond that, so stream order is trivially respected.
//
// The calls are implemented in namespace brisk_sim and bound to their CUDA
// names by macros, so the simulator never defines a symbol of the real
// runtime (which the framework loads into the same process).
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace brisk_sim {

// What the simulated current device reports; an H100-class part by default.
struct DeviceProperties {
  int sm_count = 132;
  int major = 9;
  int minor = 0;
};

void set_device_properties(const DeviceProperties& properties);
DeviceProperties device_properties();

// The one kernel body every simulated thread runs, with its diagnostics name.
struct KernelLaunch {
  const void* function;        // identity of the kernel (its address)
  std::function<void()> body;  // calls the kernel with the launch's arguments
};

cudaError_t launch_kernel(const KernelLaunch& kernel, dim3 grid, dim3 block,
                          size_t dynamic_shared_bytes, cudaStream_t stream);

template <typename... Params, size_t... I>
std::tuple<std::decay_t<Params>...> copy_kernel_arguments(void** args, std::index_sequence<I...>) {
  return std::tuple<std::decay_t<Params>...>(*static_cast<std::decay_t<Params>*>(args[I])...);
}

// Typed launch: unpacks the argument array by the kernel's own parameter
// types, as the toolkit's templated cudaLaunchKernel overload does. The
// arguments are copied once, at launch, like the kernel parameter space.
template <typename... Params>
cudaError_t launch_kernel(void (*function)(Params...), dim3 grid, dim3 block,
                          void** args, size_t dynamic_shared_bytes = 0,
                          cudaStream_t stream = nullptr) {
  static_assert((std::is_trivially_copyable_v<std::decay_t<Params>> && ...),
                "kernel parameters are copied byte for byte");
  auto params = copy_kernel_arguments<Params...>(args, std::index_sequence_for<Params...>{});
  KernelLaunch kernel{reinterpret_cast<const void*>(function),
                      [function, &params] { std::apply(function, params); }};
  return launch_kernel(kernel, grid, block, dynamic_shared_bytes, stream);
}

// cudaLaunchKernelEx: the typed launch with a configuration and attributes;
// of the attributes the cluster dimension and programmatic stream
// serialization are modelled, the others are accepted and change nothing.
cudaError_t launch_kernel_ex(const KernelLaunch& kernel, const cudaLaunchConfig_t& config);

template <typename... Params, typename... Args>
cudaError_t launch_kernel_ex(const cudaLaunchConfig_t* config, void (*function)(Params...), Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "one argument per kernel parameter");
  std::tuple<std::decay_t<Params>...> params(std::forward<Args>(args)...);
  KernelLaunch kernel{reinterpret_cast<const void*>(function), [function, &params] { std::apply(function, params); }};
  return launch_kernel_ex(kernel, *config);
}

cudaError_t func_set_attribute(const void* function, cudaFuncAttribute attribute, int value);

template <typename... Params>
cudaError_t func_set_attribute(void (*function)(Params...), cudaFuncAttribute attribute,
                               int value) {
  return func_set_attribute(reinterpret_cast<const void*>(function), attribute, value);
}

// The static __shared__ bytes of a kernel, which nvcc lays out at compile
// time (cudaFuncGetAttributes' sharedSizeBytes). The simulator keeps static
// shared variables apart from the block's shared window, so a kernel that
// has some and also addresses its dynamic shared memory by shared address
// (descriptors) declares their size: the dynamic part then starts after
// them, at the next 16-byte boundary, as on hardware.
cudaError_t declare_static_shared_bytes(const void* function, int bytes);

template <typename... Params>
cudaError_t declare_static_shared_bytes(void (*function)(Params...), int bytes) {
  return declare_static_shared_bytes(reinterpret_cast<const void*>(function), bytes);
}

// Device memory of the launches that follow on the calling host thread:
// the address ranges of the tensors they are given. A copy from outside
// every range is an illegal-address fault; with no ranges nothing is checked.
struct DeviceRange {
  const void* base;
  size_t bytes;
};
void set_launch_memory(std::vector<DeviceRange> ranges);
std::vector<DeviceRange> launch_memory();

cudaError_t get_last_error();
cudaError_t peek_at_last_error();
const char* get_error_string(cudaError_t error);
const char* get_error_name(cudaError_t error);
cudaError_t get_device(int* device);
cudaError_t set_device(int device);
cudaError_t get_device_count(int* count);
cudaError_t get_device_properties(cudaDeviceProp* properties, int device);
cudaError_t device_synchronize();
cudaError_t stream_synchronize(cudaStream_t stream);

// Clears a sticky error and every kernel attribute, like cudaDeviceReset.
cudaError_t device_reset();

// How the last launch of the calling host thread depended on the grid before
// it: whether it had the programmatic stream serialization attribute, whether
// a primary grid ran before it, and how many of that grid's CTAs executed
// griddepcontrol.launch_dependents (the dependent may begin once every CTA
// has triggered or exited: all of them, while they all still run; none, at
// the primary's completion), and how many grids before the primary may still
// run when the primary has completed (a chain of dependents that never waited).
struct LaunchDependency {
  bool programmatic = false;
  bool has_primary = false;
  uint64_t primary_ctas = 0;
  uint64_t primary_ctas_triggered = 0;
  uint64_t unfinished_before_primary = 0;
};
LaunchDependency last_launch_dependency();

// The kernels launched since the last call (their demangled names, oldest
// first; the last kLaunchLogLength of them), and the list cleared: which
// kernels a host operator ran, for tests of its routing.
constexpr size_t kLaunchLogLength = 256;
std::vector<std::string> take_launched_kernels();

// Scheduling of a launch. Blocks run on up to `worker_threads` host threads;
// with a non-zero seed, the order of blocks and the choice of the next ready
// simulated thread are drawn from that seed instead of running in order.
// By default one worker per core the process may run on.
void set_worker_threads(int count);
int worker_threads();
int default_worker_threads();
void set_schedule_seed(uint64_t seed);

}  // namespace brisk_sim

#define cudaLaunchKernel ::brisk_sim::launch_kernel
#define cudaLaunchKernelEx ::brisk_sim::launch_kernel_ex
#define cudaFuncSetAttribute ::brisk_sim::func_set_attribute
#define cudaGetLastError ::brisk_sim::get_last_error
#define cudaPeekAtLastError ::brisk_sim::peek_at_last_error
#define cudaGetErrorString ::brisk_sim::get_error_string
#define cudaGetErrorName ::brisk_sim::get_error_name
#define cudaGetDevice ::brisk_sim::get_device
#define cudaSetDevice ::brisk_sim::set_device
#define cudaGetDeviceCount ::brisk_sim::get_device_count
#define cudaGetDeviceProperties ::brisk_sim::get_device_properties
#define cudaDeviceSynchronize ::brisk_sim::device_synchronize
#define cudaStreamSynchronize ::brisk_sim::stream_synchronize
#define cudaDeviceReset ::brisk_sim::device_reset
