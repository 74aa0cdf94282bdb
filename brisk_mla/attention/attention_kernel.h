// attention/: the split-KV attention kernel family. This header is its
// design: the CTA's work walk and the warpgroups' roles. Its steps live
// beside it: attention_tiles.h (query and key tiles into shared memory),
// attention_softmax.h (scores, masking, online softmax, P·V),
// attention_epilogue.h with epilogue_staging.h (normalising and writing the
// final or split rows), accumulator_layout.h (where MMA results sit),
// kernel_traits.h (shapes, shared storage). What varies the kernel lives in
// key_sources/: where a block's key rows live (paging) and how they are
// stored (key formats); attention_kernel_fp8.h is the FP8 cache's loader
// role over the same steps. The launch entries of the extension
// operators' instances are brisk_fwd_mla_{gathered,fp8}_launch.h.
//
// The split-KV MLA attention kernel. CTA (m_block, head, partition) walks
// its partition's row of the tile-scheduler metadata; for every sequence of
// the share it streams the key blocks named by the block table, highest
// first. Warpgroup 1 loads the tiles (double-buffered) and multiplies output
// channels 256..511; warpgroup 0 computes scores and the online softmax and
// multiplies channels 0..255. The blocks are 64 keys whatever the cache's
// page size: the Paging trait (key_block_paging.h) says where each loaded row
// lives, one page per block or a page per row, looked up a block ahead.
//
// Barriers: 0 (block-wide) at the start of every key block, between
// sequences and twice in the epilogue; 7 (warpgroup 0 arrives, 1 waits) when
// P and the rescale factors are published; 8 (same) when the final row
// statistics are. The two roles reach the key-block barrier 0 from their own
// code, so it is the non-aligned form (block_sync_divergent); the others
// are __syncthreads, which both warpgroups execute at the same instruction.
#pragma once

#include <cmath>
#include <cstdint>

#include "attention/attention_epilogue.h"
#include "attention/attention_softmax.h"
#include "attention/attention_tiles.h"
#include "attention/kernel_traits.h"
#include "attention/key_sources/key_block_paging.h"
#include "brisk_mla_params.h"
#include "platform/sm90_primitives.h"

