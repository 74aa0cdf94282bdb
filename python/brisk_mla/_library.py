"""The package's own operators, torch.ops.brisk_mla.*, and their kernels.

get_mla_metadata and mha_fwd_kvcache_mla call the registered operators of
the modules' own namespaces. Those schemas mark the query, the cache, the
key counts, the block table and the schedule as written (``Tensor!``)
although the operators only read them. torch.compile cannot functionalize an operator
with such marks that returns a tensor list, so a compiled decode step could
not contain them. These operators have the same arguments and results,
declared without the marks, and call the registered ones: CUDA tensors go
to the GPU module, CPU tensors to the simulated module. They add no copy and
no synchronisation. Traced calls of the API go through these operators;
eager calls go straight to the same kernels.

Three differences, all for inputs the registered operators cannot serve:
without a value cache, the values are the first head_size_v channels of the
key cache (a view of it, which is what the kernels read); the inputs that
the registered operator's launch layer would meet by ending the process (a
value cache elsewhere than at the key cache's address, head_size_v other
than 512, more than 160 schedule rows, and those of the _checks_* modules)
raise RuntimeError instead, as do index contents the kernels would read or
write outside their tensors with (checked always for CPU tensors, on
request for CUDA ones); and a softmax scale of 0 or below,
which the kernels' masking cannot take, is served through the query's sign.

Caches in pages of any power of two up to 256 keys are served: the
registered operator takes pages of 64 keys only, so mha_fwd_kvcache_mla
sends the other sizes to the extension operator below, with results it
allocates (see _attention_any_page).

mha_fwd_kvcache_mla_out writes caller-owned out, softmax_lse and workspace:
it calls the operator of the same name in the module's second namespace
(<module>_ext), whose schema declares what it writes (so torch.compile
writes the caller's buffers in place) and whose host operator refuses, as
errors, every input its launch layer cannot serve. Fake results of the
attention operators also check the schedule's shape, so traced calls refuse
a schedule for other head counts as eager ones do.
"""

import torch

from . import (_checks_arguments, _checks_layout, _checks_overlap, _checks_scores, _module_fakes, _modules, _schedule,
               _validation)
from ._buffers import empty_outputs

NAMESPACE = "brisk_mla"

SCHEMAS = {
    "get_mla_metadata": "get_mla_metadata(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]",
    "get_mla_metadata_batch_invariant": (
        "get_mla_metadata_batch_invariant(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]"
    ),
    "mha_fwd_kvcache_mla": (
        "mha_fwd_kvcache_mla(Tensor q, Tensor kcache, Tensor? vcache_, int head_size_v, Tensor seqlens_k, "
        "Tensor block_table, float softmax_scale, bool is_causal_, Tensor tile_scheduler_metadata, "
        "Tensor num_splits) -> Tensor[]"
    ),
    "mha_fwd_kvcache_mla_out": (
        "mha_fwd_kvcache_mla_out(Tensor q, Tensor kcache, Tensor? vcache, int head_size_v, Tensor seqlens_k, "
        "Tensor block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, "
        "Tensor num_splits, Tensor(a!) out, Tensor(b!) softmax_lse, Tensor(c!)? workspace) -> ()"
    ),
    "mha_fwd_kvcache_mla_fp8": (
        "mha_fwd_kvcache_mla_fp8(Tensor q, Tensor kcache, Tensor kv_scale, int head_size_v, Tensor seqlens_k, "
        "Tensor block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, "
        "Tensor num_splits) -> Tensor[]"
    ),
    "mha_fwd_kvcache_mla_fp8_out": (
        "mha_fwd_kvcache_mla_fp8_out(Tensor q, Tensor kcache, Tensor kv_scale, int head_size_v, Tensor seqlens_k, "
        "Tensor block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, "
        "Tensor num_splits, Tensor(a!) out, Tensor(b!) softmax_lse, Tensor(c!)? workspace) -> ()"
    ),
}


KEYS_PER_PAGE = 64  # the registered operator's pages
PAGE_SIZES = (1, 2, 4, 8, 16, 32, 64, 128, 256)  # the extension operator's: powers of two, shift and mask per row
VALUE_CHANNELS = 512
MAX_SCHEDULE_ROWS = 160  # the largest split combine


def _require(condition, message):
    # A plain test: cheap on real sizes, a guard on symbolic ones.
    if not condition:
        raise RuntimeError(message())


