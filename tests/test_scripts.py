"""The scripts' behaviour an adopter relies on, where it is cheap to show:
the core knobs (BRISK_MLA_JOBS over MAX_JOBS for builds,
BRISK_MLA_SIM_THREADS for the simulator), build progress lines that name
the module, a build that is skipped when nothing changed and runs when a
source did, the suite's workers per core, the test modules' builds one at a
time within the memory, and the test run's closing verdict."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import REPO_ROOT

SCRIPTS = REPO_ROOT / "scripts"


def bash(script, cwd=REPO_ROOT, env=None):
    return subprocess.run(["bash", "-c", script], cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


def environment(**settings):
    env = {name: value for name, value in os.environ.items() if name not in ("BRISK_MLA_JOBS", "MAX_JOBS")}
    env.update(settings)
    return env


# (environment, jobs): BRISK_MLA_JOBS first, then MAX_JOBS, then the cores
# of the affinity mask (here one core, as taskset would give).
JOBS = [
    ({"BRISK_MLA_JOBS": "3"}, "3"),
    ({"MAX_JOBS": "5"}, "5"),
    ({"BRISK_MLA_JOBS": "2", "MAX_JOBS": "7"}, "2"),
    ({}, "1"),
]


@pytest.mark.parametrize("settings, jobs", JOBS, ids=["brisk-mla-jobs", "max-jobs", "both", "neither"])
def test_build_jobs_follow_the_knob(settings, jobs):
    core = sorted(os.sched_getaffinity(0))[0]
    done = bash(f"taskset -c {core} bash -c 'source scripts/compiler_env.sh; echo $MAX_JOBS'",
                env=environment(PYTHON=sys.executable, **settings))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] == jobs


def test_suite_workers_follow_the_cores():
    """One pytest worker per core the process may use, at most 8, each file on
    one worker; on one core the tests run in pytest's own process."""
    cores = sorted(os.sched_getaffinity(0))
    for count in sorted({1, min(2, len(cores)), len(cores)}):
        listed = ",".join(map(str, cores[:count]))
        done = bash(f"taskset -c {listed} scripts/test_workers.sh")
        assert done.returncode == 0, done.stderr
        workers = min(count, 8)
        assert done.stdout.split() == ([] if workers == 1 else ["-n", str(workers), "--dist", "loadfile"]), count


# (MAX_JOBS asked, GiB available, sanitized) -> jobs: the request where the
# memory holds it, else what it holds past the headroom, never none.
TEST_MODULE_JOBS = [
    ((15, 23.0, False), 12),
    ((15, 23.0, True), 7),
    ((15, 10.0, True), 2),
    ((4, 60.0, True), 4),
    ((15, 1.0, True), 1),
    ((15, None, True), 15),
]


@pytest.mark.parametrize(("case", "jobs"), TEST_MODULE_JOBS)
def test_test_module_builds_take_the_jobs_the_memory_holds(case, jobs):
    from module_build import compile_jobs

    assert compile_jobs(*case) == jobs


def test_test_module_builds_queue_on_one_lock(tmp_path):
    """A second build waits for the first; MAX_JOBS is set inside and restored after."""
    program = textwrap.dedent(f"""
        import os, sys, time
        sys.path.insert(0, {str(REPO_ROOT / 'tests')!r})
        import module_build
        with module_build.exclusive_build(sanitized=True) as jobs:
            assert os.environ["MAX_JOBS"] == str(jobs) and jobs >= 1
            print("in", time.monotonic(), flush=True)
            time.sleep(float(sys.argv[1]))
            print("out", time.monotonic(), flush=True)
        assert os.environ["MAX_JOBS"] == "3"
    """)
    env = dict(os.environ, MAX_JOBS="3")
    first = subprocess.Popen([sys.executable, "-c", program, "1.5"], stdout=subprocess.PIPE, text=True, env=env)
    assert first.stdout.readline().startswith("in")
    second = subprocess.run([sys.executable, "-c", program, "0"], capture_output=True, text=True, env=env, timeout=60)
    held = first.communicate(timeout=60)[0]
    assert first.returncode == 0 and second.returncode == 0, second.stderr
    released = float(held.split()[1])
    entered = float(second.stdout.split()[1])
    assert entered >= released


def simulator_pool(value):
    program = f"import sys; sys.path.insert(0, {str(REPO_ROOT / 'python')!r}); import brisk_mla.sim as sim; " \
              "print(sim.default_worker_threads(), sim.worker_threads())"
    return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, BRISK_MLA_SIM_THREADS=value))


@pytest.mark.parametrize("value", ["1", "3"])
def test_simulator_threads_follow_the_environment(value):
    done = simulator_pool(value)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [value, value]


@pytest.mark.parametrize("value", ["0", "1025", "two", ""])
def test_a_bad_simulator_thread_count_is_refused_naming_the_variable(value):
    done = simulator_pool(value)
    assert done.returncode != 0
    assert f"BRISK_MLA_SIM_THREADS must be a number of threads from 1 to 1024, got {value!r}" in done.stderr


