// Host operators of the module's own namespace: the split schedule and the
// attention, the latter as the steps that the extension operators share.
#include "brisk_mla_api.h"

#include <c10/util/Exception.h>
#include <torch/types.h>

#include <cstdint>
#include <limits>

#include "brisk_fwd_mla_launch.h"
#include "brisk_fwd_mla_metadata.h"
#include "brisk_fwd_mla_pipelined_launch.h"
#include "brisk_mla_params.h"
#include "platform/host_platform.h"

namespace {

constexpr int kKeysPerBlock = 64;
constexpr int kFixedOverheadNumBlocks = 5;
constexpr int kQueryRowsPerBlock = 64;
// The largest query-row count whose 32-bit block count (n + 63) / 64 is exact.
constexpr int64_t kMaxHeadsPerHeadK = std::numeric_limits<int32_t>::max() - (kQueryRowsPerBlock - 1);
// The kernels copy query and key rows in 16-byte pieces (cp.async, the
// tensor map's boxes).
constexpr int64_t kCopyBytes = 16;

// A misaligned copy is a launch failure on the device (on a GPU a sticky
// error that ends the caller's context), so the address and every stride
// the kernels step by (of a dimension longer than 1) are checked here.
void check_copy_alignment(const at::Tensor& t, const char* name) {
  TORCH_CHECK(reinterpret_cast<uintptr_t>(t.data_ptr()) % kCopyBytes == 0, name,
              " must start at a 16-byte aligned address, but its data is at ", t.data_ptr());
  for (int64_t d = 0; d < t.dim() - 1; ++d)
    TORCH_CHECK(t.size(d) <= 1 || (t.stride(d) * int64_t(t.element_size())) % kCopyBytes == 0, name, "'s stride ",
                t.stride(d), " in dimension ", d, " must be a multiple of 16 bytes (",
                kCopyBytes / int64_t(t.element_size()), " elements): the kernels copy 16-byte pieces");
}

}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  return brisk::compute_schedule(seqlens_k, num_heads_per_head_k, num_heads_k, get_mla_metadata_func);
}

