"""The decode attention operator mha_fwd_kvcache_mla on the simulator.

Argument checks (one table of refused calls with their messages, in the
operator's order), the shapes and layouts of the results, and whole calls
compared with a float64 reference (attention_reference.py): unsplit and split
sequences, causal masking, head groups, both element types and every combine
instance. Cache pages no sequence may read, and the rows past a sequence's
end, hold NaN, so a stray read shows up in the results.
"""

import dataclasses
import math

import pytest
import torch

from attention_cases import SCALE, check_against_reference, make_inputs, pieces_per_sequence, split_bounds
from attention_reference import (
    D_QK,
    D_V,
    PAGE,
    assert_within,
    attention_reference,
    gather_keys,
    grid_values,
    lse_tolerance,
    output_tolerance,
)
from conftest import DEFAULT_SM_COUNT
from devices import DEVICES, backend

BF16, FP16 = torch.bfloat16, torch.float16


@pytest.fixture
def device_properties(sim):
    """Sets what the simulated device reports; the defaults come back afterwards."""
    yield sim.set_device_properties
    sim.set_device_properties(sm_count=DEFAULT_SM_COUNT, major=9, minor=0)


# -- Running the operator ------------------------------------------------------


def schedule(sim, inputs):
    return sim.ops.get_mla_metadata(inputs.seqlens_k, inputs.rows_per_kv_head, inputs.kcache.shape[2])


def run_operator(sim, inputs, causal, scale=SCALE, metadata=None, num_splits=None, vcache=None):
    if metadata is None:
        metadata, num_splits = schedule(sim, inputs)
    vcache = inputs.vcache if vcache is None else vcache
    out, lse = sim.ops.mha_fwd_kvcache_mla(
        inputs.q, inputs.kcache, vcache, D_V, inputs.seqlens_k, inputs.block_table, scale, causal, metadata, num_splits
    )
    sim.synchronize()
    return out, lse, num_splits


# -- Refused arguments -------------------------------------------------------------

_BARE = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"
IS_SM90 = "Expected is_sm90 to be true, but got false." + _BARE
SAME_DTYPE = "query and key must have the same dtype"
Q_DEVICE = "q must be on CUDA"
K_DEVICE = "kcache must be on CUDA"
V_DEVICE = "vcache must be on CUDA"
LAST_DIM = "Input tensor must have contiguous last dimension"
BT_DEVICE = "block_table must be on CUDA"
BT_DTYPE = "block_table must have dtype torch.int32"
BT_LAST_DIM = "block_table must have contiguous last dimension"
Q_SHAPE = "q must have shape (batch_size, seqlen_q, num_heads, head_size)"
HEAD_SIZE_8 = "head_size should be a multiple of 8"
HEAD_SIZE_V_32 = "head_size_v should be a multiple of 32"
BATCH = "batch size must be postive"
HEADS_K_POSITIVE = "Number of heads in key/value must be positive"
HEADS_DIVIDE = "Number of heads in key/value must divide number of heads in query"
K_SHAPE = "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"
V_SHAPE = "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"
BT_SHAPE = "block_table must have shape (batch_size, max_num_blocks_per_seq)"
SK_DTYPE = "seqlens_k must have dtype int32"
SK_DEVICE = "seqlens_k must be on CUDA"
SK_CONTIGUOUS = "seqlens_k must be contiguous"
SK_SHAPE = "seqlens_k must have shape (batch_size)"
MD_DTYPE = "tile_scheduler_metadata must have dtype int32"
MD_WIDTH = "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + _BARE
MD_DEVICE = "tile_scheduler_metadata must be on CUDA"
MD_CONTIGUOUS = "tile_scheduler_metadata must be contiguous"
MD_ROWS = "tile_scheduler_metadata must have at least one row"
NS_DTYPE = "num_splits must have dtype int32"
NS_DEVICE = "num_splits must be on CUDA"
NS_CONTIGUOUS = "num_splits must be contiguous"
NS_ENTRIES = "num_splits must have batch_size + 1 entries"
HEAD_SIZE_576 = "Expected head_size == 576 to be true, but got false." + _BARE
UNSUPPORTED = "Unsupported tensor dtype for query"


def dim_out_of_range(rank, dim):
    return f"Dimension out of range (expected to be in range of [{-rank}, {rank - 1}], but got {dim})"


