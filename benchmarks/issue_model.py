"""Issue-order model of one warp's key-block loop on a Hopper SM sub-partition:
ESTIMATES from the shipped SASS, not measurements.

    .venv/bin/python benchmarks/issue_model.py [--module PATH] [--out DIR]

The kernel report finds each warpgroup's key-block loop in the built module's
SASS (kernel_report.py). This model walks such a listing in program order as
one scheduler would issue it for one warp, and gives the cycles of each phase
of a key block (the per-phase table, issue_model_phases.csv):

- an instruction issues at the earliest cycle at which (a) the previous one
  of the warp has issued (one instruction per cycle, in order), (b) every
  register and predicate it reads has been written (the producer's issue
  cycle plus the fixed latency of its class), and (c) its pipe is free (a
  warp-wide instruction holds its pipe for 32 / (lanes of the pipe per
  sub-partition) cycles);
- fixed latencies and pipe widths per instruction class (FIXED_LATENCY,
  PIPES below, with their sources); variable-latency results (shared-memory
  loads, shuffles) take the published typical figure;
- the warpgroup MMA (HGMMA) issues in one slot and runs on the tensor cores;
  its wait (WARPGROUP.DEPBAR) is where the tensor time is charged, by the
  roofline model, not here;
- barriers (BAR.SYNC / BAR.ARV) issue in one slot; their round trip is the
  roofline model's constant.

Paths: inside the loop, regions skipped by forward conditional branches are
walked or skipped by a policy. The steady-state path of a block skips the
masking of the last block (a region that selects -INF into at least 16 of a
thread's scores) and walks every other region, except the output rescale after the
arrive that publishes P, which is its own phase (the roofline model charges
it in the share of blocks whose running maximum rises).

Phases of the score warpgroup's loop (warpgroup 0):
  top       loop entry .. first score HGMMA (barrier, descriptors)
  score     first .. last score HGMMA issue (the tensor time is longer)
  softmax   score wait .. BAR.ARV publishing P (dependency-latency bound)
  rescale   BAR.ARV .. the value product's WARPGROUP.ARRIVE (the output
            rescale of the rows whose maximum rose)
  value     WARPGROUP.ARRIVE .. value wait
and of the loader's loop (warpgroup 1): its whole steady path, and its
rescale region (after its BAR.SYNC on P), which shares the scheduler with the
score warp's (each scheduler holds one warp of each warpgroup).
"""

import argparse
import dataclasses
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from csv_rows import write_csv  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]

# ---------------------------------------------------------------------------
# Constants (estimates; each with its source)
#
# Pipe widths: lanes per SM sub-partition (a quarter of the SM's results per
# clock in the CUDA C++ Programming Guide's "Throughput of Native Arithmetic
# Instructions" table for compute capability 9.0): 32-bit floating-point
# add/multiply/FMA 128 per SM (32 lanes: one cycle per warp instruction);
# 32-bit integer add/logic/shift/compare and multiply-add 64 per SM (16 lanes:
# two cycles); exp2/log2/reciprocal/sine 16 per SM (4 lanes: eight cycles).
# The special-function unit is thus 16 exponentials per clock per SM: 34
# MUFU.EX2 of a block hold a sub-partition's unit for 272 cycles.
# Conversions (F2FP packs two 32-bit values into 16-bit pairs) are taken at
# the integer rate; the guide lists conversions to narrower types at a lower
# rate on older parts, which the roofline's "conversions at 16 per clock"
# sensitivity row brackets.
PIPES = {"fma": 32, "alu": 16, "sfu": 4, "conversion": 16, "uniform": 32, "memory": 32, "control": 32}

# Fixed latencies (cycles from issue to a dependent issue):
# - 4 for the fused-multiply-add and integer pipes: the dependent-issue
#   latency Jia et al. measure for FFMA, IADD3, LOP3 ... in "Dissecting the
#   NVIDIA Volta GPU Architecture via Microbenchmarking" (2018) and
#   "Dissecting the NVIDIA Turing T4 GPU via Microbenchmarking" (2019),
#   taken unchanged for Hopper;
# - shared-memory loads 30: Jia et al. measure 19 cycles on Volta; the later
#   parts' longer L1/shared pipeline (Luo et al., "Benchmarking and Dissecting
#   the Nvidia Hopper GPU Architecture", 2024, memory-latency tables) puts
#   Hopper near 30;
# - the special-function unit's MUFU 18 and warp shuffles 24: of the order
#   of the variable-latency classes in Jia et al.'s tables; assumptions;
# - uniform-datapath and control instructions 2 (issue to issue).
# None of these is a Hopper measurement of this exact instruction: the
# roofline model's "softmax latency x1.5" row brackets them, and the GPU
# report calibrates the whole.
FIXED_LATENCY = {"fma": 4, "alu": 4, "sfu": 18, "conversion": 4, "uniform": 2, "memory": 30, "shuffle": 24,
                 "control": 2}

