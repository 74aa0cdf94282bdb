"""The decode workload, the roofline model and the GPU benchmark's code path:
the schedule read back from get_mla_metadata, the bounds the model must keep,
and the benchmark run end to end on the simulator with a tiny table (the
same table on a Hopper GPU where there is one)."""

import csv
import math
import pathlib
import sys

import pytest
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "benchmarks"))

import bench_gpu  # noqa: E402
import decode_workload as workload  # noqa: E402
import roofline  # noqa: E402

# (batch, keys, heads, positions, sm_count): split and unsplit schedules,
# partial last pages, several query blocks.
SCHEDULE_CASES = [(1, 1024, 16, 1, 132), (4, 700, 64, 2, 16), (64, 4096, 128, 1, 132), (3, 65, 128, 2, 8),
                  (128, 1024, 16, 2, 132)]


@pytest.mark.parametrize("batch, keys, heads, positions, sm_count", SCHEDULE_CASES)
def test_schedule_covers_every_key_block_once(set_sm_count, batch, keys, heads, positions, sm_count):
    config = workload.Config(batch, keys, heads, positions)
    schedule = workload.schedule_of(config, sm_count)
    assert schedule.num_sm_parts == sm_count // config.m_blocks
    assert sum(schedule.partition_blocks) == batch * math.ceil(keys / 64)
    assert sum(schedule.partition_pieces) == sum(schedule.pieces)
    assert all(p >= 1 for p in schedule.pieces)


@pytest.mark.parametrize("batch, keys, heads, positions, sm_count", SCHEDULE_CASES)
def test_traffic_bounds(set_sm_count, batch, keys, heads, positions, sm_count):
    """The tensor cores do at least the useful work, exactly it for whole
    blocks; every key row is read from HBM once and through L2 once per query block."""
    config = workload.Config(batch, keys, heads, positions)
    t = workload.traffic(config, workload.schedule_of(config, sm_count))
    assert t.mma_flops >= t.useful_flops
    assert (t.mma_flops == t.useful_flops) == (config.rows % 64 == 0 and keys % 64 == 0)
    assert t.key_bytes == batch * keys * 576 * 2
    assert t.hbm_bytes > t.key_bytes
    assert t.l2_bytes >= config.m_blocks * t.key_bytes
    assert (t.accumulator_bytes > 0) == any(p > 1 for p in workload.schedule_of(config, sm_count).pieces)


@pytest.fixture(scope="module")
def model():
    """The model over a spread of the configuration table (every fourth)."""
    configs = workload.CONFIGS[::4]
    rows, schedules, counts, _ = roofline.model_rows(configs)
    yield configs, rows, schedules, counts
    import brisk_mla.sim

    brisk_mla.sim.set_device_properties(sm_count=132, major=9, minor=0)


def test_estimates_never_beat_a_roof(model):
    """No estimate may be faster than the HBM or tensor roof of its own
    bytes and FLOPs: the ideal time is a lower bound."""
    _, rows, _, _ = model
    for row in rows:
        assert row["t_estimate_us"] >= max(row["t_hbm_us"], row["t_tensor_us"]), row["config"]
        assert 0 < row["frac_hbm_roof"] <= 1 and 0 < row["frac_tensor_roof"] <= 1


def check_format_traffic(config, schedule, cache, bytes_per_key, gpu):
    """`cache`'s rows replace the bf16 cache's 1152 bytes per key by
    `bytes_per_key`, once from HBM and once per query block through L2, and
    its estimate stays above its own roofs; returns the estimate."""
    bf16 = roofline.cache_traffic(config, schedule, roofline.BF16_CACHE)
    mine = roofline.cache_traffic(config, schedule, cache)
    saved = config.batch * config.keys * (1152 - bytes_per_key)
    assert bf16.hbm_bytes - mine.hbm_bytes == saved
    assert bf16.l2_bytes - mine.l2_bytes == config.m_blocks * saved
    row = roofline.estimate(config, schedule, gpu, roofline.loop_counts(cache)[0], cache=cache)
    assert row["t_estimate_us"] >= max(row["t_hbm_us"], row["t_tensor_us"]), row["config"]
    return row


def test_fp8_cache_model_counts_its_own_bytes(model):
    """The FP8 cache's estimate reads 580 bytes per key (576 codes, one
    scale) where the bf16 cache reads 1152, once from HBM and once per query
    block through L2, and stays above its own roofs; with the copies halved,
    the memory-bound 16-head decode gets faster."""
    configs, _, schedules, counts = model
    fp8_counts, _ = roofline.loop_counts(roofline.FP8_CACHE)
    for config in configs:
        check_format_traffic(config, schedules[config], roofline.FP8_CACHE, 580, roofline.H100_SXM)
    decode = workload.Config(64, 4096, 16, 1)
    schedule = workload.schedule_of(decode, 132)
    bf16 = roofline.estimate(decode, schedule, roofline.H100_SXM, counts)
    fp8 = roofline.estimate(decode, schedule, roofline.H100_SXM, fp8_counts, cache=roofline.FP8_CACHE)
    assert bf16["block_bound"] == "copy" and fp8["t_estimate_us"] < bf16["t_estimate_us"]


