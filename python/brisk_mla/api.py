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

from . import _validation
from ._library import ATTENTION_KERNELS, SCHEDULE_KERNELS, VALUE_CHANNELS, ops


def _eager(tensor: torch.Tensor) -> bool:
    """Whether the call can skip the dispatcher's trip through the package
    operator: real tensors, no tracing. Traced calls (torch.compile, export,
    fake or functional tensors) go through the operator, which they can see."""
    return type(tensor) is torch.Tensor and not torch.compiler.is_compiling()


def get_mla_metadata(
    seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int
) -> tuple[torch.Tensor, torch.Tensor]:
    """Deals the key blocks of a batch out to the device's SM partitions.

    Args:
        seqlens_k: (batch_size,) int32, contiguous: the cached keys of each sequence.
        num_heads_per_head_k: query rows per key/value head, that is query
            positions x query heads / key/value heads.
        num_heads_k: key/value heads.

    Returns:
        (tile_scheduler_metadata, num_splits): the schedule, (num_sm_parts, 8)
        int32, and the split prefix, (batch_size + 1,) int32, on seqlens_k's
        device. One schedule serves every attention call over these key counts
        and head counts, for instance every layer of a model.
    """
    _validation.check_schedule_arguments(seqlens_k, num_heads_per_head_k, num_heads_k)
    schedule = SCHEDULE_KERNELS[seqlens_k.is_cuda] if _eager(seqlens_k) else ops.get_mla_metadata
    tile_scheduler_metadata, num_splits = schedule(seqlens_k, num_heads_per_head_k, num_heads_k)
    return tile_scheduler_metadata, num_splits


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
) -> tuple[torch.Tensor, torch.Tensor]:
    """Attention of the new query tokens of each sequence against its paged cache.

    Args:
        q: (batch_size, seqlen_q, num_heads, 576), bfloat16 or float16, last
            dimension contiguous.
        kcache: (num_blocks, page_block_size, num_heads_k, 576), q's element
            type: the paged key cache; page_block_size is a multiple of 64.
        block_table: (batch_size, max_num_blocks_per_seq) int32: the pages of
            each sequence in order.
        seqlens_k: (batch_size,) int32: the cached keys of each sequence.
        tile_scheduler_metadata, num_splits: the schedule from
            get_mla_metadata(seqlens_k, seqlen_q * num_heads // num_heads_k,
            num_heads_k).
        head_size_v: value channels, 512.
        softmax_scale: scale of the scores before the softmax; 1 / sqrt(576)
            by default. Any finite float of magnitude 2^-126 .. 2^126, or 0
            (uniform weights over the visible keys); negative scales are
            served too. The kernels serve scaled scores |scale q.k| log2(e)
            up to 2^24; checked inputs beyond it are refused.
        causal: whether query position i of seqlen_q sees only the keys up to
            seqlens_k - seqlen_q + i.
        vcache: (num_blocks, page_block_size, num_heads_k, head_size_v), a
            view that starts at kcache's address; by default the first
            head_size_v channels of kcache, which is what the kernels read.

    Returns:
        (out, softmax_lse): (batch_size, seqlen_q, num_heads, head_size_v) in
        q's element type, and the natural-log log-sum-exp of every softmax row,
        (batch_size, num_heads, seqlen_q) float32.

    Raises:
        RuntimeError: for inputs the kernels cannot serve, naming the
            argument (and the first bad sequence or page) and what was expected.
    """
    _validation.check_attention_arguments(q, kcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits,
                                          head_size_v, softmax_scale, causal, vcache)
    if softmax_scale is None:
        softmax_scale = q.shape[-1] ** -0.5
    attention = ATTENTION_KERNELS[q.is_cuda] if _eager(q) else ops.mha_fwd_kvcache_mla
    out, softmax_lse = attention(
        q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, causal,
        tile_scheduler_metadata, num_splits,
    )
    return out, softmax_lse
