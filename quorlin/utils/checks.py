"""Platform and capability checks."""

import operator
from typing import Optional, Tuple

import torch

_COMPARE = {
    "lt": operator.lt,
    "le": operator.le,
    "eq": operator.eq,
    "ne": operator.ne,
    "ge": operator.ge,
    "gt": operator.gt,
}


def _compare(op: str, lhs: Tuple[int, int], rhs: Tuple[int, int]) -> bool:
    try:
        fn = _COMPARE[op]
    except KeyError:
        raise ValueError(f"Unknown comparison {op!r}; expected one of {', '.join(_COMPARE)}") from None
    return fn(lhs, rhs)


def is_nvidia_cuda() -> bool:
    """True when PyTorch is a CUDA (not ROCm) build; needs no GPU."""
    return torch.version.cuda is not None and getattr(torch.version, "hip", None) is None


def torch_cuda_version() -> Optional[Tuple[int, int]]:
    """(major, minor) of the CUDA toolkit PyTorch was built with, or None."""
    if not is_nvidia_cuda():
        return None
    major, minor = torch.version.cuda.split(".")[:2]
    return int(major), int(minor)


def torch_cuda_version_compare(op: str, major: int, minor: int) -> bool:
    """Compares PyTorch's CUDA version with (major, minor); False without CUDA."""
    version = torch_cuda_version()
    return version is not None and _compare(op, version, (major, minor))


def cuda_capability_compare(op: str, major: int, minor: int, device=None) -> bool:
    """Compares the current (or given) CUDA device's compute capability with
    (major, minor); False when no CUDA device is available."""
    if not is_nvidia_cuda() or not torch.cuda.is_available():
        return False
    return _compare(op, torch.cuda.get_device_capability(device), (major, minor))
