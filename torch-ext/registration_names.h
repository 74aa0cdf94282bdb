// Names that differ between the two builds. The module name, which the build
// passes as TORCH_EXTENSION_NAME, is also the operator namespace:
// _brisk_mla_7mo4qaqpi6iae (CUDA key) or _brisk_mla_sim (CPU key, simulator).
#pragma once

#define BRISK_STRINGIFY_(x) #x
#define BRISK_STRINGIFY(x) BRISK_STRINGIFY_(x)
#define BRISK_CONCAT_(a, b) a##b
#define BRISK_CONCAT(a, b) BRISK_CONCAT_(a, b)

#define BRISK_OPERATOR_NAMESPACE TORCH_EXTENSION_NAME
#define BRISK_MODULE_INIT BRISK_CONCAT(PyInit_, TORCH_EXTENSION_NAME)
// Expands the namespace before TORCH_LIBRARY pastes it.
#define BRISK_TORCH_LIBRARY(ns, m) TORCH_LIBRARY(ns, m)

#if defined(BRISK_SIMULATED)
#define BRISK_DISPATCH_KEY c10::DispatchKey::CPU
#else
#define BRISK_DISPATCH_KEY c10::DispatchKey::CUDA
#endif
