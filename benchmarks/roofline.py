"""Roofline model of one decode step (attention kernel + combine) on H800 and
H100 SXM: ESTIMATES, not measurements.

    .venv/bin/python benchmarks/roofline.py [--out DIR] [--configs headline|all]

For every configuration of decode_workload.CONFIGS (bf16): the real split
schedule (get_mla_metadata on the simulator with 132 SMs), the bytes and
FLOPs of one call, the ideal time at each roof (HBM, tensor cores, L2,
shared memory), and an estimate from a per-block critical path:

- a CTA's key block costs the longer of its compute chain and its copy.
  Compute chain (block_cycles): a barrier round trip at the loop top, the
  instructions up to the first score MMA, the 64x64x576 score MMA (its
  tensor time or its issue, the longer), the softmax between the score wait
  and the arrive that publishes P (its issue-order latency: issue_model.py
  walks the shipped SASS with fixed latencies per instruction class and the
  SFU's 16 exponentials per clock per SM), the named barrier to the loader,
  the output rescale of both warpgroups on one scheduler in the share of
  blocks whose running maximum rises (rescale_share), then the 64x512x64
  value MMA of both warpgroups (they share the SM's tensor cores). It is at
  least the two warpgroups' instructions per iteration on one scheduler (the
  report's static counts: each scheduler holds one warp of each warpgroup).
  Copy: the next tile (64 x 576 elements, one tile of look-ahead) for every
  partition from HBM at its sustained share of the nominal peak, for every
  CTA through L2, the device's bandwidth shared by all partitions streaming
  at once.
- a piece of a sequence costs its CTA the exposed copy of its first tile,
  its query rows' load and its output's or split partial's write
  (piece_seconds); a partition, its key blocks and its pieces; the kernel,
  its slowest partition. (The scheduler's balancing constant of 5 blocks
  per piece is a heuristic of get_mla_metadata, not time: not charged.)
- the combine: the split partials read back at the sustained HBM bandwidth,
  or the waves of its CTAs (one per row; as many resident per SM as the
  kernel report's occupancy allows) at a fixed cost per wave,
  whichever is longer; and a fixed gap per kernel launch, except the
  combine's after a design whose CTAs trigger it as a programmatic
  dependent (KernelDesign.triggers_dependents): its launch overlaps the
  attention tail, its reads still follow the attention's completion.

Layout, for changes that add rows: constants and assumptions (Gpu, the
sources, Assumptions, CHANGED_ASSUMPTIONS), the per-block cost functions
(block_cycles, block_seconds, piece_seconds), the estimate of a
configuration (estimate), then the tables and the plot.

The assumption that moves the estimates most is printed with them (the
estimate recomputed with each assumption changed). A last table gives what
caches in pages of 1, 16 and 256 keys add: the block-table reads per key
block and the estimate with them (roofline_page_sizes.csv).

The FP8 (e4m3) cache: the same model with the FP8-cache kernel's counts and
its bytes, 576 per key plus a 4-byte scale per key row (per-token scales;
one scale for the cache adds nothing) instead of 1152, in HBM, L2 and each
block's copy; its loader's key-block loop (global loads, the conversions to
the MMA's 16-bit type, the tile stores: the kernel report's counts) is part
of the issue bound. Printed beside the bf16 cache for the headline sizes
(roofline_fp8.csv), and on the pipelined design's FP8 variants, which are
not built (pipelined_fp8_counts: the pipelined kernel's loops plus what the
FP8 cache adds to today's; roofline_fp8_designs.csv). One scale for the
whole cache (per-tensor) is the same kernel with zero scale strides: its
rows are the per-token ones.

The designs table (roofline_designs.csv) adds, after today's kernel and the
pipelined one, the pipelined kernel in clusters of two CTAs whose key tiles
are multicast (PIPELINED_CLUSTER, a design not built): its loops are the
pipelined kernel's, the key tiles' L2 reads are halved where the query
blocks pair up (multicast_ways; none for an odd count), its stage releases
cross the SM-to-SM network (REMOTE_ARRIVE_CYCLES, hidden by default) and
every CTA meets its peer at a cluster barrier before exit; its own
sensitivity rows follow the table.

The tile-scaled FP8 rows (656 bytes per key, read from the layout in
brisk_mla/attention/key_sources/tile_scaled_row.h: 512 codes, 4 float32
scales, 64 bfloat16 rotary channels): the same model with the tile-scaled
instances' counts (their loader converts and scales every code and copies
the rotary channels), for the dense walk beside the other caches
(roofline_fp8.csv) and for the sparse walk beside the 16-bit rows
(roofline_sparse.csv), with the sensitivity of its estimates.
"""

import argparse
import dataclasses
import functools
import itertools
import math
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import decode_workload as workload  # noqa: E402
from csv_rows import write_csv  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]


@dataclasses.dataclass(frozen=True)
class Gpu:
    name: str
    sm_count: int
    clock_hz: float           # tensor-core clock the dense peak is quoted at
    hbm_bytes_per_s: float    # nominal peak
    bf16_dense_flops: float
    l2_bytes_per_s: float
    smem_bytes_per_clock_per_sm: int
    l2_band: tuple = ()       # (low, high) bytes per second the L2 figure spans

    @property
    def tensor_fma_per_clock_per_sm(self):
        return self.bf16_dense_flops / 2 / (self.sm_count * self.clock_hz)

    @property
    def smem_bytes_per_s(self):
        return self.smem_bytes_per_clock_per_sm * self.sm_count * self.clock_hz


# ---------------------------------------------------------------------------
# Constants and assumptions (estimates; each with its source)
#
# H100 SXM5 (80 GB HBM3):
# - 132 SMs: NVIDIA H100 Tensor Core GPU Architecture whitepaper (2022),
#   "H100 SXM5" column of the comparison table.
# - 3.35 TB/s HBM3 and 1,979 TFLOPS BF16 with sparsity, i.e. 989.4 dense:
#   NVIDIA H100 Tensor Core GPU datasheet (SXM form factor column; "with
#   sparsity" footnote, dense is half).
# - clock: 989.4e12 / (132 SMs x 4096 BF16 FLOPs per clock per SM, the
#   whitepaper's dense rate per SM) = 1.83 GHz, the boost clock the peak
#   is quoted at.
# - shared memory: 32 banks of 4 bytes per clock per SM (CUDA C++
#   Programming Guide, "Shared Memory", compute capability 9.0 keeps 32
#   banks) = 128 bytes per clock per SM.
# - L2: no datasheet figure. The public measurement, about 5.5 TB/s (Chips
#   and Cheese, "Nvidia's H100: Funny L2, and Tons of Bandwidth", 2023), is
#   of the PCIe card: 114 SMs, a 1,755 MHz boost that fell to 1,395 MHz under
#   that load (the article's clock note). Scaled to the SXM card's 132 SMs it
#   spans 6.37 TB/s (SM count alone, the same clocks) to 8.36 TB/s (SM count
#   and the SXM's 1.83 GHz against the throttled 1,395 MHz); the model takes
#   the SM count and the boost-clock ratio, 5.5 x 132/114 x 1830/1755 = 6.64
#   TB/s, and shows both ends of the band in its sensitivity rows.
L2_PCIE_MEASURED = 5.5e12
L2_SXM = L2_PCIE_MEASURED * 132 / 114 * 1830 / 1755
L2_SXM_BAND = (L2_PCIE_MEASURED * 132 / 114, L2_PCIE_MEASURED * 132 / 114 * 1830 / 1395)
H100_SXM = Gpu("H100 SXM", 132, 1.83e9, 3.35e12, 989.4e12, L2_SXM, 128, L2_SXM_BAND)

# H800 SXM5: NVIDIA H800 Tensor Core GPU datasheet: the same 3.35 TB/s HBM3
# and 1,979 TFLOPS BF16 with sparsity (989 dense) as H100 SXM, on the same
# GH100 configuration (132 SMs); it differs in NVLink (400 GB/s) and FP64,
# which a decode step on one GPU does not use. Its roofs coincide with H100's.
H800_SXM = Gpu("H800 SXM", 132, 1.83e9, 3.35e12, 989.4e12, L2_SXM, 128, L2_SXM_BAND)

GPUS = (H800_SXM, H100_SXM)

# HBM sustains less than its nominal peak (refresh, row and bank
# turnarounds): streaming copies on HBM3 reach about 90-93 % of it. That band
# is the published range for sustained streaming on these parts; no single
# measurement of the SXM card was re-read for this model, which makes it the
# weakest constant after L2 (the GPU report measures it). The estimates use
# the middle of the band; the tables show the nominal roof beside the
# sustained one, and the band's ends are sensitivity rows.
HBM_SUSTAINED = 0.92
HBM_SUSTAINED_BAND = (0.90, 0.93)