def _check_launch_limits(kcache, head_size_v, tile_scheduler_metadata):
    """Refuses, as errors, the inputs that pass the operator's checks but
    that its launch layer meets by stopping the process."""
    _require(
        head_size_v == VALUE_CHANNELS,
        lambda: f"head_size_v must be {VALUE_CHANNELS}, the value channels the kernels are built for",
    )
    _require(
        kcache.dim() != 4 or kcache.size(1) in PAGE_SIZES,
        lambda: "kcache must have pages of 1, 2, 4, 8, 16, 32, 64, 128 or 256 keys (a power of two up to 256), "
        f"but its pages hold {kcache.size(1)}",
    )
    _require(
        tile_scheduler_metadata.dim() != 2 or tile_scheduler_metadata.size(0) <= MAX_SCHEDULE_ROWS,
        lambda: f"tile_scheduler_metadata has {tile_scheduler_metadata.size(0)} rows, but the split "
        f"combine takes at most {MAX_SCHEDULE_ROWS}",
    )


def _schedule_on(module_ops, name="get_mla_metadata"):
    """The schedule operator `name` of `module_ops`, after the key counts'
    checks: the default schedule, or the batch-invariant one (which the
    module has in its second namespace)."""
    def get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k):
        if _validation.data_checks_for(seqlens_k):
            _validation.check_schedule_data(seqlens_k, _modules.sm_count_for(seqlens_k.device))
        else:
            _validation.check_schedule_data(seqlens_k, 0)
        return getattr(module_ops(), name).default(seqlens_k, num_heads_per_head_k, num_heads_k)

    return get_mla_metadata


def _check_buffers_apart(buffers, overlap_checked, **inputs):
    if not overlap_checked:  # eager API calls have checked, before the schedule's checks
        _checks_overlap.check_no_overlap(buffers, inputs, "mha_fwd_kvcache_mla")


def _servable_inputs(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                     tile_scheduler_metadata, num_splits, overlap_checked=False, **buffers):
    """Refuses what the kernels cannot serve (before any launch) and returns
    the (q, softmax_scale, vcache) they are given."""
    _checks_arguments.check_ranks(q=q, kcache=kcache, vcache=vcache_, block_table=block_table, seqlens_k=seqlens_k,
                                  tile_scheduler_metadata=tile_scheduler_metadata)
    _check_launch_limits(kcache, head_size_v, tile_scheduler_metadata)
    _checks_arguments.check_devices(q=q, kcache=kcache, vcache=vcache_, block_table=block_table,
                                    seqlens_k=seqlens_k, tile_scheduler_metadata=tile_scheduler_metadata,
                                    num_splits=num_splits, **buffers)
    _check_buffers_apart(buffers, overlap_checked, q=q, kcache=kcache, block_table=block_table, seqlens_k=seqlens_k,
                         tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits)
    _checks_scores.check_scale(softmax_scale)
    _checks_layout.check_attention_launch(q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                                          tile_scheduler_metadata, num_splits)
    _validation.check_attention_data(q, kcache, seqlens_k, block_table, softmax_scale,
                                     tile_scheduler_metadata, num_splits)
    q, softmax_scale = _checks_scores.servable_query_and_scale(q, softmax_scale)
    if vcache_ is None:
        vcache = kcache.narrow(-1, 0, min(head_size_v, kcache.size(-1)))
    elif vcache_.data_ptr() == kcache.data_ptr():
        vcache = vcache_
    else:
        raise RuntimeError(
            "vcache must start at kcache's address: the values are read as the first "
            "head_size_v channels of each cached key"
        )
    return q, softmax_scale, vcache


def _new_results(attention, q, kcache, operand, operand_of_head, head_size_v, seqlens_k, block_table,
                 softmax_scale, is_causal, tile_scheduler_metadata, num_splits):
    """The results of `attention`, an extension operator that writes its
    caller's buffers, in tensors allocated here in the layout the registered
    operator returns (the workspace is allocated by the extension operator).
    `operand` is the cache's own argument (a value view, scales) and
    `operand_of_head(kv)` that of key/value head kv alone. When several
    key/value heads each serve several query positions' groups of heads, no
    strided tensor holds the kernels' rows; each key/value head is then a
    call of its own (the schedule does not depend on the head) whose rows
    are copied in, as the registered operator copies its rows."""
    num_heads_k = kcache.size(2)
    _require(num_heads_k >= 1 and q.size(2) % num_heads_k == 0,
             lambda: f"num_heads (q.shape[2] = {q.size(2)}) must be a multiple of num_heads_k (kcache.shape[2] = "
             f"{num_heads_k}), the key/value heads")
    out, softmax_lse = empty_outputs(q, num_heads_k, head_size_v)
    group = q.size(2) // num_heads_k
    if q.size(1) == 1 or group == 1 or num_heads_k == 1:
        attention(q, kcache, operand, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                  tile_scheduler_metadata, num_splits, out, softmax_lse, None)
        return [out, softmax_lse]
    for kv in range(num_heads_k):
        heads = slice(kv * group, (kv + 1) * group)
        head_q = q[:, :, heads]
        head_out, head_lse = empty_outputs(head_q, 1, head_size_v)
        attention(head_q, kcache[:, :, kv : kv + 1], operand_of_head(kv), head_size_v, seqlens_k, block_table,
                  softmax_scale, is_causal, tile_scheduler_metadata, num_splits, head_out, head_lse, None)
        out[:, :, heads] = head_out
        softmax_lse[:, heads] = head_lse
    return [out, softmax_lse]


