// Registration of the attention into caller-owned buffers in the module's
// second namespace. Its schema declares exactly what it writes (out,
// softmax_lse and the workspace), so torch.compile can functionalize it.
#include <torch/library.h>

#include "extension/brisk_mla_ext_api.h"
#include "registration_names.h"

BRISK_TORCH_LIBRARY_FRAGMENT(BRISK_EXTENSION_NAMESPACE, m) {
  m.def("mha_fwd_kvcache_mla_out(Tensor q, Tensor kcache, Tensor? vcache, int head_size_v, Tensor seqlens_k, "
        "Tensor block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, "
        "Tensor num_splits, Tensor(a!) out, Tensor(b!) softmax_lse, Tensor(c!)? workspace) -> ()");
  m.impl("mha_fwd_kvcache_mla_out", torch::dispatch(BRISK_DISPATCH_KEY, TORCH_FN(mha_fwd_kvcache_mla_out)));
  // The same with the attention kernel's design named ("current" or "pipelined").
  m.def("mha_fwd_kvcache_mla_design_out(Tensor q, Tensor kcache, Tensor? vcache, int head_size_v, "
        "Tensor seqlens_k, Tensor block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, "
        "Tensor num_splits, Tensor(a!) out, Tensor(b!) softmax_lse, Tensor(c!)? workspace, str design) -> ()");
  m.impl("mha_fwd_kvcache_mla_design_out",
         torch::dispatch(BRISK_DISPATCH_KEY, TORCH_FN(mha_fwd_kvcache_mla_design_out)));
}
