// Names that differ between the two builds. The module name, which the build
// passes as TORCH_EXTENSION_NAME, is also the operator namespace:
// _brisk_mla_7mo4qaqpi6iae (CUDA key) or _brisk_mla_sim (CPU key, simulator).
#pragma once

#define BRISK_STRINGIFY_(x) #x
#define BRISK_STRINGIFY(x) BRISK_STRINGIFY_(x)
#define BRISK_CONCAT_(a, b) a##b
#define BRISK_CONCAT(a, b) BRISK_CONCAT_(a, b)

#define BRISK_OPERATOR_NAMESPACE TORCH_EXTENSION_NAME
// The module's second namespace, <module>_ext: the operators the package
// layer builds on (caller-owned buffers, merging, other cache formats). Each
// source file that adds operators to it opens its own
// BRISK_TORCH_LIBRARY_FRAGMENT(BRISK_EXTENSION_NAMESPACE, m), so the
// module's own namespace keeps exactly its two operators.
#define BRISK_EXTENSION_NAMESPACE BRISK_CONCAT(TORCH_EXTENSION_NAME, _ext)
#define BRISK_MODULE_INIT BRISK_CONCAT(PyInit_, TORCH_EXTENSION_NAME)
// Expands the namespace before TORCH_LIBRARY pastes it.
#define BRISK_TORCH_LIBRARY(ns, m) TORCH_LIBRARY(ns, m)
#define BRISK_TORCH_LIBRARY_FRAGMENT(ns, m) TORCH_LIBRARY_FRAGMENT(ns, m)
#define BRISK_TORCH_LIBRARY_IMPL(ns, key, m) TORCH_LIBRARY_IMPL(ns, key, m)

#if defined(BRISK_SIMULATED)
#define BRISK_DISPATCH_KEY c10::DispatchKey::CPU
#else
#define BRISK_DISPATCH_KEY c10::DispatchKey::CUDA
#endif