def test_tile_scaled_bytes_per_key_are_the_rows_layout():
    """Both tile-scaled walks read the row the kernels read (the header's
    kTileScaledRowBytes), which is the quantizer's row and, read byte by
    byte, 512 e4m3 codes, 4 float32 scales and 64 bfloat16 rotary channels."""
    import brisk_mla.quantize

    by_layout = 512 * 1 + 4 * 4 + 64 * 2
    packed, _ = brisk_mla.quantize_kv_cache(torch.zeros(1, 1, 1, 576), layout="tile_scaled")
    assert packed.shape[-1] == brisk_mla.quantize.TILE_SCALED_ROW_BYTES == by_layout
    for cache in (roofline.TILE_SCALED_CACHE, roofline.SPARSE_TILE_SCALED_WALK):
        assert cache.bytes_per_key == roofline.tile_scaled_row_bytes() == by_layout, cache.name


def test_the_row_bytes_come_from_the_header(tmp_path):
    header = tmp_path / "tile_scaled_row.h"
    header.write_text("constexpr int kTileScaledRowBytes = 672;  // a wider row\n")
    assert roofline.tile_scaled_row_bytes(header) == 672
    header.write_text("constexpr int kRowBytes = 656;\n")
    with pytest.raises(RuntimeError, match="kTileScaledRowBytes"):
        roofline.tile_scaled_row_bytes(header)


def test_tile_scaled_cache_model_counts_its_own_bytes(model):
    """The tile-scaled cache's estimate reads 656 bytes per key where the
    bf16 cache reads 1152 (once from HBM, once per query block through L2),
    stays above its own roofs, and with more bytes per key than the
    per-token FP8 rows never beats their copy time."""
    configs, _, schedules, _ = model
    fp8_counts, _ = roofline.loop_counts(roofline.FP8_CACHE)
    for config in configs:
        row = check_format_traffic(config, schedules[config], roofline.TILE_SCALED_CACHE, 656, roofline.H800_SXM)
        fp8 = roofline.estimate(config, schedules[config], roofline.H800_SXM, fp8_counts, cache=roofline.FP8_CACHE)
        assert row["block_copy_us"] > fp8["block_copy_us"] and row["hbm_MB"] > fp8["hbm_MB"], row["config"]


def test_fp8_comparison_has_a_row_per_format(set_sm_count):
    schedules = {c: workload.schedule_of(c, 132) for c in workload.HEADLINE}
    rows = roofline.fp8_comparison(schedules)
    assert [(r["config"], r["cache"]) for r in rows] == [
        (c.label, cache.name) for c in workload.HEADLINE
        for cache in (roofline.BF16_CACHE, roofline.FP8_CACHE, roofline.TILE_SCALED_CACHE)]
    assert {r["bytes_per_key"] for r in rows} == {1152, 580, 656}


def test_every_tile_scaled_sensitivity_row_moves_its_estimates(set_sm_count):
    """The tile-scaled format's sensitivity rows (the common ones and its
    loader's issue count scaled) each move its headline estimates: the
    16-head sizes are copy bound, the 128-head ones issue their loader."""
    schedules = {c: workload.schedule_of(c, 132) for c in workload.HEADLINE}
    changes = roofline.format_sensitivity(roofline.TILE_SCALED_CACHE, workload.HEADLINE, schedules)
    assert set(changes) == set(roofline.CHANGED_ASSUMPTIONS) | set(roofline.LOADER_ASSUMPTIONS)
    for name, change in changes.items():
        assert abs(change) > 1e-4, name
    assert changes["converting loader issues x1.5"] > 0 and changes["HBM at 80% of peak"] > 0


def test_estimates_grow_with_the_work(model):
    """Doubling the keys of a configuration never makes it faster."""
    _, rows, _, _ = model
    by_key = {(r["gpu"], r["batch"], r["heads"], r["positions"], r["keys"]): r["t_estimate_us"] for r in rows}
    for (gpu, b, h, s, n), t in by_key.items():
        if (gpu, b, h, s, 4 * n) in by_key:
            assert by_key[gpu, b, h, s, 4 * n] >= t


def test_worse_assumptions_cost_time(model):
    configs, _, schedules, counts = model
    for config in configs[:10]:
        base = roofline.estimate(config, schedules[config], roofline.H100_SXM, counts)["t_estimate_us"]
        for name in ("HBM at 80% of peak", "no L2 reuse between query blocks", "L2 bandwidth x0.75"):
            changed = roofline.CHANGED_ASSUMPTIONS[name]
            assert roofline.estimate(config, schedules[config], roofline.H100_SXM, counts, changed)["t_estimate_us"] >= base


def test_every_sensitivity_row_moves_an_estimate(model):
    """A row that moves no estimate of the headline sizes or the spread is a
    term the model does not exercise."""
    configs, _, schedules, counts = model
    schedules = {**schedules, **{c: workload.schedule_of(c, 132) for c in workload.HEADLINE}}
    for name, changed in roofline.CHANGED_ASSUMPTIONS.items():
        moved = [c.label for c in schedules
                 if abs(roofline.estimate(c, schedules[c], roofline.H800_SXM, counts, changed)["t_estimate_us"]
                        / roofline.estimate(c, schedules[c], roofline.H800_SXM, counts)["t_estimate_us"] - 1) > 1e-4]
        assert moved, name