ARGUMENTS = [
    "q", "kcache", "vcache", "head_size_v", "seqlens_k", "block_table", "softmax_scale", "is_causal",
    "tile_scheduler_metadata", "num_splits",
]  # fmt: skip


def valid_arguments(sim):
    """Two sequences of one position and 16 query heads on one key head."""
    g = torch.Generator().manual_seed(1)
    kcache = grid_values((6, PAGE, 1, D_QK), g).to(BF16)
    seqlens_k = torch.tensor([70, 130], dtype=torch.int32)
    metadata, num_splits = sim.ops.get_mla_metadata(seqlens_k, 16, 1)
    return {
        "q": grid_values((2, 1, 16, D_QK), g).to(BF16),
        "kcache": kcache,
        "vcache": kcache[..., :D_V],
        "head_size_v": D_V,
        "seqlens_k": seqlens_k,
        "block_table": torch.tensor([[0, 1, 5], [2, 3, 4]], dtype=torch.int32),
        "softmax_scale": SCALE,
        "is_causal": False,
        "tile_scheduler_metadata": metadata,
        "num_splits": num_splits,
    }


def meta(t):
    return t.to("meta")


def last_stride_2(t):
    """The same values with stride 2 in the last dimension."""
    buffer = torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype, device=t.device)
    view = buffer[..., ::2]
    view.copy_(t)
    return view


def every_other_row(t):
    """The same values, not contiguous: every other row of a taller buffer."""
    buffer = torch.zeros(2 * t.shape[0], *t.shape[1:], dtype=t.dtype, device=t.device)
    view = buffer[::2]
    view.copy_(t)
    return view


def cast(dtype):
    return lambda t: t.to(dtype)


def of(name, *transforms):
    """A change that applies `transforms` to the current value of argument `name`."""

    def change(args):
        t = args[name]
        for transform in transforms:
            t = transform(t)
        return t

    return change


def value_view(args):
    return args["kcache"][..., :D_V]


def fresh(shape, dtype=BF16):
    return lambda args: torch.zeros(shape, dtype=dtype)


def refused(name, changes, message, error=RuntimeError, capability=(9, 0)):
    """A refused call: the arguments to change ({name: value or change(args)},
    applied in order), the message and exception, and the device's compute capability."""
    return pytest.param(changes, message, error, capability, id=name)


MD, NS, BT, SK = "tile_scheduler_metadata", "num_splits", "block_table", "seqlens_k"
INT64, F32 = torch.int64, torch.float32

