"""The roofline model's rows of the sparse walk (benchmarks/roofline.py,
sparse_rows): estimates, never asserted against time, but they must respect
their own roofs and count what a token reads."""

import sys

import pytest

from conftest import REPO_ROOT

sys.path.insert(0, str(REPO_ROOT / "benchmarks"))
import roofline  # noqa: E402


def test_sparse_rows_respect_the_hbm_roof_and_read_every_selected_row(set_sm_count):
    rows = roofline.sparse_rows()
    assert {(r["tokens"], r["heads"]) for r in rows} == {(t, h) for t in roofline.SPARSE_TOKENS
                                                        for h in roofline.SPARSE_HEADS}
    gpu = roofline.H800_SXM
    for r in rows:
        assert r["t_estimate_us"] * 1e-6 >= r["hbm_MB"] * 1e6 / gpu.hbm_bytes_per_s, r  # no faster than HBM
        assert r["TB_per_s"] * 1e12 <= gpu.hbm_bytes_per_s, r
        assert r["read_vs_keys"] >= 1.0, r  # every selected row crosses HBM at least once
        assert r["topk_x_key_bytes"] == roofline.SPARSE_TOPK * 1152
    # A lone token of 16 heads is split over the partitions; 128 tokens of 128 heads are not.
    by = {(r["tokens"], r["heads"]): r for r in rows}
    assert by[(1, 16)]["split_tokens"] == 1 and by[(128, 128)]["split_tokens"] == 0


def test_sparse_tile_scaled_rows_read_656_bytes_per_selected_row(set_sm_count):
    """The sparse walk over tile-scaled rows: its own rows, each selected row
    656 bytes, within the HBM roof, and less read per token than over the
    16-bit rows (the same schedule, 496 bytes fewer per selected row)."""
    bf16 = {(r["tokens"], r["heads"]): r for r in roofline.sparse_rows()}
    rows = roofline.sparse_rows(walk=roofline.SPARSE_TILE_SCALED_WALK)
    gpu = roofline.H800_SXM
    assert {(r["tokens"], r["heads"]) for r in rows} == set(bf16)
    for r in rows:
        assert r["cache"] == roofline.SPARSE_TILE_SCALED_WALK.name and r["bytes_per_key"] == 656
        assert r["topk_x_key_bytes"] == roofline.SPARSE_TOPK * 656
        assert r["t_estimate_us"] * 1e-6 >= r["hbm_MB"] * 1e6 / gpu.hbm_bytes_per_s, r
        assert r["read_vs_keys"] >= 1.0, r
        other = bf16[(r["tokens"], r["heads"])]
        assert other["hbm_bytes_per_token"] - r["hbm_bytes_per_token"] == pytest.approx(
            roofline.SPARSE_TOPK * (1152 - 656), rel=1e-9), r
        assert r["split_tokens"] == other["split_tokens"] and r["partitions"] == other["partitions"]