def test_estimates_never_beat_the_sustained_hbm_roof(model):
    """The copies run at the sustained share of the nominal peak: no estimate
    beats the sustained roof, which is slower than the nominal one; the
    tensor cores are idle in part of every key block."""
    _, rows, _, _ = model
    for row in rows:
        assert row["t_hbm_sustained_us"] > row["t_hbm_us"]
        assert row["t_estimate_us"] >= row["t_hbm_sustained_us"], row["config"]
        assert 0 < row["tensor_idle_share"] < 1 and 0 <= row["rescale_share"] <= 1, row["config"]


@pytest.mark.parametrize("rows, blocks, share", [
    (1, 1, 1.0),                                   # the first block always sets the maximum
    (1, 4, (1 + 1 / 2 + 1 / 3 + 1 / 4) / 4),       # one row: the harmonic mean of 1/j
    (2, 2, (1 + (1 - 0.5 ** 2)) / 2),
    (64, 1, 1.0),
])
def test_rescale_share(rows, blocks, share):
    assert roofline.rescale_share(rows, blocks) == pytest.approx(share)


def test_rescale_share_falls_with_the_blocks_and_rises_with_the_rows():
    shares = [roofline.rescale_share(16, n) for n in (1, 4, 16, 64, 256)]
    assert shares == sorted(shares, reverse=True) and shares[-1] < 0.5
    assert roofline.rescale_share(64, 64) > roofline.rescale_share(16, 64)


def test_rescale_share_reaches_the_estimate():
    """The output rescale is charged in its share of the blocks: a compute-
    bound size gets slower with every block rescaled, faster with none."""
    config = workload.Config(64, 4096, 128, 2)
    schedule = workload.schedule_of(config, 132)
    counts, _ = roofline.loop_counts()
    t = {share: roofline.estimate(config, schedule, roofline.H800_SXM, counts,
                                  roofline.Assumptions(rescale_share=share))["t_estimate_us"] for share in (0, 0.5, 1)}
    assert t[0] < t[0.5] < t[1]


@pytest.mark.parametrize("threshold, spread, keys, expected", [
    (0.0, 2.5, 64, 0.5),                                          # two maxima alike: either is larger
    (8.0, 2.5, 1, 0.5 * math.erfc(8.0 / (2.5 * 2.0))),            # one key each: X - X' is normal, sd 2.5 sqrt 2
    (3.0, 1.0, 1, 0.5 * math.erfc(3.0 / 2.0)),
])
def test_block_maximum_passes_meets_closed_forms(threshold, spread, keys, expected):
    assert roofline.block_maximum_passes(threshold, spread, keys) == pytest.approx(expected, rel=1e-6)


def test_block_maximum_passes_falls_with_the_threshold():
    chances = [roofline.block_maximum_passes(t, roofline.SCORE_SPREAD_LOG2) for t in (0.0, 2.0, 4.0, 8.0, 16.0)]
    assert chances == sorted(chances, reverse=True) and chances[0] == pytest.approx(0.5)
    assert chances[3] < 1e-4  # the benchmarks' spread at the kernels' threshold


@pytest.mark.parametrize("rows", [1, 16, 64])
@pytest.mark.parametrize("blocks", [1, 8, 64])
def test_rescale_share_at_the_threshold(rows, blocks):
    """Under the threshold a block rescales at most as often as under the
    running maximum (a rescale needs a new maximum); with the benchmarks'
    spread only the first block counts; with scores spread so wide that any
    new maximum passes the threshold, the running maximum's share again."""
    running = roofline.rescale_share(rows, blocks)
    kept = roofline.rescale_share(rows, blocks, 8.0)
    assert kept <= running
    assert kept == pytest.approx(1 / blocks, abs=1e-3)
    assert roofline.rescale_share(rows, blocks, 8.0, 1e6) == pytest.approx(running, rel=1e-4)


def test_the_estimate_charges_the_rescale_at_the_kernels_threshold():
    """The headline rows' share is the threshold's (the first block of a
    piece), the running maximum's only when the threshold is 0."""
    config = workload.Config(64, 4096, 128, 2)
    schedule = workload.schedule_of(config, 132)
    counts, _ = roofline.loop_counts()
    at = {t: roofline.estimate(config, schedule, roofline.H800_SXM, counts,
                               roofline.Assumptions(rescale_threshold_log2=t)) for t in (0.0, 8.0)}
    blocks = sum(schedule.partition_blocks) / sum(schedule.partition_pieces)
    assert at[8.0]["rescale_share"] == pytest.approx(roofline.rescale_share(64, blocks, 8.0))
    assert at[0.0]["rescale_share"] == pytest.approx(roofline.rescale_share(64, blocks))
    assert at[8.0]["rescale_share"] < 0.05 < 0.5 < at[0.0]["rescale_share"]
    assert at[8.0]["t_estimate_us"] < at[0.0]["t_estimate_us"]


def test_piece_cost_is_its_bytes_and_first_tile():
    """A piece costs the copy of its first tile plus its query rows and its
    output (16-bit) or split partial (float32) rows, written by every CTA at
    once; more CTAs or split pieces cost more."""
    config = workload.Config(64, 4096, 16, 1)
    gpu, a = roofline.H800_SXM, roofline.Assumptions()
    unsplit = workload.Schedule(132, [1] * 64, [], [])
    split = workload.Schedule(132, [2] * 64, [], [])
    rows = config.rows
    query = rows * 576 * 2
    expected = 1e-6 + 132 * (query + rows * (512 * 2 + 4)) / (gpu.hbm_bytes_per_s * a.hbm_efficiency)
    assert roofline.piece_seconds(config, unsplit, 132, 1e-6, a, gpu) == pytest.approx(expected)
    expected_split = 1e-6 + 132 * (query + rows * (512 * 4 + 4)) / (gpu.hbm_bytes_per_s * a.hbm_efficiency)
    assert roofline.piece_seconds(config, split, 132, 1e-6, a, gpu) == pytest.approx(expected_split)
    assert roofline.piece_seconds(config, unsplit, 66, 1e-6, a, gpu) < roofline.piece_seconds(config, unsplit, 132, 1e-6, a, gpu)


