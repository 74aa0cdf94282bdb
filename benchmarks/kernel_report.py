"""Static report of the GPU module's kernels, read from the built module with
the toolkit's own tools (cuobjdump, nvdisasm); no GPU needed.

    .venv/bin/python benchmarks/kernel_report.py [--module PATH] [--out DIR] [--sass DIR [--compare OLD_DIR]]

Per kernel instance (the four attention kernels of 64-key pages, the four
"any-page" ones that gather key rows from pages of any size, the same eight
over an FP8 cache ("fp8-cache"), the four of the pipelined design
("pipelined": a TMA producer, a score and a value warpgroup), the ten combine
kernels, the scheduler): registers, stack, local memory loads and stores, static and
dynamic shared memory, named barriers, threads per block and the occupancy
those allow on a Hopper SM. For the attention kernels, the instruction mix of
the key-block loop of each warpgroup and its issue-slot count. Printed as a
table and written as CSV (kernel_report.csv, key_block_loops.csv); with
--sass DIR, every kernel's listing as DIR/<label>.sass, so that `diff -r` of
two builds' directories shows whether a change altered the code of a kernel;
with --compare OLD_DIR too, a table of each kernel's instruction classes
against an earlier build's listings.

Where the figures come from
- `cuobjdump -res-usage`: REG, STACK, SHARED (static, with the 1 KB the
  system reserves per block on sm_90), LOCAL.
- `cuobjdump -elf`: the .nv.info attributes EIATTR_NUM_BARRIERS and
  EIATTR_MAX_THREADS (the launch bounds).
- `nvdisasm`: the SASS. ptxas reloads whatever it spills, so a spill shows as
  LDL; STL alone is the stack frame the assertion's printf fills.
- to_first_exit: instructions up to the first EXIT in program order, the
  path of a CTA that leaves at once (the combine kernel's unsplit rows).
- Dynamic shared memory is a launch argument, not in the binary: the
  attention kernel's is its shared storage (230,400 bytes, a static_assert in
  attention_kernel.h; the FP8-cache kernel's 231,424, in
  brisk_fwd_mla_fp8_kernel.h).

Finding the key-block loop and its warpgroup in SASS
- A loop is a backward branch: `BRA target` at offset b with target t <= b.
  ptxas lays a loop out contiguously, so the loop body is the instruction
  range [t, b]; an innermost loop contains no other loop's range.
- The kernel branches once per sequence on the warpgroup index (uniform per
  warp), and each side inlines its own key-block loop, so each loop belongs to
  exactly one warpgroup. Which one follows from what it issues: the loader's
  loop is the one whose body issues both cp.async (LDGSTS) and warpgroup MMAs
  (HGMMA); the score side's issues HGMMAs and exponentials (MUFU) and no
  LDGSTS. The query tile's load is a loop of LDGSTS too, but without HGMMA.
  The FP8-cache kernel's loader copies no key tile with cp.async: its loop is
  the one with HGMMAs and conversions (F2FP) and no MUFU; the 16-bit loader's
  has no F2FP, which tells it apart from the per-sequence loop around both.
- Inside a loop body, forward conditional branches skip regions (masking of
  the last block, the rescale factors after the first block, the next tile's
  load before the last block). The report counts every instruction of the body
  once ("static": an upper bound of the instructions one iteration issues)
  and, apart, those inside skipped regions ("conditional"); the lower bound
  is their difference. A warp issues at most one instruction per cycle on its
  scheduler, so the static count is the loop's issue slots per warp and
  iteration, before any stall.
- The pipelined kernel's three roles each have their own block loop: the
  producer's issues the key boxes (UTMALDG, counted as "TMA") and no MMA,
  the score warpgroup's HGMMAs and exponentials, the value warpgroup's
  HGMMAs alone.
- On the score side, the instructions between the score product's wait
  (the first WARPGROUP.DEPBAR after the 64x64 HGMMAs) and the BAR.ARV that
  publishes P are the loader's wait every block; the report counts them and the
  FMULs among them (a rescale of the output there delays the loader).
"""

import argparse
import dataclasses
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from csv_rows import write_csv  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_MODULE_GLOB = "python/brisk_mla/_brisk_mla_7mo4qaqpi6iae*.so"
ATTENTION_SHARED_STORAGE_BYTES = 230400

