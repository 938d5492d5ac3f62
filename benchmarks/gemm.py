"""quorlin_cuda GEMM operators vs the equivalent ATen calls, in the same run.

Shapes come from a transformer layer (hidden size H, 4H MLP, tokens T =
batch x sequence): the QKV/attention projections and the two MLP GEMMs.
Each row prints both times (CUDA events after warm-up), the ratio
ATen / quorlin (> 1 means quorlin is faster) and quorlin's TFLOP/s.

    python benchmarks/gemm.py [--dtype float16|bfloat16] [--hidden 4096] [--tokens 8192]
"""

import argparse
import sys

import torch
import torch.nn.functional as F

from timing import time_ms


def _cases(hidden, tokens, dtype):
    ops = torch.ops.quorlin_cuda

    def t(*shape):
        return torch.randn(*shape, device="cuda", dtype=dtype)

    x, x4 = t(tokens, hidden), t(tokens, 4 * hidden)
    w_qkv, w_o, w_up, w_down = t(3 * hidden, hidden), t(hidden, hidden), t(4 * hidden, hidden), t(hidden, 4 * hidden)
    b_qkv, b_up, b_down = t(3 * hidden), t(4 * hidden), t(hidden)
    residual = t(tokens, hidden)
    cases = [
        # name, flops, quorlin, ATen
        ("qkv linear", 2 * tokens * hidden * 3 * hidden,
         lambda: ops.cublas_lowp_linear(x, w_qkv, b_qkv), lambda: F.linear(x, w_qkv, b_qkv)),
        ("attn out + residual", 2 * tokens * hidden * hidden,
         lambda: ops.cublas_lowp_linear_add(x, w_o, residual, None, 1.0), lambda: F.linear(x, w_o) + residual),
        ("mlp up + gelu", 2 * tokens * hidden * 4 * hidden,
         lambda: ops.cublas_lowp_linear_activation(x, w_up, b_up, True),
         lambda: F.gelu(torch.addmm(b_up, x, w_up.t()), approximate="tanh")),
        ("mlp down + bias + residual", 2 * tokens * 4 * hidden * hidden,
         lambda: ops.cublas_lowp_linear_add(x4, w_down, residual, b_down, 1.0),
         lambda: torch.addmm(b_down, x4, w_down.t()) + residual),
        ("mm", 2 * tokens * hidden * hidden, lambda: ops.cublas_lowp_mm(x, w_o.t()), lambda: torch.mm(x, w_o.t())),
        ("matmul", 2 * tokens * hidden * hidden,
         lambda: ops.cublas_lowp_matmul(x, w_o.t()), lambda: torch.matmul(x, w_o.t())),
        ("addmm (bias)", 2 * tokens * hidden * 3 * hidden,
         lambda: ops.cublas_lowp_addmm(b_qkv, x, w_qkv.t(), 1, 1), lambda: torch.addmm(b_qkv, x, w_qkv.t())),
        ("addmm + residual", 2 * tokens * hidden * hidden,
         lambda: ops.cublas_lowp_addmm_add(b_down, x, w_o.t(), residual, 1, 1, 1),
         lambda: torch.addmm(b_down, x, w_o.t()) + residual),
        ("addmm + gelu", 2 * tokens * hidden * 4 * hidden,
         lambda: ops.cublas_lowp_addmm_activation(b_up, x, w_up.t(), 1, 1, True),
         lambda: torch._addmm_activation(b_up, x, w_up.t(), use_gelu=True)),
    ]
    heads, seq = hidden // 128, 1024
    q, k = t(tokens // seq * heads, seq, 128), t(tokens // seq * heads, 128, seq)
    scores = t(q.shape[0], seq, seq)
    cases.append(("attention scores bmm", 2 * q.shape[0] * seq * seq * 128,
                  lambda: ops.cublas_lowp_bmm(q, k), lambda: torch.bmm(q, k)))
    cases.append(("attention scores baddbmm", 2 * q.shape[0] * seq * seq * 128,
                  lambda: ops.cublas_lowp_baddbmm(scores, q, k, 1, 0.125),
                  lambda: torch.baddbmm(scores, q, k, alpha=0.125)))
    major, minor = torch.cuda.get_device_capability()
    if major >= 9 or (major, minor) == (8, 9):
        x8, w8 = x.to(torch.float8_e4m3fn), w_up.to(torch.float8_e4m3fn)
        one = torch.ones((), device="cuda")
        b16 = b_up.bfloat16()
        cases.append(("fp8 mlp up + bias", 2 * tokens * hidden * 4 * hidden,
                      lambda: ops.cublas_scaled_matmul_add_activation(
                          x8, w8, b16, None, None, torch.bfloat16, one, one),
                      lambda: torch._scaled_mm(x8, w8.t(), one, one, bias=b16, out_dtype=torch.bfloat16)))
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dtype", choices=["float16", "bfloat16"], default="float16")
    parser.add_argument("--hidden", type=int, default=4096)
    parser.add_argument("--tokens", type=int, default=8192)
    args = parser.parse_args()
    if not torch.cuda.is_available():
        print("benchmarks/gemm.py: no CUDA device; nothing to measure.")
        return 0
    import quorlin  # noqa: F401  (registers torch.ops.quorlin_cuda)

    dtype = getattr(torch, args.dtype)
    print(f"{torch.cuda.get_device_name()}  dtype={args.dtype}  hidden={args.hidden}  tokens={args.tokens}")
    print(f"{'case':<28}{'aten ms':>10}{'quorlin ms':>12}{'ratio':>8}{'TFLOP/s':>10}")
    for name, flops, ours, reference in _cases(args.hidden, args.tokens, dtype):
        t_ref, t_ours = time_ms(reference), time_ms(ours)
        print(f"{name:<28}{t_ref:>10.3f}{t_ours:>12.3f}{t_ref / t_ours:>8.2f}{flops / t_ours / 1e9:>10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
