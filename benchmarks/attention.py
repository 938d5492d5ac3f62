"""quorlin_cuda.cudnn_scaled_dot_product_attention vs ATen's
scaled_dot_product_attention (default backend choice), in the same run.

Cases are transformer attention shapes (batch, heads, sequence, head_dim),
with and without a causal mask, in the contiguous [b, h, s, d] layout and
as views of one packed QKV projection ([b, s, 3, h, d]).  Each row prints
both times (CUDA events after warm-up), the ratio ATen / quorlin (> 1 means
quorlin is faster) and quorlin's TFLOP/s.  A call that does not qualify for
cuDNN runs ATen inside the operator; set QUORLIN_CUDNN_SDPA_DEBUG=1 to see
why.

    python benchmarks/attention.py [--dtype float16|bfloat16]
"""

import argparse
import sys

import torch
import torch.nn.functional as F

from timing import time_ms

# (batch, heads, sequence, head_dim)
SHAPES = [(8, 16, 512, 64), (4, 16, 2048, 64), (4, 32, 1024, 128), (1, 32, 8192, 128), (16, 12, 197, 64)]


def _inputs(batch, heads, seq, head_dim, dtype, packed):
    if packed:
        qkv = torch.randn(batch, seq, 3, heads, head_dim, device="cuda", dtype=dtype)
        return tuple(qkv[:, :, i].transpose(1, 2) for i in range(3))
    return tuple(torch.randn(batch, heads, seq, head_dim, device="cuda", dtype=dtype) for _ in range(3))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dtype", choices=["float16", "bfloat16"], default="float16")
    args = parser.parse_args()
    if not torch.cuda.is_available():
        print("benchmarks/attention.py: no CUDA device; nothing to measure.")
        return 0
    import quorlin  # noqa: F401  (registers torch.ops.quorlin_cuda)

    op = torch.ops.quorlin_cuda.cudnn_scaled_dot_product_attention
    dtype = getattr(torch, args.dtype)
    print(f"{torch.cuda.get_device_name()}  dtype={args.dtype}  cuDNN {torch.backends.cudnn.version()}")
    print(f"{'b, h, s, d':<22}{'layout':<10}{'causal':<8}{'aten ms':>10}{'quorlin ms':>12}{'ratio':>8}{'TFLOP/s':>10}")
    with torch.inference_mode():
        for shape in SHAPES:
            for packed in (False, True):
                for causal in (False, True):
                    q, k, v = _inputs(*shape, dtype, packed)
                    batch, heads, seq, head_dim = shape
                    # Two GEMMs of 2·s·s·d per head; a causal mask halves the work.
                    flops = 4 * batch * heads * seq * seq * head_dim / (2 if causal else 1)
                    t_ref = time_ms(lambda: F.scaled_dot_product_attention(q, k, v, is_causal=causal))
                    t_ours = time_ms(lambda: op(q, k, v, is_causal=causal))
                    print(f"{str(shape):<22}{'packed' if packed else 'bhsd':<10}{str(causal):<8}{t_ref:>10.3f}"
                          f"{t_ours:>12.3f}{t_ref / t_ours:>8.2f}{flops / t_ours / 1e9:>10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