@pytest.mark.skipif(roofline.loop_counts()[1].startswith("built-in"), reason="needs the CUDA toolkit and the built GPU module")
@pytest.mark.parametrize("cache", [roofline.BF16_CACHE, roofline.FP8_CACHE, roofline.SPARSE_WALK,
                                   roofline.TILE_SCALED_CACHE, roofline.SPARSE_TILE_SCALED_WALK],
                         ids=lambda c: c.name)
def test_built_in_counts_match_the_built_module(cache):
    """The fallback counts and phases are those of the current build: a
    kernel change that moves them fails here until they are re-taken."""
    counts, source = roofline.loop_counts(cache)
    assert counts == cache.defaults, source


def test_gpu_constants_agree():
    """The clock the constants imply gives the whitepaper's 4096 dense BF16
    FLOPs per clock per SM."""
    for gpu in roofline.GPUS:
        assert gpu.tensor_fma_per_clock_per_sm == pytest.approx(2048, rel=0.01)


# ---------------------------------------------------------------------------
# The benchmark's code path


def hopper_or_skip(device):
    problem = bench_gpu.hopper_problem(torch.device(device))
    if problem is not None:
        pytest.skip(f"needs a Hopper GPU: {problem}")


DEVICES = ["cpu", "cuda"]


@pytest.mark.parametrize("device", DEVICES)
def test_benchmark_runs_and_writes(tmp_path, device):
    hopper_or_skip(device)
    configs = workload.TINY
    rows = bench_gpu.run(configs, device, warmup=1, reps=2, out_dir=tmp_path)
    assert (tmp_path / "bench_gpu.png").stat().st_size > 0
    with open(tmp_path / "bench_gpu.csv") as f:
        written = list(csv.DictReader(f))
    # A row per configuration and design, in that order.
    pairs = [(c.label, d) for c in configs for d in bench_gpu.DESIGNS]
    assert bench_gpu.DESIGNS == ("current", "pipelined")
    assert [(r["config"], r["design"]) for r in written] == pairs
    assert [(r["config"], r["design"]) for r in rows] == pairs
    estimates = {(r["config"], r["design"]): r for r in bench_gpu_design_estimates(configs)}
    for config, row in zip((c for c in configs for _ in bench_gpu.DESIGNS), rows):
        # Each design measured against the model's estimate of that design.
        model = estimates[config.label, row["design"]]
        assert row["model_estimate_us"] == model["t_estimate_us"]
        assert row["measured_over_model"] == pytest.approx(row["kernel_median_us"] / model["t_estimate_us"])
        assert row["kernel_min_us"] <= row["kernel_median_us"] <= row["kernel_max_us"]
        assert row["reference_min_us"] <= row["reference_median_us"] <= row["reference_max_us"]
        t = workload.traffic(config, workload.schedule_of(config))
        # The rates are the model's bytes and FLOPs over the measured median.
        assert row["kernel_GB_per_s"] * row["kernel_median_us"] * 1e-6 == pytest.approx(t.hbm_bytes / 1e9)
        assert row["kernel_TFLOPS"] * row["kernel_median_us"] * 1e-6 == pytest.approx(t.useful_flops / 1e12)
        # Both paths round the same float32 result to bf16 (|out| < 1 for
        # these inputs, a bf16 step at most 2^-8): two steps apart at most.
        assert row["max_abs_diff"] <= 2 * 2.0**-8
        assert row["model_estimate_us"] > 0
    assert ("wall-clock" in rows[0]["timing"]) == (device == "cpu")


def bench_gpu_design_estimates(configs):
    _, schedules, counts, _ = roofline.model_rows(configs)
    return roofline.design_rows(configs, schedules, counts)


def test_benchmark_refuses_without_hopper(capsys):
    if bench_gpu.hopper_problem(torch.device("cuda")) is None:
        pytest.skip("a Hopper GPU is present")
    assert bench_gpu.main(["--device", "cuda"]) == 2
    assert "needs a Hopper GPU" in capsys.readouterr().out


def test_reference_attention_against_float64():
    """The benchmark's PyTorch reference against a float64 softmax on one
    small case with a partial last page (float32 scores of bf16 inputs:
    relative error ~ 576 x 2^-24 per score, far below the bf16 output step)."""
    g = torch.Generator().manual_seed(3)
    q = torch.randn(2, 1, 4, 576, generator=g).to(torch.bfloat16)
    kcache = (torch.randn(4, 64, 1, 576, generator=g) / 4).to(torch.bfloat16)
    table = torch.tensor([[2, 0], [1, 3]], dtype=torch.int32)
    seqlens = torch.tensor([100, 64], dtype=torch.int32)
    out, lse = bench_gpu.reference_attention(q, kcache, table, seqlens, 0.05)
    for i, n in enumerate(seqlens.tolist()):
        keys = kcache[table[i].long()].reshape(-1, 576)[:n].double()
        scores = q[i, 0].double() @ keys.T * 0.05
        expected = torch.softmax(scores, -1) @ keys[:, :512]
        assert torch.allclose(out[i, 0].double(), expected, atol=2.0**-8, rtol=2.0**-7)
        assert torch.allclose(lse[i, :, 0].double(), torch.logsumexp(scores, -1), atol=1e-4, rtol=1e-5)


