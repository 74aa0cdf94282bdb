// platform/: everything that differs between the GPU build and the
// simulated build, and nothing else. Kernels see device_runtime.h (the CUDA
// runtime or the simulator's) and this seam; host operators see
// host_platform.h (device tensors, properties, guard, stream, launch
// memory) and failure_reporting.h (the system's failure messages, with
// source_location.h's file names); smem_descriptor.h builds the MMA's
// shared-memory descriptors in both builds.
//
// The seam: sm_90 features that CUDA C++ has no builtin for, one name each,
// implemented by CuTe's SM90 atoms and PTX in the GPU build and by the device
// simulator in the simulated build. Kernels call only these.
//
//   cp_async_16 / cp_async_commit / cp_async_wait<N>   16-byte global->shared copies
//   named_barrier_sync / named_barrier_arrive          bar.sync / bar.arrive id, threads
//   block_sync_divergent                               barrier.sync 0 (non-aligned __syncthreads)
//   warpgroup_fence / warpgroup_commit / warpgroup_wait<N>
//   fence_async_proxy                                  generic writes -> wgmma reads
//   store_shared_16                                    16-byte store into a tile wgmma reads
//   mma_64x64x16_ss<T, MajorA, MajorB>                 D(64x64) (+)= A(smem) B(smem)
//   mma_64x256x16_rs<T, MajorB>                        D(64x256) (+)= A(registers) B(smem)
//   dynamic_shared_memory, shared_address              the block's dynamic smem, its shared-window address
//   load_global_8                                      8-byte global load (ld.global.v2.b32)
//   load_global<T> / store_global<T>                   plain global load / store of a 1..16-byte T
//                                                      (ld/st.global, .v2/.v4 for vector T)
//   convert_e4m3x2<T>                                  two e4m3 codes -> two T, exactly
//   ex2_approx_ftz_f32                                 ex2.approx.ftz.f32: 2^x, subnormals flushed to zero
//   mbarrier_init / mbarrier_arrive                    mbarrier.init / mbarrier.arrive
//   mbarrier_arrive_expect_tx                          mbarrier.arrive.expect_tx (bytes the phase awaits)
//   mbarrier_try_wait_parity                           mbarrier.try_wait.parity, retried until the phase completes
//   mbarrier_arrive_cluster                            mapa + mbarrier.arrive.release.cluster.shared::cluster:
//                                                      an arrival on the mbarrier at the same offset in CTA rank r
//   cp_async_bulk_tensor_global_to_shared              cp.async.bulk.tensor (tile) -> shared, complete_tx on an mbarrier
//   cp_async_bulk_tensor_global_to_shared_multicast    the same, .multicast::cluster to the CTAs of a mask
//   cp_async_bulk_shared_to_global                     cp.async.bulk shared -> global (bulk async-group)
//   cp_async_bulk_commit_group                         cp.async.bulk.commit_group
//   cp_async_bulk_wait_group_read<N> / _wait_group<N>  cp.async.bulk.wait_group.read N / wait_group N
//   cluster_ctarank                                    %cluster_ctarank
//   cluster_arrive / cluster_wait / cluster_sync       barrier.cluster.arrive / .wait (cluster.sync())
//   mapa_shared_cluster                                mapa.shared::cluster: an address in a peer CTA
//   ld_shared_cluster_u32 / st_shared_cluster_u32      ld / st.shared::cluster.u32
//   setmaxnreg_inc<N> / setmaxnreg_dec<N>              setmaxnreg.inc / .dec: the warpgroup's registers per thread
//   griddepcontrol_launch_dependents                   griddepcontrol.launch_dependents: the dependent grid may begin
//   griddepcontrol_wait                                griddepcontrol.wait: the primary grid complete and visible
//
// fence_async_proxy (fence.proxy.async.shared::cta) also orders generic
// writes before a bulk copy reads them. Tensor maps are encoded on the host
// (platform/tensor_map.h) and reach kernels by value.
//
// T is cutlass::bfloat16_t or cutlass::half_t; accumulators are float.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <cutlass/numeric_types.h>

#include "platform/device_runtime.h"
#include "platform/smem_descriptor.h"

