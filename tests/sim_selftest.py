"""Builds and loads the device simulator's self-test module.

The module compiles the test kernels of tests/sim_kernels together with its
own copy of the simulator's sources (device_sim/src), so its runtime state is
separate from the library's simulated build. The first build takes a while;
ninja rebuilds only what changed, under build/sim_selftest.
"""

import functools
import os
import pathlib
import shutil
import sysconfig

# The sanitizer run's flags (scripts/sanitize.sh), for this module's copy of the simulator too.
SANITIZER_FLAGS = os.environ.get("BRISK_SIM_SANITIZER_FLAGS", "").split()

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIRECTORY = REPO_ROOT / "build" / "sim_selftest"


def _sources():
    kernels = sorted((REPO_ROOT / "tests" / "sim_kernels").glob("*.cpp"))
    simulator = sorted((REPO_ROOT / "device_sim" / "src").glob("*.cpp"))
    return [str(path) for path in kernels + simulator]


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
    """The compiled self-test module (built on first use in this process)."""
    from torch.utils.cpp_extension import load

    _ninja_on_path()
    BUILD_DIRECTORY.mkdir(parents=True, exist_ok=True)
    return load(
        name="brisk_sim_selftest",
        sources=_sources(),
        extra_include_paths=[
            str(REPO_ROOT / "device_sim" / "include"),
            _cuda_include(),
            str(pathlib.Path(_cuda_include()) / "cccl"),
            _cutlass_include(),
            str(REPO_ROOT),
            str(REPO_ROOT / "brisk_mla"),
        ],
        extra_cflags=["-O3", "-std=c++20", "-DBRISK_SIMULATED=1", *SANITIZER_FLAGS],
        extra_ldflags=SANITIZER_FLAGS,
        build_directory=str(BUILD_DIRECTORY),
        with_cuda=False,
        verbose=bool(os.environ.get("BRISK_SIM_SELFTEST_VERBOSE")),
    )
