// The sparse attention path as templates: its kernel (sparse_attention_kernel.h)
// and the launch, which queues the 16-bit path's combine kernel after it.
#pragma once

#include "attention/brisk_fwd_mla_gathered_launch.h"
#include "brisk_fwd_mla_kernel.h"
#include "sparse/sparse_attention_kernel.h"
#include "sparse/sparse_attention_kernel_fp8.h"
#include "sparse/sparse_params.h"

// One latent head, pages of one row (a slot is a row of the cache), 576/512 channels.
inline void check_sparse_record(const Brisk_fwd_mla_params& params) {
  BRISK_HOST_ASSERT(params.d_qk == 576 && params.d_v == 512 && params.k_ptr == params.v_ptr);
  BRISK_HOST_ASSERT(params.page_block_size == 1 && params.page_block_shift == 0 && params.num_heads == 1);
}

// The walk's kernel for elements T with its record, then the split combine.
template <typename T, typename SharedStorage, typename Params, typename Kernel>
void run_sparse_walk(Params& params, Kernel kernel, cudaStream_t stream) {
  check_sparse_record(params);
  launch_attention_grid<brisk::MlaKernelTraits<T>, SharedStorage>(kernel, params, stream);
  run_split_combine<T>(params, stream);
}

template <typename T>
void run_mha_fwd_sparse_mla(Brisk_sparse_mla_params& params, cudaStream_t stream) {
  using Storage = brisk::SharedStorageMLASparse<brisk::MlaKernelTraits<T>>;
  run_sparse_walk<T, Storage>(params, &brisk::brisk_fwd_sparse_mla_kernel<brisk::MlaKernelTraits<T>, Storage>,
                              stream);
}

template <typename T>
void run_mha_fwd_sparse_mla_fp8(Brisk_sparse_mla_fp8_params& params, cudaStream_t stream) {
  using Storage = brisk::SharedStorageMLASparseFp8<brisk::MlaKernelTraits<T>>;
  run_sparse_walk<T, Storage>(params, &brisk::brisk_fwd_sparse_mla_fp8_kernel<brisk::MlaKernelTraits<T>, Storage>,
                              stream);
}

// The tile-scaled 656-byte rows: the 16-bit record (k_ptr at the rows, byte
// strides), the 16-bit sparse kernel's shared memory (tiles and masks) and
// the rows' scale buffer.
template <typename T>
void run_mha_fwd_sparse_mla_tile_scaled(Brisk_sparse_mla_params& params, cudaStream_t stream) {
  using Storage = brisk::SharedStorageMLASparseTileScaled<brisk::MlaKernelTraits<T>>;
  run_sparse_walk<T, Storage>(
      params, &brisk::brisk_fwd_sparse_mla_tile_scaled_kernel<brisk::MlaKernelTraits<T>, Storage>, stream);
}
