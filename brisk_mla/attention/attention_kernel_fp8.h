// The split-KV MLA attention kernel over an FP8 (e4m3) latent cache: the
// 16-bit kernel's walk, score side, softmax and epilogue (attention_kernel.h),
// with its own loading warpgroup and per-key scales.
//
// Where the conversion happens. The shared-memory map is the 16-bit
// kernel's (q 73728 + k[2] 147456 + p 8192 + rescale 1024 bytes), plus the
// scales of the two key stages (2 x 64 floats) in the 2048 bytes left under
// the opt-in limit: there is no room for an FP8 staging tile. So the loading
// warpgroup (1) reads a block's FP8 rows from global memory into registers
// (36 loads of 8 bytes per thread, each one 16-byte chunk of the swizzled
// 16-bit tile), converts them exactly (e4m3 -> f16 directly, -> bf16 through
// f16 and f32) and stores them into the idle key stage:
//
//   block n, warpgroup 1:  barrier 0 | page lookups and loads of block n-1
//                          issued | wait for P
//                          (barrier 7) | value wgmma of block n on stage n%2
//                          issued | convert + store block n-1 into stage
//                          (n-1)%2 and its scales | wgmma wait | fence.proxy.async
//   block n, warpgroup 0:  barrier 0 | score wgmma on stage n%2 | scales |
//                          softmax | P published (barrier 7) | value wgmma
//
// The loads fly while warpgroup 0 computes the scores and the softmax; the
// conversion runs while this warpgroup's own value product is in flight (it
// reads the other stage and its accumulators are not touched). Stage (n-1)%2
// held block n+1, whose readers (both value products and the score product)
// all waited before barrier 0 of block n. The converted stores are fenced
// into the async proxy before the next barrier 0, as the 16-bit kernel's
// copies are.
//
// Scales. The conversion stays exact and the scale goes into fp32 math:
// score column j is scale_j * (q . k8_j); the row sum takes p_j, and the
// probability fed to the value product is p_j * scale_j, so each key's scale
// is applied once per key and row, in fp32, on the score side. Rows past the
// sequence's end are not read: zero keys with scale 0 (their codes may be
// NaN). One scale for the whole cache is the same code with zero strides.
//
// Pages. A key block is 64 keys whatever the page size: `Paging`
// (key_block_paging.h) places each of the loader's rows and its scale, one
// page per block for 64-key pages, row by row for the others.
#pragma once

#include <cstdint>

#include "attention/accumulator_layout.h"
#include "attention/attention_kernel.h"
#include "attention/kernel_traits.h"
#include "attention/key_sources/fp8_cache_params.h"
#include "attention/key_sources/fp8_key_tiles.h"
#include "attention/key_sources/key_block_paging.h"
#include "platform/sm90_primitives.h"

