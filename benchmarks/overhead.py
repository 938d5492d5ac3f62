"""Per-call overhead of quorlin's compile_fx backend against stock TorchInductor.

A tiny CPU model is compiled several ways and called in a loop, all in the
same run and interleaved round by round (in a new random order each round,
so that a change of the machine's load falls on every variant alike), so
that the differences printed at the end compare like with like:

* eager PyTorch;
* stock ``torch.compile`` (TorchInductor);
* ``compile_fx``: plain, with setting overrides (once with values that differ
  from PyTorch's current settings, so every call writes and restores them,
  once with values that already hold), and with the TorchScript post-compiler
  instead of TorchInductor.

It also times the lookup every call of a dynamic CUDA-graphed callable
starts with (its key and its entry), for a typical argument list.

Usage: ``python benchmarks/overhead.py [--rounds N] [--calls N] [--clock
wall|cpu]``.  Runs on CPU; no GPU needed.  On a machine shared with other
work, ``--clock cpu`` (the CPU time of the calling thread, which the tiny
model's single-threaded kernels run on) gives steadier figures than wall time.
"""

import argparse
import random
import statistics
import sys
import time
import types
import warnings

import torch


class Tiny(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.linear = torch.nn.Linear(8, 8)

    def forward(self, x):
        return torch.relu(self.linear(x))


def _tiny_of_its_own(name):
    """A ``Tiny`` whose ``forward`` has a code object of its own.

    Dynamo keeps its compiled entries per code object and checks them in
    turn on every call: variants sharing one ``forward`` would each pay for
    the guards of those compiled before them.
    """
    code = Tiny.forward.__code__.replace(co_name="forward_" + name)
    forward = types.FunctionType(code, Tiny.forward.__globals__, "forward")
    return type("Tiny_" + name, (Tiny,), {"forward": forward})()


def _quorlin_backend(options):
    from quorlin.graph_compiler.graph_compiler import compile_fx

    def backend(gm, example_inputs):
        return compile_fx(gm, example_inputs, options=dict(options))

    return backend


def _variants():
    benchmark = torch.backends.cudnn.benchmark
    return {
        "eager": None,
        "torch.compile (inductor)": "inductor",
        "compile_fx": _quorlin_backend({}),
        "compile_fx, overrides that change settings": _quorlin_backend(
            {"overrides.conv_benchmark": not benchmark, "gemm_use_fast_accum": True}
        ),
        "compile_fx, overrides that already hold": _quorlin_backend({"overrides.conv_benchmark": benchmark}),
        "compile_fx, TorchScript": _quorlin_backend({"inductor.disable": True, "jit.disable": False}),
    }


CLOCKS = {"wall": time.perf_counter, "cpu": time.thread_time}


def _per_call_us(fn, x, calls, clock):
    start = clock()
    for _ in range(calls):
        fn(x)
    return (clock() - start) / calls * 1e6


def time_models(rounds, calls, clock=time.perf_counter):
    """Median per-call time in µs of each variant, measured round-robin."""
    torch.manual_seed(0)
    x = torch.randn(4, 8)
    models = {}
    with torch.no_grad():
        for i, (name, backend) in enumerate(_variants().items()):
            model = _tiny_of_its_own(str(i)).eval()
            fn = model if backend is None else torch.compile(model, backend=backend)
            torch.testing.assert_close(fn(x), model(x))
            for _ in range(200):  # warm up
                fn(x)
            models[name] = fn
        samples = {name: [] for name in models}
        order = list(models)
        shuffle = random.Random(0).shuffle
        for _ in range(rounds):
            shuffle(order)
            for name in order:
                samples[name].append(_per_call_us(models[name], x, calls, clock))
    return {name: statistics.median(values) for name, values in samples.items()}


def time_graph_key(rounds, calls, clock=time.perf_counter):
    """Median µs that a call of a dynamic CUDA-graphed callable spends before
    its graph replays: building its key (training flag, arguments, modes,
    tensors used in place, the module's memory) and finding its entry."""
    from unittest import mock

    from quorlin.cuda import graphs

    with torch.device("meta"):  # device, dtype and shape are all a key reads
        module = torch.nn.Linear(128, 128)
        args = (torch.empty(8, 128), torch.empty(8, 128, dtype=torch.float16), torch.empty(128))
    kwargs = {"scale": 0.125, "causal": True, "mask": None}

    def replay(*args, **kwargs):
        return None

    # The entry of this key replays nothing: only the lookup is timed.
    with mock.patch.object(graphs, "simple_make_graphed_callable", lambda *args, **kwargs: replay):
        graphed = graphs.make_dynamic_graphed_callable(module)
        graphed(*args, **kwargs)
    samples = []
    for _ in range(rounds):
        start = clock()
        for _ in range(calls):
            graphed(*args, **kwargs)
        samples.append((clock() - start) / calls * 1e6)
    return statistics.median(samples)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=801, help="rounds per variant (median taken)")
    parser.add_argument("--calls", type=int, default=50, help="calls per round")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="wall", help="what a round measures")
    args = parser.parse_args(argv)
    warnings.filterwarnings("ignore")
    clock = CLOCKS[args.clock]

    times = time_models(args.rounds, args.calls, clock)
    stock = times["torch.compile (inductor)"]
    eager = times["eager"]
    print(f"Per-call {args.clock} time, tiny CPU model, median of {args.rounds} rounds of {args.calls} calls")
    print(f"{'variant':45s} {'µs/call':>9s} {'vs eager':>9s} {'vs stock':>9s}")
    for name, value in times.items():
        print(f"{name:45s} {value:9.2f} {value - eager:+9.2f} {value - stock:+9.2f}")

    key = time_graph_key(args.rounds, args.calls * 5, clock)
    print()
    print(f"CUDA-graph lookup, a module with 3 tensors + 3 keyword values: {key:.2f} µs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