def _attention_any_page(module_ext_ops, q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale,
                        is_causal, tile_scheduler_metadata, num_splits):
    """The registered operator's results for a cache in pages of other than
    64 keys, from the extension operator."""
    return _new_results(module_ext_ops().mha_fwd_kvcache_mla_out.default, q, kcache, vcache,
                        lambda kv: vcache[:, :, kv : kv + 1], head_size_v, seqlens_k, block_table, softmax_scale,
                        is_causal, tile_scheduler_metadata, num_splits)


def _attention_on(module_ops, module_ext_ops):
    def mha_fwd_kvcache_mla(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                            is_causal_, tile_scheduler_metadata, num_splits):
        q, softmax_scale, vcache = _servable_inputs(q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                                                    softmax_scale, tile_scheduler_metadata, num_splits)
        if kcache.size(1) != KEYS_PER_PAGE:
            return _attention_any_page(module_ext_ops, q, kcache, vcache, head_size_v, seqlens_k, block_table,
                                       softmax_scale, is_causal_, tile_scheduler_metadata, num_splits)
        return module_ops().mha_fwd_kvcache_mla.default(
            q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
            tile_scheduler_metadata, num_splits,
        )

    return mha_fwd_kvcache_mla


def _attention_out_on(module_ext_ops):
    def mha_fwd_kvcache_mla_out(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                                tile_scheduler_metadata, num_splits, out, softmax_lse, workspace,
                                overlap_checked=False):
        q, softmax_scale, vcache = _servable_inputs(q, kcache, vcache, head_size_v, seqlens_k, block_table,
                                                    softmax_scale, tile_scheduler_metadata, num_splits,
                                                    overlap_checked, out=out, softmax_lse=softmax_lse,
                                                    workspace=workspace)
        module_ext_ops().mha_fwd_kvcache_mla_out.default(
            q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
            tile_scheduler_metadata, num_splits, out, softmax_lse, workspace,
        )

    return mha_fwd_kvcache_mla_out


ATTENTION_DESIGNS = ("current", "pipelined")


def attention_design_out(design, q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                         tile_scheduler_metadata, num_splits, out, softmax_lse, workspace):
    """mha_fwd_kvcache_mla_out with the attention kernel's design named, on
    q's device, in eager calls (buffers checked apart by the caller)."""
    module_ext_ops = _modules.gpu_ext_ops if q.is_cuda else _modules.sim_ext_ops
    q, softmax_scale, vcache = _servable_inputs(q, kcache, vcache, head_size_v, seqlens_k, block_table,
                                                softmax_scale, tile_scheduler_metadata, num_splits, True, out=out,
                                                softmax_lse=softmax_lse, workspace=workspace)
    module_ext_ops().mha_fwd_kvcache_mla_design_out.default(
        q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata,
        num_splits, out, softmax_lse, workspace, design,
    )


# -- The FP8 cache: float8_e4m3fn keys and float32 kv_scale ----------------------------
#
# Both operators call the module's <module>_ext::mha_fwd_kvcache_mla_fp8_out,
# which writes the caller's buffers; the functional one allocates them as
# the 16-bit operator does for pages of other than 64 keys (_new_results).


