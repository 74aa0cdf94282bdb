"""One place for the test modules' builds (the simulator's self-test module,
the attention harness): one build at a time on the machine, with as many
compiler jobs as its free memory holds.

The suite's workers (scripts/test_workers.sh) may each ask for a module at
once. Two ninja builds of one core count each, under the sanitizers (whose
compiles take one to two and a half GB apiece) beside eight instrumented
interpreters, ran a 24 GB machine out of memory and the kernel killed two
workers. So the builds queue on one lock, and each takes the jobs that the
memory available when it starts can carry.
"""

import contextlib
import fcntl
import os
import pathlib

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
LOCK_PATH = REPO_ROOT / "build" / "test_modules.lock"

# Resident memory of one compiler job, in GiB: the largest seen (ASan and
# UBSan on the simulator's sources, 2.5 GiB; plain -O3 about 1.5).
SANITIZED_JOB_GIB = 2.5
PLAIN_JOB_GIB = 1.5
# Left for the interpreters running tests meanwhile: beside eight
# instrumented workers the available memory fell by a further 2 GiB while
# one sanitized build of the jobs it had been given ran.
HEADROOM_GIB = 4.0


def available_gib(meminfo="/proc/meminfo"):
    """MemAvailable in GiB, or None where the kernel does not say."""
    try:
        for line in pathlib.Path(meminfo).read_text().splitlines():
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / (1024 * 1024)
    except OSError:
        pass
    return None


def compile_jobs(requested, available, sanitized):
    """Jobs for one build: the requested count (MAX_JOBS, else the cores),
    cut to what `available` GiB holds at a job's size, at least one."""
    if available is None:
        return max(1, requested)
    per_job = SANITIZED_JOB_GIB if sanitized else PLAIN_JOB_GIB
    return max(1, min(requested, int((available - HEADROOM_GIB) // per_job)))


@contextlib.contextmanager
def exclusive_build(sanitized):
    """Holds the machine-wide build lock and sets MAX_JOBS for the build
    inside (torch's cpp_extension reads it), restoring it after."""
    LOCK_PATH.parent.mkdir(parents=True, exist_ok=True)
    with open(LOCK_PATH, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        before = os.environ.get("MAX_JOBS")
        requested = int(before) if before and before.isdigit() else len(os.sched_getaffinity(0))
        os.environ["MAX_JOBS"] = str(compile_jobs(requested, available_gib(), sanitized))
        try:
            yield int(os.environ["MAX_JOBS"])
        finally:
            if before is None:
                os.environ.pop("MAX_JOBS", None)
            else:
                os.environ["MAX_JOBS"] = before
