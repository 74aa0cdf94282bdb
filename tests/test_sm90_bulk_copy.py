"""The simulator's bulk copies: tiled tensor maps (cuTensorMapEncodeTiled),
cp.async.bulk.tensor into shared memory completing on an mbarrier with
transaction bytes, cp.async.bulk stores with their bulk groups, and the
async-proxy fence before a bulk store; run by the test kernels of
tests/sim_kernels/tma_kernels.cu (one source for both builds).

The copies move bytes and compute nothing, so every check is exact: the
reference is the source tensor itself, indexed in plain PyTorch, with zeros
where a box leaves the tensor, placed at the shared offsets that CuTe's own
swizzle functors (Swizzle<3,4,3> for 128 bytes) give.
"""

import hypothesis
import hypothesis.strategies as st
import pytest
import torch

from conftest import SCHEDULE_IDS, SCHEDULES

# CUtensorMapDataType, CUtensorMapSwizzle and CUresult values (cuda.h).
UINT8, UINT16, FLOAT32, BFLOAT16 = 0, 1, 7, 9
SWIZZLE_NONE, SWIZZLE_32B, SWIZZLE_64B, SWIZZLE_128B, SWIZZLE_128B_ATOM_32B = 0, 1, 2, 3, 4
SUCCESS, INVALID_VALUE, NOT_SUPPORTED = 0, 1, 801
SWIZZLE_BITS = {SWIZZLE_NONE: 0, SWIZZLE_32B: 1, SWIZZLE_64B: 2, SWIZZLE_128B: 3}

TILE_OFFSET = 1024  # shared offset of the kernels' first box (the mbarrier is at 0)
POISON = 0xFF       # what shared memory holds before anything lands in it
MARKER = 0x5A       # what output buffers hold before a launch


@pytest.fixture(scope="session")
def tma(selftest_module):
    return torch.ops.brisk_sim_tma


def simulator_reports(capfd):
    return [line for line in capfd.readouterr().err.splitlines() if line.startswith("brisk_sim:")]


def bf16_rows(rows, channels, seed):
    """Distinct 16-bit patterns (any bits: the copies do not interpret them)."""
    g = torch.Generator().manual_seed(seed)
    return torch.randint(-32768, 32768, (rows, channels), generator=g, dtype=torch.int32).to(torch.int16)


def box_of(source, origin, box):
    """source[origin[1] : + box[1], origin[0] : + box[0]], zeros outside (2-d, innermost last)."""
    rows, cols = source.shape
    out = torch.zeros(box[1], box[0], dtype=source.dtype)
    r0, c0 = origin[1], origin[0]
    rs, re_ = max(r0, 0), min(r0 + box[1], rows)
    cs, ce = max(c0, 0), min(c0 + box[0], cols)
    if rs < re_ and cs < ce:
        out[rs - r0:re_ - r0, cs - c0:ce - c0] = source[rs:re_, cs:ce]
    return out


def shared_image(tma, boxes, swizzle, destination_offset):
    """The shared bytes of `boxes` (16-bit boxes, laid one after another from
    destination_offset): each element at the byte CuTe's Swizzle<bits,4,3>
    gives for its absolute shared address (the dynamic window starts at 0)."""
    flat = torch.cat([b.reshape(-1) for b in boxes]).view(torch.uint8)
    addresses = list(range(destination_offset, destination_offset + flat.numel(), 2))
    swizzled = torch.tensor(tma.cute_swizzle(SWIZZLE_BITS[swizzle], addresses)) - destination_offset
    image = torch.empty_like(flat)
    image[swizzled] = flat[0::2]
    image[swizzled + 1] = flat[1::2]
    return image


