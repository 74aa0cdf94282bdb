"""The kernel report's readers of cuobjdump and nvdisasm output, checked on a
kernel compiled here whose counts are known from its source, its occupancy
arithmetic against the CUDA guide's sm_90 limits, and the properties of the
built GPU module the tuning keeps (skipped without the toolkit or module)."""

import pathlib
import re
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "benchmarks"))

import kernel_report  # noqa: E402

TOOLKIT = kernel_report.find_toolkit_bin()
needs_toolkit = pytest.mark.skipif(TOOLKIT is None, reason="no CUDA toolkit (nvcc, cuobjdump, nvdisasm) here")

# Two warpgroups, each with its own loop, as in the attention kernel: the
# branch on the warpgroup index is uniform per warp. Per iteration, the
# loader issues one cp.async and one named barrier; the other side two
# exponentials (inline ex2: one MUFU each), three shuffles, one shared
# store, one named barrier and one shared load.
PROBE = r"""
__global__ void __launch_bounds__(256) probe(float* out, const float* in, int n) {
  __shared__ float tile[256];
  const int t = threadIdx.x;
  float acc = in[t];
  if (t / 128 == 1) {
    const unsigned dst = static_cast<unsigned>(__cvta_generic_to_shared(&tile[4 * (t % 32)]));
#pragma unroll 1
    for (int i = 0; i < n; ++i) {
      asm volatile("cp.async.cg.shared.global [%0], [%1], 16;\n" ::"r"(dst), "l"(in + 4 * i) : "memory");
      asm volatile("cp.async.wait_all;\n" ::: "memory");
      asm volatile("bar.sync 1, 128;\n" ::: "memory");
      acc += tile[t % 128];
    }
  } else {
#pragma unroll 1
    for (int i = 0; i < n; ++i) {
      asm volatile("ex2.approx.ftz.f32 %0, %0;\n" : "+f"(acc));
      asm volatile("ex2.approx.ftz.f32 %0, %0;\n" : "+f"(acc));
      acc += __shfl_xor_sync(0xffffffffu, acc, 1);
      acc += __shfl_xor_sync(0xffffffffu, acc, 2);
      acc += __shfl_xor_sync(0xffffffffu, acc, 4);
      tile[t] = acc;
      asm volatile("bar.sync 2, 128;\n" ::: "memory");
      acc += tile[(t + 1) % 128];
    }
  }
  out[t] = acc;
}
"""
PROBE_SYMBOL = "_Z5probePfPKfi"
PROBE_ROLES = {
    "loader": lambda loop: kernel_report.contains(loop, "LDGSTS"),
    "exponentials": lambda loop: kernel_report.contains(loop, "MUFU") and not kernel_report.contains(loop, "LDGSTS"),
}
# (role, class, count per iteration)
PROBE_COUNTS = [
    ("loader", "LDGSTS", 1), ("loader", "BAR", 1), ("loader", "MUFU", 0), ("loader", "LDS", 1),
    ("loader", "shuffle/vote", 0),
    ("exponentials", "MUFU", 2), ("exponentials", "shuffle/vote", 3), ("exponentials", "BAR", 1),
    ("exponentials", "STS", 1), ("exponentials", "LDS", 1), ("exponentials", "LDGSTS", 0),
]


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    """(resource usage, nv.info, sass, ptxas -v text) of the probe compiled for sm_90."""
    directory = tmp_path_factory.mktemp("probe")
    source, cubin = directory / "probe.cu", directory / "probe.cubin"
    source.write_text(PROBE)
    compiled = subprocess.run([str(pathlib.Path(TOOLKIT) / "nvcc"), "-cubin", "-arch=sm_90", "-O3", "-Xptxas", "-v",
                               str(source), "-o", str(cubin)], capture_output=True, text=True, check=True)
    usage, info, sass, arch = kernel_report.analyse_cubin(TOOLKIT, cubin)
    return usage[PROBE_SYMBOL], info[PROBE_SYMBOL], sass[PROBE_SYMBOL], compiled.stderr + compiled.stdout, arch


