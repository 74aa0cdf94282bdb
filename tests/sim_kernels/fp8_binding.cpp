// Operators of the FP8 test kernels (fp8_kernels.cpp) in a namespace of the
// self-test module: brisk_sim_fp8.decode / encode / load, each returning the
// launch's error code with its output.
#include <ATen/ATen.h>
#include <torch/library.h>

#include <stdexcept>
#include <string>
#include <tuple>

namespace fp8_test_kernels {
int decode_fault(const std::string& name);
int decode(const uint16_t* pairs, int count, bool bf16, int fault, uint32_t* out);
int encode(const float* values, int count, bool toward_zero, uint16_t* out);
int load(const unsigned char* buffer, size_t buffer_bytes, long offset, uint32_t* out);
}  // namespace fp8_test_kernels

namespace {

void check_cpu(const at::Tensor& t, at::ScalarType dtype, const char* name) {
  TORCH_CHECK(t.device().is_cpu() && t.scalar_type() == dtype && t.is_contiguous(), name,
              " must be a contiguous CPU tensor of ", dtype);
}

// pairs: int32 holding 16-bit code pairs; out: the converted pairs' 32 bits, as int64.
std::tuple<int64_t, at::Tensor> decode(const at::Tensor& pairs, bool bf16, const std::string& fault) {
  check_cpu(pairs, at::kInt, "pairs");
  const int code = fp8_test_kernels::decode_fault(fault);
  TORCH_CHECK(code >= 0, "unknown fault ", fault);
  const at::Tensor narrow = pairs.to(at::kShort);
  at::Tensor out = at::full({pairs.numel()}, -1, at::kInt);
  const int error = fp8_test_kernels::decode(reinterpret_cast<const uint16_t*>(narrow.data_ptr()),
                                             int(pairs.numel()), bf16, code,
                                             reinterpret_cast<uint32_t*>(out.data_ptr()));
  return {error, out.to(at::kLong).bitwise_and(0xffffffffLL)};
}

// values: (n, 2) float32; out: n int64 holding the 16-bit results.
std::tuple<int64_t, at::Tensor> encode(const at::Tensor& values, bool toward_zero) {
  check_cpu(values, at::kFloat, "values");
  TORCH_CHECK(values.dim() == 2 && values.size(1) == 2, "values must have shape (n, 2)");
  at::Tensor out = at::full({values.size(0)}, -1, at::kShort);
  const int error = fp8_test_kernels::encode(values.data_ptr<float>(), int(values.size(0)), toward_zero,
                                             reinterpret_cast<uint16_t*>(out.data_ptr()));
  return {error, out.to(at::kLong).bitwise_and(0xffff)};
}

std::tuple<int64_t, at::Tensor> load(const at::Tensor& buffer, int64_t offset) {
  check_cpu(buffer, at::kByte, "buffer");
  at::Tensor out = at::full({2}, -1, at::kInt);
  const int error = fp8_test_kernels::load(buffer.data_ptr<uint8_t>(), size_t(buffer.numel()), long(offset),
                                           reinterpret_cast<uint32_t*>(out.data_ptr()));
  return {error, out.to(at::kLong).bitwise_and(0xffffffffLL)};
}

}  // namespace

TORCH_LIBRARY(brisk_sim_fp8, m) {
  m.def("decode(Tensor pairs, bool bf16, str fault) -> (int, Tensor)", &decode);
  m.def("encode(Tensor values, bool toward_zero) -> (int, Tensor)", &encode);
  m.def("load(Tensor buffer, int offset) -> (int, Tensor)", &load);
}