def test_gpu_report_script_runs_on_the_simulator(tmp_path):
    """The one command for the first Hopper machine, on its simulator path:
    it runs the CUDA halves of the tables (skipped here, with the reason), the
    benchmark and the model, and writes the measured-against-model table."""
    import subprocess

    root = pathlib.Path(__file__).resolve().parents[1]
    result = subprocess.run([str(root / "scripts" / "gpu_report.sh"), "--device", "cpu", "--tiny", "--out",
                             str(tmp_path)], cwd=root, capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-2000:]
    with open(tmp_path / "bench_gpu.csv") as f:
        rows = list(csv.DictReader(f))
    pairs = [(c.label, d) for c in workload.TINY for d in ("current", "pipelined")]
    assert [(r["config"], r["design"]) for r in rows] == pairs
    for row in rows:
        assert float(row["measured_over_model"]) == pytest.approx(
            float(row["kernel_median_us"]) / float(row["model_estimate_us"]))
    for name in ("bench_gpu.png", "roofline.png", "roofline.csv", "cuda_tests.txt", "measured_vs_model.png",
                 "measured_vs_model.csv", "measured_vs_model.md"):
        assert (tmp_path / name).stat().st_size > 0, name
    assert "needs a Hopper GPU" in (tmp_path / "cuda_tests.txt").read_text()
    # The measured-against-model table: both designs of every configuration,
    # the bench's figures, and the simulator's times labelled as such.
    with open(tmp_path / "measured_vs_model.csv") as f:
        table = list(csv.DictReader(f))
    assert [(r["config"], r["design"]) for r in table] == pairs
    for bench, reported in zip(rows, table):
        for column in ("kernel_median_us", "model_estimate_us", "measured_over_model"):
            assert float(reported[column]) == pytest.approx(float(bench[column])), column
    current = {r["config"]: float(r["kernel_median_us"]) for r in rows if r["design"] == "current"}
    for reported in table:
        assert float(reported["speedup_over_current"]) == pytest.approx(
            current[reported["config"]] / float(reported["kernel_median_us"]))
    markdown = (tmp_path / "measured_vs_model.md").read_text()
    assert markdown.startswith("Simulator run: times are host wall-clock, NOT GPU times")
    assert markdown.count("| pipelined |") == len(workload.TINY) == markdown.count("| current |")


@pytest.mark.skipif(roofline.loop_counts()[1].startswith("built-in"), reason="needs the CUDA toolkit and the built GPU module")
def test_built_in_pipelined_counts_match_the_built_module():
    """The pipelined design's fallback loop sizes are those of the current build."""
    counts, _ = roofline.loop_counts()
    found = roofline.pipelined_counts(counts)
    assert {k: found[k] for k in roofline.DEFAULT_PIPELINED_LOOP_COUNTS} == roofline.DEFAULT_PIPELINED_LOOP_COUNTS


@pytest.mark.parametrize("share", [0.0, 0.3, 1.0])
def test_pipelined_block_is_bounded_by_the_tensor_cores_and_todays_path(share):
    """Per key block, the pipelined design takes at least the tensor cores'
    busy time (both MMAs); with today's phases it takes no longer than
    today's path, which adds the block barrier, the loader's side of the
    rescale and the value MMA of both warpgroups to the score warpgroup's
    chain. With its own phases it takes the longer of its chain and the
    tensor cores' time."""
    counts, _ = roofline.loop_counts()
    a = roofline.Assumptions()
    today, busy = roofline.block_cycles(counts, share, a)
    same_phases, same_busy = roofline.pipelined_block_cycles(counts, share, a)
    assert same_busy == busy
    assert busy <= same_phases <= today
    own = roofline.pipelined_counts(counts)
    block, _ = roofline.pipelined_block_cycles(own, share, a)
    assert block >= max(busy, own["softmax"] + own["score"])


def test_pipelined_pieces_skip_the_first_tile():
    """The pipelined producer fills the next piece's stages during the
    epilogue: a piece costs its rows' bytes without the first tile's copy."""
    config = workload.HEADLINE[0]
    gpu, a = roofline.H800_SXM, roofline.Assumptions()
    schedule = workload.Schedule(132, [1] * 64, [], [])
    today = roofline.piece_seconds(config, schedule, 132, 1e-6, a, gpu)
    pipelined = roofline.piece_seconds(config, schedule, 132, 1e-6, a, gpu, roofline.PIPELINED)
    assert pipelined == pytest.approx(today - 1e-6)