REFUSED = [
    # Step 1: the device, before anything else is looked at.
    refused("sm-9.1", {}, IS_SM90, capability=(9, 1)),
    refused("sm-10.0", {}, IS_SM90, capability=(10, 0)),
    refused("sm-8.0", {}, IS_SM90, capability=(8, 0)),
    refused("sm-9.1-before-dtype", {"kcache": of("kcache", cast(FP16))}, IS_SM90, capability=(9, 1)),
    # Element types, then devices, then last strides.
    refused("bf16-q-fp16-kcache-before-devices",
            {"q": of("q", meta), "kcache": of("kcache", cast(FP16), meta), "vcache": value_view, BT: of(BT, meta)},
            SAME_DTYPE),
    refused("fp16-q-bf16-kcache", {"q": of("q", cast(FP16))}, SAME_DTYPE),
    refused("q-not-on-device", {"q": of("q", meta), "kcache": of("kcache", meta), "vcache": value_view}, Q_DEVICE),
    refused("kcache-not-on-device", {"kcache": of("kcache", meta), "vcache": value_view, BT: of(BT, meta)}, K_DEVICE),
    refused("no-vcache-kcache-not-on-device", {"kcache": of("kcache", meta), "vcache": None}, K_DEVICE),
    refused("vcache-not-on-device", {"vcache": of("vcache", meta), "q": of("q", last_stride_2)}, V_DEVICE),
    refused("q-last-stride-2", {"q": of("q", last_stride_2), BT: of(BT, meta)}, LAST_DIM),
    refused("kcache-last-stride-2", {"kcache": of("kcache", last_stride_2), "vcache": value_view}, LAST_DIM),
    refused("vcache-last-stride-2", {"vcache": of("vcache", last_stride_2)}, LAST_DIM),
    # The block table: device, element type, last stride.
    refused("block-table-not-on-device", {BT: of(BT, cast(INT64), last_stride_2, meta)}, BT_DEVICE),
    refused("block-table-int64", {BT: of(BT, cast(INT64), last_stride_2)}, BT_DTYPE),
    refused("block-table-last-stride-2", {BT: of(BT, last_stride_2), "q": of("q", lambda t: t[:, 0])}, BT_LAST_DIM),
    # The query's rank, before its sizes are read; then the head sizes.
    refused("q-rank-3", {"q": of("q", lambda t: t[:, 0]), "head_size_v": 500}, Q_SHAPE),
    refused("q-rank-5", {"q": of("q", lambda t: t[None])}, Q_SHAPE),
    refused("head-size-572", {"q": of("q", lambda t: t[..., :572]), "head_size_v": 500}, HEAD_SIZE_8),
    refused("head-size-v-500", {"head_size_v": 500, BT: of(BT, lambda t: t[0])}, HEAD_SIZE_V_32),
    # Dimension reads, then the batch and head counts.
    refused("block-table-rank-1-batch-0", {BT: of(BT, lambda t: t[0]), "q": fresh((0, 1, 16, D_QK))},
            dim_out_of_range(1, 1), error=IndexError),
    refused("kcache-rank-2", {"kcache": of("kcache", lambda t: t[0, 0])}, dim_out_of_range(2, 2), error=IndexError),
    refused("batch-0", {"q": fresh((0, 1, 16, D_QK)), BT: fresh((0, 3), torch.int32), SK: fresh((0,), torch.int32)},
            BATCH),
    refused("zero-kv-heads", {"kcache": fresh((6, PAGE, 0, D_QK)), "vcache": value_view}, HEADS_K_POSITIVE),
    refused("16-heads-over-3-kv-heads", {"kcache": fresh((6, PAGE, 3, D_QK)), "vcache": value_view}, HEADS_DIVIDE),
    # Shapes.
    refused("kcache-head-size-512", {"kcache": of("kcache", lambda t: t[..., :D_V])}, K_SHAPE),
    refused("kcache-rank-5", {"kcache": of("kcache", lambda t: t[:, :, None]), "vcache": value_view}, K_SHAPE),
    refused("vcache-fewer-pages", {"vcache": of("vcache", lambda t: t[:5])}, V_SHAPE),
    refused("vcache-head-size-576", {"vcache": of("kcache")}, V_SHAPE),
    refused("no-vcache-head-size-v-512", {"vcache": None}, V_SHAPE),
    refused("head-size-v-256-vcache-512", {"head_size_v": 256}, V_SHAPE),
    refused("head-size-v-2^32+512", {"head_size_v": 2**32 + D_V}, V_SHAPE),  # low 32 bits are 512
    refused("block-table-3-rows", {BT: fresh((3, 3), torch.int32), SK: of(SK, cast(INT64))}, BT_SHAPE),
    refused("block-table-rank-3", {BT: of(BT, lambda t: t[..., None])}, BT_SHAPE),
    # Key counts: element type, device, contiguity, shape; before the schedule.
    refused("seqlens-int64", {SK: of(SK, cast(INT64), meta)}, SK_DTYPE),
    refused("seqlens-not-on-device", {SK: of(SK, every_other_row, meta)}, SK_DEVICE),
    refused("seqlens-not-contiguous", {SK: of(SK, lambda t: torch.cat([t, t[:1]]), every_other_row),
                                       MD: of(MD, cast(INT64))}, SK_CONTIGUOUS),
    refused("seqlens-3-entries", {SK: fresh((3,), torch.int32)}, SK_SHAPE),
    refused("seqlens-2x1", {SK: fresh((2, 1), torch.int32)}, SK_SHAPE),
    # The schedule: element type, width, device, contiguity, rows; before the split prefix.
    refused("metadata-int64", {MD: of(MD, cast(INT64), lambda t: t[:, :7]), NS: of(NS, cast(INT64))}, MD_DTYPE),
    refused("metadata-7-wide", {MD: of(MD, lambda t: t[:, :7], meta)}, MD_WIDTH),
    refused("metadata-not-on-device", {MD: of(MD, every_other_row, meta)}, MD_DEVICE),
    refused("metadata-not-contiguous", {MD: of(MD, every_other_row)}, MD_CONTIGUOUS),
    refused("metadata-no-rows", {MD: fresh((0, 8), torch.int32), NS: fresh((5,), torch.int32)}, MD_ROWS),
    # The split prefix: element type, device, contiguity, length; before the head size and element type.
    refused("num-splits-int64", {NS: of(NS, cast(INT64), meta)}, NS_DTYPE),
    refused("num-splits-not-on-device", {NS: of(NS, every_other_row, meta)}, NS_DEVICE),
    refused("num-splits-not-contiguous", {NS: of(NS, every_other_row), "q": of("q", cast(F32)),
                                          "kcache": of("kcache", cast(F32)), "vcache": value_view}, NS_CONTIGUOUS),
    refused("num-splits-2-entries", {NS: of(NS, lambda t: t[:2])}, NS_ENTRIES),
    refused("num-splits-4-entries", {NS: of(NS, lambda t: torch.cat([t, t[-1:]]))}, NS_ENTRIES),
    refused("num-splits-empty", {NS: fresh((0,), torch.int32)}, NS_ENTRIES),
    # Head size 576, then the query's element type.
    refused("head-size-64", {"q": fresh((2, 1, 16, 64)), "kcache": fresh((6, PAGE, 1, 64)),
                             "vcache": fresh((6, PAGE, 1, D_V))}, HEAD_SIZE_576),
    refused("float32", {"q": of("q", cast(F32)), "kcache": of("kcache", cast(F32)), "vcache": value_view},
            UNSUPPORTED),
    refused("float64-no-vcache-head-size-v-576", {"q": of("q", cast(torch.float64)),
                                                  "kcache": of("kcache", cast(torch.float64)),
                                                  "vcache": None, "head_size_v": D_QK}, UNSUPPORTED),
    refused("float32-head-size-64", {"q": fresh((2, 1, 16, 64), F32), "kcache": fresh((6, PAGE, 1, 64), F32),
                                     "vcache": fresh((6, PAGE, 1, D_V), F32)}, HEAD_SIZE_576),
]  # fmt: skip