# Threads per block of each launch (the launch layer's dim3 block sizes):
# launch bounds may be larger than what a kernel is launched with.
LAUNCH_THREADS = {"splitkv_mla_kernel": 256, "splitkv_mla_fp8_kernel": 256, "splitkv_mla_tile_scaled_kernel": 256,
                  "pipelined_mla_kernel": 384, "combine_kernel": 128, "get_mla_metadata_kernel": 32}
# The FP8-cache attention kernel's shared storage: the 16-bit map plus the
# two stages' key scales, rounded to its 1024-byte alignment (a static_assert
# in brisk_fwd_mla_fp8_kernel.h).
FP8_ATTENTION_SHARED_STORAGE_BYTES = 231424
# The sparse walk over tile-scaled rows: the sparse 16-bit map and its masks,
# then the buffer the rows' scales pass through, 232,448 bytes (the opt-in
# limit; a static_assert in sparse/sparse_attention_kernel_fp8.h).
SPARSE_TILE_SCALED_SHARED_STORAGE_BYTES = 232448
# The pipelined kernel's: query tile, two key stages, P, the factor slots and
# its mbarriers, rounded to 1024 bytes (kPipelinedSharedBytes in
# attention_pipelined/pipelined_launch.h).
PIPELINED_ATTENTION_SHARED_STORAGE_BYTES = 231424

# Hopper (compute capability 9.0) limits, from the CUDA C++ Programming
# Guide, "Technical Specifications per Compute Capability" (table 21 in the
# CUDA 12 guides): 65536 32-bit registers per SM, 255 per thread; 2048
# resident threads and 32 resident blocks per SM; 228 KB of shared memory per
# SM, 227 KB per block with the opt-in attribute; 1 KB reserved per block.
SM90_LIMITS = {
    "registers_per_sm": 65536,
    "threads_per_sm": 2048,
    "blocks_per_sm": 32,
    "shared_per_sm": 228 * 1024,
    "shared_per_block": 227 * 1024,  # the block's own: the reserve below comes on top, out of the SM's
    "reserved_per_block": 1024,
    "warp_size": 32,
    # Registers are allocated per warp in units of 256 (the occupancy
    # calculator's allocation granularity for compute capability 9.0).
    "register_allocation_unit": 256,
}


# ---------------------------------------------------------------------------
# The toolkit


def find_toolkit_bin():
    """The directory with cuobjdump and nvdisasm, searched as setup.py searches
    for the toolkit: BRISK_MLA_CUDA_HOME, the registry's nvidia/cu13 packages,
    CUDA_HOME, then PATH. None when there is none."""
    homes = []
    if os.environ.get("BRISK_MLA_CUDA_HOME"):
        homes.append(os.environ["BRISK_MLA_CUDA_HOME"])
    try:
        import nvidia

        homes += [os.path.join(root, "cu13") for root in nvidia.__path__]
    except ImportError:
        pass
    if os.environ.get("CUDA_HOME"):
        homes.append(os.environ["CUDA_HOME"])
    for home in homes:
        bin_dir = os.path.join(home, "bin")
        if all(os.path.exists(os.path.join(bin_dir, tool)) for tool in ("cuobjdump", "nvdisasm")):
            return bin_dir
    found = shutil.which("cuobjdump")
    if found and shutil.which("nvdisasm"):
        return os.path.dirname(found)
    return None


def run_tool(bin_dir, tool, *args):
    return subprocess.run([os.path.join(bin_dir, tool), *map(str, args)], check=True, capture_output=True,
                          text=True).stdout


def extract_cubins(bin_dir, module, directory):
    """Every ELF image of the module's fat binaries, as cubin files in `directory`."""
    subprocess.run([os.path.join(bin_dir, "cuobjdump"), "-xelf", "all", str(pathlib.Path(module).resolve())],
                   cwd=directory, check=True, capture_output=True)
    return sorted(pathlib.Path(directory).glob("*.cubin"))


# ---------------------------------------------------------------------------
# Parsers of the tools' text


