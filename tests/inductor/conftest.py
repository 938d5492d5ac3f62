"""Fixtures shared by the TorchInductor tests."""

import types

import pytest

from quorlin.inductor.codegen import triton as qt


@pytest.fixture
def gates(monkeypatch):
    """Stubs the four platform gates of fast math (they ask for an NVIDIA
    GPU); records which were called, in order."""
    calls = []
    values = {"lang": True, "nvidia": True, "capability": True, "cuda_version": True}

    def stub(key):
        def gate(*args):
            calls.append((key, args))
            return values[key]

        return gate

    monkeypatch.setattr(qt, "has_triton_language", stub("lang"))
    monkeypatch.setattr(qt.checks, "is_nvidia_cuda", stub("nvidia"))
    monkeypatch.setattr(qt.checks, "cuda_capability_compare", stub("capability"))
    monkeypatch.setattr(qt.checks, "torch_cuda_version_compare", stub("cuda_version"))
    return types.SimpleNamespace(values=values, calls=calls)
