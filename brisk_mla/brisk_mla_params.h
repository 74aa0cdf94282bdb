// Records handed by value to the kernels, and the constants they share with
// the host. One declaration serves host and device code of both builds.
#pragma once

#include <cstddef>
#include <cstdint>

// Words per row of the tile-scheduler metadata; words 0..4 are
// begin_idx, begin_seqlen, end_idx, end_seqlen, begin_n_split_idx.
constexpr int TileSchedulerMetaDataSize = 8;
// Exclusive bound of the batch size; the scheduling kernel's two shared
// tables have this many int32 entries.
constexpr int MaxBatchSize = 4096;

struct Mla_metadata_params {
  int* __restrict__ seqlens_k_ptr;                // key count per sequence, batch_size entries
  int* __restrict__ tile_scheduler_metadata_ptr;  // num_sm_parts rows of 8 words
  int* __restrict__ num_splits_ptr;               // split prefix, batch_size + 1 entries
  int batch_size;
  int block_size_n;               // keys per block
  int fixed_overhead_num_blocks;  // cost of every piece on top of its blocks
  int num_sm_parts;               // schedule rows
};

static_assert(sizeof(Mla_metadata_params) == 40, "three addresses and four int32 fields");
static_assert(offsetof(Mla_metadata_params, batch_size) == 24);
static_assert(offsetof(Mla_metadata_params, num_sm_parts) == 36);
