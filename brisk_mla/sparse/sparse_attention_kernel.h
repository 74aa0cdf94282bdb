// sparse/: index-selected (sparse) decode attention. Every query token
// attends to the cache rows its own index list names (its top-k keys), in
// any order, with repeats; the work of a token is its list, whatever the
// context length. This header is the family's design; its record is
// sparse_params.h, its launch entries brisk_sparse_mla_launch.h, and the
// walk's key source attention/key_sources/selected_rows.h.
//
// The dense walk and the sparse walk are two ways to visit the same cache:
// the dense one a sequence's pages in order, this one the rows a list
// names. So this family is the dense kernel's walk (attention_walk in
// attention/attention_kernel.h: schedule rows, score side, online softmax,
// value products, epilogue, split combine) with its own loading role and a
// per-key mask, in the way the FP8 kernel supplies its loader:
//
//   one "sequence" per query token (batch * seqlen_q of them), its key count
//   the listed length (topk, or topk_lens), its block table the list; the
//   token's heads are its rows (one latent head: rows = heads, one CTA per
//   64 heads). get_mla_metadata over the listed lengths deals the lists'
//   64-key blocks out over the SM partitions, so small batches split a list
//   over several CTAs and the combine merges them by the log-sum-exp: the
//   same device-side schedule, made once per decode step for every layer.
//
// Roles, per key block n (as in the dense kernel):
//   warpgroup 1 (loader): barrier 0 | slots of block n-1 (looked up a block
//     ahead), its selected rows gathered by cp.async into stage (n-1)%2, the
//     skipped rows zeroed, the block's mask written | wait for P (barrier 7)
//     | value product of channels 256..511 on stage n%2;
//   warpgroup 0 (scores): barrier 0 | scores on stage n%2 | mask of stage
//     n%2 added | softmax | P published (barrier 7) | channels 0..255.
// The mask (0 or -inf per key, key_mask[n % 2]) is written with the tile
// and read after the barrier 0 that publishes it; its stage is reused two
// blocks later, after the next barrier 0, as the key tiles are.
//
// Skipped entries (-1, past the list's length, or naming no cache row) are
// zero rows of score -inf: they add nothing, and a list of nothing but
// skipped entries gives the zero-key row (out 0, lse +inf). Every row of a
// block is looked up with one compare against the cache's row count, so an
// unchecked call with a corrupt index reads nothing outside the cache.
//
// Traffic. A token's 128 heads are two CTAs (m_block 0 and 1) that gather
// the same rows; they are adjacent in the grid (blockIdx.x), so they run
// together and the second read of a row hits L2: a selected row crosses HBM
// once per token. 8, 16 or 32 heads are one CTA whose query tile holds only
// those rows: the MMAs are 64 rows wide, the memory traffic is not padded.
// A cluster of the two CTAs sharing each gathered tile through distributed
// shared memory (and TMA row gathers) would halve the L2 reads of 128 heads;
// the simulator runs neither yet, so the rows come by cp.async, as the
// any-page loader's do.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "attention/accumulator_layout.h"
#include "attention/attention_kernel.h"
#include "attention/attention_tiles.h"
#include "attention/kernel_traits.h"
#include "attention/key_sources/key_block_paging.h"
#include "attention/key_sources/selected_rows.h"
#include "platform/sm90_primitives.h"
#include "sparse/sparse_params.h"

