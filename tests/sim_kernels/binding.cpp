// Python binding of the device simulator's self-test module.
#include <torch/extension.h>

#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "selftest.h"

// Launchers of the sm_90 test kernels (sm90_kernels.cu, compiled for both
// builds; see there for the kernels and their faults).
namespace sm90_test_kernels {
int fault_code(const char* name);
int tile_round_trip(int blocks, const void* src, size_t row_stride_bytes, size_t block_stride_bytes,
                    int key_slot, int fault, void* out);
int scores(int element, int blocks, const void* q, size_t q_row_stride_bytes, size_t q_block_stride_bytes,
           const void* k, size_t k_row_stride_bytes, size_t k_block_stride_bytes, int producer_handoff,
           int fault, int repetitions, int valid_keys, float* s);
int values(int element, int blocks, const void* k, size_t k_row_stride_bytes, size_t k_block_stride_bytes,
           const void* p, int fault, int repetitions, float* o);
int sync_loop(int kind, int threads, int iterations, int* out);
}  // namespace sm90_test_kernels

namespace {

// Tensors of the sm_90 launchers stand for device memory: CPU tensors, read
// through their own strides where the kernels allow it.
int element_code(const torch::Tensor& t) {
  if (t.scalar_type() == torch::kBFloat16) return 0;
  if (t.scalar_type() == torch::kHalf) return 1;
  throw std::invalid_argument("element type must be bfloat16 or float16");
}

int fault_code(const std::string& name) {
  const int code = sm90_test_kernels::fault_code(name.c_str());
  if (code < 0) throw std::invalid_argument("unknown fault " + name);
  return code;
}

// (blocks, 64, 576) 16-bit tiles: unit channel stride, rows and blocks
// 16-byte aligned (cp.async copies 16-byte chunks).
void check_tiles(const torch::Tensor& t, const char* name) {
  TORCH_CHECK(t.device().is_cpu() && t.dim() == 3 && t.size(1) == 64 && t.size(2) == 576,
              name, " must be a CPU tensor of shape (blocks, 64, 576)");
  TORCH_CHECK(t.element_size() == 2 && t.stride(2) == 1 && t.stride(1) % 8 == 0 && t.stride(0) % 8 == 0 &&
                  reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 == 0,
              name, ": 16-bit elements, unit channel stride, 16-byte aligned rows and blocks");
}

size_t byte_stride(const torch::Tensor& t, int dim) { return size_t(t.stride(dim)) * t.element_size(); }

std::tuple<int, torch::Tensor> sm90_tile_round_trip(const torch::Tensor& src, bool key_slot,
                                                    const std::string& fault) {
  check_tiles(src, "src");
  auto out = torch::full({src.size(0), 64, 576}, 0x5a5a, torch::kInt16);
  int error = sm90_test_kernels::tile_round_trip(int(src.size(0)), src.data_ptr(), byte_stride(src, 1),
                                                 byte_stride(src, 0), key_slot, fault_code(fault),
                                                 out.data_ptr());
  return {error, out};
}

std::tuple<int, torch::Tensor> sm90_scores(const torch::Tensor& q, const torch::Tensor& k,
                                           bool producer_handoff, const std::string& fault,
                                           int repetitions, int valid_keys) {
  check_tiles(q, "q");
  check_tiles(k, "k");
  TORCH_CHECK(q.scalar_type() == k.scalar_type() && q.size(0) == k.size(0), "q and k must match");
  auto s = torch::full({q.size(0), 64, 64}, NAN, torch::kFloat32);
  int error = sm90_test_kernels::scores(element_code(q), int(q.size(0)), q.data_ptr(), byte_stride(q, 1),
                                        byte_stride(q, 0), k.data_ptr(), byte_stride(k, 1), byte_stride(k, 0),
                                        producer_handoff, fault_code(fault), repetitions, valid_keys,
                                        s.data_ptr<float>());
  return {error, s};
}

std::tuple<int, torch::Tensor> sm90_values(const torch::Tensor& k, const torch::Tensor& p,
                                           const std::string& fault, int repetitions) {
  check_tiles(k, "k");
  TORCH_CHECK(p.scalar_type() == k.scalar_type() && p.is_contiguous() && p.dim() == 3 &&
                  p.size(0) == k.size(0) && p.size(1) == 64 && p.size(2) == 64,
              "p must be a contiguous (blocks, 64, 64) tensor of k's element type");
  auto o = torch::full({k.size(0), 64, 512}, NAN, torch::kFloat32);
  int error = sm90_test_kernels::values(element_code(k), int(k.size(0)), k.data_ptr(), byte_stride(k, 1),
                                        byte_stride(k, 0), p.data_ptr(), fault_code(fault), repetitions,
                                        o.data_ptr<float>());
  return {error, o};
}

// D + A B by the named product path, for float32 A (64, 16), B (16, n), D (64, n).
torch::Tensor mma_product(const std::string& path, const torch::Tensor& a, const torch::Tensor& b,
                          const torch::Tensor& d) {
  const int64_t n = b.dim() == 2 ? b.size(1) : -1;
  for (const torch::Tensor* t : {&a, &b, &d})
    TORCH_CHECK(t->device().is_cpu() && t->scalar_type() == torch::kFloat32 && t->dim() == 2,
                "operands must be 2-d float32 CPU tensors");
  TORCH_CHECK(a.size(0) == 64 && a.size(1) == 16 && b.size(0) == 16 && d.size(0) == 64 && d.size(1) == n,
              "shapes must be A (64, 16), B (16, n), D (64, n)");
  auto out = d.contiguous().clone();
  sim_selftest::mma_product(path, a.contiguous().data_ptr<float>(), b.contiguous().data_ptr<float>(),
                            out.data_ptr<float>(), int(n));
  return out;
}

std::tuple<int, torch::Tensor> sm90_sync_loop(const std::string& kind, int threads, int iterations) {
  const int code = kind == "syncthreads" ? 0 : kind == "syncwarp" ? 1 : kind == "named_barrier" ? 2 : -1;
  if (code < 0) throw std::invalid_argument("unknown barrier kind " + kind);
  auto out = torch::full({threads}, -1, torch::kInt32);
  int error = sm90_test_kernels::sync_loop(code, threads, iterations, out.data_ptr<int>());
  return {error, out};
}

// 16-bit elements of a tensor as their bits, row-major.
std::vector<uint16_t> bits_of(const torch::Tensor& t, const char* name) {
  TORCH_CHECK(t.device().is_cpu() && t.scalar_type() == torch::kBFloat16, name, " must be a CPU bfloat16 tensor");
  const torch::Tensor dense = t.contiguous();
  const auto* data = static_cast<const uint16_t*>(dense.data_ptr());
  return std::vector<uint16_t>(data, data + dense.numel());
}

std::tuple<int, torch::Tensor> mma_registers(const std::string& scenario, const torch::Tensor& p,
                                             const torch::Tensor& v) {
  auto [error, out] = sim_selftest::mma_registers(scenario, bits_of(p, "p"), bits_of(v, "v"));
  return {error, torch::tensor(out).view({64, 256})};
}

std::tuple<int, torch::Tensor> operand_window(const std::string& action, const std::string& hand_off, bool late,
                                              int offset, const torch::Tensor& a, const torch::Tensor& b) {
  auto [error, out] = sim_selftest::operand_window(action, hand_off, late, offset, bits_of(a, "a"), bits_of(b, "b"));
  return {error, torch::tensor(out).view({64, 64})};
}

std::tuple<int, torch::Tensor> shared_placement(bool align_tiles, double scale, const torch::Tensor& a,
                                                const torch::Tensor& b) {
  auto [error, out] = sim_selftest::shared_placement(align_tiles, float(scale), bits_of(a, "a"), bits_of(b, "b"));
  return {error, torch::tensor(out).view({64, 64})};
}

// Chunks first_chunk .. first_chunk + 31 of `source`'s allocation (its
// storage), which is declared as the launch's device memory unless
// `declare` is false.
// declared_bytes < 0: the source's whole storage is the launch's memory; else its first declared_bytes.
std::tuple<int, torch::Tensor> global_reads(const torch::Tensor& source, int64_t first_chunk, bool declare,
                                            int64_t declared_bytes) {
  TORCH_CHECK(source.device().is_cpu() && source.is_contiguous() && source.storage_offset() == 0 &&
                  reinterpret_cast<uintptr_t>(source.data_ptr()) % 16 == 0,
              "source must be a contiguous CPU tensor at the start of its 16-byte aligned storage");
  TORCH_CHECK(declared_bytes <= int64_t(source.storage().nbytes()), "declared_bytes must not pass the storage");
  const size_t bytes = declared_bytes < 0 ? source.storage().nbytes() : size_t(declared_bytes);
  auto [error, out] = sim_selftest::global_reads(source.data_ptr(), bytes, first_chunk, declare);
  return {error, torch::tensor(std::vector<int64_t>(out.begin(), out.end())).to(torch::kUInt8).view({32, 16})};
}

// Plain global loads and stores: `source` and `destination` are byte
// tensors at the start of their storage, which is what the launch declares,
// so a tensor shorter than a whole number of words ends inside the last one.
int global_access(int64_t bytes, const torch::Tensor& source, int64_t load_offset, torch::Tensor& destination,
                  int64_t store_offset) {
  for (const torch::Tensor* t : {&source, static_cast<const torch::Tensor*>(&destination)})
    TORCH_CHECK(t->device().is_cpu() && t->scalar_type() == torch::kUInt8 && t->is_contiguous() &&
                    t->storage_offset() == 0 && t->numel() == int64_t(t->storage().nbytes()),
                "source and destination must be whole contiguous CPU byte tensors");
  return sim_selftest::global_access(int(bytes), source.data_ptr(), size_t(source.numel()), load_offset,
                                     destination.data_ptr(), size_t(destination.numel()), store_offset);
}

// The index lookups of one key block and the sink reads of one warp: the
// tensors are whole contiguous CPU tensors, the launch's memory.
int index_lookup(const torch::Tensor& list, torch::Tensor& out, int64_t n, int64_t listed_rows, int64_t num_slots) {
  TORCH_CHECK(list.scalar_type() == torch::kInt && out.scalar_type() == torch::kInt && list.is_contiguous() &&
                  out.is_contiguous() && out.numel() == 512,
              "list and out must be contiguous int32 tensors, out of 512 entries");
  return sim_selftest::index_lookup(list.data_ptr<int>(), size_t(list.numel()) * 4, out.data_ptr<int>(),
                                    size_t(out.numel()) * 4, int(n), int(listed_rows), int(num_slots));
}

int sink_read(const torch::Tensor& sink, torch::Tensor& lse, int64_t heads) {
  TORCH_CHECK(sink.scalar_type() == torch::kFloat && lse.scalar_type() == torch::kFloat && sink.is_contiguous() &&
                  lse.is_contiguous() && lse.numel() == heads && heads >= 1 && heads <= 32,
              "sink and lse must be contiguous float32 tensors, lse of `heads` (1..32) entries");
  return sim_selftest::sink_read(sink.data_ptr<float>(), size_t(sink.numel()) * 4, lse.data_ptr<float>(),
                                 size_t(lse.numel()) * 4, int(heads));
}

// rows: uint8 (num_rows, 656); slots: int32 (64,); out: bfloat16 (64, 576);
// scales_out: float32 (64, 4); all whole contiguous CPU tensors.
int scale_rows(const torch::Tensor& rows, const torch::Tensor& slots, torch::Tensor& out, torch::Tensor& scales_out,
               bool read_before_wait) {
  TORCH_CHECK(rows.scalar_type() == torch::kUInt8 && rows.dim() == 2 && rows.size(1) == 656 && rows.is_contiguous() &&
                  slots.scalar_type() == torch::kInt && slots.numel() == 64 && slots.is_contiguous() &&
                  out.scalar_type() == torch::kBFloat16 && out.numel() == 64 * 576 && out.is_contiguous() &&
                  scales_out.scalar_type() == torch::kFloat && scales_out.numel() == 64 * 4 &&
                  scales_out.is_contiguous(),
              "rows (n, 656) uint8, slots (64,) int32, out (64, 576) bfloat16, scales_out (64, 4) float32");
  return sim_selftest::scale_rows(rows.data_ptr<uint8_t>(), size_t(rows.size(0)), slots.data_ptr<int>(),
                                  reinterpret_cast<uint16_t*>(out.data_ptr()), scales_out.data_ptr<float>(),
                                  read_before_wait);
}

}  // namespace

