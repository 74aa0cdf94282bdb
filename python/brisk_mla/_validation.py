"""Checks of the API's inputs that the registered operators do not make, or
meet only by ending the process or by reading outside their tensors.

Three kinds, by what they can see:

* the arguments themselves (types, devices, ranks, the softmax scale), at the
  top of the two API functions, so that a wrong argument is named before
  anything derived from it fails deep inside;
* what the launch layer and the kernels assume of the tensors' layout
  (addresses and strides of 16 bytes, grid limits), in the package
  operators' kernels, so that direct and compiled calls are covered too;
* the contents of the index tensors (key counts, page indices, the schedule)
  and the size of the scaled scores. For CPU tensors (the simulated module)
  these run before every launch: the simulator is far slower than a few
  vectorised reductions. For CUDA tensors they run only when asked for,
  with ``set_validation(True)`` or ``BRISK_MLA_VALIDATE=1`` in the
  environment, because they copy the index tensors to the host and so
  synchronise the stream.

Every refusal is a RuntimeError naming the argument (and the first bad
sequence or page) and what was expected.
"""

import math
import numbers
import os
from typing import Optional

import torch

KEYS_PER_BLOCK = 64  # keys per key block: the unit of the schedule, whatever the page size
FIXED_OVERHEAD_NUM_BLOCKS = 5  # the scheduler's cost of one piece of a sequence
SCHEDULE_ROW_WORDS = 8
SCHEDULE_WORDS_WRITTEN = 5  # begin_idx, begin_seqlen, end_idx, end_seqlen, begin_n_split_idx
QK_CHANNELS = 576
MAX_BATCH = 4095  # the scheduler's shared tables hold fewer than 4096 sequences
INT32_MAX = 2**31 - 1
MAX_KEYS = INT32_MAX - (KEYS_PER_BLOCK - 1)  # the largest count whose block count (n + 63) / 64 is exact
MAX_GRID_Y = 65535  # the attention grid's second dimension: one CTA row per key/value head
COPY_BYTES = 16  # cp.async copies and the schedule's int4 reads

# The softmax runs in the log2 domain on float32: p = exp2(s * c - round(m * c))
# with c = scale * log2(e) and m the running maximum of the raw scores. The
# rounding of m * c is at most 2^-24 of it and is not shared between key
# blocks, so it perturbs the weights like a perturbation of the scores by
# 2^-24 of the largest: no more than computing the scores in float32 does.
# Below 2^24 that rounding is under one unit, probabilities stay within 2
# and nothing overflows; beyond, they grow as 2^(2^-24 |m c|), and float16
# probabilities overflow from about 2^28, bfloat16 and the float32
# accumulators from about 2^31, giving inf and NaN.
MAX_SCALED_SCORE_LOG2 = 2.0**24
LOG2_E = 1.4426950408889634
# softmax_scale as the kernels hold it: a normal float32, and so is its product with log2(e).
MIN_SCALE, MAX_SCALE = 2.0**-126, 2.0**126

_ENVIRONMENT_SWITCH = "BRISK_MLA_VALIDATE"
_validate_cuda = os.environ.get(_ENVIRONMENT_SWITCH, "0").strip().lower() not in ("", "0", "false", "no", "off")


def set_validation(enabled: bool) -> None:
    """Checks the contents of CUDA inputs (key counts, page indices, the
    schedule, the size of the scaled scores) before every launch, as CPU
    inputs always are. Each checked call copies its index tensors to the
    host, which synchronises the current stream. Off by default, or on when
    the environment sets BRISK_MLA_VALIDATE=1 at import."""
    global _validate_cuda
    if not isinstance(enabled, bool):
        raise RuntimeError(f"brisk_mla.set_validation takes a bool, but got {type(enabled).__name__}")
    _validate_cuda = enabled


def validation_enabled() -> bool:
    """Whether the contents of CUDA inputs are checked before launch."""
    return _validate_cuda


def _fail(message):
    raise RuntimeError(f"brisk_mla: {message}")


# -- The arguments themselves --------------------------------------------------------


def _kind(value):
    if value is None:
        return "None"
    kind = type(value)
    return f"a {kind.__name__}" if kind.__module__ == "builtins" else f"a {kind.__module__}.{kind.__qualname__}"


