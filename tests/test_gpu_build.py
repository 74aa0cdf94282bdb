"""GPU build of the sm_90 test kernels (tests/sim_kernels/sm90_kernels.cu),
the same source the simulator tests run: nvcc from the venv's CUDA packages
compiles it for sm_90a, and the machine code must hold the instructions the
seam stands for.

    cp.async            LDGSTS, with LDGDEPBAR / DEPBAR for commit and wait
    fence.proxy.async   FENCE.VIEW.ASYNC.S
    bar.sync/arrive     BAR.SYNC / BAR.ARV
    wgmma.fence / wait  WARPGROUP.ARRIVE / WARPGROUP.DEPBAR
    wgmma.mma_async     HGMMA.64xNx16.F32[.BF16]: B-operand transposition
                        (tnspB) for an MN-major B, a register A for the RS form

ptxas's resource use (registers, spills) is printed, not asserted: run with
-s to see it. One compile serves every test of the module.
"""

import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = REPO_ROOT / "tests" / "sim_kernels" / "sm90_kernels.cu"
PURELIB = pathlib.Path(sysconfig.get_paths()["purelib"])
CUDA_BIN = PURELIB / "nvidia" / "cu13" / "bin"
CUTLASS_INCLUDE = PURELIB / "cutlass_library" / "source" / "include"

NVCC_FLAGS = [
    "-gencode", "arch=compute_90a,code=[sm_90a,compute_90a]",  # PTX kept beside the machine code
    "-std=c++20",
    "--expt-relaxed-constexpr",
    "-O3",
    "-Xptxas", "-v",
]


def nvdisasm_directory():
    """cuobjdump -sass runs nvdisasm, which the toolkit packages put beside nvcc."""
    return CUDA_BIN if (CUDA_BIN / "nvdisasm").exists() else None


def demangle(names):
    if shutil.which("c++filt") is None:
        return {n: n for n in names}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    return dict(zip(names, out.stdout.splitlines()))


def parse_ptxas(log):
    """{mangled entry: {registers, stack, spill_stores, spill_loads}} from -Xptxas -v."""
    entries, current = {}, None
    for line in log.splitlines():
        if m := re.search(r"Compiling entry function '(\S+)' for 'sm_90a'", line):
            current = entries.setdefault(m.group(1), {})
        elif current is not None and (
            m := re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
        ):
            current.update(stack=int(m.group(1)), spill_stores=int(m.group(2)), spill_loads=int(m.group(3)))
        elif current is not None and (m := re.search(r"Used (\d+) registers", line)):
            current["registers"] = int(m.group(1))
    return entries


def parse_sass(listing):
    """{mangled function: [instruction text, ...]} from cuobjdump -sass."""
    functions, current = {}, None
    for line in listing.splitlines():
        if m := re.search(r"Function : (\S+)", line):
            current = functions.setdefault(m.group(1), [])
        elif current is not None and (m := re.match(r"\s*/\*[0-9a-f]{4,}\*/\s+(.*?)\s*;", line)):
            current.append(m.group(1))
    return functions


def parse_ptx(listing):
    """{mangled entry: [instruction text, ...]} from cuobjdump -ptx."""
    functions, current = {}, None
    for line in listing.splitlines():
        if m := re.match(r"\s*\.(?:visible\s+)?\.entry\s+(\S+?)\(", line):
            current = functions.setdefault(m.group(1), [])
        elif current is not None and (m := re.match(r"\s*(@%p\d+\s+)?([a-z][\w.:]*\s*[^;]*);", line)):
            current.append(re.sub(r"\s+", " ", m.group(2)).strip())
    return functions


class GpuBuild:
    def __init__(self, ptxas_log, entries, sass, names, ptx):
        self.ptxas_log, self.entries, self.sass, self.names, self.ptx = ptxas_log, entries, sass, names, ptx

    def kernels(self, pattern):
        """Mangled names of the kernels whose demangled name matches `pattern`."""
        found = [m for m, d in self.names.items() if re.search(pattern, d)]
        assert found, f"no kernel matches {pattern}: {sorted(self.names.values())}"
        return found


