// Fidelity checks of the simulator's warpgroup-MMA rules against CuTe.
//
// CuTe describes every shared-memory operand form that wgmma accepts as a
// canonical layout (GMMA::Layout_{K,MN}_{INTER,SW32,SW64,SW128}_Atom tiled to
// an operand tile), builds its 64-bit descriptors with make_gmma_desc, and
// states the register fragments of each MMA in its MMA_Traits (CLayout for
// the accumulators, ALayout for a register-sourced A). The functions here
// evaluate those CuTe definitions on the host next to the simulator's
// decode_smem_descriptor / operand_element_address / accumulator_coordinate /
// a_fragment_coordinate, and hand both sides to the Python tests
// (tests/test_gmma_layouts.py), which compare them element by element.
//
// Shared memory is stood in for by one host buffer aligned to its own size:
// a CuTe smem pointer into it at offset `a` plays shared address `a`, so the
// swizzle, which CuTe applies to the pointer's bits, sees the address bits the
// hardware sees. make_gmma_desc takes a pointer's shared address from
// cute::cast_smem_ptr_to_uint, which on the host only works through the
// __cvta_generic_to_shared hook defined below; every result also carries the
// address the hook should have produced, so a hook that did not take effect
// shows up as a failed check rather than as silently wrong descriptors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace gmma_checks {

constexpr uint32_t kWindowBytes = 256 * 1024;  // the 14-bit start address field spans 256 KiB

inline char* shared_window() {
  static char* const window = [] {
    void* memory = std::aligned_alloc(kWindowBytes, kWindowBytes);
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<char*>(memory);
  }();
  return window;
}

inline uint32_t window_offset(const void* pointer) {
  return static_cast<uint32_t>(static_cast<const char*>(pointer) - shared_window());
}

}  // namespace gmma_checks

// The host's stand-in for the generic-to-shared address conversion.
static size_t __cvta_generic_to_shared(const void* pointer) {
  return gmma_checks::window_offset(pointer);
}
#define CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED 1

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cute/tensor.hpp>
#include <cute/atom/mma_atom.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#pragma GCC diagnostic pop

#include <brisk_sim/sm90.h>

#include "platform/smem_descriptor.h"