def call_operator(sim, args):
    values = [args[name] for name in ARGUMENTS]
    op = sim.ops.mha_fwd_kvcache_mla.default
    if any(isinstance(v, torch.Tensor) and v.device.type == "meta" for v in values):
        # The dispatcher would pick the Meta key, which has no kernel; hand the
        # arguments to the operator's own kernel to see its device checks.
        return op.redispatch(torch._C.DispatchKeySet(torch._C.DispatchKey.CPU), *values)
    result = op(*values)
    sim.synchronize()
    return result


@pytest.mark.parametrize("changes, message, error, capability", REFUSED)
def test_refused_arguments(sim, device_properties, changes, message, error, capability):
    args = valid_arguments(sim)
    for name, change in changes.items():
        args[name] = change(args) if callable(change) else change
    device_properties(sm_count=DEFAULT_SM_COUNT, major=capability[0], minor=capability[1])
    before = {n: t.clone() for n, t in args.items() if isinstance(t, torch.Tensor) and t.device.type == "cpu"}
    with pytest.raises(error) as excinfo:
        call_operator(sim, args)
    assert str(excinfo.value).splitlines()[0] == message
    for name, t in before.items():  # a refused call leaves the caller's tensors as they were
        assert torch.equal(args[name], t)


def test_valid_arguments_of_the_table_are_accepted(sim):
    """The table's base call runs and returns the results of its sizes."""
    out, lse = call_operator(sim, valid_arguments(sim))
    assert out.shape == (2, 1, 16, D_V) and out.dtype == BF16
    assert lse.shape == (2, 16, 1) and lse.dtype == torch.float32
    assert torch.isfinite(out.float()).all() and torch.isfinite(lse).all()


def test_value_cache_of_another_element_type_is_read_through_the_key_cache(sim):
    """The value cache's element type is not checked; with the key cache's
    address it leaves the results unchanged."""
    inputs = make_inputs((100, 700), 2, 16, 1, BF16)
    metadata, num_splits = schedule(sim, inputs)
    expected = run_operator(sim, inputs, True, metadata=metadata, num_splits=num_splits)
    reinterpreted = inputs.kcache.view(FP16)[..., :D_V]
    assert reinterpreted.data_ptr() == inputs.kcache.data_ptr()
    got = run_operator(sim, inputs, True, metadata=metadata, num_splits=num_splits, vcache=reinterpreted)
    assert torch.equal(got[0], expected[0]) and torch.equal(got[1], expected[1])


