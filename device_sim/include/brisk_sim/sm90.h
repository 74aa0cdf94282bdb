// Simulated sm_90 features without a CUDA builtin: 16-byte asynchronous
// copies, warpgroup MMA with shared-memory descriptors and its fences, the
// async-proxy fence, mbarriers and the tensor memory accelerator's bulk
// copies. Kernels reach them through the seam
// (brisk_mla/platform/sm90_primitives.h), never directly.
#pragma once

#include <cstdint>

namespace brisk_sim {

// ---- asynchronous copies (PTX cp.async, cp.async.commit_group, cp.async.wait_group)
void cp_async_16(void* shared_destination, const void* global_source);
void cp_async_commit();
void cp_async_wait(int pending_groups);

// ---- async proxy (PTX fence.proxy.async.shared::cta)
void fence_proxy_async();
// A 16-byte generic-proxy store to shared memory (st.shared.v4), recorded
// so that a wgmma reading it without the writer's fence is reported.
void store_shared_16(void* shared_destination, const void* value);

// ---- warpgroup MMA (PTX wgmma.fence, wgmma.mma_async, wgmma.commit_group, wgmma.wait_group)
enum class OperandMajor { k = 0, mn = 1 };
enum class MmaElement { bf16, f16 };

void wgmma_fence();
void wgmma_commit();
void wgmma_wait(int pending_groups);
// m64nNk16 with float accumulators; `d` is the thread's N/2 accumulator
// registers, `a` (register variant) its four A-fragment registers.
void wgmma_ss(MmaElement element, int n, OperandMajor major_a, OperandMajor major_b, uint64_t desc_a,
              uint64_t desc_b, float* d, bool accumulate);
void wgmma_rs(MmaElement element, int n, OperandMajor major_b, const uint32_t* a, uint64_t desc_b,
              float* d, bool accumulate);

// ---- mbarriers in shared memory (PTX mbarrier.init, .arrive, .arrive.expect_tx, .try_wait.parity)
void mbarrier_init(uint64_t* barrier, uint32_t expected_arrivals);
void mbarrier_arrive(uint64_t* barrier);
void mbarrier_arrive_expect_tx(uint64_t* barrier, uint32_t transaction_bytes);
// mbarrier.arrive.release.cluster.shared::cluster: an arrival on the
// mbarrier at a shared::cluster address (mapa_shared_cluster), in the
// executing CTA or a peer of its cluster.
void mbarrier_arrive_shared_cluster(uint32_t cluster_address);
// Returns once the phase of parity `parity` has completed (the hardware's
// try_wait, retried until it succeeds).
void mbarrier_try_wait_parity(uint64_t* barrier, uint32_t parity);

// ---- bulk copies (PTX cp.async.bulk.tensor global -> shared, tile mode,
// completing on an mbarrier; cp.async.bulk shared -> global with its bulk
// async-groups). `tensor_map` is a CUtensorMap encoded by
// cuTensorMapEncodeTiled (brisk_sim/tensor_map.h); `coordinates` has one
// entry per dimension of it, innermost first.
void cp_async_bulk_tensor_global_to_shared(void* shared_destination, const void* tensor_map,
                                           uint64_t* barrier, const int32_t* coordinates, int rank);
// .multicast::cluster: the box lands at the same shared offset in every CTA
// of the cluster whose rank is set in `cta_mask`, each completing on its own
// mbarrier at the offset of `barrier`.
void cp_async_bulk_tensor_global_to_shared_multicast(void* shared_destination, const void* tensor_map,
                                                     uint64_t* barrier, const int32_t* coordinates, int rank,
                                                     uint16_t cta_mask);
void cp_async_bulk_shared_to_global(void* global_destination, const void* shared_source, uint32_t bytes);
void cp_async_bulk_commit_group();
// wait_group.read N: the sources of all but the N most recent groups have
// been read; wait_group N: their writes to global memory are done too.
void cp_async_bulk_wait_group_read(int pending_groups);
void cp_async_bulk_wait_group(int pending_groups);

// ---- thread-block clusters (PTX %cluster_ctarank, %cluster_nctarank,
// barrier.cluster.arrive / .wait, mapa.shared::cluster, ld/st.shared::cluster)
uint32_t cluster_ctarank();
uint32_t cluster_nctarank();
void barrier_cluster_arrive();
void barrier_cluster_wait();
// A shared::cluster address: `shared_address` (of the executing CTA's
// window) in the CTA of cluster rank `rank`.
uint32_t mapa_shared_cluster(uint32_t shared_address, uint32_t rank);
uint32_t ld_shared_cluster_u32(uint32_t cluster_address);
void st_shared_cluster_u32(uint32_t cluster_address, uint32_t value);

// ---- register reallocation (PTX setmaxnreg.inc / .dec.sync.aligned.u32)
void setmaxnreg(bool increase, uint32_t count);

// ---- programmatic dependent launch (PTX griddepcontrol.launch_dependents / .wait)
void griddepcontrol_launch_dependents();
void griddepcontrol_wait();

// ---- the hardware rules as data, for the simulator and for its tests

// Address of a pointer into the block's dynamic shared memory, in the shared
// window that descriptors address (the dynamic area starts after the
// kernel's static shared memory, at 0 when it has none).
uint32_t shared_address(const void* pointer);

struct SmemDescriptor {
  uint32_t start_address;        // bytes
  uint32_t leading_byte_offset;  // bytes
  uint32_t stride_byte_offset;   // bytes
  uint32_t base_offset;
  int swizzle_bytes;             // 0 (none), 32, 64 or 128
};
SmemDescriptor decode_smem_descriptor(uint64_t descriptor);

// Shared address of element (mn, k) of an operand tile read through
// `descriptor`; mn is the row (A: M, B: N) and k the column along K.
uint32_t operand_element_address(uint64_t descriptor, OperandMajor major, int mn, int k,
                                 int element_bytes);

struct MatrixCoordinate {
  int row;
  int col;
};
// Element held by accumulator register `reg` of thread `thread` (0..127) of
// the warpgroup in an m64nN float accumulator tile.
MatrixCoordinate accumulator_coordinate(int thread, int reg);
// Element held by 16-bit value `value` (0..7; register value / 2, low half
// first) of the A fragment of thread `thread` in an m64k16 tile.
MatrixCoordinate a_fragment_coordinate(int thread, int value);

}  // namespace brisk_sim
