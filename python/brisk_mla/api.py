"""The decode-step API: a schedule per batch, then attention per layer.

Both functions take CUDA tensors (run by the GPU module on a Hopper GPU) or
CPU tensors (run by the simulated module); a call mixing the two, or a
tensor on any other device, is refused. They enqueue work on the current
stream and return at once: no copy, no synchronisation, unless the contents
of CUDA inputs are checked (brisk_mla.set_validation(True)), which copies the
index tensors to the host. CPU inputs' contents are always checked. Both
trace under torch.compile(fullgraph=True).
"""

from typing import Optional

import torch

from . import _checks_arguments, _checks_overlap, _checks_shapes, _modules, _schedule, _validation, sink, tile_scaled
from ._buffers import empty_outputs, workspace_size
from ._library import (
    ATTENTION_DESIGNS,
    ATTENTION_KERNELS,
    ATTENTION_OUT_KERNELS,
    FP8_ATTENTION_KERNELS,
    FP8_ATTENTION_OUT_KERNELS,
    INVARIANT_SCHEDULE_KERNELS,
    attention_design_out,
    SCHEDULE_KERNELS,
    VALUE_CHANNELS,
    ops,
)

ELEMENT_TYPES = (torch.bfloat16, torch.float16)


def _check_attention_arguments(q, kcache) -> None:
    """The common mistakes _checks_arguments leaves to the API, named with the
    values allowed: it has already checked the arguments' kinds, devices and
    ranks; everything else is the operator's to check."""
    if q.dtype not in ELEMENT_TYPES:
        raise RuntimeError(f"q must have dtype torch.bfloat16 or torch.float16, but has {q.dtype}")
    if kcache.dtype not in (q.dtype, _checks_arguments.FP8_CACHE, tile_scaled.TILE_SCALED_CACHE):
        raise RuntimeError(f"kcache must have q's dtype {q.dtype}, but has {kcache.dtype} (an FP8 cache is "
                           f"{_checks_arguments.FP8_CACHE}, with kv_scale, or {tile_scaled.TILE_SCALED_CACHE} "
                           "rows of 656 bytes, tile-scaled)")
    num_heads, num_heads_k = q.shape[2], kcache.shape[2]
    if num_heads_k < 1 or num_heads % num_heads_k:
        raise RuntimeError(
            f"num_heads (q.shape[2] = {num_heads}) must be a multiple of num_heads_k (kcache.shape[2] = "
            f"{num_heads_k}), the key/value heads"
        )


def _check_design(design, eager, q, kcache, kv_scale, attn_sink, rows_scaled) -> None:
    """A forced attention design: a name of ATTENTION_DESIGNS, for the
    16-bit kernels' own calls."""
    if not isinstance(design, str) or design not in ATTENTION_DESIGNS:
        raise RuntimeError(f"design must be None, \"current\" or \"pipelined\", but is {design!r}")
    if not eager:
        raise RuntimeError("design is served in eager calls only (not under torch.compile or with fake tensors)")
    if kv_scale is not None or attn_sink is not None or rows_scaled:
        raise RuntimeError("design is for a 16-bit cache without attn_sink: the FP8, tile-scaled and sink "
                           "kernels have one design")
    if q.shape[1] > 1 and 1 < kcache.shape[2] < q.shape[2]:
        raise RuntimeError("design is not served when seqlen_q > 1 and several key/value heads are each shared by "
                           "several query heads; call once per key/value head")


def _eager(tensor: torch.Tensor) -> bool:
    """Whether the call can skip the dispatcher's trip through the package
    operator: real tensors, no tracing. Traced calls (torch.compile, export,
    fake or functional tensors) go through the operator, which they can see."""
    return type(tensor) is torch.Tensor and not torch.compiler.is_compiling()


def _sm_count(q: torch.Tensor) -> int:
    if q.is_cuda:
        return _modules.gpu_sm_count()
    return _modules.sim().sm_count()


