"""Builds and loads the device simulator's self-test module.

The module compiles the test kernels of tests/sim_kernels together with its
own copy of the simulator's sources (device_sim/src), so its runtime state is
separate from the library's simulated build. The first build takes a while;
ninja rebuilds only what changed, under build/sim_selftest.
"""

import functools
import os
import pathlib
import shlex
import shutil
import subprocess
import sysconfig

from module_build import exclusive_build

# The sanitizer run's flags (scripts/sanitize.sh), for this module's copy of the simulator too.
SANITIZER_FLAGS = os.environ.get("BRISK_SIM_SANITIZER_FLAGS", "").split()

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIRECTORY = REPO_ROOT / "build" / "sim_selftest"


# Host code that evaluates CuTe's layout algebra beside the simulator's
# decoders and launches no simulated kernel. Under the sanitizers its
# template mass takes over ten minutes of one core to compile (two at most
# without them), so the sanitizer run compiles it without their flags and
# links the object in: the simulator's functions it calls stay instrumented.
UNINSTRUMENTED = ("gmma_layout_checks.cpp",)


def _sources():
    kernels = sorted((REPO_ROOT / "tests" / "sim_kernels").glob("*.cpp"))
    if SANITIZER_FLAGS:
        kernels = [path for path in kernels if path.name not in UNINSTRUMENTED]
    simulator = sorted((REPO_ROOT / "device_sim" / "src").glob("*.cpp"))
    return [str(path) for path in kernels + simulator]


def _include_paths():
    return [
        str(REPO_ROOT / "device_sim" / "include"),
        _cuda_include(),
        str(pathlib.Path(_cuda_include()) / "cccl"),
        _cutlass_include(),
        str(REPO_ROOT),
        str(REPO_ROOT / "brisk_mla"),
    ]


def _stale(target, depfile):
    """Whether `target` is older than a file its make-style dependency list names."""
    if not (target.exists() and depfile.exists()):
        return True
    listed = depfile.read_text().replace("\\\n", " ").split(":", 1)[-1].split()
    built = target.stat().st_mtime
    return any(not pathlib.Path(p).exists() or pathlib.Path(p).stat().st_mtime > built for p in listed)


def _uninstrumented_objects():
    """The UNINSTRUMENTED sources compiled without the sanitizers' flags (the
    sanitizer run only; rebuilt when a file they include changes)."""
    if not SANITIZER_FLAGS:
        return []
    compiler = shlex.split(os.environ.get("CXX", "g++"))
    directory = BUILD_DIRECTORY / "uninstrumented"
    directory.mkdir(parents=True, exist_ok=True)
    objects = []
    for name in UNINSTRUMENTED:
        source, target = REPO_ROOT / "tests" / "sim_kernels" / name, directory / (name + ".o")
        depfile = target.with_suffix(".d")
        if _stale(target, depfile):
            includes = [flag for path in _include_paths() for flag in ("-I", path)]
            subprocess.run([*compiler, "-O3", "-std=c++20", "-fPIC", "-DBRISK_SIMULATED=1", *includes,
                            "-MMD", "-MF", str(depfile), "-c", str(source), "-o", str(target)], check=True)
            # The link step does not see objects handed in as flags: without its module it links again.
            for module in BUILD_DIRECTORY.glob("brisk_sim_selftest*.so"):
                module.unlink()
        objects.append(str(target))
    return objects


def _cuda_include():
    """The CUDA toolkit's headers from the registry packages: the simulator
    takes the runtime's plain types and error codes from them."""
    include = pathlib.Path(sysconfig.get_paths()["purelib"]) / "nvidia" / "cu13" / "include"
    if not (include / "cuda_runtime_api.h").exists():
        raise RuntimeError(f"the CUDA 13 toolkit headers are missing under {include}")
    return str(include)


def _cutlass_include():
    """CUTLASS/CuTe headers (the nvidia-cutlass package): the sm_90 seam
    takes its element types from them."""
    include = pathlib.Path(sysconfig.get_paths()["purelib"]) / "cutlass_library" / "source" / "include"
    if not (include / "cutlass" / "numeric_types.h").exists():
        raise RuntimeError(f"the CUTLASS headers are missing under {include}")
    return str(include)


def _ninja_on_path():
    """cpp_extension runs `ninja` from PATH; the registry's ninja package puts
    it beside the interpreter, which PATH need not name."""
    scripts = sysconfig.get_paths()["scripts"]
    if shutil.which("ninja") is None and shutil.which("ninja", path=scripts):
        os.environ["PATH"] = scripts + os.pathsep + os.environ.get("PATH", "")


@functools.cache
def module():
    """The compiled self-test module (built on first use in this process).

    The suite's workers (scripts/test_workers.sh) may ask for it at once: one
    builds, under the test modules' build lock, the others then find it built
    (the sanitizer run's uninstrumented objects, which the module links, are
    compiled under the same lock, so no worker unlinks a module another is
    loading)."""
    _ninja_on_path()
    BUILD_DIRECTORY.mkdir(parents=True, exist_ok=True)
    with exclusive_build(sanitized=bool(SANITIZER_FLAGS)):
        return _load()


def _load():
    from torch.utils.cpp_extension import load

    return load(
        name="brisk_sim_selftest",
        sources=_sources(),
        extra_include_paths=_include_paths(),
        extra_cflags=["-O3", "-std=c++20", "-DBRISK_SIMULATED=1", *SANITIZER_FLAGS],
        extra_ldflags=[*SANITIZER_FLAGS, *_uninstrumented_objects()],
        build_directory=str(BUILD_DIRECTORY),
        with_cuda=False,
        verbose=bool(os.environ.get("BRISK_SIM_SELFTEST_VERBOSE")),
    )
