"""The scheduling kernel: rows and split prefix for given key counts and partitions."""

import random

import pytest

from conftest import UNWRITTEN
from schedule_model import (
    BLOCK_SIZE_N,
    FIXED_OVERHEAD_NUM_BLOCKS,
    expected_schedule,
    key_blocks,
    payload_of,
)


def _rows(metadata):
    return [tuple(r) for r in metadata[:, :5].tolist()]


# -- Worked examples and edge cases ------------------------------------------

# Two 4096-key sequences on 132 partitions: 2 blocks per working partition,
# 32 pieces per sequence, then 68 partitions with nothing left to do.
_TWO_LONG_ROWS = [(s, 128 * j, s, 128 * (j + 1), j) for s in (0, 1) for j in range(32)] + [
    (2, 0, 1, 4096, 0)
] * 68

KNOWN_SCHEDULES = [
    pytest.param(
        [1000, 100, 3000],
        4,
        [(0, 0, 0, 1000, 0), (1, 0, 2, 832, 0), (2, 832, 2, 2112, 1), (2, 2112, 2, 3000, 2)],
        [0, 1, 2, 5],
        id="three-seqs-4-parts",
    ),
    pytest.param(
        [1000, 100, 3000],
        8,
        [
            (0, 0, 0, 640, 0),
            (0, 640, 0, 1000, 1),
            (1, 0, 2, 192, 0),
            (2, 192, 2, 832, 1),
            (2, 832, 2, 1472, 2),
            (2, 1472, 2, 2112, 3),
            (2, 2112, 2, 2752, 4),
            (2, 2752, 2, 3000, 5),
        ],
        [0, 2, 3, 9],
        id="three-seqs-8-parts",
    ),
    pytest.param([10, 20, 30], 1, [(0, 0, 2, 30, 0)], [0, 1, 2, 3], id="one-part"),
    pytest.param(
        [0, 64, 65], 2, [(0, 0, 1, 64, 0), (2, 0, 2, 65, 0)], [0, 1, 2, 3], id="empty-seq-costs-overhead"
    ),
    pytest.param(
        [640, 640], 2, [(0, 0, 0, 640, 0), (1, 0, 1, 640, 0)], [0, 1, 2], id="room-of-one-overhead-takes-nothing"
    ),
    # payload 15, the first sequence needs exactly 15: it is finished, not cut.
    pytest.param([640, 0], 2, [(0, 0, 0, 640, 0), (1, 0, 1, 0, 0)], [0, 1, 2], id="room-equal-to-need-finishes"),
    pytest.param([4096, 4096], 132, _TWO_LONG_ROWS, [0, 32, 64], id="parts-beyond-the-work"),
    pytest.param(
        [128, 0], 3, [(0, 0, 0, 128, 0), (1, 0, 1, 0, 0), (2, 0, 1, 0, 0)], [0, 1, 2], id="trailing-empty-seq"
    ),
    pytest.param([1] * 4095, 1, [(0, 0, 4094, 1, 0)], list(range(4096)), id="batch-4095-one-part"),
    pytest.param(
        [5] * 4094 + [7], 1, [(0, 0, 4094, 7, 0)], list(range(4096)), id="batch-4095-last-seqlen"
    ),
]


@pytest.mark.parametrize("seqlens, num_sm_parts, rows, prefix", KNOWN_SCHEDULES)
def test_known_schedule(run_schedule, seqlens, num_sm_parts, rows, prefix):
    metadata, num_splits = run_schedule(seqlens, num_sm_parts)
    assert tuple(metadata.shape) == (num_sm_parts, 8)
    assert _rows(metadata) == rows
    assert num_splits.tolist() == prefix


def test_two_long_sequences_named_rows(run_schedule):
    metadata, _ = run_schedule([4096, 4096], 132)
    assert tuple(metadata[63, :5].tolist()) == (1, 3968, 1, 4096, 31)
    assert all(tuple(r) == (2, 0, 1, 4096, 0) for r in metadata[64:, :5].tolist())


