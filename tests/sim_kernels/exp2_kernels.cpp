// Test kernel of the seam's ex2.approx.ftz.f32 (brisk_mla/platform/
// sm90_primitives.h) as the pipelined softmax calls it, one value per
// thread, and its operator brisk_sim_exp2.ex2(x, fault) -> (error, results).
// Planted faults the tests must catch beside the correct variant:
//   none      the seam's function
//   no-flush  exp2f's semantics: subnormal results kept, subnormal inputs read
//   coarse    a result 2^-20 (relative) too large: outside the documented bound
#include <ATen/ATen.h>
#include <torch/library.h>

#include <cmath>
#include <string>
#include <tuple>

#include "brisk_mla/platform/sm90_primitives.h"
#include "launch_helpers.h"

namespace exp2_test_kernels {

enum Fault { kNone, kNoFlush, kCoarse };

struct Ex2Params {
  const float* x;
  float* out;
  int count;
  int fault;
};

__global__ void ex2_kernel(Ex2Params p) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= p.count) return;
  const float x = p.x[i];
  if (p.fault == kNoFlush) {
    p.out[i] = static_cast<float>(std::exp2(static_cast<double>(x)));
  } else {
    const float y = brisk::sm90::ex2_approx_ftz_f32(x);
    p.out[i] = p.fault == kCoarse ? y * (1.f + 0x1p-20f) : y;
  }
}

std::tuple<int64_t, at::Tensor> ex2(const at::Tensor& x, const std::string& fault) {
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat && x.is_contiguous(),
              "x must be a contiguous CPU float32 tensor");
  const int code = fault == "none" ? kNone : fault == "no-flush" ? kNoFlush : fault == "coarse" ? kCoarse : -1;
  TORCH_CHECK(code >= 0, "unknown fault ", fault);
  at::Tensor out = at::full({x.numel()}, std::nanf(""), at::kFloat);
  const int count = int(x.numel());
  int error = sim_selftest::launch(ex2_kernel, {unsigned((count + 127) / 128), 1, 1}, {128, 1, 1}, 0,
                                   Ex2Params{x.data_ptr<float>(), out.data_ptr<float>(), count, code});
  if (error == cudaSuccess) error = cudaDeviceSynchronize();
  return {error, out};
}

}  // namespace exp2_test_kernels

TORCH_LIBRARY(brisk_sim_exp2, m) { m.def("ex2(Tensor x, str fault) -> (int, Tensor)", &exp2_test_kernels::ex2); }