namespace brisk {

// The 16-bit kernel's map (q, k[2] gathered key tiles, p, rescale: 230,400
// bytes, no padding), then the masks.
template <typename Kernel_traits>
struct alignas(1024) SharedStorageMLASparse : SharedStorageMLA<Kernel_traits> {
  float key_mask[2][Kernel_traits::kBlockN];  // 0 (selected) or -inf (skipped) per key of stage n % 2
};

// The score side adds each key's mask; probabilities need no factor.
struct SelectedKeys {
  static constexpr bool kScaledProbabilities = false;
  template <typename SharedStorage>
  __device__ __forceinline__ static void scale_scores(float (&s)[32], const SharedStorage& smem, int n, int lane) {
    const float* mask = smem.key_mask[n % 2];
    for (int j = 0; j < 8; ++j) {  // registers 4j .. 4j+3: columns c, c+1 of rows r and r+8
      const float2 columns = *reinterpret_cast<const float2*>(mask + fragment_col(4 * j, lane));
      for (int row = 0; row < 2; ++row) {
        s[4 * j + 2 * row] += columns.x;
        s[4 * j + 2 * row + 1] += columns.y;
      }
    }
  }
  template <typename SharedStorage>
  __device__ __forceinline__ static void weight_probabilities(float (&)[32], const SharedStorage&, int, int) {}
};

// The selected rows of one block into a key tile (64 x 576, 128-byte
// swizzled slabs) and their mask; skipped rows are zeroed, so that their
// zero probabilities multiply finite values.
template <typename Kernel_traits>
__device__ __forceinline__ void gather_selected_rows(const Brisk_sparse_mla_params& params, unsigned char* tile,
                                                     float* mask, const SelectedRows::RowSlots& slots, int t) {
  using Element = typename Kernel_traits::Element;
  for (int pass = 0; pass < kKeyRowPasses; ++pass) {
    const int row = key_row_of_thread(t, pass);
    const bool selected = SelectedRows::selected(slots, pass);
    const Element* src = reinterpret_cast<const Element*>(paged_row_address<Element>(
        params.k_ptr, params.k_batch_stride, params.k_row_stride, params.k_head_stride, 0,
        SelectedRows::place(slots, pass)));
    const Element* row_src = src + (t % 8) * Kernel_traits::kChunkElements;
    for (int s = 0; s < Kernel_traits::kNumSlabs; ++s) {
      unsigned char* dst = tile + swizzled_chunk_offset<Kernel_traits>(row, 8 * s + t % 8);
      if (selected)
        sm90::cp_async_16(dst, row_src + 8 * s * Kernel_traits::kChunkElements);
      else
        sm90::store_shared_16(dst, make_uint4(0, 0, 0, 0));  // read by wgmma: fenced with the copies
    }
    if (t % 8 == 0) mask[row] = selected ? 0.f : -INFINITY;
  }
}

// The list's entries from block n's start on, at most the index row's
// topk: a key count past it (an unchecked call) reads no further.
__device__ __forceinline__ int listed_rows_from(const SelectionBounds& bounds, const SequencePiece& piece, int n) {
  const int listed = piece.seqlen_k < bounds.topk ? piece.seqlen_k : bounds.topk;
  return listed - kKeyBlockRows * n;
}

// The slots of block n of a piece's list (SelectedRows::lookup within the bounds).
__device__ __forceinline__ SelectedRows::RowSlots block_slots(const int* list, const SelectionBounds& bounds,
                                                              const SequencePiece& piece, int n, int t) {
  return SelectedRows::lookup(list, n, listed_rows_from(bounds, piece, n), bounds.num_slots, t);
}

// The piece's index list (a row of the tokens' lists).
__device__ __forceinline__ const int* list_of(const Brisk_fwd_mla_params& params, const SequencePiece& piece) {
  return params.block_table_ptr + piece.batch * params.block_table_batch_stride;
}

// The start of a piece on the loading side: the query tile's copies issued
// (committed with the first key block's); its list and its last block.
struct PieceStart {
  const int* list;
  int first;
};

template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ PieceStart start_piece(const Brisk_fwd_mla_params& params, SharedStorage& smem,
                                                  const SequencePiece& piece, int m_block, int head, int t) {
  load_query_tile<Kernel_traits>(params, smem.q, piece.batch, m_block, head, t);
  return {list_of(params, piece), piece.n_block_max - 1};
}

// Barrier 0 of a key block, after this thread's copies of its tile (and
// the query tile, before the first) have landed and are fenced for wgmma.
__device__ __forceinline__ void enter_key_block() {
  sm90::cp_async_wait<0>();
  sm90::fence_async_proxy();
  sm90::block_sync_divergent();
}

// The loading warpgroup's wait for block n's P and rescale factors
// (barrier 7): o rescaled, P's fragments in `packed`.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void receive_probabilities(const SharedStorage& smem, float (&o)[128],
                                                      uint32_t (&packed)[16], int t) {
  sm90::named_barrier_sync(kBarrierProbabilities, Kernel_traits::kNThreads);
  load_probability_tile(smem.p, packed, t);
  const float alpha[2] = {smem.rescale[t][0], smem.rescale[t][1]};
  rescale_output(o, alpha);
}

template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void sparse_load_and_value_side(const Brisk_sparse_mla_params& params,
                                                           SharedStorage& smem, const SequencePiece& piece,
                                                           int m_block, int head, float (&o)[128], int t) {
  if (piece.n_block_max <= piece.n_block_min) return;  // an empty list: nothing to load or multiply
  const auto [list, first] = start_piece<Kernel_traits>(params, smem, piece, m_block, head, t);
  gather_selected_rows<Kernel_traits>(params, smem.k[first % 2], smem.key_mask[first % 2],
                                      block_slots(list, params.selection, piece, first, t), t);
  sm90::cp_async_commit();
  // A block's slots are looked up one block ahead of its gather, off the
  // gather's path.
  SelectedRows::RowSlots next_slots{};
  if (first - 1 >= piece.n_block_min) next_slots = block_slots(list, params.selection, piece, first - 1, t);

  for (int n = first; n >= piece.n_block_min; --n) {
    enter_key_block();
    if (n > piece.n_block_min) {
      gather_selected_rows<Kernel_traits>(params, smem.k[(n - 1) % 2], smem.key_mask[(n - 1) % 2], next_slots, t);
      sm90::cp_async_commit();
      if (n - 2 >= piece.n_block_min) next_slots = block_slots(list, params.selection, piece, n - 2, t);
    }
    uint32_t packed[16];  // P as the value product's A fragments
    receive_probabilities<Kernel_traits>(smem, o, packed, t);
    multiply_values<typename Kernel_traits::Element>(sm90::shared_address(smem.k[n % 2]), kSecondHalfFirstSlab, packed, o);
  }
}

template <typename Kernel_traits, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
    brisk_fwd_sparse_mla_kernel(__grid_constant__ const Brisk_sparse_mla_params params) {
  static_assert(sizeof(SharedStorage) == 230400 + 1024, "one CTA per SM, within the 232448-byte opt-in limit");
  attention_walk<Kernel_traits, /*Is_causal=*/false, SelectedKeys, SharedStorage>(
      params, [](const Brisk_sparse_mla_params& p, SharedStorage& smem, const SequencePiece& piece, int m_block,
                 int head, float(&o)[128], int t) {
        sparse_load_and_value_side<Kernel_traits>(p, smem, piece, m_block, head, o, t);
        return false;  // a slot outside the cache is skipped as -1, never a fault
      });
}

}  // namespace brisk
