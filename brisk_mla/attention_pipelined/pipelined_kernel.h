// attention_pipelined/: the split-KV MLA attention kernel for the 16-bit
// cache as a pipeline (docs/pipelined_attention.md). It serves the same
// schedule and writes the same partial and final rows as attention/'s
// kernel, which stays the fallback for every case this one does not serve.
// Beside this header: stage_ring.h (shared storage, which stage and round
// holds a key block), pipelined_softmax.h (the online softmax on
// ex2.approx.ftz), operand_descriptors.h (the score warpgroup's MMA
// descriptors, built once), pipelined_epilogue.h (writing the rows from
// registers), pipelined_launch.h (the tensor map, the launch, which calls
// it serves).
//
// CTA (m_block, head, partition) of three warpgroups walks its partition's
// schedule row like attention/'s kernel; the register file is split by
// setmaxnreg at the start:
//
//   warpgroup 2, the producer (56 registers): all its threads copy each
//     piece's query tile (cp.async) and announce it on query_full; thread 0
//     issues the key blocks, each as nine 64 x 64 boxes of the key tensor
//     map (cp.async.bulk.tensor, 128-byte swizzle) into stage it % 2,
//     completing on key_full[stage] with 73,728 transaction bytes, once
//     key_empty[stage] says the stage's previous block was released (a
//     piece's first two before its query tile is reloaded);
//   warpgroup 0, scores (240): S = Q K^T from shared memory, masking, the
//     online softmax, P and the rescale factors into the slots, then the
//     value MMA of output channels 0..255, issued without waiting: the next
//     block's score MMA queues behind it, and its wait completes both;
//   warpgroup 1, values (208): reads P and the factors, multiplies output
//     channels 256..511 while warpgroup 0 already computes the next block's
//     scores and softmax.
//
// Barriers: mbarriers key_full[2] (1 arrival + bytes), key_empty[2] (the
// 256 consumer threads, after their MMAs on the stage completed),
// query_full (the producer's 128), query_empty (warpgroup 0's 128, after
// its last score MMA of the piece); named barriers 1 (warpgroup 0 arrives,
// 1 waits: the slots hold P and the factors, or the epilogue's row factors)
// and 2 (warpgroup 1 arrives when it has read them, 0 waits before it
// writes them again). Every role counts the CTA's key blocks alike, so
// each knows a barrier's round without exchanging it. After its last piece
// warpgroup 0 executes griddepcontrol.launch_dependents: the combine, the
// grid's programmatic dependent, may launch (it waits before its reads).
#pragma once

#include <cmath>
#include <cstdint>

#include "attention/accumulator_layout.h"
#include "attention/attention_epilogue.h"
#include "attention/attention_kernel.h"
#include "attention/attention_softmax.h"
#include "attention/attention_tiles.h"
#include "attention_pipelined/operand_descriptors.h"
#include "attention_pipelined/pipelined_epilogue.h"
#include "attention_pipelined/pipelined_softmax.h"
#include "attention_pipelined/stage_ring.h"
#include "brisk_mla_params.h"
#include "platform/sm90_primitives.h"
#include "platform/tensor_map.h"