# A barrier's round trip: from the last warp's arrival to the release of the
# waiting warps. None of the papers above gives it for Hopper's named
# barriers: taken as 24 cycles (a few pipeline stages of the barrier unit and
# the wake-up of the waiting warps), an assumption the roofline model's
# "barrier round trips x2" row brackets; the GPU report calibrates it.
BARRIER_ROUND_TRIP = 24


def pipe_of(opcode):
    """(pipe, latency class) of an instruction."""
    base = opcode.split(".")[0]
    if base in {"FFMA", "FMUL", "FADD", "HFMA2", "HADD2", "HMUL2"}:
        return "fma", "fma"
    if base == "MUFU":
        return "sfu", "sfu"
    if base in {"F2FP", "F2F", "F2I", "I2F", "I2FP"}:
        return "conversion", "conversion"
    if base in {"LDS", "LDSM", "STS", "LDG", "STG", "LD", "ST", "LDGSTS", "LDC", "RED", "ATOM", "ATOMG"}:
        return "memory", "memory"
    if base in {"SHFL", "VOTE", "MATCH", "REDUX"}:
        return "memory", "shuffle"
    if opcode.startswith("U") or base in {"R2UR", "S2UR"}:
        return "uniform", "uniform"
    if base in {"BRA", "BAR", "BSSY", "BSYNC", "WARPGROUP", "DEPBAR", "LDGDEPBAR", "MEMBAR", "HGMMA", "NOP",
                "FENCE", "WARPSYNC", "EXIT", "YIELD"}:
        return "control", "control"
    return "alu", "alu"  # integer, FMNMX, FSEL, FSETP, ISETP, MOV, P2R, PLOP3 ...


# ---------------------------------------------------------------------------
# Registers read and written

REGISTER = re.compile(r"(?<![A-Za-z0-9_])(U?R\d+|U?P\d)(?![0-9])")
NO_DESTINATION = {"STS", "STG", "ST", "RED", "BAR", "BRA", "LDGSTS", "BSSY", "BSYNC", "WARPGROUP", "DEPBAR",
                  "LDGDEPBAR", "MEMBAR", "HGMMA", "EXIT", "NOP", "FENCE", "YIELD", "WARPSYNC"}
TWO_DESTINATIONS = {"ISETP", "FSETP", "UISETP", "PLOP3", "UPLOP3", "DSETP", "HSETP2"}


def width(opcode):
    """32-bit registers per operand of a memory access (.64: two, .128: four)."""
    for suffix, n in ((".128", 4), (".64", 2)):
        if suffix in opcode:
            return n
    return 1


def expand(register, n):
    m = re.match(r"(U?R)(\d+)$", register)
    if not m or n == 1:
        return [register]
    return [f"{m.group(1)}{int(m.group(2)) + i}" for i in range(n)]


def registers(ins):
    """(written, read) registers and predicates of an instruction."""
    operands = [o.strip() for o in ins.operands.split(",")] if ins.operands else []
    reads = REGISTER.findall(ins.predicate)
    base = ins.opcode.split(".")[0]
    if base in NO_DESTINATION or not operands:
        n = width(ins.opcode) if base in {"STS", "STG", "ST"} else 1
        for operand in operands:
            found = REGISTER.findall(operand)
            reads += found if "[" in operand else [r for f in found for r in expand(f, n)]
        return [], reads
    heads = 2 if base in TWO_DESTINATIONS else 1
    if base == "IMAD" and ".WIDE" in ins.opcode:  # a 64-bit result in a register pair
        written = [r for f in REGISTER.findall(operands[0]) for r in expand(f, 2)]
    else:
        n = width(ins.opcode) if base in {"LDS", "LDG", "LD", "LDSM", "LDC"} else 1
        written = [r for o in operands[:heads] for f in REGISTER.findall(o) for r in expand(f, n)]
    for operand in operands[heads:]:
        reads += REGISTER.findall(operand)
    written = [r for r in written if r not in {"RZ", "URZ", "PT", "UPT"}]
    return written, reads


# ---------------------------------------------------------------------------
# The walk


def simulate(instructions, start=0):
    """Issue cycle of each instruction of a straight-line path, and the cycle
    at which the path's last result is ready."""
    ready, pipe_free, issued = {}, {}, []
    cycle = start - 1
    finish = start
    for ins in instructions:
        pipe, latency_class = pipe_of(ins.opcode)
        written, read = registers(ins)
        at = max([cycle + 1, pipe_free.get(pipe, start)] + [ready.get(r, start) for r in read])
        pipe_free[pipe] = at + 32 // PIPES[pipe]
        done = at + FIXED_LATENCY[latency_class]
        for r in written:
            ready[r] = done
        finish = max(finish, done)
        issued.append(at)
        cycle = at
    return issued, finish


