"""Shapes, element types and devices of the extension modules' operators'
results, computed without running them, for fake tensors (torch.compile,
opcheck, meta).

Each module's loader registers them right after it loads the module
(_modules.py the GPU module, sim.py the simulated one): torch takes a fake
result only for an operator that exists. The package's own operators
(_library.py) register the same results behind their traced checks. This
module imports neither loader, so both can import it.

The results follow the host operators exactly: the schedule and the split
prefix take the options of seqlens_k; the output and the log-sum-exp are
allocated in the regrouped layout (query heads that share a key/value head
folded into rows) and unfolded by the same view, transpose and reshape, so
their strides match the real ones too.
"""

import torch

from . import _buffers

QUERY_ROWS_PER_BLOCK = 64
SCHEDULE_ROW_WORDS = 8
# The largest query-row count whose 32-bit block count (n + 63) / 64 is exact.
MAX_HEADS_PER_HEAD_K = 2**31 - 1 - (QUERY_ROWS_PER_BLOCK - 1)
MAX_PARTS = 32  # the parts the merge kernel's record holds
WRITER_LATENT_CHANNELS = 512  # a cache row: the latent, then the rotary key channels
WRITER_ROPE_CHANNELS = 64
WRITER_ROW_CHANNELS = WRITER_LATENT_CHANNELS + WRITER_ROPE_CHANNELS
WRITER_TILE_SCALED_ROW_BYTES = 656  # a uint8 cache's row: the codes, four float32 scales, bfloat16 rotary channels
WRITER_TOKEN_TYPES = (torch.bfloat16, torch.float16)
WRITER_SLOT_TYPES = (torch.int32, torch.int64)
VALUE_CHANNELS = 512


def num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k):
    """Schedule rows for a device of `sm_count` SMs, as the operator counts them."""
    torch._check(num_heads_k >= 1, lambda: "num_heads_k must be at least 1")
    torch._check(
        1 <= num_heads_per_head_k <= MAX_HEADS_PER_HEAD_K,
        lambda: f"num_heads_per_head_k must be between 1 and {MAX_HEADS_PER_HEAD_K}",
    )
    query_blocks = (num_heads_per_head_k + QUERY_ROWS_PER_BLOCK - 1) // QUERY_ROWS_PER_BLOCK
    parts = sm_count // num_heads_k // query_blocks
    torch._check(
        parts >= 1,
        lambda: f"num_sm_parts must be at least 1: {sm_count} multiprocessors cannot serve "
        f"{num_heads_k} key/value heads of {query_blocks} query blocks each",
    )
    return parts


def schedule_result(seqlens_k, num_heads_per_head_k, num_heads_k, sm_count):
    torch._check(seqlens_k.dim() >= 1, lambda: "seqlens_k must have a batch dimension")
    parts = num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k)
    batch_size = seqlens_k.size(0)
    return [
        seqlens_k.new_empty((parts, SCHEDULE_ROW_WORDS)),
        seqlens_k.new_empty((batch_size + 1,)),
    ]


