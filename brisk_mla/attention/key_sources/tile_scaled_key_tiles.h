// Tile-scaled FP8 key rows on their way into a 16-bit key tile. A row is
// 656 bytes (tile_scaled_row.h): 512 e4m3 latent codes, 4 float32 scales
// (one per 128 latent channels), 64 bfloat16 rotary channels.
//
// The four scales of a row do not factor out of its score as one per-key
// scale does (fp8_key_tiles.h), so they are applied here, in the
// conversion: latent channel c becomes the float32 product code_c *
// scale_{c / 128} rounded once to the MMA's element type, and the tile then
// holds the keys themselves (the score side and the value product need no
// per-key factor). The rotary channels are 16-bit already: they are copied
// by cp.async into the tile as they are, and for float16 queries converted
// there in place (exactly, inside float16's range) by the thread that copied
// them, after its copies landed.
//
// Which thread holds what. Thread t of the loading warpgroup holds rows
// t/8 + 16 pass (pass 0..3), chunks 8 s + t%8 (s = 0..8): the 16-bit tile's
// own copy mapping (fp8_key_tiles.h's), so every store offset is one base
// plus constants and a row's 8 threads store into 8 different swizzle
// positions. Chunk s of a row lies in tile s / 2, so a thread's chunks need
// all 16 scales of its 4 rows, which the row's 8 threads (the 8 threads
// t/8 holds the same rows) share. Where they wait between the fetch and the
// stores is the `Scales` trait: in registers (ShuffledScales: thread
// j = t % 8 loads the scales of tiles 2 (j % 2) and 2 (j % 2) + 1 of its row
// of pass j / 2, one 8-byte load, and the stores take each scale from its
// holder by a shuffle), or in shared memory (CopiedScales: thread j < 4
// copies the 16 scale bytes of its row of pass j by cp.async into a
// 64 x 4-float buffer, and the stores read them there after the copies'
// wait and a __syncwarp: a row group is one warp's 8 threads), which frees
// the registers the shuffles' lanes and pairs hold across the loop.
#pragma once

#include <cstdint>
#include <type_traits>

#include "attention/attention_softmax.h"
#include "attention/attention_tiles.h"
#include "attention/kernel_traits.h"
#include "attention/key_sources/fp8_key_tiles.h"  // locate_byte_row
#include "attention/key_sources/key_block_paging.h"
#include "attention/key_sources/tile_scaled_row.h"
#include "brisk_mla_params.h"
#include "platform/sm90_primitives.h"

