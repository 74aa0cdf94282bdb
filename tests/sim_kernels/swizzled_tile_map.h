// The tensor map of the cluster test kernels: a row-major bfloat16 matrix of
// `columns` x `rows` elements copied in boxes of 64 x 64 with the 128-byte
// swizzle, the layout of one slab of a key tile.
#pragma once

#include <cstdint>

#include "platform/tensor_map.h"

inline bool encode_swizzled_bf16_tiles(CUtensorMap* map, const void* source, uint64_t columns, uint64_t rows) {
  const uint64_t dims[2] = {columns, rows};
  const uint64_t strides[1] = {columns * 2};
  const uint32_t box[2] = {64, 64}, element_strides[2] = {1, 1};
  return brisk::platform::encode_tensor_map_tiled(map, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 2, source, dims, strides, box,
                                                  element_strides, CU_TENSOR_MAP_INTERLEAVE_NONE,
                                                  CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_NONE,
                                                  CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) == CUDA_SUCCESS;
}
