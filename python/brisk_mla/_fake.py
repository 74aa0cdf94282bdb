"""Shapes, element types and devices of the operators' results, computed
without running them, for fake tensors (torch.compile, opcheck, meta).

The results follow the host operators exactly: the schedule and the split
prefix take the options of seqlens_k; the output and the log-sum-exp are
allocated in the regrouped layout (query heads that share a key/value head
folded into rows) and unfolded by the same view, transpose and reshape, so
their strides match the real ones too.
"""

import torch
from torch._subclasses.fake_tensor import unset_fake_temporarily

from . import _buffers, _modules, merge

QUERY_ROWS_PER_BLOCK = 64
SCHEDULE_ROW_WORDS = 8
# The largest query-row count whose 32-bit block count (n + 63) / 64 is exact.
MAX_HEADS_PER_HEAD_K = 2**31 - 1 - (QUERY_ROWS_PER_BLOCK - 1)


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


def gpu_sm_count():
    """SMs of the current CUDA device, which is what the GPU operator reads."""
    return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count


def sim_sm_count():
    """SMs the simulated current device reports."""
    from . import sim

    with unset_fake_temporarily():
        return sim.device_properties()[0]


def sm_count_for(device):
    return gpu_sm_count() if device.type == "cuda" else sim_sm_count()


def known_sm_count_for(device):
    """The SM count a schedule on `device` is made for; None for fake CUDA
    tensors on a machine without a CUDA device, where there is none."""
    if device.type == "cuda" and not torch.cuda.is_available():
        return None
    return sm_count_for(device)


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


def register_ext(namespace):
    """The fake results of `namespace`'s operators (a module's <module>_ext)."""
    torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla_out")(attention_out_result)
    torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla_fp8_out")(fp8_attention_out_result)


def register_gpu_module():
    if _modules.gpu_module_error() is None:
        register(_modules.GPU_NAMESPACE, lambda _: gpu_sm_count())
        register_ext(_modules.GPU_EXT_NAMESPACE)
        merge.register_fake(_modules.GPU_EXT_NAMESPACE)


def register_sim_module():
    register(_modules.SIM_NAMESPACE, lambda _: sim_sm_count())
    register_ext(_modules.SIM_EXT_NAMESPACE)
    merge.register_fake(_modules.SIM_EXT_NAMESPACE)