@pytest.mark.parametrize(
    "seqlens, num_sm_parts",
    [([1000, 100, 3000], 8), ([4096, 4096], 132), ([128, 0], 3), ([3] * 4095, 160)],
)
def test_words_5_to_7_are_zero(run_schedule, seqlens, num_sm_parts):
    metadata, _ = run_schedule(seqlens, num_sm_parts)
    assert metadata[:, 5:].eq(0).all()
    assert not metadata[:, :5].eq(UNWRITTEN).any()


# -- Properties over random batches ------------------------------------------

_SPECIAL_KEY_COUNTS = [0, 1, 63, 64, 65, 127, 128, 129]


def _draw_seqlens(rng, batch):
    style = rng.choice(["mixed", "uniform", "short", "blocks", "same"])
    if style == "same":
        return [rng.choice(_SPECIAL_KEY_COUNTS + [rng.randint(0, 100000)])] * batch
    seqlens = []
    for _ in range(batch):
        if style == "mixed":
            kind = rng.random()
            if kind < 0.3:
                seqlens.append(rng.choice(_SPECIAL_KEY_COUNTS))
            elif kind < 0.6:
                seqlens.append(rng.randint(0, 100000))
            else:
                seqlens.append(rng.randint(0, 3000))
        elif style == "uniform":
            seqlens.append(rng.randint(0, 100000))
        elif style == "short":
            seqlens.append(rng.randint(0, 200))
        else:
            seqlens.append(BLOCK_SIZE_N * rng.randint(0, 1500) + rng.choice([-1, 0, 1]))
    return [max(0, n) for n in seqlens]


def _random_cases(seed=20240611, count=60):
    rng = random.Random(seed)
    cases = [([100000] * 4095, 160), ([0] * 4095, 132), ([65, 0, 1, 64, 63], 160), ([100000], 1)]
    while len(cases) < count:
        size_class = rng.random()
        if size_class < 0.35:
            batch = rng.randint(1, 12)
        elif size_class < 0.75:
            batch = rng.randint(1, 300)
        else:
            batch = rng.randint(300, 4095)
        num_sm_parts = rng.choice([1, 2, 3, 132, 160, rng.randint(1, 160), rng.randint(1, 160)])
        cases.append((_draw_seqlens(rng, batch), num_sm_parts))
    return [pytest.param(s, p, id=f"case{i}-b{len(s)}-p{p}") for i, (s, p) in enumerate(cases)]


def check_schedule_invariants(seqlens, num_sm_parts, rows, prefix):
    """Checks the properties consumers rely on, directly from rows and prefix."""
    batch = len(seqlens)
    assert len(rows) == num_sm_parts
    assert rows[0][0:2] == (0, 0) and rows[0][4] == 0

    idle_row = (batch, 0, batch - 1, seqlens[-1], 0)
    payload = payload_of(seqlens, num_sm_parts)
    pieces = [[] for _ in range(batch)]  # per sequence: (row, first key, stop key)
    work_ended = False
    for p, (begin_idx, begin_seqlen, end_idx, end_seqlen, begin_n_split_idx) in enumerate(rows):
        if begin_idx == batch:
            work_ended = True
        if work_ended:
            assert rows[p] == idle_row, f"row {p} after the work end"
            continue
        assert 0 <= begin_idx <= end_idx < batch, f"row {p}"
        # The share continues where the previous one stopped.
        if p == 0:
            assert (begin_idx, begin_seqlen) == (0, 0)
        else:
            prev_end_idx, prev_end_seqlen = rows[p - 1][2], rows[p - 1][3]
            if prev_end_seqlen == seqlens[prev_end_idx]:
                assert (begin_idx, begin_seqlen) == (prev_end_idx + 1, 0), f"row {p}"
            else:
                assert (begin_idx, begin_seqlen) == (prev_end_idx, prev_end_seqlen), f"row {p}"
        assert begin_n_split_idx == len(pieces[begin_idx]), f"row {p}: pieces handed out before"

        cost = 0
        blocks_taken = 0
        finishes_a_sequence = False
        for b in range(begin_idx, end_idx + 1):
            start = begin_seqlen if b == begin_idx else 0
            stop = end_seqlen if b == end_idx else seqlens[b]
            pieces[b].append((p, start, stop))
            blocks = key_blocks(stop) - start // BLOCK_SIZE_N
            blocks_taken += blocks
            cost += blocks + FIXED_OVERHEAD_NUM_BLOCKS
            finishes_a_sequence |= stop == seqlens[b]
        assert cost <= payload, f"row {p} takes more than one partition's payload"
        assert blocks_taken > 0 or finishes_a_sequence, f"row {p} makes no progress"
    assert work_ended or (rows[-1][2], rows[-1][3]) == (batch - 1, seqlens[-1]), "last row stops early"

    # Every key block of every sequence is covered exactly once, in order, by
    # consecutive rows.
    for b, seq_pieces in enumerate(pieces):
        n = seqlens[b]
        assert seq_pieces, f"sequence {b} has no piece"
        assert seq_pieces[0][1] == 0 and seq_pieces[-1][2] == n, f"sequence {b}"
        for (p0, _, stop0), (p1, start1, _) in zip(seq_pieces, seq_pieces[1:]):
            assert p1 == p0 + 1 and start1 == stop0, f"sequence {b}"
        for _, start, stop in seq_pieces:
            assert start % BLOCK_SIZE_N == 0
            assert start < stop or n == 0, f"sequence {b}: empty piece"
            assert stop == n or (stop % BLOCK_SIZE_N == 0 and stop < n), f"sequence {b}: cut off a block"

    # The prefix counts the pieces.
    assert len(prefix) == batch + 1 and prefix[0] == 0
    for b in range(batch):
        assert prefix[b + 1] - prefix[b] == len(pieces[b]) >= 1, f"sequence {b}"
    assert prefix[batch] == sum(len(x) for x in pieces) <= batch + num_sm_parts


