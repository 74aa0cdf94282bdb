// The attention path as templates: the split-KV attention kernel (its phases
// live in attention_*.h), the combine kernel that merges split sequences, and
// the launch layer that queues both.
#pragma once

#include <cmath>
#include <cstdint>

#include "attention/attention_kernel.h"
#include "attention/kernel_traits.h"
#include "brisk_mla_params.h"
#include "platform/failure_reporting.h"

namespace brisk {

template <typename Element>
using MlaKernelTraits = Brisk_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;

template <typename Element, bool Is_causal, typename Paging = OnePagePerBlock>
constexpr auto attention_kernel = &brisk_fwd_splitkv_mla_kernel<MlaKernelTraits<Element>, Is_causal,
                                                                SharedStorageMLA<MlaKernelTraits<Element>>, Paging>;

static_assert(sizeof(SharedStorageMLA<MlaKernelTraits<cutlass::bfloat16_t>>) == 230400);
static_assert(offsetof(SharedStorageMLA<MlaKernelTraits<cutlass::bfloat16_t>>, k) == 73728);
static_assert(offsetof(SharedStorageMLA<MlaKernelTraits<cutlass::bfloat16_t>>, p) == 221184);
static_assert(offsetof(SharedStorageMLA<MlaKernelTraits<cutlass::bfloat16_t>>, rescale) == 229376);

// Merges the partial results of split sequences: one CTA of 128 threads per
// (sequence, head, row); thread t owns channels 4t..4t+3. Warp 0 forms the
// row's log-sum-exp from the pieces' and the weights exp(piece lse - lse);
// all threads then sum the weighted partial rows in piece order. The CTAs of
// unsplit sequences leave after reading the two split counts. Twelve CTAs
// per SM hold the registers to 40 per thread, so that a grid of mostly
// leaving CTAs drains in few waves.
//
// The combine is launched as a programmatic dependent of the attention
// grid: it may begin while the attention tail still runs, so everything
// the attention grid writes (the partials, the output and log-sum-exp rows)
// is touched only after PrimaryGrid::wait(). The split counts before it are
// the schedule's, written before the attention grid began.
constexpr int kCombineThreads = 128;

// griddepcontrol.wait: the attention grid has completed and its writes are
// visible (at once in a launch without the dependency attribute).
struct AfterPrimaryGrid {
  __device__ __forceinline__ static void wait() { sm90::griddepcontrol_wait(); }
};

template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits,
          typename PrimaryGrid = AfterPrimaryGrid>
__global__ void __launch_bounds__(kCombineThreads, 12)
    brisk_fwd_splitkv_mla_combine_kernel(__grid_constant__ const Brisk_fwd_mla_params params) {
  static_assert(kMaxSplits % 32 == 0 && kMaxSplits <= 160, "whole lanes of log-sum-exp values");
  static_assert(kHeadDimV == 4 * 128, "four channels per thread");
  constexpr int kLsePerLane = kMaxSplits / 32;
  struct alignas(16) SplitWeights {
    ElementAccum of_piece[kMaxSplits];  // exp(piece lse - combined lse)
  };
  __shared__ SplitWeights weights_shared;
  ElementAccum* split_weights = weights_shared.of_piece;

  const int t = threadIdx.x;
  const int rows_per_sequence = params.num_heads * params.seqlen_q;
  const int batch = blockIdx.x / rows_per_sequence;
  const int head_row = blockIdx.x - batch * rows_per_sequence;
  const int head = head_row / params.seqlen_q;
  const int row = head_row - head * params.seqlen_q;
  const int split_start = sm90::load_global(params.num_splits_ptr + batch);
  const int split_end = sm90::load_global(params.num_splits_ptr + batch + 1);
  const int actual_num_splits = split_end - split_start;
  if (actual_num_splits == 1) return;  // the attention kernel wrote this row
  PrimaryGrid::wait();
  // This thread's four channels of the output row.
  const auto output = [&] {
    return static_cast<Element*>(params.o_ptr) + index_t(batch) * params.o_batch_stride +
           index_t(head) * params.o_head_stride + index_t(row) * params.o_row_stride + 4 * t;
  };
  BRISK_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
  if (split_end > params.num_split_slots) {  // pieces the accumulators could not hold were not written
    const uint32_t nan_pair = pack_pair<Element>(NAN, NAN);
    sm90::store_global(reinterpret_cast<uint2*>(output()), make_uint2(nan_pair, nan_pair));
    if (t == 0) sm90::store_global(params.softmax_lse_ptr + blockIdx.x, float(NAN));
    return;
  }

  // Accumulator offsets in 64 bits: a large batch of several query rows
  // passes 2^31 elements.
  const index_t first_piece = index_t(rows_per_sequence) * split_start + head_row;
  const index_t piece_step = rows_per_sequence;

  const int warp = __shfl_sync(kFullWarpMask, t / 32, 0);
  if (warp == 0) {
    const int lane = t % 32;
    ElementAccum lse[kLsePerLane];
    for (int k = 0; k < kLsePerLane; ++k) {
      const int piece = lane + 32 * k;
      lse[k] = piece < actual_num_splits
                   ? sm90::load_global(params.softmax_lse_accum_ptr + (first_piece + piece_step * piece))
                   : -INFINITY;
    }
    ElementAccum max_lse = -INFINITY;
    for (int k = 0; k < kLsePerLane; ++k) max_lse = fmaxf(max_lse, lse[k]);
    for (int offset = 16; offset >= 1; offset /= 2)
      max_lse = fmaxf(max_lse, __shfl_xor_sync(kFullWarpMask, max_lse, offset));
    if (max_lse == -INFINITY) max_lse = 0.f;  // no piece has weight
    ElementAccum sum = 0.f;
    for (int k = 0; k < kLsePerLane; ++k) sum += expf(lse[k] - max_lse);
    for (int offset = 16; offset >= 1; offset /= 2) sum += __shfl_xor_sync(kFullWarpMask, sum, offset);
    // A piece with an index fault has NaN results, which stay NaN here.
    const ElementAccum combined_lse = sum == 0.f ? INFINITY : logf(sum) + max_lse;
    if (lane == 0) sm90::store_global(params.softmax_lse_ptr + blockIdx.x, combined_lse);
    for (int k = 0; k < kLsePerLane; ++k) {
      const int piece = lane + 32 * k;
      if (piece < actual_num_splits) split_weights[piece] = expf(lse[k] - combined_lse);
    }
  }
  __syncthreads();

  const ElementAccum* piece_rows = params.o_accum_ptr + first_piece * kHeadDimV + 4 * t;
  const index_t row_step = piece_step * kHeadDimV;
  ElementAccum acc[4] = {0.f, 0.f, 0.f, 0.f};
  int piece = 0;
#pragma unroll 1  // four loads in flight are enough; more unrolling only costs registers
  for (; piece + 4 <= actual_num_splits; piece += 4) {
    float4 values[4];
    for (int i = 0; i < 4; ++i)
      values[i] = sm90::load_global(reinterpret_cast<const float4*>(piece_rows + row_step * (piece + i)));
    const float4 weights = *reinterpret_cast<const float4*>(split_weights + piece);
    const ElementAccum w[4] = {weights.x, weights.y, weights.z, weights.w};
    for (int i = 0; i < 4; ++i) {
      acc[0] = fmaf(w[i], values[i].x, acc[0]);
      acc[1] = fmaf(w[i], values[i].y, acc[1]);
      acc[2] = fmaf(w[i], values[i].z, acc[2]);
      acc[3] = fmaf(w[i], values[i].w, acc[3]);
    }
  }
#pragma unroll 1
  for (; piece < actual_num_splits; ++piece) {
    const float4 value = sm90::load_global(reinterpret_cast<const float4*>(piece_rows + row_step * piece));
    const ElementAccum w = split_weights[piece];
    acc[0] = fmaf(w, value.x, acc[0]);
    acc[1] = fmaf(w, value.y, acc[1]);
    acc[2] = fmaf(w, value.z, acc[2]);
    acc[3] = fmaf(w, value.w, acc[3]);
  }

  sm90::store_global(reinterpret_cast<uint2*>(output()),
                     make_uint2(pack_pair<Element>(acc[0], acc[1]), pack_pair<Element>(acc[2], acc[3])));
}

}  // namespace brisk

