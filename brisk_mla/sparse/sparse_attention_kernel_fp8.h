// The sparse walk over an FP8 (e4m3) cache, per-token or per-tensor scales,
// and over the tile-scaled 656-byte rows: the 16-bit sparse kernel's walk and
// mask (sparse_attention_kernel.h) with the converting loader role of
// attention_kernel_fp8.h (rows into registers, converted, stored into the
// idle 16-bit key stage while this warpgroup's value product flies), the
// key format a trait (Fp8KeyRows with its per-key scales, or
// TileScaledKeyRows, whose scales are applied in the conversion).
//
// The selected rows reach the format's fetch through
// SelectedRowsUnreadWhenSkipped, which places a skipped row on no page of
// the cache: the format reads nothing for it and makes it a zero row (of
// scale 0 for FP8), and this loader writes the block's mask, so a skipped
// key's score is -inf, its probability 0, its value product 0.
//
// Shared memory: the 16-bit map (230,400 bytes), then the masks of the two
// key stages (2 x 64 floats), and for FP8 their scales: 231,424 bytes either way
// (the storage is 1024-byte aligned). The tile-scaled rows add the buffer
// their scales pass through (CopiedScales, 64 x 4 floats): 232,448 bytes,
// the opt-in limit. Through shared memory rather than shuffled between
// registers, the scales leave the loader the registers it needs beside its
// 64 registers of staged codes, the 128 accumulators and P's 16 fragments.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "attention/attention_kernel_fp8.h"    // Fp8Keys, the FP8 loader's walk
#include "attention/key_sources/fp8_key_tiles.h"  // fetch_key_rows, store_key_rows
#include "attention/key_sources/tile_scaled_key_tiles.h"  // TileScaledKeyRows
#include "sparse/sparse_attention_kernel.h"       // the selected rows, their mask, the walk's steps

