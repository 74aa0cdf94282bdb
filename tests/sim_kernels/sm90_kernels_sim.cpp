#include "sm90_kernels.cu"