namespace brisk {

template <typename Kernel_traits>
struct alignas(1024) SharedStorageMLAFp8 {
  unsigned char q[Kernel_traits::kTileBytes];
  unsigned char k[2][Kernel_traits::kTileBytes];  // converted key tiles, block n in stage n % 2
  unsigned char p[Kernel_traits::kBlockM * Kernel_traits::kBlockN * 2];
  float rescale[Kernel_traits::kWarpgroupThreads][2];
  float key_scale[2][Kernel_traits::kBlockN];  // the scales of stage n % 2's keys
};

// Column c of a thread's score registers is fragment_col(reg, lane): pairs of
// adjacent columns, read as one float2 per pair.
struct Fp8Keys {
  static constexpr bool kScaledProbabilities = true;  // p_j * scale_j
  template <typename SharedStorage>
  __device__ __forceinline__ static void scale_columns(float (&s)[32], const SharedStorage& smem, int n, int lane) {
    const float* scales = smem.key_scale[n % 2];
    for (int j = 0; j < 8; ++j) {
      const float2 pair = *reinterpret_cast<const float2*>(scales + fragment_col(4 * j, lane));
      s[4 * j] *= pair.x;
      s[4 * j + 1] *= pair.y;
      s[4 * j + 2] *= pair.x;
      s[4 * j + 3] *= pair.y;
    }
  }
  template <typename SharedStorage>
  __device__ __forceinline__ static void scale_scores(float (&s)[32], const SharedStorage& smem, int n, int lane) {
    scale_columns(s, smem, n, lane);
  }
  template <typename SharedStorage>
  __device__ __forceinline__ static void weight_probabilities(float (&p)[32], const SharedStorage& smem, int n,
                                                              int lane) {
    scale_columns(p, smem, n, lane);
  }
};

// The FP8 rows as a converted key format (the loader role below): staged
// codes and a scale per row, stored into stage `stage` with the scales.
template <typename Kernel_traits>
struct Fp8KeyRows {
  using Staged = StagedKeyRows<Kernel_traits>;
  template <typename Paging, typename Params, typename SharedStorage>
  __device__ __forceinline__ static bool fetch(const Params& params, const typename Paging::RowPages& pages, int n,
                                               int kv_head, int valid_rows, int t, SharedStorage&, int,
                                               Staged& staged) {
    return fetch_key_rows<Kernel_traits, Paging>(params, pages, n, kv_head, valid_rows, t, staged);
  }
  template <typename SharedStorage>
  __device__ __forceinline__ static void store(SharedStorage& smem, int stage, const Staged& staged, int t) {
    store_key_rows<Kernel_traits>(smem.k[stage], smem.key_scale[stage], staged, t);
  }
};

// The loading role of a cache whose rows are converted into the 16-bit
// tiles: `Format` (Fp8KeyRows, TileScaledKeyRows) fetches a block's rows
// into registers (Format::fetch<Paging>, which may also issue and commit
// copies into the free stage it is given) and stores them converted
// (Format::store). Returns whether this thread met a block-table entry that
// names no page of the cache.
template <typename Kernel_traits, typename Paging, typename Format, typename Params, typename SharedStorage>
__device__ __forceinline__ bool converted_load_and_value_side(const Params& params, SharedStorage& smem,
                                                              const SequencePiece& piece, int m_block, int head,
                                                              float (&o)[128], int t) {
  using Element = typename Kernel_traits::Element;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  if (piece.n_block_max <= piece.n_block_min) return false;  // no key: nothing to load or multiply
  const int* block_table = params.block_table_ptr + piece.batch * params.block_table_batch_stride;
  const int kv_head = head / params.head_ratio;
  const int page_shift = params.page_block_shift;

  // A block's page lookups are made just before its loads, not a block
  // ahead as the 16-bit loader does: the loads are waited for only at the
  // conversion, after this warpgroup's wait for P, which covers the lookup
  // too, and the staged codes leave no registers to hold lookups across a block.
  const int first = piece.n_block_max - 1;
  const int first_rows = piece.seqlen_k - kBlockN * first;
  typename Format::Staged staged;
  bool page_fault = Format::template fetch<Paging>(params,
                                                   Paging::lookup(block_table, first, first_rows, page_shift, t),
                                                   first, kv_head, first_rows, t, smem, first % 2, staged);
  Format::store(smem, first % 2, staged, t);
  // The query tile's copies after the first block's store, which waits for
  // its loads once per piece: issued before, their addresses would be held
  // across the store and spill a converted format's loader.
  load_query_tile<Kernel_traits>(params, smem.q, piece.batch, m_block, head, t);
  sm90::cp_async_commit();

  for (int n = first; n >= piece.n_block_min; --n) {
    sm90::cp_async_wait<0>();   // the query tile, before the first block
    sm90::fence_async_proxy();  // the converted tile is read by wgmma
    sm90::block_sync_divergent();
    const bool another_block = n > piece.n_block_min;
    if (another_block) {
      page_fault |= Format::template fetch<Paging>(params, Paging::lookup(block_table, n - 1, kBlockN, page_shift, t),
                                                   n - 1, kv_head, kBlockN, t, smem, (n - 1) % 2, staged);
    }
    sm90::named_barrier_sync(kBarrierProbabilities, Kernel_traits::kNThreads);
    const float alpha[2] = {smem.rescale[t][0], smem.rescale[t][1]};
    uint32_t packed[16];
    load_probability_tile(smem.p, packed, t);
    rescale_output(o, alpha);
    issue_value_product<Element>(sm90::shared_address(smem.k[n % 2]), kSecondHalfFirstSlab, packed, o);
    if (another_block) Format::store(smem, (n - 1) % 2, staged, t);
    sm90::warpgroup_wait<0>();
  }
  return page_fault;
}

template <typename Kernel_traits, bool Is_causal, typename SharedStorage, typename Paging>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
    brisk_fwd_splitkv_mla_fp8_kernel(__grid_constant__ const Brisk_fwd_mla_fp8_params params) {
  static_assert(sizeof(SharedStorage) == 230400 + 1024, "one CTA per SM, within the 232448-byte opt-in limit");
  attention_walk<Kernel_traits, Is_causal, Fp8Keys, SharedStorage>(
      params, [](const Brisk_fwd_mla_fp8_params& p, SharedStorage& smem, const SequencePiece& piece, int m_block,
                 int head, float(&o)[128], int t) {
        return converted_load_and_value_side<Kernel_traits, Paging, Fp8KeyRows<Kernel_traits>>(p, smem, piece,
                                                                                              m_block, head, o, t);
      });
}

}  // namespace brisk