def compile_for_sm90a(source, out):
    nvcc, cuobjdump = CUDA_BIN / "nvcc", CUDA_BIN / "cuobjdump"
    assert nvcc.exists() and cuobjdump.exists(), f"the CUDA 13 packages are missing under {CUDA_BIN}"
    compile_command = [
        str(nvcc), *NVCC_FLAGS,
        "-I", str(CUTLASS_INCLUDE), "-I", str(REPO_ROOT / "brisk_mla"),
        "-c", str(source), "-o", str(out),
    ]
    compiled = subprocess.run(compile_command, capture_output=True, text=True, cwd=REPO_ROOT)
    assert compiled.returncode == 0, compiled.stdout + compiled.stderr
    ptxas_log = compiled.stdout + compiled.stderr

    disassembler = nvdisasm_directory()
    assert disassembler is not None, "no nvdisasm for cuobjdump -sass (install nvidia-cuda-nvdisasm)"
    env = {"PATH": f"{disassembler}:/usr/bin:/bin", "NVDISASM_PATH": str(disassembler)}
    dumped = subprocess.run([str(cuobjdump), "-sass", str(out)], capture_output=True, text=True, env=env)
    assert dumped.returncode == 0, dumped.stderr

    ptx_dump = subprocess.run([str(cuobjdump), "-ptx", str(out)], capture_output=True, text=True, env=env)
    assert ptx_dump.returncode == 0, ptx_dump.stderr

    entries = parse_ptxas(ptxas_log)
    sass = parse_sass(dumped.stdout)
    return GpuBuild(ptxas_log, entries, sass, demangle(sorted(set(entries) | set(sass))),
                    parse_ptx(ptx_dump.stdout))


@pytest.fixture(scope="module")
def gpu_build(tmp_path_factory):
    return compile_for_sm90a(SOURCE, tmp_path_factory.mktemp("gpu_build") / "sm90_kernels.o")


@pytest.fixture(scope="module")
def attention_build(tmp_path_factory):
    return compile_for_sm90a(REPO_ROOT / "tests" / "gpu_build" / "attention_instances.cu",
                             tmp_path_factory.mktemp("gpu_build") / "attention_instances.o")


def opcodes(instructions, prefix):
    return [i for i in instructions if re.match(r"(@!?U?P\w+\s+)?" + re.escape(prefix), i)]


def strip_predicate(instruction):
    return re.sub(r"^@!?U?P\w+\s+", "", instruction)


# Every kernel of the source, by demangled name: element type and whether
# its warpgroups fence before the MMA (the no_warpgroup_fence fault is a
# separate instantiation).
KERNELS = [
    r"values_kernel<cutlass::bfloat16_t, true>",
    r"values_kernel<cutlass::bfloat16_t, false>",
    r"values_kernel<cutlass::half_t, true>",
    r"values_kernel<cutlass::half_t, false>",
    r"scores_kernel<cutlass::bfloat16_t, true>",
    r"scores_kernel<cutlass::bfloat16_t, false>",
    r"scores_kernel<cutlass::half_t, true>",
    r"scores_kernel<cutlass::half_t, false>",
    r"tile_round_trip_kernel",
    r"sync_loop_kernel",
]


def test_every_kernel_is_compiled_and_its_resources_reported(gpu_build):
    print()
    print(f"{'kernel':<72} {'registers':>9} {'stack':>6} {'spill st':>8} {'spill ld':>8}")
    for pattern in KERNELS:
        (mangled,) = gpu_build.kernels(re.escape(pattern))
        info = gpu_build.entries[mangled]
        assert set(info) == {"registers", "stack", "spill_stores", "spill_loads"}, info
        assert mangled in gpu_build.sass
        print(f"{gpu_build.names[mangled]:<72.72} {info['registers']:>9} {info['stack']:>6} "
              f"{info['spill_stores']:>8} {info['spill_loads']:>8}")
    assert len(gpu_build.entries) == len(KERNELS)
    for line in gpu_build.ptxas_log.splitlines():
        if "Potential Performance Loss" in line:
            print(re.sub(r"'_Z\S+'", lambda m: "'" + demangle([m.group(0)[1:-1]])[m.group(0)[1:-1]] + "'", line))


