"""The simulated build: the library's kernels on the device simulator.

CPU tensors stand for device memory. Operators are under
``torch.ops._brisk_mla_sim`` with the same schemas as the GPU module's.
Importing this module loads the simulated module and registers its
operators' fake results, so that they trace however the module was reached.
"""

import os
from typing import Optional

import torch
from torch._subclasses.fake_tensor import unset_fake_temporarily

from . import _brisk_mla_sim  # noqa: F401  (registers the operators)
from . import _module_fakes
from ._checks_arguments import check_size
from ._namespaces import SIM_EXT_NAMESPACE, SIM_NAMESPACE

ops = getattr(torch.ops, SIM_NAMESPACE)
_device = torch.ops._brisk_mla_sim_device


MAX_SM_COUNT = 2**31 - 1  # the device attribute is an int
MAX_VERSION = 2**31 - 1

_sm_count = None  # what device_properties() reports first, kept for the API's per-call schedule check


def set_device_properties(sm_count: int = 132, major: int = 9, minor: int = 0) -> None:
    """Sets, for this process, what the simulated current device reports."""
    global _sm_count
    check_size("sm_count", sm_count, maximum=MAX_SM_COUNT)
    check_size("major", major, minimum=0, maximum=MAX_VERSION)
    check_size("minor", minor, minimum=0, maximum=MAX_VERSION)
    _device.set_device_properties(sm_count, major, minor)
    _sm_count = None


def sm_count() -> int:
    """The simulated current device's SM count (as set through this module)."""
    global _sm_count
    if _sm_count is None:
        _sm_count = device_properties()[0]
    return _sm_count


def device_properties() -> tuple[int, int, int]:
    """What the simulated current device reports: (sm_count, major, minor)."""
    sm_count, major, minor = _device.device_properties()
    return sm_count, major, minor


def current_sm_count() -> int:
    """The SM count the simulated current device reports now, read also while
    fake tensors are traced: the schedule's fake result is sized by it."""
    with unset_fake_temporarily():
        return device_properties()[0]


SIM_THREADS_VARIABLE = "BRISK_MLA_SIM_THREADS"


def default_worker_threads() -> int:
    """The simulator's default: BRISK_MLA_SIM_THREADS when the environment
    sets it (1 to 1024), else one worker per core this process may run on
    (its affinity mask, as `taskset` sets it)."""
    configured = os.environ.get(SIM_THREADS_VARIABLE)
    if configured is None:
        return _device.default_worker_threads()
    if not configured.strip().isdigit() or not 1 <= int(configured) <= 1024:
        raise RuntimeError(
            f"brisk_mla: {SIM_THREADS_VARIABLE} must be a number of threads from 1 to 1024, got {configured!r}"
        )
    return int(configured)


def worker_threads() -> int:
    """How many host threads the next launches run blocks on."""
    return _device.worker_threads()


def set_schedule(worker_threads: Optional[int] = None, seed: int = 0) -> None:
    """Runs blocks on `worker_threads` host threads (1 to 1024; by default
    default_worker_threads()); a non-zero `seed` draws the block order and
    the choice of the next simulated thread from it. Results do not depend
    on either."""
    _device.set_schedule(default_worker_threads() if worker_threads is None else worker_threads, seed)


def synchronize() -> None:
    """Raises RuntimeError with the runtime's message if a kernel faulted."""
    _device.synchronize()


def reset() -> None:
    """Clears a sticky kernel fault and kernel attributes (cudaDeviceReset)."""
    _device.reset()


def launched_kernels() -> list[str]:
    """The kernels launched since the last call (the simulator keeps the last
    256), oldest first, as their demangled names; the list is then cleared.
    Shows which kernel a call ran: the pipelined attention kernel is
    "void brisk::brisk_fwd_pipelined_mla_kernel<...>(...)", the current one
    "void brisk::brisk_fwd_splitkv_mla_kernel<...>(...)"."""
    return list(_device.launched_kernels())


if SIM_THREADS_VARIABLE in os.environ:
    set_schedule()  # the simulator starts with one worker per core of the affinity mask

_module_fakes.register_module(SIM_NAMESPACE, SIM_EXT_NAMESPACE, lambda _: current_sm_count())

__all__ = [
    "ops",
    "set_device_properties",
    "device_properties",
    "default_worker_threads",
    "worker_threads",
    "set_schedule",
    "synchronize",
    "reset",
    "launched_kernels",
]