def parse_resource_usage(text):
    """cuobjdump -res-usage: {function: {registers, stack, shared, local}}."""
    usage = {}
    name = None
    for line in text.splitlines():
        m = re.match(r"\s*Function (\S+):\s*$", line)
        if m:
            name = m.group(1)
            continue
        m = re.match(r"\s*REG:(\d+) STACK:(\d+) SHARED:(\d+) LOCAL:(\d+)", line)
        if m and name:
            usage[name] = dict(zip(("registers", "stack", "shared", "local"), map(int, m.groups())))
            name = None
    return usage


def parse_nv_info(text):
    """cuobjdump -elf: {function: {barriers, max_threads}} from the per-function
    .nv.info sections (absent attributes are left out)."""
    info = {}
    name = None
    attribute = None
    for line in text.splitlines():
        m = re.match(r"^\.nv\.info\.(\S+)$", line)
        if m:
            name = m.group(1)
            info[name] = {}
            continue
        if name is None:
            continue
        if line.startswith(".") or not line.strip():
            if line.startswith("."):
                name = None
            continue
        m = re.match(r"\s*Attribute:\s*(\S+)", line)
        if m:
            attribute = m.group(1)
            continue
        m = re.match(r"\s*Value:\s*(.*)$", line)
        if m and attribute:
            values = [int(v, 16) for v in re.findall(r"0x[0-9a-fA-F]+", m.group(1))]
            if attribute == "EIATTR_NUM_BARRIERS" and values:
                info[name]["barriers"] = values[0]
            elif attribute == "EIATTR_MAX_THREADS" and values:
                info[name]["max_threads"] = math.prod(values)
            attribute = None
    return info


@dataclasses.dataclass
class Instruction:
    offset: int
    predicate: str  # "" or e.g. "@!P0"
    opcode: str     # with modifiers: "HGMMA.64x64x16.F32.BF16"
    operands: str
    target: str = ""  # branch target label, if any

    @property
    def base(self):
        return self.opcode.split(".")[0]


INSTRUCTION = re.compile(r"^\s*/\*([0-9a-f]{4,})\*/\s+(@!?U?P[T0-9]+\s+)?([A-Z][A-Za-z0-9_.]*[A-Za-z0-9])\s*(.*?)\s*;")
FUNCTION_SECTION = re.compile(r"^\s*\.section\s+\.text\.([^,\s]+)")
LABEL = re.compile(r"^(\.L_x_\d+):")
BRANCH_TARGET = re.compile(r"`\((\.L_x_\d+)\)")


def parse_sass(text):
    """nvdisasm output: {function: (instructions, {label: offset})}."""
    functions = {}
    current = None
    pending_labels = []
    for line in text.splitlines():
        m = FUNCTION_SECTION.match(line)
        if m:
            current = m.group(1)
            functions[current] = ([], {})
            continue
        if line.lstrip().startswith(".section"):
            current = None
            continue
        if current is None:
            continue
        m = LABEL.match(line)
        if m:
            pending_labels.append(m.group(1))
            continue
        m = INSTRUCTION.match(line)
        if not m:
            continue
        instructions, labels = functions[current]
        offset = int(m.group(1), 16)
        for label in pending_labels:
            labels[label] = offset
        pending_labels = []
        target = BRANCH_TARGET.search(m.group(4))
        instructions.append(Instruction(offset, (m.group(2) or "").strip(), m.group(3), m.group(4),
                                        target.group(1) if target else ""))
    return functions


# ---------------------------------------------------------------------------
# Instruction classes (first match wins)

