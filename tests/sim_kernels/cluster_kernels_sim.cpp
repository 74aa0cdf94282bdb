#include "cluster_kernels.cu"

namespace cluster_test_kernels {

__global__ void BRISK_CLUSTER_DIMS(4, 4, 1) oversized_declared_kernel(EmptyParams) {}

// Dimensions given by a name, not a literal: the section is named after the
// name's text, which the simulator cannot read (nvcc would accept it).
constexpr unsigned kTwo = 2;
__global__ void BRISK_CLUSTER_DIMS(kTwo, 1, 1) named_dims_kernel(EmptyParams) {}

int oversized_declared_cluster_launch(unsigned gx, unsigned gy, unsigned gz) {
  return cluster_launch_of(oversized_declared_kernel, gx, gy, gz, 0, 0, 0, false);
}

int named_dims_cluster_launch(unsigned gx, unsigned gy, unsigned gz) {
  return cluster_launch_of(named_dims_kernel, gx, gy, gz, 0, 0, 0, false);
}

}  // namespace cluster_test_kernels