@pytest.mark.parametrize("element, suffix", [("bfloat16_t", ".BF16"), ("half_t", "")])
def test_scores_kernel_issues_36_shared_memory_mmas(gpu_build, element, suffix):
    (kernel,) = gpu_build.kernels(re.escape(f"scores_kernel<cutlass::{element}, true>"))
    sass = gpu_build.sass[kernel]
    mmas = [strip_predicate(i) for i in opcodes(sass, "HGMMA.")]
    assert len(mmas) == 36, mmas
    for mma in mmas:
        # m64n64k16, float accumulators, the element type, both operands
        # from descriptors (gdesc), both K-major (no transposition flag).
        opcode = mma.split()[0]
        assert opcode == "HGMMA.64x64x16.F32" + suffix, mma
        assert re.search(r"^\S+ R\d+, gdesc\[UR\d+\], (R\d+|RZ)", mma), mma
        assert "tnsp" not in mma, mma
    for needed in ["LDGSTS.", "LDGDEPBAR", "DEPBAR.LE", "FENCE.VIEW.ASYNC.S", "BAR.SYNC", "BAR.ARV",
                   "WARPGROUP.ARRIVE", "WARPGROUP.DEPBAR.LE"]:
        assert opcodes(sass, needed), f"{needed} missing from {gpu_build.names[kernel]}"
    copies = [strip_predicate(i) for i in opcodes(sass, "LDGSTS.")]
    assert all(c.split()[0].endswith(".128") for c in copies), copies  # 16-byte chunks


@pytest.mark.parametrize("element, suffix", [("bfloat16_t", ".BF16"), ("half_t", "")])
def test_values_kernel_issues_4_register_operand_mmas(gpu_build, element, suffix):
    (kernel,) = gpu_build.kernels(re.escape(f"values_kernel<cutlass::{element}, true>"))
    sass = gpu_build.sass[kernel]
    mmas = [strip_predicate(i) for i in opcodes(sass, "HGMMA.")]
    assert len(mmas) == 4, mmas
    for mma in mmas:
        # m64n256k16 with A in registers and an MN-major (transposed) B.
        assert mma.split()[0] == "HGMMA.64x256x16.F32" + suffix, mma
        assert re.search(r"^\S+ R\d+, R\d+, gdesc\[UR\d+\]\.tnspB", mma), mma
    for needed in ["LDGSTS.", "FENCE.VIEW.ASYNC.S", "BAR.SYNC", "WARPGROUP.ARRIVE", "WARPGROUP.DEPBAR.LE"]:
        assert opcodes(sass, needed), f"{needed} missing from {gpu_build.names[kernel]}"


def test_round_trip_and_sync_kernels_use_no_mma(gpu_build):
    (round_trip,) = gpu_build.kernels("tile_round_trip_kernel")
    (sync_loop,) = gpu_build.kernels("sync_loop_kernel")
    assert opcodes(gpu_build.sass[round_trip], "LDGSTS.")
    assert not opcodes(gpu_build.sass[round_trip], "HGMMA.")
    assert opcodes(gpu_build.sass[sync_loop], "BAR.SYNC")
    assert not opcodes(gpu_build.sass[sync_loop], "HGMMA.")


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-s", "-q"]))


ATTENTION_INSTANCES = [
    f"brisk::brisk_fwd_splitkv_mla_kernel<Brisk_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::{element}, 512>, "
    f"{causal}, brisk::SharedStorageMLA<Brisk_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::{element}, 512> >, "
    f"brisk::{paging}>"
    for paging in ("OnePagePerBlock", "RowGatheredPages") for element in ("bfloat16_t", "half_t")
    for causal in ("false", "true")
]