# The score model's spread: the standard deviation of a scaled score in log2
# units. The benchmarks' and tests' inputs are unit-normal queries and keys:
# q.k over 576 channels has a standard deviation of 24, times the softmax
# scale 1/sqrt(192) (the query-key head of 128 + 64 channels) and log2(e):
# sqrt(3) log2(e) = 2.50. A sensitivity row doubles it.
SCORE_SPREAD_LOG2 = math.sqrt(3.0) / math.log(2.0)


@dataclasses.dataclass(frozen=True)
class Assumptions:
    hbm_efficiency: float = HBM_SUSTAINED  # fraction of the nominal HBM bandwidth the copies reach
    l2_factor: float = 1.0          # L2 bandwidth relative to the constant above
    l2_reuse: bool = True           # other query blocks' tile reads hit L2
    softmax_factor: float = 1.0     # the issue-order softmax latency scaled
    rescale_share: float = None     # share of blocks with an output rescale; None: from the score model below
    rescale_threshold_log2: float = 8.0    # the kernels' threshold (attention/rescale_threshold.h)
    score_spread_log2: float = None        # the score model's spread; None: SCORE_SPREAD_LOG2
    barrier_factor: float = 1.0     # barrier round trips scaled
    shared_tail: bool = True        # partitions that finished leave their bandwidth to the ones still streaming
    multicast_saves_l2: bool = True     # a cluster's multicast reads a key tile from L2 once for its CTAs
    remote_arrive_exposed: float = 0.0  # share of a remote stage release's latency exposed per key block
    wave_seconds: float = 1.0e-6    # a wave of combine CTAs: launch, two loads, exit
    launch_gap_seconds: float = 2.0e-6  # between kernels of the step (graph-captured)


CHANGED_ASSUMPTIONS = {
    "HBM at 80% of peak": Assumptions(hbm_efficiency=0.8),
    f"HBM at {HBM_SUSTAINED_BAND[0]:.0%} (sustained band, low)": Assumptions(hbm_efficiency=HBM_SUSTAINED_BAND[0]),
    f"HBM at {HBM_SUSTAINED_BAND[1]:.0%} (sustained band, high)": Assumptions(hbm_efficiency=HBM_SUSTAINED_BAND[1]),
    "HBM at the nominal peak": Assumptions(hbm_efficiency=1.0),
    "no L2 reuse between query blocks": Assumptions(l2_reuse=False),
    "L2 bandwidth x0.75": Assumptions(l2_factor=0.75),
    "softmax latency x1.5": Assumptions(softmax_factor=1.5),
    "output rescale in every block": Assumptions(rescale_share=1.0),
    "no output rescale (the maximum settles at once)": Assumptions(rescale_share=0.0),
    "rescale threshold 0 (the running maximum)": Assumptions(rescale_threshold_log2=0.0),
    "scores spread twice as wide": Assumptions(score_spread_log2=2 * SCORE_SPREAD_LOG2),
    "barrier round trips x2": Assumptions(barrier_factor=2.0),
    "no launch gaps": Assumptions(launch_gap_seconds=0.0),
    "bandwidth split among all partitions to the end": Assumptions(shared_tail=False),
    "combine waves of 3 us": Assumptions(wave_seconds=3.0e-6),
}

# Clusters: the 2-CTA multicast design (docs/pipelined_attention.md,
# "Clusters and multicast (design)"), not built; estimates.
# - A stage released to the peer CTA whose producer refills it is a remote
#   mbarrier arrival over the SM-to-SM network. Luo et al., "Benchmarking and
#   Dissecting the Nvidia Hopper GPU Architecture" (IPDPS 2024,
#   arXiv:2402.13499), section on distributed shared memory, measure that
#   network's access latency on an H800 at about 180 cycles, below an L2
#   hit's (recalled to the nearest ten, not re-read for this model: the GPU
#   report calibrates it). The release is made a block ahead of the refill's
#   need (two stages), so the model hides it by default; the sensitivity row
#   exposes all of it in every block.
# - The cluster barrier before exit: an arrival to and a release from the
#   cluster's barrier, taken as two network crossings (2 x 180 cycles), once
#   per CTA and kernel.
# - The multicast's bytes: one read of the tile from L2, delivered to both
#   SMs. Whether the fabric delivers a multicast at the cost of one read is
#   not published; the sensitivity row charges it as two (no saving).
REMOTE_ARRIVE_CYCLES = 180
CLUSTER_BARRIER_CYCLES = 2 * REMOTE_ARRIVE_CYCLES

# The ends of the L2 band: printed beside the sensitivity rows, not among
# them, because with today's kernel they move no estimate (the compute chain
# binds before the L2 copy does even at the low end); a row that moves
# nothing is not a term the model exercises.
L2_BAND_ASSUMPTIONS = {
    f"L2 at the band's low end ({L2_SXM_BAND[0] / 1e12:.2f} TB/s)": Assumptions(l2_factor=L2_SXM_BAND[0] / L2_SXM),
    f"L2 at the band's high end ({L2_SXM_BAND[1] / 1e12:.2f} TB/s)": Assumptions(l2_factor=L2_SXM_BAND[1] / L2_SXM),
}

# The kernel report's counts and the issue model's phases (cycles per key
# block and warp) for the bf16 non-causal kernel, used when the toolkit or
# the built GPU module is missing (figures of this source tree; a test checks
# them against the built module's report where there is one).
DEFAULT_LOOP_COUNTS = {"score_static": 957, "loader_static": 543, "wait_to_arrive": 385,
                       "combine_blocks_per_sm": 12, "loader_conversions": 0, "loader_global": 1,
                       "loader_STS": 0,
                       "top": 28, "score": 388, "softmax": 577, "rescale": 132, "value": 32, "loader": 846,
                       "loader_rescale": 169, "rescale_both": 300, "mufu": 34}


# The same counts of the FP8-cache kernel (bf16 queries, 64-key pages).
DEFAULT_FP8_LOOP_COUNTS = {"score_static": 1046, "loader_static": 1197, "wait_to_arrive": 474,
                           "combine_blocks_per_sm": 12, "loader_conversions": 576, "loader_global": 57,
                           "loader_STS": 37,
                           "top": 31, "score": 388, "softmax": 694, "rescale": 132, "value": 31, "loader": 1786,
                           "loader_rescale": 169, "rescale_both": 300, "mufu": 34}


# The same counts of the tile-scaled instances (bf16 queries): the dense walk
# (any page size, one instance) and the sparse walk.
DEFAULT_TILE_SCALED_LOOP_COUNTS = {"score_static": 954, "loader_static": 1431, "wait_to_arrive": 387,
                                   "combine_blocks_per_sm": 12, "loader_conversions": 512, "loader_global": 40,
                                   "loader_STS": 36,
                                   "top": 28, "score": 386, "softmax": 586, "rescale": 132, "value": 31,
                                   "loader": 2010, "loader_rescale": 169, "rescale_both": 300, "mufu": 34}
DEFAULT_SPARSE_TILE_SCALED_LOOP_COUNTS = {"score_static": 1004, "loader_static": 1401, "wait_to_arrive": 433,
                                          "combine_blocks_per_sm": 12, "loader_conversions": 512, "loader_global": 36,
                                          "loader_STS": 44,
                                          "top": 31, "score": 388, "softmax": 667, "rescale": 132, "value": 30,
                                          "loader": 1990, "loader_rescale": 169, "rescale_both": 300, "mufu": 34}


def tile_scaled_row_bytes(header=ROOT / "brisk_mla" / "attention" / "key_sources" / "tile_scaled_row.h"):
    """A tile-scaled key row's bytes, from the layout the kernels read."""
    found = re.search(r"constexpr int kTileScaledRowBytes = (\d+);", header.read_text())
    if not found:
        raise RuntimeError(f"no kTileScaledRowBytes in {header}")
    return int(found.group(1))


TILE_SCALED_ROW_BYTES = tile_scaled_row_bytes()


@dataclasses.dataclass(frozen=True)
class CacheFormat:
    name: str
    kernel: str           # the kernel report's label of the instance whose loops are counted
    bytes_per_key: int    # one key row of the cache, with its scale
    defaults: dict


BF16_CACHE = CacheFormat("bf16 cache", "attention bf16 non-causal", workload.D_QK * workload.ELEMENT_BYTES,
                         DEFAULT_LOOP_COUNTS)
FP8_CACHE = CacheFormat("fp8 cache", "attention fp8-cache bf16 non-causal", workload.D_QK + 4,
                        DEFAULT_FP8_LOOP_COUNTS)
TILE_SCALED_CACHE = CacheFormat("tile-scaled fp8 cache", "attention tile-scaled bf16 non-causal",
                                TILE_SCALED_ROW_BYTES, DEFAULT_TILE_SCALED_LOOP_COUNTS)