// ---------------------------------------------------------------------------
// Launch layer. Preconditions stop the process with the system's assertion
// message; runtime failures with its CUDA error message.

// The combine is a programmatic dependent of the attention grid launched
// just before it on the stream (CUDA C++ Programming Guide, "Programmatic
// Dependent Launch and Synchronization"): its launch and its CTAs of unsplit
// rows overlap the attention tail, and its wait orders the partials. An
// attention grid that never executes griddepcontrol.launch_dependents lets
// it begin at its completion, as a plain launch would.
template <typename Element, int kMaxSplits, typename PrimaryGrid = brisk::AfterPrimaryGrid>
void launch_combine(Brisk_fwd_mla_params& params, cudaStream_t stream) {
  auto kernel = &brisk::brisk_fwd_splitkv_mla_combine_kernel<Element, float, long, 512, kMaxSplits, PrimaryGrid>;
  cudaLaunchAttribute dependent{};
  dependent.id = cudaLaunchAttributeProgrammaticStreamSerialization;
  dependent.val.programmaticStreamSerializationAllowed = 1;
  // Positional: in the simulated build gridDim and blockDim are the kernel language's names.
  cudaLaunchConfig_t config{dim3(params.batch_size * params.num_heads * params.seqlen_q, 1, 1),
                            dim3(brisk::kCombineThreads, 1, 1), 0, stream, &dependent, 1};
  cudaLaunchKernelEx(&config, kernel, static_cast<const Brisk_fwd_mla_params&>(params));
}

