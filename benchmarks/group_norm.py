"""quorlin_cuda.group_norm_act vs ATen group_norm + activation, in the same run.

Shapes are the group normalizations of a diffusion UNet (32 groups) on
channels-last inputs.  Each row prints both times (CUDA events after
warm-up), the ratio ATen / quorlin (> 1 means quorlin is faster), and
quorlin's achieved bandwidth: the bytes its kernels move (the input read
twice, for the statistics and for the normalization, and the output written
once) per second, also as a fraction of the device's peak memory bandwidth.

    python benchmarks/group_norm.py [--dtype float16|bfloat16|float32] [--act silu|relu|gelu|none]
"""

import argparse
import sys

import torch
import torch.nn.functional as F

from timing import time_ms

SHAPES = [
    # N, C, H, W, groups
    (2, 320, 64, 64, 32),
    (2, 640, 32, 32, 32),
    (2, 960, 32, 32, 32),
    (2, 1280, 16, 16, 32),
    (2, 1280, 8, 8, 32),
    (8, 128, 128, 128, 32),
    (1, 512, 256, 256, 32),
]
ACTIVATIONS = {"none": None, "relu": F.relu, "silu": F.silu, "gelu": F.gelu}


def _peak_gbps():
    props = torch.cuda.get_device_properties(torch.cuda.current_device())
    # Double data rate: two transfers per memory clock (kHz) over the bus (bits).
    return 2 * props.memory_clock_rate * 1e3 * props.memory_bus_width / 8 / 1e9


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dtype", default="float16", choices=["float16", "bfloat16", "float32"])
    parser.add_argument("--act", default="silu", choices=list(ACTIVATIONS))
    args = parser.parse_args(argv)
    if not torch.cuda.is_available():
        print("group_norm benchmark: no CUDA device, nothing to measure")
        return 0

    import quorlin  # noqa: F401  (registers torch.ops.quorlin_cuda)

    dtype = getattr(torch, args.dtype)
    act_name = None if args.act == "none" else args.act
    act = ACTIVATIONS[args.act]
    peak = _peak_gbps()
    print(f"{torch.cuda.get_device_name()}, {args.dtype}, act={args.act}, peak {peak:.0f} GB/s")
    print(f"{'shape (N, C, H, W, G)':<28}{'ATen ms':>10}{'quorlin ms':>12}{'ratio':>8}{'GB/s':>9}{'of peak':>9}")
    for N, C, H, W, G in SHAPES:
        x = torch.randn(N, C, H, W, device="cuda", dtype=dtype).contiguous(memory_format=torch.channels_last)
        weight = torch.randn(C, device="cuda", dtype=dtype)
        bias = torch.randn(C, device="cuda", dtype=dtype)

        def aten():
            y = F.group_norm(x, G, weight, bias, 1e-5)
            return y if act is None else act(y)

        def ours():
            return torch.ops.quorlin_cuda.group_norm_act(x, G, weight, bias, 1e-5, True, act_name)

        t_aten, t_ours = time_ms(aten), time_ms(ours)
        gbps = 3 * x.numel() * x.element_size() / (t_ours * 1e-3) / 1e9
        print(f"{str((N, C, H, W, G)):<28}{t_aten:>10.3f}{t_ours:>12.3f}{t_aten / t_ours:>8.2f}{gbps:>9.0f}"
              f"{gbps / peak:>9.0%}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
