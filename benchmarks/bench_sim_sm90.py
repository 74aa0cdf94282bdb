"""Cost of the simulated sm_90 features (tests/sim_kernels/sm90_kernels.cu on
the device simulator):

- one 64 x 64 x 576 score tile: 36 m64n64k16 MMAs from shared memory;
- one 64 x 512 x 64 value product: four m64n256k16 MMAs per warpgroup, A
  from registers;
- the cp.async fill of the tiles these read;
- a fiber switch: every simulated thread blocking at a barrier and resuming;
- the bulk copies (tests/sim_kernels/tma_kernels.cu): a 64 x 576 tile as nine
  128-byte swizzled TMA boxes completing on an mbarrier, an mbarrier phase,
  a 72 KiB cp.async.bulk store;
- clusters (cluster_kernels.cu): the 64 x 576 tile multicast to a 2-CTA
  cluster, a distributed-shared-memory exchange with two cluster barriers,
  the same exchange by a kernel declaring its cluster at compile time
  (BRISK_CLUSTER_DIMS) launched by cudaLaunchKernel;
- setmaxnreg (register_kernels.cu): a 384-thread launch reallocating
  registers between its three warpgroups;
- programmatic dependent launch (dependent_launch_kernels.cu): a primary and
  its dependent (2 x 64 threads each) with the attribute and without it, and
  the dependent's early-access check against the footprint of a 64 x 576
  cp.async tile fill (4608 chunks), and a chain of three launches, the last
  reading the first's result, serialized or programmatic throughout.

Kernels repeat their MMA chain R times after one fill, so the chain's cost
is (t(R) - t(1)) / (R - 1), free of launch and fill costs. Each time is the
fastest of --repeats runs: on a machine shared with other work that is the
run least disturbed by it (the median moves with the load). Prints a table
and writes CSV (one row per figure).

    .venv/bin/python benchmarks/bench_sim_sm90.py [--repeats N] [--csv FILE]
"""

import argparse
import os
import pathlib
import sys
import time

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import sim_selftest  # noqa: E402
from csv_rows import write_csv  # noqa: E402

CHAIN_REPETITIONS = 21
SYNC_ITERATIONS = 2000
THREADS = 256
REPEATS = 15


def fastest_seconds(call):
    call()
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return min(samples)


def checked(module, launch):
    def call():
        error, _ = launch()
        assert error == 0 and module.device_synchronize() == 0
    return call


