// The attention into caller-owned buffers. The inputs pass the registered
// operator's checks (the same code); then what the launch layer would stop
// the process for, the caller's out, softmax_lse and workspace are checked
// here with errors that name them. Unlike the registered operator, it takes
// caches in pages of any power of two up to 256 keys (key_block_paging.h).
// The kernels write the caller's memory directly: the record's output strides
// address the caller's out, and the accumulators are carved from the
// workspace, so no tensor is allocated.
#include "extension/brisk_mla_ext_api.h"

#include <c10/util/Exception.h>
#include <torch/types.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <functional>
#include <limits>
#include <vector>

#include "attention/brisk_fwd_mla_gathered_launch.h"
#include "attention/key_sources/key_block_paging.h"
#include "brisk_fwd_mla_pipelined_launch.h"
#include "brisk_mla_api.h"
#include "brisk_mla_params.h"
#include "platform/host_platform.h"

namespace {

constexpr int kValueChannels = 512;   // the only value width the kernels are built for
constexpr int kMaxScheduleRows = 160;  // the largest split combine
// Vector stores of the output (16 bytes) and of the accumulators (float4).
constexpr int64_t kStoreAlignment = 16;

bool aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kStoreAlignment == 0; }

// The inputs that pass the registered checks but that the launch layer
// meets by ending the process.
void check_launch_limits(const brisk::AttentionCall& call, const at::Tensor& tile_scheduler_metadata) {
  TORCH_CHECK(call.head_size_v == kValueChannels, "head_size_v must be ", kValueChannels,
              ", the value channels the kernels are built for");
  TORCH_CHECK(brisk::is_supported_page_size(call.kcache.size(1)),
              "kcache must have pages of 1, 2, 4, 8, 16, 32, 64, 128 or 256 keys (a power of two up to ",
              int64_t(1) << brisk::kMaxPageBlockShift, "), but its pages hold ", call.kcache.size(1));
  TORCH_CHECK(call.vcache.data_ptr() == call.kcache.data_ptr(),
              "vcache must start at kcache's address: the values are read as the first head_size_v channels of "
              "each cached key");
  TORCH_CHECK(tile_scheduler_metadata.size(0) <= kMaxScheduleRows, "tile_scheduler_metadata has ",
              tile_scheduler_metadata.size(0), " rows, but the split combine takes at most ", kMaxScheduleRows);
}

void check_placement(const at::Tensor& t, const char* name, at::ScalarType dtype, const at::Tensor& q) {
  TORCH_CHECK(t.scalar_type() == dtype, name, " must have dtype ", dtype, ", but has ", t.scalar_type());
  TORCH_CHECK(t.device() == q.device(), name, " must be on q's device ", q.device(), ", but is on ", t.device());
}

// Strides (batch, row, head) of the regrouped output rows in the caller's
// out (b, s, H, dv). Row r = p * g + j of key/value head kv is out[., p,
// kv * g + j]: one row stride reaches it when g == 1 (rows are positions),
// s == 1 (rows are heads) or hk == 1 (rows are the positions' heads in turn,
// if the position stride is g head strides).
struct RowStrides {
  int64_t batch, row, head;
};

RowStrides output_strides(const brisk::AttentionCall& call, const at::Tensor& out) {
  const int g = call.num_groups;
  const int64_t position = out.stride(1), head = out.stride(2);
  TORCH_CHECK(g == 1 || call.seqlen_q_ori == 1 || call.num_heads_k == 1,
              "out cannot be written in place when seqlen_q > 1 and several key/value heads are each shared by "
              "several query heads (the kernels' rows are then no strided view of out); pass out=None");
  if (g == 1) return {out.stride(0), position, head};
  if (call.seqlen_q_ori > 1)
    TORCH_CHECK(position == int64_t(g) * head, "out must have a position stride of num_heads * its head stride (",
                int64_t(g) * head, "), as a contiguous tensor has, but it is ", position);
  return {out.stride(0), head, int64_t(g) * head};
}

void check_out(const brisk::AttentionCall& call, const at::Tensor& out, const at::Tensor& q) {
  check_placement(out, "out", q.scalar_type(), q);
  TORCH_CHECK(out.sizes() == at::IntArrayRef({call.batch_size, call.seqlen_q_ori, call.num_heads_ori,
                                              call.head_size_v}),
              "out must have shape (batch_size, seqlen_q, num_heads, head_size_v) = (", call.batch_size, ", ",
              call.seqlen_q_ori, ", ", call.num_heads_ori, ", ", call.head_size_v, "), but has ", out.sizes());
  TORCH_CHECK(out.stride(-1) == 1, "out must have a contiguous last dimension");
  const RowStrides s = output_strides(call, out);
  const int64_t per_store = kStoreAlignment / int64_t(out.element_size());
  TORCH_CHECK(aligned(out.data_ptr()) && s.batch % per_store == 0 && s.row % per_store == 0 &&
                  s.head % per_store == 0,
              "out must be 16-byte aligned: its address and its batch, position and head strides multiples of ",
              kStoreAlignment, " bytes");
}

