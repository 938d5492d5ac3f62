"""compile_fx against stock TorchInductor on real models, in the same run.

The models of ``tests/models/zoo.py`` (torchvision, transformers and
diffusers models in small random configurations, and plain PyTorch nets:
conv-BN-ReLU twice with pooling and a linear head at batch 16, 32x32; a
BatchNorm net; a two-layer ``nn.TransformerEncoder``) are compiled with
stock ``torch.compile`` and with ``torch.compile(model, backend=compile_fx)``
and timed for

* inference: one call under ``no_grad``, in eval mode;
* training: one step (forward, loss, backward, SGD step), in train mode,
  each backend on its own copy of the model and optimizer;
* compile time: the first call, or first step, with TorchInductor's caches
  emptied and its FX graph and autograd caches off; each one must compile
  a new graph (a first step that TorchDynamo serves from an earlier
  compile is reported as a failure, not timed).

Per-call and per-step times are taken in rounds, eager, stock and compile_fx
interleaved within each round, and the printed ratio compile_fx / stock is
the median of the per-round ratios (< 1: compile_fx is faster), so that a
change in the machine's load falls on both alike.  A second stock
compile of the same model runs beside them as a control: its ratio to the
first ("noise") shows how far two identical compiled models differ on this
machine, the floor under which a compile_fx ratio means nothing.  The
control sets a TorchInductor option to the value it already has: the code
it compiles is stock's, but TorchDynamo, which serves an equal backend's
compiled entry to another instance of the same model class, compiles it
anew.  The intra-op thread count
is fixed (``--threads``, 2 by default): on a shared machine, absolute times
and runs on all cores are noise, ratios at a few threads are not.

    python benchmarks/models.py [--threads 2] [--rounds 7] [--iters 10]
        [--models resnet18,bert] [--modes inference,training]
"""

import argparse
import os
import pathlib
import statistics
import sys
import time

# Compile afresh every time: no FX graph or autograd cache, no hub.
os.environ["TORCHINDUCTOR_FX_GRAPH_CACHE"] = "0"
os.environ["TORCHINDUCTOR_AUTOGRAD_CACHE"] = "0"
os.environ["HF_HUB_OFFLINE"] = "1"

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from tests.models import zoo  # noqa: E402

MODES = ("inference", "training")


class Runner:
    """One model, one backend (or eager), one mode: ``step()`` runs a call
    or a training step on fixed inputs."""

    def __init__(self, entry, compile_, training):
        self.model = entry.make().train(training)
        self.fn = compile_(self.model)
        self.entry = entry
        self.training = training
        self.inputs = entry.inputs(entry.size)
        self.optimizer = torch.optim.SGD(self.model.parameters(), lr=1e-3) if training else None

    def step(self):
        if not self.training:
            with torch.no_grad():
                self.fn(**self.inputs)
            return
        self.optimizer.zero_grad(set_to_none=True)
        self.entry.loss(self.fn(**self.inputs), self.inputs).backward()
        self.optimizer.step()


def _first_step_seconds(name, runner):
    """Seconds of ``runner``'s first step, which must compile at least one
    new graph: one served from an earlier compile would time nothing."""
    from torch._dynamo.utils import counters

    from quorlin.utils.inductor_utils import fresh_inductor_cache

    graphs = counters["stats"]["unique_graphs"]
    with fresh_inductor_cache():
        start = time.perf_counter()
        runner.step()
        seconds = time.perf_counter() - start
    if counters["stats"]["unique_graphs"] == graphs:
        raise RuntimeError(f"{name}'s first step compiled no new graph: its compile time was not measured")
    return seconds


def _round_times(runners, iters):
    """Seconds per step of each runner in one round."""
    times = {}
    for name, runner in runners.items():
        start = time.perf_counter()
        for _ in range(iters):
            runner.step()
        times[name] = (time.perf_counter() - start) / iters
    return times


