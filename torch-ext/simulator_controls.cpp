// Controls of the device simulator, for the simulated build only: what the
// simulated current device reports, how launches are scheduled, and the
// synchronising call at which kernel faults surface.
#include <c10/util/Exception.h>
#include <torch/library.h>

#include <brisk_sim/cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

void set_device_properties(int64_t sm_count, int64_t major, int64_t minor) {
  TORCH_CHECK(sm_count >= 1, "sm_count must be at least 1");
  brisk_sim::set_device_properties({int(sm_count), int(major), int(minor)});
}

// What the simulated current device reports: [sm_count, major, minor].
std::vector<int64_t> device_properties() {
  const brisk_sim::DeviceProperties d = brisk_sim::device_properties();
  return {d.sm_count, d.major, d.minor};
}

// Each worker is a host thread with its own fiber stacks for a block: more
// than a host could ever run at once only costs memory.
constexpr int64_t kMaxWorkerThreads = 1024;

void set_schedule(int64_t worker_threads, int64_t seed) {
  TORCH_CHECK(worker_threads >= 1, "worker_threads must be at least 1");
  TORCH_CHECK(worker_threads <= kMaxWorkerThreads, "worker_threads must be at most ", kMaxWorkerThreads);
  brisk_sim::set_worker_threads(int(worker_threads));
  brisk_sim::set_schedule_seed(uint64_t(seed));
}

// Workers of the launches to come, and how many there are by default.
int64_t worker_threads() { return brisk_sim::worker_threads(); }
int64_t default_worker_threads() { return brisk_sim::default_worker_threads(); }

void synchronize() {
  const cudaError_t error = cudaDeviceSynchronize();
  TORCH_CHECK(error == cudaSuccess, "CUDA error: ", cudaGetErrorString(error));
}

void reset() { cudaDeviceReset(); }

// The kernels launched since the last call, oldest first.
std::vector<std::string> launched_kernels() { return brisk_sim::take_launched_kernels(); }

}  // namespace

TORCH_LIBRARY(_brisk_mla_sim_device, m) {
  m.def("set_device_properties(int sm_count, int major, int minor) -> ()", &set_device_properties);
  m.def("device_properties() -> int[]", &device_properties);
  m.def("set_schedule(int worker_threads, int seed) -> ()", &set_schedule);
  m.def("worker_threads() -> int", &worker_threads);
  m.def("default_worker_threads() -> int", &default_worker_threads);
  m.def("synchronize() -> ()", &synchronize);
  m.def("reset() -> ()", &reset);
  m.def("launched_kernels() -> str[]", &launched_kernels);
}