namespace gmma_checks {

using namespace cute;
using Table = std::map<std::string, std::vector<uint64_t>>;

using bf16 = cutlass::bfloat16_t;
using f16 = cutlass::half_t;

constexpr brisk_sim::OperandMajor sim_major(GMMA::Major major) {
  return major == GMMA::Major::K ? brisk_sim::OperandMajor::k : brisk_sim::OperandMajor::mn;
}

std::vector<uint64_t> cute_fields(GmmaDescriptor d) {
  return {uint64_t(d.bitfield.start_address_), uint64_t(d.bitfield.leading_byte_offset_),
          uint64_t(d.bitfield.stride_byte_offset_), uint64_t(d.bitfield.base_offset_),
          uint64_t(d.bitfield.layout_type_)};
}

std::vector<uint64_t> sim_fields(uint64_t word) {
  brisk_sim::SmemDescriptor d = brisk_sim::decode_smem_descriptor(word);
  return {d.start_address, d.leading_byte_offset, d.stride_byte_offset, d.base_offset,
          uint64_t(int64_t(d.swizzle_bytes))};
}

template <class Tensor_>
uint64_t element_address(Tensor_&& tensor, int row, int col) {
  return window_offset(&tensor(row, col));
}

template <class T>
T* window_pointer(uint32_t base, size_t bytes) {
  if (base % 16 != 0 || size_t(base) + bytes > kWindowBytes) {
    throw std::out_of_range("operand tile does not fit the shared window at that base");
  }
  return reinterpret_cast<T*>(shared_window() + base);
}

template <class Atom, int MN, int KT, bool KFirst>
constexpr auto canonical_tile() {
  if constexpr (KFirst) {
    return tile_to_shape(Atom{}, Shape<Int<MN>, Int<KT>>{}, Step<_2, _1>{});
  } else {
    return tile_to_shape(Atom{}, Shape<Int<MN>, Int<KT>>{});
  }
}

// One operand form: the canonical atom `Atom` tiled (MN first, or K first) to
// an MN x KT tile at shared address `base`; the operand is its k-step
// `k_step`, the MN x 16 sub-tile of columns 16*k_step .. 16*k_step+15, read
// through CuTe's make_gmma_desc of that sub-tile. For every (mn, k) of the
// operand: CuTe's address of tile element (mn, 16*k_step + k), and the
// simulator's operand_element_address through CuTe's descriptor.
template <class T, GMMA::Major Major, class Atom, int MN, int KT, bool KFirst>
Table operand_form(uint32_t base, int k_step) {
  static_assert(sizeof_bits_v<T> == 16);
  if (k_step < 0 || k_step >= KT / 16) throw std::out_of_range("k_step outside the tile");
  auto layout = canonical_tile<Atom, MN, KT, KFirst>();
  Tensor tile = make_tensor(make_smem_ptr(window_pointer<T>(base, cosize(layout) * sizeof(T))), layout);
  Tensor operand = local_tile(tile, Shape<Int<MN>, _16>{}, make_coord(0, k_step));
  GmmaDescriptor desc = GMMA::make_gmma_desc<Major>(operand);

  Table out;
  out["descriptor"] = {desc.desc_};
  out["cute_fields"] = cute_fields(desc);
  out["sim_fields"] = sim_fields(desc.desc_);
  out["expected_start_address"] = {window_offset(raw_pointer_cast(operand.data()))};
  out["shape"] = {uint64_t(MN), 16};
  auto& cute_address = out["cute_address"];
  auto& operand_address = out["cute_operand_address"];
  auto& sim_address = out["sim_address"];
  for (int mn = 0; mn < MN; ++mn) {
    for (int k = 0; k < 16; ++k) {
      cute_address.push_back(element_address(tile, mn, 16 * k_step + k));
      operand_address.push_back(element_address(operand, mn, k));
      sim_address.push_back(brisk_sim::operand_element_address(desc.desc_, sim_major(Major), mn, k, 2));
    }
  }
  return out;
}

using FormFunction = std::function<Table(uint32_t, int)>;

#define BRISK_GMMA_FORM(E, MAJ, SW, MN, KT, ORD, KFIRST)                             \
  {#E "_" #MAJ "_" #SW "_" #MN "x" #KT "_" #ORD,                                      \
   &operand_form<E, GMMA::Major::MAJ, GMMA::Layout_##MAJ##_##SW##_Atom<E>, MN, KT, KFIRST>}
#define BRISK_GMMA_FORM_ORDERS(E, MAJ, SW, MN, KT) \
  BRISK_GMMA_FORM(E, MAJ, SW, MN, KT, mnfirst, false), BRISK_GMMA_FORM(E, MAJ, SW, MN, KT, kfirst, true)
#define BRISK_GMMA_FORM_K_TILES(E, SW) \
  BRISK_GMMA_FORM_ORDERS(E, K, SW, 64, 64), BRISK_GMMA_FORM_ORDERS(E, K, SW, 256, 64)
#define BRISK_GMMA_FORM_MN_TILES(E, SW)                                                  \
  BRISK_GMMA_FORM_ORDERS(E, MN, SW, 64, 16), BRISK_GMMA_FORM_ORDERS(E, MN, SW, 256, 16), \
      BRISK_GMMA_FORM_ORDERS(E, MN, SW, 64, 64), BRISK_GMMA_FORM_ORDERS(E, MN, SW, 256, 64)
#define BRISK_GMMA_FORM_SWIZZLES(E, TILES) TILES(E, INTER), TILES(E, SW32), TILES(E, SW64), TILES(E, SW128)

const std::map<std::string, FormFunction>& form_registry() {
  static const std::map<std::string, FormFunction> forms = {
      BRISK_GMMA_FORM_SWIZZLES(bf16, BRISK_GMMA_FORM_K_TILES),
      BRISK_GMMA_FORM_SWIZZLES(bf16, BRISK_GMMA_FORM_MN_TILES),
      BRISK_GMMA_FORM_SWIZZLES(f16, BRISK_GMMA_FORM_K_TILES),
      BRISK_GMMA_FORM_SWIZZLES(f16, BRISK_GMMA_FORM_MN_TILES),
  };
  return forms;
}

#undef BRISK_GMMA_FORM
#undef BRISK_GMMA_FORM_ORDERS
#undef BRISK_GMMA_FORM_K_TILES
#undef BRISK_GMMA_FORM_MN_TILES
#undef BRISK_GMMA_FORM_SWIZZLES

// CuTe's own path through a gemm: a TiledMMA of one GMMA atom partitions the
// operand tiles, make_fragment_A/B turns the partitions into DescriptorIterator
// tensors, and k-block s is the descriptor at (_, 0, s). For each k-block:
// that descriptor, the one make_gmma_desc gives for the k-step's sub-tile,
// CuTe's addresses of tile element (mn, 16s + k), and the simulator's address
// of operand element (mn, k) through the fragment's descriptor.
template <GMMA::Major Major>
void record_k_blocks(Table& out, const std::string& operand, auto const& tile, auto const& fragment,
                     int rows) {
  constexpr int kBlocks = decltype(size<2>(fragment))::value;
  for (int s = 0; s < kBlocks; ++s) {
    uint64_t word = fragment(0, 0, s);
    Tensor sub = local_tile(tile, make_shape(size<0>(tile), _16{}), make_coord(0, s));
    out[operand + "_descriptor"].push_back(word);
    out[operand + "_local_tile_descriptor"].push_back(GMMA::make_gmma_desc<Major>(sub).desc_);
    for (int mn = 0; mn < rows; ++mn) {
      for (int k = 0; k < 16; ++k) {
        out[operand + "_cute_address"].push_back(element_address(tile, mn, 16 * s + k));
        out[operand + "_sim_address"].push_back(
            brisk_sim::operand_element_address(word, sim_major(Major), mn, k, 2));
      }
    }
  }
  out[operand + "_shape"] = {uint64_t(rows), 16, uint64_t(kBlocks)};
}

template <class T, class Op, bool RegisterA, GMMA::Major MajorA, class AtomA, GMMA::Major MajorB, class AtomB>
Table partitioned(uint32_t base_a, uint32_t base_b, int thread) {
  using Traits = MMA_Traits<Op>;
  static_assert(std::is_same_v<typename Traits::ValTypeA, T> && std::is_same_v<typename Traits::ValTypeB, T>);
  constexpr int M = decltype(size<0>(typename Traits::Shape_MNK{}))::value;
  constexpr int N = decltype(size<1>(typename Traits::Shape_MNK{}))::value;
  constexpr int KT = 64;
  if (thread < 0 || thread >= 128) throw std::out_of_range("thread outside the warpgroup");

  auto tiled = make_tiled_mma(Op{});
  auto slice = tiled.get_slice(thread);
  Table out;
  if constexpr (!RegisterA) {
    auto layout_a = tile_to_shape(AtomA{}, Shape<Int<M>, Int<KT>>{});
    Tensor sA = make_tensor(make_smem_ptr(window_pointer<T>(base_a, cosize(layout_a) * sizeof(T))), layout_a);
    Tensor tCrA = slice.make_fragment_A(slice.partition_A(sA));
    record_k_blocks<MajorA>(out, "a", sA, tCrA, M);
  }
  // The B tile MN-major is tiled K first: the layout of a row-major tile of
  // 64-element slabs, in which the slab stride is the leading byte offset.
  auto layout_b = [] {
    if constexpr (MajorB == GMMA::Major::MN) {
      return tile_to_shape(AtomB{}, Shape<Int<N>, Int<KT>>{}, Step<_2, _1>{});
    } else {
      return tile_to_shape(AtomB{}, Shape<Int<N>, Int<KT>>{});
    }
  }();
  Tensor sB = make_tensor(make_smem_ptr(window_pointer<T>(base_b, cosize(layout_b) * sizeof(T))), layout_b);
  Tensor tCrB = slice.make_fragment_B(slice.partition_B(sB));
  record_k_blocks<MajorB>(out, "b", sB, tCrB, N);
  return out;
}

using PartitionFunction = std::function<Table(uint32_t, uint32_t, int)>;

const std::map<std::string, PartitionFunction>& partition_registry() {
  static const std::map<std::string, PartitionFunction> configs = {
      {"bf16_64x64_ss_K_SW128_K_SW128",
       &partitioned<bf16, SM90_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>, false, GMMA::Major::K,
                    GMMA::Layout_K_SW128_Atom<bf16>, GMMA::Major::K, GMMA::Layout_K_SW128_Atom<bf16>>},
      {"f16_64x64_ss_K_SW128_K_SW128",
       &partitioned<f16, SM90_64x64x16_F32F16F16_SS<GMMA::Major::K, GMMA::Major::K>, false, GMMA::Major::K,
                    GMMA::Layout_K_SW128_Atom<f16>, GMMA::Major::K, GMMA::Layout_K_SW128_Atom<f16>>},
      {"bf16_64x64_ss_K_SW64_MN_SW32",
       &partitioned<bf16, SM90_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::MN>, false, GMMA::Major::K,
                    GMMA::Layout_K_SW64_Atom<bf16>, GMMA::Major::MN, GMMA::Layout_MN_SW32_Atom<bf16>>},
      {"f16_64x64_ss_K_INTER_MN_INTER",
       &partitioned<f16, SM90_64x64x16_F32F16F16_SS<GMMA::Major::K, GMMA::Major::MN>, false, GMMA::Major::K,
                    GMMA::Layout_K_INTER_Atom<f16>, GMMA::Major::MN, GMMA::Layout_MN_INTER_Atom<f16>>},
      {"bf16_64x256_rs_MN_SW128",
       &partitioned<bf16, SM90_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::MN>, true, GMMA::Major::K,
                    void, GMMA::Major::MN, GMMA::Layout_MN_SW128_Atom<bf16>>},
      {"f16_64x256_rs_MN_SW128",
       &partitioned<f16, SM90_64x256x16_F32F16F16_RS<GMMA::Major::K, GMMA::Major::MN>, true, GMMA::Major::K, void,
                    GMMA::Major::MN, GMMA::Layout_MN_SW128_Atom<f16>>},
      {"bf16_64x256_rs_K_SW128",
       &partitioned<bf16, SM90_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::K>, true, GMMA::Major::K,
                    void, GMMA::Major::K, GMMA::Layout_K_SW128_Atom<bf16>>},
  };
  return configs;
}

// The attention kernel's tiles in CuTe's terms. A query or key tile of 64
// rows x 576 channels is the K-major SW128 atom (8 rows x 64 channels) tiled
// rows first: eight atoms make a 64-channel slab of 8192 bytes, nine slabs
// follow one another. The same bytes read MN-major (channels along MN, key
// rows along K) are the MN-major SW128 atom (64 channels x 8 rows) tiled K
// first: eight atoms down the 64 key rows of a slab, then the next slab.
template <class T>
Table query_key_tile(uint32_t base, uint32_t leading_byte_offset) {
  auto layout = tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{}, Shape<_64, Int<576>>{});
  Tensor tile = make_tensor(make_smem_ptr(window_pointer<T>(base, cosize(layout) * sizeof(T))), layout);
  Table out;
  for (int s = 0; s < 36; ++s) {
    Tensor step = local_tile(tile, Shape<_64, _16>{}, make_coord(0, s));
    GmmaDescriptor cute_desc = GMMA::make_gmma_desc<GMMA::Major::K>(step);
    // The kernel's own descriptor of k-step s: slab s / 4, 32 bytes per k-step within the 128-byte row.
    uint64_t word = brisk::sm90::make_smem_descriptor(base + 8192 * (s / 4) + 32 * (s % 4), leading_byte_offset,
                                                      1024, brisk::sm90::Swizzle::bytes128);
    out["cute_descriptor"].push_back(cute_desc.desc_);
    out["sim_descriptor"].push_back(word);
    for (int row = 0; row < 64; ++row) {
      for (int k = 0; k < 16; ++k) {
        out["cute_address"].push_back(element_address(tile, row, 16 * s + k));
        out["sim_address"].push_back(
            brisk_sim::operand_element_address(word, brisk_sim::OperandMajor::k, row, k, 2));
      }
    }
  }
  return out;
}

template <class T>
Table value_operand(uint32_t base) {
  auto k_major = tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{}, Shape<_64, Int<576>>{});
  Tensor keys = make_tensor(make_smem_ptr(window_pointer<T>(base, cosize(k_major) * sizeof(T))), k_major);
  auto mn_major = tile_to_shape(GMMA::Layout_MN_SW128_Atom<T>{}, Shape<Int<512>, _64>{}, Step<_2, _1>{});
  Tensor values = make_tensor(make_smem_ptr(window_pointer<T>(base, cosize(mn_major) * sizeof(T))), mn_major);
  Table out;
  for (int half = 0; half < 2; ++half) {      // channels 256*half .. 256*half + 255
    for (int step = 0; step < 4; ++step) {    // key rows 16*step .. 16*step + 15
      Tensor operand = local_tile(values, Shape<Int<256>, _16>{}, make_coord(half, step));
      GmmaDescriptor cute_desc = GMMA::make_gmma_desc<GMMA::Major::MN>(operand);
      // The kernel's own descriptor: four slabs per 256 channels, 16 key rows of 128 bytes per k-step,
      // leading byte offset = slab stride, stride byte offset = 8 key rows.
      uint64_t word = brisk::sm90::make_smem_descriptor(base + 4 * 8192 * half + 2048 * step, 8192, 1024,
                                                        brisk::sm90::Swizzle::bytes128);
      out["cute_descriptor"].push_back(cute_desc.desc_);
      out["sim_descriptor"].push_back(word);
      for (int n = 0; n < 256; ++n) {
        for (int k = 0; k < 16; ++k) {
          int channel = 256 * half + n;
          int key = 16 * step + k;
          out["cute_address"].push_back(element_address(values, channel, key));
          out["cute_k_major_address"].push_back(element_address(keys, key, channel));
          out["sim_address"].push_back(
              brisk_sim::operand_element_address(word, brisk_sim::OperandMajor::mn, n, k, 2));
        }
      }
    }
  }
  return out;
}

