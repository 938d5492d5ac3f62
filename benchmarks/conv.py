"""quorlin_cuda fused convolution vs ATen's unfused sequence, in the same run.

Shapes come from ResNet-50 style stages (channels-last, batch N): 1x1 and
3x3 convolutions with bias and ReLU, and the residual block's last 1x1
convolution with the skip connection added before the ReLU.  The reference
is ATen's convolution followed by separate add and activation kernels.
Each row prints both times (CUDA events after warm-up), the ratio
ATen / quorlin (> 1 means quorlin is faster) and quorlin's TFLOP/s.

    python benchmarks/conv.py [--dtype float16|bfloat16|float32] [--batch 32] [--benchmark]
"""

import argparse
import sys

import torch
import torch.nn.functional as F

from timing import time_ms


def _cases(batch, dtype):
    ops = torch.ops.quorlin_cuda

    def t(*shape):
        return torch.randn(*shape, device="cuda", dtype=dtype).to(memory_format=torch.channels_last)

    cases = []
    # (name, in channels, out channels, size, kernel, residual?)
    for name, cin, cout, size, kernel, residual in [
        ("stage2 1x1 reduce + relu", 256, 64, 56, 1, False),
        ("stage2 3x3 + relu", 64, 64, 56, 3, False),
        ("stage2 1x1 expand + skip + relu", 64, 256, 56, 1, True),
        ("stage3 3x3 + relu", 128, 128, 28, 3, False),
        ("stage4 3x3 + relu", 256, 256, 14, 3, False),
        ("stage5 1x1 expand + skip + relu", 512, 2048, 7, 1, True),
    ]:
        x, w = t(batch, cin, size, size), t(cout, cin, kernel, kernel)
        b = torch.randn(cout, device="cuda", dtype=dtype)
        z = t(batch, cout, size, size) if residual else None
        pad = kernel // 2
        flops = 2 * batch * cout * size * size * cin * kernel * kernel

        def ours(x=x, w=w, b=b, z=z, pad=pad):
            return ops.cudnn_convolution_bias_add_act(x, w, b, z, None, [1, 1], [pad, pad], [1, 1], False, [0, 0], 1,
                                                      "relu")

        def reference(x=x, w=w, b=b, z=z, pad=pad):
            out = F.conv2d(x, w, b, 1, pad)
            if z is not None:
                out = out + z
            return torch.relu(out)

        cases.append((name, flops, ours, reference))
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dtype", choices=["float16", "bfloat16", "float32"], default="float16")
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--benchmark", action="store_true", help="timed cuDNN search (torch.backends.cudnn.benchmark)")
    args = parser.parse_args()
    if not torch.cuda.is_available():
        print("benchmarks/conv.py: no CUDA device; nothing to measure.")
        return 0
    import quorlin  # noqa: F401  (registers torch.ops.quorlin_cuda)

    torch.backends.cudnn.benchmark = args.benchmark
    dtype = getattr(torch, args.dtype)
    print(f"{torch.cuda.get_device_name()}  dtype={args.dtype}  batch={args.batch}  benchmark={args.benchmark}")
    print(f"{'case':<34}{'aten ms':>10}{'quorlin ms':>12}{'ratio':>8}{'TFLOP/s':>10}")
    for name, flops, ours, reference in _cases(args.batch, dtype):
        torch.testing.assert_close(ours(), reference(), atol=5e-2, rtol=5e-2)
        t_ref, t_ours = time_ms(reference), time_ms(ours)
        print(f"{name:<34}{t_ref:>10.3f}{t_ours:>12.3f}{t_ref / t_ours:>8.2f}{flops / t_ours / 1e9:>10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
