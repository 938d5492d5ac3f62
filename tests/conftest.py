"""Shared fixtures and markers.

GPU markers are evaluated lazily (at test setup, not at import or collection),
so the suite collects and runs on machines without a GPU.
"""

import pytest
import torch


def _has_cuda() -> bool:
    return torch.cuda.is_available()


def _has_sm89() -> bool:
    if not _has_cuda():
        return False
    major, minor = torch.cuda.get_device_capability()
    return major >= 9 or (major, minor) == (8, 9)


def pytest_configure(config):
    config.addinivalue_line("markers", "requires_cuda: needs a CUDA device")
    config.addinivalue_line("markers", "requires_sm89: needs a CUDA device of compute capability 8.9 or 9.0+")
    config.addinivalue_line(
        "markers", "cpu_emulated: runs CUDA kernel source on the CPU under tests/native/cuda_emulation"
    )


def pytest_runtest_setup(item):
    if item.get_closest_marker("requires_cuda") and not _has_cuda():
        pytest.skip("needs a CUDA device")
    if item.get_closest_marker("requires_sm89") and not _has_sm89():
        pytest.skip("needs a CUDA device of compute capability 8.9 or 9.0+")


requires_cuda = pytest.mark.requires_cuda
requires_sm89 = pytest.mark.requires_sm89