@needs_toolkit
def test_probe_resources_match_ptxas(probe):
    """The figures read back from the cubin are those ptxas reported when it
    built it; SHARED adds the 1 KB sm_90 reserves per block."""
    usage, info, _, ptxas, _ = probe
    registers = int(re.search(r"Used (\d+) registers", ptxas).group(1))
    barriers = int(re.search(r"used (\d+) barriers", ptxas).group(1))
    smem = int(re.search(r"(\d+) bytes smem", ptxas).group(1))
    stack = int(re.search(r"(\d+) bytes stack frame", ptxas).group(1))
    assert usage["registers"] == registers
    assert usage["stack"] == stack
    assert usage["shared"] == smem + 1024 and smem == 256 * 4
    assert info["barriers"] == barriers == 3  # ids 0 (implicit), 1 and 2
    assert info["max_threads"] == 256


@needs_toolkit
def test_probe_loops_found_per_role(probe):
    _, _, (instructions, labels), _, _ = probe
    loops = kernel_report.find_loops(instructions, labels)
    innermost = [loop for loop in loops
                 if not any(o is not loop and loop.first <= o.first and o.last <= loop.last for o in loops)]
    assert len(innermost) == 2, "one loop per warpgroup, no false loop at join points or the padding"
    roles = kernel_report.role_loops(loops, PROBE_ROLES)
    assert set(roles) == {"loader", "exponentials"}
    assert roles["loader"] is not roles["exponentials"]
    for loop in roles.values():
        assert loop.body[-1].base == "BRA" and loop.body[-1].target in labels
        assert labels[loop.body[-1].target] == loop.body[0].offset


@needs_toolkit
@pytest.mark.parametrize("role, klass, count", PROBE_COUNTS, ids=[f"{r}-{c}" for r, c, _ in PROBE_COUNTS])
def test_probe_instruction_mix(probe, role, klass, count):
    _, _, (instructions, labels), _, _ = probe
    loop = kernel_report.role_loops(kernel_report.find_loops(instructions, labels), PROBE_ROLES)[role]
    mix = kernel_report.instruction_mix(loop.body)
    assert mix[klass] == count, {k: v for k, v in mix.items() if v}
    assert sum(mix.values()) == loop.static_count


# (opcode, class): the classes the loop table reports.
OPCODES = [
    ("HGMMA.64x64x16.F32.BF16", "HGMMA"), ("LDGSTS.E.BYPASS.LTC128B.128", "LDGSTS"),
    ("BAR.SYNC.DEFER_BLOCKING", "BAR"), ("BAR.ARV", "BAR"), ("MUFU.EX2", "MUFU"), ("FFMA", "FFMA"),
    ("FMUL", "FMUL"), ("LDS.64", "LDS"), ("STS.128", "STS"), ("IMAD.WIDE.U32", "integer"), ("LOP3.LUT", "integer"),
    ("UIADD3", "uniform"), ("R2UR", "uniform"), ("WARPGROUP.DEPBAR.LE", "wait/fence"), ("SHFL.BFLY", "shuffle/vote"),
    ("F2FP.BF16.F32.PACK_AB", "conversion"), ("LDL", "local"), ("BRA", "control"), ("FSEL", "other fp32"),
]


@pytest.mark.parametrize("opcode, klass", OPCODES, ids=[o for o, _ in OPCODES])
def test_instruction_classes(opcode, klass):
    assert kernel_report.instruction_class(opcode) == klass


