// Test kernels: a counted named barrier met by warps whose other lanes have
// exited, and which cp.async groups a wait_group N leaves pending. Both are
// written against the seam (brisk_mla/platform/sm90_primitives.h), as the
// library's kernels are.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "launch_helpers.h"
#include "platform/sm90_primitives.h"

namespace sim_selftest::ordering {

namespace {

constexpr int kMaxWarps = 8;

// Lane `k` of the live lanes of `mask`, counted from lane 0.
__device__ int nth_live_lane(unsigned mask, int k) {
  for (int lane = 0; lane < 32; ++lane)
    if ((mask >> lane) & 1u) {
      if (k == 0) return lane;
      --k;
    }
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Counted barrier with exited lanes (PTX ISA barrier{.cta}: a thread waits
// for the non-exited threads of its warp, then the warp's arrival is
// marked; the count is of threads, a multiple of the warp size). Lane l of
// warp w exits at once unless bit l of live[w] is set; the survivors use
// barrier 1 with `thread_count`.
//
// exchange: every survivor publishes its value, meets the others at the
//   barrier, takes the value of the next survivor in thread order
//   (cyclically) plus one, and meets them again before the next round.
// hand_off: warp 0 publishes one value per live lane and only arrives; the
//   other warps wait at the barrier, and survivor t of them takes the value
//   of warp 0's live lane number t % (warp 0's live lanes).

enum class CountedMode : int { exchange = 0, hand_off = 1 };

struct CountedParams {
  unsigned live[kMaxWarps];
  int thread_count;
  int rounds;
  CountedMode mode;
  const int* in;
  int* out;
};

constexpr int kCountedBarrier = 1;

__device__ bool is_live(const CountedParams& p, int t) { return (p.live[t / 32] >> (t % 32)) & 1u; }

__global__ void counted_barrier_exits_kernel(CountedParams p) {
  __shared__ int published[kMaxWarps * 32];
  const int n = int(blockDim.x);
  const int t = int(threadIdx.x);
  if (!is_live(p, t)) return;
  int v = p.in[t];
  if (p.mode == CountedMode::exchange) {
    int next = (t + 1) % n;
    while (!is_live(p, next)) next = (next + 1) % n;
    for (int r = 0; r < p.rounds; ++r) {
      published[t] = v;
      brisk::sm90::named_barrier_sync(kCountedBarrier, p.thread_count);
      v = published[next] + 1;
      brisk::sm90::named_barrier_sync(kCountedBarrier, p.thread_count);
    }
  } else if (t < 32) {
    published[t] = v;
    brisk::sm90::named_barrier_arrive(kCountedBarrier, p.thread_count);
    return;
  } else {
    brisk::sm90::named_barrier_sync(kCountedBarrier, p.thread_count);
    int survivor = 0;
    for (int u = 32; u < t; ++u) survivor += is_live(p, u);
    const int producers = __builtin_popcount(p.live[0]);
    v = published[nth_live_lane(p.live[0], survivor % producers)];
  }
  p.out[t] = v;
}

Result<int> counted_barrier_exits(const std::string& mode, const std::vector<unsigned>& live, int thread_count,
                                  int rounds, const std::vector<int>& values) {
  if (live.empty() || live.size() > kMaxWarps || values.size() != 32 * live.size())
    throw std::invalid_argument("one live-lane mask per warp (1 to 8 warps) and one value per thread");
  CountedParams p{};
  if (mode == "exchange")
    p.mode = CountedMode::exchange;
  else if (mode == "hand_off")
    p.mode = CountedMode::hand_off;
  else
    throw std::invalid_argument("unknown mode " + mode);
  if (p.mode == CountedMode::hand_off && (live[0] == 0 || live.size() < 2))
    throw std::invalid_argument("a hand-off needs a live lane in warp 0 and a consumer warp");
  for (size_t w = 0; w < live.size(); ++w) p.live[w] = live[w];
  p.thread_count = thread_count;
  p.rounds = rounds;
  p.in = values.data();
  std::vector<int> out(values.size(), kUnwritten);
  p.out = out.data();
  const unsigned threads = unsigned(32 * live.size());
  int error = launch(counted_barrier_exits_kernel, {1, 1, 1}, {threads, 1, 1}, 0, p);
  return {error, out};
}

// ---------------------------------------------------------------------------
// cp.async groups (PTX ISA cp.async.wait_group N: the executing thread waits
// until at most the N most recent of its committed groups are pending and
// every older one is complete). Each of the block's threads runs the same
// program of steps on its own 16-byte chunk of up to kTiles shared tiles:
//   copy  i   issue a cp.async of its chunk of source tile i into shared tile i
//   commit    close its uncommitted copies into a group
//   wait  N   cp.async.wait_group N
//   snapshot  store its chunk of every shared tile to the next output slot
// Shared tiles start as a marker that no source chunk holds. The simulator
// lands a copy exactly at the wait that covers it, so a snapshot tells the
// landed tiles from the pending ones.

constexpr int kTiles = 4;
constexpr int kSnapshots = 8;
constexpr int kMaxPending = 3;  // wait_group N for N in 0..3
constexpr int kMarkerWord = 0x7e7e7e7e;

enum class Step : int { copy = 0, commit = 1, wait = 2, snapshot = 3 };

struct GroupParams {
  const int* program;  // step * 16 + argument
  int steps;
  const int4* source;  // kTiles x threads chunks
  int4* out;           // kSnapshots x kTiles x threads chunks
};

template <int N>
__device__ void wait_if(int pending) {
  if (pending == N) brisk::sm90::cp_async_wait<N>();
}

__device__ void wait_group(int pending) {
  static_assert(kMaxPending == 3, "one instantiation per pending count");
  wait_if<0>(pending);
  wait_if<1>(pending);
  wait_if<2>(pending);
  wait_if<3>(pending);
}

__global__ void async_copy_groups_kernel(GroupParams p) {
  int4* tiles = static_cast<int4*>(brisk::sm90::dynamic_shared_memory());  // kTiles x threads chunks
  const int n = int(blockDim.x);
  const int t = int(threadIdx.x);
  for (int i = 0; i < kTiles; ++i) tiles[i * n + t] = make_int4(kMarkerWord, kMarkerWord, kMarkerWord, kMarkerWord);
  int snapshot = 0;
  for (int s = 0; s < p.steps; ++s) {
    const Step step = Step(p.program[s] / 16);
    const int argument = p.program[s] % 16;
    switch (step) {
      case Step::copy:
        brisk::sm90::cp_async_16(&tiles[argument * n + t], &p.source[argument * n + t]);
        break;
      case Step::commit:
        brisk::sm90::cp_async_commit();
        break;
      case Step::wait:
        wait_group(argument);
        break;
      case Step::snapshot:
        for (int i = 0; i < kTiles; ++i) p.out[(snapshot * kTiles + i) * n + t] = tiles[i * n + t];
        ++snapshot;
        break;
    }
  }
  brisk::sm90::cp_async_wait<0>();
}

// program: (step, argument) pairs, step one of "copy", "commit", "wait",
// "snapshot". Returns the snapshots as kSnapshots x kTiles x threads x 4 words.
Result<int> async_copy_groups(int threads, const std::vector<std::pair<std::string, int>>& program,
                              const std::vector<int>& source) {
  if (threads < 1 || threads > 1024 || source.size() != size_t(kTiles) * threads * 4)
    throw std::invalid_argument("source must hold 4 words per thread for each of 4 tiles");
  std::vector<int> encoded;
  int snapshots = 0;
  for (const auto& [name, argument] : program) {
    int step;
    if (name == "copy" && argument >= 0 && argument < kTiles)
      step = int(Step::copy);
    else if (name == "commit")
      step = int(Step::commit);
    else if (name == "wait" && argument >= 0 && argument <= kMaxPending)
      step = int(Step::wait);
    else if (name == "snapshot" && snapshots++ < kSnapshots)
      step = int(Step::snapshot);
    else
      throw std::invalid_argument("bad step " + name + " " + std::to_string(argument));
    encoded.push_back(step * 16 + (name == "copy" || name == "wait" ? argument : 0));
  }
  std::vector<int> out(size_t(kSnapshots) * kTiles * threads * 4, kUnwritten);
  GroupParams p{encoded.data(), int(encoded.size()), reinterpret_cast<const int4*>(source.data()),
                reinterpret_cast<int4*>(out.data())};
  int error = launch(async_copy_groups_kernel, {1, 1, 1}, {unsigned(threads), 1, 1},
                     size_t(kTiles) * threads * sizeof(int4), p);
  return {error, out};
}

}  // namespace sim_selftest::ordering