@functools.lru_cache(maxsize=None)
def built_report():
    """(module, kernel rows, loop rows, phases by kernel) of the built GPU
    module, or None without the toolkit or the module (computed once)."""
    import issue_model
    import kernel_report

    bin_dir, module = kernel_report.find_toolkit_bin(), kernel_report.find_module()
    if not (bin_dir and module):
        return None
    return (module, *issue_model.module_report(bin_dir, module))


def loop_counts(cache=BF16_CACHE):
    """(counts, where from): the key-block loops' issue counts and issue-order
    phases of the built module (kernel_report, issue_model), else the
    defaults above."""
    try:
        report = built_report()
        if report:
            module, kernels, loops, phases, _ = report
            combine = min(r["blocks_per_sm"] for r in kernels if r["kernel"].startswith("combine bf16"))
            mine = [r for r in loops if r["kernel"] == cache.kernel]
            score = next(r for r in mine if r["role"].startswith("warpgroup 0"))
            loader = next(r for r in mine if r["role"].startswith("warpgroup 1"))
            return ({"score_static": score["static"], "loader_static": loader["static"],
                     "wait_to_arrive": score["wait_to_arrive"], "combine_blocks_per_sm": combine,
                     "loader_conversions": loader["conversion"], "loader_global": loader["global"],
                     "loader_STS": loader["STS"], **phases[cache.kernel].as_dict()},
                    f"kernel report and issue model of {module.name}")
    except Exception as error:  # the report is optional here: fall back, say so
        return cache.defaults, f"built-in counts ({type(error).__name__}: {error})"
    return cache.defaults, "built-in counts (no toolkit or no GPU module)"


TILE_BYTES = workload.PAGE * workload.D_QK * workload.ELEMENT_BYTES
# Shared-memory bytes one CTA moves per key block: the score MMA reads the
# query and key tiles, the value MMA 512 channels of the key tile, cp.async
# writes the next tile.
SMEM_BYTES_PER_BLOCK = 2 * TILE_BYTES + workload.PAGE * workload.D_V * workload.ELEMENT_BYTES + TILE_BYTES


KEYS_PER_BLOCK = 64


def _normal_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


@functools.lru_cache(maxsize=None)
def block_maximum_passes(threshold_log2, spread_log2, keys=KEYS_PER_BLOCK, steps=4000):
    """P(M > M' + threshold) for the maxima M, M' of two blocks of `keys`
    independent normal scores of standard deviation `spread_log2`: the
    integral of M's density times the distribution of M' at x - threshold,
    by the midpoint rule over +-12 deviations (in units of the spread)."""
    t = threshold_log2 / spread_log2
    low, high = -12.0, 12.0
    width = (high - low) / steps
    total = 0.0
    for k in range(steps):
        x = low + (k + 0.5) * width
        density = keys * _normal_cdf(x) ** (keys - 1) * math.exp(-0.5 * x * x) / math.sqrt(2.0 * math.pi)
        total += density * _normal_cdf(x - t) ** keys * width
    return total


def rescale_share(rows, blocks, threshold_log2=0.0, spread_log2=SCORE_SPREAD_LOG2):
    """Share of a piece's key blocks in which some of a CTA's `rows` rows
    raises its softmax reference (the output rescale runs: its factor is not
    1), for independent, identically distributed scores. At threshold 0 the
    reference is the running maximum: in block j it rises with probability
    1/j (the block holds the largest of the first j blocks' keys). Above 0
    (rescale_threshold.h) a block rescales only when its maximum passes the
    reference by more than the threshold; the reference is at least the
    first block's maximum and every score seen is at most the threshold
    above it, so a row rescales in block j with at most min(1/j, P(block
    maximum > first block's maximum + threshold)) (normal scores of
    `spread_log2`, block_maximum_passes). Some row does with 1 - (1 -
    p)^rows. Block 1 counts as setting the maximum, as the model always
    has (the kernels skip it: the output is still zero). An upper bound for
    real attention, whose maximum settles early (a dominant key); the
    sensitivity rows give 0 and 1."""
    blocks = max(int(round(blocks)), 1)
    passes = block_maximum_passes(threshold_log2, spread_log2) if threshold_log2 > 0 else 1.0
    row_rises = [1.0] + [min(1 / j, passes) for j in range(2, blocks + 1)]
    return sum(1 - (1 - p) ** rows for p in row_rises) / blocks


@dataclasses.dataclass(frozen=True)
class KernelDesign:
    name: str
    kernel: str            # the kernel report's label whose loops are counted
    pipelined: bool        # TMA producer and a score warpgroup that runs ahead (docs/pipelined_attention.md)
    # Every CTA executes griddepcontrol.launch_dependents after its last
    # piece, so the combine (launched as its programmatic dependent) is
    # launched during the attention tail: the gap between the two kernels is
    # not charged. A kernel that never triggers lets the dependent begin at
    # its completion, which the model charges as a plain launch.
    triggers_dependents: bool = False
    # CTAs of a cluster: consecutive query blocks of the same key head and
    # partition, which walk the same keys; each key tile is read from L2
    # once and multicast to all of them (1: no cluster).
    cluster_ctas: int = 1


CURRENT = KernelDesign("current", "attention bf16 non-causal", False)
PIPELINED = KernelDesign("pipelined", "attention pipelined bf16 non-causal", True, triggers_dependents=True)
DESIGNS = (CURRENT, PIPELINED)
# Not built: the pipelined kernel's loops, in clusters of two (estimates).
PIPELINED_CLUSTER = KernelDesign("pipelined, 2-CTA cluster multicast (not built)", PIPELINED.kernel, True,
                                 triggers_dependents=True, cluster_ctas=2)


def multicast_ways(design, m_blocks, assumptions=None):
    """CTAs one key tile's L2 read serves: the design's cluster when the
    query blocks pair up (the grid's query-block dimension must be a whole
    number of clusters; an odd count launches without clusters), else 1."""
    if design.cluster_ctas == 1 or m_blocks % design.cluster_ctas:
        return 1
    return design.cluster_ctas if assumptions is None or assumptions.multicast_saves_l2 else 1


def clustered(design, m_blocks):
    return design.cluster_ctas > 1 and m_blocks % design.cluster_ctas == 0

# The pipelined kernel's loops (bf16 non-causal, 64-key pages) as the kernel
# report counts them and the issue model walks them (its score warp's
# phases; "loader" is its value warp), used without the toolkit or the
# module (figures of this source tree; a test checks them against the built
# module's report).
DEFAULT_PIPELINED_LOOP_COUNTS = {"score_static": 789, "value_static": 184, "producer_static": 170,
                                 "top": 59, "score": 179, "softmax": 458, "rescale": 132, "value": 27,
                                 "loader": 210, "loader_rescale": 179, "rescale_both": 310, "mufu": 34}


def pipelined_counts(counts):
    """The pipelined kernel's loop sizes and issue-order phases (its score
    and value warps' loops walked by issue_model.pipelined_phases) over
    `counts`, today's kernel's, for what the design shares with it."""
    try:
        report = built_report()
        if report:
            loops = [r for r in report[2] if r["kernel"] == PIPELINED.kernel]
            static = {r["role"].split(" ")[0]: r["static"] for r in loops}
            found = {"score_static": static["scores"], "value_static": static["values"],
                     "producer_static": static["producer"], **report[4][PIPELINED.kernel].as_dict()}
            return {**counts, **found}
    except Exception:  # the report is optional here
        pass
    return {**counts, **DEFAULT_PIPELINED_LOOP_COUNTS}


def pipelined_block_cycles(counts, share, assumptions):
    """The pipelined score warpgroup's path through one key block, and the
    tensor cores' busy cycles: no block barrier (the stage was filled ahead),
    the score MMA queued behind its own value MMA of the block before (wgmma
    groups complete in order), the softmax, the hand-over of the slots (one
    round trip), its own output half's rescale in `share` of the blocks, the
    value MMA's issue. The value warpgroup's MMA of the block before runs
    during the softmax, so the tensor cores' busy time bounds the block from
    below."""
    import issue_model

    rate = H800_SXM.tensor_fma_per_clock_per_sm
    score_tensor = workload.BLOCK_M * workload.PAGE * workload.D_QK / rate
    value_tensor = workload.BLOCK_M * workload.D_V * workload.PAGE / rate
    barrier = issue_model.BARRIER_ROUND_TRIP * assumptions.barrier_factor
    chain = (counts["top"] + max(score_tensor + value_tensor / 2, counts["score"])
             + counts["softmax"] * assumptions.softmax_factor + barrier + share * counts["rescale"]
             + counts["value"] + counts.get("serial_conversion", 0))
    busy = score_tensor + value_tensor
    return max(chain, busy), busy