def load(tma, source, box, swizzle=SWIZZLE_128B, origin=(0, 0), boxes=1, box_step=0, rounds=1, round_step=0,
         destination_offset=TILE_OFFSET, fault="none", dims=None, data_type=BFLOAT16, element_strides=None):
    rows, cols = source.shape[-2:]
    dims = dims or [cols, rows]
    strides = [source.stride(-2) * source.element_size()] + [
        source.stride(0) * source.element_size()
    ] * (len(dims) - 2)
    return tma.tile_load(source, data_type, dims, strides, list(box), element_strides or [1] * len(dims), swizzle,
                         list(origin), boxes, box_step, rounds, round_step, destination_offset, fault)


def run_clean(gpu, err, capfd, launch):
    error, *outs = launch()
    assert error == err.success
    assert gpu.device_synchronize() == err.success
    assert simulator_reports(capfd) == []
    return outs[0] if len(outs) == 1 else outs


# ---------------------------------------------------------------------------
# Tensor-map encoding: the driver's documented constraints, each valid case
# beside the invalid one that crosses it.

BASE = dict(base_offset=0, data_type=BFLOAT16, dims=[576, 64], strides=[1152], box=[64, 64], element_strides=[1, 1],
            interleave=0, swizzle=SWIZZLE_128B, l2_promotion=0, oob_fill=0)

ENCODINGS = [
    # id, changes to BASE, result
    ("the 64x576 tile's map", {}, SUCCESS),
    ("rank 1", dict(dims=[576], strides=[], box=[64], element_strides=[1]), SUCCESS),
    ("rank 5", dict(dims=[64, 2, 2, 2, 2], strides=[128, 256, 512, 1024], box=[64, 1, 1, 2, 2],
                    element_strides=[1] * 5), SUCCESS),
    ("base 16-byte aligned", dict(base_offset=16), SUCCESS),
    ("base 8 bytes off", dict(base_offset=8), INVALID_VALUE),
    ("stride a multiple of 16", dict(strides=[1168]), SUCCESS),
    ("stride 8 bytes off", dict(strides=[1160]), INVALID_VALUE),
    ("stride just below 2^40", dict(strides=[2**40 - 16]), SUCCESS),
    ("stride 2^40", dict(strides=[2**40]), INVALID_VALUE),
    ("dimension 2^32", dict(dims=[576, 2**32]), SUCCESS),
    ("dimension 2^32 + 1", dict(dims=[576, 2**32 + 1]), INVALID_VALUE),
    ("dimension 0", dict(dims=[576, 0]), INVALID_VALUE),
    ("box 256", dict(box=[64, 256]), SUCCESS),
    ("box 257", dict(box=[64, 257]), INVALID_VALUE),
    ("box 0", dict(box=[64, 0]), INVALID_VALUE),
    ("inner box 128 bytes, 128-byte swizzle", dict(box=[64, 8]), SUCCESS),
    ("inner box 144 bytes, 128-byte swizzle", dict(box=[72, 8]), INVALID_VALUE),
    ("inner box 64 bytes, 64-byte swizzle", dict(box=[32, 8], swizzle=SWIZZLE_64B), SUCCESS),
    ("inner box 128 bytes, 64-byte swizzle", dict(box=[64, 8], swizzle=SWIZZLE_64B), INVALID_VALUE),
    ("inner box 32 bytes, 32-byte swizzle", dict(box=[16, 8], swizzle=SWIZZLE_32B), SUCCESS),
    ("inner box 48 bytes, 32-byte swizzle", dict(box=[24, 8], swizzle=SWIZZLE_32B), INVALID_VALUE),
    ("inner box 144 bytes, no swizzle", dict(box=[72, 8], swizzle=SWIZZLE_NONE), SUCCESS),
    ("inner box 24 bytes, no swizzle", dict(box=[12, 8], swizzle=SWIZZLE_NONE), INVALID_VALUE),
    ("element stride 8", dict(element_strides=[1, 8]), SUCCESS),
    ("element stride 9", dict(element_strides=[1, 9]), INVALID_VALUE),
    ("element stride 0", dict(element_strides=[1, 0]), INVALID_VALUE),
    ("NaN fill for an integer type", dict(data_type=UINT16, oob_fill=1), INVALID_VALUE),
    ("swizzle out of range", dict(swizzle=7), INVALID_VALUE),
    ("interleave out of range", dict(interleave=3), INVALID_VALUE),
    ("L2 promotion out of range", dict(l2_promotion=4), INVALID_VALUE),
    ("data type out of range", dict(data_type=16), INVALID_VALUE),
    ("L2 promotion 256 bytes", dict(l2_promotion=3), SUCCESS),
    # Valid for the driver, outside the simulator's model: refused, not mis-copied.
    ("interleaved layout", dict(interleave=1, dims=[64, 2, 4], strides=[128, 256], box=[64, 1, 1],
                                element_strides=[1, 1, 1], swizzle=SWIZZLE_NONE), NOT_SUPPORTED),
    ("128-byte swizzle of 32-byte atoms", dict(swizzle=SWIZZLE_128B_ATOM_32B), NOT_SUPPORTED),
    ("NaN fill", dict(oob_fill=1), NOT_SUPPORTED),
    ("packed 4-bit type", dict(data_type=13, swizzle=SWIZZLE_NONE), NOT_SUPPORTED),
]