#if defined(BRISK_SIMULATED)
#include <brisk_sim/fp8.h>
#include <brisk_sim/global_access.h>
#include <brisk_sim/sm90.h>
#include <brisk_sim/tensor_map.h>
#else
#include <cuda.h>
#include <cute/arch/copy_sm80.hpp>
#include <cute/arch/cluster_sm90.hpp>
#include <cute/arch/copy_sm90_tma.hpp>
#include <cute/arch/mma_sm90_gmma.hpp>
#include <cutlass/arch/barrier.h>
#include <cutlass/arch/reg_reconfig.h>
#endif

namespace brisk::sm90 {

template <typename T>
constexpr bool is_mma_element_v =
    std::is_same_v<T, cutlass::bfloat16_t> || std::is_same_v<T, cutlass::half_t>;

#if defined(BRISK_SIMULATED)

inline void* dynamic_shared_memory() { return brisk_sim::dynamic_shared_memory(); }
inline uint32_t shared_address(const void* p) { return brisk_sim::shared_address(p); }

inline void cp_async_16(void* smem, const void* gmem) { brisk_sim::cp_async_16(smem, gmem); }
inline void cp_async_commit() { brisk_sim::cp_async_commit(); }
template <int N>
inline void cp_async_wait() { brisk_sim::cp_async_wait(N); }

// Barrier calls carry their caller's source location: the simulator holds
// the aligned forms to one code site.
using CodeSite = brisk_sim::CodeSite;
inline void named_barrier_sync(int id, int threads, CodeSite site = CodeSite::current()) {
  brisk_sim::named_barrier_sync(id, threads, brisk_sim::BarrierForm::aligned, site);
}
inline void named_barrier_arrive(int id, int threads, CodeSite site = CodeSite::current()) {
  brisk_sim::named_barrier_arrive(id, threads, brisk_sim::BarrierForm::aligned, site);
}
inline void block_sync_divergent(CodeSite site = CodeSite::current()) {
  brisk_sim::block_sync(brisk_sim::BarrierForm::unaligned, site);
}

inline void warpgroup_fence() { brisk_sim::wgmma_fence(); }
inline void warpgroup_commit() { brisk_sim::wgmma_commit(); }
template <int N>
inline void warpgroup_wait() { brisk_sim::wgmma_wait(N); }
inline void fence_async_proxy() { brisk_sim::fence_proxy_async(); }
inline void store_shared_16(void* smem, uint4 value) { brisk_sim::store_shared_16(smem, &value); }

inline uint2 load_global_8(const void* gmem) {
  const brisk_sim::Bytes8 bytes = brisk_sim::load_global_8(gmem);
  return make_uint2(bytes.x, bytes.y);
}
// Checked against the launch's tensors for bounds and natural alignment.
template <typename T>
inline T load_global(const T* gmem) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  brisk_sim::load_global(&value, gmem, sizeof(T));
  return value;
}
template <typename T>
inline void store_global(T* gmem, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  brisk_sim::store_global(gmem, &value, sizeof(T));
}
inline uint32_t cvt_f16x2_e4m3x2(uint16_t pair) { return brisk_sim::cvt_f16x2_e4m3x2(pair); }
inline float cvt_f32_f16(uint16_t h) { return brisk_sim::cvt_f32_f16(h); }
inline uint32_t cvt_bf16x2_f32(float hi, float lo) { return brisk_sim::cvt_rn_bf16x2_f32(hi, lo); }
// ex2.approx.ftz.f32 as the PTX ISA defines it: a subnormal input reads as
// zero (2^0 = 1), a subnormal result is written as +0; -inf gives +0, +inf
// +inf, NaN NaN. The hardware's result lies within 2^-22 of 2^x (relative;
// the CUDA guide's 2 ulp for exp2f, which compiles to it). On the GPU both
// are the same MUFU.EX2 for a normal result, so here both are the same host
// exp2f (within 1 ulp, inside that bound): a kernel on either gives the
// other's bits.
inline float ex2_approx_ftz_f32(float x) {
  if (std::fpclassify(x) == FP_SUBNORMAL) x = 0.f;
  const float y = std::exp2f(x);
  return std::fpclassify(y) == FP_SUBNORMAL ? 0.f : y;
}