def get_mla_metadata(
    seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int, *, batch_invariant: bool = False
) -> tuple[torch.Tensor, torch.Tensor]:
    """Deals the key blocks of a batch out to the device's SM partitions.

    Args:
        seqlens_k: (batch_size,) int32, contiguous: the cached keys of each sequence.
        num_heads_per_head_k: query rows per key/value head, that is query
            positions x query heads / key/value heads.
        num_heads_k: key/value heads.
        batch_invariant: cut every sequence on its own into pieces of 1,024
            keys (16 key blocks) counted from key 0 and give partitions whole
            pieces, so that a sequence's out and lse are the same bits
            whatever else is in the batch, its place in it, the SM count,
            the page size and the caller's buffers (docs/batch_invariance.md).
            Its pieces take a split slot each: a call with a workspace needs
            workspace_size(..., max_seqlen_k=...).

    Returns:
        (tile_scheduler_metadata, num_splits): the schedule, (num_sm_parts, 8)
        int32, and the split prefix, (batch_size + 1,) int32, on seqlens_k's
        device. One schedule serves every attention call over these key counts
        and head counts, for instance every layer of a model. Its shape
        depends on the batch size, the head counts and the device only.

    In eager calls the schedule remembers which key-count tensor it was made
    from and that tensor's version: mha_fwd_kvcache_mla refuses it for other
    key counts or after seqlens_k was written (see brisk_mla._schedule).
    """
    _checks_arguments.check_schedule_arguments(seqlens_k, num_heads_per_head_k, num_heads_k)
    if not isinstance(batch_invariant, bool):
        raise RuntimeError(f"batch_invariant must be a bool, but is {type(batch_invariant).__name__}")
    _checks_shapes.check_key_counts(seqlens_k)
    eager = _eager(seqlens_k)
    if batch_invariant:
        schedule = INVARIANT_SCHEDULE_KERNELS[seqlens_k.is_cuda] if eager else ops.get_mla_metadata_batch_invariant
    else:
        schedule = SCHEDULE_KERNELS[seqlens_k.is_cuda] if eager else ops.get_mla_metadata
    tile_scheduler_metadata, num_splits = schedule(seqlens_k, num_heads_per_head_k, num_heads_k)
    if eager:
        _schedule.record(tile_scheduler_metadata, num_splits, seqlens_k, batch_invariant)
    return tile_scheduler_metadata, num_splits


def _invariant_workspace(q, kcache, block_table, tile_scheduler_metadata, head_size_v):
    """A workspace for a batch-invariant schedule's pieces: one slot per
    piece of sequences as long as the block table holds (valid key counts
    never exceed it)."""
    batch, positions, heads, _ = q.shape
    if positions > 1 and 1 < kcache.shape[2] < heads:
        raise RuntimeError(
            "a batch-invariant schedule is not served when seqlen_q > 1 and several key/value heads are each "
            "shared by several query heads: its pieces need a workspace, which such a call cannot take; "
            "call once per key/value head"
        )
    capacity = block_table.shape[1] * kcache.shape[1]
    size = workspace_size(batch, positions, heads, kcache.shape[2], tile_scheduler_metadata,
                          head_size_v=head_size_v, max_seqlen_k=capacity)
    return torch.empty(size, dtype=torch.uint8, device=q.device)


