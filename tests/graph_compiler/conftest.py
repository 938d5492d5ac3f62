import pytest
import torch


@pytest.fixture
def jit_traces(monkeypatch):
    """Records the example inputs of each TorchScript trace (tensors by shape)."""
    from quorlin.jit import trace_support

    traces = []
    real_trace = trace_support.trace_with_kwargs

    def trace_with_kwargs(func, example_inputs, **kwargs):
        traces.append([tuple(x.shape) if isinstance(x, torch.Tensor) else x for x in example_inputs])
        return real_trace(func, example_inputs, **kwargs)

    monkeypatch.setattr(trace_support, "trace_with_kwargs", trace_with_kwargs)
    return traces