// The pieces one sequence may have: num_sm_parts under a default schedule;
// with more slots than that schedule needs (a batch-invariant schedule's
// workspace), all the slots but one for each other sequence, up to the
// largest combine (a sequence of more pieces trips its device assertion).
inline int max_pieces_per_sequence(const Brisk_fwd_mla_params& params) {
  const int default_slots = params.batch_size + params.num_sm_parts;
  if (params.num_split_slots <= default_slots) return params.num_sm_parts;
  const int by_slots = params.num_split_slots - params.batch_size + 1;
  return by_slots < 160 ? by_slots : (params.num_sm_parts > 160 ? params.num_sm_parts : 160);
}

// The combine of split sequences, sized by the pieces one sequence may have.
template <typename Element>
void run_split_combine(Brisk_fwd_mla_params& params, cudaStream_t stream) {
  const int max_pieces = max_pieces_per_sequence(params);
  if (max_pieces <= 32) {
    launch_combine<Element, 32>(params, stream);
  } else if (max_pieces <= 64) {
    launch_combine<Element, 64>(params, stream);
  } else if (max_pieces <= 96) {
    launch_combine<Element, 96>(params, stream);
  } else if (max_pieces <= 128) {
    launch_combine<Element, 128>(params, stream);
  } else if (max_pieces <= 160) {
    launch_combine<Element, 160>(params, stream);
  } else {
    BRISK_HOST_ASSERT(false);
  }
  BRISK_CUDA_CHECK(cudaGetLastError());
}

// An attention kernel over (query block, key/value head, partition), one CTA
// of two warpgroups per SM with all of `SharedStorage` as dynamic shared
// memory; `params` is the kernel's own record.
template <typename Kernel_traits, typename SharedStorage, typename Kernel, typename Params>
void launch_attention_grid(Kernel kernel, Params& params, cudaStream_t stream) {
  const int num_query_blocks = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  constexpr int kSharedBytes = sizeof(SharedStorage);
  BRISK_CUDA_CHECK(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSharedBytes));
  void* args[] = {&params};
  cudaLaunchKernel(kernel, dim3(num_query_blocks, params.num_heads, params.num_sm_parts),
                   dim3(Kernel_traits::kNThreads, 1, 1), args, kSharedBytes, stream);
  BRISK_CUDA_CHECK(cudaGetLastError());
}

template <typename Kernel_traits, typename SharedStorage, typename Paging>
void launch_attention_kernel(Brisk_fwd_mla_params& params, cudaStream_t stream) {
  auto kernel = params.is_causal ? &brisk::brisk_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage, Paging>
                                 : &brisk::brisk_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage, Paging>;
  launch_attention_grid<Kernel_traits, SharedStorage>(kernel, params, stream);
}

// Pages of exactly one key block (64 keys).
template <typename Kernel_traits, typename SharedStorage>
void run_brisk_splitkv_fwd_mla(Brisk_fwd_mla_params& params, cudaStream_t stream) {
  using Element = typename Kernel_traits::Element;
  BRISK_HOST_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
  launch_attention_kernel<Kernel_traits, SharedStorage, brisk::OnePagePerBlock>(params, stream);
  run_split_combine<Element>(params, stream);
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Brisk_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(Headdim == 576, "the kernels are built for 576 query/key channels");
  BRISK_HOST_ASSERT(params.d_v == 512);
  BRISK_HOST_ASSERT(params.k_ptr == params.v_ptr);  // values are read through the key cache
  using Kernel_traits = Brisk_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  run_brisk_splitkv_fwd_mla<Kernel_traits, brisk::SharedStorageMLA<Kernel_traits>>(params, stream);
}

// Pages of any supported size (a power of two, 1..256 keys), rows gathered
// one by one; the 64-key blocks, their schedule and the combine are those of
// run_mha_fwd_splitkv_mla.
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_gathered(Brisk_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(Headdim == 576, "the kernels are built for 576 query/key channels");
  BRISK_HOST_ASSERT(params.d_v == 512 && params.k_ptr == params.v_ptr);  // the ext operator refuses both before
  BRISK_HOST_ASSERT(brisk::is_supported_page_size(params.page_block_size) &&
                    params.page_block_size == 1 << params.page_block_shift);
  using Kernel_traits = Brisk_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  launch_attention_kernel<Kernel_traits, brisk::SharedStorageMLA<Kernel_traits>, brisk::RowGatheredPages>(params,
                                                                                                       stream);
  run_split_combine<T>(params, stream);
}