// Register fragments: CuTe's CLayout maps (thread, register) to m + 64 n of
// the 64 x N accumulator tile, ALayout of a register-sourced A maps
// (thread, 16-bit value) to m + 64 k of the 64 x 16 A tile.
template <class Op, class T, bool RegisterA>
Table fragments() {
  using Traits = MMA_Traits<Op>;
  static_assert(std::is_same_v<typename Traits::ValTypeA, T>);
  static_assert(std::is_same_v<typename Traits::ValTypeC, float>);
  using CL = typename Traits::CLayout;
  using ThrID = typename Traits::ThrID;
  constexpr int N = decltype(size<1>(typename Traits::Shape_MNK{}))::value;
  constexpr int Registers = decltype(size<1>(CL{}))::value;
  Table out;
  out["n"] = {uint64_t(N)};
  out["threads"] = {uint64_t(decltype(size<0>(CL{}))::value)};
  out["registers"] = {uint64_t(Registers)};
  for (int t = 0; t < decltype(size(ThrID{}))::value; ++t) out["thread_id"].push_back(uint64_t(ThrID{}(t)));
  for (int t = 0; t < 128; ++t) {
    for (int v = 0; v < Registers; ++v) {
      out["c_index"].push_back(uint64_t(CL{}(t, v)));
      brisk_sim::MatrixCoordinate c = brisk_sim::accumulator_coordinate(t, v);
      out["c_sim_row"].push_back(uint64_t(int64_t(c.row)));
      out["c_sim_col"].push_back(uint64_t(int64_t(c.col)));
    }
  }
  if constexpr (RegisterA) {
    using AL = typename Traits::ALayout;
    constexpr int Values = decltype(size<1>(AL{}))::value;
    out["a_values"] = {uint64_t(Values)};
    for (int t = 0; t < 128; ++t) {
      for (int v = 0; v < Values; ++v) {
        out["a_index"].push_back(uint64_t(AL{}(t, v)));
        brisk_sim::MatrixCoordinate a = brisk_sim::a_fragment_coordinate(t, v);
        out["a_sim_row"].push_back(uint64_t(int64_t(a.row)));
        out["a_sim_col"].push_back(uint64_t(int64_t(a.col)));
      }
    }
  }
  return out;
}

