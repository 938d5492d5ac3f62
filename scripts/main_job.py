#!/usr/bin/env python
"""Compiles a small convolutional classifier with quorlin and checks it.

The model is compiled through ``torch.compile(model, backend=compile_fx)``,
its outputs are compared with eager PyTorch, and the time per call of both
is printed.  It runs on CUDA when a GPU is present, on CPU otherwise
(TorchInductor generates C++ there).  Exits with status 1 when the compiled
model's outputs differ from eager.

    python scripts/main_job.py [--device cpu|cuda] [--batch N] [--iters N]
"""

import argparse
import sys
import time

import torch

from quorlin.graph_compiler.graph_compiler import compile_fx


class SmallConvNet(torch.nn.Module):
    """Convolutions with batch and group normalization, then an MLP head
    with activations and dropout: enough to reach the convolution and
    dropout decompositions and every backend pass."""

    def __init__(self, channels: int = 32, classes: int = 10):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(3, channels, 3, padding=1, bias=False),
            torch.nn.BatchNorm2d(channels),
            torch.nn.ReLU(),
            torch.nn.Conv2d(channels, channels * 2, 3, stride=2, padding=1),
            torch.nn.GroupNorm(8, channels * 2),
            torch.nn.SiLU(),
            torch.nn.AdaptiveAvgPool2d(4),
        )
        self.head = torch.nn.Sequential(
            torch.nn.Flatten(),
            torch.nn.Linear(channels * 2 * 16, 128),
            torch.nn.GELU(approximate="tanh"),
            torch.nn.Dropout(0.1),
            torch.nn.Linear(128, classes),
        )

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.head(self.features(x))


def time_per_call(fn, x: torch.Tensor, iters: int) -> float:
    """Seconds per call of ``fn(x)``, after three warm-up calls."""
    for _ in range(3):
        fn(x)
    if x.is_cuda:
        torch.cuda.synchronize(x.device)
    start = time.perf_counter()
    for _ in range(iters):
        fn(x)
    if x.is_cuda:
        torch.cuda.synchronize(x.device)
    return (time.perf_counter() - start) / iters


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--device", choices=("cpu", "cuda"), default="cuda" if torch.cuda.is_available() else "cpu")
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--iters", type=int, default=20)
    args = parser.parse_args(argv)
    if args.device == "cuda" and not torch.cuda.is_available():
        parser.error("--device cuda needs a CUDA device; none is available")
    if args.batch < 1 or args.iters < 1:
        parser.error("--batch and --iters must be positive")

    torch.manual_seed(0)
    device = torch.device(args.device)
    dtype = torch.float16 if device.type == "cuda" else torch.float32
    model = SmallConvNet().to(device=device, dtype=dtype).eval()
    x = torch.randn(args.batch, 3, 32, 32, device=device, dtype=dtype)
    compiled = torch.compile(model, backend=compile_fx)

    with torch.no_grad():
        start = time.perf_counter()
        out = compiled(x)
        compile_seconds = time.perf_counter() - start
        expected = model(x)
        tolerance = 1e-2 if dtype == torch.float16 else 1e-4
        max_error = (out.float() - expected.float()).abs().max().item()
        matches = torch.allclose(out.float(), expected.float(), rtol=tolerance, atol=tolerance)

        eager_seconds = time_per_call(model, x, args.iters)
        compiled_seconds = time_per_call(compiled, x, args.iters)

    print(f"device: {device} ({dtype}), batch {args.batch}, {args.iters} calls timed")
    print(f"first call (compile): {compile_seconds:.2f} s")
    print(f"eager:    {eager_seconds * 1e3:.3f} ms/call")
    print(f"compiled: {compiled_seconds * 1e3:.3f} ms/call  (speed-up {eager_seconds / compiled_seconds:.2f}x)")
    print(f"max abs difference vs eager: {max_error:.3g} (tolerance {tolerance:g})")
    if not matches:
        print("FAILED: compiled outputs differ from eager", file=sys.stderr)
        return 1
    print("OK: compiled outputs match eager")
    return 0


if __name__ == "__main__":
    sys.exit(main())