namespace brisk {

constexpr int kBarrierProbabilities = 7;
constexpr int kSecondHalfFirstSlab = 4;  // output channels 256..511 of warpgroup 1

// One sequence of the CTA's share.
struct SequencePiece {
  int batch;
  int seqlen_k;
  int n_block_min, n_block_max;  // key blocks [n_block_min, n_block_max)
  bool unsplit;                  // the share covers the whole sequence
};

// Whether key block n holds a key hidden from some row of the query block.
// `last_visible_key` is the last key position the CTA's first row may see;
// later rows see at least as much.
template <typename Kernel_traits>
__device__ __forceinline__ bool block_needs_mask(int n, int last_visible_key) {
  return Kernel_traits::kBlockN * n + Kernel_traits::kBlockN - 1 > last_visible_key;
}

// Last visible column inside block n for query row `row` of the sequence.
template <typename Kernel_traits, bool Is_causal>
__device__ __forceinline__ int last_visible_column(const Brisk_fwd_mla_params& params, int seqlen_k, int n,
                                                   int row) {
  const int last_in_block = seqlen_k - Kernel_traits::kBlockN * n - 1;
  if (!Is_causal) return last_in_block;
  return last_in_block - (params.seqlen_q - 1 - row) / params.num_groups;
}

// The 16-bit cache: key blocks are copied into the tiles as they are, and
// the scores and probabilities need no per-key factor. Another cache format
// (attention_kernel_fp8.h) supplies its own loader and factors to the same walk.
struct SixteenBitKeys {
  static constexpr bool kScaledProbabilities = false;
  template <typename SharedStorage>
  __device__ __forceinline__ static void scale_scores(float (&)[32], const SharedStorage&, int, int) {}
  template <typename SharedStorage>
  __device__ __forceinline__ static void weight_probabilities(float (&)[32], const SharedStorage&, int, int) {}
};

template <typename Kernel_traits, bool Is_causal, typename KeyPath, typename SharedStorage>
__device__ __forceinline__ void score_side(const Brisk_fwd_mla_params& params, SharedStorage& smem,
                                           const SequencePiece& piece, int m_block, float (&o)[128],
                                           RowStatistics& stats, int t) {
  using Element = typename Kernel_traits::Element;
  const int lane = t % 32;
  const int row_r = Kernel_traits::kBlockM * m_block + 16 * (t / 32) + lane / 4;
  const int last_visible_key = last_visible_column<Kernel_traits, Is_causal>(
                                   params, piece.seqlen_k, 0, Kernel_traits::kBlockM * m_block);
  const uint32_t q_tile = sm90::shared_address(smem.q);
  stats = RowStatistics{{-INFINITY, -INFINITY}, {0.f, 0.f}};
  for (int n = piece.n_block_max - 1; n >= piece.n_block_min; --n) {
    const bool first_block = n == piece.n_block_max - 1;
    sm90::block_sync_divergent();  // block n has landed; P and the rescale slots are free
    float s[32];      // (rows r, r+8) x (8 column pairs)
    const uint32_t k_tile = sm90::shared_address(smem.k[n % 2]);
    compute_scores<Element>(q_tile, k_tile, s);
    KeyPath::scale_scores(s, smem, n, lane);
    if (block_needs_mask<Kernel_traits>(n, last_visible_key)) {
      const int visible_last[2] = {
          last_visible_column<Kernel_traits, Is_causal>(params, piece.seqlen_k, n, row_r),
          last_visible_column<Kernel_traits, Is_causal>(params, piece.seqlen_k, n, row_r + 8)};
      mask_scores(s, visible_last, lane);
    }
    float alpha[2];
    online_softmax(s, stats, first_block, params.softmax_scale_log2,
                   rescale_threshold_log2<Element, KeyPath::kScaledProbabilities>(), alpha);
    KeyPath::weight_probabilities(s, smem, n, lane);
    uint32_t packed[16];  // P as T pairs, fragment order
    pack_probabilities<Element>(s, packed);
    smem.rescale[t][0] = alpha[0];
    smem.rescale[t][1] = alpha[1];
    store_probability_tile(smem.p, packed, t);
    sm90::named_barrier_arrive(kBarrierProbabilities, Kernel_traits::kNThreads);
    rescale_output(o, alpha);
    multiply_values<Element>(k_tile, 0, packed, o);
  }
}

// Returns whether this thread met a block-table entry that names no page of
// the cache (load_key_tile).
template <typename Kernel_traits, typename Paging, typename SharedStorage>
__device__ __forceinline__ bool load_and_value_side(const Brisk_fwd_mla_params& params, SharedStorage& smem,
                                                    const SequencePiece& piece, int m_block, int head,
                                                    float (&o)[128], int t) {
  using Element = typename Kernel_traits::Element;
  using RowPages = typename Paging::RowPages;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  if (piece.n_block_max <= piece.n_block_min) return false;  // no key: nothing to load or multiply
  const int* block_table = params.block_table_ptr + piece.batch * params.block_table_batch_stride;
  const int kv_head = head / params.head_ratio;
  const int page_shift = params.page_block_shift;

  // The page lookups of a block are issued one block ahead of its load, so
  // that they are not on the load's path.
  const int first = piece.n_block_max - 1;
  load_query_tile<Kernel_traits>(params, smem.q, piece.batch, m_block, head, t);
  bool page_fault = load_key_tile<Kernel_traits, Paging>(
      params, smem.k[first % 2],
      Paging::lookup(block_table, first, piece.seqlen_k - kBlockN * first, page_shift, t), first, kv_head,
      piece.seqlen_k - kBlockN * first, t);
  sm90::cp_async_commit();
  RowPages next_pages =
      first - 1 >= piece.n_block_min ? Paging::lookup(block_table, first - 1, kBlockN, page_shift, t) : RowPages{};

  for (int n = first; n >= piece.n_block_min; --n) {
    sm90::cp_async_wait<0>();
    sm90::fence_async_proxy();  // the landed tile is read by wgmma
    sm90::block_sync_divergent();
    if (n > piece.n_block_min) {
      page_fault |=
          load_key_tile<Kernel_traits, Paging>(params, smem.k[(n - 1) % 2], next_pages, n - 1, kv_head, kBlockN, t);
      sm90::cp_async_commit();
      if (n - 2 >= piece.n_block_min) next_pages = Paging::lookup(block_table, n - 2, kBlockN, page_shift, t);
    }
    sm90::named_barrier_sync(kBarrierProbabilities, Kernel_traits::kNThreads);
    const float alpha[2] = {smem.rescale[t][0], smem.rescale[t][1]};
    uint32_t packed[16];
    load_probability_tile(smem.p, packed, t);
    rescale_output(o, alpha);
    multiply_values<Element>(sm90::shared_address(smem.k[n % 2]), kSecondHalfFirstSlab, packed, o);
  }
  return page_fault;
}

// The end (in key blocks) of the row's share of sequence `batch`: the row's
// end key in its last sequence (never past the sequence's keys), else the
// sequence's last key. Schedule row words: begin_idx, begin_seqlen, end_idx,
// end_seqlen, the first sequence's split index, the piece size in blocks.
template <int kBlockN>
__device__ __forceinline__ int share_block_end(const int* row, int batch, int seqlen_k) {
  const int end_seqlen = sm90::load_global(row + 3);
  const int end = batch == sm90::load_global(row + 2) && end_seqlen < seqlen_k ? end_seqlen : seqlen_k;
  return (end + kBlockN - 1) / kBlockN;
}

// The end of the piece that starts at block n_block_min: the next multiple
// of the batch-invariant schedule's piece size (word 5), or the share's end
// (the default schedule, word 5 = 0: a sequence's share is one piece).
template <int kBlockN>
__device__ __forceinline__ int piece_block_end(const int* row, int batch, int n_block_min, int seqlen_k) {
  const int share_end = share_block_end<kBlockN>(row, batch, seqlen_k);
  const int piece_blocks = sm90::load_global(row + 5);
  if (piece_blocks <= 0) return share_end;
  const int piece_end = (n_block_min / piece_blocks + 1) * piece_blocks;
  return piece_end < share_end ? piece_end : share_end;
}

// The split (counted from the sequence's first) that the piece at block
// n_block_min writes: its first block over the piece size, or (the default
// schedule) word 4 in the row's first sequence and 0 in the others.
__device__ __forceinline__ int piece_split_index(const int* row, int batch, int n_block_min) {
  const int piece_blocks = sm90::load_global(row + 5);
  if (piece_blocks > 0) return n_block_min / piece_blocks;
  return batch == sm90::load_global(row) ? sm90::load_global(row + 4) : 0;
}

// Whether the piece names block-table entries outside the table: a key
// count past its width (a negative one wraps past it too), or a first block
// before key 0 (a schedule row's negative begin_seqlen).
template <typename Params>
__device__ __forceinline__ bool piece_outside_table(const Params& params, const SequencePiece& piece) {
  return static_cast<unsigned>(piece.seqlen_k) > static_cast<unsigned>(params.key_capacity) || piece.n_block_min < 0;
}

// The CTA's walk over its schedule row; `load_and_value` is the loading
// warpgroup's side of a sequence piece (true when it met a block-table entry
// outside the cache), `KeyPath` what the score side does with the cache
// format's per-key factors.
//
// Indices are compared with their tensors' extents whatever the host
// checked: the schedule row's sequences with the batch, its begin with key
// 0 and its end with the sequence's key count, the key count with the block
// table's capacity (a piece outside the table loads nothing) and every page
// with the cache
// (load_key_tile). A sequence that fails any of them gets NaN outputs and
// log-sum-exps (write_results), visible rather than plausible.
template <typename Kernel_traits, bool Is_causal, typename KeyPath, typename SharedStorage, typename Params,
          typename LoadAndValue>
__device__ __forceinline__ void attention_walk(const Params& params, LoadAndValue load_and_value) {
  constexpr int kBlockN = Kernel_traits::kBlockN;
  const int m_block = blockIdx.x, head = blockIdx.y, partition = blockIdx.z;
  // The role branch is uniform per warp: lane 0's warpgroup index.
  const int warpgroup = __shfl_sync(kFullWarpMask, int(threadIdx.x) / 128, 0);
  const int t = threadIdx.x % 128;
  SharedStorage& smem = *static_cast<SharedStorage*>(sm90::dynamic_shared_memory());

  // Work walk over the partition's schedule row, one piece of a sequence at
  // a time. The walk is at the register file's limit, so nothing of the row
  // but the current piece's start (batch, n_block_min) is held across the
  // key-block loops: the bounds and split words are read again where they
  // are needed (share_block_end, piece_block_end, piece_split_index).
  const int* row = params.tile_scheduler_metadata_ptr + partition * TileSchedulerMetaDataSize;
  // begin_idx, begin_seqlen, end_idx, end_seqlen
  const int4 share = sm90::load_global(reinterpret_cast<const int4*>(row));
  if (static_cast<unsigned>(share.z) >= static_cast<unsigned>(params.batch_size) ||
      static_cast<unsigned>(share.x) > static_cast<unsigned>(share.z))
    return;  // an idle row (or one naming no sequence of the batch)

  for (int batch = share.x, n_block_min = share.y / kBlockN;;) {
    SequencePiece piece;
    piece.batch = batch;
    piece.seqlen_k = sm90::load_global(params.seqlens_k_ptr + batch);
    piece.n_block_min = n_block_min;
    piece.n_block_max = piece_block_end<kBlockN>(row, batch, n_block_min, piece.seqlen_k);
    piece.unsplit = piece.n_block_min == 0 && piece.n_block_max == (piece.seqlen_k + kBlockN - 1) / kBlockN;
    if (piece_outside_table(params, piece)) piece.n_block_max = piece.n_block_min;  // no lookup outside the table

    float o[128];  // this warpgroup's half of the output: rows r, r+8 x 32 column pairs
    for (float& v : o) v = 0.f;
    RowStatistics stats;
    bool page_fault = false;
    if (warpgroup == 1)
      page_fault = load_and_value(params, smem, piece, m_block, head, o, t);
    else
      score_side<Kernel_traits, Is_causal, KeyPath>(params, smem, piece, m_block, o, stats, t);
    const bool index_fault = page_fault || piece_outside_table(params, piece);

    exchange_row_statistics(smem.q, stats, warpgroup, t);
    const RowResult rows = normalise_rows(stats, params.softmax_scale, piece.unsplit);
    EpilogueTarget target{batch, m_block, head, piece.unsplit, 0};
    if (!piece.unsplit)
      target.split_slot = sm90::load_global(params.num_splits_ptr + batch) + piece_split_index(row, batch, n_block_min);
    // A slot past the accumulators is never written: the combine gives that
    // sequence NaN rows instead (the caller's workspace was too small).
    if (piece.unsplit || static_cast<unsigned>(target.split_slot) < static_cast<unsigned>(params.num_split_slots))
      write_results<Kernel_traits>(params, smem.q, target, o, rows, index_fault, warpgroup, t);

    // The next piece: the rest of this sequence's share, or the next sequence.
    const int piece_end = piece_block_end<kBlockN>(row, batch, n_block_min, piece.seqlen_k);
    if (piece_end < share_block_end<kBlockN>(row, batch, piece.seqlen_k)) {
      n_block_min = piece_end;
    } else {
      if (batch == sm90::load_global(row + 2)) return;
      ++batch;
      n_block_min = 0;
    }
    __syncthreads();  // the epilogue is done with shared memory
  }
}

template <typename Kernel_traits, bool Is_causal, typename SharedStorage, typename Paging = OnePagePerBlock>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
    brisk_fwd_splitkv_mla_kernel(__grid_constant__ const Brisk_fwd_mla_params params) {
  static_assert(sizeof(SharedStorage) == 230400, "one CTA per SM");
  attention_walk<Kernel_traits, Is_causal, SixteenBitKeys, SharedStorage>(
      params, [](const Brisk_fwd_mla_params& p, SharedStorage& smem, const SequencePiece& piece, int m_block,
                 int head, float(&o)[128], int t) {
        return load_and_value_side<Kernel_traits, Paging>(p, smem, piece, m_block, head, o, t);
      });
}

}  // namespace brisk
