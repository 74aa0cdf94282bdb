"""The devices the end-to-end case tables run on: the simulated device
(CPU tensors) here, and a Hopper GPU (CUDA tensors) where there is one. The
same cases run on both; without a Hopper GPU the CUDA ones are skipped with
the reason."""

import dataclasses
from typing import Callable

import pytest
import torch

HOPPER_REASON = "needs a Hopper GPU (compute capability 9.0)"


def has_hopper():
    return torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)


DEVICES = [
    pytest.param("cpu", id="cpu"),
    pytest.param("cuda", id="cuda", marks=pytest.mark.skipif(not has_hopper(), reason=HOPPER_REASON)),
]


def synchronize(device):
    """Waits for the work of `device`: the GPU, or the simulated device."""
    if device == "cuda":
        torch.cuda.synchronize()
    else:
        import brisk_mla.sim

        brisk_mla.sim.synchronize()


@dataclasses.dataclass
class Backend:
    device: str
    ops: object  # the module's registered operators
    synchronize: Callable[[], None]
    sm_count: int  # what a schedule on this device is made for

    def to(self, *tensors):
        return [t.to(self.device) for t in tensors]

    def require_sm_count(self, wanted):
        """Skips a case written for a device of `wanted` SMs on a GPU of another count."""
        if self.sm_count != wanted:
            pytest.skip(f"the case is for {wanted} SMs; this GPU has {self.sm_count}")


def backend(device, sim, set_sm_count=None, sm_count=None):
    """The operators and controls for `device`; on the simulated device the
    SM count is set to `sm_count` (when given)."""
    if device == "cpu":
        if sm_count is not None:
            set_sm_count(sm_count)
        return Backend("cpu", sim.ops, sim.synchronize, sim.device_properties()[0])
    import brisk_mla

    count = torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
    return Backend("cuda", brisk_mla.ops, torch.cuda.synchronize, count)
