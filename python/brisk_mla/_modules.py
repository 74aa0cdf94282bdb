"""Loading of the two extension modules.

The GPU module is loaded when the package is imported, if it was built; a
package installed without the CUDA toolkit has only the simulated module,
and asking for the GPU module then says why it is missing. The simulated
module is loaded on first use.
"""

import importlib

import torch

GPU_NAMESPACE = "_brisk_mla_7mo4qaqpi6iae"
SIM_NAMESPACE = "_brisk_mla_sim"
# Each module's second namespace: the operators the package builds on.
GPU_EXT_NAMESPACE = f"{GPU_NAMESPACE}_ext"
SIM_EXT_NAMESPACE = f"{SIM_NAMESPACE}_ext"

_gpu_module_error = None
try:
    importlib.import_module(f"brisk_mla.{GPU_NAMESPACE}")
except ImportError as error:  # not built, or its libraries are missing
    _gpu_module_error = error


def gpu_module_error():
    """Why the GPU module could not be loaded, or None when it is loaded."""
    return _gpu_module_error


def gpu_ops():
    """The GPU module's operators (CUDA tensors)."""
    _require_gpu_module()
    return _GPU_OPS


def gpu_ext_ops():
    """The GPU module's second namespace (CUDA tensors)."""
    _require_gpu_module()
    return _GPU_EXT_OPS


def _require_gpu_module():
    if _gpu_module_error is None:
        return
    raise RuntimeError(
        "brisk_mla has no GPU module: "
        f"{_gpu_module_error}. It is built with the package when a CUDA 13 "
        "toolkit is found (BRISK_MLA_CUDA_HOME, the nvidia-cuda-nvcc package, "
        "CUDA_HOME or nvcc on PATH); install one and reinstall brisk_mla. CPU "
        "tensors run on the simulated module."
    ) from _gpu_module_error


_GPU_OPS = getattr(torch.ops, GPU_NAMESPACE)
_GPU_EXT_OPS = getattr(torch.ops, GPU_EXT_NAMESPACE)
_sim_ops = None


_sim = None


def sim():
    """The simulated build's Python module, brisk_mla.sim, imported on first use."""
    global _sim
    if _sim is None:
        from . import sim as module

        _sim = module
    return _sim


def sim_ops():
    """The simulated module's operators (CPU tensors)."""
    global _sim_ops
    if _sim_ops is None:
        _sim_ops = sim().ops
    return _sim_ops


def sim_ext_ops():
    """The simulated module's second namespace (CPU tensors)."""
    sim_ops()
    return getattr(torch.ops, SIM_EXT_NAMESPACE)