@pytest.mark.parametrize("changes, result", [c[1:] for c in ENCODINGS], ids=[c[0] for c in ENCODINGS])
def test_tensor_map_encoding_makes_the_drivers_checks(tma, changes, result):
    arguments = {**BASE, **changes}
    base = torch.zeros(4096, dtype=torch.uint8)
    assert base.data_ptr() % 16 == 0
    assert tma.encode(base, **arguments) == result


ELEMENT_BYTES = {0: 1, 1: 2, 2: 4, 3: 4, 4: 8, 5: 8, 6: 2, 7: 4, 8: 8, 9: 2, 10: 4, 11: 4, 12: 4}


def documented_result(base_offset, data_type, dims, strides, box, element_strides, swizzle):
    """cuTensorMapEncodeTiled's documented constraints, written out again
    (interleave none, L2 promotion none, zero fill), and the simulator's refusal of
    the forms it does not model."""
    if data_type > 15 or swizzle > 6:
        return INVALID_VALUE
    if base_offset % 16:
        return INVALID_VALUE
    if any(d == 0 or d > 2**32 for d in dims) or any(b == 0 or b > 256 for b in box):
        return INVALID_VALUE
    if any(e == 0 or e > 8 for e in element_strides) or any(s % 16 or s >= 2**40 for s in strides):
        return INVALID_VALUE
    if data_type >= 13 or swizzle >= 4:
        return NOT_SUPPORTED
    inner = box[0] * ELEMENT_BYTES[data_type]
    if inner % 16 or (swizzle and inner > 16 << swizzle):
        return INVALID_VALUE
    return SUCCESS


@hypothesis.settings(max_examples=300, deadline=None)
@hypothesis.given(
    data=st.data(),
    rank=st.integers(1, 5),
    base_offset=st.sampled_from([0, 16, 8, 4, 1]),
    data_type=st.integers(0, 17),
    swizzle=st.integers(0, 7),
)
def test_any_encoding_is_refused_or_accepted_as_documented(tma, data, rank, base_offset, data_type, swizzle):
    sizes = st.one_of(st.integers(0, 300), st.sampled_from([2**32, 2**32 + 1, 2**40, 2**40 - 16, 2**62]))
    dims = data.draw(st.lists(sizes, min_size=rank, max_size=rank))
    strides = data.draw(st.lists(st.one_of(st.integers(0, 4096), sizes), min_size=rank - 1, max_size=rank - 1))
    box = data.draw(st.lists(st.integers(0, 300), min_size=rank, max_size=rank))
    element_strides = data.draw(st.lists(st.integers(0, 10), min_size=rank, max_size=rank))
    base = torch.zeros(64, dtype=torch.uint8)
    result = tma.encode(base, base_offset, data_type, dims, strides, box, element_strides, 0, swizzle, 0, 0)
    assert result == documented_result(base_offset, data_type, dims, strides, box, element_strides, swizzle)


