// Host side of the scheduling operator.
#include "brisk_mla_api.h"

#include <c10/util/Exception.h>
#include <torch/types.h>

#include <cstdint>
#include <limits>

#include "brisk_fwd_mla_metadata.h"
#include "brisk_mla_params.h"
#include "host_platform.h"

namespace {

constexpr int kKeysPerBlock = 64;
constexpr int kFixedOverheadNumBlocks = 5;
constexpr int kQueryRowsPerBlock = 64;
// The largest query-row count whose 32-bit block count (n + 63) / 64 is exact.
constexpr int64_t kMaxHeadsPerHeadK = std::numeric_limits<int32_t>::max() - (kQueryRowsPerBlock - 1);

}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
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
  get_mla_metadata_func(params, stream);

  return {tile_scheduler_metadata, num_splits};
}