inline void mbarrier_init(uint64_t* barrier, uint32_t arrivals) { brisk_sim::mbarrier_init(barrier, arrivals); }
inline void mbarrier_arrive(uint64_t* barrier) { brisk_sim::mbarrier_arrive(barrier); }
inline void mbarrier_arrive_expect_tx(uint64_t* barrier, uint32_t bytes) {
  brisk_sim::mbarrier_arrive_expect_tx(barrier, bytes);
}
inline void mbarrier_try_wait_parity(uint64_t* barrier, uint32_t parity) {
  brisk_sim::mbarrier_try_wait_parity(barrier, parity);
}
inline void mbarrier_arrive_cluster(uint64_t* barrier, uint32_t cta_rank) {
  brisk_sim::mbarrier_arrive_shared_cluster(brisk_sim::mapa_shared_cluster(brisk_sim::shared_address(barrier), cta_rank));
}
// `coordinates`: one int32_t per dimension of the map, innermost first.
template <typename... Coordinates>
inline void cp_async_bulk_tensor_global_to_shared(void* smem, const CUtensorMap* map, uint64_t* barrier,
                                                  Coordinates... coordinates) {
  static_assert(sizeof...(Coordinates) >= 1 && sizeof...(Coordinates) <= 5, "tensor maps have rank 1..5");
  const int32_t c[] = {int32_t(coordinates)...};
  brisk_sim::cp_async_bulk_tensor_global_to_shared(smem, map, barrier, c, int(sizeof...(Coordinates)));
}
template <typename... Coordinates>
inline void cp_async_bulk_tensor_global_to_shared_multicast(void* smem, const CUtensorMap* map, uint64_t* barrier,
                                                            uint16_t cta_mask, Coordinates... coordinates) {
  static_assert(sizeof...(Coordinates) >= 1 && sizeof...(Coordinates) <= 5, "tensor maps have rank 1..5");
  const int32_t c[] = {int32_t(coordinates)...};
  brisk_sim::cp_async_bulk_tensor_global_to_shared_multicast(smem, map, barrier, c, int(sizeof...(Coordinates)),
                                                             cta_mask);
}
inline uint32_t cluster_ctarank() { return brisk_sim::cluster_ctarank(); }
inline void cluster_arrive() { brisk_sim::barrier_cluster_arrive(); }
inline void cluster_wait() { brisk_sim::barrier_cluster_wait(); }
inline void cluster_sync() {
  brisk_sim::barrier_cluster_arrive();
  brisk_sim::barrier_cluster_wait();
}
inline uint32_t mapa_shared_cluster(uint32_t shared_address, uint32_t rank) {
  return brisk_sim::mapa_shared_cluster(shared_address, rank);
}
inline uint32_t ld_shared_cluster_u32(uint32_t address) { return brisk_sim::ld_shared_cluster_u32(address); }
inline void st_shared_cluster_u32(uint32_t address, uint32_t value) {
  brisk_sim::st_shared_cluster_u32(address, value);
}
template <uint32_t N>
inline void setmaxnreg_inc() { brisk_sim::setmaxnreg(true, N); }
template <uint32_t N>
inline void setmaxnreg_dec() { brisk_sim::setmaxnreg(false, N); }
inline void griddepcontrol_launch_dependents() { brisk_sim::griddepcontrol_launch_dependents(); }
inline void griddepcontrol_wait() { brisk_sim::griddepcontrol_wait(); }
inline void cp_async_bulk_shared_to_global(void* gmem, const void* smem, uint32_t bytes) {
  brisk_sim::cp_async_bulk_shared_to_global(gmem, smem, bytes);
}
inline void cp_async_bulk_commit_group() { brisk_sim::cp_async_bulk_commit_group(); }
template <int N>
inline void cp_async_bulk_wait_group_read() { brisk_sim::cp_async_bulk_wait_group_read(N); }
template <int N>
inline void cp_async_bulk_wait_group() { brisk_sim::cp_async_bulk_wait_group(N); }

template <typename T>
constexpr brisk_sim::MmaElement sim_element() {
  return std::is_same_v<T, cutlass::bfloat16_t> ? brisk_sim::MmaElement::bf16 : brisk_sim::MmaElement::f16;
}
constexpr brisk_sim::OperandMajor sim_major(Major m) {
  return m == Major::K ? brisk_sim::OperandMajor::k : brisk_sim::OperandMajor::mn;
}

template <typename T, Major MajorA, Major MajorB>
inline void mma_64x64x16_ss(uint64_t desc_a, uint64_t desc_b, float (&d)[32], bool accumulate) {
  static_assert(is_mma_element_v<T>);
  brisk_sim::wgmma_ss(sim_element<T>(), 64, sim_major(MajorA), sim_major(MajorB), desc_a, desc_b, d,
                      accumulate);
}