namespace brisk {

// The 16-bit kernel's map (its key tiles hold the converted rows), then the
// scales (0: skipped) and the masks of the two stages.
template <typename Kernel_traits>
struct alignas(1024) SharedStorageMLASparseFp8 : SharedStorageMLA<Kernel_traits> {
  float key_scale[2][Kernel_traits::kBlockN];
  float key_mask[2][Kernel_traits::kBlockN];
};

// The 16-bit sparse map (tiles, masks), then the tile-scaled rows' scales
// of the block being converted (one buffer, CopiedScales).
template <typename Kernel_traits>
struct alignas(1024) SharedStorageMLASparseTileScaled : SharedStorageMLASparse<Kernel_traits> {
  float row_scales[Kernel_traits::kBlockN][4];  // [64 rows][4 tiles]
};

// Scores: scale_j * (q . k8_j) + mask_j; probabilities fed to the value
// product: p_j * scale_j.
struct SelectedFp8Keys {
  static constexpr bool kScaledProbabilities = true;
  template <typename SharedStorage>
  __device__ __forceinline__ static void scale_scores(float (&s)[32], const SharedStorage& smem, int n, int lane) {
    Fp8Keys::scale_scores(s, smem, n, lane);
    SelectedKeys::scale_scores(s, smem, n, lane);
  }
  template <typename SharedStorage>
  __device__ __forceinline__ static void weight_probabilities(float (&p)[32], const SharedStorage& smem, int n,
                                                              int lane) {
    Fp8Keys::weight_probabilities(p, smem, n, lane);
  }
};

// The block's mask (0 or -inf per key) into stage `stage`, written with its
// tile's fetch and published by the same barrier 0.
template <typename SharedStorage>
__device__ __forceinline__ void write_block_mask(SharedStorage& smem, int stage, const SelectedRows::RowSlots& slots,
                                                 int t) {
#pragma unroll
  for (int pass = 0; pass < kKeyRowPasses; ++pass)
    if (t % 8 == 0)
      smem.key_mask[stage][key_row_of_thread(t, pass)] = SelectedRows::selected(slots, pass) ? 0.f : -INFINITY;
}

// The loading role of the sparse walk over a converted key format
// (Fp8KeyRows, TileScaledKeyRows: attention_kernel_fp8.h's loader role with
// the selected rows). Skipped rows are not read (SelectedRowsUnreadWhenSkipped):
// the format makes them zero keys, of scale 0 where it has one.
template <typename Kernel_traits, typename Format, typename Params, typename SharedStorage>
__device__ __forceinline__ void sparse_converted_load_and_value_side(const Params& params, SharedStorage& smem,
                                                                     const SequencePiece& piece, int m_block,
                                                                     int head, float (&o)[128], int t) {
  using Paging = SelectedRowsUnreadWhenSkipped;
  if (piece.n_block_max <= piece.n_block_min) return;  // an empty list: nothing to load or multiply
  const int* list = list_of(params, piece);
  const int first = piece.n_block_max - 1;
  // Every row of a block is listed or skipped: the format's valid count is the whole block (its
  // page fault report, true for skipped rows, is not a fault here).
  typename Format::Staged staged;
  SelectedRows::RowSlots slots = block_slots(list, params.selection, piece, first, t);
  Format::template fetch<Paging>(params, slots, first, 0, kKeyBlockRows, t, smem, first % 2, staged);
  write_block_mask(smem, first % 2, slots, t);  // with the fetch: the slots need not outlive it
  Format::store(smem, first % 2, staged, t);
  // The query tile after the first block's store, as converted_load_and_value_side's.
  load_query_tile<Kernel_traits>(params, smem.q, piece.batch, m_block, head, t);
  sm90::cp_async_commit();

  for (int n = first; n >= piece.n_block_min; --n) {
    enter_key_block();  // the converted stores are fenced as the copies are
    const bool next_block = n > piece.n_block_min;
    if (next_block) {
      slots = block_slots(list, params.selection, piece, n - 1, t);
      Format::template fetch<Paging>(params, slots, n - 1, 0, kKeyBlockRows, t, smem, (n - 1) % 2, staged);
      write_block_mask(smem, (n - 1) % 2, slots, t);  // the stage is free: its last readers passed barrier 0
    }
    uint32_t packed[16];  // P as the value product's A fragments
    receive_probabilities<Kernel_traits>(smem, o, packed, t);
    issue_value_product<typename Kernel_traits::Element>(sm90::shared_address(smem.k[n % 2]), kSecondHalfFirstSlab,
                                                         packed, o);
    if (next_block) Format::store(smem, (n - 1) % 2, staged, t);
    sm90::warpgroup_wait<0>();
  }
}

template <typename Kernel_traits, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
    brisk_fwd_sparse_mla_fp8_kernel(__grid_constant__ const Brisk_sparse_mla_fp8_params params) {
  static_assert(sizeof(SharedStorage) == 230400 + 1024, "one CTA per SM, within the 232448-byte opt-in limit");
  attention_walk<Kernel_traits, /*Is_causal=*/false, SelectedFp8Keys, SharedStorage>(
      params, [](const Brisk_sparse_mla_fp8_params& p, SharedStorage& smem, const SequencePiece& piece,
                 int m_block, int head, float(&o)[128], int t) {
        sparse_converted_load_and_value_side<Kernel_traits, Fp8KeyRows<Kernel_traits>>(p, smem, piece, m_block,
                                                                                      head, o, t);
        return false;  // a slot outside the cache is skipped as -1, never a fault
      });
}

// The tile-scaled rows: the tiles hold the keys, the score side adds the mask only.
template <typename Kernel_traits, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
    brisk_fwd_sparse_mla_tile_scaled_kernel(__grid_constant__ const Brisk_sparse_mla_params params) {
  static_assert(sizeof(SharedStorage) == 232448, "one CTA per SM, at the 232448-byte opt-in limit");
  using Format = TileScaledKeyRows<Kernel_traits, CopiedScales>;
  attention_walk<Kernel_traits, /*Is_causal=*/false, SelectedKeys, SharedStorage>(
      params, [](const Brisk_sparse_mla_params& p, SharedStorage& smem, const SequencePiece& piece, int m_block,
                 int head, float(&o)[128], int t) {
        sparse_converted_load_and_value_side<Kernel_traits, Format>(p, smem, piece, m_block, head, o, t);
        return false;  // a slot outside the cache is skipped as -1, never a fault
      });
}

}  // namespace brisk