def test_attention_instances_compile_to_warpgroup_mmas(attention_build):
    print()
    print(f"{'attention instance':<40} {'registers':>9} {'stack':>6} {'spill st':>8} {'spill ld':>8}")
    attention_entries = [m for m in attention_build.entries if "brisk_fwd_splitkv_mla_kernel" in m]
    assert len(attention_entries) == len(ATTENTION_INSTANCES)
    for pattern in ATTENTION_INSTANCES:
        (kernel,) = attention_build.kernels(re.escape(pattern).replace(r"\ >", r"\ ?>"))
        info = attention_build.entries[kernel]
        element = "bf16" if "bfloat16" in pattern else "fp16"
        element += " any-page" if "RowGatheredPages" in pattern else ""
        print(f"{element + (' causal' if ', true,' in pattern else ''):<40} {info['registers']:>9} "
              f"{info['stack']:>6} {info['spill_stores']:>8} {info['spill_loads']:>8}")
        sass = [strip_predicate(i) for i in attention_build.sass[kernel]]
        suffix = ".BF16" if "bfloat16" in pattern else ""
        scores = [i for i in sass if i.startswith(f"HGMMA.64x64x16.F32{suffix} ")]
        values = [i for i in sass if i.startswith(f"HGMMA.64x256x16.F32{suffix} ")]
        assert len(scores) >= 36 and len(values) >= 4, (len(scores), len(values))
        assert all("tnspB" in i for i in values)
        assert opcodes(attention_build.sass[kernel], "LDGSTS")
    for line in attention_build.ptxas_log.splitlines():
        if "Potential Performance Loss" in line:
            print(line)


@pytest.fixture(scope="module")
def fp8_attention_build(tmp_path_factory):
    return compile_for_sm90a(REPO_ROOT / "tests" / "gpu_build" / "fp8_attention_instances.cu",
                             tmp_path_factory.mktemp("gpu_build") / "fp8_attention_instances.o")


def test_fp8_cache_instances_fit_the_register_file(fp8_attention_build):
    """The eight FP8-cache instances: at most 255 registers with no spill and
    no stack (the staged codes of a block live in registers), the score and
    value products as warpgroup MMAs, and the e4m3 pairs converted by the
    hardware's unpacking conversion."""
    build = fp8_attention_build
    print()
    print(f"{'fp8-cache attention instance':<40} {'registers':>9} {'stack':>6} {'spill st':>8} {'spill ld':>8}")
    entries = [m for m in build.entries if "brisk_fwd_splitkv_mla_fp8_kernel" in m]
    assert len(entries) == 8
    for kernel in entries:
        name = build.names[kernel]
        info = build.entries[kernel]
        label = (("bf16" if "bfloat16" in name else "fp16") + (" causal" if ", true," in name else "")
                 + (" gathered" if "RowGathered" in name else ""))
        print(f"{label:<40} {info['registers']:>9} {info['stack']:>6} {info['spill_stores']:>8} "
              f"{info['spill_loads']:>8}")
        assert info["registers"] <= 255 and info["stack"] == 0, info
        assert info["spill_stores"] == 0 and info["spill_loads"] == 0, info
        sass = [strip_predicate(i) for i in build.sass[kernel]]
        suffix = ".BF16" if "bfloat16" in name else ""
        assert len([i for i in sass if i.startswith(f"HGMMA.64x64x16.F32{suffix} ")]) >= 36
        assert len([i for i in sass if i.startswith(f"HGMMA.64x256x16.F32{suffix} ")]) >= 4
        assert any(i.startswith("F2FP") and "E4M3" in i for i in sass), "cvt.rn.f16x2.e4m3x2"
        # The 16-bit kernel's barriers, in the same forms (the walk and the score side are shared).
        assert ptx_barriers(build.ptx[kernel]) == ATTENTION_PTX_BARRIERS
        found = {}
        for i in sass:
            if i.startswith("BAR."):
                found[i] = found.get(i, 0) + 1
        assert found == ATTENTION_SASS_BARRIERS, found


COMBINE_INSTANCES = [
    # The combine waits for the attention grid as its programmatic dependent.
    f"brisk::brisk_fwd_splitkv_mla_combine_kernel<cutlass::{element}, float, long, 512, {splits}, brisk::AfterPrimaryGrid>"
    for element in ("bfloat16_t", "half_t") for splits in (32, 64, 96, 128, 160)
]