def attention_result(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                     is_causal_, tile_scheduler_metadata, num_splits):
    torch._check(q.dim() == 4, lambda: "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
    batch_size, seqlen_q_ori, num_heads_ori, _ = q.shape
    num_heads_k = kcache.size(2)
    torch._check(num_heads_k > 0, lambda: "Number of heads in key/value must be positive")
    torch._check(
        num_heads_ori % num_heads_k == 0,
        lambda: "Number of heads in key/value must divide number of heads in query",
    )
    out, softmax_lse = _buffers.empty_outputs(q, num_heads_k, head_size_v)
    return [out, softmax_lse]


def register(namespace, sm_count, attention=attention_result):
    """Registers the fake results of `namespace`'s two operators; `sm_count`
    gives the SM count for a device, the one the schedule would be computed on."""

    @torch.library.register_fake(f"{namespace}::get_mla_metadata")
    def _(seqlens_k, num_heads_per_head_k, num_heads_k):
        return schedule_result(seqlens_k, num_heads_per_head_k, num_heads_k, sm_count(seqlens_k.device))

    torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla")(attention)


def attention_out_result(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                         tile_scheduler_metadata, num_splits, out, softmax_lse, workspace):
    """Writes only its caller's buffers: nothing to return."""
    return None


def fp8_attention_out_result(q, kcache, kv_scale, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                             tile_scheduler_metadata, num_splits, out, softmax_lse, workspace):
    """The FP8 cache's operator writes only its caller's buffers too."""
    return None


# -- The merge operators -------------------------------------------------------------------


def _check_parts(outs, lses):
    """The host operator's shape and type checks, on fake tensors."""
    torch._check(len(outs) >= 1, lambda: "merge_attention_states needs at least one part")
    torch._check(
        len(outs) == len(lses),
        lambda: f"merge_attention_states: outs and lses must hold as many parts, got {len(outs)} and {len(lses)}",
    )
    torch._check(
        len(outs) <= MAX_PARTS,
        lambda: f"merge_attention_states merges at most {MAX_PARTS} parts at once, got {len(outs)}",
    )
    first = outs[0]
    torch._check(
        first.dtype in (torch.bfloat16, torch.float16),
        lambda: f"outs must have dtype torch.bfloat16 or torch.float16, got {first.dtype}",
    )
    torch._check(
        first.dim() == 4 and first.size(3) == VALUE_CHANNELS,
        lambda: f"outs[0] must have shape (batch_size, seqlen_q, num_heads, {VALUE_CHANNELS}), "
        f"got {tuple(first.shape)}",
    )
    batch_size, seqlen_q, num_heads, _ = first.shape
    for i, (o, l) in enumerate(zip(outs, lses)):
        torch._check(o.dtype == first.dtype, lambda: f"outs[{i}] must have dtype {first.dtype} like outs[0]")
        torch._check(o.shape == first.shape, lambda: f"outs[{i}] must have the shape of outs[0]")
        torch._check(l.dtype == torch.float32, lambda: f"lses[{i}] must have dtype torch.float32")
        torch._check(
            l.shape == (batch_size, num_heads, seqlen_q),
            lambda: f"lses[{i}] must have shape (batch_size, num_heads, seqlen_q)",
        )
    return first


def merge_result(outs, lses):
    """Fake results: allocated as the host operator allocates them."""
    first = _check_parts(outs, lses)
    batch_size, seqlen_q, num_heads, channels = first.shape
    return (
        first.new_empty((batch_size, seqlen_q, num_heads, channels)),
        first.new_empty((batch_size, num_heads, seqlen_q), dtype=torch.float32),
    )


def merge_out_result(outs, lses, out, softmax_lse):
    _check_parts(outs, lses)


def caller_buffers_result(*args):
    """The sparse operator and the dense operator with a sink write only
    their caller's buffers (their package operators' fakes check the
    arguments: brisk_mla.sparse, brisk_mla.sink)."""
    return None
# -- The cache writer ---------------------------------------------------------------------


def write_kv_cache_result(kcache, slots, latent, k_rope, kv_scale):
    """The cache writer's host operator's shape and type checks; it writes
    only its caller's tensors and returns nothing."""
    row_width = WRITER_TILE_SCALED_ROW_BYTES if kcache.dtype == torch.uint8 else WRITER_ROW_CHANNELS
    torch._check(kcache.dim() == 4 and kcache.size(3) == row_width,
                 lambda: f"kcache must have shape (num_blocks, page_block_size, num_heads_k, {row_width})")
    torch._check(slots.dim() == 1 and slots.dtype in WRITER_SLOT_TYPES,
                 lambda: "slots must have shape (num_tokens,) and dtype torch.int32 or torch.int64")
    torch._check(latent.dtype in WRITER_TOKEN_TYPES, lambda: "latent must have dtype torch.bfloat16 or torch.float16")
    torch._check(k_rope.dtype == latent.dtype, lambda: "k_rope must have latent's dtype")
    num_tokens, num_heads_k = slots.size(0), kcache.size(2)
    torch._check(tuple(latent.shape) == (num_tokens, num_heads_k, WRITER_LATENT_CHANNELS),
                 lambda: f"latent must have shape (num_tokens, num_heads_k, {WRITER_LATENT_CHANNELS})")
    torch._check(tuple(k_rope.shape) == (num_tokens, num_heads_k, WRITER_ROPE_CHANNELS),
                 lambda: f"k_rope must have shape (num_tokens, num_heads_k, {WRITER_ROPE_CHANNELS})")
    if kcache.dtype == torch.uint8:
        torch._check(kv_scale is None, lambda: "kv_scale must be None for a tile-scaled cache (kcache of torch.uint8)")
    elif kcache.dtype == torch.float8_e4m3fn:
        torch._check(kv_scale is not None and kv_scale.dtype == torch.float32,
                     lambda: "kv_scale (float32) is needed for an FP8 cache")
    else:
        torch._check(kcache.dtype == latent.dtype,
                     lambda: "kcache must have latent's dtype, torch.float8_e4m3fn or torch.uint8")
        torch._check(kv_scale is None, lambda: "kv_scale must be None for a 16-bit cache")



def register_module(namespace, ext_namespace, sm_count):
    """Registers the fake results of an extension module's operators: the
    schedule and attention operators of `namespace` (see register) and the
    operators of its second namespace `ext_namespace`."""
    register(namespace, sm_count)

    @torch.library.register_fake(f"{ext_namespace}::get_mla_metadata_batch_invariant")
    def _(seqlens_k, num_heads_per_head_k, num_heads_k):  # the default schedule's shapes
        return schedule_result(seqlens_k, num_heads_per_head_k, num_heads_k, sm_count(seqlens_k.device))

    torch.library.register_fake(f"{ext_namespace}::mha_fwd_kvcache_mla_out")(attention_out_result)
    torch.library.register_fake(f"{ext_namespace}::mha_fwd_kvcache_mla_fp8_out")(fp8_attention_out_result)

    @torch.library.register_fake(f"{ext_namespace}::mha_fwd_kvcache_mla_design_out")
    def _(*arguments):  # mha_fwd_kvcache_mla_out's, then the design's name
        return attention_out_result(*arguments[:-1])

    torch.library.register_fake(f"{ext_namespace}::merge_attention_states")(merge_result)
    torch.library.register_fake(f"{ext_namespace}::merge_attention_states_out")(merge_out_result)
    torch.library.register_fake(f"{ext_namespace}::mha_fwd_sparse_mla_out")(caller_buffers_result)
    torch.library.register_fake(f"{ext_namespace}::mha_fwd_kvcache_mla_sink_out")(caller_buffers_result)
    torch.library.register_fake(f"{ext_namespace}::write_kv_cache")(write_kv_cache_result)