def measure(entry, training, backends, rounds, iters, warmup=3, reverse=False):
    """{"compile": {backend: s}, "step": {variant: median s}, "ratio": median per-round
    compile_fx / stock, "noise": the same for the stock control}.

    ``backends`` maps each name to the keyword arguments of its
    ``torch.compile`` call.  The backends compile in their order, or the
    reverse one.
    """
    torch._dynamo.reset()
    runners = {"eager": Runner(entry, lambda model: model, training)}
    compile_seconds = {}
    for name in reversed(list(backends)) if reverse else backends:
        kwargs = backends[name]
        runners[name] = Runner(entry, lambda model, kwargs=kwargs: torch.compile(model, **kwargs), training)
        compile_seconds[name] = _first_step_seconds(name, runners[name])
    for runner in runners.values():
        for _ in range(warmup):
            runner.step()
    per_round = []
    for index in range(rounds):
        # Alternate which backend goes first, so that neither always runs
        # right after eager.
        order = ["eager", *(reversed(list(backends)) if index % 2 else backends)]
        per_round.append(_round_times({name: runners[name] for name in order}, iters))
    torch._dynamo.reset()
    return {
        "compile": compile_seconds,
        "step": {name: statistics.median(times[name] for times in per_round) for name in runners},
        "ratio": statistics.median(times["compile_fx"] / times["stock"] for times in per_round),
        "noise": statistics.median(times["stock_control"] / times["stock"] for times in per_round),
    }


def compiled_variants():
    """The ``torch.compile`` keyword arguments of each compiled variant.

    The control is stock again, compiled for its own copy of the model with
    an option set to the value it has: the same code, but a backend that
    differs from stock's, so that TorchDynamo compiles it anew instead of
    serving stock's compiled entry.
    """
    import torch._inductor.config as inductor_config

    from quorlin.graph_compiler.graph_compiler import compile_fx

    return {
        "stock": {"backend": "inductor"},
        "compile_fx": {"backend": compile_fx},
        "stock_control": {"backend": "inductor", "options": {"epilogue_fusion": inductor_config.epilogue_fusion}},
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=2, help="intra-op threads (default 2)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--iters", type=int, default=10, help="calls or steps per round")
    parser.add_argument("--models", default=",".join(zoo.MODELS), help="comma-separated names from tests/models/zoo.py")
    parser.add_argument("--modes", default=",".join(MODES), help="inference, training or both")
    args = parser.parse_args(argv)
    names = [name for name in args.models.split(",") if name]
    modes = [mode for mode in args.modes.split(",") if mode]
    unknown = [name for name in names if name not in zoo.MODELS] + [mode for mode in modes if mode not in MODES]
    if unknown:
        parser.error(f"unknown models or modes: {', '.join(unknown)} (models: {', '.join(zoo.MODELS)})")
    if args.threads < 1 or args.rounds < 1 or args.iters < 1:
        parser.error("--threads, --rounds and --iters must be positive")
    torch.set_num_threads(args.threads)

    import torch._functorch.config as functorch_config
    import torch._inductor.config as inductor_config

    inductor_config.fx_graph_cache = False
    functorch_config.enable_autograd_cache = False
    backends = compiled_variants()

    # One-time start-up costs (imports, compile workers, the first C++
    # compiles of a process) go to neither side.
    for training in (False, True):
        measure(zoo.MODELS["conv_bn_net"], training, backends, rounds=1, iters=1, warmup=0)

    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, {args.rounds} rounds of {args.iters}")
    print(
        f"{'model':<22}{'mode':<11}{'eager ms':>10}{'stock ms':>10}{'compile_fx ms':>15}{'ratio':>7}{'noise':>7}"
        f"{'stock compile s':>17}{'compile_fx s':>14}{'ratio':>7}"
    )
    for index, name in enumerate(names):
        entry = zoo.MODELS[name]
        for mode in modes:
            try:
                # Which backend compiles first alternates from model to model.
                result = measure(entry, mode == "training", backends, args.rounds, args.iters, reverse=index % 2 == 1)
            except Exception as error:  # a failing model should not end the table
                print(f"{name:<22}{mode:<11}failed: {type(error).__name__}: {str(error).splitlines()[0][:120]}")
                continue
            step, seconds = result["step"], result["compile"]
            print(
                f"{name:<22}{mode:<11}{step['eager'] * 1e3:>10.3f}{step['stock'] * 1e3:>10.3f}"
                f"{step['compile_fx'] * 1e3:>15.3f}{result['ratio']:>7.2f}{result['noise']:>7.2f}"
                f"{seconds['stock']:>17.2f}{seconds['compile_fx']:>14.2f}"
                f"{seconds['compile_fx'] / seconds['stock']:>7.2f}",
                flush=True,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