def test_combine_instances_compile(attention_build):
    print()
    print(f"{'combine instance':<40} {'registers':>9} {'stack':>6} {'spill st':>8} {'spill ld':>8}")
    for pattern in COMBINE_INSTANCES:
        (kernel,) = attention_build.kernels(re.escape(pattern))
        info = attention_build.entries[kernel]
        label = pattern.split("<", 1)[1].rstrip(">")
        print(f"{label:<40} {info['registers']:>9} {info['stack']:>6} {info['spill_stores']:>8} "
              f"{info['spill_loads']:>8}")
        assert opcodes(attention_build.sass[kernel], "SHFL.BFLY"), "warp 0 merges with butterfly shuffles"


# Barrier forms of the attention kernel. __syncthreads is bar.sync 0, the
# .aligned form: every thread of the CTA must execute that same
# instruction, which holds where both warpgroups run the same code (between
# sequences, the epilogue's three: its first also collects the loaders' index-fault votes). At the start of every key block the two
# roles reach barrier 0 from their own loops: those two sites are the plain
# barrier.sync 0. Barriers 7 and 8 pair bar.arrive in warpgroup 0 with
# bar.sync in warpgroup 1, whole warps each. In the machine code ptxas gives
# both barrier-0 forms the same instruction.
ATTENTION_PTX_BARRIERS = {
    "bar.sync 0": 4, "barrier.sync 0": 2,
    "bar.arrive 7": 1, "bar.sync 7": 1, "bar.arrive 8": 1, "bar.sync 8": 1,
}  # fmt: skip
ATTENTION_SASS_BARRIERS = {
    "BAR.SYNC.DEFER_BLOCKING 0x0": 6,
    "BAR.ARV 0x7, 0x100": 1, "BAR.SYNC.DEFER_BLOCKING 0x7, 0x100": 1,
    "BAR.ARV 0x8, 0x100": 1, "BAR.SYNC.DEFER_BLOCKING 0x8, 0x100": 1,
}  # fmt: skip


def ptx_barriers(instructions):
    """Barrier instructions by form and barrier id (registers holding 7 and 8
    are named by the constants the kernel moves into them)."""
    constants = {}
    for i in instructions:
        if m := re.fullmatch(r"mov\.u32 (%r\d+), (\d+)", i):
            constants[m.group(1)] = m.group(2)
    found = {}
    for i in instructions:
        if m := re.fullmatch(r"(bar\.sync|bar\.arrive|barrier\.sync|barrier\.arrive) (%r\d+|\d+)(, .*)?", i):
            key = f"{m.group(1)} {constants.get(m.group(2), m.group(2))}"
            found[key] = found.get(key, 0) + 1
    return found


def test_attention_barriers_take_the_form_their_sites_allow(attention_build):
    for pattern in ATTENTION_INSTANCES:
        (kernel,) = attention_build.kernels(re.escape(pattern).replace(r"\ >", r"\ ?>"))
        assert ptx_barriers(attention_build.ptx[kernel]) == ATTENTION_PTX_BARRIERS
        sass = [strip_predicate(i) for i in attention_build.sass[kernel]]
        found = {}
        for i in sass:
            if i.startswith("BAR."):
                found[i] = found.get(i, 0) + 1
        assert found == ATTENTION_SASS_BARRIERS, found


# ---------------------------------------------------------------------------
# The bulk-copy test kernels (tests/sim_kernels/tma_kernels.cu), the source
# tests/test_sm90_bulk_copy.py runs on the simulator: the seam's mbarrier,
# tensor-copy and bulk-store names must become the instructions they stand for.
#
#   mbarrier.init / arrive.expect_tx   SYNCS.EXCH.64 / SYNCS.ARRIVE.TRANS64
#   mbarrier.try_wait.parity           SYNCS.PHASECHK.TRANS64.TRYWAIT
#   cp.async.bulk.tensor.2d / .3d      UTMALDG.2D / UTMALDG.3D
#   cp.async.bulk shared -> global     UBLKCP.G.S, committed by UTMACMDFLUSH
#   wgmma of TMA-loaded tiles          HGMMA after the phase check, no fence between


