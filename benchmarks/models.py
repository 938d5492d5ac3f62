"""compile_fx vs stock TorchInductor on two small models, in the same run.

A small convolutional network and a small transformer, built from plain
PyTorch modules, are compiled with ``torch.compile(model)`` (stock
TorchInductor) and with ``torch.compile(model, backend=compile_fx)``, for
inference (under ``no_grad``) and for a training step (forward and backward).
Each row prints eager's per-call time and, for both, the compile time (the
first call, with TorchInductor's caches emptied so that nothing is reused
between the two) and the per-call time (median of rounds after warm-up, the
rounds of eager, stock and compile_fx interleaved so that a change in the
machine's load hits them alike), and the ratios compile_fx / stock (< 1 means
compile_fx is faster).  On a shared machine, pass ``--threads`` below the
number of free cores.

    python benchmarks/models.py [--device cpu|cuda] [--rounds 5] [--iters 20] [--threads N]
"""

import argparse
import statistics
import sys
import time

import torch
import torch.nn.functional as F

from quorlin.utils.inductor_utils import fresh_inductor_cache


class ConvNet(torch.nn.Module):
    def __init__(self, channels=32, classes=10):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(3, channels, 3, padding=1),
            torch.nn.BatchNorm2d(channels),
            torch.nn.ReLU(),
            torch.nn.Conv2d(channels, channels, 3, padding=1),
            torch.nn.BatchNorm2d(channels),
            torch.nn.ReLU(),
            torch.nn.AdaptiveAvgPool2d(1),
        )
        self.head = torch.nn.Linear(channels, classes)

    def forward(self, x):
        return self.head(self.features(x).flatten(1))


class Block(torch.nn.Module):
    def __init__(self, hidden, heads):
        super().__init__()
        self.heads = heads
        self.norm1 = torch.nn.LayerNorm(hidden)
        self.qkv = torch.nn.Linear(hidden, 3 * hidden)
        self.proj = torch.nn.Linear(hidden, hidden)
        self.norm2 = torch.nn.LayerNorm(hidden)
        self.mlp = torch.nn.Sequential(
            torch.nn.Linear(hidden, 4 * hidden), torch.nn.GELU(), torch.nn.Linear(4 * hidden, hidden)
        )

    def forward(self, x):
        b, s, h = x.shape
        q, k, v = self.qkv(self.norm1(x)).view(b, s, 3, self.heads, h // self.heads).permute(2, 0, 3, 1, 4)
        attention = F.scaled_dot_product_attention(q, k, v, is_causal=True)
        x = x + self.proj(attention.transpose(1, 2).reshape(b, s, h))
        return x + self.mlp(self.norm2(x))


class Transformer(torch.nn.Module):
    def __init__(self, hidden=64, heads=4, layers=2):
        super().__init__()
        self.blocks = torch.nn.Sequential(*(Block(hidden, heads) for _ in range(layers)))
        self.norm = torch.nn.LayerNorm(hidden)

    def forward(self, x):
        return self.norm(self.blocks(x))


MODELS = {
    "convnet": (ConvNet, lambda device: torch.randn(8, 3, 32, 32, device=device)),
    "transformer": (Transformer, lambda device: torch.randn(8, 64, 64, device=device)),
}


def _sync(device):
    if device == "cuda":
        torch.cuda.synchronize()


def _step(model, x, training):
    if training:
        model(x).float().square().mean().backward()
    else:
        with torch.no_grad():
            model(x)


def _compile(make_compiled, model, x, training, device):
    """(compiled model, seconds of its first call), compiled afresh."""
    compiled = make_compiled(model)
    with fresh_inductor_cache():
        _sync(device)
        start = time.perf_counter()
        _step(compiled, x, training)
        _sync(device)
        return compiled, time.perf_counter() - start


def _per_call(fns, x, training, device, rounds, iters):
    """Median seconds per call of each of ``fns``, their rounds interleaved."""
    for fn in fns.values():
        for _ in range(3):
            _step(fn, x, training)
    times = {name: [] for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            _sync(device)
            start = time.perf_counter()
            for _ in range(iters):
                _step(fn, x, training)
            _sync(device)
            times[name].append((time.perf_counter() - start) / iters)
    return {name: statistics.median(t) for name, t in times.items()}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--device", default="cpu", choices=("cpu", "cuda"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--iters", type=int, default=20)
    parser.add_argument("--threads", type=int, default=None, help="intra-op threads (default: PyTorch's)")
    args = parser.parse_args(argv)
    if args.threads:
        torch.set_num_threads(args.threads)
    if args.device == "cuda" and not torch.cuda.is_available():
        print("No CUDA device: run with --device cpu")
        return 0

    from quorlin.graph_compiler.graph_compiler import compile_fx

    backends = {
        "stock": lambda m: torch.compile(m),
        "compile_fx": lambda m: torch.compile(m, backend=compile_fx),
    }
    header = (
        f"{'model':<12}{'mode':<10}{'eager ms':>10}{'stock compile s':>17}{'compile_fx s':>14}{'ratio':>7}"
        f"{'stock ms':>10}{'compile_fx ms':>15}{'ratio':>7}"
    )
    # One-time start-up costs (imports, compile workers) go to neither side.
    tiny = torch.nn.Linear(4, 4).to(args.device)
    for make in backends.values():
        for training in (False, True):
            _compile(make, tiny, torch.randn(2, 4, device=args.device), training, args.device)

    print(f"device {args.device}, torch {torch.__version__}, {torch.get_num_threads()} threads")
    print(header)
    for name, (make_model, make_input) in MODELS.items():
        for training in (False, True):
            torch.manual_seed(0)
            model = make_model().to(args.device).train(training)
            x = make_input(args.device)
            torch._dynamo.reset()
            fns, compile_times = {"eager": model}, {}
            for backend, make in backends.items():
                fns[backend], compile_times[backend] = _compile(make, model, x, training, args.device)
            per_call = _per_call(fns, x, training, args.device, args.rounds, args.iters)
            stock_compile, ours_compile = compile_times["stock"], compile_times["compile_fx"]
            stock_call, ours_call = per_call["stock"], per_call["compile_fx"]
            print(
                f"{name:<12}{'training' if training else 'inference':<10}{per_call['eager'] * 1e3:>10.3f}"
                f"{stock_compile:>17.2f}{ours_compile:>14.2f}{ours_compile / stock_compile:>7.2f}"
                f"{stock_call * 1e3:>10.3f}{ours_call * 1e3:>15.3f}{ours_call / stock_call:>7.2f}"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