CLASSES = [
    ("HGMMA", lambda op: op.startswith("HGMMA")),
    ("LDGSTS", lambda op: op.startswith("LDGSTS")),
    ("TMA", lambda op: op.startswith("UTMALDG") or op.startswith("UBLKCP")),
    ("BAR", lambda op: op.startswith("BAR.")),
    ("wait/fence", lambda op: op.split(".")[0] in {"DEPBAR", "LDGDEPBAR", "WARPGROUP", "MEMBAR", "FENCE",
                                                  "WARPSYNC", "ERRBAR", "CCTL"}),
    ("MUFU", lambda op: op.startswith("MUFU")),
    ("FFMA", lambda op: op.split(".")[0] == "FFMA"),
    ("FMUL", lambda op: op.split(".")[0] == "FMUL"),
    ("other fp32", lambda op: op.split(".")[0] in {"FADD", "FMNMX", "FSETP", "FSEL", "FCHK", "FSET", "FRND"}),
    ("conversion", lambda op: op.split(".")[0] in {"F2FP", "F2F", "F2I", "I2F", "I2FP", "HADD2", "HFMA2",
                                                  "HMUL2"}),
    ("LDS", lambda op: op.split(".")[0] in {"LDS", "LDSM"}),
    ("STS", lambda op: op.split(".")[0] == "STS"),
    ("global", lambda op: op.split(".")[0] in {"LDG", "STG", "LD", "ST", "RED", "ATOM", "ATOMG", "LDC"}),
    ("local", lambda op: op.split(".")[0] in {"LDL", "STL"}),
    ("shuffle/vote", lambda op: op.split(".")[0] in {"SHFL", "VOTE", "MATCH", "REDUX"}),
    ("uniform", lambda op: op.startswith("U") or op.split(".")[0] in {"R2UR", "S2UR"}),
    ("control", lambda op: op.split(".")[0] in {"BRA", "BRX", "JMP", "EXIT", "RET", "CALL", "BSSY", "BSYNC",
                                               "BREAK", "BMOV", "NOP", "BPT", "YIELD", "WARPSYNC", "KILL"}),
    ("integer", lambda op: op.split(".")[0] in {"IMAD", "IADD3", "VIADD", "LOP3", "SHF", "LEA", "ISETP", "IABS",
                                               "SEL", "MOV", "PRMT", "IMNMX", "VIMNMX", "POPC", "FLO", "BREV",
                                               "P2R", "R2P", "PLOP3", "S2R", "CS2R", "IDP", "BMSK", "SGXT",
                                               "LEPC", "IMUL", "IADD"}),
]
CLASS_NAMES = [name for name, _ in CLASSES] + ["other"]


def instruction_class(opcode):
    for name, test in CLASSES:
        if test(opcode):
            return name
    return "other"


def instruction_mix(instructions):
    """Instructions per class; those predicated on !PT (never true: ptxas's
    placeholders) count as control."""
    mix = dict.fromkeys(CLASS_NAMES, 0)
    for ins in instructions:
        mix["control" if ins.predicate == "@!PT" else instruction_class(ins.opcode)] += 1
    return mix


# ---------------------------------------------------------------------------
# Loops


@dataclasses.dataclass
class Loop:
    first: int  # index of the first instruction of the body
    last: int   # index of the backward branch
    body: list
    conditional: int  # instructions of the body inside forward-skipped regions

    @property
    def static_count(self):
        return len(self.body)


def successors(instructions, labels, index_of, i):
    """Indices control can reach from instruction i: the next one unless i
    always leaves (an unpredicated plain BRA, EXIT, RET or trap; BRA.DIV
    branches only when the warp diverged), and a branch target."""
    ins = instructions[i]
    leaves = not ins.predicate and (ins.opcode in {"BRA", "EXIT", "BPT.TRAP"} or ins.base == "RET")
    following = [i + 1] if not leaves and i + 1 < len(instructions) else []
    if ins.target and ins.target in labels and ins.base in {"BRA", "BRX", "CALL"}:
        following.append(index_of[labels[ins.target]])
    return following


def reachable(instructions, labels, index_of, start, within=None):
    seen, frontier = set(), [start]
    while frontier:
        i = frontier.pop()
        if i in seen or (within and not within[0] <= i <= within[1]):
            continue
        seen.add(i)
        frontier.extend(successors(instructions, labels, index_of, i))
    return seen


def find_loops(instructions, labels):
    """Every loop of a function, innermost first. A loop is a backward branch
    that control can reach from the entry and that its target reaches again
    without leaving the range [target, branch]: a jump back to a join point
    is none, nor the self-branch ptxas pads a function with after its EXIT."""
    index_of = {ins.offset: i for i, ins in enumerate(instructions)}
    from_entry = reachable(instructions, labels, index_of, 0) if instructions else set()
    loops = []
    for i, ins in enumerate(instructions):
        if ins.base != "BRA" or not ins.target or ins.target not in labels or i not in from_entry:
            continue
        target = labels[ins.target]
        if target > ins.offset:
            continue
        first = index_of[target]
        if i not in reachable(instructions, labels, index_of, first, within=(first, i)):
            continue
        body = instructions[first:i + 1]
        loops.append(Loop(first, i, body, conditional_count(instructions, labels, first, i)))
    innermost = [loop for loop in loops
                 if not any(o is not loop and loop.first <= o.first and o.last <= loop.last for o in loops)]
    return innermost + [loop for loop in loops if loop not in innermost]


