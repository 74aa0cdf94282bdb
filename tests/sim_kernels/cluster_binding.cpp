// Operators of the cluster test kernels (cluster_kernels.cu,
// cluster_ring_kernels.cu) in a namespace of the self-test module:
// brisk_sim_cluster.multicast_tile / exchange / launch / ring, each
// returning the launch's error code with its output.
#include <ATen/ATen.h>
#include <torch/library.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cluster_kernels.h"
#include "cluster_ring_kernels.h"

namespace tma_test_kernels {
void declare_launch_memory(const std::vector<std::pair<const void*, size_t>>& ranges);
}

namespace {

// source: contiguous (64 * clusters, 576) bf16; out: (clusters * cluster_size, 73728) uint8.
std::tuple<int64_t, at::Tensor> multicast_tile(const at::Tensor& source, int64_t cluster_size, int64_t cta_mask) {
  TORCH_CHECK(source.device().is_cpu() && source.scalar_type() == at::kBFloat16 && source.is_contiguous() &&
                  source.dim() == 2 && source.size(1) == 576 && source.size(0) % 64 == 0 && source.size(0) > 0,
              "source must be a contiguous (64 * clusters, 576) bfloat16 CPU tensor");
  const int64_t clusters = source.size(0) / 64;
  at::Tensor out = at::full({clusters * cluster_size, 73728}, 0x5a, at::kByte);
  tma_test_kernels::declare_launch_memory({{source.data_ptr(), source.nbytes()}, {out.data_ptr(), out.nbytes()}});
  const int error = cluster_test_kernels::multicast_tile(source.data_ptr(), int(clusters), int(cluster_size),
                                                         int(cta_mask), out.data_ptr<uint8_t>());
  tma_test_kernels::declare_launch_memory({});
  return {error, out};
}

std::tuple<int64_t, at::Tensor> exchange_launched(int64_t clusters, bool push, const std::string& fault,
                                                  bool declared, bool with_attribute) {
  const int code = cluster_test_kernels::fault_code(fault.c_str());
  TORCH_CHECK(code >= 0, "unknown fault ", fault);
  TORCH_CHECK(clusters >= 1 && clusters <= 64, "clusters must be 1..64");
  at::Tensor out = at::full({clusters * 2, 128}, -1, at::kInt);
  const int error =
      cluster_test_kernels::exchange_launched(int(clusters), push, code, declared, with_attribute,
                                              out.data_ptr<int>());
  return {error, out};
}

std::tuple<int64_t, at::Tensor> exchange(int64_t clusters, bool push, const std::string& fault) {
  return exchange_launched(clusters, push, fault, false, true);
}

void check_dims(at::IntArrayRef dims, const char* name) {
  TORCH_CHECK(dims.size() == 3, name, " needs three dimensions");
  for (int64_t v : dims) TORCH_CHECK(v >= 0 && v <= UINT32_MAX, name, " dimensions must fit 32 bits");
}

// cluster: the attribute's three dimensions, or empty for a launch without it.
// kernel: "2x2x1" (the attribute allowed), "4x4x1" or "named" (launched without it).
int64_t launch_declared(at::IntArrayRef grid, at::IntArrayRef cluster, const std::string& kernel) {
  check_dims(grid, "grid");
  TORCH_CHECK(kernel == "2x2x1" || kernel == "4x4x1" || kernel == "named", "unknown kernel ", kernel);
  TORCH_CHECK(cluster.empty() || kernel == "2x2x1", "the ", kernel, " kernel is launched without the attribute");
  if (!cluster.empty()) check_dims(cluster, "cluster");
  const unsigned attribute[3] = {cluster.empty() ? 0u : unsigned(cluster[0]), cluster.empty() ? 0u : unsigned(cluster[1]),
                                 cluster.empty() ? 0u : unsigned(cluster[2])};
  if (kernel == "4x4x1")
    return cluster_test_kernels::oversized_declared_cluster_launch(unsigned(grid[0]), unsigned(grid[1]),
                                                                   unsigned(grid[2]));
  if (kernel == "named")
    return cluster_test_kernels::named_dims_cluster_launch(unsigned(grid[0]), unsigned(grid[1]), unsigned(grid[2]));
  return cluster_test_kernels::declared_cluster_launch(unsigned(grid[0]), unsigned(grid[1]), unsigned(grid[2]),
                                                       cluster.empty() ? nullptr : attribute);
}

int64_t launch(at::IntArrayRef grid, at::IntArrayRef cluster) {
  TORCH_CHECK(grid.size() == 3 && cluster.size() == 3, "grid and cluster need three dimensions");
  for (int64_t v : grid) TORCH_CHECK(v >= 0 && v <= UINT32_MAX, "grid dimensions must fit 32 bits");
  for (int64_t v : cluster) TORCH_CHECK(v >= 0 && v <= UINT32_MAX, "cluster dimensions must fit 32 bits");
  return cluster_test_kernels::cluster_launch(unsigned(grid[0]), unsigned(grid[1]), unsigned(grid[2]),
                                              unsigned(cluster[0]), unsigned(cluster[1]), unsigned(cluster[2]));
}

// source: contiguous (64 * rounds, 64) bf16, rounds 1..64; out: (2, rounds, 64, 64) float.
std::tuple<int64_t, at::Tensor> ring(const at::Tensor& source, const std::string& fault) {
  const int code = cluster_ring_kernels::fault_code(fault.c_str());
  TORCH_CHECK(code >= 0, "unknown fault ", fault);
  TORCH_CHECK(source.device().is_cpu() && source.scalar_type() == at::kBFloat16 && source.is_contiguous() &&
                  source.dim() == 2 && source.size(1) == 64 && source.size(0) % 64 == 0 && source.size(0) >= 64 &&
                  source.size(0) <= 64 * 64,
              "source must be a contiguous (64 * rounds, 64) bfloat16 CPU tensor, rounds 1..64");
  const int64_t rounds = source.size(0) / 64;
  at::Tensor out = at::full({2, rounds, 64, 64}, -1.0f, at::kFloat);
  tma_test_kernels::declare_launch_memory({{source.data_ptr(), source.nbytes()}, {out.data_ptr(), out.nbytes()}});
  const int error = cluster_ring_kernels::ring(source.data_ptr(), int(rounds), code, out.data_ptr<float>());
  tma_test_kernels::declare_launch_memory({});
  return {error, out};
}

}  // namespace

TORCH_LIBRARY(brisk_sim_cluster, m) {
  m.def("multicast_tile(Tensor source, int cluster_size, int cta_mask) -> (int, Tensor)", &multicast_tile);
  m.def("exchange(int clusters, bool push, str fault) -> (int, Tensor)", &exchange);
  m.def("launch(int[] grid, int[] cluster) -> int", &launch);
  m.def("exchange_launched(int clusters, bool push, str fault, bool declared, bool with_attribute) -> (int, Tensor)",
        &exchange_launched);
  m.def("ring(Tensor source, str fault) -> (int, Tensor)", &ring);
  m.def("launch_declared(int[] grid, int[] cluster, str kernel=\"2x2x1\") -> int", &launch_declared);
}
