"""Builds (once per process, incrementally across runs) the module that
launches the attention kernel alone on the simulator."""

import functools
import os
import pathlib
import shutil
import sysconfig

from module_build import exclusive_build

# The sanitizer run's flags (scripts/sanitize.sh), for this module's copy of the simulator too.
SANITIZER_FLAGS = os.environ.get("BRISK_SIM_SANITIZER_FLAGS", "").split()

ROOT = pathlib.Path(__file__).resolve().parents[2]


@functools.cache
def harness():
    from torch.utils import cpp_extension

    import cutlass_library

    venv_bin = pathlib.Path(sysconfig.get_paths()["scripts"])
    if shutil.which("ninja") is None:
        os.environ["PATH"] = f"{venv_bin}{os.pathsep}{os.environ.get('PATH', '')}"
    cuda_include = pathlib.Path(sysconfig.get_paths()["purelib"]) / "nvidia" / "cu13" / "include"
    cutlass_include = pathlib.Path(cutlass_library.__file__).parent / "source" / "include"
    build = ROOT / "build" / "attention_harness"
    build.mkdir(parents=True, exist_ok=True)
    sources = [ROOT / "tests" / "attention_harness" / "harness.cpp", ROOT / "brisk_mla" / "attention_record.cpp",
               *sorted((ROOT / "device_sim" / "src").glob("*.cpp"))]
    with exclusive_build(sanitized=bool(SANITIZER_FLAGS)):
        return cpp_extension.load(
            name="brisk_attention_harness",
            sources=[str(s) for s in sources],
            extra_include_paths=[str(p) for p in (ROOT / "device_sim" / "include", ROOT / "brisk_mla", cuda_include,
                                                  cuda_include / "cccl", cutlass_include)],
            extra_cflags=["-O3", "-std=c++20", "-DBRISK_SIMULATED=1", *SANITIZER_FLAGS],
            extra_ldflags=SANITIZER_FLAGS,
            build_directory=str(build),
            verbose=False,
        )
