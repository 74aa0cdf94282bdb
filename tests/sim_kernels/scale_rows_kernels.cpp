// Test kernel of the tile-scaled rows' scale buffer (CopiedScales in
// attention/key_sources/tile_scaled_key_tiles.h), as the sparse walk's
// loader uses it: the 128 threads of one loading warpgroup fetch one block
// of 64 tile-scaled rows (the slots a list names, -1 skipped) and store it
// converted into a bfloat16 key tile, every thread then copying its own
// chunks of the tile out unswizzled (out: 64 rows x 576 bfloat16).
//
// The buffer's scale slots start as NaN. The planted fault reads each
// thread's 16 scales from the buffer right after the fetch, before the
// copies' wait (scales_out: 64 rows x 4 floats as thread t%8 == 0 of each
// row group reads them): the simulator lands a copy only at its wait, so the
// read sees the NaNs, as it may on hardware. The correct variant is the
// format's own store.
#include <cmath>
#include <cstdint>

#include <brisk_sim/runtime_api.h>

#include "attention/key_sources/selected_rows.h"
#include "attention/key_sources/tile_scaled_key_tiles.h"
#include "brisk_mla/platform/sm90_primitives.h"
#include "launch_helpers.h"

namespace sim_selftest {

using ScaleRowsTraits = Brisk_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>;
using ScaleRowsFormat = brisk::TileScaledKeyRows<ScaleRowsTraits, brisk::CopiedScales>;

struct ScaleRowsStorage {
  alignas(1024) unsigned char k[1][ScaleRowsTraits::kTileBytes];  // one 64 x 576 bfloat16 key stage
  float row_scales[ScaleRowsTraits::kBlockN][4];                  // [64 rows][4 tiles]
};

struct ScaleRowsParams {
  Brisk_fwd_mla_params rows;  // k_ptr at the 656-byte rows, one row per page
  const int* slots;           // [64]: the block's rows, -1 skipped
  uint4* out;                 // [64][72] chunks of 8 bfloat16
  float* scales_out;          // [64][4]
  int read_before_wait;
};

__global__ void scale_rows_kernel(ScaleRowsParams p) {
  auto& smem = *static_cast<ScaleRowsStorage*>(brisk::sm90::dynamic_shared_memory());
  const int t = threadIdx.x;
  for (int i = t; i < ScaleRowsTraits::kBlockN * 4; i += blockDim.x) smem.row_scales[i / 4][i % 4] = NAN;
  __syncthreads();
  brisk::SelectedRows::RowSlots slots;
  for (int pass = 0; pass < brisk::kKeyRowPasses; ++pass) slots.slot[pass] = p.slots[brisk::key_row_of_thread(t, pass)];
  ScaleRowsFormat::Staged staged;
  ScaleRowsFormat::fetch<brisk::SelectedRowsUnreadWhenSkipped>(p.rows, slots, 0, 0, brisk::kKeyBlockRows, t, smem, 0,
                                                               staged);
  if (p.read_before_wait) {
    for (int pass = 0; pass < brisk::kKeyRowPasses; ++pass) {
      const brisk::CopiedScales::Row scales = brisk::CopiedScales::row(staged.scales, &smem.row_scales[0][0], pass, t);
      for (int tile = 0; tile < 4; ++tile)
        if (t % 8 == 0)
          p.scales_out[4 * brisk::key_row_of_thread(t, pass) + tile] = brisk::CopiedScales::scale(scales, pass, tile, t);
    }
    brisk::sm90::cp_async_wait<0>();
    return;
  }
  ScaleRowsFormat::store(smem, 0, staged, t);
  __syncthreads();
  for (int pass = 0; pass < brisk::kKeyRowPasses; ++pass) {
    const int row = brisk::key_row_of_thread(t, pass);
    for (int s = 0; s < 9; ++s) {
      const int chunk = 8 * s + t % 8;
      p.out[72 * row + chunk] =
          *reinterpret_cast<const uint4*>(smem.k[0] + brisk::swizzled_chunk_offset<ScaleRowsTraits>(row, chunk));
    }
  }
}

int scale_rows(const uint8_t* rows, size_t num_rows, const int* slots, uint16_t* out, float* scales_out,
               bool read_before_wait) {
  brisk_sim::set_launch_memory({{rows, num_rows * brisk::kTileScaledRowBytes},
                                {slots, 64 * sizeof(int)},
                                {out, 64 * 576 * sizeof(uint16_t)},
                                {scales_out, 64 * 4 * sizeof(float)}});
  ScaleRowsParams p{};
  p.rows.k_ptr = const_cast<uint8_t*>(rows);
  p.rows.k_batch_stride = p.rows.k_row_stride = p.rows.k_head_stride = brisk::kTileScaledRowBytes;
  p.rows.num_blocks = int(num_rows);
  p.slots = slots;
  p.out = reinterpret_cast<uint4*>(out);
  p.scales_out = scales_out;
  p.read_before_wait = read_before_wait;
  constexpr size_t shared_bytes = sizeof(ScaleRowsStorage);
  int error = cudaFuncSetAttribute(scale_rows_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, int(shared_bytes));
  if (error == 0) error = launch(scale_rows_kernel, {1, 1, 1}, {128, 1, 1}, shared_bytes, p);
  brisk_sim::set_launch_memory({});
  return error;
}

}  // namespace sim_selftest