// CuTe fidelity checks of the simulator's warpgroup-MMA layout rules
// (gmma_layout_checks.cpp; the tests are tests/test_gmma_layouts.py).
namespace sim_selftest::gmma {
using Table = std::map<std::string, std::vector<uint64_t>>;
std::vector<std::string> operand_forms();
Table operand_form(const std::string& name, uint32_t base, int k_step);
std::vector<std::string> partition_configs();
Table partitioned(const std::string& name, uint32_t base_a, uint32_t base_b, int thread);
Table query_key_tile(const std::string& element, uint32_t base, uint32_t leading_byte_offset);
Table value_operand(const std::string& element, uint32_t base);
std::vector<std::string> fragment_traits();
Table fragment_layouts(const std::string& name);
std::vector<uint64_t> cute_descriptor_fields(uint64_t word);
std::vector<uint64_t> sim_descriptor_fields(uint64_t word);
uint64_t make_descriptor(uint32_t start_address, uint32_t leading_byte_offset, uint32_t stride_byte_offset,
                         const std::string& swizzle, uint32_t base_offset);
std::map<std::string, uint64_t> cute_layout_types();
}  // namespace sim_selftest::gmma

// Counted barriers met by partly exited warps, and cp.async groups left
// pending by wait_group N (ordering_kernels.cpp).
namespace sim_selftest::ordering {
Result<int> counted_barrier_exits(const std::string& mode, const std::vector<unsigned>& live, int thread_count,
                                  int rounds, const std::vector<int>& values);
Result<int> async_copy_groups(int threads, const std::vector<std::pair<std::string, int>>& program,
                              const std::vector<int>& source);
}  // namespace sim_selftest::ordering

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  namespace st = sim_selftest;
  m.doc() = "Test kernels for the device simulator, launched through its runtime";
  m.attr("UNWRITTEN") = st::kUnwritten;
  m.def("error_code", &st::error_code);
  m.def("error_name", &st::error_name);
  m.def("get_last_error", &st::get_last_error);
  m.def("peek_at_last_error", &st::peek_at_last_error);
  m.def("device_synchronize", &st::device_synchronize);
  m.def("device_reset", &st::device_reset);
  m.def("set_schedule", &st::set_schedule);
  m.def("set_device_properties", &st::set_device_properties);
  m.def("device_properties", &st::device_properties);

  m.def("coordinates", &st::coordinates);
  m.def("fill", &st::fill);

  m.def("shuffle_int32", &st::shuffle_int32);
  m.def("shuffle_int64", &st::shuffle_int64);
  m.def("shuffle_double", &st::shuffle_double);
  m.def("warp_scan_int64", &st::warp_scan_int64);
  m.def("warp_scan_double", &st::warp_scan_double);
  m.def("half_warp_groups", &st::half_warp_groups);
  m.def("exited_lanes_not_awaited", &st::exited_lanes_not_awaited);
  m.def("divergent_warp_phase", &st::divergent_warp_phase);
  m.def("warp_misuse", &st::warp_misuse);

  m.def("reverse_block", &st::reverse_block);
  m.def("named_groups", &st::named_groups);
  m.def("producer_consumer", &st::producer_consumer);
  m.def("barrier_zero_forms", &st::barrier_zero_forms);
  m.def("exits_before_barrier", &st::exits_before_barrier);
  m.def("deadlock", &st::deadlock);
  m.def("barrier_misuse", &st::barrier_misuse);
  m.def("role_barriers", &st::role_barriers, py::arg("split"), py::arg("aligned"), py::arg("rounds"),
        py::arg("values"), py::arg("aligned_roles") = -1, py::arg("barrier") = 0);

  m.def("trap_in_block", &st::trap_in_block);
  m.def("static_shared_isolation", &st::static_shared_isolation);
  m.def("dynamic_shared", &st::dynamic_shared);
  m.def("set_dynamic_shared_limit", &st::set_dynamic_shared_limit);
  m.def("static_and_dynamic_shared", &st::static_and_dynamic_shared, py::arg("static_bytes"),
        py::arg("dynamic_bytes"), py::arg("limit"));
  m.def("block_sum_int", &st::block_sum_int);
  m.def("block_sum_float", &st::block_sum_float);

  m.def("sm90_tile_round_trip", &sm90_tile_round_trip, py::arg("src"), py::arg("key_slot"),
        py::arg("fault") = "none");
  m.def("sm90_scores", &sm90_scores, py::arg("q"), py::arg("k"), py::arg("producer_handoff") = false,
        py::arg("fault") = "none", py::arg("repetitions") = 1, py::arg("valid_keys") = 64);
  m.def("sm90_values", &sm90_values, py::arg("k"), py::arg("p"), py::arg("fault") = "none",
        py::arg("repetitions") = 1);
  m.def("mma_registers", &mma_registers, py::arg("scenario"), py::arg("p"), py::arg("v"));
  m.def("operand_window", &operand_window, py::arg("action"), py::arg("hand_off"), py::arg("late"),
        py::arg("offset"), py::arg("a"), py::arg("b"));
  m.def("shared_placement", &shared_placement, py::arg("align_tiles"), py::arg("scale"), py::arg("a"), py::arg("b"));
  m.def("global_reads", &global_reads, py::arg("source"), py::arg("first_chunk"), py::arg("declare") = true,
        py::arg("declared_bytes") = -1);
  m.def("global_access", &global_access, py::arg("bytes"), py::arg("source"), py::arg("load_offset"),
        py::arg("destination"), py::arg("store_offset"));
  m.def("index_lookup", &index_lookup, py::arg("list"), py::arg("out"), py::arg("n"), py::arg("listed_rows"),
        py::arg("num_slots"));
  m.def("sink_read", &sink_read, py::arg("sink"), py::arg("lse"), py::arg("heads"));
  m.def("scale_rows", &scale_rows, py::arg("rows"), py::arg("slots"), py::arg("out"), py::arg("scales_out"),
        py::arg("read_before_wait"));
  m.def("mma_product_paths", &st::mma_product_paths);
  m.def("mma_product_path", &st::mma_product_path);
  m.def("set_mma_product_path", &st::set_mma_product_path, py::arg("name"));
  m.def("mma_product", &mma_product, py::arg("path"), py::arg("a"), py::arg("b"), py::arg("d"));
  m.def("sm90_sync_loop", &sm90_sync_loop, py::arg("kind"), py::arg("threads"), py::arg("iterations"));

  namespace gm = sim_selftest::gmma;
  m.def("gmma_operand_forms", &gm::operand_forms);
  m.def("gmma_operand_form", &gm::operand_form, py::arg("name"), py::arg("base"), py::arg("k_step"));
  m.def("gmma_partition_configs", &gm::partition_configs);
  m.def("gmma_partitioned", &gm::partitioned, py::arg("name"), py::arg("base_a"), py::arg("base_b"),
        py::arg("thread"));
  m.def("gmma_query_key_tile", &gm::query_key_tile, py::arg("element"), py::arg("base"),
        py::arg("leading_byte_offset"));
  m.def("gmma_value_operand", &gm::value_operand, py::arg("element"), py::arg("base"));
  m.def("gmma_fragment_traits", &gm::fragment_traits);
  m.def("gmma_fragment_layouts", &gm::fragment_layouts, py::arg("name"));
  m.def("gmma_cute_descriptor_fields", &gm::cute_descriptor_fields, py::arg("word"));
  m.def("gmma_sim_descriptor_fields", &gm::sim_descriptor_fields, py::arg("word"));
  m.def("gmma_make_descriptor", &gm::make_descriptor, py::arg("start_address"), py::arg("leading_byte_offset"),
        py::arg("stride_byte_offset"), py::arg("swizzle"), py::arg("base_offset") = 0);
  m.def("gmma_cute_layout_types", &gm::cute_layout_types);

  m.def("counted_barrier_exits", &st::ordering::counted_barrier_exits, py::arg("mode"), py::arg("live"),
        py::arg("thread_count"), py::arg("rounds"), py::arg("values"));
  m.def("async_copy_groups", &st::ordering::async_copy_groups, py::arg("threads"), py::arg("program"),
        py::arg("source"));
}