namespace brisk {

std::vector<at::Tensor> compute_schedule(at::Tensor& seqlens_k, int64_t num_heads_per_head_k, int64_t num_heads_k,
                                         void (*launch)(Mla_metadata_params&, cudaStream_t)) {
  TORCH_CHECK(brisk::is_device_tensor(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);

  // Outside the scheduling kernel's domain; refused before anything is
  // allocated, since the kernel would read before the key counts or divide
  // by zero partitions.
  TORCH_CHECK(seqlens_k.dim() >= 1, "seqlens_k must have a batch dimension");
  TORCH_CHECK(seqlens_k.size(0) >= 1, "seqlens_k must hold at least one sequence");
  TORCH_CHECK(num_heads_k >= 1, "num_heads_k must be at least 1");
  TORCH_CHECK(num_heads_per_head_k >= 1 && num_heads_per_head_k <= kMaxHeadsPerHeadK,
              "num_heads_per_head_k must be between 1 and ", kMaxHeadsPerHeadK);

  const int batch_size = static_cast<int>(seqlens_k.size(0));
  int* seqlens_k_ptr = seqlens_k.data_ptr<int>();
  const auto options = seqlens_k.options();

  const int sm_count = brisk::current_device_properties().multiprocessor_count;
  const int query_blocks_per_head_k =
      (static_cast<int>(num_heads_per_head_k) + kQueryRowsPerBlock - 1) / kQueryRowsPerBlock;
  const int num_sm_parts =
      static_cast<int>(static_cast<int64_t>(sm_count) / num_heads_k / query_blocks_per_head_k);
  TORCH_CHECK(num_sm_parts >= 1, "num_sm_parts must be at least 1: ", sm_count,
              " multiprocessors cannot serve ", num_heads_k, " key/value heads of ",
              query_blocks_per_head_k, " query blocks each");

  at::Tensor tile_scheduler_metadata = at::empty({num_sm_parts, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = at::empty({batch_size + 1}, options);
  int* tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  int* num_splits_ptr = num_splits.data_ptr<int>();

  brisk::DeviceGuard device_guard{seqlens_k.device()};
  cudaStream_t stream = brisk::current_stream();

  Mla_metadata_params params{};
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata_ptr;
  params.num_splits_ptr = num_splits_ptr;
  params.batch_size = batch_size;
  params.block_size_n = kKeysPerBlock;
  params.fixed_overhead_num_blocks = kFixedOverheadNumBlocks;
  params.num_sm_parts = num_sm_parts;
  const brisk::LaunchMemory launch_memory{seqlens_k, tile_scheduler_metadata, num_splits};
  launch(params, stream);

  return {tile_scheduler_metadata, num_splits};
}

AttentionCall check_attention_inputs(const at::Tensor& q_ori, const at::Tensor& kcache,
                                     const std::optional<at::Tensor>& vcache_, int64_t head_size_v,
                                     const at::Tensor& seqlens_k, const at::Tensor& block_table, bool is_causal_,
                                     bool cache_of_query_dtype) {
  const brisk::CurrentDeviceProperties device = brisk::current_device_properties();
  const bool is_sm90 = device.major == 9 && device.minor == 0;
  TORCH_CHECK(is_sm90);

  at::Tensor q = q_ori;
  at::Tensor vcache = vcache_.has_value() ? vcache_.value() : kcache;
  const auto q_dtype = q.dtype();
  if (cache_of_query_dtype) TORCH_CHECK(q_dtype == kcache.dtype(), "query and key must have the same dtype");
  TORCH_CHECK(brisk::is_device_tensor(q), "q must be on CUDA");
  TORCH_CHECK(brisk::is_device_tensor(kcache), "kcache must be on CUDA");
  TORCH_CHECK(brisk::is_device_tensor(vcache), "vcache must be on CUDA");
  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(brisk::is_device_tensor(block_table), "block_table must be on CUDA");
  TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");

  // Four sizes are read next; a query of another rank is refused first.
  TORCH_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  const auto sizes = q.sizes();
  const int batch_size = static_cast<int>(sizes[0]);
  const int seqlen_q_ori = static_cast<int>(sizes[1]);
  const int num_heads_ori = static_cast<int>(sizes[2]);
  const int head_size = static_cast<int>(sizes[3]);
  TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");

  const int max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  const int num_blocks = static_cast<int>(kcache.size(0));
  const int page_block_size = static_cast<int>(kcache.size(1));
  const int num_heads_k = static_cast<int>(kcache.size(2));
  TORCH_CHECK(batch_size > 0, "batch size must be postive");
  TORCH_CHECK(num_heads_k > 0, "Number of heads in key/value must be positive");
  TORCH_CHECK(num_heads_ori % num_heads_k == 0,
              "Number of heads in key/value must divide number of heads in query");

  const int num_groups = num_heads_ori / num_heads_k;
  const bool is_causal = seqlen_q_ori == 1 ? false : is_causal_;
  const int seqlen_q = seqlen_q_ori * num_groups;
  const int num_heads = num_heads_k;
  // Row r of a sequence: position r / num_groups of head kv * num_groups + r % num_groups.
  q = q.view({batch_size, seqlen_q_ori, num_heads_k, num_groups, head_size})
          .transpose(2, 3)
          .reshape({batch_size, seqlen_q, num_heads, head_size});

  TORCH_CHECK(q.sizes() == at::IntArrayRef({batch_size, seqlen_q, num_heads, head_size}),
              "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  TORCH_CHECK(kcache.sizes() == at::IntArrayRef({num_blocks, page_block_size, num_heads_k, head_size}),
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  TORCH_CHECK(vcache.sizes() == at::IntArrayRef({num_blocks, page_block_size, num_heads_k, head_size_v}),
              "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
  TORCH_CHECK(block_table.sizes() == at::IntArrayRef({batch_size, max_num_blocks_per_seq}),
              "block_table must have shape (batch_size, max_num_blocks_per_seq)");
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  TORCH_CHECK(brisk::is_device_tensor(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  TORCH_CHECK(seqlens_k.sizes() == at::IntArrayRef({batch_size}), "seqlens_k must have shape (batch_size)");
  // The query rows as the kernels read them (regrouped) and the caches.
  check_copy_alignment(q, "q");
  check_copy_alignment(kcache, "kcache");
  check_copy_alignment(vcache, "vcache");

  return AttentionCall{q,         kcache,     vcache,   batch_size, seqlen_q_ori, num_heads_ori, head_size,
                       static_cast<int>(head_size_v), num_heads_k, num_groups, seqlen_q, is_causal};
}

void check_schedule(const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits, int batch_size) {
  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32, "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  TORCH_CHECK(brisk::is_device_tensor(tile_scheduler_metadata), "tile_scheduler_metadata must be on CUDA");
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");
  // The kernels read one row per partition and batch_size + 1 prefix entries.
  TORCH_CHECK(tile_scheduler_metadata.size(0) >= 1, "tile_scheduler_metadata must have at least one row");

  TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  TORCH_CHECK(brisk::is_device_tensor(num_splits), "num_splits must be on CUDA");
  TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
  TORCH_CHECK(num_splits.numel() == int64_t(batch_size) + 1, "num_splits must have batch_size + 1 entries");
}

namespace {

// The attention design for a call: the pipelined kernel where its element
// type has instances and it serves the call's cache (64-key pages here, the
// registered operator's), the current kernel otherwise.
template <typename Element>
void run_attention_design(Brisk_fwd_mla_params& params, cudaStream_t stream) {
  if constexpr (PipelinedAttention<Element>::kServes)
    if (params.page_block_size == 64 && run_mha_fwd_splitkv_mla_pipelined<Element>(params, stream)) return;
  run_mha_fwd_splitkv_mla<Element, 576>(params, stream);
}

}  // namespace

void launch_attention(Brisk_fwd_mla_params& params, caffe2::TypeMeta q_dtype, int head_size) {
  cudaStream_t stream = brisk::current_stream();
  TORCH_CHECK(head_size == 576);
  if (q_dtype == torch::kBFloat16) {
    run_attention_design<cutlass::bfloat16_t>(params, stream);
  } else if (q_dtype == torch::kHalf) {
    run_attention_design<cutlass::half_t>(params, stream);
  } else {
    TORCH_CHECK(false, "Unsupported tensor dtype for query");
  }
}

}  // namespace brisk

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                                            const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  const brisk::AttentionCall call =
      brisk::check_attention_inputs(q, kcache, vcache_, head_size_v, seqlens_k, block_table, is_causal_);
  const int batch_size = call.batch_size, seqlen_q = call.seqlen_q, num_heads = call.num_heads_k;

  brisk::DeviceGuard device_guard{q.device()};
  const auto options = q.options();
  at::Tensor out = at::empty({batch_size, seqlen_q, num_heads, head_size_v}, options);
  at::Tensor softmax_lse = at::empty({batch_size, num_heads, seqlen_q}, options.dtype(at::kFloat));

  Brisk_fwd_mla_params params = brisk::attention_record(call, seqlens_k, block_table, softmax_scale);
  brisk::set_outputs(params, out.data_ptr(), out.stride(0), out.stride(1), out.stride(2),
                     softmax_lse.data_ptr<float>());
  brisk::check_schedule(tile_scheduler_metadata, num_splits, batch_size);
  brisk::set_schedule(params, tile_scheduler_metadata, num_splits);

  const int num_slots = batch_size + params.num_sm_parts;
  at::Tensor softmax_lse_accum = at::empty({num_slots, num_heads, seqlen_q}, options.dtype(at::kFloat));
  at::Tensor out_accum = at::empty({num_slots, num_heads, seqlen_q, head_size_v}, options.dtype(at::kFloat));
  brisk::set_accumulators(params, softmax_lse_accum.data_ptr<float>(), out_accum.data_ptr<float>());

  const brisk::LaunchMemory launch_memory{call.q, call.kcache, call.vcache, seqlens_k, block_table,
                                          tile_scheduler_metadata, num_splits, out, softmax_lse,
                                          softmax_lse_accum, out_accum};
  brisk::launch_attention(params, call.q.dtype(), call.head_size);

  const int seqlen_q_ori = call.seqlen_q_ori, num_groups = call.num_groups, num_heads_k = call.num_heads_k;
  out = out.view({batch_size, seqlen_q_ori, num_groups, num_heads_k, head_size_v})
            .transpose(2, 3)
            .reshape({batch_size, seqlen_q_ori, call.num_heads_ori, head_size_v});
  softmax_lse = softmax_lse.view({batch_size, num_heads_k, seqlen_q_ori, num_groups})
                    .transpose(2, 3)
                    .reshape({batch_size, call.num_heads_ori, seqlen_q_ori});
  return {out, softmax_lse};
}