def mha_fwd_kvcache_mla(
    q: torch.Tensor,
    kcache: torch.Tensor,
    block_table: torch.Tensor,
    seqlens_k: torch.Tensor,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
    *,
    head_size_v: int = VALUE_CHANNELS,
    softmax_scale: Optional[float] = None,
    causal: bool = False,
    vcache: Optional[torch.Tensor] = None,
    out: Optional[torch.Tensor] = None,
    softmax_lse: Optional[torch.Tensor] = None,
    workspace: Optional[torch.Tensor] = None,
    kv_scale: Optional[torch.Tensor] = None,
    attn_sink: Optional[torch.Tensor] = None,
    design: Optional[str] = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    """Attention of the new query tokens of each sequence against its paged cache.

    Args:
        q: (batch_size, seqlen_q, num_heads, 576), bfloat16 or float16, last
            dimension contiguous.
        kcache: (num_blocks, page_size, num_heads_k, 576), q's element type:
            the paged key cache, in pages of any power of two up to 256 keys
            (1, 2, 4, ..., 256). Pages of 64 keys run the registered
            operator; other sizes the extension operator, which gathers each
            64-key block's rows from their pages (same schedule, same bits).
            Or an FP8 cache of that shape, torch.float8_e4m3fn, with kv_scale
            (any other 8-bit float type is refused); or a tile-scaled FP8
            cache, torch.uint8 (num_blocks, page_size, num_heads_k, 656) rows
            that carry their scales (quantize_kv_cache(...,
            layout="tile_scaled"); no kv_scale or vcache).
        block_table: (batch_size, max_num_blocks_per_seq) int32: the pages of
            each sequence in order: key j of sequence i is row j % page_size
            of page block_table[i][j // page_size]. Only the first
            ceil(seqlens_k[i] / page_size) entries of a row are read.
        seqlens_k: (batch_size,) int32: the cached keys of each sequence; 0
            is allowed (that sequence's output is 0 and its log-sum-exp +inf).
        tile_scheduler_metadata, num_splits: the schedule from
            get_mla_metadata(seqlens_k, seqlen_q * num_heads // num_heads_k,
            num_heads_k), made after seqlens_k was last written.
        head_size_v: value channels, 512.
        softmax_scale: scale of the scores before the softmax; 1 / sqrt(576)
            by default, which is right for no MLA model: a model passes its
            own, 1 / sqrt(qk_nope_head_dim + qk_rope_head_dim) (1 / sqrt(192)
            for 128 + 64 heads), times the rope's mscale^2 where its
            yarn scaling has one (transformers' attention module holds it as
            `.scaling`; see docs/inside_a_model.md). Any finite float of magnitude 2^-126 .. 2^126, or 0
            (uniform weights over the visible keys); negative scales are
            served too. The kernels serve scaled scores |scale q.k| log2(e)
            up to 2^24; checked inputs beyond it are refused.
        causal: whether query position i of seqlen_q sees only the keys up to
            seqlens_k - seqlen_q + i.
        vcache: (num_blocks, page_size, num_heads_k, head_size_v), a view that starts
            at kcache's address; by default the first head_size_v channels of
            kcache, which is what the kernels read. With an FP8 cache only
            that view, kcache[..., :head_size_v], or None.
        out: where to write the output, instead of a new tensor:
            (batch_size, seqlen_q, num_heads, head_size_v) in q's element type
            on q's device, last dimension contiguous, 16-byte aligned, and when
            seqlen_q > 1 with grouped heads a position stride of num_heads
            head strides (a contiguous tensor over one key/value head has it).
        softmax_lse: where to write the log-sum-exp: (batch_size, num_heads,
            seqlen_q) float32 on q's device, in the layout this function
            returns (contiguous when seqlen_q is 1; empty_outputs makes both).
        workspace: memory for the split accumulators, instead of allocating
            them: a contiguous tensor of any element type on q's device, of at
            least workspace_size(...) bytes, 16-byte aligned.
            With out, softmax_lse and workspace given, the call allocates
            nothing. (Neither buffer can be the caller's when seqlen_q > 1
            and several key/value heads each serve several query heads.)
        kv_scale: an FP8 cache's scales, float32 on q's device, required with
            one and refused with a 16-bit cache: a key is its e4m3 value times
            its scale. One element (one scale for the cache) or (num_blocks,
            page_size, num_heads_k), kcache's first three sizes (one
            per key row, any strides), as
            quantize_kv_cache returns them. Read on the device: the call stays
            graph-capturable. Scales are not checked for being finite: a
            non-finite scale gives non-finite outputs for the sequences that
            read its rows, and those only.
        attn_sink: optional float32 (num_heads,) on q's device: per query
            head, a key of score attn_sink[h] (natural log, not scaled by
            softmax_scale) and value 0 in every row (brisk_mla.sink); the
            log-sum-exp includes it, a row without keys gets lse = attn_sink.
            With any cache: 16-bit, FP8 with its kv_scale, or tile-scaled.
        design: which attention kernel runs a 16-bit cache, to compare them
            (docs/pipelined_attention.md): None picks the pipelined kernel
            where it serves (pages of 64, 128 or 256 keys, returned results
            or the caller's buffers alike) and the current one otherwise;
            "pipelined" forces it
            (pages of 64, 128 or 256 keys, refused otherwise); "current"
            forces the kernel of brisk_mla/attention/. Eager calls only,
            without kv_scale, attn_sink or a tile-scaled cache.

    Returns:
        (out, softmax_lse): (batch_size, seqlen_q, num_heads, head_size_v) in
        q's element type, and the natural-log log-sum-exp of every softmax row,
        (batch_size, num_heads, seqlen_q) float32; the caller's out and
        softmax_lse when given. Shapes depend on no key count.

    Raises:
        RuntimeError: for inputs the kernels cannot serve, naming the
            argument (and the first bad sequence or page) and what was
            expected; for a schedule that does not fit the call (its shape,
            always) or, in eager calls, one made from other key counts or
            before seqlens_k was last written.
    """
    _checks_arguments.check_attention_arguments(q, kcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits,
                                                head_size_v, softmax_scale, causal, vcache,
                                                out=out, softmax_lse=softmax_lse, workspace=workspace)
    eager = _eager(q)
    _checks_arguments.check_cache_scale(q, kcache, kv_scale, vcache, head_size_v, eager)
    _check_attention_arguments(q, kcache)
    rows_scaled = tile_scaled.is_tile_scaled(kcache)
    if design is not None:
        _check_design(design, eager, q, kcache, kv_scale, attn_sink, rows_scaled)
    if rows_scaled:
        tile_scaled.check_rows(kcache)
        if vcache is not None:
            raise RuntimeError("vcache must be None with a tile-scaled cache: the values are the first 512 latent "
                               "channels of each row")
    keys = tile_scaled.key_view(kcache) if rows_scaled else kcache
    _checks_shapes.check_attention_shapes(q, keys, block_table, seqlens_k, tile_scheduler_metadata, num_splits)
    if eager:
        _checks_shapes.check_architecture(q)
    # The cache's own operand: the value view of a 16-bit cache, the scales of an FP8 one.
    cache_operand = vcache if kv_scale is None else kv_scale
    if eager:
        # Before the schedule's checks, which would name a moved input otherwise.
        # (A value cache lies inside the key cache, or is refused.)
        _checks_overlap.check_no_overlap(
            dict(out=out, softmax_lse=softmax_lse, workspace=workspace),
            dict(q=q, kcache=kcache, kv_scale=kv_scale, block_table=block_table, seqlens_k=seqlens_k,
                 tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits), "mha_fwd_kvcache_mla")
        _schedule.check_shape(q, kcache, tile_scheduler_metadata, num_splits, _sm_count(q))
        _schedule.check_provenance(tile_scheduler_metadata, num_splits, seqlens_k)
        if workspace is None and _schedule.recorded_batch_invariant(tile_scheduler_metadata):
            workspace = _invariant_workspace(q, kcache, block_table, tile_scheduler_metadata, head_size_v)
        _validation.check_split_slots(q, tile_scheduler_metadata, num_splits, workspace, head_size_v)

    if softmax_scale is None:
        softmax_scale = q.shape[-1] ** -0.5
    if attn_sink is not None:
        sink.check_attn_sink(attn_sink, q)
    if (out is None and softmax_lse is None and workspace is None and attn_sink is None and not rows_scaled
            and design is None):
        if kv_scale is None:
            attention = ATTENTION_KERNELS[q.is_cuda] if eager else ops.mha_fwd_kvcache_mla
        else:
            attention = FP8_ATTENTION_KERNELS[q.is_cuda] if eager else ops.mha_fwd_kvcache_mla_fp8
        out, softmax_lse = attention(
            q, kcache, cache_operand, head_size_v, seqlens_k, block_table, softmax_scale, causal,
            tile_scheduler_metadata, num_splits,
        )
        return out, softmax_lse

    if q.shape[1] > 1 and 1 < kcache.shape[2] < q.shape[2]:
        raise RuntimeError(
            "out, softmax_lse and workspace cannot be the caller's when seqlen_q > 1 and several key/value heads "
            "are each shared by several query heads: the kernels' rows are then no strided view of the results, "
            "which are unfolded by a copy into new tensors; pass none of them"
        )
    if out is None or softmax_lse is None:
        new_out, new_lse = empty_outputs(q, kcache.shape[2], head_size_v)
        out = new_out if out is None else out
        softmax_lse = new_lse if softmax_lse is None else softmax_lse
    if rows_scaled:
        ops.mha_fwd_kvcache_mla_tile_scaled_out(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, causal,
                                                tile_scheduler_metadata, num_splits, out, softmax_lse, workspace,
                                                attn_sink)
        return out, softmax_lse
    if attn_sink is not None:
        ops.mha_fwd_kvcache_mla_sink_out(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, causal,
                                         tile_scheduler_metadata, num_splits, out, softmax_lse, workspace, attn_sink,
                                         kv_scale)
        return out, softmax_lse
    if design is not None:  # eager: the overlaps are checked
        attention_design_out(design, q, kcache, cache_operand, head_size_v, seqlens_k, block_table, softmax_scale,
                             causal, tile_scheduler_metadata, num_splits, out, softmax_lse, workspace)
        return out, softmax_lse
    if kv_scale is None:
        attention = ATTENTION_OUT_KERNELS[q.is_cuda] if eager else ops.mha_fwd_kvcache_mla_out
    else:
        attention = FP8_ATTENTION_OUT_KERNELS[q.is_cuda] if eager else ops.mha_fwd_kvcache_mla_fp8_out
    if eager:  # the package operator's kernel itself, told that the overlaps are checked
        attention(q, kcache, cache_operand, head_size_v, seqlens_k, block_table, softmax_scale, causal,
                  tile_scheduler_metadata, num_splits, out, softmax_lse, workspace, overlap_checked=True)
    else:
        attention(q, kcache, cache_operand, head_size_v, seqlens_k, block_table, softmax_scale, causal,
                  tile_scheduler_metadata, num_splits, out, softmax_lse, workspace)
    return out, softmax_lse


def check_schedule_contents(
    seqlens_k: torch.Tensor,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
    num_heads_per_head_k: int,
    num_heads_k: int,
) -> None:
    """Recomputes the schedule of `seqlens_k` and raises RuntimeError unless
    the given one holds the same words. It waits for the device and reads
    back device data (a debugging aid; never in a decode loop or a CUDA graph)."""
    if not seqlens_k.is_cuda:  # the given schedule's words may still be in flight on the simulator
        _modules.sim().synchronize()
    batch_invariant = (tile_scheduler_metadata.dim() == 2 and tile_scheduler_metadata.size(1) > 5
                       and int(tile_scheduler_metadata[0, 5]) != 0)
    expected_metadata, expected_splits = get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k,
                                                          batch_invariant=batch_invariant)
    if not seqlens_k.is_cuda:  # the simulator runs kernels apart from the caller's thread
        _modules.sim().synchronize()
    same = (
        tile_scheduler_metadata.shape == expected_metadata.shape
        and num_splits.shape == expected_splits.shape
        and torch.equal(tile_scheduler_metadata.cpu(), expected_metadata.cpu())
        and torch.equal(num_splits.cpu(), expected_splits.cpu())
    )
    if not same:
        raise RuntimeError(f"the schedule does not hold what seqlens_k gives now; {_schedule.RECOMPUTE}")


__all__ = [
    "get_mla_metadata",
    "mha_fwd_kvcache_mla",
    "workspace_size",
    "empty_outputs",
    "check_schedule_contents",
]
