"""Reference model of the split schedule, in plain Python.

The batch's sequences are laid end to end; a sequence of n keys is
ceil(n / 64) key blocks, and every piece of a sequence that one partition
processes costs its blocks plus a fixed overhead of 5 blocks. Partitions take
consecutive shares of at most `payload` cost each, greedily and in order.

`expected_schedule` gives what the scheduling kernel must write: words 0..4
of every row and the split prefix.
"""

BLOCK_SIZE_N = 64
FIXED_OVERHEAD_NUM_BLOCKS = 5
INT32_MAX = 2**31 - 1


def key_blocks(num_keys):
    """Key blocks of a sequence of `num_keys` >= 0 keys."""
    assert num_keys >= 0
    return (num_keys + BLOCK_SIZE_N - 1) // BLOCK_SIZE_N


def total_cost(seqlens):
    """Cost of the whole batch when no sequence is split."""
    return sum(key_blocks(n) + FIXED_OVERHEAD_NUM_BLOCKS for n in seqlens)


def payload_of(seqlens, num_sm_parts):
    """Cost one partition may take: its even share, rounded up, plus one overhead."""
    return -(-total_cost(seqlens) // num_sm_parts) + FIXED_OVERHEAD_NUM_BLOCKS


def expected_schedule(seqlens, num_sm_parts):
    """Returns (rows, prefix).

    rows: one tuple (begin_idx, begin_seqlen, end_idx, end_seqlen,
    begin_n_split_idx) per partition. prefix: batch + 1 entries, prefix[b + 1]
    - prefix[b] being the number of pieces of sequence b.
    """
    seqlens = [int(n) for n in seqlens]
    batch = len(seqlens)
    assert batch >= 1 and num_sm_parts >= 1
    # The kernel computes in 32-bit arithmetic; keep the model in that range.
    assert total_cost(seqlens) + num_sm_parts + FIXED_OVERHEAD_NUM_BLOCKS <= INT32_MAX

    blocks = [key_blocks(n) for n in seqlens]
    payload = payload_of(seqlens, num_sm_parts)

    rows = []
    prefix = [0]
    seq = 0  # sequence being handed out
    next_block = 0  # first block of `seq` not handed out yet
    pieces_so_far = 0  # pieces of `seq` handed out to earlier partitions
    for _ in range(num_sm_parts):
        begin = (seq, next_block * BLOCK_SIZE_N, pieces_so_far)
        room = payload
        while seq < batch:
            rest = blocks[seq] - next_block + FIXED_OVERHEAD_NUM_BLOCKS
            if rest <= room:
                # The rest of the sequence fits as this partition's piece.
                prefix.append(prefix[-1] + pieces_so_far + 1)
                room -= rest
                seq += 1
                next_block = 0
                pieces_so_far = 0
                continue
            # Full: what remains after one more overhead goes to a partial piece.
            taken = room - FIXED_OVERHEAD_NUM_BLOCKS
            if taken > 0:
                next_block += taken
                pieces_so_far += 1
            break
        if next_block > 0:
            end = (seq, next_block * BLOCK_SIZE_N)
        else:
            end = (seq - 1, seqlens[seq - 1])
        rows.append((begin[0], begin[1], end[0], end[1], begin[2]))

    assert (seq, next_block, pieces_so_far) == (batch, 0, 0), "schedule does not reach the end"
    return rows, prefix