@pytest.mark.parametrize("seqlens, num_sm_parts", _random_cases())
def test_random_batch(run_schedule, seqlens, num_sm_parts):
    metadata, num_splits = run_schedule(seqlens, num_sm_parts)
    rows, prefix = _rows(metadata), num_splits.tolist()
    check_schedule_invariants(seqlens, num_sm_parts, rows, prefix)
    expected_rows, expected_prefix = expected_schedule(seqlens, num_sm_parts)
    assert rows == expected_rows
    assert prefix == expected_prefix
    assert metadata[:, 5:].eq(0).all()


def _corrupt_row(index, row):
    def corrupt(rows, prefix):
        rows[index] = row

    return corrupt


def _corrupt_prefix(index, value):
    def corrupt(rows, prefix):
        prefix[index] = value

    return corrupt


@pytest.mark.parametrize(
    "corrupt",
    [
        pytest.param(_corrupt_row(4, (2, 832, 2, 1536, 2)), id="cut-moved"),
        pytest.param(_corrupt_row(4, (2, 832, 2, 1472, 3)), id="split-index"),
        pytest.param(_corrupt_row(1, (0, 640, 1, 100, 1)), id="covers-a-sequence-twice"),
        pytest.param(_corrupt_row(7, (2, 2752, 2, 2752, 5)), id="last-keys-lost"),
        pytest.param(_corrupt_prefix(2, 4), id="prefix"),
    ],
)
def test_invariant_check_catches(corrupt):
    # The checker itself must fail on a schedule that breaks a property.
    seqlens = [1000, 100, 3000]
    rows, prefix = expected_schedule(seqlens, 8)
    corrupt(rows, prefix)
    with pytest.raises(AssertionError):
        check_schedule_invariants(seqlens, 8, rows, prefix)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_thread_order(run_schedule, set_schedule, seed):
    # Lane 0 reads other lanes' block counts, and all lanes copy lane 0's
    # prefix: the result must not depend on the order the lanes run in.
    rng = random.Random(seed)
    seqlens = [rng.randint(0, 5000) for _ in range(rng.randint(1500, 4095))]
    set_schedule(worker_threads=1, seed=seed)
    metadata, num_splits = run_schedule(seqlens, 132)
    expected_rows, expected_prefix = expected_schedule(seqlens, 132)
    assert _rows(metadata) == expected_rows
    assert num_splits.tolist() == expected_prefix