# -- Shapes and layouts ------------------------------------------------------------


@pytest.mark.parametrize(
    "batch, positions, heads, kv_heads, sm_count, schedule_rows",
    [(4, 1, 128, 1, 32, 16), (2, 2, 4, 2, 132, 66), (1, 3, 8, 8, 132, 16), (3, 2, 64, 1, 132, 66)],
)
def test_returned_shapes(sim, set_sm_count, batch, positions, heads, kv_heads, sm_count, schedule_rows):
    set_sm_count(sm_count)
    inputs = make_inputs((65,) * batch, positions, heads, kv_heads, FP16)
    metadata, num_splits = schedule(sim, inputs)
    assert metadata.shape == (schedule_rows, 8)
    out, lse, _ = run_operator(sim, inputs, True, metadata=metadata, num_splits=num_splits)
    assert out.shape == (batch, positions, heads, D_V) and out.dtype == FP16
    assert lse.shape == (batch, heads, positions) and lse.dtype == torch.float32


def test_one_group_returns_views_of_the_internal_results(sim):
    """As many query heads as key heads: no regrouping, and the results are
    the internal tensors themselves (dense views of the same storage)."""
    inputs = make_inputs((65, 200), 2, 2, 2, BF16)
    out, lse, num_splits = run_operator(sim, inputs, True)
    for result, shape in ((out, (2, 2, 2, D_V)), (lse, (2, 2, 2))):
        assert result.is_contiguous()
        assert result._base is not None and result._base.shape == shape
        assert result.data_ptr() == result._base.data_ptr()
    check_against_reference(inputs, out, lse, num_splits, True)


def test_one_kv_head_returns_a_dense_output_view_and_a_strided_lse_view(sim):
    """One key head: the output keeps the internal (b, s * g, 1, 512) storage
    densely; the log-sum-exp is a transposed view of (b, 1, s * g)."""
    inputs = make_inputs((65, 200), 2, 16, 1, BF16)
    out, lse, num_splits = run_operator(sim, inputs, True)
    assert out.is_contiguous() and out._base is not None and out._base.shape == (2, 32, 1, D_V)
    assert lse._base is not None and lse._base.shape == (2, 1, 32)
    assert not lse.is_contiguous() and lse.stride() == (32, 1, 16)
    check_against_reference(inputs, out, lse, num_splits, True)


def test_head_and_position_mapping(sim):
    """b = 2, s = 2, H = 4, hk = 2: the returned head 3 at position 1 is query
    head 3's position 1 attending over key head 1, and the head-major
    log-sum-exp holds it at [i, 3, 1]. Each position p sees the keys up to
    n - s + p (causal)."""
    inputs = make_inputs((129, 700), 2, 4, 2, BF16, seed=5)
    out, lse, num_splits = run_operator(sim, inputs, True)
    scale32 = float(torch.tensor(SCALE, dtype=torch.float32))
    for i, n in enumerate(inputs.seqlens_k.tolist()):
        for head, kv in ((3, 1), (2, 1), (1, 0), (0, 0)):
            keys = gather_keys(inputs.kcache, inputs.block_table[i], n, kv)
            for p in range(2):
                q_row = inputs.q[i, p, head][None].double()
                ref = attention_reference(q_row, keys, scale32, 0, n - 2 + p + 1, False, 1)
                bounds = (output_tolerance(ref, BF16, True), lse_tolerance(ref))
                if pieces_per_sequence(num_splits)[i] > 1:
                    bounds = split_bounds(ref, BF16, pieces_per_sequence(num_splits)[i])
                where = f"sequence {i} head {head} position {p}"
                assert_within(out[i, p, head][None], ref.out, bounds[0], where)
                assert_within(lse[i, head, p][None], ref.lse, bounds[1], where)


@pytest.mark.parametrize("layout", ["head-major", "padded-heads"])
def test_query_not_contiguous_across_heads(sim, set_sm_count, layout):
    set_sm_count(40)
    inputs = make_inputs((130, 1000), 2, 16, 2, FP16, query_layout=layout)
    assert not inputs.q.is_contiguous() and inputs.q.stride(-1) == 1
    before = inputs.q.clone()
    out, lse, num_splits = run_operator(sim, inputs, True)
    assert torch.equal(inputs.q.isnan(), before.isnan()) and torch.equal(inputs.q.nan_to_num(), before.nan_to_num())
    assert max(pieces_per_sequence(num_splits)) > 1
    check_against_reference(inputs, out, lse, num_splits, True)