def _servable_fp8_inputs(q, kcache, kv_scale, head_size_v, seqlens_k, block_table, softmax_scale,
                         tile_scheduler_metadata, num_splits, overlap_checked=False, **buffers):
    """Refuses what the FP8 kernels cannot serve (before any launch) and
    returns the (q, softmax_scale) they are given."""
    _checks_arguments.check_ranks(q=q, kcache=kcache, block_table=block_table, seqlens_k=seqlens_k,
                                  tile_scheduler_metadata=tile_scheduler_metadata)
    _check_launch_limits(kcache, head_size_v, tile_scheduler_metadata)
    _checks_arguments.check_devices(q=q, kcache=kcache, kv_scale=kv_scale, block_table=block_table, seqlens_k=seqlens_k,
                                    tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits, **buffers)
    _check_buffers_apart(buffers, overlap_checked, q=q, kcache=kcache, kv_scale=kv_scale, block_table=block_table,
                         seqlens_k=seqlens_k, tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits)
    _checks_scores.check_scale(softmax_scale)
    _checks_arguments.check_kv_scale(q, kcache, kv_scale)
    _checks_layout.check_attention_launch(q, kcache, None, head_size_v, seqlens_k, block_table,
                                          tile_scheduler_metadata, num_splits)
    _checks_layout.check_kv_scale_launch(kv_scale)
    _validation.check_attention_data(q, kcache, seqlens_k, block_table, softmax_scale, tile_scheduler_metadata,
                                     num_splits, kv_scale=kv_scale)
    return _checks_scores.servable_query_and_scale(q, softmax_scale)


def _fp8_attention_on(module_ext_ops):
    def mha_fwd_kvcache_mla_fp8(q, kcache, kv_scale, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                                tile_scheduler_metadata, num_splits):
        q, softmax_scale = _servable_fp8_inputs(q, kcache, kv_scale, head_size_v, seqlens_k, block_table,
                                                softmax_scale, tile_scheduler_metadata, num_splits)
        per_row = kv_scale.numel() != 1
        return _new_results(module_ext_ops().mha_fwd_kvcache_mla_fp8_out.default, q, kcache, kv_scale,
                            lambda kv: kv_scale[:, :, kv : kv + 1] if per_row else kv_scale, head_size_v,
                            seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata, num_splits)

    return mha_fwd_kvcache_mla_fp8


def _fp8_attention_out_on(module_ext_ops):
    def mha_fwd_kvcache_mla_fp8_out(q, kcache, kv_scale, head_size_v, seqlens_k, block_table, softmax_scale,
                                    is_causal, tile_scheduler_metadata, num_splits, out, softmax_lse, workspace,
                                    overlap_checked=False):
        q, softmax_scale = _servable_fp8_inputs(q, kcache, kv_scale, head_size_v, seqlens_k, block_table,
                                                softmax_scale, tile_scheduler_metadata, num_splits, overlap_checked,
                                                out=out, softmax_lse=softmax_lse, workspace=workspace)
        module_ext_ops().mha_fwd_kvcache_mla_fp8_out.default(
            q, kcache, kv_scale, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
            tile_scheduler_metadata, num_splits, out, softmax_lse, workspace,
        )

    return mha_fwd_kvcache_mla_fp8_out


# The kernels by the tensors' place: CUDA (True) or CPU (False).
SCHEDULE_KERNELS = {True: _schedule_on(_modules.gpu_ops), False: _schedule_on(_modules.sim_ops)}
INVARIANT_SCHEDULE_KERNELS = {
    True: _schedule_on(_modules.gpu_ext_ops, "get_mla_metadata_batch_invariant"),
    False: _schedule_on(_modules.sim_ext_ops, "get_mla_metadata_batch_invariant"),
}
ATTENTION_KERNELS = {True: _attention_on(_modules.gpu_ops, _modules.gpu_ext_ops),
                     False: _attention_on(_modules.sim_ops, _modules.sim_ext_ops)}
ATTENTION_OUT_KERNELS = {True: _attention_out_on(_modules.gpu_ext_ops), False: _attention_out_on(_modules.sim_ext_ops)}
FP8_ATTENTION_KERNELS = {True: _fp8_attention_on(_modules.gpu_ext_ops), False: _fp8_attention_on(_modules.sim_ext_ops)}
FP8_ATTENTION_OUT_KERNELS = {
    True: _fp8_attention_out_on(_modules.gpu_ext_ops),
    False: _fp8_attention_out_on(_modules.sim_ext_ops),
}

_library = torch.library.Library(NAMESPACE, "DEF")
for _name, _schema in SCHEMAS.items():
    _library.define(_schema)
for _on_cuda, _key in ((True, "CUDA"), (False, "CPU")):
    _library.impl("get_mla_metadata", SCHEDULE_KERNELS[_on_cuda], _key)
    _library.impl("get_mla_metadata_batch_invariant", INVARIANT_SCHEDULE_KERNELS[_on_cuda], _key)
    _library.impl("mha_fwd_kvcache_mla", ATTENTION_KERNELS[_on_cuda], _key)
    _library.impl("mha_fwd_kvcache_mla_out", ATTENTION_OUT_KERNELS[_on_cuda], _key)
    _library.impl("mha_fwd_kvcache_mla_fp8", FP8_ATTENTION_KERNELS[_on_cuda], _key)
    _library.impl("mha_fwd_kvcache_mla_fp8_out", FP8_ATTENTION_OUT_KERNELS[_on_cuda], _key)