# A tree with the layout build_with_progress fingerprints and a setup.py
# that stands in for the real build: it counts its runs and prints the
# ninja steps of the three object directories, as the real build logs them.
FAKE_SETUP = textwrap.dedent("""
    import os, sys
    with open("runs", "a") as runs:
        runs.write("run\\n")
    if os.path.exists("fail"):
        print("error: something did not compile")
        sys.exit(1)
    here = os.getcwd()
    temp = here + "/build/temp.linux-x86_64-cpython-311/"
    print(f"[1/2] nvcc -c {here}/brisk_mla/a.cu -o {temp}brisk_mla._brisk_mla_7mo4qaqpi6iae/sm_90a/a.o", flush=True)
    import time; time.sleep(1.5)
    print(f"[1/3] g++ -c {here}/brisk_mla/b.cpp -o {temp}brisk_mla._brisk_mla_7mo4qaqpi6iae/b.o", flush=True)
    time.sleep(1.5)
    print(f"[2/28] g++ -c {here}/device_sim/c.cpp -o {temp}brisk_mla._brisk_mla_sim/device_sim/c.o", flush=True)
    time.sleep(1.5)
""")


@pytest.fixture
def fake_tree(tmp_path):
    for folder in ("brisk_mla", "device_sim", "torch-ext", "python/brisk_mla"):
        (tmp_path / folder).mkdir(parents=True)
    (tmp_path / "brisk_mla" / "a.cu").write_text("// a\n")
    (tmp_path / "device_sim" / "c.cpp").write_text("// c\n")
    (tmp_path / "setup.py").write_text(FAKE_SETUP)
    return tmp_path


def build(tree):
    return bash(f"PYTHON={sys.executable}; source {SCRIPTS}/build_progress.sh; build_with_progress build {tree}",
                cwd=tree, env=environment())


def test_build_names_each_module_and_skips_when_nothing_changed(fake_tree):
    first = build(fake_tree)
    assert first.returncode == 0, first.stdout + first.stderr
    lines = first.stdout.splitlines()
    assert any(line.startswith("build: GPU module, sm_90a attention instances [1/2] after ") and
               line.endswith(": brisk_mla/a.cu") for line in lines), lines
    assert any(line.startswith("build: GPU module [1/3] after ") and line.endswith(": brisk_mla/b.cpp")
               for line in lines), lines
    assert any(line.startswith("build: simulated module [2/28] after ") and line.endswith(": device_sim/c.cpp")
               for line in lines), lines
    assert lines[-1].startswith("build: done in ")

    again = build(fake_tree)
    assert again.returncode == 0
    assert again.stdout.splitlines() == ["build: up to date (no source, setting or module changed since the last build)"]
    assert (fake_tree / "runs").read_text().count("run") == 1

    # A source of another size, and a new source file, each build again.
    (fake_tree / "device_sim" / "c.cpp").write_text("// c, changed\n")
    assert "build: done in " in build(fake_tree).stdout
    (fake_tree / "torch-ext" / "d.cpp").write_text("// d\n")
    assert "build: done in " in build(fake_tree).stdout
    assert (fake_tree / "runs").read_text().count("run") == 3


def test_a_failed_build_shows_its_log_and_is_not_taken_as_done(fake_tree):
    (fake_tree / "fail").write_text("")
    for _ in range(2):  # no fingerprint is kept of a failed build: it is tried again
        done = build(fake_tree)
        assert done.returncode == 1
        assert "error: something did not compile" in done.stdout
        assert done.stdout.splitlines()[-1].startswith("build: FAILED after ")
    assert (fake_tree / "runs").read_text().count("run") == 2


# An interpreter that stands in for .venv's: its pip "downloads" 30 MB into
# its cache and stays quiet for 11 s, as pip does over a large wheel.
FAKE_PYTHON = """#!/bin/bash
case "$*" in
  *"cache dir"*) echo "$PWD/cache" ;;
  *sysconfig*) echo "$PWD/site" ;;
  *"--upgrade pip"*) ;;
  *install*) echo "Collecting torch==2.15.0"; echo "  Downloading torch-2.15.0-cp311-manylinux.whl (900 MB)"
             mkdir -p cache; head -c 30000000 /dev/zero > cache/part; sleep 11
             echo "Successfully installed torch-2.15.0" ;;
esac
"""


def test_setup_shows_pips_packages_and_the_bytes_so_far(tmp_path):
    (tmp_path / "scripts").mkdir()
    (tmp_path / "scripts" / "setup_env.sh").write_text((SCRIPTS / "setup_env.sh").read_text())
    (tmp_path / "scripts" / "build.sh").write_text("#!/bin/bash\necho 'build: stands in'\n")
    (tmp_path / "requirements.txt").write_text("torch==2.15.0\n")
    (tmp_path / ".venv" / "bin").mkdir(parents=True)
    (tmp_path / ".venv" / "bin" / "python").write_text(FAKE_PYTHON)
    (tmp_path / "site").mkdir()
    for script in ("scripts/setup_env.sh", "scripts/build.sh", ".venv/bin/python"):
        (tmp_path / script).chmod(0o755)
    done = bash("scripts/setup_env.sh", cwd=tmp_path, env=environment())
    assert done.returncode == 0, done.stdout + done.stderr
    lines = [line.strip() for line in done.stdout.splitlines()]
    assert "pip: Collecting torch==2.15.0" in lines
    assert "pip: Downloading torch-2.15.0-cp311-manylinux.whl (900 MB)" in lines
    beats = [line for line in lines if line.endswith("MB downloaded or unpacked so far")]
    assert beats and int(beats[-1].split(": ")[1].split()[0]) >= 30, lines
    assert lines.index(beats[0]) < lines.index("pip: Successfully installed torch-2.15.0")
    assert (tmp_path / "site" / "brisk_mla_source.pth").read_text().strip() == str(tmp_path / "python")
    # A second run finds requirements.txt installed.
    again = bash("scripts/setup_env.sh", cwd=tmp_path, env=environment())
    assert "setup 2/4: the pinned packages are installed (requirements.txt unchanged)" in again.stdout