# Where the arguments that are easiest to forget come from.
_ORIGIN = {
    "tile_scheduler_metadata": ", from get_mla_metadata(seqlens_k, seqlen_q * num_heads // num_heads_k, num_heads_k)",
    "num_splits": ", from get_mla_metadata(seqlens_k, seqlen_q * num_heads // num_heads_k, num_heads_k)",
}


def _check_tensor(name, value, optional=False):
    if optional and value is None:
        return
    if not isinstance(value, torch.Tensor):
        _fail(f"{name} must be a torch.Tensor{' or None' if optional else ''}{_ORIGIN.get(name, '')}, "
              f"but it is {_kind(value)}")
    if value.layout != torch.strided or value.is_nested:
        layout = "nested" if value.is_nested else str(value.layout)
        _fail(f"{name} must be a dense (strided) tensor, but it is {layout}")


def _check_int(name, value):
    if isinstance(value, bool) or not isinstance(value, (numbers.Integral, torch.SymInt)):
        _fail(f"{name} must be an int, but it is {_kind(value)} ({value!r})")
    if isinstance(value, numbers.Integral) and not -(2**63) <= value < 2**63:
        _fail(f"{name} must fit in 64 bits, but it is {value}")


def _check_bool(name, value):
    if not isinstance(value, bool):
        _fail(f"{name} must be a bool, but it is {_kind(value)} ({value!r})")


def _check_real(name, value):
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, torch.SymFloat, torch.SymInt)):
        _fail(f"{name} must be a float, but it is {_kind(value)} ({value!r})")


def check_scale(softmax_scale) -> None:
    """The scales the kernels serve: 0, or a magnitude the kernels can hold
    in float32 (negative scales and 0 are served by the package operator
    through the query's sign; see servable_query_and_scale)."""
    if isinstance(softmax_scale, (torch.SymFloat, torch.SymInt)):
        return  # a traced scale is checked when the operator runs
    try:
        scale = float(softmax_scale)
    except OverflowError:
        scale = math.inf if softmax_scale > 0 else -math.inf
    if not math.isfinite(scale):
        _fail(f"softmax_scale must be finite, but it is {scale!r}")
    if scale != 0.0 and not MIN_SCALE <= abs(scale) <= MAX_SCALE:
        _fail(f"softmax_scale must be 0 or of magnitude between 2^-126 and 2^126 (a normal float32 whose "
              f"product with log2(e) is one too), but it is {scale!r}")


def check_devices(**tensors: Optional[torch.Tensor]) -> None:
    """All tensors on one device: CUDA tensors (GPU module), CPU tensors
    (simulated module), or meta tensors (shapes only)."""
    named = [(name, tensor.device) for name, tensor in tensors.items() if tensor is not None]
    first_name, first_device = named[0]
    for name, device in named:
        if (device.type == "cuda") != (first_device.type == "cuda"):
            _fail("tensors must all be CUDA tensors (GPU module) or all CPU tensors (simulated module), "
                  f"but {first_name} is on {first_device} and {name} on {device}")
    for name, device in named:
        if device.type not in ("cuda", "cpu", "meta"):
            _fail(f"{name} is on {device}, but the kernels take CUDA tensors (GPU module) or CPU tensors "
                  "(simulated module)")
        if device != first_device:
            _fail(f"{name} is on {device}, but the call runs on {first_device} ({first_name}'s device): "
                  "every tensor must be on that device")


_RANKS = {
    "q": (4, "(batch_size, seqlen_q, num_heads, 576)"),
    "kcache": (4, "(num_blocks, page_size, num_heads_k, 576): pages of 1, 2, 4, ..., 256 keys, with a dimension "
                  "for the key/value heads even if there is one"),
    "vcache": (4, "(num_blocks, page_block_size, num_heads_k, head_size_v)"),
    "block_table": (2, "(batch_size, max_num_blocks_per_seq)"),
    "seqlens_k": (1, "(batch_size,)"),
    "tile_scheduler_metadata": (2, "(num_sm_parts, 8)"),
}


def check_ranks(**tensors: Optional[torch.Tensor]) -> None:
    """The ranks whose sizes the package layer and the operator read."""
    for name, tensor in tensors.items():
        rank, shape = _RANKS[name]
        if tensor is not None and tensor.dim() != rank:
            _fail(f"{name} must have shape {shape}, but it has {tensor.dim()} dimensions {tuple(tensor.shape)}")