def test_designs_side_by_side():
    """One row per headline configuration and design, over the same traffic
    and roofs; no estimate beats its roofs, and every idle share is a share."""
    configs = workload.HEADLINE
    schedules = {c: workload.schedule_of(c, 132, None) for c in configs}
    counts, _ = roofline.loop_counts()
    rows = roofline.design_rows(configs, schedules, counts)
    assert [(r["config"], r["design"]) for r in rows] == [(c.label, d.name) for c in configs for d in roofline.DESIGNS]
    for today, pipelined in zip(rows[::2], rows[1::2]):
        assert pipelined["hbm_MB"] == today["hbm_MB"] and pipelined["t_ideal_us"] == today["t_ideal_us"]
        for row in (today, pipelined):
            assert row["t_estimate_us"] >= row["t_ideal_us"], row
            assert 0 <= row["tensor_idle_share"] < 1, row


@pytest.mark.parametrize("design, gaps", [(roofline.CURRENT, 2), (roofline.PIPELINED, 1)], ids=["current", "pipelined"])
def test_a_design_that_triggers_its_combine_hides_one_launch_gap(design, gaps):
    """The combine is launched as the attention grid's programmatic
    dependent; only a design whose CTAs trigger it overlaps its launch with
    the attention tail, and the gap before the attention stays charged."""
    config = workload.HEADLINE[0]
    schedule = workload.schedule_of(config, 132, None)
    counts = roofline.loop_counts()[0]
    counts = roofline.pipelined_counts(counts) if design.pipelined else counts
    t = {gap: roofline.estimate(config, schedule, roofline.H800_SXM, counts,
                                roofline.Assumptions(launch_gap_seconds=gap), design=design)
         for gap in (0.0, 2e-6)}
    assert t[2e-6]["launch_gaps"] == gaps
    assert t[2e-6]["t_estimate_us"] - t[0.0]["t_estimate_us"] == pytest.approx(2 * gaps)


# (partition blocks, block copy with all of them streaming, compute chain,
#  seconds without the shared tail, seconds with it); no pieces. Worked by
#  hand: with [2, 2, 4, 4] and a copy of 4 the light two finish at 8 having
#  halved everyone's share; the heavy two then copy a block in 4 * 2/4 = 2,
#  or in the compute chain when that is longer.
SHARED_TAIL_CASES = [
    ("equal-partitions", [3, 3, 3, 3], 4.0, 1.0, 12.0, 12.0),
    ("copy-bound-tail", [2, 2, 4, 4], 4.0, 1.0, 16.0, 12.0),
    ("compute-caps-the-tail", [2, 2, 4, 4], 4.0, 3.0, 16.0, 14.0),
    ("compute-bound-throughout", [2, 2, 4, 4], 4.0, 5.0, 20.0, 20.0),
    ("three-levels", [1, 2, 3, 0], 3.0, 0.5, 9.0, 6.0),
]


@pytest.mark.parametrize("blocks, copy, compute, all_along, shared", [c[1:] for c in SHARED_TAIL_CASES],
                         ids=[c[0] for c in SHARED_TAIL_CASES])
def test_finished_partitions_leave_their_bandwidth_to_the_rest(blocks, copy, compute, all_along, shared):
    schedule = workload.Schedule(len(blocks), [], blocks, [0] * len(blocks))
    active = [i for i, b in enumerate(blocks) if b]
    seconds = {tail: roofline.partition_seconds(schedule, active, copy, compute, 0.0, 0.0,
                                                roofline.Assumptions(shared_tail=tail)) for tail in (False, True)}
    assert seconds[False] == pytest.approx(all_along)
    assert seconds[True] == pytest.approx(shared)


def test_pieces_keep_their_exposed_part_in_the_shared_tail():
    """A piece's exposed copy is the partition's own time, which no other
    partition's finishing shortens; its bytes share the memory system."""
    schedule = workload.Schedule(2, [], [2, 2], [1, 1])
    a = roofline.Assumptions()
    # Two equal partitions: 2 blocks of copy 4, a piece of 3 exposed + 2 bytes.
    assert roofline.partition_seconds(schedule, [0, 1], 4.0, 1.0, 5.0, 3.0, a) == pytest.approx(2 * 4 + 5)
    uneven = workload.Schedule(2, [], [1, 3], [1, 1])
    # The light one: 4 + 5 = 9. The heavy one advances alongside at the
    # share of two until then, then alone: copy 2 per block, bytes 1.
    heavy = roofline.partition_seconds(uneven, [0, 1], 4.0, 1.0, 5.0, 3.0, a)
    all_along = roofline.partition_seconds(uneven, [0, 1], 4.0, 1.0, 5.0, 3.0,
                                           roofline.Assumptions(shared_tail=False))
    assert all_along == pytest.approx(3 * 4 + 5)
    assert 3 * 2 + 3 + 1 < heavy < all_along


def test_pipelined_issue_bound_is_every_role_on_one_scheduler():
    """Each of an SM's four schedulers holds one warp of each of the three
    warpgroups, so a block takes at least the sum of their loops' issue
    slots: a converting producer whose loop alone stays under the chain but
    whose sum with the other two does not makes the block issue-bound."""
    counts = roofline.pipelined_counts(roofline.loop_counts()[0])
    a, gpu = roofline.Assumptions(), roofline.H800_SXM
    chain, _ = roofline.pipelined_block_cycles(counts, 0.0, a)
    producer = chain - counts["score_static"] - counts["value_static"] + 200
    assert max(producer, counts["score_static"]) < chain
    heavy = {**counts, "producer_static": producer}
    compute, _ = roofline.block_seconds(gpu, heavy, 132, 132, a, design=roofline.PIPELINED)
    assert compute * gpu.clock_hz == pytest.approx(chain + 200)


