"""Decode-time multi-head latent attention over a paged key/value cache.

Importing the package loads the GPU module, which registers the operators
under torch.ops._brisk_mla_7mo4qaqpi6iae for CUDA tensors. It loads on
machines without a GPU; its kernels run only on Hopper GPUs.
``brisk_mla.sim`` loads the simulated build of the same sources, registered
under torch.ops._brisk_mla_sim for CPU tensors.
"""

import torch

from . import _brisk_mla_7mo4qaqpi6iae  # noqa: F401  (registers the operators)

ops = torch.ops._brisk_mla_7mo4qaqpi6iae

__all__ = ["ops"]