def block_cycles(counts, share, assumptions):
    """The score warpgroup's critical path through one key block, in cycles,
    and the tensor cores' busy cycles in it: barrier at the loop top, the
    score MMA (its issue or its tensor time, the longer), the softmax (issue
    order), the named barrier to the loader, the output rescale in `share` of
    the blocks (both warpgroups' on one scheduler), then the value MMA of both
    warpgroups (they share the SM's tensor cores)."""
    import issue_model

    rate = H800_SXM.tensor_fma_per_clock_per_sm
    score_tensor = workload.BLOCK_M * workload.PAGE * workload.D_QK / rate
    value_tensor = workload.BLOCK_M * workload.D_V * workload.PAGE / rate
    barrier = issue_model.BARRIER_ROUND_TRIP * assumptions.barrier_factor
    chain = (barrier + counts["top"] + max(score_tensor, counts["score"])
             + counts["softmax"] * assumptions.softmax_factor
             + barrier + share * counts["rescale_both"] + max(value_tensor, counts["value"]))
    return chain, score_tensor + value_tensor


def block_seconds(gpu, counts, ctas, parts, assumptions, tile_bytes=TILE_BYTES, share=0.0, design=CURRENT):
    """(compute, copy) seconds of one key block of every CTA at once; a tile
    holds `tile_bytes` in global memory; `share` of the blocks rescale."""
    if design.pipelined:
        chain, _ = pipelined_block_cycles(counts, share, assumptions)
        # Warp w of a CTA issues on scheduler w % 4, so each of the four
        # schedulers holds one warp of every warpgroup: their loops share its
        # slots, and their sum bounds the block.
        issue = counts["score_static"] + counts["value_static"] + counts["producer_static"]
    else:
        chain, _ = block_cycles(counts, share, assumptions)
        issue = counts["score_static"] + counts["loader_static"]
    compute = max(chain, issue) / gpu.clock_hz
    hbm_tiles = (parts if assumptions.l2_reuse else ctas) * tile_bytes
    m_blocks = ctas // parts if parts else 1
    l2_tiles = ctas // multicast_ways(design, m_blocks, assumptions) * tile_bytes
    copy = max(hbm_tiles / (gpu.hbm_bytes_per_s * assumptions.hbm_efficiency),
               l2_tiles / (gpu.l2_bytes_per_s * assumptions.l2_factor))
    if clustered(design, m_blocks):
        copy += assumptions.remote_arrive_exposed * REMOTE_ARRIVE_CYCLES / gpu.clock_hz
    return compute, copy


def exposed_first_tile(copy, design):
    """The part of a piece's cost that nothing overlaps: today's kernel
    copies the piece's first tile before its first score MMA can start; the
    pipelined producer issues a piece's first blocks into the stages the
    piece before released, before it reloads the query tile, so the copy
    runs under that piece's epilogue and the query load."""
    return 0.0 if design.pipelined else copy


def piece_seconds(config, schedule, ctas, copy, assumptions, gpu, design=CURRENT):
    """What a piece of a sequence costs its CTA beyond its key blocks: the
    first tile's copy where it is exposed (exposed_first_tile), the query
    rows' load and the output or split partial's write, every CTA doing the
    same at once."""
    copy = exposed_first_tile(copy, design)
    rows_per_cta = config.rows / config.m_blocks
    pieces = sum(schedule.pieces) or 1
    split = sum(p for p in schedule.pieces if p > 1) / pieces
    write = split * (workload.D_V * 4 + 4) + (1 - split) * (workload.D_V * workload.ELEMENT_BYTES + 4)
    piece_bytes = rows_per_cta * (workload.D_QK * workload.ELEMENT_BYTES + write)
    return copy + ctas * piece_bytes / (gpu.hbm_bytes_per_s * assumptions.hbm_efficiency)


def partition_seconds(schedule, active, copy, compute, per_piece, exposed, assumptions):
    """The slowest partition's time. While k partitions stream, a key block
    costs each the longer of its compute chain and its copy at 1/k of the
    memory system (`copy` is that copy with all `active` streaming), and a
    piece its exposed part plus its bytes at the same share (per_piece -
    exposed, with all streaming). With shared_tail, the partitions that have
    finished leave their share to the ones still streaming: each advances
    through its blocks and pieces at the cost of the moment, so a partition
    with more blocks than the others runs its last ones faster when it is
    copy-bound, and no faster when its compute chain binds. Without it,
    every block and piece is charged at the share of all to the end."""
    parts = len(active)

    def cost(blocks, pieces, streaming):
        share = streaming / parts
        return blocks * max(compute, copy * share) + pieces * (exposed + (per_piece - exposed) * share)

    kinds = {}
    for i in active:
        kind = (schedule.partition_blocks[i], schedule.partition_pieces[i])
        kinds[kind] = kinds.get(kind, 0) + 1
    if not assumptions.shared_tail:
        return max(cost(blocks, pieces, parts) for blocks, pieces in kinds)
    left = {kind: 1.0 for kind in kinds}  # share of each kind's work still to do
    t = 0.0
    while left:
        streaming = sum(kinds[kind] for kind in left)
        costs = {kind: cost(*kind, streaming) for kind in left}
        step = min(left[kind] * costs[kind] for kind in left)
        t += step
        left = {kind: f - step / costs[kind] for kind, f in left.items() if f - step / costs[kind] > 1e-12}
    return t


def cache_traffic(config, schedule, cache):
    """The workload's traffic with the cache's key rows of `cache` bytes: the
    bf16 cache's key bytes (once from HBM, once per query block through L2)
    replaced by the format's."""
    t = workload.traffic(config, schedule)
    if cache.bytes_per_key == BF16_CACHE.bytes_per_key:
        return t
    key_bytes = config.batch * config.keys * cache.bytes_per_key
    return dataclasses.replace(t, hbm_bytes=t.hbm_bytes - t.key_bytes + key_bytes,
                               l2_bytes=t.l2_bytes - config.m_blocks * (t.key_bytes - key_bytes),
                               key_bytes=key_bytes)


def multicast_traffic(t, config, design, assumptions):
    """The traffic with a cluster's key tiles read from L2 once for its CTAs
    (query, output and partial bytes unchanged)."""
    ways = multicast_ways(design, config.m_blocks, assumptions)
    if ways == 1:
        return t
    return dataclasses.replace(t, l2_bytes=t.l2_bytes - config.m_blocks * t.key_bytes * (1 - 1 / ways))


def estimate(config, schedule, gpu, counts, assumptions=Assumptions(), cache=BF16_CACHE, design=CURRENT):
    t = multicast_traffic(cache_traffic(config, schedule, cache), config, design, assumptions)
    active = [i for i, blocks in enumerate(schedule.partition_blocks) if blocks]
    parts = len(active)
    ctas = parts * config.m_blocks
    pieces = sum(schedule.partition_pieces[i] for i in active)
    share = assumptions.rescale_share
    if share is None:
        spread = assumptions.score_spread_log2 or SCORE_SPREAD_LOG2
        share = rescale_share(config.rows / config.m_blocks, sum(schedule.partition_blocks) / max(pieces, 1),
                              assumptions.rescale_threshold_log2, spread)
    compute, copy = block_seconds(gpu, counts, ctas, parts, assumptions, workload.PAGE * cache.bytes_per_key, share,
                                  design)
    per_piece = piece_seconds(config, schedule, ctas, copy, assumptions, gpu, design)
    attention = partition_seconds(schedule, active, copy, compute, per_piece, exposed_first_tile(copy, design),
                                  assumptions)
    chain, tensor_busy = (pipelined_block_cycles if design.pipelined else block_cycles)(counts, share, assumptions)
    combine_ctas = config.batch * config.rows
    waves = math.ceil(combine_ctas / (gpu.sm_count * counts["combine_blocks_per_sm"]))
    combine = max(t.accumulator_bytes / 2 / (gpu.hbm_bytes_per_s * assumptions.hbm_efficiency),
                  waves * assumptions.wave_seconds)
    gaps = 1 if design.triggers_dependents else 2  # before the attention kernel; before the combine unless overlapped
    if clustered(design, config.m_blocks):
        attention += CLUSTER_BARRIER_CYCLES / gpu.clock_hz  # the cluster barrier before every CTA's exit
    total = attention + combine + gaps * assumptions.launch_gap_seconds
    roofs = {
        "hbm": t.hbm_bytes / gpu.hbm_bytes_per_s,
        "tensor": t.mma_flops / gpu.bf16_dense_flops,
        "l2": t.l2_bytes / gpu.l2_bytes_per_s,
        "smem": ctas * max(schedule.partition_blocks) * SMEM_BYTES_PER_BLOCK / gpu.smem_bytes_per_s
        if ctas else 0.0,
    }
    sustained = roofs["hbm"] / assumptions.hbm_efficiency
    return {
        "kind": "model estimate", "design": design.name, "cache": cache.name, "gpu": gpu.name, "config": config.label, "batch": config.batch,
        "keys": config.keys, "heads": config.heads,
        "positions": config.positions, "partitions": schedule.num_sm_parts, "ctas": ctas,
        "split_sequences": schedule.split_sequences, "hbm_MB": t.hbm_bytes / 1e6, "useful_GFLOP": t.useful_flops / 1e9,
        "intensity": t.useful_flops / t.hbm_bytes,
        **{f"t_{k}_us": v * 1e6 for k, v in roofs.items()},
        "t_hbm_sustained_us": sustained * 1e6,
        "t_ideal_us": max(roofs.values()) * 1e6,
        "block_cycles": chain, "tensor_idle_share": 1 - tensor_busy / max(chain, compute * gpu.clock_hz),
        "rescale_share": share,
        "block_compute_us": compute * 1e6, "block_copy_us": copy * 1e6, "block_bound": "copy" if copy >= compute else "compute",
        "piece_us": per_piece * 1e6, "launch_gaps": gaps,
        "t_attention_us": attention * 1e6, "t_combine_us": combine * 1e6,
        "t_estimate_us": total * 1e6,
        "TB_per_s": t.hbm_bytes / total / 1e12, "TFLOPS": t.useful_flops / total / 1e12,
        "frac_hbm_roof": roofs["hbm"] / total, "frac_hbm_sustained_roof": sustained / total,
        "frac_tensor_roof": roofs["tensor"] / total,
        "frac_l2_roof": roofs["l2"] / total, "frac_smem_roof": roofs["smem"] / total,
    }