def check_schedule_arguments(seqlens_k, num_heads_per_head_k, num_heads_k) -> None:
    _check_tensor("seqlens_k", seqlens_k)
    _check_int("num_heads_per_head_k", num_heads_per_head_k)
    _check_int("num_heads_k", num_heads_k)
    check_devices(seqlens_k=seqlens_k)


def check_attention_arguments(q, kcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits,
                              head_size_v, softmax_scale, causal, vcache, **buffers) -> None:
    """The arguments of mha_fwd_kvcache_mla as the API takes them; `buffers`
    are the caller-owned results and workspace (tensors or None)."""
    for name, value in (("q", q), ("kcache", kcache), ("block_table", block_table), ("seqlens_k", seqlens_k),
                        ("tile_scheduler_metadata", tile_scheduler_metadata), ("num_splits", num_splits)):
        _check_tensor(name, value)
    _check_tensor("vcache", vcache, optional=True)
    for name, value in buffers.items():
        _check_tensor(name, value, optional=True)
    _check_int("head_size_v", head_size_v)
    if softmax_scale is not None:
        _check_real("softmax_scale", softmax_scale)
        check_scale(softmax_scale)
    _check_bool("causal", causal)
    check_devices(q=q, kcache=kcache, vcache=vcache, block_table=block_table, seqlens_k=seqlens_k,
                  tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits, **buffers)
    check_ranks(q=q, kcache=kcache, vcache=vcache, block_table=block_table, seqlens_k=seqlens_k,
                tile_scheduler_metadata=tile_scheduler_metadata)
    # The default scale is read from q's channels.
    if q.size(-1) != QK_CHANNELS:
        _fail(f"q must have {QK_CHANNELS} channels per head, but it has {q.size(-1)}")
    check_query_rows(q)


# -- Layouts the launch layer and the kernels assume -----------------------------------


def _is_real(tensor):
    """A tensor with data of its own here: neither fake, functional nor meta."""
    return type(tensor) is torch.Tensor and tensor.device.type != "meta"


def _check_copy_layout(name, tensor, dims):
    """cp.async moves 16 bytes: the address and every stride the kernels step
    by (dimensions longer than 1) must be multiples of 16 bytes."""
    step = COPY_BYTES // tensor.element_size() if tensor.element_size() <= COPY_BYTES else 1
    if tensor.data_ptr() % COPY_BYTES:
        _fail(f"{name} must start at a 16-byte aligned address, but its data is at {tensor.data_ptr():#x} "
              f"(a view at element offset {tensor.storage_offset()})")
    for dim in dims:
        if tensor.size(dim) > 1 and tensor.stride(dim) % step:
            _fail(f"{name}'s stride {tensor.stride(dim)} in dimension {dim} must be a multiple of {step} "
                  f"elements (16 bytes): the kernels copy 16-byte pieces")


def _check_element_alignment(name, tensor):
    if tensor.data_ptr() % tensor.element_size():
        _fail(f"{name} must be aligned to its element size {tensor.element_size()}, but its data is at "
              f"{tensor.data_ptr():#x}")


def _four_dims(*tensors):
    return all(t.dim() == 4 for t in tensors)


def check_attention_launch(q, kcache, vcache_, head_size_v, seqlens_k, block_table, tile_scheduler_metadata,
                           num_splits) -> None:
    """What the launch layer and the kernels assume of real tensors, for the
    operator's shapes; inputs of other shapes are left to its own checks."""
    check_ranks(q=q, kcache=kcache, vcache=vcache_, block_table=block_table, seqlens_k=seqlens_k,
                tile_scheduler_metadata=tile_scheduler_metadata)
    # A value cache at another address is refused by the package operator.
    if vcache_ is not None and _is_real(vcache_) and _is_real(kcache) and vcache_.data_ptr() == kcache.data_ptr():
        if vcache_.dtype != kcache.dtype:
            _fail(f"vcache must have kcache's dtype {kcache.dtype}, but it has {vcache_.dtype}: the values "
                  "are read through the key cache")
        if _four_dims(vcache_, kcache) and any(
            vcache_.size(d) > 1 and vcache_.stride(d) != kcache.stride(d) for d in range(3)
        ):
            _fail(f"vcache must have kcache's strides in its first three dimensions {kcache.stride()[:3]}, "
                  f"but has {vcache_.stride()[:3]}: the values are read through the key cache")
    if _four_dims(kcache) and kcache.size(2) > MAX_GRID_Y:
        _fail(f"kcache has {kcache.size(2)} key/value heads, but the attention grid takes at most {MAX_GRID_Y}")
    if _four_dims(q) and q.size(0) * q.size(1) * q.size(2) > INT32_MAX:
        _fail(f"q has {q.size(0) * q.size(1) * q.size(2)} query rows (batch_size x seqlen_q x num_heads), "
              f"but the split combine's grid takes at most {INT32_MAX}")
    check_query_rows(q)
    if not all(_is_real(t) for t in (q, kcache, seqlens_k, block_table, tile_scheduler_metadata, num_splits)):
        return
    if _four_dims(q):
        _check_copy_layout("q", q, dims=(0, 1, 2))
    if _four_dims(kcache):
        _check_copy_layout("kcache", kcache, dims=(0, 1, 2))
    if tile_scheduler_metadata.dtype == torch.int32 and tile_scheduler_metadata.data_ptr() % COPY_BYTES:
        _fail("tile_scheduler_metadata must start at a 16-byte aligned address (its rows are read 16 bytes "
              f"at a time), but its data is at {tile_scheduler_metadata.data_ptr():#x}")
    for name, tensor in (("seqlens_k", seqlens_k), ("block_table", block_table), ("num_splits", num_splits)):
        _check_element_alignment(name, tensor)