@pytest.fixture(scope="module")
def bulk_copy_build(tmp_path_factory):
    return compile_for_sm90a(REPO_ROOT / "tests" / "sim_kernels" / "tma_kernels.cu",
                             tmp_path_factory.mktemp("gpu_build") / "tma_kernels.o")


BULK_COPY_KERNELS = [
    # kernel, SASS opcodes, PTX instruction prefixes
    ("tile_load_kernel",
     ["SYNCS.EXCH.64", "SYNCS.ARRIVE.TRANS64", "SYNCS.PHASECHK.TRANS64.TRYWAIT", "UTMALDG.2D", "UTMALDG.3D"],
     ["mbarrier.init.shared::cta.b64", "mbarrier.arrive.expect_tx.shared::cta.b64",
      "mbarrier.try_wait.parity.shared::cta.b64",
      "cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes",
      "cp.async.bulk.tensor.3d.shared::cluster.global.mbarrier::complete_tx::bytes"]),
    ("bulk_store_kernel",
     ["UBLKCP.G.S", "UTMACMDFLUSH", "FENCE.VIEW.ASYNC.S", "DEPBAR.LE"],
     ["cp.async.bulk.global.shared::cta.bulk_group", "cp.async.bulk.commit_group",
      "cp.async.bulk.wait_group.read 0", "cp.async.bulk.wait_group 0", "fence.proxy.async.shared::cta"]),
    ("tma_scores_kernel",
     ["UTMALDG.2D", "SYNCS.PHASECHK.TRANS64.TRYWAIT", "HGMMA.64x64x16.F32.BF16", "WARPGROUP.ARRIVE"],
     ["cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes", "wgmma.mma_async"]),
]


def assert_seam_instructions(build, kernel, sass_opcodes, ptx_prefixes):
    """`kernel` (namespace::name) compiled without spills, with these SASS
    opcodes and PTX instructions."""
    (mangled,) = build.kernels(re.escape(kernel))
    info = build.entries[mangled]
    print(f"\n{kernel}: {info['registers']} registers, {info['spill_stores']} bytes spill stores")
    assert info["spill_stores"] == 0 and info["spill_loads"] == 0, info
    for opcode in sass_opcodes:
        assert opcodes(build.sass[mangled], opcode), f"{opcode} missing from {kernel}"
    for prefix in ptx_prefixes:
        assert any(i.startswith(prefix) for i in build.ptx[mangled]), f"{prefix} missing from {kernel}"
    return build.sass[mangled]


@pytest.mark.parametrize("kernel, sass_opcodes, ptx_prefixes", BULK_COPY_KERNELS,
                         ids=[k[0] for k in BULK_COPY_KERNELS])
def test_bulk_copy_seam_compiles_to_its_instructions(bulk_copy_build, kernel, sass_opcodes, ptx_prefixes):
    assert_seam_instructions(bulk_copy_build, f"tma_test_kernels::{kernel}", sass_opcodes, ptx_prefixes)


# The cluster test kernels (tests/sim_kernels/cluster_kernels.cu, run by
# tests/test_sm90_clusters.py on the simulator):
#
#   %cluster_ctarank                   S2R / S2UR of SR_CgaCtaId
#   barrier.cluster.arrive / .wait     UCGABAR_ARV / UCGABAR_WAIT
#   .multicast::cluster tensor copy    UTMALDG.2D.MULTICAST


@pytest.fixture(scope="module")
def cluster_build(tmp_path_factory):
    return compile_for_sm90a(REPO_ROOT / "tests" / "sim_kernels" / "cluster_kernels.cu",
                             tmp_path_factory.mktemp("gpu_build") / "cluster_kernels.o")


CLUSTER_KERNELS = [
    ("multicast_tile_kernel", ["UCGABAR_ARV", "UCGABAR_WAIT", "UTMALDG.2D.MULTICAST"],
     ["barrier.cluster.arrive.aligned", "barrier.cluster.wait.aligned",
      "cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes.multicast::cluster"]),
    ("exchange_kernel", ["UCGABAR_ARV", "UCGABAR_WAIT"],
     ["mapa.shared::cluster.u32", "ld.shared::cluster.u32", "st.shared::cluster.u32"]),
]