def conditional_count(instructions, labels, first, last):
    """Instructions of body [first, last] skipped by one of its forward
    conditional branches (each counted once)."""
    skipped = set()
    index_of = {ins.offset: i for i, ins in enumerate(instructions)}
    for i in range(first, last):
        ins = instructions[i]
        if ins.base != "BRA" or not ins.predicate or ins.target not in labels:
            continue
        target = index_of.get(labels[ins.target])
        if target is None or target <= i or target > last:
            continue
        skipped.update(range(i + 1, target))
    return len(skipped)


def contains(loop, base):
    return any(ins.base == base for ins in loop.body)


# The attention kernel's roles, told apart by what their loops issue.
ATTENTION_ROLES = {
    "warpgroup 0 (scores, softmax, P V 0..255)": lambda loop: contains(loop, "HGMMA") and contains(loop, "MUFU")
    and not contains(loop, "LDGSTS"),
    "warpgroup 1 (loads, P V 256..511)": lambda loop: contains(loop, "HGMMA") and contains(loop, "LDGSTS")
    and not contains(loop, "F2FP"),
    # The FP8 cache's loader: global loads into registers and their conversion, no cp.async.
    "warpgroup 1 (loads, converts, P V 256..511)": lambda loop: contains(loop, "HGMMA") and contains(loop, "F2FP")
    and not contains(loop, "MUFU") and not contains(loop, "LDGSTS"),
    # The tile-scaled rows' loader: their codes converted as the FP8 loader's, their rotary channels by cp.async.
    "warpgroup 1 (loads, scales, copies rotary, P V 256..511)": lambda loop: contains(loop, "HGMMA")
    and contains(loop, "F2FP") and contains(loop, "LDGSTS") and not contains(loop, "MUFU"),
}


# The pipelined kernel's roles (attention_pipelined/pipelined_kernel.h): the
# producer's block loop announces the block's bytes (SYNCS.ARRIVE.TRANS64)
# and issues its key boxes (UTMALDG), no MMA; each box sits in a loop of its
# own that ptxas wraps around a uniform-register instruction (ELECT, R2UR,
# UTMALDG, BRA.U.ANY back), which the arrive tells apart. The score
# warpgroup's loop issues MMAs and exponentials; the value warpgroup's MMAs alone.
PIPELINED_ROLES = {
    "producer (key boxes by TMA)": lambda loop: contains(loop, "UTMALDG") and not contains(loop, "HGMMA")
    and any(ins.opcode.startswith("SYNCS.ARRIVE") for ins in loop.body),
    "scores (softmax, P V 0..255)": lambda loop: contains(loop, "HGMMA") and contains(loop, "MUFU")
    and not contains(loop, "UTMALDG"),
    "values (P V 256..511)": lambda loop: contains(loop, "HGMMA") and not contains(loop, "MUFU")
    and not contains(loop, "UTMALDG") and not contains(loop, "LDGSTS"),
}


def roles_of(name, roles):
    """The roles whose loops a kernel has: the pipelined kernel's own, or `roles`."""
    return PIPELINED_ROLES if "pipelined_mla_kernel" in name else roles


def role_loops(loops, roles):
    """{role: the smallest innermost-first loop that fits the role}."""
    found = {}
    for role, fits in roles.items():
        candidates = [loop for loop in loops if fits(loop)]
        if candidates:
            found[role] = min(candidates, key=lambda loop: loop.static_count)
    return found


def score_wait_to_arrive(loop):
    """(instructions, FMULs) between the score product's wait and the BAR.ARV
    that publishes P, or None when the loop has no such pair."""
    body = loop.body
    last_score_mma = max((i for i, ins in enumerate(body) if ins.opcode.startswith("HGMMA.64x64")), default=None)
    if last_score_mma is None:
        return None
    wait = next((i for i in range(last_score_mma, len(body)) if body[i].opcode.startswith("WARPGROUP.DEPBAR")),
                None)
    arrive = next((i for i in range(last_score_mma, len(body)) if body[i].opcode.startswith("BAR.ARV")), None)
    if wait is None or arrive is None or arrive < wait:
        return None
    between = body[wait + 1:arrive]
    return len(between), sum(ins.base == "FMUL" for ins in between)