@pytest.mark.parametrize("variant", roofline.PIPELINED_FP8_VARIANTS, ids=lambda v: v.design.name)
def test_pipelined_fp8_counts_add_what_the_fp8_cache_adds_today(variant):
    """The FP8 variants' loops: the pipelined kernel's plus the FP8-cache
    kernel's extra work over the bf16 kernel, the conversions at the
    variant's rate; only the variant with one 16-bit stage puts the
    converter on the score warpgroup's chain."""
    counts, _ = roofline.loop_counts()
    fp8, _ = roofline.loop_counts(roofline.FP8_CACHE)
    own = roofline.pipelined_counts(counts)
    found = roofline.pipelined_fp8_counts(counts, fp8, variant)
    for key in ("score_static", "softmax", "score", "top"):
        assert found[key] - own[key] == fp8[key] - counts[key], key
    exact = own["producer_static"] + fp8["loader_static"] - counts["loader_static"]
    fewer = fp8["loader_conversions"] * (4 - variant.conversions_per_pair) / 4
    assert found["producer_static"] == pytest.approx(exact - fewer)
    a = roofline.Assumptions()
    chain, busy = roofline.pipelined_block_cycles(found, 0.0, a)
    without, _ = roofline.pipelined_block_cycles({**found, "serial_conversion": 0}, 0.0, a)
    assert chain - without == pytest.approx(found["producer_static"] if variant.serial else 0)
    assert chain >= busy


def test_fp8_designs_side_by_side():
    """Per headline configuration: the 16-bit and FP8 steps on today's kernel
    and the 16-bit step and FP8 variants on the pipelined design, over the
    FP8 cache's own bytes; no estimate beats its roofs; a serial conversion
    never makes a step faster; speedups are against the right rows."""
    configs = workload.HEADLINE
    schedules = {c: workload.schedule_of(c, 132, None) for c in configs}
    counts, _ = roofline.loop_counts()
    fp8, _ = roofline.loop_counts(roofline.FP8_CACHE)
    rows = roofline.fp8_design_rows(configs, schedules, counts, fp8)
    per_config = 3 + len(roofline.PIPELINED_FP8_VARIANTS)
    assert len(rows) == per_config * len(configs)
    for i, config in enumerate(configs):
        today, fp8_today, pipelined, *variants = rows[i * per_config:(i + 1) * per_config]
        assert {r["config"] for r in (today, fp8_today, pipelined, *variants)} == {config.label}
        assert [r["cache"] for r in (today, fp8_today, pipelined)] == ["bf16 cache", "fp8 cache", "bf16 cache"]
        for row in (fp8_today, *variants):
            assert row["cache"] == "fp8 cache" and row["hbm_MB"] == fp8_today["hbm_MB"] < today["hbm_MB"]
        for row in rows[i * per_config:(i + 1) * per_config]:
            assert row["t_estimate_us"] >= row["t_ideal_us"], row
            assert row["speedup_today"] == pytest.approx(today["t_estimate_us"] / row["t_estimate_us"])
        for row in variants:
            assert row["speedup"] == pytest.approx(pipelined["t_estimate_us"] / row["t_estimate_us"])
        serial = [r for r, v in zip(variants, roofline.PIPELINED_FP8_VARIANTS) if v.serial]
        overlapped = [r for r, v in zip(variants, roofline.PIPELINED_FP8_VARIANTS) if not v.serial]
        assert min(r["t_estimate_us"] for r in serial) >= max(r["t_estimate_us"] for r in overlapped)


def test_measured_vs_model_report_of_gpu_timings(tmp_path):
    """The report of a GPU run (CUDA events): its table keeps each design's
    figures, the speed-up is over the current design of the same
    configuration, and nothing says simulator."""
    import measured_vs_model

    base = {"timing": "CUDA events", "kernel_TFLOPS": "1", "kernel_GB_per_s": "1", "model_block_bound": "copy",
            "max_abs_diff": "0"}
    bench = [dict(base, config="a", design="current", kernel_median_us="30", model_estimate_us="20",
                  measured_over_model="1.5"),
             dict(base, config="a", design="pipelined", kernel_median_us="20", model_estimate_us="16",
                  measured_over_model="1.25"),
             dict(base, config="b", design="current", kernel_median_us="8", model_estimate_us="8",
                  measured_over_model="1"),
             dict(base, config="b", design="pipelined", kernel_median_us="10", model_estimate_us="7",
                  measured_over_model="1.43")]
    path = tmp_path / "bench_gpu.csv"
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(bench[0]))
        writer.writeheader()
        writer.writerows(bench)
    rows = measured_vs_model.write_report(path, tmp_path)
    assert [r["speedup_over_current"] for r in rows] == [1.0, 1.5, 1.0, 0.8]
    markdown = (tmp_path / "measured_vs_model.md").read_text()
    assert markdown.startswith("Measured (CUDA events) against the model's estimates")
    assert "Simulator" not in markdown and "| a | pipelined | 20.0 | 16.0 | 1.25 |" in markdown
    assert (tmp_path / "measured_vs_model.png").stat().st_size > 0


# -- The 2-CTA cluster design (not built): the pipelined loops, key tiles multicast