def test_padded_block_table(sim, set_sm_count):
    """Rows of the block table padded to a longer stride (padding names the NaN page)."""
    set_sm_count(16)
    inputs = make_inputs((300, 64, 1000), 1, 16, 1, BF16, table_padding=5)
    assert inputs.block_table.stride() == (16 + 5, 1)
    out, lse, num_splits = run_operator(sim, inputs, False)
    assert max(pieces_per_sequence(num_splits)) > 1
    check_against_reference(inputs, out, lse, num_splits, False)


# -- Whole calls against the float64 reference ----------------------------------------


@dataclasses.dataclass(frozen=True)
class Case:
    seqlens: tuple
    positions: int
    heads: int
    kv_heads: int
    causal: bool
    dtype: torch.dtype
    sm_count: int
    pieces: tuple  # pieces per sequence under the schedule the case is meant to run
    scale: float = SCALE
    seed: int = 0


END_TO_END = [
    ("unsplit-key-counts-bf16", Case((0, 1, 63, 64, 65, 300), 1, 16, 1, False, BF16, 1, (1,) * 6)),
    ("unsplit-key-counts-causal-fp16", Case((0, 1, 63, 64, 65, 300), 2, 16, 1, True, FP16, 1, (1,) * 6)),
    ("split-1-position-bf16", Case((300, 1000, 1, 0), 1, 16, 1, False, BF16, 8, (1, 3, 1, 1))),
    ("split-1-position-causal-flag-fp16", Case((1000, 65), 1, 128, 1, True, FP16, 132, (16, 2))),
    ("split-128-heads-causal-fp16", Case((64, 2000, 1), 2, 128, 1, True, FP16, 132, (1, 16, 1), scale=1 / 24)),
    ("split-128-heads-bf16", Case((2000, 130), 2, 128, 1, False, BF16, 132, (16, 2))),
    ("two-kv-heads-causal-bf16", Case((129, 700), 2, 4, 2, True, BF16, 40, (2, 6))),
    ("two-kv-heads-32-heads-fp16", Case((0, 1, 500, 1500), 2, 32, 2, False, FP16, 24, (1, 1, 2, 5))),
    ("two-kv-heads-1-position-causal-fp16", Case((1, 640), 1, 16, 2, True, FP16, 10, (1, 2))),
    ("one-group-causal-bf16", Case((200, 65), 2, 2, 2, True, BF16, 40, (4, 2))),
    ("short-sequences-causal-bf16", Case((1, 2, 65, 500), 2, 16, 1, True, BF16, 20, (1, 1, 1, 4))),
]


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("case", [pytest.param(c, id=n) for n, c in END_TO_END])
def test_matches_reference(sim, set_sm_count, case, device):
    on = backend(device, sim, set_sm_count, case.sm_count)
    inputs = make_inputs(case.seqlens, case.positions, case.heads, case.kv_heads, case.dtype, seed=case.seed)
    q, kcache = inputs.q.clone(), inputs.kcache.clone()
    dq, dk, dseq, dtable = on.to(inputs.q, inputs.kcache, inputs.seqlens_k, inputs.block_table)
    metadata, num_splits = on.ops.get_mla_metadata(dseq, inputs.rows_per_kv_head, case.kv_heads)
    out, lse = on.ops.mha_fwd_kvcache_mla(dq, dk, dk[..., :D_V], D_V, dseq, dtable, case.scale, case.causal,
                                          metadata, num_splits)
    on.synchronize()
    out, lse, num_splits = out.cpu(), lse.cpu(), num_splits.cpu()
    if on.sm_count == case.sm_count:  # a GPU of another SM count splits the case otherwise
        assert tuple(pieces_per_sequence(num_splits)) == case.pieces, "the schedule no longer splits this case as intended"
    assert torch.equal(dq.cpu(), q)  # the caller's query is never written
    assert torch.equal(dk.cpu().isnan(), kcache.isnan())
    assert torch.equal(dk.cpu().nan_to_num(), kcache.nan_to_num())
    check_against_reference(inputs, out, lse, num_splits, case.causal, case.scale)