// The log-sum-exp is written dense in the regrouped order (b, hk, s * g); in
// the caller's (b, H, s) that is the layout the registered operator returns.
void check_softmax_lse(const brisk::AttentionCall& call, const at::Tensor& lse, const at::Tensor& q) {
  check_placement(lse, "softmax_lse", at::kFloat, q);
  const int b = call.batch_size, heads = call.num_heads_ori, s = call.seqlen_q_ori, g = call.num_groups;
  TORCH_CHECK(lse.sizes() == at::IntArrayRef({b, heads, s}),
              "softmax_lse must have shape (batch_size, num_heads, seqlen_q) = (", b, ", ", heads, ", ", s,
              "), but has ", lse.sizes());
  TORCH_CHECK(g == 1 || s == 1 || call.num_heads_k == 1,
              "softmax_lse cannot be written in place when seqlen_q > 1 and several key/value heads are each "
              "shared by several query heads; pass softmax_lse=None");
  const int64_t wanted[3] = {int64_t(heads) * s, g == 1 ? int64_t(s) : 1, g};
  bool fits = true;
  for (int d = 0; d < 3; ++d) fits = fits && (lse.size(d) == 1 || lse.stride(d) == wanted[d]);
  TORCH_CHECK(fits, "softmax_lse must have the layout the operator returns, strides (", wanted[0], ", ", wanted[1],
              ", ", wanted[2], ") where its sizes exceed 1 (contiguous when seqlen_q is 1 or num_heads equals "
              "num_heads_k), but has strides ", lse.strides());
}

int64_t workspace_bytes(const Brisk_fwd_mla_params& params) {
  return brisk::split_slot_rows(params) * (int64_t(params.d_v) + 1) * int64_t(sizeof(float));
}

void check_workspace(const at::Tensor& workspace, const Brisk_fwd_mla_params& params, const at::Tensor& q) {
  TORCH_CHECK(workspace.device() == q.device(), "workspace must be on q's device ", q.device(), ", but is on ",
              workspace.device());
  TORCH_CHECK(workspace.is_contiguous(), "workspace must be contiguous");
  const int64_t needed = workspace_bytes(params);
  const int64_t held = workspace.numel() * int64_t(workspace.element_size());
  TORCH_CHECK(held >= needed, "workspace holds ", held, " bytes, but the split accumulators of this call need ",
              needed, ": size it with brisk_mla.workspace_size(batch_size, seqlen_q, num_heads, num_heads_k, "
              "tile_scheduler_metadata)");
  TORCH_CHECK(aligned(workspace.data_ptr()), "workspace must be 16-byte aligned, but its address is ",
              workspace.data_ptr());
}

// Which design of the 16-bit attention kernel runs a call: the one that
// serves it best (the pipelined kernel where it serves the call's pages and
// cache, the current kernel otherwise: the registered operator's rule, for
// every page size), or one named to compare them.
enum class AttentionDesign { kServing, kCurrent, kPipelined };

AttentionDesign design_of(c10::string_view design) {
  if (design == "current") return AttentionDesign::kCurrent;
  TORCH_CHECK(design == "pipelined", "design must be \"current\" or \"pipelined\", but is \"",
              std::string(design), "\"");
  return AttentionDesign::kPipelined;
}

// The launch on the current stream of the chosen design for the query's
// element type (checked by the registered checks).
void launch_attention_design(Brisk_fwd_mla_params& params, const at::Tensor& q, int head_size,
                             AttentionDesign design) {
  TORCH_CHECK(head_size == 576);
  cudaStream_t stream = brisk::current_stream();
  brisk::for_query_type(q, [&](auto element) {
    using Element = typename decltype(element)::type;
    if (design != AttentionDesign::kCurrent) {
      // Refused on the host before anything is launched.
      if (run_mha_fwd_splitkv_mla_pipelined<Element>(params, stream)) return;
      TORCH_CHECK(design == AttentionDesign::kServing,
                  "design \"pipelined\" cannot serve this call: it takes pages of 64, 128 or 256 keys of a cache "
                  "its tensor map can describe, but kcache's pages hold ", params.page_block_size, " keys");
    }
    run_mha_fwd_splitkv_mla_any_page<Element>(params, stream);
  });
}

}  // namespace

