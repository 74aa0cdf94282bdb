// Runtime calls other than the launch itself (launch.cpp).
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "dependent_launch.h"
#include "runtime_state.h"

namespace brisk_sim {

namespace {

thread_local cudaError_t last_error = cudaSuccess;
std::atomic<int> sticky{cudaSuccess};
// A fault a kernel raised that no synchronising call has reported yet.
std::atomic<int> pending_fault{cudaSuccess};
std::mutex attributes_mutex;
std::map<const void*, int> max_dynamic_shared;  // by kernel address
std::map<const void*, int> static_shared;       // by kernel address
thread_local std::vector<DeviceRange> declared_memory;
std::mutex device_mutex;

std::mutex launch_log_mutex;
std::deque<std::string> launch_log;  // at most kLaunchLogLength names
DeviceProperties simulated_device;
std::atomic<int> workers{default_worker_threads()};
std::atomic<uint64_t> seed{0};

// After a kernel fault the context is unusable: every call reports it.
cudaError_t sticky_or(cudaError_t otherwise) {
  cudaError_t s = sticky_error();
  return s != cudaSuccess ? s : otherwise;
}

}  // namespace

cudaError_t set_last_error(cudaError_t error) {
  if (error != cudaSuccess) last_error = error;
  return error;
}
cudaError_t sticky_error() { return cudaError_t(sticky.load()); }
void record_device_fault(cudaError_t error) {
  int none = cudaSuccess;
  if (sticky_error() == cudaSuccess) pending_fault.compare_exchange_strong(none, error);
}
bool device_faulted() { return pending_fault.load() != cudaSuccess || sticky_error() != cudaSuccess; }

int max_dynamic_shared_bytes(const void* function) {
  std::lock_guard<std::mutex> lock(attributes_mutex);
  auto found = max_dynamic_shared.find(function);
  return found == max_dynamic_shared.end() ? kDefaultMaxDynamicSharedBytes : found->second;
}

int static_shared_bytes(const void* function) {
  std::lock_guard<std::mutex> lock(attributes_mutex);
  auto found = static_shared.find(function);
  return found == static_shared.end() ? 0 : found->second;
}

cudaError_t declare_static_shared_bytes(const void* function, int bytes) {
  if (bytes < 0 || bytes > kMaxSharedBytesPerBlockOptin) return set_last_error(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(attributes_mutex);
  static_shared[function] = bytes;
  return cudaSuccess;
}

void set_launch_memory(std::vector<DeviceRange> ranges) { declared_memory = std::move(ranges); }
std::vector<DeviceRange> launch_memory() { return declared_memory; }

// Blocks are independent, so every core the process may run on (taskset,
// cgroup cpusets) takes one; the host's core count if the mask is unknown.
int default_worker_threads() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) return std::max(1, CPU_COUNT(&mask));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

int worker_threads() { return workers; }
uint64_t schedule_seed() { return seed; }
void set_worker_threads(int count) { workers = std::max(1, count); }
void set_schedule_seed(uint64_t value) { seed = value; }

void record_launched_kernel(const std::string& name) {
  std::lock_guard<std::mutex> lock(launch_log_mutex);
  if (launch_log.size() == kLaunchLogLength) launch_log.pop_front();
  launch_log.push_back(name);
}

std::vector<std::string> take_launched_kernels() {
  std::lock_guard<std::mutex> lock(launch_log_mutex);
  std::vector<std::string> names(launch_log.begin(), launch_log.end());
  launch_log.clear();
  return names;
}

void set_device_properties(const DeviceProperties& properties) {
  std::lock_guard<std::mutex> lock(device_mutex);
  simulated_device = properties;
}
DeviceProperties device_properties() {
  std::lock_guard<std::mutex> lock(device_mutex);
  return simulated_device;
}

cudaError_t func_set_attribute(const void* function, cudaFuncAttribute attribute, int value) {
  if (cudaError_t s = sticky_error(); s != cudaSuccess) return set_last_error(s);
  // The attribute plus the kernel's static shared memory may not pass the opt-in maximum.
  if (attribute != cudaFuncAttributeMaxDynamicSharedMemorySize || value < 0 ||
      value > kMaxSharedBytesPerBlockOptin - static_shared_bytes(function))
    return set_last_error(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(attributes_mutex);
  max_dynamic_shared[function] = value;
  return cudaSuccess;
}

cudaError_t get_last_error() {
  cudaError_t error = sticky_or(last_error);
  last_error = cudaSuccess;
  return error;
}
cudaError_t peek_at_last_error() { return sticky_or(last_error); }

const char* get_error_name(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorLaunchTimeout: return "cudaErrorLaunchTimeout";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorMisalignedAddress: return "cudaErrorMisalignedAddress";
    case cudaErrorIllegalInstruction: return "cudaErrorIllegalInstruction";
    case cudaErrorInvalidClusterSize: return "cudaErrorInvalidClusterSize";
    default: return "cudaErrorUnknown";
  }
}

const char* get_error_string(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorMisalignedAddress: return "misaligned address";
    case cudaErrorIllegalInstruction: return "an illegal instruction was encountered";
    case cudaErrorInvalidClusterSize: return "a kernel launch error due to cluster misconfiguration";
    default: return "unknown error";
  }
}

cudaError_t get_device(int* device) {
  *device = 0;
  return sticky_or(cudaSuccess);
}
cudaError_t set_device(int device) {
  return set_last_error(sticky_or(device == 0 ? cudaSuccess : cudaErrorInvalidDevice));
}
cudaError_t get_device_count(int* count) {
  *count = 1;
  return cudaSuccess;
}

cudaError_t get_device_properties(cudaDeviceProp* properties, int device) {
  if (device != 0) return set_last_error(cudaErrorInvalidDevice);
  DeviceProperties d = device_properties();
  std::memset(properties, 0, sizeof *properties);
  std::strncpy(properties->name, "brisk_sim simulated GPU", sizeof properties->name - 1);
  properties->multiProcessorCount = d.sm_count;
  properties->major = d.major;
  properties->minor = d.minor;
  properties->warpSize = 32;
  properties->maxThreadsPerBlock = kMaxThreadsPerBlock;
  properties->maxThreadsDim[0] = 1024;
  properties->maxThreadsDim[1] = 1024;
  properties->maxThreadsDim[2] = 64;
  properties->maxGridSize[0] = 0x7fffffff;
  properties->maxGridSize[1] = 65535;
  properties->maxGridSize[2] = 65535;
  properties->sharedMemPerBlock = kDefaultMaxDynamicSharedBytes;
  properties->sharedMemPerBlockOptin = kMaxSharedBytesPerBlockOptin;
  properties->regsPerBlock = 65536;
  return cudaSuccess;
}

namespace {

// A synchronising call is where the host learns of a device fault; from
// then on it is the context's sticky error.
cudaError_t synchronise() {
  const int fault = pending_fault.exchange(cudaSuccess);
  if (fault != cudaSuccess && sticky_error() == cudaSuccess) sticky = fault;
  return set_last_error(sticky_or(cudaSuccess));
}

}  // namespace

cudaError_t device_synchronize() { return synchronise(); }
cudaError_t stream_synchronize(cudaStream_t) { return synchronise(); }

cudaError_t device_reset() {
  sticky = cudaSuccess;
  pending_fault = cudaSuccess;
  last_error = cudaSuccess;
  set_previous_grid_footprint(nullptr);  // the grids before the reset are gone
  std::lock_guard<std::mutex> lock(attributes_mutex);
  max_dynamic_shared.clear();
  return cudaSuccess;
}

}  // namespace brisk_sim
