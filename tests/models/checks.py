"""compile_fx against stock ``torch.compile`` on real models.

Every model of ``zoo.py`` runs eagerly, through stock TorchInductor and
through ``compile_fx``, in this process: inference and training steps (loss,
gradients, what the optimizer step changed) at three batch sizes or sequence
lengths (with as many compiled graphs as stock makes), both at one size under
bf16 autocast, and a decode loop through the model's cache for generative
models.
A result passes when its distance from eager is at most a few times stock's
distance from eager, or under a floor for the precision at hand.

Run through ``test_models.py`` (one process per model), or directly:
``python -m pytest tests/models/checks.py [--model-family text]``.
"""

import os
import tempfile

# Before TorchInductor's configuration and transformers are first imported.
os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["TORCHINDUCTOR_FX_GRAPH_CACHE"] = "0"
os.environ["TORCHINDUCTOR_AUTOGRAD_CACHE"] = "0"
os.environ.setdefault("TORCHINDUCTOR_CACHE_DIR", tempfile.mkdtemp(prefix="quorlin-models-"))

import pytest
import torch
from torch._dynamo.utils import counters

from quorlin.graph_compiler.graph_compiler import compile_fx
from tests.models import zoo

BACKENDS = {"stock": "inductor", "compile_fx": compile_fx}

# compile_fx's distance from eager may be this many times stock's...
FACTOR = 3.0
# ...or below this fraction of the eager tensor's largest magnitude (fp32
# gradients summed with cancellation, a GroupNorm weight's say, differ by
# some 1e-4 with another order of summation).
FLOOR = {False: 1e-3, True: 5e-2}  # keyed by "under bf16 autocast"

# Test name (less "test_") -> the fault it shows today: the case is an
# expected failure, and a pass fails the run until the entry is removed.
KNOWN_FAULTS = {}


def pytest_generate_tests(metafunc):
    if "entry" not in metafunc.fixturenames:
        return
    check = metafunc.function.__name__.removeprefix("test_")
    family = metafunc.config.getoption("--model-family", default=None)
    families = {entry.family for entry in zoo.MODELS.values()}
    if family is not None and family not in families:
        raise pytest.UsageError(f"--model-family: expected one of {sorted(families)}, got {family!r}")
    model = metafunc.config.getoption("--model", default=None)
    if model is not None and model not in zoo.MODELS:
        raise pytest.UsageError(f"--model: expected one of {sorted(zoo.MODELS)}, got {model!r}")
    params = []
    for name, entry in zoo.MODELS.items():
        if family not in (None, entry.family) or model not in (None, name):
            continue
        if check == "decode" and entry.decode is None:
            continue
        params.append(pytest.param(entry, id=entry.name))
    metafunc.parametrize("entry", params)


@pytest.fixture(autouse=True)
def _known_fault(request):
    fault = KNOWN_FAULTS.get(request.node.name.removeprefix("test_"))
    if fault is not None:
        request.applymarker(pytest.mark.xfail(strict=True, reason=fault))


@pytest.fixture(scope="module", autouse=True)
def _compile_settings():
    """No compile caches, and scalar C++ kernels.

    The environment above holds for a fresh process; a process that had
    imported TorchInductor's configuration before needs the patch.

    These checks are about the graphs compile_fx hands TorchInductor; the
    C++ kernels TorchInductor then generates on the CPU are stock's for both
    backends (and no part of the GPU path).  Without vector instructions
    ("cpp.simdlen" 0) each compile takes about a quarter less time, and the
    kernels, with their rounding, are the same on every x86-64 CPU.
    """
    import torch._functorch.config as functorch_config
    import torch._inductor.config as inductor_config

    inductor = inductor_config.patch({"fx_graph_cache": False, "cpp.simdlen": 0})
    with inductor, functorch_config.patch(enable_autograd_cache=False):
        yield


# Stock PyTorch's CPU attention packs BFloat16 operands whenever the CPU
# has AVX-512, then refuses to in the kernels of a lower ATEN_CPU_CAPABILITY:
# eager PyTorch cannot run such a model there, so there is nothing to compare.
_EAGER_REFUSAL = "pack_vnni2 is only supported when avx512 is supported"