template <typename T, Major MajorB>
inline void mma_64x256x16_rs(const uint32_t (&a)[4], uint64_t desc_b, float (&d)[128], bool accumulate) {
  static_assert(is_mma_element_v<T>);
  brisk_sim::wgmma_rs(sim_element<T>(), 256, sim_major(MajorB), a, desc_b, d, accumulate);
}

#else  // GPU build

__device__ __forceinline__ void* dynamic_shared_memory() {
  extern __shared__ __align__(1024) unsigned char brisk_dynamic_smem[];
  return brisk_dynamic_smem;
}
__device__ __forceinline__ uint32_t shared_address(const void* p) {
  return static_cast<uint32_t>(__cvta_generic_to_shared(p));
}

__device__ __forceinline__ void cp_async_16(void* smem, const void* gmem) {
  cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>::copy(*static_cast<const cute::uint128_t*>(gmem),
                                                          *static_cast<cute::uint128_t*>(smem));
}
__device__ __forceinline__ void cp_async_commit() { cute::cp_async_fence(); }
template <int N>
__device__ __forceinline__ void cp_async_wait() { cute::cp_async_wait<N>(); }

// Raw barrier ids: CUTLASS's public NamedBarrier adds its reserved-barrier
// count to every id, and this code owns all sixteen barriers itself.
__device__ __forceinline__ void named_barrier_sync(int id, int threads) {
  asm volatile("bar.sync %0, %1;" ::"r"(id), "r"(threads) : "memory");
}
__device__ __forceinline__ void named_barrier_arrive(int id, int threads) {
  asm volatile("bar.arrive %0, %1;" ::"r"(id), "r"(threads) : "memory");
}
// __syncthreads is bar.sync 0, the .aligned form, which the PTX ISA defines
// only when every thread of the CTA executes that same instruction; threads
// that meet barrier 0 from different code use the plain form.
__device__ __forceinline__ void block_sync_divergent() { asm volatile("barrier.sync 0;" ::: "memory"); }

__device__ __forceinline__ void warpgroup_fence() { cute::warpgroup_arrive(); }
__device__ __forceinline__ void warpgroup_commit() { cute::warpgroup_commit_batch(); }
template <int N>
__device__ __forceinline__ void warpgroup_wait() { cute::warpgroup_wait<N>(); }
__device__ __forceinline__ void fence_async_proxy() { cutlass::arch::fence_view_async_shared(); }
// A plain store; the simulator follows it for the async-proxy rule.
__device__ __forceinline__ void store_shared_16(void* smem, uint4 value) { *static_cast<uint4*>(smem) = value; }