def co_issue(first, second, second_start=0):
    """Two warps of one scheduler: `first` from cycle 0, `second` from
    `second_start`; one instruction per cycle between them (the one whose
    operands are ready first, the first warp on a tie), pipes shared.
    (cycle at which each warp's last result is ready)."""
    ready = [{}, {}]
    warps = [list(first), list(second)]
    position, earliest, finish = [0, 0], [0, second_start], [0, second_start]
    pipe_free = {}
    cycle = 0
    while any(position[w] < len(warps[w]) for w in (0, 1)):
        candidates = []
        for w in (0, 1):
            if position[w] < len(warps[w]):
                ins = warps[w][position[w]]
                pipe, _ = pipe_of(ins.opcode)
                _, read = registers(ins)
                at = max([earliest[w], cycle, pipe_free.get(pipe, 0)] + [ready[w].get(r, 0) for r in read])
                candidates.append((at, w))
        at, w = min(candidates)
        ins = warps[w][position[w]]
        pipe, latency_class = pipe_of(ins.opcode)
        written, _ = registers(ins)
        pipe_free[pipe] = at + 32 // PIPES[pipe]
        for r in written:
            ready[w][r] = at + FIXED_LATENCY[latency_class]
        finish[w] = max(finish[w], at + FIXED_LATENCY[latency_class])
        earliest[w] = at + 1
        position[w] += 1
        cycle = at + 1
    return finish


def cycles(instructions):
    """Cycles from the first issue to the last result of a straight-line path."""
    if not instructions:
        return 0
    _, finish = simulate(instructions)
    return finish


def is_masking(region):
    """The masking of the last block (and, causal, of the blocks that reach
    the query positions): it selects -INF into at least half of a thread's
    32 scores of the block, beside the comparisons that pick them."""
    return sum(ins.base == "FSEL" and "-INF" in ins.operands for ins in region) >= 16


def steady_path(body, labels, skip=is_masking):
    """The body with the regions of forward conditional branches removed where
    `skip(region)` holds (the rest walked); the branches themselves stay."""
    index_of = {ins.offset: i for i, ins in enumerate(body)}
    dropped = set()
    for i, ins in enumerate(body):
        if ins.base != "BRA" or not ins.predicate or ins.target not in labels:
            continue
        target = index_of.get(labels[ins.target])
        if target is None or target <= i:
            continue
        region = body[i + 1:target]
        if skip(region):
            dropped.update(range(i + 1, target))
    return [ins for i, ins in enumerate(body) if i not in dropped]


@dataclasses.dataclass(frozen=True)
class Phases:
    """Cycles per key block and warp of each phase (issue-order walk)."""
    top: int
    score: int
    softmax: int
    rescale: int
    value: int
    loader: int          # the loader warp's steady path, rescale included
    loader_rescale: int  # its rescale region alone
    rescale_both: int    # both warps' rescale regions on one scheduler, the
    #                      loader's released a barrier round trip after the arrive:
    #                      until the later of the two is done
    mufu: int            # special-function instructions of the softmax

    def as_dict(self):
        return dataclasses.asdict(self)


def score_regions(path):
    """The score warp's steady path split at its HGMMAs, waits and BAR.ARV:
    (top, score, softmax, rescale, value) instruction lists."""
    score_mmas = [i for i, ins in enumerate(path) if ins.opcode.startswith("HGMMA.64x64")]
    first, last = score_mmas[0], score_mmas[-1]
    wait = next(i for i in range(last, len(path)) if path[i].opcode.startswith("WARPGROUP.DEPBAR"))
    arrive = next(i for i in range(wait, len(path)) if path[i].opcode.startswith("BAR.ARV"))
    value_fence = next(i for i in range(arrive, len(path)) if path[i].opcode.startswith("WARPGROUP.ARRIVE"))
    value_wait = next(i for i in range(value_fence, len(path)) if path[i].opcode.startswith("WARPGROUP.DEPBAR"))
    return (path[:first + 1], path[first:last + 1], path[wait + 1:arrive + 1], path[arrive + 1:value_fence],
            path[value_fence:value_wait + 1])


def loader_rescale_region(path):
    """The loader's instructions between its wait on P (the BAR.SYNC on a
    named barrier) and its value product's WARPGROUP.ARRIVE."""
    named = next((i for i, ins in enumerate(path) if ins.opcode.startswith("BAR.SYNC") and "," in ins.operands),
                 None)
    if named is None:
        return []
    fence = next((i for i in range(named, len(path)) if path[i].opcode.startswith("WARPGROUP.ARRIVE")), None)
    return path[named + 1:fence] if fence is not None else []


