"""quorlin's TorchInductor lowerings vs the eager PyTorch reference, in the same run.

Shapes come from a transformer MLP (hidden size H, gated-GELU width F = 4H,
tokens T = batch x sequence):

- gated GELU: ``quorlin_inductor.gated_gelu(x [T, H], w [H, 2F], b [2F])``
  compiled with max-autotune (Triton template, cuBLAS, reference), against
  eager ``addmm`` + ``gelu(approximate="tanh")`` + product;
- FP8 linear (compute capability 8.9 or 9.0+): ``scaled_matmul_add_activation``
  with bias, residual and GELU, compiled the same way (cuBLASLt algorithms,
  reference, FP8 Triton template), against eager ``_scaled_mm`` + add + GELU.

Each row prints both times (CUDA events after warm-up), the ratio eager /
quorlin (> 1 means quorlin is faster), quorlin's TFLOP/s and its fraction
of the device's dense peak when known.

    python benchmarks/lowerings.py [--dtype float16|bfloat16] [--hidden 4096] [--tokens 8192]
"""

import argparse
import sys

import torch
import torch.nn.functional as F

from timing import time_ms


# Dense tensor-core peaks in TFLOP/s (16-bit, FP8) by compute capability.
_PEAK_TFLOPS = {(8, 0): (312, None), (8, 9): (165, 330), (9, 0): (989, 1979)}


def _compiled(fn):
    """``fn`` compiled by quorlin's backend with GEMM autotuning."""
    from quorlin.graph_compiler import config as fx_config
    from quorlin.graph_compiler.graph_compiler import compile_fx

    compiled = torch.compile(fn, backend=compile_fx, fullgraph=True)

    def run(*args):
        with fx_config.patch({"inductor.mode": "max-autotune-no-cudagraphs", "cudagraphs": False}):
            return compiled(*args)

    return run


def _cases(hidden, tokens, dtype):
    ops = torch.ops.quorlin_inductor
    width = 4 * hidden

    def t(*shape, dtype=dtype):
        return torch.randn(*shape, device="cuda", dtype=dtype) / shape[-1] ** 0.5

    x, w, b = t(tokens, hidden), t(hidden, 2 * width), t(2 * width)
    w1, w2, b1, b2 = w[:, :width], w[:, width:], b[:width], b[width:]

    def gated_reference():
        return torch.addmm(b1, x, w1) * F.gelu(torch.addmm(b2, x, w2), approximate="tanh")

    gated = _compiled(lambda x, w, b: ops.gated_gelu(x, w, b))
    cases = [("gated gelu + bias", 2 * 2 * tokens * hidden * width, False, lambda: gated(x, w, b), gated_reference)]

    major, minor = torch.cuda.get_device_capability()
    if major >= 9 or (major, minor) == (8, 9):
        x8, w8 = t(tokens, hidden).to(torch.float8_e4m3fn), t(width, hidden).to(torch.float8_e4m3fn)
        bias, other = t(width, dtype=torch.bfloat16), t(tokens, width, dtype=torch.bfloat16)
        scale = torch.ones((), device="cuda")

        def fp8_reference():
            out = torch._scaled_mm(x8, w8.t(), scale, scale, bias=bias, out_dtype=torch.bfloat16)
            return F.gelu(out + other, approximate="tanh")

        fp8 = _compiled(
            lambda x8, w8, bias, other, scale: ops.scaled_matmul_add_activation(
                x8, w8, bias, other, "gelu", torch.bfloat16, scale, scale
            )
        )
        cases.append(
            ("fp8 linear + bias + residual + gelu", 2 * tokens * hidden * width, True,
             lambda: fp8(x8, w8, bias, other, scale), fp8_reference)
        )
    return cases


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dtype", choices=["float16", "bfloat16"], default="float16")
    parser.add_argument("--hidden", type=int, default=4096)
    parser.add_argument("--tokens", type=int, default=8192)
    args = parser.parse_args(argv)
    if not torch.cuda.is_available():
        print("benchmarks/lowerings.py: no CUDA device; nothing to measure.")
        return 0
    import quorlin  # noqa: F401  (registers the operator libraries)

    dtype = getattr(torch, args.dtype)
    peaks = _PEAK_TFLOPS.get(torch.cuda.get_device_capability(), (None, None))
    print(f"{torch.cuda.get_device_name()}  dtype={args.dtype}  hidden={args.hidden}  tokens={args.tokens}")
    print(f"{'case':<38}{'eager ms':>10}{'quorlin ms':>12}{'ratio':>8}{'TFLOP/s':>10}{'of peak':>9}")
    for name, flops, is_fp8, ours, reference in _cases(args.hidden, args.tokens, dtype):
        t_ref, t_ours = time_ms(reference), time_ms(ours)
        tflops = flops / t_ours / 1e9
        peak = peaks[1 if is_fp8 else 0]
        of_peak = f"{tflops / peak:>8.0%}" if peak else f"{'-':>8}"
        print(f"{name:<38}{t_ref:>10.3f}{t_ours:>12.3f}{t_ref / t_ours:>8.2f}{tflops:>10.1f} {of_peak}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