# ---------------------------------------------------------------------------
# Loads that land: the 64 x 576 tile as nine 64 x 64 boxes in the 128-byte
# swizzle (the layout the warpgroup MMA descriptors name), other swizzles,
# boxes partly or wholly outside the tensor.

LAYOUTS = [
    # id, swizzle, box (innermost first), boxes, destination offset
    ("64x576 tile, 128-byte swizzle", SWIZZLE_128B, (64, 64), 9, TILE_OFFSET),
    ("64-byte swizzle", SWIZZLE_64B, (32, 16), 2, TILE_OFFSET),
    ("32-byte swizzle", SWIZZLE_32B, (16, 16), 2, TILE_OFFSET),
    ("no swizzle, 144-byte rows", SWIZZLE_NONE, (72, 8), 1, TILE_OFFSET),
    # 128-byte but not 1024-byte aligned: the XOR follows the absolute
    # address, so rows start midway through the 8-row pattern.
    ("128-byte swizzle off its 1024-byte period", SWIZZLE_128B, (64, 16), 1, TILE_OFFSET + 384),
]


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("swizzle, box, boxes, offset", [c[1:] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_boxes_land_where_cutes_swizzle_puts_them(gpu, err, capfd, tma, workers, seed, swizzle, box, boxes, offset):
    gpu.set_schedule(workers, seed)
    source = bf16_rows(64, 576, seed=1)
    out = run_clean(gpu, err, capfd, lambda: load(tma, source, box, swizzle, boxes=boxes, box_step=box[0],
                                                  destination_offset=offset))
    expected = shared_image(tma, [box_of(source, (b * box[0], 0), box) for b in range(boxes)], swizzle, offset)
    assert torch.equal(out[0], expected)


def test_swizzle_off_its_period_is_not_the_box_relative_pattern(tma):
    # The case above is not trivially equal to the aligned pattern.
    box = box_of(bf16_rows(64, 576, seed=1), (0, 0), (64, 16))
    assert not torch.equal(shared_image(tma, [box], SWIZZLE_128B, TILE_OFFSET + 384),
                           shared_image(tma, [box], SWIZZLE_128B, TILE_OFFSET))


OUT_OF_BOUNDS = [
    # id, tensor rows x columns, origin (column, row), box
    ("rows past the end", (50, 576), (0, 0), (64, 64)),
    ("columns before the start", (64, 576), (-8, 0), (64, 64)),
    ("a corner past both ends", (64, 576), (544, 40), (64, 64)),
    ("rows before the start", (64, 576), (64, -5), (64, 64)),
    ("wholly outside", (64, 576), (0, 64), (64, 64)),
    ("a box larger than the tensor", (3, 40), (-4, -2), (64, 16)),
]


@pytest.mark.parametrize("shape, origin, box", [c[1:] for c in OUT_OF_BOUNDS], ids=[c[0] for c in OUT_OF_BOUNDS])
def test_box_elements_outside_the_tensor_are_zero_filled(gpu, err, capfd, tma, shape, origin, box):
    # The source is exactly the tensor and the launch's only readable memory:
    # a read of any element outside it would be an illegal address.
    source = bf16_rows(*shape, seed=2)
    out = run_clean(gpu, err, capfd, lambda: load(tma, source, box, origin=origin))
    assert torch.equal(out[0], shared_image(tma, [box_of(source, origin, box)], SWIZZLE_128B, TILE_OFFSET))


@hypothesis.settings(max_examples=25, deadline=None)
@hypothesis.given(column=st.integers(-40, 60), row=st.integers(-20, 40))
def test_any_box_origin_gives_the_tensor_or_zeros(selftest_module, tma, column, row):
    selftest_module.device_reset()
    source = bf16_rows(20, 40, seed=3)
    error, out = load(tma, source, (16, 8), SWIZZLE_NONE, origin=(column, row))
    assert error == 0 and selftest_module.device_synchronize() == 0
    assert torch.equal(out[0], box_of(source, (column, row), (16, 8)).reshape(-1).view(torch.uint8))


def test_a_map_reaching_past_the_launch_memory_is_an_illegal_address(gpu, err, capfd, tma):
    source = bf16_rows(32, 64, seed=4)
    error, _ = load(tma, source, (64, 64), dims=[64, 64])  # the map claims 64 rows of a 32-row tensor
    assert error == err.success
    assert gpu.device_synchronize() == err.illegal_address
    reports = simulator_reports(capfd)
    assert len(reports) == 1 and "cp.async.bulk.tensor reads 128 bytes at global address" in reports[0], reports


def test_rank_three_box_with_an_element_stride(gpu, err, capfd, tma):
    # dims (channels 16, rows 12, pages 3); every other row from row 1, pages 1..2.
    g = torch.Generator().manual_seed(5)
    source = torch.randint(-32768, 32768, (3, 12, 16), generator=g, dtype=torch.int32).to(torch.int16)
    out = run_clean(gpu, err, capfd, lambda: tma.tile_load(
        source, UINT16, [16, 12, 3], [32, 384], [16, 8, 2], [1, 2, 1], SWIZZLE_NONE, [0, 1, 1], 1, 0, 1, 0,
        TILE_OFFSET, "none"))
    assert torch.equal(out[0], source[1:3, 1:9:2, :].reshape(-1).view(torch.uint8))


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
def test_each_round_waits_for_its_own_phase(gpu, err, capfd, tma, workers, seed):
    # Three phases of one mbarrier (parities 0, 1, 0), the same shared tile reused.
    gpu.set_schedule(workers, seed)
    source = bf16_rows(96, 64, seed=6)
    out = run_clean(gpu, err, capfd, lambda: load(tma, source, (64, 32), rounds=3, round_step=32))
    for r in range(3):
        assert torch.equal(out[r], shared_image(tma, [box_of(source, (0, 32 * r), (64, 32))], SWIZZLE_128B,
                                                TILE_OFFSET)), f"round {r}"


# ---------------------------------------------------------------------------
# Planted faults. Those the hardware turns into wrong bytes show here as the
# old bytes; the others are reported, naming the instruction, the barrier or
# address and the thread.

REPORTED = [
    # fault, error, fragments of the one report
    ("expect_too_many", "launch_timeout",
     ["deadlock", "waits in mbarrier.try_wait.parity (parity 0) on the mbarrier at shared address 0",
      "0 of 1 arrivals pending, 16 transaction bytes outstanding"]),
    ("expect_too_few", "launch_timeout",
     ["deadlock", "-16 transaction bytes outstanding, more completed than arrive.expect_tx announced"]),
    ("two_arrivals_expected", "launch_timeout", ["deadlock", "1 of 2 arrivals pending, 0 transaction bytes"]),
    # The second arrive.expect_tx finds the phase awaiting bytes only: undefined
    # in the PTX ISA, so reported at that instruction rather than as a later hang.
    ("split_expect_one_arrival", "launch_failure",
     ["thread (0,0,0): mbarrier.arrive.expect_tx with no arrival pending: all 1 arrivals of phase 0 were made",
      "the mbarrier at shared address 0 (phase 0, parity 0: 0 of 1 arrivals pending, "
      "36864 transaction bytes outstanding)", "undefined in the PTX ISA"]),
    ("reinit_in_use", "launch_failure",
     ["thread (0,0,0): mbarrier.init re-initialises the mbarrier at shared address 0",
      "73728 transaction bytes outstanding, 9 bulk copies in flight) while it is in use"]),
    ("misaligned_destination", "launch_failure",
     ["thread (0,0,0): cp.async.bulk.tensor: the shared destination at shared address 1088",
      "not 128-byte aligned"]),
    ("uninitialised_barrier", "launch_failure",
     ["no mbarrier.init initialised an mbarrier at shared address 0 in this block"]),
]


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("fault, error, fragments", REPORTED, ids=[c[0] for c in REPORTED])
def test_mbarrier_and_copy_misuse_is_reported(gpu, err, capfd, tma, workers, seed, fault, error, fragments):
    gpu.set_schedule(workers, seed)
    source = bf16_rows(64, 576, seed=7)
    status, out = load(tma, source, (64, 64), boxes=9, box_step=64, fault=fault)
    assert status == err.success
    assert gpu.device_synchronize() == getattr(err, error)
    reports = simulator_reports(capfd)
    assert len(reports) == 1, reports
    for fragment in ["tile_load_kernel", "thread (", *fragments]:
        assert fragment in reports[0], reports[0]
    assert (out == MARKER).all()  # nothing was read out


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
def test_bytes_announced_by_two_arrivals_complete_each_phase(gpu, err, capfd, tma, workers, seed):
    # The correct form of the split announcement: a barrier of two arrivals,
    # thread 0 making both; three rounds show every phase completes and the
    # next starts with both arrivals pending again.
    gpu.set_schedule(workers, seed)
    source = bf16_rows(96, 64, seed=6)
    out = run_clean(gpu, err, capfd, lambda: load(tma, source, (64, 32), rounds=3, round_step=32,
                                                  fault="split_expect_two_arrivals"))
    for r in range(3):
        assert torch.equal(out[r], shared_image(tma, [box_of(source, (0, 32 * r), (64, 32))], SWIZZLE_128B,
                                                TILE_OFFSET)), f"round {r}"


def test_reading_before_the_wait_sees_shared_memory_as_it_was(gpu, err, capfd, tma):
    source = bf16_rows(64, 576, seed=8)
    out = run_clean(gpu, err, capfd, lambda: load(tma, source, (64, 64), boxes=9, box_step=64,
                                                  fault="read_before_wait"))
    assert (out == POISON).all()


def test_waiting_on_the_completed_parity_reads_the_previous_round(gpu, err, capfd, tma):
    # Round 1 waits on parity 0, whose phase completed in round 0: the wait
    # returns at once and the tile still holds round 0's rows.
    source = bf16_rows(64, 64, seed=9)
    out = run_clean(gpu, err, capfd, lambda: load(tma, source, (64, 32), rounds=2, round_step=32,
                                                  fault="wrong_parity"))
    first = shared_image(tma, [box_of(source, (0, 0), (64, 32))], SWIZZLE_128B, TILE_OFFSET)
    second = shared_image(tma, [box_of(source, (0, 32), (64, 32))], SWIZZLE_128B, TILE_OFFSET)
    assert torch.equal(out[0], first) and torch.equal(out[1], first) and not torch.equal(first, second)


# ---------------------------------------------------------------------------
# Bulk stores: generic stores fenced for the async proxy, one cp.async.bulk,
# its source free after wait_group.read, its destination written by wait_group.


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
@pytest.mark.parametrize("bytes_", [16, 4096, 73728])
def test_bulk_store_writes_the_fenced_shared_bytes(gpu, err, capfd, tma, workers, seed, bytes_):
    gpu.set_schedule(workers, seed)
    data = torch.randint(0, 256, (bytes_,), generator=torch.Generator().manual_seed(bytes_), dtype=torch.uint8)
    out, probe = run_clean(gpu, err, capfd, lambda: tma.bulk_store(data, "none"))
    assert torch.equal(out, data) and torch.equal(probe, data[:16])


def test_bulk_store_of_unfenced_generic_stores_is_reported(gpu, err, capfd, tma):
    data = torch.arange(256, dtype=torch.int32).to(torch.uint8)
    error, out, _ = tma.bulk_store(data, "no_fence_before_bulk_store")
    assert error == err.success
    assert gpu.device_synchronize() == err.launch_failure
    reports = simulator_reports(capfd)
    assert len(reports) == 1, reports
    for fragment in ["bulk_store_kernel", "thread (0,0,0)", "cp.async.bulk reads shared address 1024",
                     "written by a generic store without a fence.proxy.async"]:
        assert fragment in reports[0], reports[0]
    assert (out == MARKER).all()


def test_source_rewritten_before_wait_group_read_reaches_global_memory(gpu, err, capfd, tma):
    data = torch.full((256,), 7, dtype=torch.uint8)
    out, _ = run_clean(gpu, err, capfd, lambda: tma.bulk_store(data, "overwrite_before_read"))
    assert (out[:16] == 0).all() and torch.equal(out[16:], data[16:])


def test_destination_read_before_wait_group_sees_the_old_bytes(gpu, err, capfd, tma):
    data = torch.full((256,), 7, dtype=torch.uint8)
    out, probe = run_clean(gpu, err, capfd, lambda: tma.bulk_store(data, "probe_before_write"))
    assert torch.equal(out, data) and (probe == MARKER).all()


@pytest.mark.parametrize("launch", [
    lambda tma, t: tma.bulk_store(t, "wrong_parity"),
    lambda tma, t: tma.bulk_store(t[:15], "none"),
    lambda tma, t: load(tma, t.view(torch.int16).view(8, 16), (16, 8), SWIZZLE_NONE, fault="no_fence_before_bulk_store"),
    lambda tma, t: load(tma, t.view(torch.int16).view(8, 16), (16, 8), SWIZZLE_NONE, fault="wrong_parity"),
])
def test_launchers_refuse_what_their_kernel_does_not_do(gpu, err, tma, launch):
    error, *_ = launch(tma, torch.zeros(256, dtype=torch.uint8))
    assert error == err.invalid_value


def test_unknown_fault_is_a_runtime_error_naming_it(tma):
    with pytest.raises(RuntimeError, match="unknown fault no_such_fault"):
        tma.bulk_store(torch.zeros(16, dtype=torch.uint8), "no_such_fault")


# ---------------------------------------------------------------------------
# The warpgroup MMA reading tiles the TMA loaded: the copy's writes and the
# MMA's reads are both the async proxy's, so the mbarrier wait alone orders
# them; an MMA before the wait reads a destination still in flight.


@pytest.mark.parametrize("workers, seed", SCHEDULES, ids=SCHEDULE_IDS)
def test_mma_reads_tiles_loaded_by_tma_after_the_wait(gpu, err, capfd, tma, workers, seed):
    # bf16 products are exact in float32; the 576-term float32 sum errs by at
    # most 576 * 2^-23 * sum |q||k| (the bound of tests/test_sm90_features.py).
    gpu.set_schedule(workers, seed)
    g = torch.Generator().manual_seed(10)
    q, k = (torch.randn(64, 576, generator=g).to(torch.bfloat16) for _ in range(2))
    s = run_clean(gpu, err, capfd, lambda: tma.tma_scores(q, k, "none"))
    reference = q.double() @ k.double().T
    bound = 576 * 2.0**-23 * (q.double().abs() @ k.double().abs().T)
    assert ((s.double() - reference).abs() <= bound).all()


def test_mma_before_the_wait_reads_a_copy_in_flight(gpu, err, capfd, tma):
    q = torch.ones(64, 576, dtype=torch.bfloat16)
    error, s = tma.tma_scores(q, q, "mma_before_wait")
    assert error == err.success
    assert gpu.device_synchronize() == err.launch_failure
    reports = simulator_reports(capfd)
    assert len(reports) == 1, reports
    for fragment in ["tma_scores_kernel", "thread (", "wgmma: operand A reads shared address 1024",
                     "the destination of a cp.async.bulk.tensor whose mbarrier phase has not completed"]:
        assert fragment in reports[0], reports[0]
    assert torch.isnan(s).all()