const std::map<std::string, std::function<Table()>>& fragment_registry() {
  constexpr auto K = GMMA::Major::K;
  static const std::map<std::string, std::function<Table()>> traits = {
      {"bf16_64x64_ss", &fragments<SM90_64x64x16_F32BF16BF16_SS<K, K>, bf16, false>},
      {"f16_64x64_ss", &fragments<SM90_64x64x16_F32F16F16_SS<K, K>, f16, false>},
      {"bf16_64x64_rs", &fragments<SM90_64x64x16_F32BF16BF16_RS<K, K>, bf16, true>},
      {"f16_64x64_rs", &fragments<SM90_64x64x16_F32F16F16_RS<K, K>, f16, true>},
      {"bf16_64x256_ss", &fragments<SM90_64x256x16_F32BF16BF16_SS<K, K>, bf16, false>},
      {"f16_64x256_ss", &fragments<SM90_64x256x16_F32F16F16_SS<K, K>, f16, false>},
      {"bf16_64x256_rs", &fragments<SM90_64x256x16_F32BF16BF16_RS<K, K>, bf16, true>},
      {"f16_64x256_rs", &fragments<SM90_64x256x16_F32F16F16_RS<K, K>, f16, true>},
  };
  return traits;
}

template <class Registry>
std::vector<std::string> names(const Registry& registry) {
  std::vector<std::string> out;
  for (const auto& entry : registry) out.push_back(entry.first);
  return out;
}