namespace brisk {

// The kernel's record: the attention record and the key cache as a tensor
// map of (pages, page rows, key heads, 576 channels), innermost last here,
// first in the map; boxes of 64 rows x 64 channels.
struct PipelinedAttentionParams {
  Brisk_fwd_mla_params attention;
  CUtensorMap keys;
};

constexpr int kPipelinedThreads = 384;
constexpr int kProducerWarpgroup = 2;
constexpr int kConsumerThreads = 256;
constexpr int kBarrierSlotsFull = 1;
constexpr int kBarrierSlotsFree = 2;
constexpr uint32_t kProducerRegisters = 56;
constexpr uint32_t kScoreRegisters = 240;  // o, P (the value MMA's operand) and the scores live at once
constexpr uint32_t kValueRegisters = 208;

// A piece of the CTA's share with what every role derives from it alike.
struct PieceWork {
  SequencePiece piece;
  bool index_fault;  // the piece names block-table entries outside the table: no block is walked
  int split_index;   // the split (from the sequence's first) its partial rows go to
  int first_block;   // the CTA's running count of key blocks when the piece starts
  __device__ __forceinline__ int blocks() const { return piece.n_block_max - piece.n_block_min; }
};

// Calls visit(work) for every piece of the partition's schedule row, in
// order, as attention/'s walk cuts them (share_block_end, piece_block_end,
// piece_split_index, piece_outside_table of attention_kernel.h); an idle
// row (or one naming no sequence of the batch) has none.
template <int kBlockN, typename Visit>
__device__ __forceinline__ void walk_share(const Brisk_fwd_mla_params& params, Visit visit) {
  const int* row = params.tile_scheduler_metadata_ptr + blockIdx.z * TileSchedulerMetaDataSize;
  const int4 share = sm90::load_global(reinterpret_cast<const int4*>(row));  // begin_idx, begin_seqlen, end_idx, end_seqlen
  if (static_cast<unsigned>(share.z) >= static_cast<unsigned>(params.batch_size) ||
      static_cast<unsigned>(share.x) > static_cast<unsigned>(share.z))
    return;
  int blocks_before = 0;
  for (int batch = share.x, n_block_min = share.y / kBlockN;;) {
    PieceWork work;
    SequencePiece& piece = work.piece;
    piece.batch = batch;
    piece.seqlen_k = sm90::load_global(params.seqlens_k_ptr + batch);
    piece.n_block_min = n_block_min;
    const int piece_end = piece_block_end<kBlockN>(row, batch, n_block_min, piece.seqlen_k);
    piece.n_block_max = piece_end > n_block_min ? piece_end : n_block_min;
    piece.unsplit = n_block_min == 0 && piece_end == (piece.seqlen_k + kBlockN - 1) / kBlockN;
    work.index_fault = piece_outside_table(params, piece);
    if (work.index_fault) piece.n_block_max = piece.n_block_min;
    work.split_index = piece_split_index(row, batch, n_block_min);
    work.first_block = blocks_before;
    visit(work);
    blocks_before += work.blocks();
    if (piece_end < share_block_end<kBlockN>(row, batch, piece.seqlen_k)) {
      n_block_min = piece_end;
    } else {
      if (batch == share.z) return;
      ++batch;
      n_block_min = 0;
    }
  }
}

// Where a piece's rows go; a split slot past the accumulators is never
// written (the combine gives that sequence NaN rows: the caller's workspace
// was too small).
__device__ __forceinline__ EpilogueTarget piece_target(const Brisk_fwd_mla_params& params, const PieceWork& work,
                                                      int m_block, int head, bool& writes) {
  EpilogueTarget target{work.piece.batch, m_block, head, work.piece.unsplit, 0};
  if (!work.piece.unsplit)
    target.split_slot = sm90::load_global(params.num_splits_ptr + work.piece.batch) + work.split_index;
  writes = work.piece.unsplit ||
           static_cast<unsigned>(target.split_slot) < static_cast<unsigned>(params.num_split_slots);
  return target;
}

// Thread 0 of the producer: block n of the piece as the CTA's block `it`.
template <typename Kernel_traits, typename Ring, typename Storage>
__device__ __forceinline__ void issue_key_block(const PipelinedAttentionParams& pipelined, Storage& smem,
                                                const int* block_table, int n, int kv_head, int it) {
  const Brisk_fwd_mla_params& params = pipelined.attention;
  const int stage = Ring::stage(it);
  const int released = Ring::released_before(it);
  if (released >= 0) sm90::mbarrier_try_wait_parity(&smem.key_empty[Ring::stage(released)], Ring::parity(released));
  const int first_key = Kernel_traits::kBlockN * n;
  const int page = sm90::load_global(block_table + (first_key >> params.page_block_shift));
  // A page outside the cache is a box outside the map: zero fill, no byte read.
  smem.page_fault[stage] = !page_in_cache(page, params.num_blocks);
  const int row_in_page = first_key & ((1 << params.page_block_shift) - 1);
  uint64_t* full = &smem.key_full[stage];
  sm90::mbarrier_arrive_expect_tx(full, Kernel_traits::kTileBytes);
#pragma unroll  // nine copies in a row, no loop of one
  for (int s = 0; s < Kernel_traits::kNumSlabs; ++s)
    sm90::cp_async_bulk_tensor_global_to_shared(smem.k[stage] + s * Kernel_traits::kSlabBytes, &pipelined.keys, full,
                                                Kernel_traits::kSlabChannels * s, kv_head, row_in_page, page);
}

template <typename Kernel_traits, typename Ring, typename Storage>
__device__ __forceinline__ void producer_side(const PipelinedAttentionParams& pipelined, Storage& smem, int t) {
  const Brisk_fwd_mla_params& params = pipelined.attention;
  const int m_block = blockIdx.x, head = blockIdx.y;
  const int kv_head = head / params.head_ratio;
  int pieces = 0;
  walk_share<Kernel_traits::kBlockN>(params, [&](const PieceWork& work) {
    const SequencePiece& piece = work.piece;
    const int* block_table = params.block_table_ptr + piece.batch * params.block_table_batch_stride;
    int it = work.first_block;
    int n = piece.n_block_max - 1;
    // The piece's first blocks need only the stages the piece before
    // released, not the query tile: issued first, their copies overlap the
    // epilogue of the piece before and this piece's query load, and the
    // first score MMA waits for whichever lands last.
    if (t == 0) {
#pragma unroll 1
      for (; n >= piece.n_block_min && it < work.first_block + Ring::kStages; --n, ++it)
        issue_key_block<Kernel_traits, Ring>(pipelined, smem, block_table, n, kv_head, it);
    }
    if (pieces > 0) sm90::mbarrier_try_wait_parity(&smem.query_empty, uint32_t(pieces - 1) & 1u);
    ++pieces;
    load_query_tile<Kernel_traits>(params, smem.q, piece.batch, m_block, head, t);
    sm90::cp_async_commit();
    sm90::cp_async_wait<0>();
    sm90::fence_async_proxy();  // the landed tile is read by wgmma
    sm90::mbarrier_arrive(&smem.query_full);
    if (t != 0) return;
#pragma unroll 1  // one block per iteration: the thread waits on each stage in turn
    for (; n >= piece.n_block_min; --n, ++it)
      issue_key_block<Kernel_traits, Ring>(pipelined, smem, block_table, n, kv_head, it);
  });
}

// The value channels of rows [valid_rows, 64) of a key tile are zeroed, so
// that the masked keys' zero probabilities multiply zeros rather than what
// the page holds past the sequence's end.
template <typename Kernel_traits>
__device__ __forceinline__ void zero_rows_past_end(unsigned char* tile, int valid_rows, int t) {
  constexpr int kValueChunks = Kernel_traits::kHeadDimV / Kernel_traits::kChunkElements;  // 64 per row
  for (int i = t; i < (Kernel_traits::kBlockN - valid_rows) * kValueChunks; i += Kernel_traits::kWarpgroupThreads)
    sm90::store_shared_16(tile + swizzled_chunk_offset<Kernel_traits>(valid_rows + i / kValueChunks, i % kValueChunks),
                          make_uint4(0, 0, 0, 0));
  sm90::fence_async_proxy();
}

// Hides the keys of block n that rows row_r and row_r + 8 may not see.
template <typename Kernel_traits, bool Is_causal>
__device__ __forceinline__ void mask_block(const Brisk_fwd_mla_params& params, int seqlen_k, int n, int row_r, int lane,
                                           float (&s)[32]) {
  int visible_last[2];
  for (int i = 0; i < 2; ++i)
    visible_last[i] = last_visible_column<Kernel_traits, Is_causal>(params, seqlen_k, n, row_r + 8 * i);
  mask_scores(s, visible_last, lane);
}

// Warpgroup 0 writes the slots (P and the factors, or the row factors)
// once warpgroup 1 has read what they held.
struct SlotHandOver {
  bool written = false;
  __device__ __forceinline__ void before_write() {
    if (written) sm90::named_barrier_sync(kBarrierSlotsFree, kConsumerThreads);
    written = true;
  }
  __device__ __forceinline__ void publish() { sm90::named_barrier_arrive(kBarrierSlotsFull, kConsumerThreads); }
};

template <typename Kernel_traits, bool Is_causal, typename Ring, typename Storage>
__device__ __forceinline__ void pipelined_score_side(const Brisk_fwd_mla_params& params, Storage& smem, int t) {
  using Element = typename Kernel_traits::Element;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  const int m_block = blockIdx.x, head = blockIdx.y;
  const int lane = t % 32;
  const int row_r = Kernel_traits::kBlockM * m_block + fragment_first_row(t);
  // Built once: stage s's descriptors are a constant away from stage 0's.
  const auto descriptors =
      ScoreDescriptors<Kernel_traits>::make(sm90::shared_address(smem.q), sm90::shared_address(smem.k[0]));
  SlotHandOver slots;
  int pieces = 0;
  walk_share<kBlockN>(params, [&](const PieceWork& work) {
    const SequencePiece& piece = work.piece;
    bool index_fault = work.index_fault;
    float o[128];         // output channels 0..255: rows r, r+8 x 32 column pairs
    uint32_t packed[16];  // P as T pairs: the value MMA's A registers until the next wait
    for (float& v : o) v = 0.f;
    RowStatistics stats{{-INFINITY, -INFINITY}, {0.f, 0.f}};
    const int last_visible_key = last_visible_column<Kernel_traits, Is_causal>(
        params, piece.seqlen_k, 0, Kernel_traits::kBlockM * m_block);
    sm90::mbarrier_try_wait_parity(&smem.query_full, uint32_t(pieces) & 1u);
    ++pieces;
    int it = work.first_block;
    for (int n = piece.n_block_max - 1; n >= piece.n_block_min; --n, ++it) {
      const bool first_block = n == piece.n_block_max - 1;
      const int stage = Ring::stage(it);
      sm90::mbarrier_try_wait_parity(&smem.key_full[stage], Ring::parity(it));
      index_fault |= smem.page_fault[stage] != 0;
      float s[32];  // (rows r, r+8) x (8 column pairs)
      scores_of_stage(descriptors, stage, s);  // its wait completes the previous block's value MMA too
      if (!first_block) sm90::mbarrier_arrive(&smem.key_empty[Ring::stage(it - 1)]);
      if (block_needs_mask<Kernel_traits>(n, last_visible_key))
        mask_block<Kernel_traits, Is_causal>(params, piece.seqlen_k, n, row_r, lane, s);
      float alpha[2];
      pipelined_online_softmax(s, stats, first_block, params.softmax_scale_log2, alpha);
      pack_probabilities<Element>(s, packed);
      const int valid_rows = piece.seqlen_k - kBlockN * n;
      if (valid_rows < kBlockN) zero_rows_past_end<Kernel_traits>(smem.k[stage], valid_rows, t);
      slots.before_write();
      smem.slots[t][0] = alpha[0];
      smem.slots[t][1] = alpha[1];
      store_probability_tile(smem.p, packed, t);
      slots.publish();
      rescale_output(o, alpha);
      issue_values_of_stage(descriptors, stage, packed, o);
    }
    sm90::warpgroup_wait<0>();
    if (work.blocks() > 0) sm90::mbarrier_arrive(&smem.key_empty[Ring::stage(it - 1)]);
    sm90::mbarrier_arrive(&smem.query_empty);

    const RowResult normalised = normalise_rows(stats, params.softmax_scale, piece.unsplit);
    bool writes;
    const EpilogueTarget target = piece_target(params, work, m_block, head, writes);
    const RowResult rows = index_fault ? RowResult{{NAN, NAN}, {NAN, NAN}}
                                       : with_attention_sink(params, target, normalised, row_r);
    slots.before_write();
    smem.slots[t][0] = rows.inv[0];
    smem.slots[t][1] = rows.inv[1];
    slots.publish();
    if (!writes) return;
    write_row_lse(params, target, rows.lse, t);
    write_output_half<Element>(params, target, o, rows.inv, 0, t);
  });
  if (slots.written) sm90::named_barrier_sync(kBarrierSlotsFree, kConsumerThreads);  // warpgroup 1's last read
}

template <typename Kernel_traits, typename Ring, typename Storage>
__device__ __forceinline__ void pipelined_value_side(const Brisk_fwd_mla_params& params, Storage& smem, int t) {
  using Element = typename Kernel_traits::Element;
  const int m_block = blockIdx.x, head = blockIdx.y;
  walk_share<Kernel_traits::kBlockN>(params, [&](const PieceWork& work) {
    const SequencePiece& piece = work.piece;
    float o[128];  // output channels 256..511: rows r, r+8 x 32 column pairs
    uint32_t packed[16];
    for (float& v : o) v = 0.f;
    int it = work.first_block;
    for (int n = piece.n_block_max - 1; n >= piece.n_block_min; --n, ++it) {
      const int stage = Ring::stage(it);
      sm90::named_barrier_sync(kBarrierSlotsFull, kConsumerThreads);
      const float alpha[2] = {smem.slots[t][0], smem.slots[t][1]};
      load_probability_tile(smem.p, packed, t);
      sm90::named_barrier_arrive(kBarrierSlotsFree, kConsumerThreads);
      sm90::mbarrier_try_wait_parity(&smem.key_full[stage], Ring::parity(it));
      rescale_output(o, alpha);
      multiply_values<Element>(sm90::shared_address(smem.k[stage]), kSecondHalfFirstSlab, packed, o);
      sm90::mbarrier_arrive(&smem.key_empty[stage]);
    }
    sm90::named_barrier_sync(kBarrierSlotsFull, kConsumerThreads);
    const float factor[2] = {smem.slots[t][0], smem.slots[t][1]};
    sm90::named_barrier_arrive(kBarrierSlotsFree, kConsumerThreads);
    bool writes;
    const EpilogueTarget target = piece_target(params, work, m_block, head, writes);
    if (writes) write_output_half<Element>(params, target, o, factor, 1, t);
  });
}

template <typename Kernel_traits, bool Is_causal, typename Ring = KeyStageRing>
__global__ void __launch_bounds__(kPipelinedThreads, 1)
    brisk_fwd_pipelined_mla_kernel(__grid_constant__ const PipelinedAttentionParams pipelined) {
  using Storage = PipelinedStorage<Kernel_traits, Ring::kStages>;
  static_assert(sizeof(Storage) <= 232448, "one CTA per SM, within sm_90's 227 KiB");
  Storage& smem = *static_cast<Storage*>(sm90::dynamic_shared_memory());
  // The role branch is uniform per warp: lane 0's warpgroup index.
  const int warpgroup = __shfl_sync(kFullWarpMask, int(threadIdx.x) / 128, 0);
  const int t = threadIdx.x % 128;
  if (threadIdx.x == 0) {
    for (int s = 0; s < Ring::kStages; ++s) {
      sm90::mbarrier_init(&smem.key_full[s], 1);
      sm90::mbarrier_init(&smem.key_empty[s], kConsumerThreads);
    }
    sm90::mbarrier_init(&smem.query_full, Kernel_traits::kWarpgroupThreads);
    sm90::mbarrier_init(&smem.query_empty, Kernel_traits::kWarpgroupThreads);
  }
  __syncthreads();
  if (warpgroup == kProducerWarpgroup) {
    sm90::setmaxnreg_dec<kProducerRegisters>();
    producer_side<Kernel_traits, Ring>(pipelined, smem, t);
  } else {
    if (warpgroup == 0) {
      sm90::setmaxnreg_inc<kScoreRegisters>();
      pipelined_score_side<Kernel_traits, Is_causal, Ring>(pipelined.attention, smem, t);
      // The last piece's rows are written (warpgroup 1's half may still be
      // in flight): the combine may launch. Its griddepcontrol.wait, not
      // this, orders the partials before its reads.
      sm90::griddepcontrol_launch_dependents();
    } else {
      sm90::setmaxnreg_inc<kValueRegisters>();
      pipelined_value_side<Kernel_traits, Ring>(pipelined.attention, smem, t);
    }
  }
}

}  // namespace brisk