def _check_schedule_shape(q, kcache, tile_scheduler_metadata, num_splits):
    # Traced calls: the schedule's shape against the device's partition count.
    if q.dim() == 4 and kcache.dim() == 4:
        sm_count = _modules.known_sm_count_for(q.device)
        if sm_count is not None:
            _schedule.check_shape(q, kcache, tile_scheduler_metadata, num_splits, sm_count)


def _traced_checks(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, tile_scheduler_metadata,
                   num_splits, **buffers):
    """What a traced call can refuse from shapes, devices and scalars alone:
    the attention operators' fake results run it at trace time."""
    _checks_arguments.check_ranks(q=q, kcache=kcache, vcache=vcache, block_table=block_table, seqlens_k=seqlens_k,
                                  tile_scheduler_metadata=tile_scheduler_metadata)
    _check_launch_limits(kcache, head_size_v, tile_scheduler_metadata)
    _checks_arguments.check_devices(q=q, kcache=kcache, vcache=vcache, block_table=block_table, seqlens_k=seqlens_k,
                                    tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits, **buffers)
    _checks_scores.check_scale(softmax_scale)
    _checks_arguments.check_query_rows(q)
    _check_schedule_shape(q, kcache, tile_scheduler_metadata, num_splits)


def _checked_attention_result(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                              is_causal_, tile_scheduler_metadata, num_splits):
    _traced_checks(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, tile_scheduler_metadata,
                   num_splits)
    return _module_fakes.attention_result(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                                          is_causal_, tile_scheduler_metadata, num_splits)


def _checked_attention_out_result(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                                  tile_scheduler_metadata, num_splits, out, softmax_lse, workspace):
    _traced_checks(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, tile_scheduler_metadata,
                   num_splits, out=out, softmax_lse=softmax_lse, workspace=workspace)


def _fp8_traced_checks(q, kcache, kv_scale, head_size_v, seqlens_k, block_table, softmax_scale,
                       tile_scheduler_metadata, num_splits, **buffers):
    _traced_checks(q, kcache, None, head_size_v, seqlens_k, block_table, softmax_scale, tile_scheduler_metadata,
                   num_splits, kv_scale=kv_scale, **buffers)
    _checks_arguments.check_kv_scale(q, kcache, kv_scale)


def _checked_fp8_attention_result(q, kcache, kv_scale, head_size_v, seqlens_k, block_table, softmax_scale,
                                  is_causal, tile_scheduler_metadata, num_splits):
    _fp8_traced_checks(q, kcache, kv_scale, head_size_v, seqlens_k, block_table, softmax_scale,
                       tile_scheduler_metadata, num_splits)
    return _module_fakes.attention_result(q, kcache, None, head_size_v, seqlens_k, block_table, softmax_scale,
                                          is_causal, tile_scheduler_metadata, num_splits)


def _checked_fp8_attention_out_result(q, kcache, kv_scale, head_size_v, seqlens_k, block_table, softmax_scale,
                                      is_causal, tile_scheduler_metadata, num_splits, out, softmax_lse, workspace):
    _fp8_traced_checks(q, kcache, kv_scale, head_size_v, seqlens_k, block_table, softmax_scale,
                       tile_scheduler_metadata, num_splits, out=out, softmax_lse=softmax_lse, workspace=workspace)


_module_fakes.register(NAMESPACE, _modules.sm_count_for, attention=_checked_attention_result)
torch.library.register_fake(f"{NAMESPACE}::get_mla_metadata_batch_invariant")(
    lambda seqlens_k, num_heads_per_head_k, num_heads_k: _module_fakes.schedule_result(
        seqlens_k, num_heads_per_head_k, num_heads_k, _modules.sm_count_for(seqlens_k.device)))
torch.library.register_fake(f"{NAMESPACE}::mha_fwd_kvcache_mla_fp8")(_checked_fp8_attention_result)
torch.library.register_fake(f"{NAMESPACE}::mha_fwd_kvcache_mla_fp8_out")(_checked_fp8_attention_out_result)
torch.library.register_fake(f"{NAMESPACE}::mha_fwd_kvcache_mla_out")(_checked_attention_out_result)

ops = getattr(torch.ops, NAMESPACE)