template <class Registry>
const typename Registry::mapped_type& lookup(const Registry& registry, const std::string& name) {
  auto found = registry.find(name);
  if (found == registry.end()) throw std::invalid_argument("no such entry: " + name);
  return found->second;
}

brisk::sm90::Swizzle swizzle_named(const std::string& name) {
  if (name == "none") return brisk::sm90::Swizzle::none;
  if (name == "bytes32") return brisk::sm90::Swizzle::bytes32;
  if (name == "bytes64") return brisk::sm90::Swizzle::bytes64;
  if (name == "bytes128") return brisk::sm90::Swizzle::bytes128;
  throw std::invalid_argument("no such swizzle: " + name);
}

}  // namespace gmma_checks

// ---- entry points for the binding

namespace sim_selftest::gmma {

std::vector<std::string> operand_forms() { return gmma_checks::names(gmma_checks::form_registry()); }

std::map<std::string, std::vector<uint64_t>> operand_form(const std::string& name, uint32_t base, int k_step) {
  return gmma_checks::lookup(gmma_checks::form_registry(), name)(base, k_step);
}

std::vector<std::string> partition_configs() { return gmma_checks::names(gmma_checks::partition_registry()); }

std::map<std::string, std::vector<uint64_t>> partitioned(const std::string& name, uint32_t base_a,
                                                         uint32_t base_b, int thread) {
  return gmma_checks::lookup(gmma_checks::partition_registry(), name)(base_a, base_b, thread);
}

std::map<std::string, std::vector<uint64_t>> query_key_tile(const std::string& element, uint32_t base,
                                                            uint32_t leading_byte_offset) {
  if (element == "bf16") return gmma_checks::query_key_tile<gmma_checks::bf16>(base, leading_byte_offset);
  if (element == "f16") return gmma_checks::query_key_tile<gmma_checks::f16>(base, leading_byte_offset);
  throw std::invalid_argument("no such element type: " + element);
}

std::map<std::string, std::vector<uint64_t>> value_operand(const std::string& element, uint32_t base) {
  if (element == "bf16") return gmma_checks::value_operand<gmma_checks::bf16>(base);
  if (element == "f16") return gmma_checks::value_operand<gmma_checks::f16>(base);
  throw std::invalid_argument("no such element type: " + element);
}

std::vector<std::string> fragment_traits() { return gmma_checks::names(gmma_checks::fragment_registry()); }

std::map<std::string, std::vector<uint64_t>> fragment_layouts(const std::string& name) {
  return gmma_checks::lookup(gmma_checks::fragment_registry(), name)();
}

// CuTe's GmmaDescriptor bitfields of a descriptor word, raw (address fields
// in 16-byte units): start, leading offset, stride offset, base offset, layout type.
std::vector<uint64_t> cute_descriptor_fields(uint64_t word) {
  return gmma_checks::cute_fields(cute::GmmaDescriptor(word));
}

// The simulator's decode: start, leading offset, stride offset (bytes), base offset, swizzle bytes.
std::vector<uint64_t> sim_descriptor_fields(uint64_t word) { return gmma_checks::sim_fields(word); }

uint64_t make_descriptor(uint32_t start_address, uint32_t leading_byte_offset, uint32_t stride_byte_offset,
                         const std::string& swizzle, uint32_t base_offset) {
  return brisk::sm90::make_smem_descriptor(start_address, leading_byte_offset, stride_byte_offset,
                                           gmma_checks::swizzle_named(swizzle), base_offset);
}

// CuTe's LayoutType codes, by name.
std::map<std::string, uint64_t> cute_layout_types() {
  using cute::SM90::GMMA::LayoutType;
  return {{"INTERLEAVE", uint64_t(LayoutType::INTERLEAVE)},
          {"B32", uint64_t(LayoutType::B32)},
          {"B64", uint64_t(LayoutType::B64)},
          {"B128", uint64_t(LayoutType::B128)}};
}

}  // namespace sim_selftest::gmma