@pytest.mark.parametrize("kernel, sass_opcodes, ptx_prefixes", CLUSTER_KERNELS, ids=[k[0] for k in CLUSTER_KERNELS])
def test_cluster_seam_compiles_to_its_instructions(cluster_build, kernel, sass_opcodes, ptx_prefixes):
    sass = assert_seam_instructions(cluster_build, f"cluster_test_kernels::{kernel}", sass_opcodes, ptx_prefixes)
    assert any("SR_CgaCtaId" in i for i in sass), f"no %cluster_ctarank read in {kernel}"


# The register-reallocation test kernel (tests/sim_kernels/register_kernels.cu,
# run by tests/test_sm90_register_budget.py on the simulator): ptxas's verdict.
# A 384-thread kernel bounded to one block per SM gets the simulator's launch
# count, 65536 / 384 rounded down to 8 = 168 registers, with no spills; .dec
# and .inc become the CTA-pool reallocations (counts in hex).


@pytest.fixture(scope="module")
def register_build(tmp_path_factory):
    return compile_for_sm90a(REPO_ROOT / "tests" / "sim_kernels" / "register_kernels.cu",
                             tmp_path_factory.mktemp("gpu_build") / "register_kernels.o")


def test_register_reallocation_keeps_the_launch_count_without_spills(register_build):
    (mangled,) = register_build.kernels(re.escape("register_test_kernels::reallocation_kernel<0>"))
    info = register_build.entries[mangled]
    print(f"\nreallocation_kernel<0>: {info['registers']} registers, {info['spill_stores']} bytes spill stores")
    assert info["registers"] == 168 and info["spill_stores"] == 0 and info["spill_loads"] == 0, info
    sass = register_build.sass[mangled]
    assert opcodes(sass, "USETMAXREG.DEALLOC.CTAPOOL 0x28"), sass  # .dec 40
    assert any(re.match(r"USETMAXREG\.TRY_ALLOC\.CTAPOOL \w+, 0xe8", strip_predicate(i)) for i in sass), sass  # .inc 232


# The programmatic-dependent-launch test kernels
# (tests/sim_kernels/dependent_launch_kernels.cu, run by
# tests/test_sm90_dependent_launch.py on the simulator):
#
#   griddepcontrol.launch_dependents   PREEXIT
#   griddepcontrol.wait                ACQBULK


@pytest.fixture(scope="module")
def dependent_launch_build(tmp_path_factory):
    return compile_for_sm90a(REPO_ROOT / "tests" / "sim_kernels" / "dependent_launch_kernels.cu",
                             tmp_path_factory.mktemp("gpu_build") / "dependent_launch_kernels.o")


DEPENDENT_LAUNCH_KERNELS = [
    ("primary_kernel", ["PREEXIT"], ["griddepcontrol.launch_dependents"]),
    ("dependent_kernel", ["ACQBULK", "LDGSTS"], ["griddepcontrol.wait"]),
    ("probe_kernel", ["ACQBULK"], ["griddepcontrol.wait"]),
]


@pytest.mark.parametrize("kernel, sass_opcodes, ptx_prefixes", DEPENDENT_LAUNCH_KERNELS,
                         ids=[k[0] for k in DEPENDENT_LAUNCH_KERNELS])
def test_dependent_launch_seam_compiles_to_its_instructions(dependent_launch_build, kernel, sass_opcodes,
                                                            ptx_prefixes):
    assert_seam_instructions(dependent_launch_build, f"dependent_launch_test_kernels::{kernel}", sass_opcodes,
                             ptx_prefixes)


def test_a_kernel_without_griddepcontrol_has_neither_instruction(dependent_launch_build):
    # The instructions come from the seam, not from the launch or the compiler.
    (mangled,) = dependent_launch_build.kernels(re.escape("dependent_launch_test_kernels::unrelated_kernel"))
    sass = dependent_launch_build.sass[mangled]
    assert not opcodes(sass, "PREEXIT") and not opcodes(sass, "ACQBULK"), sass