def check_query_rows(q) -> None:
    """The launch layer sizes its grids by the query rows; with none it would
    launch empty grids, which the runtime rejects by ending the process."""
    if q.dim() != 4:
        return
    if q.size(1) == 0:
        _fail(f"q has no query position (shape {tuple(q.shape)}): seqlen_q must be at least 1")
    if q.size(2) == 0:
        _fail(f"q has no query head (shape {tuple(q.shape)}): num_heads must be at least 1")


def servable_query_and_scale(q, softmax_scale):
    """The kernels mask with -inf and track maxima of the raw scores, which
    holds only for a positive scale. softmax(c q.k) with c < 0 is
    softmax(|c| (-q).k), negation being exact; with c == 0 it is uniform over
    the visible keys, which q * 0 (NaN and inf kept as NaN, as c * q.k does)
    gives at any positive scale."""
    if softmax_scale > 0:
        return q, softmax_scale
    if softmax_scale < 0:
        return torch.neg(q), -softmax_scale
    return q * 0, 1.0


# -- Contents of the index tensors ------------------------------------------------------


def data_checks_for(tensor) -> bool:
    """Whether the contents of the call's tensors are checked before launch."""
    if not _is_real(tensor):
        return False
    return tensor.device.type == "cpu" or (tensor.device.type == "cuda" and _validate_cuda)


def _on_host(*tensors):
    """The tensors on the host as int64, with one copy (and so one
    synchronisation) for device tensors."""
    if all(t.device.type == "cpu" for t in tensors):
        return [t.long() for t in tensors]
    flat = torch.cat([t.reshape(-1) for t in tensors]).cpu().long()
    return [part.view(t.shape) for part, t in zip(flat.split([t.numel() for t in tensors]), tensors)]


def _first(mask):
    return tuple(mask.nonzero()[0].tolist())


def _check_key_counts(seqlens, capacity=None, capacity_reason=""):
    upper = MAX_KEYS if capacity is None else min(capacity, MAX_KEYS)
    bad = (seqlens < 0) | (seqlens > upper)
    if bool(bad.any()):
        (i,) = _first(bad)
        reason = capacity_reason if capacity is not None and capacity < MAX_KEYS else "32-bit block counts"
        _fail(f"seqlens_k[{i}] is {int(seqlens[i])}: key counts must be between 0 and {upper} ({reason})")


def _check_schedule_cost(seqlens, num_sm_parts):
    blocks = (seqlens + KEYS_PER_BLOCK - 1) // KEYS_PER_BLOCK
    cost = int(blocks.sum()) + FIXED_OVERHEAD_NUM_BLOCKS * seqlens.numel()
    if cost + num_sm_parts + FIXED_OVERHEAD_NUM_BLOCKS > INT32_MAX:
        _fail(f"seqlens_k holds {int(blocks.sum())} key blocks in all, more than the scheduler's 32-bit "
              "arithmetic counts")