def _run_each(check):
    """``check(compile)`` eagerly and with each backend, under a fresh Dynamo.

    Returns ``{"eager" | backend: (results, compiled graphs)}``.
    """
    try:
        eager = check(lambda model: model)
    except RuntimeError as error:
        if _EAGER_REFUSAL in str(error):
            pytest.skip(f"eager PyTorch cannot run this model here: {error}")
        raise
    runs = {"eager": (eager, 0)}
    for name, backend in BACKENDS.items():
        torch._dynamo.reset()
        counters.clear()
        results = check(lambda model: torch.compile(model, backend=backend))
        runs[name] = (results, counters["stats"]["unique_graphs"])
    torch._dynamo.reset()
    return runs


# Below this magnitude a result is rounding noise: the gradient of a
# convolution's bias ahead of BatchNorm, say, is zero up to rounding, and its
# differences relative to itself mean nothing.
NOISE = 1e-3


def _distance(tensor, reference):
    """Largest absolute difference, relative to the reference's largest
    magnitude (or NOISE, if larger)."""
    tensor, reference = tensor.detach().double(), reference.detach().double()
    scale = max(reference.abs().max().item(), NOISE)
    return (tensor - reference).abs().max().item() / scale


def _assert_like_stock(runs, autocast):
    eager, stock, ours = runs["eager"][0], runs["stock"][0], runs["compile_fx"][0]
    assert ours.keys() == eager.keys(), sorted(ours.keys() ^ eager.keys())
    floor = FLOOR[autocast]
    failures = []
    for key, reference in eager.items():
        if not torch.isfinite(reference).all():
            continue
        if ours[key].shape != reference.shape:
            failures.append(f"{key}: shape {tuple(ours[key].shape)}, eager {tuple(reference.shape)}")
        elif not torch.isfinite(ours[key]).all():
            failures.append(f"{key}: not finite")
        else:
            ours_distance, stock_distance = _distance(ours[key], reference), _distance(stock[key], reference)
            if ours_distance > max(FACTOR * stock_distance, floor):
                failures.append(f"{key}: {ours_distance:.3g} from eager, stock {stock_distance:.3g}")
    assert not failures, f"{len(failures)} of {len(eager)} results differ:\n" + "\n".join(failures[:20])


def _autocast(enabled):
    return torch.autocast("cpu", dtype=torch.bfloat16, enabled=enabled)


def _inference(entry, sizes, autocast):
    def check(compile_):
        model = entry.make().eval()
        compiled = compile_(model)
        results = {}
        with torch.no_grad(), _autocast(autocast):
            for size in sizes:
                results[f"{size}/output"] = entry.output(compiled(**entry.inputs(size)))
        return results

    return check


def _training(entry, sizes, autocast):
    """Forward, backward and an SGD step at each size in turn, each step from
    the initial parameters.

    (Steps that went on from the parameters the step before left would
    compound each step's rounding: the gradients of ResNet-18's third step
    differ between eager and stock by as much as their own size, and the
    comparison would then accept almost anything.)
    """

    def check(compile_):
        model = entry.make()
        compiled = compile_(model)
        optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
        before = {name: p.detach().clone() for name, p in model.named_parameters()}
        results = {}
        for size in sizes:
            inputs = entry.inputs(size)
            with torch.no_grad():
                for name, p in model.named_parameters():
                    p.copy_(before[name])
            optimizer.zero_grad(set_to_none=True)
            with _autocast(autocast):
                result = compiled(**inputs)
                loss = entry.loss(result, inputs)
            loss.backward()
            results[f"{size}/output"] = entry.output(result).detach()
            results[f"{size}/loss"] = loss.detach()
            for name, p in model.named_parameters():
                if p.grad is not None:
                    results[f"{size}/grad/{name}"] = p.grad.clone()
            optimizer.step()
            for name, p in model.named_parameters():
                results[f"{size}/update/{name}"] = p.detach() - before[name]
        for name, b in model.named_buffers():
            if b.is_floating_point():
                results[f"buffer/{name}"] = b.clone()
        return results

    return check