# ---------------------------------------------------------------------------
# Occupancy


def occupancy(registers, threads, shared_bytes, limits=SM90_LIMITS):
    """Resident blocks per SM and what limits them, from the guide's limits:
    {blocks, limiter, warps}. shared_bytes counts everything a block holds
    (static with the system reserve, plus dynamic): the reserve counts
    against the SM's shared memory, not against the block's 227 KB."""
    warps = math.ceil(threads / limits["warp_size"])
    unit = limits["register_allocation_unit"]
    registers_per_warp = math.ceil(registers * limits["warp_size"] / unit) * unit
    by = {
        "threads": limits["threads_per_sm"] // (warps * limits["warp_size"]),
        "blocks": limits["blocks_per_sm"],
        "registers": (limits["registers_per_sm"] // registers_per_warp) // warps if registers else limits["blocks_per_sm"],
        "shared memory": (limits["shared_per_sm"] // shared_bytes if shared_bytes else limits["blocks_per_sm"])
        if shared_bytes - limits["reserved_per_block"] <= limits["shared_per_block"] else 0,
    }
    blocks = min(by.values())
    limiter = min(by, key=lambda k: (by[k], list(by).index(k)))
    return {"blocks": blocks, "limiter": limiter, "warps": blocks * warps,
            "occupancy": blocks * warps / (limits["threads_per_sm"] // limits["warp_size"])}


# ---------------------------------------------------------------------------
# The report


def demangle(names):
    if not names or not shutil.which("c++filt"):
        return {name: name for name in names}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout
    return dict(zip(names, out.splitlines()))


def short_name(pretty):
    """A label from the problem: kernel, element type, causal flag / split bound."""
    element = "bf16" if "bfloat16" in pretty else "fp16" if "half_t" in pretty else ""
    if "combine_kernel" in pretty:
        bound = re.search(r"512, (\d+)[,>]", pretty)  # the bound, then the primary grid's wait policy
        return f"combine {element} splits<={bound.group(1) if bound else '?'}"
    if is_attention(pretty):
        causal = "causal" if re.search(r">, true,", pretty) else "non-causal"
        if "sparse_mla_" in pretty:
            fp8 = " fp8-cache" if "sparse_mla_fp8_kernel" in pretty else ""
            fp8 = " tile-scaled" if "sparse_mla_tile_scaled_kernel" in pretty else fp8
            return f"attention sparse{fp8} {element}"
        cache = " fp8-cache" if "splitkv_mla_fp8_kernel" in pretty else ""
        cache = " tile-scaled" if "splitkv_mla_tile_scaled_kernel" in pretty else cache
        pages = " any-page" if "RowGatheredPages" in pretty else ""  # the 64-key instances keep their labels
        design = " pipelined" if "pipelined_mla_kernel" in pretty else ""
        return f"attention{design}{cache} {element} {causal}{pages}"
    return pretty.split("(")[0]


def first_exit(instructions):
    """Instructions up to the first EXIT in program order: the path of a CTA
    that leaves early (the combine's unsplit rows), or "" without one."""
    return next((i + 1 for i, ins in enumerate(instructions) if ins.base == "EXIT"), "")


def launch_threads(name):
    return next((threads for key, threads in LAUNCH_THREADS.items() if key in name), 0)


def is_attention(name):
    return any(kind in name for kind in ("splitkv_mla_kernel", "splitkv_mla_fp8_kernel", "splitkv_mla_tile_scaled_kernel",
                                         "sparse_mla_kernel", "sparse_mla_fp8_kernel", "sparse_mla_tile_scaled_kernel",
                                         "pipelined_mla_kernel"))


def dynamic_shared(name):
    if "sparse_mla_tile_scaled_kernel" in name:
        return SPARSE_TILE_SCALED_SHARED_STORAGE_BYTES
    if "splitkv_mla_fp8_kernel" in name or "sparse_mla_" in name:  # 1024 bytes of scales or of key masks
        return FP8_ATTENTION_SHARED_STORAGE_BYTES
    if "pipelined_mla_kernel" in name:
        return PIPELINED_ATTENTION_SHARED_STORAGE_BYTES
    dense_16_bit_map = "splitkv_mla_kernel" in name or "splitkv_mla_tile_scaled_kernel" in name
    return ATTENTION_SHARED_STORAGE_BYTES if dense_16_bit_map else 0


def analyse_cubin(bin_dir, cubin):
    usage = parse_resource_usage(run_tool(bin_dir, "cuobjdump", "-res-usage", cubin))
    info = parse_nv_info(run_tool(bin_dir, "cuobjdump", "-elf", cubin))
    sass = parse_sass(run_tool(bin_dir, "nvdisasm", cubin))
    arch = re.search(r"sm_\d+a?", cubin.name)
    return usage, info, sass, arch.group(0) if arch else ""


def sass_text(instructions, symbol=""):
    """One line per instruction, without offsets or encodings, and with the
    function's own symbol (a return's target) as `<self>`: two builds whose
    listings are equal compiled to the same code, whatever the kernel's
    template arguments are called."""
    lines = (f"{ins.predicate} {ins.opcode} {ins.operands}".strip() for ins in instructions)
    return "".join((line.replace(symbol, "<self>") if symbol else line) + "\n" for line in lines)


def kernel_rows(bin_dir, module, roles=ATTENTION_ROLES, sass_dir=None, listings=None):
    """(kernel rows, loop rows) of every entry function in the module; with
    `sass_dir`, each function's listing is written there as <label>.sass; with
    a dict `listings`, each role's loop is stored there as
    {(kernel label, role): (body, {label: offset})} (the issue model walks it)."""
    rows, loop_rows = [], []
    with tempfile.TemporaryDirectory() as directory:
        for cubin in extract_cubins(bin_dir, module, directory):
            usage, info, sass, arch = analyse_cubin(bin_dir, cubin)
            pretty = demangle(list(usage))
            for name, res in usage.items():
                instructions, labels = sass.get(name, ([], {}))
                meta = info.get(name, {})
                threads = launch_threads(name) or meta.get("max_threads", 0)
                shared_total = res["shared"] + dynamic_shared(name)
                occ = occupancy(res["registers"], threads, shared_total) if threads else None
                mix = instruction_mix(instructions)
                label = short_name(pretty[name])
                if sass_dir is not None:
                    sass_dir.mkdir(parents=True, exist_ok=True)
                    (sass_dir / (re.sub(r"[^A-Za-z0-9_.=-]+", "_", label) + ".sass")).write_text(
                        sass_text(instructions, name))
                rows.append({
                    "kernel": label, "arch": arch, "registers": res["registers"], "stack": res["stack"],
                    "local": res["local"], "spill_loads_LDL": sum(i.base == "LDL" for i in instructions),
                    "local_stores_STL": sum(i.base == "STL" for i in instructions),
                    "static_shared": res["shared"], "dynamic_shared": dynamic_shared(name),
                    "barriers": meta.get("barriers", ""), "launch_bounds": meta.get("max_threads", ""),
                    "threads": threads,
                    "blocks_per_sm": occ["blocks"] if occ else "", "limited_by": occ["limiter"] if occ else "",
                    "occupancy": f"{occ['occupancy']:.3f}" if occ else "", "instructions": len(instructions),
                    "to_first_exit": first_exit(instructions),
                    "symbol": name,
                })
                if not is_attention(name):
                    continue
                loops = find_loops(instructions, labels)
                for role, loop in role_loops(loops, roles_of(name, roles)).items():
                    if listings is not None:
                        listings[label, role] = (loop.body, labels)
                    loop_mix = instruction_mix(loop.body)
                    wait_arrive = score_wait_to_arrive(loop)
                    loop_rows.append({
                        "kernel": label, "role": role, "static": loop.static_count,
                        "conditional": loop.conditional, "unconditional": loop.static_count - loop.conditional,
                        **loop_mix,
                        "wait_to_arrive": wait_arrive[0] if wait_arrive else "",
                        "fmul_before_arrive": wait_arrive[1] if wait_arrive else "",
                        "first_offset": f"0x{loop.body[0].offset:04x}",
                        "last_offset": f"0x{loop.body[-1].offset:04x}",
                    })
    return rows, loop_rows


def listing_mix(text):
    """Instructions per class of a listing written by --sass (one
    "[predicate] opcode operands" line per instruction)."""
    mix = dict.fromkeys(CLASS_NAMES, 0)
    for line in text.splitlines():
        words = line.split()
        if not words:
            continue
        predicated = words[0].startswith("@")
        opcode = words[1] if predicated and len(words) > 1 else words[0]
        mix["control" if words[0] == "@!PT" else instruction_class(opcode)] += 1
    return mix


def compare_rows(before_dir, after_dir):
    """Per kernel listing present in both directories: its instruction count
    before and after, and the classes whose counts changed (after - before)."""
    rows = []
    for after in sorted(pathlib.Path(after_dir).glob("*.sass")):
        before = pathlib.Path(before_dir) / after.name
        if not before.exists():
            continue
        old, new = listing_mix(before.read_text()), listing_mix(after.read_text())
        changed = {name: new[name] - old[name] for name in CLASS_NAMES if new[name] != old[name]}
        rows.append({"kernel": after.stem, "before": sum(old.values()), "after": sum(new.values()),
                     "changed classes": ", ".join(f"{name} {delta:+d}" for name, delta in changed.items()) or "none"})
    return rows


def print_table(rows, columns, title):
    print(title)
    widths = {c: max(len(c), *(len(str(r[c])) for r in rows)) for c in columns}
    print("  ".join(c.rjust(widths[c]) for c in columns))
    for r in rows:
        print("  ".join(str(r[c]).rjust(widths[c]) for c in columns))
    print()


def find_module():
    found = sorted(ROOT.glob(DEFAULT_MODULE_GLOB))
    return found[0] if found else None


KERNEL_COLUMNS = ["kernel", "arch", "registers", "stack", "spill_loads_LDL", "local_stores_STL", "static_shared",
                  "dynamic_shared", "barriers", "launch_bounds", "threads", "blocks_per_sm", "limited_by", "occupancy",
                  "instructions", "to_first_exit"]
LOOP_COLUMNS = ["kernel", "role", "static", "unconditional", "HGMMA", "LDGSTS", "TMA", "BAR", "wait/fence", "MUFU",
                "FFMA", "FMUL", "other fp32", "conversion", "LDS", "STS", "global", "shuffle/vote", "integer", "uniform",
                "control", "wait_to_arrive", "fmul_before_arrive"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", type=pathlib.Path, default=None, help="the built GPU module (.so)")
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "benchmarks" / "results")
    parser.add_argument("--sass", type=pathlib.Path, default=None,
                        help="write each kernel's listing to DIR/<label>.sass (diff -r two builds' directories)")
    parser.add_argument("--compare", type=pathlib.Path, default=None,
                        help="with --sass: also print, per kernel, how its listing's instruction classes differ "
                             "from those of an earlier build's --sass DIR")
    args = parser.parse_args(argv)
    bin_dir = find_toolkit_bin()
    if bin_dir is None:
        print("kernel report: no CUDA toolkit (cuobjdump, nvdisasm) found; set BRISK_MLA_CUDA_HOME")
        return 2
    module = args.module or find_module()
    if module is None or not pathlib.Path(module).exists():
        print("kernel report: the GPU module is not built (scripts/build.sh builds it)")
        return 2
    rows, loop_rows = kernel_rows(bin_dir, module, sass_dir=args.sass)
    print(f"Kernel report of {module} (static: cuobjdump/nvdisasm; occupancy from the CUDA guide's sm_90 limits)\n")
    print_table(rows, KERNEL_COLUMNS, "Kernel instances")
    if loop_rows:
        print_table(loop_rows, LOOP_COLUMNS,
                    "Key-block loop per warpgroup (instructions per iteration and warp; static = every path "
                    "once = issue slots before stalls; unconditional = outside skipped regions)")
    if args.compare is not None and args.sass is not None:
        changes = compare_rows(args.compare, args.sass)
        print_table(changes, ["kernel", "before", "after", "changed classes"],
                    f"Instructions per kernel against {args.compare} (whole listing, static)")
    write_csv(args.out / "kernel_report.csv", rows)
    if loop_rows:
        write_csv(args.out / "key_block_loops.csv", loop_rows)
    print(f"CSV: {args.out / 'kernel_report.csv'}, {args.out / 'key_block_loops.csv'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
