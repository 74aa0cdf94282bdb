#include "cluster_ring_kernels.cu"