def _assert_graphs_like_stock(runs, what):
    graphs = {name: count for name, (_, count) in runs.items() if name != "eager"}
    assert graphs["compile_fx"] == graphs["stock"], f"compiled graphs over {what}: {graphs}"


# fp32 runs go through three batch sizes or sequence lengths (Dynamo compiles
# the first static, then recompiles once with the size dynamic); bf16
# autocast runs through one.
@pytest.mark.parametrize("autocast", [False, True], ids=["fp32", "bf16_autocast"])
def test_inference(entry, autocast):
    sizes = entry.sizes[:1] if autocast else entry.sizes
    runs = _run_each(_inference(entry, sizes, autocast))
    _assert_like_stock(runs, autocast)
    _assert_graphs_like_stock(runs, f"{entry.dynamic} {sizes}")


@pytest.mark.parametrize("autocast", [False, True], ids=["fp32", "bf16_autocast"])
def test_training(entry, autocast):
    sizes = entry.sizes[:1] if autocast else entry.sizes
    runs = _run_each(_training(entry, sizes, autocast))
    _assert_like_stock(runs, autocast)
    _assert_graphs_like_stock(runs, f"{entry.dynamic} {sizes}")


def test_decode(entry):
    def check(compile_):
        model = entry.make().eval()
        compiled = compile_(model)
        with torch.no_grad():
            logits = entry.decode(compiled, steps=3)
        return {f"call{i}/logits": value for i, value in enumerate(logits)}

    runs = _run_each(check)
    _assert_like_stock(runs, False)
    _assert_graphs_like_stock(runs, "the decode loop")


def _faulty_backend(fault, from_call=1):
    """A backend that runs Dynamo's graph eagerly and spoils its outputs, from
    its ``from_call``-th call (counted over all its graphs) on."""
    calls = [0]

    def backend(gm, example_inputs):
        def run(*args):
            calls[0] += 1
            if calls[0] < from_call:
                return gm(*args)
            return tuple(
                fault(out) if isinstance(out, torch.Tensor) and out.is_floating_point() else out for out in gm(*args)
            )

        return run

    return backend


class _ScaleGradient(torch.autograd.Function):
    """The identity, whose gradient comes out ``factor`` times too large."""

    @staticmethod
    def forward(ctx, x, factor):
        ctx.factor = factor
        return x.clone()

    @staticmethod
    def backward(ctx, grad):
        return grad * ctx.factor, None


def _selected(request, model):
    family = zoo.MODELS[model].family
    return request.config.getoption("--model-family", default=None) in (None, family) and request.config.getoption(
        "--model", default=None
    ) in (None, model)


@pytest.mark.parametrize(
    "fault",
    [lambda out: out * 1.01, lambda out: out.where(out.flatten()[0] != out, torch.inf)],
    ids=["off_by_a_hundredth", "not_finite"],
)
@pytest.mark.parametrize("make_check", [_inference, _training], ids=["inference", "training"])
def test_checks_catch_wrong_results(request, monkeypatch, make_check, fault):
    # The comparison itself: a backend a little off must fail it.
    if not _selected(request, "batchnorm_net"):
        pytest.skip("runs with the batchnorm_net model")
    monkeypatch.setitem(BACKENDS, "compile_fx", _faulty_backend(fault))
    entry = zoo.MODELS["batchnorm_net"]
    runs = _run_each(make_check(entry, entry.sizes[:1], False))
    with pytest.raises(AssertionError, match="results differ"):
        _assert_like_stock(runs, False)


def test_checks_catch_a_wrong_gradient_in_a_later_step(request, monkeypatch):
    # Gradients 2% too large in the third training step only (the second one
    # of the graph compiled for changing batch sizes), in a model whose
    # BatchNorm layers amplify rounding.
    if not _selected(request, "resnet18"):
        pytest.skip("runs with the resnet18 model")
    monkeypatch.setitem(BACKENDS, "compile_fx", _faulty_backend(lambda out: _ScaleGradient.apply(out, 1.02), 3))
    entry = zoo.MODELS["resnet18"]
    runs = _run_each(_training(entry, entry.sizes, False))
    with pytest.raises(AssertionError, match="results differ") as failure:
        _assert_like_stock(runs, False)
    assert f"{entry.sizes[0]}/" not in str(failure.value)
