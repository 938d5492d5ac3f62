"""Timing shared by the benchmark scripts: CUDA events after warm-up."""

import torch


def time_ms(fn, warmup=10, iters=50):
    """Mean milliseconds per call of `fn` on the current CUDA stream."""
    for _ in range(warmup):
        fn()
    start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    torch.cuda.synchronize()
    start.record()
    for _ in range(iters):
        fn()
    end.record()
    torch.cuda.synchronize()
    return start.elapsed_time(end) / iters