__device__ __forceinline__ uint2 load_global_8(const void* gmem) { return *static_cast<const uint2*>(gmem); }
// Plain C++: the compiler emits the same ld/st.global it would for the
// dereference at the call site.
template <typename T>
__device__ __forceinline__ T load_global(const T* gmem) { return *gmem; }
template <typename T>
__device__ __forceinline__ void store_global(T* gmem, const T& value) { *gmem = value; }
// cvt.rn.f16x2.e4m3x2 (sm_89 on): the code in bits 15..8 becomes the high half.
__device__ __forceinline__ uint32_t cvt_f16x2_e4m3x2(uint16_t pair) {
  uint32_t h;
  asm("cvt.rn.f16x2.e4m3x2 %0, %1;" : "=r"(h) : "h"(pair));
  return h;
}
__device__ __forceinline__ float cvt_f32_f16(uint16_t h) {
  float f;
  asm("cvt.f32.f16 %0, %1;" : "=f"(f) : "h"(h));
  return f;
}
__device__ __forceinline__ uint32_t cvt_bf16x2_f32(float hi, float lo) {
  uint32_t d;
  asm("cvt.rn.bf16x2.f32 %0, %1, %2;" : "=r"(d) : "f"(hi), "f"(lo));
  return d;
}
// One MUFU.EX2 without exp2f's subnormal fix-up around it.
__device__ __forceinline__ float ex2_approx_ftz_f32(float x) {
  float y;
  asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

constexpr cute::SM90::GMMA::Major cute_major(Major m) {
  return m == Major::K ? cute::SM90::GMMA::Major::K : cute::SM90::GMMA::Major::MN;
}

template <typename T, Major MajorA, Major MajorB>
using Mma64x64x16SS = std::conditional_t<
    std::is_same_v<T, cutlass::bfloat16_t>,
    cute::SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<cute_major(MajorA), cute_major(MajorB)>,
    cute::SM90::GMMA::MMA_64x64x16_F32F16F16_SS<cute_major(MajorA), cute_major(MajorB)>>;

template <typename T, Major MajorB>
using Mma64x256x16RS = std::conditional_t<
    std::is_same_v<T, cutlass::bfloat16_t>,
    cute::SM90::GMMA::MMA_64x256x16_F32BF16BF16_RS<cute::SM90::GMMA::Major::K, cute_major(MajorB)>,
    cute::SM90::GMMA::MMA_64x256x16_F32F16F16_RS<cute::SM90::GMMA::Major::K, cute_major(MajorB)>>;

template <typename Atom, size_t... I>
__device__ __forceinline__ void mma_ss(uint64_t desc_a, uint64_t desc_b, float* d,
                                       cute::SM90::GMMA::ScaleOut scale, std::index_sequence<I...>) {
  Atom::fma(desc_a, desc_b, d[I]..., scale);
}

template <typename Atom, size_t... I>
__device__ __forceinline__ void mma_rs(const uint32_t* a, uint64_t desc_b, float* d,
                                       cute::SM90::GMMA::ScaleOut scale, std::index_sequence<I...>) {
  Atom::fma(a[0], a[1], a[2], a[3], desc_b, d[I]..., scale);
}

template <typename T, Major MajorA, Major MajorB>
__device__ __forceinline__ void mma_64x64x16_ss(uint64_t desc_a, uint64_t desc_b, float (&d)[32],
                                                bool accumulate) {
  static_assert(is_mma_element_v<T>);
  mma_ss<Mma64x64x16SS<T, MajorA, MajorB>>(
      desc_a, desc_b, d, accumulate ? cute::SM90::GMMA::ScaleOut::One : cute::SM90::GMMA::ScaleOut::Zero,
      std::make_index_sequence<32>{});
}

template <typename T, Major MajorB>
__device__ __forceinline__ void mma_64x256x16_rs(const uint32_t (&a)[4], uint64_t desc_b, float (&d)[128],
                                                 bool accumulate) {
  static_assert(is_mma_element_v<T>);
  mma_rs<Mma64x256x16RS<T, MajorB>>(
      a, desc_b, d, accumulate ? cute::SM90::GMMA::ScaleOut::One : cute::SM90::GMMA::ScaleOut::Zero,
      std::make_index_sequence<128>{});
}

__device__ __forceinline__ void mbarrier_init(uint64_t* barrier, uint32_t arrivals) {
  cutlass::arch::ClusterBarrier::init(barrier, arrivals);
}
__device__ __forceinline__ void mbarrier_arrive(uint64_t* barrier) { cutlass::arch::ClusterBarrier::arrive(barrier); }
__device__ __forceinline__ void mbarrier_arrive_expect_tx(uint64_t* barrier, uint32_t bytes) {
  cutlass::arch::ClusterTransactionBarrier::arrive_and_expect_tx(barrier, bytes);
}
__device__ __forceinline__ void mbarrier_try_wait_parity(uint64_t* barrier, uint32_t parity) {
  cutlass::arch::ClusterBarrier::wait(barrier, parity);
}
// Inline PTX: CUTLASS's ClusterBarrier::arrive(ptr, cta_id, pred) arrives with
// the default .release.cta, which does not order this CTA's reads before a
// peer's refill of them; the consumer of a multicast stage needs .cluster.
__device__ __forceinline__ void mbarrier_arrive_cluster(uint64_t* barrier, uint32_t cta_rank) {
  asm volatile(
      "{\n\t.reg .b32 remote;\n\t"
      "mapa.shared::cluster.u32 remote, %0, %1;\n\t"
      "mbarrier.arrive.release.cluster.shared::cluster.b64 _, [remote];\n\t}"
      ::"r"(shared_address(barrier)), "r"(cta_rank) : "memory");
}
template <typename... Coordinates>
__device__ __forceinline__ void cp_async_bulk_tensor_global_to_shared(void* smem, const CUtensorMap* map,
                                                                      uint64_t* barrier,
                                                                      Coordinates... coordinates) {
  static_assert(sizeof...(Coordinates) >= 1 && sizeof...(Coordinates) <= 5, "tensor maps have rank 1..5");
  cute::SM90_TMA_LOAD::copy(map, barrier, static_cast<uint64_t>(cute::TMA::CacheHintSm90::EVICT_NORMAL), smem,
                            int32_t(coordinates)...);
}
template <typename... Coordinates>
__device__ __forceinline__ void cp_async_bulk_tensor_global_to_shared_multicast(void* smem, const CUtensorMap* map,
                                                                                uint64_t* barrier, uint16_t cta_mask,
                                                                                Coordinates... coordinates) {
  static_assert(sizeof...(Coordinates) >= 1 && sizeof...(Coordinates) <= 5, "tensor maps have rank 1..5");
  cute::SM90_TMA_LOAD_MULTICAST::copy(map, barrier, cta_mask,
                                      static_cast<uint64_t>(cute::TMA::CacheHintSm90::EVICT_NORMAL), smem,
                                      int32_t(coordinates)...);
}
__device__ __forceinline__ uint32_t cluster_ctarank() { return cute::block_rank_in_cluster(); }
__device__ __forceinline__ void cluster_arrive() { cute::cluster_arrive(); }
__device__ __forceinline__ void cluster_wait() { cute::cluster_wait(); }
__device__ __forceinline__ void cluster_sync() { cute::cluster_sync(); }
__device__ __forceinline__ uint32_t mapa_shared_cluster(uint32_t shared_address, uint32_t rank) {
  uint32_t mapped;
  asm volatile("mapa.shared::cluster.u32 %0, %1, %2;" : "=r"(mapped) : "r"(shared_address), "r"(rank));
  return mapped;
}
__device__ __forceinline__ uint32_t ld_shared_cluster_u32(uint32_t address) {
  uint32_t value;
  asm volatile("ld.shared::cluster.u32 %0, [%1];" : "=r"(value) : "r"(address) : "memory");
  return value;
}
__device__ __forceinline__ void st_shared_cluster_u32(uint32_t address, uint32_t value) {
  asm volatile("st.shared::cluster.u32 [%0], %1;" ::"r"(address), "r"(value) : "memory");
}
template <uint32_t N>
__device__ __forceinline__ void setmaxnreg_inc() { cutlass::arch::warpgroup_reg_alloc<N>(); }
template <uint32_t N>
__device__ __forceinline__ void setmaxnreg_dec() { cutlass::arch::warpgroup_reg_dealloc<N>(); }
// Inline PTX: CUTLASS's launch_dependent_grids / wait_on_dependent_grids
// compile to nothing unless CUTLASS_ENABLE_GDC_FOR_SM90 is defined.
__device__ __forceinline__ void griddepcontrol_launch_dependents() {
  asm volatile("griddepcontrol.launch_dependents;" ::: "memory");
}
__device__ __forceinline__ void griddepcontrol_wait() { asm volatile("griddepcontrol.wait;" ::: "memory"); }
__device__ __forceinline__ void cp_async_bulk_shared_to_global(void* gmem, const void* smem, uint32_t bytes) {
  cute::SM90_BULK_COPY_S2G::copy(smem, gmem, int32_t(bytes));
}
__device__ __forceinline__ void cp_async_bulk_commit_group() { cute::tma_store_arrive(); }
template <int N>
__device__ __forceinline__ void cp_async_bulk_wait_group_read() { cute::tma_store_wait<N>(); }
// CuTe's tma_store_wait is the .read form; the full wait also covers the writes.
template <int N>
__device__ __forceinline__ void cp_async_bulk_wait_group() {
  asm volatile("cp.async.bulk.wait_group %0;" ::"n"(N) : "memory");
}

#endif

// Two e4m3 codes (the high byte into the high half) as two T. sm_90 has no
// e4m3 -> bf16 form: the f16 pair, whose values are exact, widens to f32 and
// narrows to bf16, exact again (e4m3's 3 mantissa bits and exponents 2^-9 ..
// 2^8 fit bf16), NaN staying NaN.
template <typename T>
__device__ __forceinline__ uint32_t convert_e4m3x2(uint16_t pair) {
  static_assert(is_mma_element_v<T>);
  const uint32_t h = cvt_f16x2_e4m3x2(pair);
  if constexpr (std::is_same_v<T, cutlass::half_t>) {
    return h;
  } else {
    return cvt_bf16x2_f32(cvt_f32_f16(uint16_t(h >> 16)), cvt_f32_f16(uint16_t(h & 0xffff)));
  }
}

}  // namespace brisk::sm90
