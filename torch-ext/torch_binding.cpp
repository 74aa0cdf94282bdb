// Operator registration and the module's import function.
#include <Python.h>
#include <torch/library.h>
#include "brisk_mla_api.h"
#include "registration_names.h"
BRISK_TORCH_LIBRARY(BRISK_OPERATOR_NAMESPACE, m) {
  m.def("get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  m.impl("get_mla_metadata", torch::dispatch(BRISK_DISPATCH_KEY, TORCH_FN(get_mla_metadata)));
  m.def("mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, Tensor! seqlens_k, "
        "Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, "
        "Tensor! num_splits) -> Tensor[]");
  m.impl("mha_fwd_kvcache_mla", torch::dispatch(BRISK_DISPATCH_KEY, TORCH_FN(mha_fwd_kvcache_mla)));
}

// The module carries no functions: callers reach the operators through the
// framework's dispatcher. Built against the limited API (module API 3).
extern "C" PyObject* BRISK_MODULE_INIT(void) {
  static PyModuleDef module_definition = {
      PyModuleDef_HEAD_INIT, BRISK_STRINGIFY(BRISK_OPERATOR_NAMESPACE), nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, nullptr};
  return PyModule_Create(&module_definition);
}