namespace brisk {

template <typename Element>
inline constexpr bool kRotaryConverted = std::is_same_v<Element, cutlass::half_t>;  // bfloat16 in the rows

// The scales in registers: two of the row group's 16 per thread, the others
// from their holders by shuffles (every thread of the warp takes part).
struct ShuffledScales {
  static constexpr bool kCopied = false;
  struct Held {
    float2 pair;  // tiles 2 (j % 2) and 2 (j % 2) + 1 of the row of pass j / 2, j = t % 8
  };
  template <typename SharedStorage>
  __device__ __forceinline__ static float* rows(SharedStorage&) {
    return nullptr;  // no buffer
  }
  __device__ __forceinline__ static void clear(Held& held) { held.pair = make_float2(0.f, 0.f); }
  __device__ __forceinline__ static void fetch(Held& held, float*, const ByteRowRead& at, int pass, int t) {
    if (pass == (t % 8) / 2 && at.read)
      held.pair = sm90::load_global(reinterpret_cast<const float2*>(at.src + kTileScaledScaleOffset) + t % 2);
  }
  // What the stores of one row pass take their scales from: the held pair.
  using Row = float2;
  __device__ __forceinline__ static Row row(const Held& held, const float*, int, int) { return held.pair; }
  __device__ __forceinline__ static float scale(const Row& pair, int pass, int tile, int t) {
    const int holder = (t % 32) / 8 * 8 + 2 * pass + tile / 2;
    return __shfl_sync(kFullWarpMask, tile % 2 ? pair.y : pair.x, holder);
  }
};

// The scales in shared memory: a row's 16 scale bytes copied by one thread
// of its row group into `rows` (kKeyBlockRows x 4 floats, one buffer: a
// block's scales are fetched and stored within one key block, after the
// barrier 0 that follows the last block's stores), zeros for a row not read.
struct CopiedScales {
  static constexpr bool kCopied = true;
  struct Held {};
  template <typename SharedStorage>
  __device__ __forceinline__ static float* rows(SharedStorage& smem) {
    return &smem.row_scales[0][0];
  }
  __device__ __forceinline__ static void clear(Held&) {}
  // Both predicated on the copying thread (no branch per pass).
  __device__ __forceinline__ static void fetch(Held&, float* rows, const ByteRowRead& at, int pass, int t) {
    const bool mine = t % 8 == pass;
    float* scales = rows + 4 * key_row_of_thread(t, pass);  // [4]
    if (mine && at.read) sm90::cp_async_16(scales, reinterpret_cast<const void*>(at.src + kTileScaledScaleOffset));
    if (mine && !at.read) *reinterpret_cast<float4*>(scales) = make_float4(0.f, 0.f, 0.f, 0.f);
  }
  // A row pass's 4 scales in one 16-byte load (the row group's 8 threads read one address).
  using Row = float4;
  __device__ __forceinline__ static Row row(const Held&, const float* rows, int pass, int t) {
    return *reinterpret_cast<const float4*>(rows + 4 * key_row_of_thread(t, pass));
  }
  __device__ __forceinline__ static float scale(const Row& scales, int, int tile, int) {
    return tile == 0 ? scales.x : tile == 1 ? scales.y : tile == 2 ? scales.z : scales.w;
  }
};

// A block's staged rows: codes[pass][s] the 8 codes of chunk 8 s + t%8, and
// what `Scales` holds of the row group's scales (0 for a row not read).
template <typename Kernel_traits, typename Scales>
struct StagedTileScaledRows {
  uint2 codes[kKeyRowPasses][8];  // latent slabs 0..7
  typename Scales::Held scales;
};

__device__ __forceinline__ int rotary_chunk(int t) { return 64 + t % 8; }

// Two bfloat16 values as float16 (exact within float16's range).
__device__ __forceinline__ uint32_t bf16_pair_as_f16(uint32_t pair) {
  const float lo = float(cutlass::bfloat16_t::bitcast(uint16_t(pair & 0xffff)));
  const float hi = float(cutlass::bfloat16_t::bitcast(uint16_t(pair >> 16)));
  return pack_pair<cutlass::half_t>(lo, hi);
}

__device__ __forceinline__ uint4 bf16_chunk_as_f16(uint4 v) {
  return make_uint4(bf16_pair_as_f16(v.x), bf16_pair_as_f16(v.y), bf16_pair_as_f16(v.z), bf16_pair_as_f16(v.w));
}

// Rows at or past `valid_rows`, and rows whose page is no page of the cache,
// are not read: zero codes of scale 0 and zero rotary channels (the result
// says whether this thread met a row of the second kind). `Paging` places
// the rows of block n (key_block_paging.h). The rotary channels go straight
// into stage `tile`, which must be free, by cp.async (committed here);
// store_tile_scaled_rows converts them for float16 queries, and the caller's
// next cp_async_wait, fence and barrier publish them with the converted stores.
// `scale_rows` is CopiedScales' buffer (unused by ShuffledScales).
template <typename Kernel_traits, typename Paging, typename Scales>
__device__ __forceinline__ bool fetch_tile_scaled_rows(const Brisk_fwd_mla_params& params,
                                                       const typename Paging::RowPages& pages, int n, int kv_head,
                                                       int valid_rows, int t, unsigned char* tile,
                                                       float* scale_rows,
                                                       StagedTileScaledRows<Kernel_traits, Scales>& staged) {
  using Element = typename Kernel_traits::Element;
  static_assert(Kernel_traits::kBlockN == kKeyBlockRows, "the paging traits place the rows of 64-key blocks");
  bool page_fault = false;
  Scales::clear(staged.scales);
#pragma unroll
  for (int pass = 0; pass < kKeyRowPasses; ++pass) {
    const ByteRowRead at = locate_byte_row<Paging>(params, pages, n, pass, kv_head, valid_rows, t);
    page_fault |= at.page_fault;
    unsigned char* rotary = tile + swizzled_chunk_offset<Kernel_traits>(key_row_of_thread(t, pass), rotary_chunk(t));
    if (at.read)
      sm90::cp_async_16(rotary, reinterpret_cast<const void*>(at.src + kTileScaledRotaryOffset + 16 * (t % 8)));
    else
      sm90::store_shared_16(rotary, make_uint4(0, 0, 0, 0));  // read by wgmma: fenced with the stores
#pragma unroll
    for (int s = 0; s < 8; ++s)
      staged.codes[pass][s] =
          at.read ? sm90::load_global_8(reinterpret_cast<const void*>(at.src + 8 * (8 * s + t % 8))) : make_uint2(0, 0);
    Scales::fetch(staged.scales, scale_rows, at, pass, t);
  }
  sm90::cp_async_commit();
  return page_fault;
}

// Two e4m3 codes times their scale, rounded once to Element (the code pair
// converts exactly to float16, then float32).
template <typename Element>
__device__ __forceinline__ uint32_t scaled_pair(uint16_t codes, float scale) {
  const uint32_t h = sm90::cvt_f16x2_e4m3x2(codes);
  return pack_pair<Element>(sm90::cvt_f32_f16(uint16_t(h & 0xffff)) * scale,
                            sm90::cvt_f32_f16(uint16_t(h >> 16)) * scale);
}

template <typename Element>
__device__ __forceinline__ uint4 scaled_chunk(uint2 codes, float scale) {
  return make_uint4(scaled_pair<Element>(uint16_t(codes.x & 0xffff), scale),
                    scaled_pair<Element>(uint16_t(codes.x >> 16), scale),
                    scaled_pair<Element>(uint16_t(codes.y & 0xffff), scale),
                    scaled_pair<Element>(uint16_t(codes.y >> 16), scale));
}

// Generic-proxy stores read by wgmma, as fp8_key_tiles.h's: fenced by the
// caller before the barrier that hands the tile over.
template <typename Kernel_traits, typename Scales>
__device__ __forceinline__ void store_tile_scaled_rows(unsigned char* tile, const float* scale_rows,
                                                       const StagedTileScaledRows<Kernel_traits, Scales>& staged,
                                                       int t) {
  using Element = typename Kernel_traits::Element;
  // This thread's copies (fetch_tile_scaled_rows) have landed; the row
  // group's scale copies are its warp's: they are read after the warp met.
  if constexpr (kRotaryConverted<Element> || Scales::kCopied) sm90::cp_async_wait<0>();
  if constexpr (Scales::kCopied) __syncwarp();
  if constexpr (kRotaryConverted<Element>) {
#pragma unroll
    for (int pass = 0; pass < kKeyRowPasses; ++pass) {
      uint4* rotary = reinterpret_cast<uint4*>(
          tile + swizzled_chunk_offset<Kernel_traits>(key_row_of_thread(t, pass), rotary_chunk(t)));
      sm90::store_shared_16(rotary, bf16_chunk_as_f16(*rotary));
    }
  }
#pragma unroll
  for (int pass = 0; pass < kKeyRowPasses; ++pass) {
    const int row = key_row_of_thread(t, pass);
    const typename Scales::Row row_scales = Scales::row(staged.scales, scale_rows, pass, t);
#pragma unroll
    for (int tile_index = 0; tile_index < 4; ++tile_index) {
      const float scale = Scales::scale(row_scales, pass, tile_index, t);
#pragma unroll
      for (int s = 2 * tile_index; s < 2 * tile_index + 2; ++s) {
        const uint4 keys = scaled_chunk<Element>(staged.codes[pass][s], scale);
        sm90::store_shared_16(tile + swizzled_chunk_offset<Kernel_traits>(row, 8 * s + t % 8), keys);
      }
    }
  }
}

// The tile-scaled rows as a converted key format for the loading roles that
// take one (converted_load_and_value_side, sparse_converted_load_and_value_side):
// the tile holds the keys themselves, so the score side needs no factor.
// `Scales` is where the scales wait (ShuffledScales, or CopiedScales with a
// row_scales buffer in the shared storage).
template <typename Kernel_traits, typename Scales = ShuffledScales>
struct TileScaledKeyRows {
  using Staged = StagedTileScaledRows<Kernel_traits, Scales>;
  template <typename Paging, typename Params, typename SharedStorage>
  __device__ __forceinline__ static bool fetch(const Params& params, const typename Paging::RowPages& pages, int n,
                                               int kv_head, int valid_rows, int t, SharedStorage& smem, int stage,
                                               Staged& staged) {
    return fetch_tile_scaled_rows<Kernel_traits, Paging, Scales>(params, pages, n, kv_head, valid_rows, t,
                                                                 smem.k[stage], Scales::rows(smem), staged);
  }
  template <typename SharedStorage>
  __device__ __forceinline__ static void store(SharedStorage& smem, int stage, const Staged& staged, int t) {
    store_tile_scaled_rows<Kernel_traits, Scales>(smem.k[stage], Scales::rows(smem), staged, t);
  }
};

}  // namespace brisk