namespace brisk {

const float* check_attn_sink(const std::optional<at::Tensor>& attn_sink, int64_t heads, const at::Tensor& q) {
  if (!attn_sink.has_value()) return nullptr;
  const at::Tensor& sink = *attn_sink;
  TORCH_CHECK(sink.scalar_type() == at::kFloat, "attn_sink must have dtype torch.float32, but has ",
              sink.scalar_type());
  TORCH_CHECK(sink.device() == q.device(), "attn_sink must be on q's device ", q.device(), ", but is on ",
              sink.device());
  TORCH_CHECK(sink.dim() == 1 && sink.size(0) == heads && sink.is_contiguous(),
              "attn_sink must be a contiguous (num_heads,) = (", heads, ",) tensor, but has shape ",
              sink.sizes());
  return sink.data_ptr<float>();
}

void attention_into_caller_buffers(const AttentionCall& call, const at::Tensor& seqlens_k,
                                   const at::Tensor& block_table, double softmax_scale,
                                   const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                   at::Tensor& out, at::Tensor& softmax_lse, const std::optional<at::Tensor>& workspace,
                                   at::ArrayRef<at::Tensor> format_memory,
                                   const std::function<void(Brisk_fwd_mla_params&)>& launch) {
  const at::Tensor& q = call.q;
  brisk::check_schedule(tile_scheduler_metadata, num_splits, call.batch_size);
  check_launch_limits(call, tile_scheduler_metadata);
  check_out(call, out, q);
  check_softmax_lse(call, softmax_lse, q);

  brisk::DeviceGuard device_guard{q.device()};
  Brisk_fwd_mla_params params = brisk::attention_record(call, seqlens_k, block_table, softmax_scale);
  params.page_block_shift = brisk::page_block_shift_of(params.page_block_size);  // the kernels' paging
  const RowStrides rows = output_strides(call, out);
  brisk::set_outputs(params, out.data_ptr(), rows.batch, rows.row, rows.head, softmax_lse.data_ptr<float>());
  brisk::set_schedule(params, tile_scheduler_metadata, num_splits);

  // The row accumulators first: their size is a multiple of 16 bytes, so the
  // log-sum-exps behind them stay aligned.
  at::Tensor allocated;
  unsigned char* base;
  if (workspace.has_value()) {
    check_workspace(*workspace, params, q);
    base = static_cast<unsigned char*>(workspace->data_ptr());
    // Every whole slot the workspace holds serves: a batch-invariant
    // schedule's pieces may need more than a default schedule's splits.
    const int64_t slot_bytes = workspace_bytes(params) / params.num_split_slots;
    const int64_t held_slots = workspace->numel() * int64_t(workspace->element_size()) / slot_bytes;
    params.num_split_slots = static_cast<int>(std::min<int64_t>(held_slots, std::numeric_limits<int>::max()));
  } else {
    allocated = at::empty({workspace_bytes(params)}, q.options().dtype(at::kByte));
    base = allocated.data_ptr<unsigned char>();
  }
  float* out_accum = reinterpret_cast<float*>(base);
  float* softmax_lse_accum = out_accum + brisk::split_slot_rows(params) * params.d_v;
  brisk::set_accumulators(params, softmax_lse_accum, out_accum);

  std::vector<at::Tensor> memory{call.q, call.kcache, call.vcache, seqlens_k, block_table,
                                 tile_scheduler_metadata, num_splits, out, softmax_lse,
                                 workspace.has_value() ? *workspace : allocated};
  memory.insert(memory.end(), format_memory.begin(), format_memory.end());
  const brisk::LaunchMemory launch_memory{at::ArrayRef<at::Tensor>(memory)};
  launch(params);
}

}  // namespace brisk

namespace {

void attention_design_out(const at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache,
                          int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
                          double softmax_scale, bool is_causal, const at::Tensor& tile_scheduler_metadata,
                          const at::Tensor& num_splits, at::Tensor& out, at::Tensor& softmax_lse,
                          const std::optional<at::Tensor>& workspace, AttentionDesign chosen) {
  const brisk::AttentionCall call =
      brisk::check_attention_inputs(q, kcache, vcache, head_size_v, seqlens_k, block_table, is_causal);
  brisk::attention_into_caller_buffers(
      call, seqlens_k, block_table, softmax_scale, tile_scheduler_metadata, num_splits, out, softmax_lse, workspace,
      at::Tensor(), [&](Brisk_fwd_mla_params& params) { launch_attention_design(params, call.q, call.head_size, chosen); });
}

}  // namespace

void mha_fwd_kvcache_mla_design_out(const at::Tensor& q, const at::Tensor& kcache,
                                    const std::optional<at::Tensor>& vcache, int64_t head_size_v,
                                    const at::Tensor& seqlens_k, const at::Tensor& block_table, double softmax_scale,
                                    bool is_causal, const at::Tensor& tile_scheduler_metadata,
                                    const at::Tensor& num_splits, at::Tensor& out, at::Tensor& softmax_lse,
                                    const std::optional<at::Tensor>& workspace, c10::string_view design) {
  const AttentionDesign chosen = design_of(design);
  attention_design_out(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                       tile_scheduler_metadata, num_splits, out, softmax_lse, workspace, chosen);
}

void mha_fwd_kvcache_mla_out(const at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache,
                             int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
                             double softmax_scale, bool is_causal, const at::Tensor& tile_scheduler_metadata,
                             const at::Tensor& num_splits, at::Tensor& out, at::Tensor& softmax_lse,
                             const std::optional<at::Tensor>& workspace) {
  attention_design_out(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                       tile_scheduler_metadata, num_splits, out, softmax_lse, workspace, AttentionDesign::kServing);
}
