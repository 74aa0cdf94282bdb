// The simulated build's stand-in for <cuda_runtime.h>.
//
// Kernel and launcher sources include this header instead of the toolkit's
// runtime header. The toolkit's own API header supplies the plain types and
// constants (cudaError_t, dim3, the vector types, cudaDeviceProp, ...), so
// error codes and structure layouts are the documented ones; every call and
// every device builtin that our sources use is then bound to the simulator.
#pragma once

#include <cuda_runtime_api.h>

#include "brisk_sim/runtime_api.h"
#include "brisk_sim/device_builtins.h"