# Pages of other than 64 keys: the loader looks up the page of each of its 4
# rows (16 requests per CTA and block: 4 warps x 4 passes, each warp's 4 rows
# in one sector) instead of one per thread (4 requests), and the table holds
# 64 / page entries per block instead of one. The lookups are issued a block
# ahead, so their latency is hidden; what remains is their bytes and the
# loader's issue slots (the any-page instances' count from the kernel report).
PAGE_SIZES = (1, 16, 64, 256)
TABLE_ENTRY_BYTES = 4


def paging_rows(configs, schedules, gpu, counts, loader_static_any_page):
    """Per page size: the block-table entries and L2 requests per key block,
    the table's extra DRAM bytes, and the estimate with them."""
    rows = []
    for config in configs:
        base = estimate(config, schedules[config], gpu, counts)
        for page in PAGE_SIZES:
            gathered = page != workload.PAGE
            entries = max(workload.PAGE // page, 1)
            key_blocks = math.ceil(config.keys / workload.PAGE)
            extra_bytes = config.batch * (math.ceil(config.keys / page) - key_blocks) * TABLE_ENTRY_BYTES
            paged_counts = dict(counts, loader_static=loader_static_any_page) if gathered else counts
            t = estimate(config, schedules[config], gpu, paged_counts)["t_estimate_us"]
            t += extra_bytes / gpu.hbm_bytes_per_s * 1e6
            rows.append({"gpu": gpu.name, "config": config.label, "page_size": page,
                         "table_entries_per_block": entries,
                         "table_requests_per_cta_block": 16 if gathered else 4,
                         "table_bytes_per_cta_block": entries * TABLE_ENTRY_BYTES,
                         "extra_table_MB": extra_bytes / 1e6,
                         "t_estimate_us": t, "vs_64_key_pages": t / base["t_estimate_us"] - 1})
    return rows


def any_page_loader_count(counts):
    """The any-page loader's issue count per key block from the built module,
    else the 64-key one."""
    try:
        report = built_report()
        if report:
            return next(r["static"] for r in report[2]
                        if r["kernel"] == "attention bf16 non-causal any-page" and r["role"].startswith("warpgroup 1"))
    except Exception:  # the report is optional here, as for loop_counts
        pass
    return counts["loader_static"]


def sensitivity(configs, schedules, gpu, counts, changed_assumptions=CHANGED_ASSUMPTIONS):
    """{changed assumption: mean relative change of the estimate}."""
    changes = {}
    for name, changed in changed_assumptions.items():
        ratios = [estimate(c, schedules[c], gpu, counts, changed)["t_estimate_us"]
                  / estimate(c, schedules[c], gpu, counts)["t_estimate_us"] - 1 for c in configs]
        changes[name] = sum(ratios) / len(ratios)
    return changes


# ---------------------------------------------------------------------------
# Output

TABLE_COLUMNS = [("gpu", "{}"), ("config", "{}"), ("partitions", "{}"), ("split_sequences", "{}"),
                 ("hbm_MB", "{:.1f}"), ("useful_GFLOP", "{:.1f}"), ("t_hbm_us", "{:.1f}"),
                 ("t_hbm_sustained_us", "{:.1f}"), ("t_tensor_us", "{:.1f}"), ("t_l2_us", "{:.1f}"),
                 ("block_cycles", "{:.0f}"), ("tensor_idle_share", "{:.2f}"), ("rescale_share", "{:.2f}"),
                 ("t_estimate_us", "{:.1f}"), ("block_bound", "{}"), ("TB_per_s", "{:.2f}"), ("TFLOPS", "{:.0f}"),
                 ("frac_hbm_roof", "{:.2f}"), ("frac_hbm_sustained_roof", "{:.2f}"), ("frac_tensor_roof", "{:.2f}")]

PHASE_NAMES = {"top": "loop top to the first score MMA (barrier wait excluded)",
               "score": "score MMA issue (36 HGMMA; the tensor time is longer)",
               "softmax": "score wait to the arrive that publishes P",
               "rescale": "output rescale, score warp alone",
               "loader_rescale": "output rescale, loader warp alone",
               "rescale_both": "both rescales on one scheduler",
               "value": "value MMA issue to its wait",
               "loader": "the loader warp's whole steady path"}


def print_phases(counts, source):
    """The per-block phase table of the issue-order walk, and the block's
    critical path built from it."""
    import issue_model

    print(f"\nPer-block phases of the score warp (issue-order walk of the SASS, {source}; ESTIMATES, cycles):")
    for key, text in PHASE_NAMES.items():
        print(f"  {key:>15}: {counts[key]:6.0f}  {text}")
    print(f"  {'SFU floor':>15}: {counts['mufu'] * 32 // issue_model.PIPES['sfu']:6d}  "
          f"{counts['mufu']} MUFU.EX2 at 16 per clock per SM (4 lanes per scheduler)")
    chain, busy = block_cycles(counts, 1.0, Assumptions())
    settled, _ = block_cycles(counts, 0.0, Assumptions())
    print(f"  critical path per block: {settled:.0f} cycles without a rescale, {chain:.0f} with one "
          f"(barrier round trips {issue_model.BARRIER_ROUND_TRIP} cycles each); tensor cores busy {busy:.0f}, "
          f"idle {1 - busy / settled:.0%}-{1 - busy / chain:.0%} of the block")


def print_rows(rows, columns=TABLE_COLUMNS):
    cells = [[fmt.format(r[c]) for c, fmt in columns] for r in rows]
    widths = [max(len(c), *(len(row[i]) for row in cells)) for i, (c, _) in enumerate(columns)]
    print("  ".join(c.rjust(w) for (c, _), w in zip(columns, widths)))
    for row in cells:
        print("  ".join(v.rjust(w) for v, w in zip(row, widths)))


def plot(rows, path, measured=(), title="Decode step against the roofline (estimates)"):
    """The roofline of each GPU, each configuration's estimate, and measured
    points when given (dicts with intensity, TFLOPS, label)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 6))
    x = [10 ** (i / 20) for i in range(0, 80)]
    for gpu, style in zip(GPUS, ("-", ":")):
        ax.plot(x, [min(gpu.bf16_dense_flops, gpu.hbm_bytes_per_s * v) / 1e12 for v in x], style, color="black",
                label=f"{gpu.name} roof: {gpu.hbm_bytes_per_s / 1e12:.2f} TB/s, {gpu.bf16_dense_flops / 1e12:.0f} TFLOPS")
    sustained = GPUS[0].hbm_bytes_per_s * HBM_SUSTAINED
    ax.plot(x, [min(GPUS[0].bf16_dense_flops, sustained * v) / 1e12 for v in x], "--", color="gray",
            label=f"sustained HBM ({HBM_SUSTAINED:.0%}): {sustained / 1e12:.2f} TB/s")
    colors = {16: "tab:blue", 32: "tab:orange", 64: "tab:green", 128: "tab:red"}
    markers = {1: "o", 2: "s"}
    estimate_rows = [r for r in rows if r["gpu"] == GPUS[0].name]
    for heads in sorted({r["heads"] for r in estimate_rows}):
        for positions in sorted({r["positions"] for r in estimate_rows}):
            chosen = [r for r in estimate_rows if r["heads"] == heads and r["positions"] == positions]
            if chosen:
                ax.scatter([r["intensity"] for r in chosen], [r["TFLOPS"] for r in chosen], s=18, alpha=0.6,
                           color=colors.get(heads, "gray"), marker=markers.get(positions, "x"),
                           label=f"estimate: {heads} heads, {positions} position(s)")
    for point in measured:
        ax.scatter([point["intensity"]], [point["TFLOPS"]], marker="*", s=90, color="purple", zorder=5)
    if measured:
        ax.scatter([], [], marker="*", s=90, color="purple", label=f"measured ({measured[0].get('timing', '')})")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("arithmetic intensity (useful FLOPs per HBM byte)")
    ax.set_ylabel("TFLOPS (useful)")
    ax.set_title(title)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="lower right")
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(fig)


DESIGN_COLUMNS = [("config", "{}"), ("design", "{}"), ("block_cycles", "{:.0f}"), ("tensor_idle_share", "{:.2f}"),
                  ("block_bound", "{}"), ("t_estimate_us", "{:.1f}"), ("TFLOPS", "{:.0f}"), ("TB_per_s", "{:.2f}"),
                  ("frac_hbm_sustained_roof", "{:.2f}"), ("frac_tensor_roof", "{:.2f}"), ("frac_l2_roof", "{:.2f}")]


# The FP8 cache on the pipelined design (docs/pipelined_attention.md, "FP8
# caches"): not built; its loops are today's pipelined kernel's with what the
# FP8 cache adds to them in today's kernels (the FP8-cache instance's counts
# less the bf16 instance's, both from the kernel report and the issue model):
# the score warpgroup's scale reads and multiplies, and a converting producer
# whose block loop is the TMA producer's plus today's FP8 loader's extra
# issue slots (global loads, conversions, tile stores, less the cp.async
# copy). Three variants:
# - two 16-bit stages, keys converted exactly to the query's type (bf16
#   through f16 and f32: 4 conversions a pair, today's 576 per warp);
# - the same with keys converted to fp16 and the query scaled by a power of
#   two (one conversion a pair: 144);
# - raw FP8 stages by TMA and one 16-bit stage: the conversion then waits for
#   both value MMAs of the block before and the score MMA for the
#   conversion, so the converter's loop lies on the score warpgroup's chain.
@dataclasses.dataclass(frozen=True)
class Fp8Variant:
    design: KernelDesign
    conversions_per_pair: int   # conversion instructions per pair of keys' channels
    serial: bool                # the conversion lies on the score warpgroup's chain


PIPELINED_FP8_VARIANTS = (
    Fp8Variant(KernelDesign("pipelined, 2 bf16 stages", "", True, triggers_dependents=True), 4, False),
    Fp8Variant(KernelDesign("pipelined, 2 fp16 stages", "", True, triggers_dependents=True), 1, False),
    Fp8Variant(KernelDesign("pipelined, raw TMA + 1 stage", "", True, triggers_dependents=True), 4, True),
)
TODAYS_CONVERSIONS_PER_PAIR = 4


def pipelined_fp8_counts(counts, fp8_counts, variant):
    """The pipelined design's loops over an FP8 cache (estimates): its own
    counts (pipelined_counts) plus the difference between today's FP8-cache
    and bf16 kernels, the converter's conversions at `variant`'s rate."""
    own = pipelined_counts(counts)
    added = {k: fp8_counts[k] - counts[k] for k in ("score_static", "top", "score", "softmax", "loader_static")}
    saved_conversions = fp8_counts["loader_conversions"] * (1 - variant.conversions_per_pair
                                                            / TODAYS_CONVERSIONS_PER_PAIR)
    converter = own["producer_static"] + added["loader_static"] - saved_conversions
    return {**own, **{k: own[k] + added[k] for k in ("score_static", "top", "score", "softmax")},
            "producer_static": converter, "serial_conversion": converter if variant.serial else 0}


def fp8_design_rows(configs, schedules, counts, fp8_counts, gpu=H800_SXM):
    """The FP8 cache on today's kernel and on the pipelined design's variants,
    beside the 16-bit step on both (estimates); `speedup` against the 16-bit
    step of the same design family, `speedup_today` against today's."""
    rows = []
    for config in configs:
        schedule = schedules[config]
        today = estimate(config, schedule, gpu, counts)
        pipelined = estimate(config, schedule, gpu, pipelined_counts(counts), design=PIPELINED)
        fp8_today = estimate(config, schedule, gpu, fp8_counts, cache=FP8_CACHE)
        fp8_pipelined = [estimate(config, schedule, gpu, pipelined_fp8_counts(counts, fp8_counts, v),
                                  cache=FP8_CACHE, design=v.design) for v in PIPELINED_FP8_VARIANTS]
        for row, against in ((today, today), (fp8_today, today), (pipelined, pipelined),
                             *((r, pipelined) for r in fp8_pipelined)):
            rows.append({**row, "design": f"{row['design']}, {row['cache']}",
                         "speedup": against["t_estimate_us"] / row["t_estimate_us"],
                         "speedup_today": today["t_estimate_us"] / row["t_estimate_us"]})
    return rows


def design_rows(configs, schedules, counts, gpu=H800_SXM):
    """Today's kernel and the pipelined design side by side (estimates)."""
    both = {CURRENT: counts, PIPELINED: pipelined_counts(counts)}
    return [estimate(c, schedules[c], gpu, both[d], design=d) for c in configs for d in DESIGNS]


def designs_table_rows(configs, schedules, counts, gpu=H800_SXM):
    """The designs table: today's kernel, the pipelined one and, after them,
    the pipelined kernel in 2-CTA clusters (a design not built), per
    configuration."""
    built = design_rows(configs, schedules, counts, gpu)
    pipelined = pipelined_counts(counts)
    rows = []
    for i, c in enumerate(configs):
        rows += built[len(DESIGNS) * i:len(DESIGNS) * (i + 1)]
        rows.append(estimate(c, schedules[c], gpu, pipelined, design=PIPELINED_CLUSTER))
    return rows


# What moves the cluster design's estimate (its own terms, not the others').
CLUSTER_ASSUMPTIONS = {
    "multicast charged as two L2 reads (no saving)": Assumptions(multicast_saves_l2=False),
    f"remote stage release exposed in every block ({REMOTE_ARRIVE_CYCLES} cycles)": Assumptions(remote_arrive_exposed=1.0),
    "L2 bandwidth x0.5": Assumptions(l2_factor=0.5),
}


def cluster_sensitivity(configs, schedules, counts, gpu=H800_SXM):
    """{changed assumption: {configuration label: the cluster design's
    TFLOPS with it}}, over the configurations whose query blocks pair up
    (the others run without clusters); the key None holds the defaults."""
    pipelined = pipelined_counts(counts)
    paired = [c for c in configs if clustered(PIPELINED_CLUSTER, c.m_blocks)]
    changes = {}
    for name, changed in {None: Assumptions(), **CLUSTER_ASSUMPTIONS}.items():
        changes[name] = {c.label: estimate(c, schedules[c], gpu, pipelined, changed,
                                           design=PIPELINED_CLUSTER)["TFLOPS"] for c in paired}
    return changes


def model_rows(configs, sm_count=132, get_metadata=None):
    counts, source = loop_counts()
    schedules = {c: workload.schedule_of(c, sm_count, get_metadata) for c in configs}
    rows = [estimate(c, schedules[c], gpu, counts) for gpu in GPUS for c in configs]
    return rows, schedules, counts, source


FP8_DESIGN_COLUMNS = [*DESIGN_COLUMNS[:3], ("block_bound", "{}"), ("t_estimate_us", "{:.1f}"), ("TB_per_s", "{:.2f}"),
                      ("frac_hbm_sustained_roof", "{:.2f}"), ("speedup", "{:.2f}"), ("speedup_today", "{:.2f}")]

FP8_COLUMNS = [("cache", "{}"), ("config", "{}"), ("bytes_per_key", "{}"), ("hbm_MB", "{:.1f}"),
               ("t_hbm_us", "{:.1f}"), ("block_compute_us", "{:.2f}"), ("block_copy_us", "{:.2f}"),
               ("block_bound", "{}"), ("t_estimate_us", "{:.1f}"), ("speedup", "{:.2f}")]


CONVERTED_CACHES = (FP8_CACHE, TILE_SCALED_CACHE)


def fp8_comparison(schedules, gpu=H100_SXM):
    """The headline configurations with the bf16, the FP8 per-token and the
    tile-scaled cache, printed: the estimates and each converting loader's
    per-block cost."""
    bf16_counts, _ = loop_counts(BF16_CACHE)
    converted = [(cache, loop_counts(cache)) for cache in CONVERTED_CACHES]
    rows = []
    for config in workload.HEADLINE:
        if schedules.get(config) is None:
            continue
        base = estimate(config, schedules[config], gpu, bf16_counts)
        formats = [(BF16_CACHE, base)] + [(cache, estimate(config, schedules[config], gpu, counts, cache=cache))
                                          for cache, (counts, _) in converted]
        for cache, row in formats:
            rows.append({**row, "bytes_per_key": cache.bytes_per_key,
                         "speedup": base["t_estimate_us"] / row["t_estimate_us"]})
    print(f"\nFP8 (e4m3) caches against the bf16 cache on {gpu.name} (bf16 queries; per-token scales, and the "
          f"tile-scaled {TILE_SCALED_ROW_BYTES}-byte rows; estimates):")
    print_rows(rows, FP8_COLUMNS)
    for cache, (counts, source) in converted:
        loader_cycles = counts["loader_static"] - bf16_counts["loader_static"]
        print(f"{cache.name} loader per key block and warp ({source}): {counts['loader_static']} instructions "
              f"({bf16_counts['loader_static']} for the bf16 cache's cp.async loader), of which "
              f"{counts['loader_conversions']} conversions, {counts['loader_global']} global loads, "
              f"{counts['loader_STS']} shared stores: {loader_cycles} more issue slots, "
              f"{loader_cycles / gpu.clock_hz * 1e6:.2f} us at one instruction per cycle, issued while the "
              f"warpgroup's value product is in flight")
    return rows


# The assumption specific to a converting loader: its key-block loop is part
# of the issue bound (block_seconds), so a loader that issues more moves the
# estimate where that bound binds.
LOADER_ASSUMPTIONS = {"converting loader issues x1.5": "loader_static"}


def format_sensitivity(cache, configs, schedules, gpu=H800_SXM):
    """{changed assumption: mean relative change} of `cache`'s estimates over
    `configs`: the common rows, and the loader's issue count scaled."""
    counts, _ = loop_counts(cache)
    base = {c: estimate(c, schedules[c], gpu, counts, cache=cache)["t_estimate_us"] for c in configs}

    def mean_change(changed_counts, assumptions):
        return sum(estimate(c, schedules[c], gpu, changed_counts, assumptions, cache=cache)["t_estimate_us"] / base[c]
                   - 1 for c in configs) / len(configs)

    changes = {name: mean_change(counts, changed) for name, changed in CHANGED_ASSUMPTIONS.items()}
    for name, key in LOADER_ASSUMPTIONS.items():
        changes[name] = mean_change({**counts, key: 1.5 * counts[key]}, Assumptions())
    return changes


# The sparse walk (brisk_mla/sparse/): every query token is a "sequence"
# whose keys are its top-k listed rows, so the dense model applies with the
# tokens as the batch and topk as the key count: the same schedule
# (get_mla_metadata over the listed lengths), the same per-block chain. What
# differs is what the rows cost: each selected row is its own 1152-byte
# gather (the sparse kernel's own loop counts, which
# the kernel report counts), the index list is 4 bytes per key instead
# of one table entry per 64 keys, and the rows of different tokens are
# counted as distinct (no reuse between tokens: the worst case; lists of one
# sequence's neighbouring tokens overlap in practice and then hit L2).
# The kernel report's counts of the sparse kernel (bf16), when it cannot run.
DEFAULT_SPARSE_LOOP_COUNTS = {"score_static": 1001, "loader_static": 561, "wait_to_arrive": 437,
                              "combine_blocks_per_sm": 12, "loader_conversions": 0, "loader_global": 4,
                              "loader_STS": 40,
                              "top": 28, "score": 381, "softmax": 665, "rescale": 132, "value": 30, "loader": 732,
                              "loader_rescale": 169, "rescale_both": 300, "mufu": 34}
SPARSE_WALK = CacheFormat("bf16 cache, sparse walk", "attention sparse bf16", BF16_CACHE.bytes_per_key,
                          DEFAULT_SPARSE_LOOP_COUNTS)
SPARSE_TILE_SCALED_WALK = CacheFormat("tile-scaled fp8 cache, sparse walk", "attention sparse tile-scaled bf16",
                                      TILE_SCALED_ROW_BYTES, DEFAULT_SPARSE_TILE_SCALED_LOOP_COUNTS)
SPARSE_WALKS = (SPARSE_WALK, SPARSE_TILE_SCALED_WALK)
SPARSE_TOKENS = (1, 8, 64, 128)
SPARSE_TOPK = 2048
SPARSE_HEADS = (128, 16)
INDEX_BYTES = 4


def sparse_rows(gpu=H800_SXM, sm_count=132, get_metadata=None, walk=SPARSE_WALK):
    """The sparse walk's estimates over `walk`'s rows: tokens x topk 2048 x
    heads, and the bytes read per query token against topk x bytes per key."""
    sparse_counts, _ = loop_counts(walk)
    rows = []
    for heads in SPARSE_HEADS:
        for tokens in SPARSE_TOKENS:
            config = workload.Config(tokens, SPARSE_TOPK, heads, 1)
            schedule = workload.schedule_of(config, sm_count, get_metadata)
            row = estimate(config, schedule, gpu, sparse_counts, cache=walk)
            table_bytes = tokens * math.ceil(SPARSE_TOPK / workload.PAGE) * TABLE_ENTRY_BYTES
            index_bytes = tokens * SPARSE_TOPK * INDEX_BYTES
            hbm = row["hbm_MB"] * 1e6 - table_bytes + index_bytes
            t = row["t_estimate_us"] + (index_bytes - table_bytes) / gpu.hbm_bytes_per_s * 1e6
            rows.append({"kind": "model estimate", "gpu": gpu.name, "cache": walk.name, "bytes_per_key": walk.bytes_per_key,
                         "tokens": tokens, "topk": SPARSE_TOPK,
                         "heads": heads, "partitions": schedule.num_sm_parts,
                         "split_tokens": schedule.split_sequences, "t_estimate_us": t,
                         "TB_per_s": hbm / (t * 1e-6) / 1e12, "hbm_MB": hbm / 1e6,
                         "hbm_bytes_per_token": hbm / tokens,
                         "topk_x_key_bytes": SPARSE_TOPK * walk.bytes_per_key,
                         "read_vs_keys": hbm / tokens / (SPARSE_TOPK * walk.bytes_per_key)})
    return rows


SPARSE_COLUMNS = [("gpu", "{}"), ("cache", "{}"), ("tokens", "{}"), ("heads", "{}"), ("partitions", "{}"), ("split_tokens", "{}"),
                  ("t_estimate_us", "{:.1f}"), ("TB_per_s", "{:.2f}"), ("hbm_bytes_per_token", "{:.0f}"),
                  ("topk_x_key_bytes", "{}"), ("read_vs_keys", "{:.3f}")]


# -- The batch-invariant schedule against the default one --------------------------------------
#
# The invariant schedule cuts every sequence into pieces of a fixed number
# of key blocks and gives partitions whole pieces; the attention walk runs
# each piece as a split of its own. Its cost against the default schedule
# comes from the same model (estimate) over its rows as the walk runs them.

INVARIANT_BATCHES = (1, 8, 32, 64, 128)
INVARIANT_KEYS = (1024, 4096, 16384)
INVARIANT_HEADS = (16, 128)
PIECE_CHOICES = (8, 16, 32, 64, 128)  # key blocks per piece; the kernel's is 16


def walk_schedule(config, words, prefix):
    """A workload.Schedule of batch-invariant rows as the walk runs them:
    a row's share of a sequence cut at multiples of its piece size."""
    blocks, pieces = [], []
    for begin_idx, begin_seqlen, end_idx, end_seqlen, _, piece_blocks in words:
        if begin_idx >= config.batch or begin_idx > end_idx:
            blocks.append(0)
            pieces.append(0)
            continue
        total = count = 0
        for b in range(begin_idx, end_idx + 1):
            first = begin_seqlen // workload.PAGE if b == begin_idx else 0
            last = math.ceil((end_seqlen if b == end_idx else config.keys) / workload.PAGE)
            total += max(last - first, 0)
            count += max(1, math.ceil(last / piece_blocks) - first // piece_blocks)
        blocks.append(total)
        pieces.append(count)
    per_sequence = [prefix[i + 1] - prefix[i] for i in range(config.batch)]
    return workload.Schedule(len(words), per_sequence, blocks, pieces)


def invariant_schedule(config, sm_count=132, piece_blocks=16):
    """The batch-invariant schedule of `config` (the package's host copy of
    the kernel's deal, which every checked call compares word for word)."""
    from brisk_mla import _checks_indices, _module_fakes

    rows = _module_fakes.num_sm_parts(sm_count, config.rows, 1)
    words, prefix = _checks_indices.expected_invariant_schedule([config.keys] * config.batch, rows, piece_blocks)
    return walk_schedule(config, words, prefix)


INVARIANT_COLUMNS = [("config", "{}"), ("pieces_per_sequence", "{}"), ("t_default_us", "{:.1f}"),
                     ("t_invariant_us", "{:.1f}"), ("cost_ratio", "{:.2f}"), ("workspace_default_MB", "{:.1f}"),
                     ("workspace_invariant_MB", "{:.1f}")]


def batch_invariant_rows(gpu=H800_SXM, piece_blocks=16):
    """Per configuration: the default and the batch-invariant schedule's
    estimates, their ratio (the cost of invariance) and the workspaces
    (default: batch + rows slots; invariant: its bound for keys as long as
    the sequences)."""
    from brisk_mla import workspace_size

    counts, _ = loop_counts()
    rows = []
    for batch, keys, heads in itertools.product(INVARIANT_BATCHES, INVARIANT_KEYS, INVARIANT_HEADS):
        config = workload.Config(batch, keys, heads, 1)
        default = workload.schedule_of(config, gpu.sm_count)
        invariant = invariant_schedule(config, gpu.sm_count, piece_blocks)
        base, inv = estimate(config, default, gpu, counts), estimate(config, invariant, gpu, counts)
        rows.append({"kind": "model estimate", "gpu": gpu.name, "config": config.label, "batch": batch,
                     "keys": keys, "heads": heads, "piece_blocks": piece_blocks,
                     "pieces_per_sequence": invariant.pieces[0],
                     "t_default_us": base["t_estimate_us"], "t_invariant_us": inv["t_estimate_us"],
                     "cost_ratio": inv["t_estimate_us"] / base["t_estimate_us"],
                     "workspace_default_MB": workspace_size(batch, 1, heads, 1, default.num_sm_parts) / 1e6,
                     "workspace_invariant_MB": workspace_size(batch, 1, heads, 1, invariant.num_sm_parts,
                                                              max_seqlen_k=keys) / 1e6})
    return rows


def piece_size_sweep(gpu=H800_SXM):
    """The piece sizes' mean and worst cost ratio over the grid: the model's
    ground for the kernel's piece of 16 blocks."""
    sweep = []
    for piece_blocks in PIECE_CHOICES:
        ratios = [r["cost_ratio"] for r in batch_invariant_rows(gpu, piece_blocks)]
        sweep.append({"piece_blocks": piece_blocks, "mean_ratio": sum(ratios) / len(ratios),
                      "worst_ratio": max(ratios)})
    return sweep


def batch_invariant_report(out_dir):
    rows = batch_invariant_rows()
    print("\nBatch-invariant schedule against the default one on H800 SXM (estimates; pieces of 16 blocks, "
          "1024 keys; ratio > 1 is the cost of invariance):")
    print_rows(rows, INVARIANT_COLUMNS)
    sweep = piece_size_sweep()
    print("Piece size (key blocks): mean and worst estimated cost ratio over that grid")
    for r in sweep:
        print(f"  {r['piece_blocks']:>4}: mean {r['mean_ratio']:.3f}, worst {r['worst_ratio']:.3f}")
    write_csv(out_dir / "roofline_batch_invariant.csv", rows)
    write_csv(out_dir / "roofline_piece_size.csv", sweep)
    return rows, sweep


def main(argv=None):
    parser = argparse.ArgumentParser(description="Roofline model of a decode step (estimates)")
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "benchmarks" / "results")
    parser.add_argument("--configs", choices=("all", "headline"), default="all")
    args = parser.parse_args(argv)
    configs = workload.CONFIGS if args.configs == "all" else workload.HEADLINE
    configs = list(dict.fromkeys(configs + [c for c in workload.HEADLINE if c not in configs]))
    rows, schedules, counts, source = model_rows(configs)
    print("ESTIMATES from a model, not measurements (no GPU was used).")
    print(f"HBM {H800_SXM.hbm_bytes_per_s / 1e12:.2f} TB/s nominal, {HBM_SUSTAINED:.0%} of it sustained "
          f"({HBM_SUSTAINED * H800_SXM.hbm_bytes_per_s / 1e12:.2f} TB/s); L2 {L2_SXM / 1e12:.2f} TB/s "
          f"(band {L2_SXM_BAND[0] / 1e12:.2f}-{L2_SXM_BAND[1] / 1e12:.2f}); tensor cores "
          f"{H800_SXM.bf16_dense_flops / 1e12:.0f} TFLOPS dense BF16.")
    print(f"Issue counts per key block: {counts} ({source}).\n")
    headline = [r for r in rows if any(r["config"] == c.label for c in workload.HEADLINE)]
    print("Headline configurations (bf16, 1 latent key/value head):")
    print_rows(headline)
    print_phases(counts, source)
    changes = sensitivity(workload.HEADLINE, schedules, H100_SXM, counts)
    print("\nSensitivity of the headline estimates (mean relative change when one assumption changes):")
    for name, change in sorted(changes.items(), key=lambda kv: -abs(kv[1])):
        print(f"  {name:>48}: {100 * change:+.1f}%")
    for name, change in sensitivity(workload.HEADLINE, schedules, H100_SXM, counts, L2_BAND_ASSUMPTIONS).items():
        print(f"  {name:>48}: {100 * change:+.1f}%  (the L2 band, not a sensitivity row)")
    worst = max(changes, key=lambda k: abs(changes[k]))
    print(f"The assumption that moves the estimates most: {worst}.")
    designs = designs_table_rows(workload.HEADLINE, schedules, counts)
    print("\nToday's kernel and the pipelined design side by side (H800 SXM, bf16; ESTIMATES, each from the "
          "issue-order walk of its own SASS), and the pipelined kernel in 2-CTA clusters with the key tiles "
          "multicast (a design NOT BUILT: the pipelined kernel's loops, half the key tiles' L2 reads where the "
          "query blocks pair up):")
    print_rows(designs, DESIGN_COLUMNS)
    write_csv(args.out / "roofline_designs.csv", designs)
    cluster_changes = cluster_sensitivity(workload.HEADLINE, schedules, counts)
    print("The cluster design's TFLOPS where its query blocks pair up, by assumption changed (ESTIMATES):")
    labels = list(cluster_changes[None])
    print(f"  {'':>56}" + "".join(f"{label:>20}" for label in labels))
    for name, tflops in cluster_changes.items():
        print(f"  {name or 'the defaults':>56}" + "".join(f"{tflops[label]:>20.0f}" for label in labels))
    fp8_designs = fp8_design_rows(workload.HEADLINE, schedules, counts, loop_counts(FP8_CACHE)[0])
    print("\nThe FP8 cache on both designs (H800 SXM, bf16 queries, per-token scales; ESTIMATES; the pipelined "
          "FP8 variants are not built: their loops are the pipelined kernel's plus what the FP8 cache adds to "
          "today's; speedup against the 16-bit step of the same design, speedup_today against today's):")
    print_rows(fp8_designs, FP8_DESIGN_COLUMNS)
    write_csv(args.out / "roofline_fp8_designs.csv", fp8_designs)
    loader_any_page = any_page_loader_count(counts)
    paging = paging_rows(workload.HEADLINE, schedules, H100_SXM, counts, loader_any_page)
    print(f"\nPage sizes (H100 SXM; any-page loader {loader_any_page} issue slots per block against "
          f"{counts['loader_static']}): block-table reads per key block")
    columns = list(paging[0])
    print("  ".join(f"{c:>20}" for c in columns[1:]))
    for r in paging:
        print("  ".join(f"{r[c]:>20.4f}" if isinstance(r[c], float) else f"{r[c]:>20}" for c in columns[1:]))
    write_csv(args.out / "roofline_page_sizes.csv", paging)
    fp8_rows = fp8_comparison(schedules)
    batch_invariant_report(args.out)
    tile_scaled_changes = format_sensitivity(TILE_SCALED_CACHE, workload.HEADLINE, schedules)
    print(f"\nSensitivity of the tile-scaled cache's headline estimates ({H800_SXM.name}; mean relative change):")
    for name, change in sorted(tile_scaled_changes.items(), key=lambda kv: -abs(kv[1])):
        print(f"  {name:>48}: {100 * change:+.1f}%")
    sparse = [row for walk in SPARSE_WALKS for row in sparse_rows(walk=walk)]
    print(f"\nSparse walk, topk {SPARSE_TOPK}, the bf16 and the tile-scaled cache, one token per sequence "
          f"position (estimates; bytes read per token against topk x bytes per key: "
          f"{', '.join(f'{w.bytes_per_key} ({w.name})' for w in SPARSE_WALKS)}):")
    print_rows(sparse, SPARSE_COLUMNS)
    write_csv(args.out / "roofline_sparse.csv", sparse)
    write_csv(args.out / "roofline.csv", rows)
    write_csv(args.out / "roofline_fp8.csv", fp8_rows)
    plot(rows, args.out / "roofline.png")
    print(f"\nCSV: {args.out / 'roofline.csv'} ({len(rows)} rows), {args.out / 'roofline_fp8.csv'}; "
          f"plot: {args.out / 'roofline.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