def check_schedule_data(seqlens_k, max_sm_parts) -> None:
    """Before get_mla_metadata: the batch fits the scheduler's tables, and the
    key counts, when checked, its arithmetic over at most `max_sm_parts` rows."""
    if seqlens_k.dim() != 1:
        # The operator reads size(0) counts from the start of the data, which
        # a tensor of more dimensions may not hold.
        _fail(f"seqlens_k must have shape (batch_size,), but it has shape {tuple(seqlens_k.shape)}")
    if seqlens_k.size(0) > MAX_BATCH:
        _fail(f"seqlens_k holds {seqlens_k.size(0)} sequences, but get_mla_metadata schedules at most {MAX_BATCH}")
    if seqlens_k.size(0) < 1 or seqlens_k.dtype != torch.int32 or not seqlens_k.is_contiguous():
        return  # the operator's own checks refuse these
    if not data_checks_for(seqlens_k):
        return
    (seqlens,) = _on_host(seqlens_k)
    _check_key_counts(seqlens)
    _check_schedule_cost(seqlens, max_sm_parts)


def expected_schedule(seqlens, num_sm_parts):
    """The schedule get_mla_metadata writes for these key counts over
    `num_sm_parts` rows: the written words of every row and the split prefix.
    The batch's key blocks, each piece of a sequence costing 5 more, are cut
    greedily into shares of the even share plus one overhead."""
    batch = len(seqlens)
    blocks = [(n + KEYS_PER_BLOCK - 1) // KEYS_PER_BLOCK for n in seqlens]
    total = sum(blocks) + FIXED_OVERHEAD_NUM_BLOCKS * batch
    payload = -(-total // num_sm_parts) + FIXED_OVERHEAD_NUM_BLOCKS
    rows, prefix = [], [0]
    idx = block = split = 0  # the next sequence, its first block not dealt out, its pieces so far
    for _ in range(num_sm_parts):
        begin = (idx, block * KEYS_PER_BLOCK, split)
        remain = payload
        while idx < batch:
            need = blocks[idx] - block + FIXED_OVERHEAD_NUM_BLOCKS
            if remain >= need:
                prefix.append(prefix[-1] + split + 1)
                remain -= need
                idx, block, split = idx + 1, 0, 0
            else:
                room = remain - FIXED_OVERHEAD_NUM_BLOCKS
                if room > 0:
                    block += room
                    split += 1
                break
        end = (idx, block * KEYS_PER_BLOCK) if block > 0 else (idx - 1, seqlens[idx - 1])
        rows.append((begin[0], begin[1], end[0], end[1], begin[2]))
    return rows, prefix


def _check_schedule(seqlens, metadata, splits):
    parts = metadata.size(0)
    rows, prefix = expected_schedule(seqlens.tolist(), parts)
    rows = torch.tensor(rows, dtype=torch.int64).view(parts, SCHEDULE_WORDS_WRITTEN)
    hint = ("the schedule must be get_mla_metadata's for these key counts (computed again for every change "
            "of seqlens_k)")
    bad_rows = (metadata[:, :SCHEDULE_WORDS_WRITTEN] != rows).any(dim=1)
    if bool(bad_rows.any()):
        (p,) = _first(bad_rows)
        _fail(f"tile_scheduler_metadata row {p} is {metadata[p, :SCHEDULE_WORDS_WRITTEN].tolist()}, but "
              f"get_mla_metadata gives {rows[p].tolist()} for seqlens_k over {parts} rows: {hint}")
    expected = torch.tensor(prefix, dtype=torch.int64)
    bad = splits != expected
    if bool(bad.any()):
        (i,) = _first(bad)
        _fail(f"num_splits[{i}] is {int(splits[i])}, but get_mla_metadata gives {int(expected[i])} for "
              f"seqlens_k over {parts} rows: {hint}")


def _used_pages(seqlens, table, num_blocks, page_size):
    """Checks the page indices of the pages each sequence uses (ceil(seqlen /
    page_size) entries); returns the mask of the used block-table entries."""
    width = table.size(1)
    pages = (seqlens + page_size - 1) // page_size
    used = torch.arange(width)[None, :] < pages[:, None]
    bad = used & ((table < 0) | (table >= num_blocks))
    if bool(bad.any()):
        i, j = _first(bad)
        _fail(f"block_table[{i}, {j}] is {int(table[i, j])}: sequence {i} reads its first {int(pages[i])} "
              f"pages, whose indices must be within kcache's {num_blocks} pages [0, {num_blocks})")
    return used


def _largest_magnitude(x):
    """max |x| over the last dimension, exact in x's type; non-finite
    values count as 0: they make NaN rows, which stay in their rows."""
    lowest, highest = torch.aminmax(x, dim=-1)
    largest = torch.maximum(-lowest, highest).float()
    return torch.where(torch.isfinite(largest), largest, torch.zeros_like(largest))


def _check_scaled_scores(q, kcache, seqlens, used, table, softmax_scale):
    """Bounds |scale q.k| log2(e) per sequence by |scale| log2(e) 576
    max|q| max|k| over its query rows and the keys it holds: one pass over
    those keys, no product, nothing that can overflow."""
    batch, positions, heads, channels = q.shape
    kv_heads = kcache.size(2)
    device = q.device
    entries = used.nonzero()  # (sequence, block) of every used entry, sequence-major
    if entries.numel() == 0:
        return
    page_size = kcache.size(1)
    pages = table[used].to(device)
    first_key = (entries[:, 1] * page_size)[:, None] + torch.arange(page_size)[None, :]
    key_valid = (first_key < seqlens[entries[:, 0]][:, None]).to(device)  # (entries, page_size)
    # Indexing rather than index_select, which is far slower for half types on the CPU.
    key_max = _largest_magnitude(kcache[pages])  # (entries, page_size, hk)
    key_max = torch.where(key_valid[..., None], key_max, torch.zeros_like(key_max)).amax(dim=1)  # (entries, hk)
    per_sequence = torch.zeros(batch, used.size(1), kv_heads, dtype=key_max.dtype, device=device)
    per_sequence.masked_scatter_(used.to(device)[..., None], key_max)
    key_max = per_sequence.amax(dim=1).double()  # (batch, hk)
    query_max = _largest_magnitude(q).view(batch, positions, kv_heads, heads // kv_heads)
    query_max = query_max.amax(dim=(1, 3)).double()  # (batch, hk)
    bound = (query_max * key_max).amax(dim=1) * (channels * abs(softmax_scale) * LOG2_E)
    bound = bound.cpu()
    bad = bound > MAX_SCALED_SCORE_LOG2
    if bool(bad.any()):
        (i,) = _first(bad)
        _fail(f"softmax_scale {softmax_scale!r} makes scores of sequence {i} as large as {float(bound[i]):.4g} "
              f"in log2 units (|scale| log2(e) 576 max|q| max|k|), but the kernels' float32 softmax serves "
              f"|scale q.k| log2(e) up to 2^24 only")


def check_attention_data(q, kcache, seqlens_k, block_table, softmax_scale, tile_scheduler_metadata,
                         num_splits) -> None:
    """Before the attention launch, for the operator's shapes: key counts
    within the block table (its width times the page size), the used pages
    within the cache, the schedule
    get_mla_metadata's for these key counts, and scaled scores the softmax
    serves."""
    if not data_checks_for(q):
        return
    shapes_served = (
        _four_dims(q, kcache) and q.size(0) >= 1 and kcache.size(2) >= 1 and q.size(2) % kcache.size(2) == 0
        and kcache.size(1) >= 1
        and block_table.dim() == 2 and block_table.dtype == torch.int32 and block_table.size(0) == q.size(0)
        and seqlens_k.dtype == torch.int32 and tuple(seqlens_k.shape) == (q.size(0),)
        and tile_scheduler_metadata.dtype == torch.int32 and tile_scheduler_metadata.dim() == 2
        and tile_scheduler_metadata.size(1) == SCHEDULE_ROW_WORDS and tile_scheduler_metadata.size(0) >= 1
        and num_splits.dtype == torch.int32 and num_splits.numel() == q.size(0) + 1
    )
    if not shapes_served:
        return  # the operator's own checks refuse these
    seqlens, table, metadata, splits = _on_host(
        seqlens_k, block_table, tile_scheduler_metadata[:, :SCHEDULE_WORDS_WRITTEN], num_splits.reshape(-1)
    )
    width, page_size = block_table.size(1), kcache.size(1)
    _check_key_counts(seqlens, width * page_size, f"block_table holds {width} pages of {page_size} keys per sequence")
    used = _used_pages(seqlens, table, kcache.size(0), page_size)
    _check_schedule_cost(seqlens, metadata.size(0))
    _check_schedule(seqlens, metadata, splits)
    _check_scaled_scores(q, kcache, seqlens, used, table, softmax_scale)