def cluster_table(configs=workload.HEADLINE):
    schedules = {c: workload.schedule_of(c, 132, None) for c in configs}
    counts, _ = roofline.loop_counts()
    return roofline.designs_table_rows(configs, schedules, counts), schedules, counts


def test_the_designs_table_adds_the_cluster_row_after_the_built_designs():
    configs = workload.HEADLINE
    rows, schedules, counts = cluster_table(configs)
    built = roofline.design_rows(configs, schedules, counts)
    per_config = len(roofline.DESIGNS) + 1
    assert [(r["config"], r["design"]) for r in rows] == [
        (c.label, d.name) for c in configs for d in (*roofline.DESIGNS, roofline.PIPELINED_CLUSTER)]
    for i in range(len(configs)):
        assert rows[per_config * i:per_config * i + len(roofline.DESIGNS)] == built[len(roofline.DESIGNS) * i:
                                                                                 len(roofline.DESIGNS) * (i + 1)]


@pytest.mark.parametrize("config", workload.HEADLINE, ids=[c.label for c in workload.HEADLINE])
def test_a_cluster_halves_only_the_key_tiles_l2_reads_where_query_blocks_pair(config):
    """Pairs of query blocks read each key tile once from L2: the L2 roof
    loses half of the key tiles' reads through L2 (query, output and
    partial bytes unchanged), HBM nothing. An odd number of query blocks
    runs without clusters: the pipelined row, to the last digit."""
    rows, _, _ = cluster_table([config])
    _, pipelined, cluster = rows
    assert cluster["hbm_MB"] == pipelined["hbm_MB"] and cluster["t_hbm_us"] == pipelined["t_hbm_us"]
    t = workload.traffic(config, workload.schedule_of(config, 132, None))
    if config.m_blocks % 2:
        assert {k: v for k, v in cluster.items() if k != "design"} == {
            k: v for k, v in pipelined.items() if k != "design"}
        return
    saved = config.m_blocks * t.key_bytes / 2 / roofline.H800_SXM.l2_bytes_per_s * 1e6
    assert cluster["t_l2_us"] == pytest.approx(pipelined["t_l2_us"] - saved, rel=1e-12)
    # A block's copy: the partition's tile from HBM, each pair's through L2 once.
    gpu, a = roofline.H800_SXM, roofline.Assumptions()
    ctas, parts = cluster["ctas"], cluster["ctas"] // config.m_blocks
    hbm = parts * roofline.TILE_BYTES / (gpu.hbm_bytes_per_s * a.hbm_efficiency)
    l2 = ctas // 2 * roofline.TILE_BYTES / gpu.l2_bytes_per_s
    counts = roofline.pipelined_counts(roofline.loop_counts()[0])
    _, copy = roofline.block_seconds(gpu, counts, ctas, parts, a, design=roofline.PIPELINED_CLUSTER)
    assert copy == pytest.approx(max(hbm, l2), rel=1e-12)
    _, plain_copy = roofline.block_seconds(gpu, counts, ctas, parts, a, design=roofline.PIPELINED)
    assert plain_copy == pytest.approx(max(hbm, 2 * l2), rel=1e-12)


def test_without_the_l2_saving_a_cluster_costs_its_exit_barrier_only():
    """With the multicast charged as two L2 reads and the releases hidden,
    the cluster design is the pipelined kernel plus one cluster barrier per
    CTA: the model charges no other term to clusters."""
    configs = [c for c in workload.HEADLINE if c.m_blocks % 2 == 0]
    schedules = {c: workload.schedule_of(c, 132, None) for c in configs}
    counts = roofline.pipelined_counts(roofline.loop_counts()[0])
    barrier_us = roofline.CLUSTER_BARRIER_CYCLES / roofline.H800_SXM.clock_hz * 1e6
    for c in configs:
        plain = roofline.estimate(c, schedules[c], roofline.H800_SXM, counts, design=roofline.PIPELINED)
        cluster = roofline.estimate(c, schedules[c], roofline.H800_SXM, counts,
                                    roofline.Assumptions(multicast_saves_l2=False), design=roofline.PIPELINED_CLUSTER)
        assert cluster["t_estimate_us"] == pytest.approx(plain["t_estimate_us"] + barrier_us, rel=1e-12)


def test_the_cluster_sensitivity_rows_move_the_estimate():
    """Each of the cluster design's own assumptions, changed, lowers some
    paired configuration's TFLOPS (a row that moves nothing would not be a
    term of the model); none raises any."""
    configs = workload.HEADLINE
    _, schedules, counts = cluster_table(configs)
    changes = roofline.cluster_sensitivity(configs, schedules, counts)
    defaults = changes.pop(None)
    assert sorted(defaults) == sorted(c.label for c in configs if c.m_blocks % 2 == 0)
    assert set(changes) == set(roofline.CLUSTER_ASSUMPTIONS)
    for name, tflops in changes.items():
        assert all(tflops[label] <= defaults[label] * (1 + 1e-12) for label in defaults), name
        assert any(tflops[label] < defaults[label] * (1 - 1e-3) for label in defaults), name


def test_the_cluster_design_keeps_every_built_designs_figure():
    """The cluster terms touch no row of the built designs: the designs
    CSV's rows for them are what design_rows gives."""
    rows, schedules, counts = cluster_table()
    built = [r for r in rows if r["design"] != roofline.PIPELINED_CLUSTER.name]
    assert built == roofline.design_rows(workload.HEADLINE, schedules, counts)