# One long sequence of 16 rows on one key head: num_sm_parts = sm_count, and
# with key blocks + 5 <= sm_count each piece is one key block. The piece
# counts above 32, 64, 96 and 128 use the second to fifth log-sum-exp of a lane.
# (sm_count, key blocks, element type, pieces, combine instance)
COMBINE_INSTANCES = [
    (32, 27, BF16, 27, 32),
    (33, 28, FP16, 28, 64),
    (64, 59, BF16, 59, 64),
    (96, 91, FP16, 91, 96),
    (128, 123, BF16, 123, 128),
    (160, 155, FP16, 155, 160),
]


@pytest.mark.parametrize(
    "sm_count, blocks, dtype, pieces",
    [pytest.param(*c[:4], id=f"sm{c[0]}-{c[3]}-pieces-in-{c[4]}-split-instance") for c in COMBINE_INSTANCES],
)
def test_every_combine_instance(sim, set_sm_count, sm_count, blocks, dtype, pieces):
    set_sm_count(sm_count)
    inputs = make_inputs((blocks * PAGE - 5,), 1, 16, 1, dtype, seed=sm_count)
    metadata, num_splits = schedule(sim, inputs)
    assert metadata.shape[0] == sm_count
    out, lse, num_splits = run_operator(sim, inputs, False, metadata=metadata, num_splits=num_splits)
    assert pieces_per_sequence(num_splits) == [pieces]
    check_against_reference(inputs, out, lse, num_splits, False)


def test_pieces_without_visible_keys_drop_out(sim, set_sm_count):
    """449 keys in 8 one-block pieces, 64 causal positions: position p sees the
    keys up to 385 + p, so positions 0 to 62 see nothing of the last piece
    [448, 449) (its log-sum-exp is -inf for them) and position 0 sees two keys
    of the one before. The merge must give those pieces weight 0."""
    set_sm_count(13)
    inputs = make_inputs((449,), 64, 1, 1, BF16)
    metadata, num_splits = schedule(sim, inputs)
    out, lse, num_splits = run_operator(sim, inputs, True, metadata=metadata, num_splits=num_splits)
    assert pieces_per_sequence(num_splits) == [8]
    used = metadata[:, 0] == 0  # rows beginning in sequence 0
    assert int(metadata[used, 1].max()) == 448, "the last piece no longer holds the last key alone"
    assert torch.isfinite(lse).all() and torch.isfinite(out.float()).all()
    check_against_reference(inputs, out, lse, num_splits, True)


# (key counts, causal positions, heads, element type, SM count, pieces per sequence)
ROWS_WITHOUT_KEYS = [
    ("2-pieces-beside-an-unsplit-sequence-bf16", ((65, 3), 70, 1, BF16, 132, (2, 1))),
    ("5-pieces-beside-a-sequence-without-keys-fp16", ((300, 0), 310, 1, FP16, 132, (5, 1))),
    ("2-pieces-2-heads-fp16", ((200, 2), 205, 2, FP16, 40, (2, 1))),
]


@pytest.mark.parametrize("case", [pytest.param(c, id=n) for n, c in ROWS_WITHOUT_KEYS])
def test_rows_without_a_key_in_any_piece_merge_to_lse_inf_and_zero_output(sim, set_sm_count, case):
    """More causal positions than keys: position p of a sequence of n keys
    and s positions sees the keys up to n - s + p, so the first s - n
    positions see none. In a split sequence every piece then holds -inf for
    those rows, and the merge must give them what an unsplit sequence's rows
    without keys get from the attention kernel: log-sum-exp +inf, output 0."""
    seqlens, positions, heads, dtype, sm_count, pieces = case
    set_sm_count(sm_count)
    inputs = make_inputs(seqlens, positions, heads, 1, dtype)
    out, lse, num_splits = run_operator(sim, inputs, True)
    assert tuple(pieces_per_sequence(num_splits)) == pieces, "the schedule no longer splits this case as intended"
    for i, n in enumerate(seqlens):
        empty = max(positions - n, 0)
        where = f"sequence {i} ({n} keys, {pieces[i]} pieces), positions 0..{empty - 1}"
        assert (lse[i, :, :empty] == math.inf).all(), f"{where}: lse {lse[i, :, :empty].unique().tolist()}"
        assert (out[i, :empty] == 0).all(), f"{where}: out {out[i, :empty].float().unique().tolist()[:4]}"
        assert torch.isfinite(lse[i, :, empty:]).all()
    check_against_reference(inputs, out, lse, num_splits, True)
