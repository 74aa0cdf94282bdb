// The self-test module's launchers, as the Python binding sees them. Kept
// free of the simulator's headers (which define the kernel-language names as
// macros) so that the binding can include the framework's headers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace sim_selftest {

using Dim3 = std::array<unsigned, 3>;

constexpr int kUnwritten = -1;  // what output buffers hold before a launch

// What a launcher gives back: the error cudaLaunchKernel returned, and the
// kernel's output buffer (filled with a marker before the launch).
template <typename T>
using Result = std::pair<int, std::vector<T>>;

// Runtime calls and simulator controls.
int error_code(const std::string& name);
std::string error_name(int error);
int get_last_error();
int peek_at_last_error();
int device_synchronize();
int device_reset();
void set_schedule(int worker_threads, uint64_t seed);
int set_device_properties(int sm_count, int major, int minor);
std::vector<long long> device_properties();  // see runtime_kernels.cpp

// Kernels that write their built-in coordinates or a constant.
Result<int> coordinates(Dim3 grid, Dim3 block);
Result<int> fill(Dim3 grid, Dim3 block, size_t dynamic_shared_bytes, int value);

// Warp collectives (warp_kernels.cpp).
Result<int> shuffle_int32(const std::string& builtin, unsigned mask, int operand, int width,
                          const std::vector<int>& values, int marker);
Result<long long> shuffle_int64(const std::string& builtin, unsigned mask, int operand, int width,
                                const std::vector<long long>& values, long long marker);
Result<double> shuffle_double(const std::string& builtin, unsigned mask, int operand, int width,
                              const std::vector<double>& values, double marker);
Result<long long> warp_scan_int64(const std::string& op, int width,
                                  const std::vector<long long>& values);
Result<double> warp_scan_double(const std::string& op, int width, const std::vector<double>& values);
Result<int> half_warp_groups(const std::vector<int>& values);
Result<int> exited_lanes_not_awaited(const std::vector<int>& values);
Result<int> divergent_warp_phase(int salt);
int warp_misuse(const std::string& scenario);

// Block barriers (barrier_kernels.cpp).
Result<int> reverse_block(int blocks, int threads, int rounds, const std::vector<int>& values);
Result<int> named_groups(int group_warps, int base_rounds, const std::vector<int>& values);
Result<int> producer_consumer(int iterations);
Result<int> barrier_zero_forms(int threads, int rounds, const std::vector<int>& values);
Result<int> exits_before_barrier(const std::string& scenario, const std::vector<int>& values);
Result<int> deadlock(const std::string& scenario);
int barrier_misuse(const std::string& scenario);
// aligned_roles < 0: both roles in the form `aligned` says; barrier 0 or 1.
Result<int> role_barriers(const std::string& split, bool aligned, int rounds, const std::vector<int>& values,
                          int aligned_roles, int barrier);

// Traps, shared memory and schedules (runtime_kernels.cpp).
Result<int> trap_in_block(int blocks, int trap_block);
Result<int> static_shared_isolation(int blocks, int rounds);
Result<int> dynamic_shared(int blocks, int threads, unsigned bytes);
int set_dynamic_shared_limit(int bytes);
// (the attribute call's error, the launch's or its synchronisation's, what thread 0 read back)
std::tuple<int, int, int> static_and_dynamic_shared(int static_bytes, unsigned dynamic_bytes, int limit);
Result<int> block_sum_int(int blocks, const std::vector<int>& values);
Result<float> block_sum_float(int blocks, const std::vector<float>& values);

// Registers of an MMA in flight, shared-memory placement, global reads
// against the launch's tensors (fidelity_kernels.cpp).
Result<float> mma_registers(const std::string& scenario, const std::vector<uint16_t>& probabilities,
                            const std::vector<uint16_t>& values);
// Shared memory written while an issued MMA may read it (operand_window_kernels.cpp).
Result<float> operand_window(const std::string& action, const std::string& hand_off, bool late, int offset,
                             const std::vector<uint16_t>& a, const std::vector<uint16_t>& b);
Result<float> shared_placement(bool align_tiles, float scale, const std::vector<uint16_t>& a,
                               const std::vector<uint16_t>& b);
Result<uint8_t> global_reads(const void* source, size_t source_bytes, long long first_chunk, bool declare);
// Thread t of a warp moves word t (of `bytes` bytes) from source + load_offset
// to destination + store_offset through the seam's checked global accesses.
int global_access(int bytes, const void* source, size_t source_bytes, long long load_offset, void* destination,
                  size_t destination_bytes, long long store_offset);
// Sparse walk's index lookups and the epilogue's sink read (seam_read_kernels.cpp).
int index_lookup(const int* list, size_t list_bytes, int* out, size_t out_bytes, int n, int listed_rows,
                 int num_slots);
int sink_read(const float* sink, size_t sink_bytes, float* lse, size_t lse_bytes, int heads);
// One block of tile-scaled rows through the scale buffer into a bfloat16 key
// tile (scale_rows_kernels.cpp), or its scales read before the copies' wait.
int scale_rows(const uint8_t* rows, size_t num_rows, const int* slots, uint16_t* out, float* scales_out,
               bool read_before_wait);

// The warpgroup MMA's product paths (mma_product_checks.cpp): names the host
// can run, the one simulated wgmmas take, and D += A B (64 x 16, 16 x n,
// 64 x n, row-major floats) by a named path.
std::vector<std::string> mma_product_paths();
std::string mma_product_path();
void set_mma_product_path(const std::string& name);
void mma_product(const std::string& path, const float* a, const float* b, float* d, int n);

}  // namespace sim_selftest