def phases(score_body, score_labels, loader_body, loader_labels):
    score_path = steady_path(score_body, score_labels)
    loader_path = steady_path(loader_body, loader_labels)
    top, score, softmax, rescale, value = score_regions(score_path)
    loader_rescale = loader_rescale_region(loader_path)
    return Phases(cycles(top), cycles(score), cycles(softmax), cycles(rescale), cycles(value), cycles(loader_path),
                  cycles(loader_rescale), max(co_issue(rescale, loader_rescale, BARRIER_ROUND_TRIP)),
                  sum(ins.base == "MUFU" for ins in softmax))


def is_last_block_zeroing(region):
    """The pipelined score warp's zeroing of the rows past a sequence's end
    in its last block: generic stores fenced for the tensor cores
    (FENCE.VIEW.ASYNC.S), on no other block's path."""
    return any(ins.opcode.startswith("FENCE.VIEW.ASYNC") for ins in region)


def pipelined_phases(score_body, score_labels, value_body, value_labels):
    """The same phases for the pipelined kernel (attention_pipelined/): its
    score warp's value MMA is issued and not waited for in the block (the
    next block's score wait completes it), so `value` runs from the value
    product's WARPGROUP.ARRIVE to the loop's end; the value warp's steady
    path and its rescale take the loader's places."""
    path = steady_path(score_body, score_labels, lambda region: is_masking(region) or is_last_block_zeroing(region))
    value_path = steady_path(value_body, value_labels)
    score_mmas = [i for i, ins in enumerate(path) if ins.opcode.startswith("HGMMA.64x64")]
    first, last = score_mmas[0], score_mmas[-1]
    wait = next(i for i in range(last, len(path)) if path[i].opcode.startswith("WARPGROUP.DEPBAR"))
    arrive = next(i for i in range(wait, len(path)) if path[i].opcode.startswith("BAR.ARV"))
    value_fence = next(i for i in range(arrive, len(path)) if path[i].opcode.startswith("WARPGROUP.ARRIVE"))
    top, score, softmax = path[:first + 1], path[first:last + 1], path[wait + 1:arrive + 1]
    rescale, value = path[arrive + 1:value_fence], path[value_fence:]
    value_rescale = loader_rescale_region(value_path)
    return Phases(cycles(top), cycles(score), cycles(softmax), cycles(rescale), cycles(value), cycles(value_path),
                  cycles(value_rescale), max(co_issue(rescale, value_rescale, BARRIER_ROUND_TRIP)),
                  sum(ins.base == "MUFU" for ins in softmax))


# ---------------------------------------------------------------------------
# From the built module


def module_report(bin_dir, module):
    """(kernel rows, loop rows, {kernel label: Phases}, {kernel label:
    Phases}) of the module: the kernel report's rows, the phases of every
    attention instance of today's design and those of the pipelined one."""
    import kernel_report

    listings = {}
    kernels, loops = kernel_report.kernel_rows(bin_dir, module, listings=listings)
    by_kernel, pipelined = {}, {}
    for (kernel, role), (body, labels) in listings.items():
        if " pipelined" in kernel:
            pipelined.setdefault(kernel, {})[role.split(" ")[0]] = (body, labels)
            continue
        by_kernel.setdefault(kernel, {})["score" if role.startswith("warpgroup 0") else "loader"] = (body, labels)
    return (kernels, loops,
            {kernel: phases(*found["score"], *found["loader"]) for kernel, found in by_kernel.items()
             if "score" in found and "loader" in found},
            {kernel: pipelined_phases(*found["scores"], *found["values"]) for kernel, found in pipelined.items()
             if "scores" in found and "values" in found})


def main(argv=None):
    import kernel_report

    parser = argparse.ArgumentParser(description="Issue-order model of the key-block loops (estimates)")
    parser.add_argument("--module", type=pathlib.Path, default=None)
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "benchmarks" / "results")
    args = parser.parse_args(argv)
    bin_dir, module = kernel_report.find_toolkit_bin(), args.module or kernel_report.find_module()
    if bin_dir is None or module is None:
        print("issue model: needs the CUDA toolkit and the built GPU module (scripts/build.sh)")
        return 2
    _, _, current, pipelined = module_report(bin_dir, module)
    rows = [{"kernel": kernel, **p.as_dict()} for kernel, p in sorted({**current, **pipelined}.items())]
    print(f"Issue-order phases per key block and warp, cycles (ESTIMATES; {module.name}; for the pipelined "
          "kernels \"loader\" is the value warpgroup):")
    kernel_report.print_table(rows, list(rows[0]), "")
    write_csv(args.out / "issue_model_phases.csv", rows)
    print(f"CSV: {args.out / 'issue_model_phases.csv'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
