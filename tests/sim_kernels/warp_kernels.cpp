// Test kernels: built-in coordinates and warp collectives.
#include <map>
#include <stdexcept>

#include "launch_helpers.h"

namespace sim_selftest {

struct CoordinatesParams {
  int* out;  // 12 values per thread, in launch order
};

__global__ void coordinates_kernel(CoordinatesParams p) {
  const unsigned block_linear = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  const unsigned block_threads = blockDim.x * blockDim.y * blockDim.z;
  const unsigned thread_linear =
      (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  int* slot = p.out + (size_t(block_linear) * block_threads + thread_linear) * 12;
  const unsigned values[12] = {threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x,
                               blockIdx.y,  blockIdx.z,  blockDim.x,  blockDim.y,
                               blockDim.z,  gridDim.x,   gridDim.y,   gridDim.z};
  for (int i = 0; i < 12; ++i) slot[i] = int(values[i]);
}

Result<int> coordinates(Dim3 grid, Dim3 block) {
  const size_t threads = size_t(grid[0]) * grid[1] * grid[2] * block[0] * block[1] * block[2];
  std::vector<int> out(threads * 12, kUnwritten);
  int error = launch(coordinates_kernel, grid, block, 0, CoordinatesParams{out.data()});
  return {error, out};
}

// ---------------------------------------------------------------------------
// One shuffle per lane; lanes outside the mask return at once.

template <typename T>
struct ShuffleParams {
  int builtin;  // 0 __shfl_sync, 1 __shfl_up_sync, 2 __shfl_down_sync, 3 __shfl_xor_sync
  unsigned mask;
  int operand;
  int width;
  const T* in;
  T* out;
};

template <typename T>
__global__ void shuffle_kernel(ShuffleParams<T> p) {
  if (!((p.mask >> lane_id()) & 1u)) return;
  const T v = p.in[threadIdx.x];
  T r;
  switch (p.builtin) {
    case 0: r = __shfl_sync(p.mask, v, p.operand, p.width); break;
    case 1: r = __shfl_up_sync(p.mask, v, unsigned(p.operand), p.width); break;
    case 2: r = __shfl_down_sync(p.mask, v, unsigned(p.operand), p.width); break;
    default: r = __shfl_xor_sync(p.mask, v, p.operand, p.width); break;
  }
  p.out[threadIdx.x] = r;
}

namespace {

int shuffle_builtin(const std::string& name) {
  static const std::map<std::string, int> builtins = {
      {"__shfl_sync", 0}, {"__shfl_up_sync", 1}, {"__shfl_down_sync", 2}, {"__shfl_xor_sync", 3}};
  auto found = builtins.find(name);
  if (found == builtins.end()) throw std::invalid_argument("unknown shuffle " + name);
  return found->second;
}

template <typename T>
Result<T> run_shuffle(const std::string& builtin, unsigned mask, int operand, int width,
                      const std::vector<T>& values, T marker) {
  std::vector<T> out(values.size(), marker);
  ShuffleParams<T> p{shuffle_builtin(builtin), mask, operand, width, values.data(), out.data()};
  int error = launch(shuffle_kernel<T>, {1, 1, 1}, {unsigned(values.size()), 1, 1}, 0, p);
  return {error, out};
}

}  // namespace

Result<int> shuffle_int32(const std::string& builtin, unsigned mask, int operand, int width,
                          const std::vector<int>& values, int marker) {
  return run_shuffle(builtin, mask, operand, width, values, marker);
}
Result<long long> shuffle_int64(const std::string& builtin, unsigned mask, int operand, int width,
                                const std::vector<long long>& values, long long marker) {
  return run_shuffle(builtin, mask, operand, width, values, marker);
}
Result<double> shuffle_double(const std::string& builtin, unsigned mask, int operand, int width,
                              const std::vector<double>& values, double marker) {
  return run_shuffle(builtin, mask, operand, width, values, marker);
}

// ---------------------------------------------------------------------------
// Warp reductions and scans built from shuffles, within segments of width.

template <typename T>
struct WarpScanParams {
  int op;  // 0 butterfly sum, 1 inclusive scan (up), 2 reverse inclusive scan (down)
  int width;
  const T* in;
  T* out;
};

template <typename T>
__global__ void warp_scan_kernel(WarpScanParams<T> p) {
  const int position = int(lane_id()) % p.width;
  T v = p.in[threadIdx.x];
  if (p.op == 0) {
    for (int offset = p.width / 2; offset >= 1; offset /= 2)
      v += __shfl_xor_sync(kFullMask, v, offset, p.width);
  } else if (p.op == 1) {
    for (int delta = 1; delta < p.width; delta *= 2) {
      const T lower = __shfl_up_sync(kFullMask, v, unsigned(delta), p.width);
      if (position >= delta) v += lower;
    }
  } else {
    for (int delta = 1; delta < p.width; delta *= 2) {
      const T upper = __shfl_down_sync(kFullMask, v, unsigned(delta), p.width);
      if (position + delta < p.width) v += upper;
    }
  }
  p.out[threadIdx.x] = v;
}

namespace {

template <typename T>
Result<T> run_warp_scan(const std::string& op, int width, const std::vector<T>& values) {
  static const std::map<std::string, int> ops = {
      {"butterfly_sum", 0}, {"scan_up", 1}, {"scan_down", 2}};
  auto found = ops.find(op);
  if (found == ops.end()) throw std::invalid_argument("unknown warp operation " + op);
  std::vector<T> out(values.size(), T(kUnwritten));
  WarpScanParams<T> p{found->second, width, values.data(), out.data()};
  int error = launch(warp_scan_kernel<T>, {1, 1, 1}, {unsigned(values.size()), 1, 1}, 0, p);
  return {error, out};
}

}  // namespace

Result<long long> warp_scan_int64(const std::string& op, int width,
                                  const std::vector<long long>& values) {
  return run_warp_scan(op, width, values);
}
Result<double> warp_scan_double(const std::string& op, int width,
                                const std::vector<double>& values) {
  return run_warp_scan(op, width, values);
}

// ---------------------------------------------------------------------------
// Two half-warps shuffling in separate groups, then the whole warp swapping
// halves: out[lane] is the group result, out[32 + lane] the other half's.

struct IntBuffers {
  const int* in;
  int* out;
};

__global__ void half_warp_groups_kernel(IntBuffers p) {
  const unsigned lane = lane_id();
  int v = p.in[lane];
  if (lane < 16) {
    for (int offset = 8; offset >= 1; offset /= 2) v += __shfl_xor_sync(0x0000ffffu, v, offset);
  } else {
    for (unsigned delta = 1; delta < 16; delta *= 2) {
      const int lower = __shfl_up_sync(0xffff0000u, v, delta, 16);
      if (lane - 16 >= delta) v += lower;
    }
  }
  p.out[lane] = v;
  p.out[32 + lane] = __shfl_xor_sync(kFullMask, v, 16);
}

Result<int> half_warp_groups(const std::vector<int>& values) {
  std::vector<int> out(64, kUnwritten);
  int error = launch(half_warp_groups_kernel, {1, 1, 1}, {32, 1, 1}, 0,
                     IntBuffers{values.data(), out.data()});
  return {error, out};
}

// The upper half-warp exits; full-mask shuffles that read only the lower
// half still complete: out[lane] is lane 0's value, out[16 + lane] the sum.
__global__ void exited_lanes_kernel(IntBuffers p) {
  const unsigned lane = lane_id();
  if (lane >= 16) return;
  const int v = p.in[lane];
  const int broadcast = __shfl_sync(kFullMask, v, 0);
  int sum = v;
  for (int offset = 8; offset >= 1; offset /= 2) sum += __shfl_xor_sync(kFullMask, sum, offset);
  p.out[lane] = broadcast;
  p.out[16 + lane] = sum;
}

Result<int> exited_lanes_not_awaited(const std::vector<int>& values) {
  std::vector<int> out(32, kUnwritten);
  int error =
      launch(exited_lanes_kernel, {1, 1, 1}, {32, 1, 1}, 0, IntBuffers{values.data(), out.data()});
  return {error, out};
}

// ---------------------------------------------------------------------------
// Lane 0 fills a shared table alone, in a long sequential phase, while lanes
// 1..31 wait in __syncwarp; after it every lane sums one row of the table.

struct DivergentParams {
  int salt;  // changes the table from launch to launch
  int* out;
};

__global__ void divergent_warp_phase_kernel(DivergentParams p) {
  __shared__ int table[32 * 32];
  const unsigned lane = lane_id();
  if (lane == 0) {
    for (int pass = 0; pass < 4; ++pass)
      for (int i = 0; i < 32 * 32; ++i) table[i] = p.salt * (pass + 1) + i;
    __syncwarp(0x1u);  // a collective of its own while the others wait
  }
  __syncwarp();
  int sum = 0;
  for (int j = 0; j < 32; ++j) sum += table[lane * 32 + j];
  p.out[lane] = sum;
}

Result<int> divergent_warp_phase(int salt) {
  std::vector<int> out(32, kUnwritten);
  int error = launch(divergent_warp_phase_kernel, {1, 1, 1}, {32, 1, 1}, 0,
                     DivergentParams{salt, out.data()});
  return {error, out};
}

// ---------------------------------------------------------------------------
// Collectives used against the rules; each is reported as a launch failure.

struct MisuseParams {
  int scenario;
  int* out;
};

enum WarpMisuse {
  kReadsLaneOutsideMask,
  kReadsExitedLane,
  kMaskWithoutCallingLane,
  kDifferentCollectivesOneMask,
  kWidthNotPowerOfTwo,
  kMaskNamesMissingLanes,
};

__global__ void warp_misuse_kernel(MisuseParams p) {
  const unsigned lane = lane_id();
  int v = int(threadIdx.x);
  switch (p.scenario) {
    case kReadsLaneOutsideMask:
      if (lane >= 16) return;
      v = __shfl_sync(0x0000ffffu, v, 20);
      break;
    case kReadsExitedLane:
      if (lane >= 16) return;
      v = __shfl_sync(kFullMask, v, 31);
      break;
    case kMaskWithoutCallingLane:
      __syncwarp(kFullMask & ~(1u << 3));
      break;
    case kDifferentCollectivesOneMask:
      if (lane % 2 == 0)
        v = __shfl_xor_sync(kFullMask, v, 1);
      else
        __syncwarp();
      break;
    case kWidthNotPowerOfTwo:
      v = __shfl_sync(kFullMask, v, 0, 12);
      break;
    case kMaskNamesMissingLanes:
      v = __shfl_xor_sync(kFullMask, v, 1);
      break;
  }
  p.out[threadIdx.x] = v;
}

int warp_misuse(const std::string& scenario) {
  static const std::map<std::string, std::pair<int, unsigned>> scenarios = {
      {"reads_lane_outside_mask", {kReadsLaneOutsideMask, 32}},
      {"reads_exited_lane", {kReadsExitedLane, 32}},
      {"mask_without_calling_lane", {kMaskWithoutCallingLane, 32}},
      {"different_collectives_one_mask", {kDifferentCollectivesOneMask, 32}},
      {"width_not_power_of_two", {kWidthNotPowerOfTwo, 32}},
      {"mask_names_missing_lanes", {kMaskNamesMissingLanes, 48}},
  };
  auto found = scenarios.find(scenario);
  if (found == scenarios.end()) throw std::invalid_argument("unknown scenario " + scenario);
  static std::vector<int> out(64);
  return launch(warp_misuse_kernel, {1, 1, 1}, {found->second.second, 1, 1}, 0,
                MisuseParams{found->second.first, out.data()});
}

}  // namespace sim_selftest