def main(argv=None):
    global REPEATS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=REPEATS)
    parser.add_argument("--csv", default=str(pathlib.Path(__file__).resolve().parent / "results" / "bench_sim_sm90.csv"))
    args = parser.parse_args(argv)
    REPEATS = args.repeats
    rows = []

    def row(figure, value, unit):
        rows.append({"figure": figure, "value": value, "unit": unit, "load_average": os.getloadavg()[0]})

    m = sim_selftest.module()
    m.device_reset()
    m.set_schedule(1, 0)
    g = torch.Generator().manual_seed(0)
    dtype = torch.bfloat16
    q = torch.randn(1, 64, 576, generator=g).to(dtype)
    k = torch.randn(1, 64, 576, generator=g).to(dtype)
    p = torch.rand(1, 64, 64, generator=g).to(dtype)

    empty = fastest_seconds(checked(m, lambda: m.sm90_sync_loop("syncthreads", THREADS, 1)))
    print(f"launch of {THREADS} threads, one __syncthreads, no dynamic shared memory: {empty * 1e3:8.3f} ms")
    row("empty launch", empty * 1e3, "ms")
    fill = fastest_seconds(checked(m, lambda: m.sm90_tile_round_trip(k, True)))
    print(f"tile fill by cp.async + read back (64 x 576, 4608 chunks), whole launch: {fill * 1e3:8.3f} ms "
          f"({(fill - empty) / 4608 * 1e9:.0f} ns per chunk above the empty launch)")
    row("cp.async per chunk", (fill - empty) / 4608 * 1e9, "ns")

    for name, macs, launch in [
        ("scores 64x64x576 (36 SS MMAs)", 64 * 64 * 576,
         lambda r: m.sm90_scores(q, k, repetitions=r)),
        ("values 64x512x64 (2 x 4 RS MMAs)", 64 * 512 * 64,
         lambda r: m.sm90_values(k, p, repetitions=r)),
    ]:
        once = fastest_seconds(checked(m, lambda: launch(1)))
        many = fastest_seconds(checked(m, lambda: launch(CHAIN_REPETITIONS)))
        chain = (many - once) / (CHAIN_REPETITIONS - 1)
        print(f"{name:<34} whole launch {once * 1e3:8.3f} ms, MMA chain alone {chain * 1e3:8.3f} ms "
              f"({macs / chain / 1e9:5.2f} GMAC/s)")
        row(name.split()[0] + " MMA chain", macs / chain / 1e9, "GMAC/s")

    for kind in ["syncthreads", "syncwarp", "named_barrier"]:
        short = fastest_seconds(checked(m, lambda: m.sm90_sync_loop(kind, THREADS, 1)))
        long = fastest_seconds(checked(m, lambda: m.sm90_sync_loop(kind, THREADS, SYNC_ITERATIONS)))
        per_switch = (long - short) / ((SYNC_ITERATIONS - 1) * THREADS)
        print(f"fiber switch at {kind:<14} ({THREADS} threads x {SYNC_ITERATIONS} barriers): "
              f"{per_switch * 1e9:7.1f} ns per thread and barrier")
        row(f"fiber switch at {kind}", per_switch * 1e9, "ns")

    blocks = 8
    qb, kb = q.expand(blocks, -1, -1).contiguous(), k.expand(blocks, -1, -1).contiguous()
    for workers in [1, 4]:
        m.set_schedule(workers, 0)
        t = fastest_seconds(checked(m, lambda: m.sm90_scores(qb, kb)))
        print(f"scores, {blocks} blocks on {workers} worker(s): {t * 1e3:8.3f} ms")
        row(f"scores, {blocks} blocks on {workers} workers", t * 1e3, "ms")
    m.set_schedule(1, 0)

    # The launchers fill their output tensors with torch.full, which above
    # 32768 elements forks OpenMP threads whose spinning on a busy machine
    # would dwarf the copies measured here.
    torch_threads = torch.get_num_threads()
    torch.set_num_threads(1)
    tma = torch.ops.brisk_sim_tma
    rows_576 = torch.randint(-32768, 32768, (64, 576), generator=g, dtype=torch.int32).to(torch.int16)

    def tile_load(rounds, box_rows=64, boxes=9):
        return lambda: tma.tile_load(rows_576, 9, [576, 64], [1152], [64, box_rows], [1, 1], 3, [0, 0], boxes, 64,
                                     rounds, 0, 1024, "none")

    empty_tma = fastest_seconds(checked(m, tile_load(1, box_rows=1, boxes=1)))
    tile = fastest_seconds(checked(m, tile_load(1)))
    print(f"64 x 576 tile by TMA (9 boxes of 64 x 64, 128-byte swizzle) + read back, whole launch: {tile * 1e3:8.3f} ms "
          f"({(tile - empty_tma) / 9 * 1e6:.1f} us per box above a one-row box)")
    row("cp.async.bulk.tensor per 64x64 box", (tile - empty_tma) / 9 * 1e6, "us")
    phases = fastest_seconds(checked(m, tile_load(4, box_rows=1, boxes=1)))
    per_phase = (phases - empty_tma) / 3
    print(f"mbarrier phase (arrive.expect_tx, one one-row box, 128 threads try_wait, __syncthreads): "
          f"{per_phase * 1e6:7.1f} us")
    row("mbarrier phase with 128 waiters", per_phase * 1e6, "us")
    data = torch.randint(0, 256, (73728,), generator=g, dtype=torch.uint8)
    store = fastest_seconds(checked(m, lambda: tma.bulk_store(data, "none")[:2]))
    print(f"72 KiB staged by generic stores and written by one cp.async.bulk, whole launch: {store * 1e3:8.3f} ms")
    row("bulk store 72 KiB, whole launch", store * 1e3, "ms")

    cluster = torch.ops.brisk_sim_cluster
    multicast = fastest_seconds(checked(m, lambda: cluster.multicast_tile(rows_576.view(torch.bfloat16), 2, 0)))
    print(f"64 x 576 tile multicast to a 2-CTA cluster + read back, whole launch: {multicast * 1e3:8.3f} ms")
    row("multicast tile to 2 CTAs, whole launch", multicast * 1e3, "ms")
    exchange = fastest_seconds(checked(m, lambda: cluster.exchange(1, False, "none")))
    print(f"distributed shared memory exchange, 2 x 128 threads, two cluster barriers: {exchange * 1e3:8.3f} ms")
    row("DSMEM exchange in a 2-CTA cluster, whole launch", exchange * 1e3, "ms")
    declared = fastest_seconds(checked(m, lambda: cluster.exchange_launched(1, False, "none", True, False)))
    print(f"the same exchange, cluster declared at compile time, cudaLaunchKernel: {declared * 1e3:8.3f} ms")
    row("DSMEM exchange, compile-time cluster, whole launch", declared * 1e3, "ms")

    registers = torch.ops.brisk_sim_registers
    realloc = fastest_seconds(checked(m, lambda: registers.reallocation("none")))
    print(f"setmaxnreg .dec 40 / .inc 232 over 384 threads, whole launch: {realloc * 1e3:8.3f} ms")
    row("setmaxnreg reallocation, 384 threads, whole launch", realloc * 1e3, "ms")

    dependent = torch.ops.brisk_sim_dependent
    element_buffers = [torch.zeros(128, dtype=torch.int32) for _ in range(4)]

    def pair(programmatic):
        return lambda: (dependent.primary_then_dependent(*element_buffers, "every_cta", "none", programmatic, False),
                        None)

    serialized = fastest_seconds(checked(m, pair(False)))
    programmatic = fastest_seconds(checked(m, pair(True)))
    print(f"primary + dependent, 2 x 64 threads each: serialized {serialized * 1e3:8.3f} ms, "
          f"programmatic {programmatic * 1e3:8.3f} ms")
    row("primary + dependent launch pair, serialized", serialized * 1e3, "ms")
    row("primary + dependent launch pair, programmatic", programmatic * 1e3, "ms")
    arena = torch.zeros(512, dtype=torch.int32)

    def after_tile_fill(programmatic):
        def call():
            error, _ = m.sm90_tile_round_trip(k, True)
            return error or dependent.probe(arena, 0, True, programmatic), None
        return call

    unchecked = fastest_seconds(checked(m, after_tile_fill(False)))
    early_checked = fastest_seconds(checked(m, after_tile_fill(True)))
    print(f"tile fill then a one-access dependent: {(early_checked - unchecked) * 1e6:7.1f} us more for the "
          f"early-access check against the fill's footprint")
    row("dependent's early-access check after a 4608-chunk fill", (early_checked - unchecked) * 1e6, "us")
    chain_arena = torch.zeros(384, dtype=torch.int32)
    chains = {middle: fastest_seconds(checked(m, lambda: dependent.chain(chain_arena, 256, middle)))
              for middle in ["serialized", "waits"]}
    print(f"three launches (2 x 64 threads each), the last reading the first's result: middle serialized "
          f"{chains['serialized'] * 1e3:8.3f} ms, all programmatic {chains['waits'] * 1e3:8.3f} ms")
    row("three-launch chain, middle serialized", chains["serialized"] * 1e3, "ms")
    row("three-launch chain, programmatic throughout", chains["waits"] * 1e3, "ms")
    torch.set_num_threads(torch_threads)
    write_csv(args.csv, rows)
    print(f"load average {os.getloadavg()[0]:.1f}; wrote {args.csv}")


if __name__ == "__main__":
    main()
