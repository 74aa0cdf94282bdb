// Operators of the programmatic-dependent-launch test kernels
// (dependent_launch_kernels.cu) in a namespace of the self-test module:
// brisk_sim_dependent.primary_then_dependent, primary_on_arena, probe and
// last_launch_dependency, chain and unfinished_before_primary.
#include <ATen/ATen.h>
#include <torch/library.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dependent_launch_kernels.h"

namespace tma_test_kernels {
void declare_launch_memory(const std::vector<std::pair<const void*, size_t>>& ranges);
}

namespace dependent_launch_test_kernels {
void last_launch_dependency(bool* programmatic, bool* has_primary, long long* ctas, long long* triggered);
long long unfinished_before_primary();
}

namespace {

namespace dl = dependent_launch_test_kernels;

void check_elements(const at::Tensor& t, const char* name) {
  TORCH_CHECK(t.device().is_cpu() && t.scalar_type() == at::kInt && t.is_contiguous() && t.numel() == dl::kElements,
              name, " must be a contiguous int32 CPU tensor of ", dl::kElements, " elements");
}

// input, output, scratch, out: the kernels' buffers (the caller keeps them, to
// name their addresses in reports), declared as the launches' memory unless
// `undeclared` (the simulator then keeps a log of the primary's accesses
// instead of a shadow of its tensors); returns the launch error.
int64_t primary_then_dependent(const at::Tensor& input, const at::Tensor& output, const at::Tensor& scratch,
                               const at::Tensor& out, const std::string& trigger, const std::string& fault,
                               bool programmatic, bool unrelated, bool undeclared) {
  const int trigger_code = dl::trigger_code(trigger.c_str()), fault_code = dl::fault_code(fault.c_str());
  TORCH_CHECK(trigger_code >= 0, "unknown trigger ", trigger);
  TORCH_CHECK(fault_code >= 0, "unknown fault ", fault);
  check_elements(input, "input");
  check_elements(output, "output");
  check_elements(scratch, "scratch");
  check_elements(out, "out");
  at::Tensor unrelated_buffer = at::zeros({dl::kElements}, at::kInt);
  std::vector<std::pair<const void*, size_t>> memory;
  for (const at::Tensor* t : {&input, &output, &scratch, &out, static_cast<const at::Tensor*>(&unrelated_buffer)})
    memory.emplace_back(t->data_ptr(), t->nbytes());
  tma_test_kernels::declare_launch_memory(undeclared ? std::vector<std::pair<const void*, size_t>>{} : memory);
  const int error = dl::primary_then_dependent(input.data_ptr<int>(), output.data_ptr<int>(), scratch.data_ptr<int>(),
                                               out.data_ptr<int>(), trigger_code, fault_code, programmatic, unrelated,
                                               unrelated_buffer.data_ptr<int>());
  tma_test_kernels::declare_launch_memory({});
  return error;
}

void check_arena(const at::Tensor& arena) {
  TORCH_CHECK(arena.device().is_cpu() && arena.scalar_type() == at::kInt && arena.is_contiguous(),
              "arena must be a contiguous int32 CPU tensor");
}

int64_t primary_on_arena(const at::Tensor& arena, int64_t input_offset, int64_t output_offset) {
  check_arena(arena);
  const int64_t n = arena.numel();
  TORCH_CHECK(input_offset >= 0 && input_offset + dl::kElements <= n, "input_offset must leave ", dl::kElements,
              " elements inside the arena");
  TORCH_CHECK(output_offset >= 0 && output_offset + dl::kElements <= n, "output_offset must leave ", dl::kElements,
              " elements inside the arena");
  tma_test_kernels::declare_launch_memory({{arena.data_ptr(), arena.nbytes()}});
  const int error = dl::primary_on_arena(arena.data_ptr<int>(), int(input_offset), int(output_offset));
  tma_test_kernels::declare_launch_memory({});
  return error;
}

int64_t probe(const at::Tensor& arena, int64_t offset, bool write, bool programmatic) {
  check_arena(arena);
  TORCH_CHECK(offset >= 0 && offset < arena.numel(), "offset must lie inside the arena");
  tma_test_kernels::declare_launch_memory({{arena.data_ptr(), arena.nbytes()}});
  const int error = dl::probe(arena.data_ptr<int>() + offset, write, programmatic);
  tma_test_kernels::declare_launch_memory({});
  return error;
}

std::tuple<bool, bool, int64_t, int64_t> last_launch_dependency() {
  bool programmatic = false, has_primary = false;
  long long ctas = 0, triggered = 0;
  dl::last_launch_dependency(&programmatic, &has_primary, &ctas, &triggered);
  return {programmatic, has_primary, ctas, triggered};
}

// The three-launch chain on `arena` (its first kElements the primary's
// input); returns the error and the one element the last grid copied.
std::tuple<int64_t, at::Tensor> chain(const at::Tensor& arena, int64_t output_offset, const std::string& middle) {
  check_arena(arena);
  const int code = dl::middle_code(middle.c_str());
  TORCH_CHECK(code >= 0, "unknown middle ", middle);
  TORCH_CHECK(output_offset >= dl::kElements && output_offset + dl::kElements <= arena.numel(),
              "output_offset must leave ", dl::kElements, " elements inside the arena after the input");
  at::Tensor out = at::full({1}, -9, at::kInt);
  tma_test_kernels::declare_launch_memory({{arena.data_ptr(), arena.nbytes()}, {out.data_ptr(), out.nbytes()}});
  const int error = dl::chain(arena.data_ptr<int>(), int(output_offset), code, out.data_ptr<int>());
  tma_test_kernels::declare_launch_memory({});
  return {error, out};
}

}  // namespace

TORCH_LIBRARY(brisk_sim_dependent, m) {
  m.def("primary_then_dependent(Tensor input, Tensor output, Tensor scratch, Tensor out, str trigger, str fault, "
        "bool programmatic, bool unrelated, bool undeclared=False) -> int",
        &primary_then_dependent);
  m.def("primary_on_arena(Tensor arena, int input_offset, int output_offset) -> int", &primary_on_arena);
  m.def("probe(Tensor arena, int offset, bool write, bool programmatic) -> int", &probe);
  m.def("last_launch_dependency() -> (bool, bool, int, int)", &last_launch_dependency);
  m.def("chain(Tensor arena, int output_offset, str middle) -> (int, Tensor)", &chain);
  m.def("unfinished_before_primary() -> int", [] { return int64_t(dl::unfinished_before_primary()); });
}