# (registers, threads, shared bytes per block, blocks per SM, limiter), from
# the limits: 65536 registers (allocated per warp in units of 256), 2048
# threads, 32 blocks, 228 KB shared per SM and 227 KB per block (its own:
# the 1 KB system reserve comes on top, out of the SM's 228 KB).
OCCUPANCY = [
    (247, 256, 1024 + 230400, 1, "registers"),  # 7936 registers per warp: 8 warps
    (32, 256, 1024 + 227 * 1024, 1, "shared memory"),  # the opt-in limit and the reserve: the SM's 228 KB
    (112, 128, 2048, 4, "registers"),           # 3584 per warp: 18 warps, 4 blocks of 4
    (64, 128, 2048, 8, "registers"),
    (32, 128, 2048, 16, "threads"),
    (16, 32, 0, 32, "blocks"),
    (40, 32, 33792, 6, "shared memory"),        # 233472 // 33792
    (32, 256, 1024 + 227 * 1024 + 1, 0, "shared memory"),  # over the per-block limit
    (255, 1024, 0, 0, "registers"),             # 8192 per warp: 8 warps < 32
]


@pytest.mark.parametrize("registers, threads, shared, blocks, limiter", OCCUPANCY)
def test_occupancy(registers, threads, shared, blocks, limiter):
    result = kernel_report.occupancy(registers, threads, shared)
    assert (result["blocks"], result["limiter"]) == (blocks, limiter)
    assert result["occupancy"] == blocks * (threads // 32) / 64


# ---------------------------------------------------------------------------
# The built GPU module

MODULE = kernel_report.find_module()
needs_module = pytest.mark.skipif(TOOLKIT is None or MODULE is None,
                                  reason="needs the CUDA toolkit and the built GPU module")


@pytest.fixture(scope="module")
def module_report():
    return kernel_report.kernel_rows(TOOLKIT, MODULE)


@needs_module
def test_every_instance_reported(module_report):
    rows, _ = module_report
    names = [r["kernel"] for r in rows]
    attention = [n for n in names if n.startswith("attention")]
    combine = [n for n in names if n.startswith("combine")]
    dense = [f"attention{cache} {e} {c}{p}" for cache in ("", " fp8-cache") for e in ("bf16", "fp16")
             for c in ("causal", "non-causal") for p in ("", " any-page")]
    tile_scaled = [f"attention tile-scaled {e} {c}" for e in ("bf16", "fp16") for c in ("causal", "non-causal")]
    sparse = [f"attention sparse{cache} {e}" for cache in ("", " fp8-cache", " tile-scaled") for e in ("bf16", "fp16")]
    pipelined = [f"attention pipelined {e} {c}" for e in ("bf16", "fp16") for c in ("causal", "non-causal")]
    assert sorted(attention) == sorted(dense + tile_scaled + sparse + pipelined)
    assert sorted(combine) == sorted(f"combine {e} splits<={s}" for e in ("bf16", "fp16") for s in (32, 64, 96, 128, 160))
    assert "get_mla_metadata_kernel" in names


@needs_module
def test_attention_instances_spill_nothing(module_report):
    """Every attention instance keeps its values in registers: no spill
    store or reload, no stack frame, one CTA per SM (its shared storage)."""
    rows, _ = module_report
    attention = [r for r in rows if r["kernel"].startswith("attention")]
    assert attention
    for row in attention:
        assert (row["spill_loads_LDL"], row["local_stores_STL"], row["stack"]) == (0, 0, 0), row
        assert row["blocks_per_sm"] == 1 and row["registers"] <= 255, row


@needs_module
def test_combine_within_its_register_budget(module_report):
    """At most 64 registers, no spill reloads, stack only for the assertion's print."""
    rows, _ = module_report
    for row in (r for r in rows if r["kernel"].startswith("combine")):
        assert row["registers"] <= 64, row
        assert row["spill_loads_LDL"] == 0, row
        assert row["stack"] <= 24, row
        assert row["blocks_per_sm"] >= 8, row


@needs_module
def test_attention_loops_hold_the_design(module_report):
    """Per key block, warpgroup 0 issues 36 score MMA steps (576 / 16) and 4
    value steps and no copy; warpgroup 1 issues 36 cp.async (4 rows x 9
    slabs per thread) and 4 value steps; the 128 rescale multiplies are not
    moved in front of the arrive that releases warpgroup 1. Over an FP8
    cache warpgroup 1 issues no cp.async but 36 global loads of 8 codes and 36
    16-byte shared stores (and the scales' one), and converts 8 codes per
    chunk: 4 pair conversions into f16, and for bf16 queries 8 widenings to
    f32 and 4 pair narrowings on top. The sparse loaders are the same with
    the block's mask on top: 4 more shared stores (one per row pass) over an
    FP8 cache; over a 16-bit one the skipped rows' zero stores are a branch.
    Over tile-scaled rows warpgroup 1 issues 4 cp.async (the rotary chunk of
    each row pass) and 32 loads of 8 codes, converts them as the FP8 loader
    does with a float32 scale multiply per code (256 FMUL beside the 128
    rescales) after 16 scale shuffles, and stores 32 chunks and the unread
    rows' 4 zero rotary chunks; float16 queries convert the 4 rotary chunks
    in place on top (4 shared loads, 4 stores, 4 pair narrowings each). The
    sparse walk over tile-scaled rows passes the scales through shared
    memory instead of shuffles: 4 more cp.async (a row's 16 scale bytes, one
    per row pass), their 4 zero stores for unread rows, one 16-byte scale
    load per row pass, no shuffle and no scale load from global memory."""
    _, loops = module_report
    loops = [row for row in loops if " pipelined" not in row["kernel"]]  # test_pipelined_loops_hold_the_design
    assert len(loops) == 52
    for row in loops:
        fp8 = "fp8-cache" in row["kernel"]
        tile_scaled = "tile-scaled" in row["kernel"]
        fp16 = "fp16" in row["kernel"]
        mask_stores = 4 if "sparse" in row["kernel"] else 0
        if row["role"].startswith("warpgroup 0"):
            assert (row["HGMMA"], row["LDGSTS"]) == (40, 0), row
            assert row["fmul_before_arrive"] < 128 + 64 * fp8, row  # over FP8 also p_j * scale_j
        elif tile_scaled:
            copied = 4 if "sparse" in row["kernel"] else 0  # the scale buffer's copies, zero stores, loads
            assert (row["HGMMA"], row["LDGSTS"], row["shuffle/vote"]) == (4, 4 + copied, 16 - 4 * copied), row
            assert row["STS"] == 36 + 4 * fp16 + mask_stores + copied, row
            assert row["LDS"] == 9 + 4 * fp16 + copied, row
            assert row["global"] >= 33 - bool(copied) and row["FMUL"] == 128 + 256, row
            assert row["conversion"] == 32 * 16 + 16 * fp16, row
        elif not fp8:
            assert (row["HGMMA"], row["LDGSTS"]) == (4, 36), row
        else:
            assert (row["HGMMA"], row["LDGSTS"], row["STS"]) == (4, 0, 37 + mask_stores), row
            assert row["global"] >= 36, row
            assert row["conversion"] == 36 * (16 if "bf16" in row["kernel"] else 4), row


# The pipelined kernel's roles, per key block: the producer's one thread
# issues the nine boxes of the key tile and no MMA or cp.async; the score
# warpgroup 36 score MMA steps and its 4 value steps, and copies nothing; the
# value warpgroup its 4 value steps, no exponential and no copy.
PIPELINED_LOOPS = {
    "producer (key boxes by TMA)": {"TMA": 9, "HGMMA": 0, "LDGSTS": 0},
    "scores (softmax, P V 0..255)": {"HGMMA": 40, "TMA": 0, "LDGSTS": 0},
    "values (P V 256..511)": {"HGMMA": 4, "TMA": 0, "LDGSTS": 0, "MUFU": 0},
}


@needs_module
def test_pipelined_loops_hold_the_design(module_report):
    rows, loops = module_report
    kernels = [r for r in rows if " pipelined" in r["kernel"]]
    assert len(kernels) == 4
    for row in kernels:  # three warpgroups, one CTA per SM, nothing spilled
        assert (row["threads"], row["blocks_per_sm"], row["spill_loads_LDL"]) == (384, 1, 0), row
        mine = {r["role"]: r for r in loops if r["kernel"] == row["kernel"]}
        assert set(mine) == set(PIPELINED_LOOPS), row["kernel"]
        for role, expected in PIPELINED_LOOPS.items():
            assert {k: mine[role][k] for k in expected} == expected, (row["kernel"], role)


@needs_module
def test_any_page_instances_cost_no_more_than_the_64_key_ones(module_report):
    """The row-gathering instances take no more registers, stack or shared
    memory than the 64-key instance of the same element type and causality,
    and reload nothing spilled."""
    rows, _ = module_report
    by_label = {r["kernel"]: r for r in rows}
    gathered = [r for r in rows if r["kernel"].endswith(" any-page") and "fp8-cache" not in r["kernel"]]
    assert len(gathered) == 4
    for row in gathered:
        whole_pages = by_label[row["kernel"].removesuffix(" any-page")]
        for field in ("registers", "stack", "static_shared", "dynamic_shared", "local"):
            assert row[field] <= whole_pages[field], (field, row, whole_pages)
        assert row["spill_loads_LDL"] == 0 and row["barriers"] == whole_pages["barriers"], row


@needs_module
def test_listings_written_per_kernel(tmp_path):
    kernel_report.kernel_rows(TOOLKIT, MODULE, sass_dir=tmp_path)
    listing = (tmp_path / "attention_bf16_causal_any-page.sass").read_text().splitlines()
    assert sum(line.startswith("HGMMA") for line in listing) > 0 and all(line for line in listing)


def test_compare_names_the_classes_a_listing_gained_or_lost(tmp_path):
    before, after = tmp_path / "before", tmp_path / "after"
    before.mkdir(), after.mkdir()
    (before / "k.sass").write_text("LDGSTS.E.128 [R1], desc[UR4][R2.64]\nIADD3 R1, R2, R3, RZ\n")
    (after / "k.sass").write_text("LDGSTS.E.128 [R1], desc[UR4][R2.64]\nIADD3 R1, R2, R3, RZ\n"
                                  "ISETP.GE.U32.AND P0, PT, R1, R2, PT\n@P0 SEL R4, R5, R6, P0\n@!PT LDS RZ, [RZ]\n")
    (after / "only-after.sass").write_text("EXIT\n")
    (same,) = [r for r in kernel_report.compare_rows(before, before) if r["kernel"] == "k"]
    assert same["changed classes"] == "none"
    (row,) = kernel_report.compare_rows(before, after)
    assert (row["kernel"], row["before"], row["after"]) == ("k", 2, 5)
    assert row["changed classes"] == "control +1, integer +2"


# ---------------------------------------------------------------------------
# Whatever the tools print, the readers return what they recognise and never fail.

from hypothesis import given, settings, strategies as st  # noqa: E402

OPS = ["BRA", "@P0 BRA", "@!P1 BRA", "BRA.DIV UR4,", "EXIT", "@P0 EXIT", "FFMA R1, R2, R3, R4", "MUFU.EX2 R0, R1",
       "HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], R24", "LDGSTS.E.128 [R1], desc[UR4][R2.64]", "BAR.SYNC 0x0"]


@st.composite
def sass_listings(draw):
    """A function of random instructions and labels, branches to any label."""
    n = draw(st.integers(1, 40))
    labels = sorted(draw(st.sets(st.integers(0, n - 1), max_size=6)))
    lines = ["\t.section\t.text.fn,\"ax\",@progbits"]
    for i in range(n):
        if i in labels:
            lines.append(f".L_x_{i}:")
        op = draw(st.sampled_from(OPS))
        if "BRA" in op:
            target = draw(st.sampled_from(labels)) if labels else 0
            op = f"{op} `(.L_x_{target})"
        lines.append(f"        /*{16 * i:04x}*/                   {op} ;")
    return "\n".join(lines)


@settings(max_examples=200, deadline=None)
@given(sass_listings())
def test_loops_of_any_listing(text):
    instructions, labels = kernel_report.parse_sass(text)["fn"]
    for loop in kernel_report.find_loops(instructions, labels):
        last = loop.body[-1]
        assert last.base == "BRA" and labels[last.target] == loop.body[0].offset <= last.offset
        assert 0 <= loop.conditional < loop.static_count
        mix = kernel_report.instruction_mix(loop.body)
        assert sum(mix.values()) == loop.static_count


@settings(max_examples=200, deadline=None)
@given(st.text())
def test_readers_take_any_text(text):
    assert isinstance(kernel_report.parse_resource_usage(text), dict)
    assert isinstance(kernel_report.parse_nv_info(text), dict)
    assert isinstance(kernel_report.parse_sass(text), dict)


# ---------------------------------------------------------------------------
# The issue-order model over the loop listings

import issue_model  # noqa: E402


def listing(*lines):
    """Instructions from (opcode, operands[, predicate]) tuples, 16 bytes apart."""
    return [kernel_report.Instruction(16 * i, line[2] if len(line) > 2 else "", line[0], line[1])
            for i, line in enumerate(lines)]


# (listing, issue cycles, cycle of the last result): in-order issue, one a
# cycle; a read waits for its producer's latency (4 for FFMA and integer, 18
# for MUFU); a pipe is held 32 / lanes cycles (FFMA 1, integer 2, MUFU 8).
WALKS = {
    "dependent FFMAs wait out the latency": (
        listing(("FFMA", "R1, R0, R0, R0"), ("FFMA", "R2, R1, R1, R1")), [0, 4], 8),
    "independent FFMAs issue back to back": (
        listing(("FFMA", "R1, R0, R0, R0"), ("FFMA", "R2, R0, R0, R0"), ("FMUL", "R3, R0, R0")), [0, 1, 2], 6),
    "integer ops hold their pipe two cycles": (
        listing(("IADD3", "R1, R0, 0x1, RZ"), ("LOP3.LUT", "R2, R0, 0x6, RZ, 0xc0, !PT")), [0, 2], 6),
    "exponentials hold the SFU eight cycles": (
        listing(("MUFU.EX2", "R1, R0"), ("MUFU.EX2", "R2, R0"), ("FADD", "R3, R1, R2")), [0, 8, 26], 30),
    "a predicate is a dependency": (
        listing(("FSETP.GEU.AND", "P5, PT, R152, -126, PT"), ("FMUL", "R152, R152, 0.5", "@!P5")), [0, 4], 8),
    "a shared load's result waits for its latency": (
        listing(("LDS.64", "R4, [R16+UR10]"), ("FADD", "R6, R5, R5")), [0, 30], 34),
    # the store's own completion counts: the arrive after it publishes it
    "a store reads the pair it writes": (
        listing(("FFMA", "R15, R0, R0, R0"), ("STS.64", "[R16+UR10+0x38000], R14")), [0, 4], 34),
}


@pytest.mark.parametrize("name", list(WALKS))
def test_issue_order_walk(name):
    instructions, issued, finish = WALKS[name]
    assert issue_model.simulate(instructions) == (issued, finish)


@pytest.mark.parametrize("opcode, operands, written, read", [
    ("FFMA", "R152, R152, UR7, R18.reuse", ["R152"], ["R152", "UR7", "R18"]),
    ("ISETP.GT.AND", "P4, PT, R15, R12.reuse, PT", ["P4"], ["R15", "R12"]),
    ("LDS.128", "R4, [R2+0x10]", ["R4", "R5", "R6", "R7"], ["R2"]),
    ("STS.64", "[R16+UR10+0x36000], R152", [], ["R16", "UR10", "R152", "R153"]),
    ("IMAD.WIDE.U32", "R20, R2, UR32, R20", ["R20", "R21"], ["R2", "UR32", "R20"]),
    ("HGMMA.64x64x16.F32.BF16", "R152, gdesc[UR20], R152", [], ["R152", "UR20", "R152"]),
    ("BAR.ARV", "0x7, 0x100", [], []),
])
def test_registers_read_and_written(opcode, operands, written, read):
    assert issue_model.registers(kernel_report.Instruction(0, "", opcode, operands)) == (written, read)


def test_two_warps_share_the_issue_slot_and_the_pipes():
    """Each scheduler holds one warp of each warpgroup: two warps' FMULs
    interleave on one FMA pipe (one a cycle between them), and a warp
    released later starts later."""
    two = listing(("FMUL", "R1, R0, R0"), ("FMUL", "R2, R0, R0"))
    assert issue_model.co_issue(two, two) == [1 + 4, 3 + 4]
    assert issue_model.co_issue(two, two, second_start=10) == [1 + 4, 11 + 4]
    alone = issue_model.cycles(two)
    assert max(issue_model.co_issue(two, two)) > alone


def test_steady_path_skips_only_the_masking():
    """The last block's masking (selects of -INF) is skipped on the steady
    path; another skippable region (the rescale factors) is walked."""
    mask = [("FSEL", f"R{152 + i}, R{152 + i}, -INF , !P2") for i in range(16)]
    body = listing(("BRA", "`(.L_x_1)", "@!P0"), *mask, ("FMNMX", "R12, R152, R23, !PT"),
                   ("BRA", "`(.L_x_2)", "@!P1"), ("FADD", "R5, -R12, R5"), ("FMUL", "R5, R5, UR7"))
    for ins in body:
        ins.target = ins.operands.strip("`()") if ins.base == "BRA" else ""
    labels = {".L_x_1": 16 * 17, ".L_x_2": 16 * 21}
    path = issue_model.steady_path(body, labels)
    assert [ins.opcode for ins in path] == ["BRA", "FMNMX", "BRA", "FADD", "FMUL"]
    # Fifteen selects are no masking of a whole block: walked.
    assert len(issue_model.steady_path(body[:1] + body[2:], {".L_x_1": 16 * 17, ".L_x_2": 16 * 21})) == len(body) - 1


@pytest.fixture(scope="module")
def module_issue_report():
    return issue_model.module_report(TOOLKIT, MODULE)


@pytest.fixture(scope="module")
def module_phases(module_issue_report):
    return module_issue_report[2]


@needs_module
def test_phases_of_the_built_kernels(module_phases):
    """Every attention instance gets its phases; the softmax is at least its
    exponentials on the SFU (8 cycles each per scheduler) and longer than
    its instructions one a cycle would suggest for none of them; the score
    MMA issues faster than the tensor cores run it (36 HGMMA of 64x64x16 at
    2048 FMA per clock: 1152 cycles); both warps' rescales on one scheduler
    take at least the longer of the two alone."""
    assert {k for k in module_phases if k.startswith("attention")} == set(module_phases)
    # The dense instances (16-bit, FP8, tile-scaled), and the sparse ones over 16-bit, FP8 and tile-scaled caches.
    assert len(module_phases) == 16 + 4 + 4 + 2
    for kernel, p in module_phases.items():
        assert p.mufu >= 34, kernel
        assert p.softmax >= p.mufu * 8, kernel
        assert 0 < p.score < 64 * 64 * 576 / 2048, kernel
        assert p.rescale_both >= max(p.rescale, p.loader_rescale + issue_model.BARRIER_ROUND_TRIP), kernel
        assert p.loader > p.loader_rescale > 0 and p.top > 0 and p.value > 0, kernel


@needs_module
def test_phases_of_the_pipelined_kernels(module_issue_report):
    """Every pipelined instance gets its phases from its own loops: the
    softmax at least its exponentials on the SFU, the score MMA issuing
    faster than the tensor cores run it, the value MMA issued (not waited
    for) after the rescale, and the value warp's path longer than its
    rescale."""
    phases = module_issue_report[3]
    assert sorted(phases) == sorted(f"attention pipelined {e} {c}" for e in ("bf16", "fp16")
                                    for c in ("causal", "non-causal"))
    for kernel, p in phases.items():
        assert p.mufu >= 34, kernel
        assert p.softmax >= p.mufu * 8, kernel
        assert 0 < p.score < 64 * 64 * 576 / 2048, kernel
        assert p.value > 0 and p.rescale > 0, kernel
        assert p.loader > p.loader_rescale > 0, kernel
