"""``torch.compile(model, backend=compile_fx)`` end to end, against eager.

On CPU, TorchInductor generates C++; the models are tiny so that the few
compiles here stay quick.
"""

import contextlib
import logging
import warnings

import pytest
import torch
import torch.nn.functional as F

from quorlin.graph_compiler import config as fx_config
from quorlin.graph_compiler.graph_compiler import compile_fx
from tests.conftest import requires_cuda


class ConvNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(3, 8, 3, padding=1),
            torch.nn.BatchNorm2d(8),
            torch.nn.ReLU(),
        )
        self.head = torch.nn.Sequential(
            torch.nn.Flatten(),
            torch.nn.Linear(8 * 4 * 4, 16),
            torch.nn.GELU(),
            torch.nn.Dropout(0.1),
            torch.nn.Linear(16, 4),
        )

    def forward(self, x):
        return self.head(self.features(x))


class Counting:
    """A backend that counts the graphs handed to ``compile_fx``."""

    def __init__(self, **options):
        self.options = options or None
        self.graphs = 0

    def __call__(self, gm, example_inputs):
        self.graphs += 1
        return compile_fx(gm, example_inputs, options=self.options)


@pytest.fixture
def fresh_inductor():
    """TorchInductor compiles anew, on a fresh cache with its FX graph and
    autograd caches off: no test passes from an earlier compile's cache entry."""
    from torch._functorch import config as functorch_config
    from torch._inductor import config as inductor_config

    from quorlin.utils.inductor_utils import fresh_inductor_cache

    with (
        fresh_inductor_cache(),
        inductor_config.patch(fx_graph_cache=False),
        functorch_config.patch(enable_autograd_cache=False),
    ):
        yield


@pytest.fixture(autouse=True)
def fresh_dynamo():
    torch._dynamo.reset()
    with fx_config.patch({"cudagraphs": False}):
        yield
    torch._dynamo.reset()


def test_inference_generates_cpp_and_matches_eager():
    from torch._inductor.utils import run_and_get_code

    torch.manual_seed(0)
    model = ConvNet().eval()
    x = torch.randn(2, 3, 4, 4)
    backend = Counting()
    compiled = torch.compile(model, backend=backend)
    with torch.no_grad():
        out, code = run_and_get_code(compiled, x)
        expected = model(x)
    torch.testing.assert_close(out, expected, rtol=1e-4, atol=1e-4)
    assert backend.graphs == 1
    # TorchInductor's CPU code generator wrote C++ kernels
    assert any('extern "C"' in source for source in code)


def test_training_step_matches_eager():
    torch.manual_seed(0)
    model = ConvNet().train()
    model.head[3].p = 0.0  # dropout off in both runs, so results are comparable
    reference = ConvNet().train()
    reference.load_state_dict(model.state_dict())
    reference.head[3].p = 0.0
    x = torch.randn(2, 3, 4, 4)

    compiled = torch.compile(model, backend=compile_fx)
    optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
    ref_optimizer = torch.optim.SGD(reference.parameters(), lr=0.1)
    for _ in range(2):
        for m, opt in ((compiled, optimizer), (reference, ref_optimizer)):
            opt.zero_grad()
            m(x).square().mean().backward()
            opt.step()
    for p, q in zip(model.parameters(), reference.parameters()):
        torch.testing.assert_close(p, q, rtol=1e-4, atol=1e-5)
    torch.testing.assert_close(model.features[1].running_mean, reference.features[1].running_mean)


def test_backward_compiles_at_first_backward_under_the_request_and_runs_under_its_overrides(monkeypatch):
    """As with stock torch.compile, the backward graph is compiled at the first
    backward call, not within the compile request, but under the request's
    configuration and overrides; the compiled backward runs under them too."""
    from quorlin.graph_compiler import graph_compiler as gc

    seen = []
    real_fx_compile = gc.fx_compile

    def spy(gm, example_inputs, need_tracing=True, devices=None):
        seen.append(("compile", need_tracing, fx_config.jit.check_trace, torch.backends.cudnn.benchmark))
        compiled = real_fx_compile(gm, example_inputs, need_tracing=need_tracing, devices=devices)
        if need_tracing:
            return compiled

        def run(*args):
            seen.append(("run", torch.backends.cudnn.benchmark))
            return compiled(*args)

        return run

    monkeypatch.setattr(gc, "fx_compile", spy)
    benchmark = torch.backends.cudnn.benchmark
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(4, 8), torch.nn.Tanh(), torch.nn.Linear(8, 2))
    backend = Counting(**{"inductor.disable": True, "jit.check_trace": "request",
                          "overrides.conv_benchmark": not benchmark})
    x = torch.randn(3, 4, requires_grad=True)
    out = torch.compile(model, backend=backend)(x)
    # the request: its own compile and the forward graph's, then the forward ran
    assert seen == [("compile", True, "request", not benchmark), ("compile", False, "request", not benchmark),
                    ("run", not benchmark)]
    assert torch.backends.cudnn.benchmark == benchmark and fx_config.jit.check_trace is False
    out.square().sum().backward()
    assert seen[3:] == [("compile", False, "request", not benchmark), ("run", not benchmark)]
    assert torch.backends.cudnn.benchmark == benchmark and fx_config.jit.check_trace is False
    x_ref = x.detach().requires_grad_()
    model(x_ref).square().sum().backward()
    torch.testing.assert_close(x.grad, x_ref.grad)


class _RecordsGraphs:
    """A TorchInductor custom graph pass that counts the graphs it sees."""

    def __init__(self):
        self.graphs = 0

    def __call__(self, graph):
        self.graphs += 1

    def uuid(self):
        return None


@pytest.mark.parametrize("option", ["post_grad_custom_pre_pass", "post_grad_custom_post_pass"])
def test_custom_graph_passes_see_the_forward_and_the_lazy_backward_as_with_stock(fresh_inductor, option):
    # The backward graph is compiled after the request returned, under its
    # TorchInductor options: the user's objects themselves, not copies.
    from torch._inductor import config as inductor_config

    seen = {}
    for backend in ("inductor", compile_fx):
        torch._dynamo.reset()
        recorder = _RecordsGraphs()
        model = torch.nn.Sequential(torch.nn.Linear(4, 4), torch.nn.Tanh())
        with inductor_config.patch({option: recorder}):
            out = torch.compile(model, backend=backend)(torch.randn(2, 4, requires_grad=True))
            forward = recorder.graphs
            out.sum().backward()
        seen[backend == "inductor"] = (forward, recorder.graphs)
    assert seen[False] == seen[True] == (1, 2)


def test_dynamic_shapes_compile_once():
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.SiLU(), torch.nn.Linear(16, 4)).eval()
    backend = Counting()
    compiled = torch.compile(model, backend=backend, dynamic=True)
    with torch.no_grad():
        for n in (3, 5, 9):
            x = torch.randn(n, 8)
            torch.testing.assert_close(compiled(x), model(x), rtol=1e-4, atol=1e-5)
    assert backend.graphs == 1


@pytest.mark.parametrize(
    "options",
    [
        pytest.param({"inductor.disable": True, "jit.disable": False}, id="torchscript"),
        pytest.param({"inductor.disable": True, "jit.disable": False, "jit.freezing": True}, id="torchscript-frozen"),
        pytest.param({"inductor.disable": True}, id="no-post-compiler"),
        pytest.param({"disable_custom_passes": True, "inductor.disable": True}, id="untraced"),
    ],
)
def test_other_post_compilers_match_eager(options):
    torch.manual_seed(0)
    model = ConvNet().eval()
    x = torch.randn(2, 3, 4, 4)
    backend = Counting(**options)
    compiled = torch.compile(model, backend=backend)
    with torch.no_grad():
        torch.testing.assert_close(compiled(x), model(x), rtol=1e-4, atol=1e-4)
        torch.testing.assert_close(compiled(x + 1), model(x + 1), rtol=1e-4, atol=1e-4)
    assert backend.graphs == 1


def test_both_post_compilers_fail_the_compile():
    compiled = torch.compile(
        torch.nn.Linear(2, 2).eval(), backend=Counting(**{"inductor.disable": False, "jit.disable": False})
    )
    with torch.no_grad(), pytest.raises(Exception, match="Only one of inductor and jit can be enabled at the same time"):
        compiled(torch.randn(1, 2))


class TrainingBatchNorm(torch.nn.Module):
    """Updates its running statistics in place even under no_grad."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3)
        self.norm = torch.nn.BatchNorm2d(4)

    def forward(self, x):
        return self.norm(self.conv(x)).relu()


@pytest.mark.parametrize(
    "options",
    [
        pytest.param(None, id="defaults"),
        pytest.param({"pre_dispatch": True, "inductor.disable": True}, id="pre-dispatch"),
        pytest.param({"pre_dispatch": False, "inductor.disable": True}, id="no-pre-dispatch"),
        pytest.param({"inductor.disable": True, "jit.disable": False}, id="torchscript"),
    ],
)
def test_inference_graph_that_mutates_buffers_matches_eager(fresh_inductor, options):
    """BatchNorm calibration: training mode under no_grad."""
    torch.manual_seed(0)
    model = TrainingBatchNorm().train()
    reference = TrainingBatchNorm().train()
    reference.load_state_dict(model.state_dict())
    x = torch.randn(2, 3, 6, 6)
    compiled = torch.compile(model, backend=Counting(**(options or {})))
    with torch.no_grad():
        for _ in range(2):
            torch.testing.assert_close(compiled(x), reference(x), rtol=1e-4, atol=1e-5)
    torch.testing.assert_close(model.norm.running_mean, reference.norm.running_mean)
    torch.testing.assert_close(model.norm.running_var, reference.norm.running_var)
    assert model.norm.num_batches_tracked.item() == 2


def test_inference_graph_that_mutates_its_inputs_matches_eager(fresh_inductor):
    def update(x, y):
        x.add_(1)
        y.mul_(2)
        return x * y

    x, y = torch.randn(4), torch.randn(4)
    x_ref, y_ref = x.clone(), y.clone()
    with torch.no_grad():
        out = torch.compile(update, backend=compile_fx)(x, y)
        expected = update(x_ref, y_ref)
    torch.testing.assert_close(out, expected)
    torch.testing.assert_close((x, y), (x_ref, y_ref))


@requires_cuda
@pytest.mark.parametrize(
    "options", [None, {"inductor.disable": True, "jit.disable": False}], ids=["inductor", "torchscript"]
)
@pytest.mark.parametrize("train", [False, True])
def test_cuda_graphs_on_gpu(train, options, caplog):
    torch.manual_seed(0)
    model = ConvNet().cuda().train(train)
    model.head[3].p = 0.0
    x = torch.randn(2, 3, 4, 4, device="cuda")
    compiled = torch.compile(model, backend=Counting(**(options or {})))
    with fx_config.patch({"cudagraphs": True}), torch.set_grad_enabled(train):
        with caplog.at_level(logging.INFO, logger="quorlin"):
            for _ in range(3):
                out = compiled(x)
        expected = model(x)
        torch.testing.assert_close(out, expected, rtol=1e-3, atol=1e-3)
        # Inference calls are captured, after the warm-ups each post-compiler
        # needs; training calls run uncaptured.
        assert not any(m.startswith("Failed to dynamically CUDA graph") for m in caplog.messages)
        assert ("Dynamically CUDA graphing ModuleToBeGraphed" in caplog.messages) is not train
        if train:
            out.sum().backward()
            grads = [p.grad.clone() for p in model.parameters()]
            model.zero_grad()
            expected.sum().backward()
            for g, p in zip(grads, model.parameters()):
                torch.testing.assert_close(g, p.grad, rtol=1e-3, atol=1e-3)


# --- real-model shapes ---------------------------------------------------------------


class Attention(torch.nn.Module):
    """Self-attention over the pixels of a feature map, as in a diffusion
    VAE's mid block: computed on a ``view(b, c, h * w).transpose(1, 2)``
    layout, transposed back and reshaped, plus the residual."""

    def __init__(self, channels):
        super().__init__()
        self.norm = torch.nn.GroupNorm(4, channels)
        self.q, self.k, self.v, self.out = (torch.nn.Linear(channels, channels) for _ in range(4))

    def forward(self, x):
        b, c, h, w = x.shape
        hidden = self.norm(x).view(b, c, h * w).transpose(1, 2)
        q, k, v = (proj(hidden).view(b, -1, 1, c).transpose(1, 2) for proj in (self.q, self.k, self.v))
        hidden = F.scaled_dot_product_attention(q, k, v).transpose(1, 2).reshape(b, -1, c)
        return self.out(hidden).transpose(-1, -2).reshape(b, c, h, w) + x


class ResidualBlock(torch.nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.norm1, self.norm2 = torch.nn.GroupNorm(4, channels), torch.nn.GroupNorm(4, channels)
        self.conv1 = torch.nn.Conv2d(channels, channels, 3, padding=1)
        self.conv2 = torch.nn.Conv2d(channels, channels, 3, padding=1)

    def forward(self, x):
        return x + self.conv2(F.silu(self.norm2(self.conv1(F.silu(self.norm1(x))))))


class MidBlock(torch.nn.Module):
    def __init__(self, channels=8):
        super().__init__()
        self.attention = Attention(channels)
        self.residual = ResidualBlock(channels)

    def forward(self, x):
        return self.residual(self.attention(x))


def _assert_training_step_matches_eager(model, compiled, x):
    compiled(x).square().mean().backward()
    grads = [p.grad.clone() for p in model.parameters()]
    model.zero_grad()
    model(x).square().mean().backward()
    # CUDA convolutions and matmuls may take TF32 and other algorithms
    tolerance = {"rtol": 1e-4, "atol": 1e-5} if x.device.type == "cpu" else {"rtol": 2e-3, "atol": 2e-3}
    for got, param in zip(grads, model.parameters()):
        torch.testing.assert_close(got, param.grad, **tolerance)
    model.zero_grad()


@pytest.mark.parametrize("device", ["cpu", pytest.param("cuda", marks=requires_cuda)])
def test_training_through_an_attention_mid_block_matches_eager(fresh_inductor, device):
    """TorchInductor lays some saved activations out differently from the
    traced graph (the attention output feeds the group norm channels last):
    the backward must be built for the strides the compiled forward makes.
    Training also follows aot_autograd's boxed calling convention."""
    torch.manual_seed(0)
    model = MidBlock().to(device)
    compiled = torch.compile(model, backend=compile_fx)
    x = torch.randn(2, 8, 4, 4, device=device)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(2):
            _assert_training_step_matches_eager(model, compiled, x)
    assert not [w for w in caught if "boxed" in str(w.message)]


class ConvSiLU(torch.nn.Module):
    def __init__(self, autocast_inside=False):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3)
        self.autocast_inside = autocast_inside

    def forward(self, x):
        if not self.autocast_inside:
            return F.silu(self.conv(x))
        with torch.autocast(x.device.type, dtype=torch.bfloat16):
            return F.silu(self.conv(x))


@pytest.mark.parametrize("device", ["cpu", pytest.param("cuda", marks=requires_cuda)])
@pytest.mark.parametrize("autocast_inside", [False, True], ids=["around", "inside"])
def test_autocast_gives_what_eager_gives(fresh_inductor, device, autocast_inside):
    torch.manual_seed(0)
    model = ConvSiLU(autocast_inside).to(device).eval()
    x = torch.randn(2, 3, 8, 8, device=device)
    compiled = torch.compile(model, backend=compile_fx)
    outside = contextlib.nullcontext() if autocast_inside else torch.autocast(device, dtype=torch.bfloat16)
    with outside, torch.no_grad():
        out, expected = compiled(x), model(x)
    assert out.dtype == expected.dtype == torch.bfloat16
    torch.testing.assert_close(out, expected, rtol=2e-2, atol=2e-2)


class AutocastRegions(torch.nn.Module):
    """Inside an autocast region: one with autocast off, one with another type."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3)
        self.proj = torch.nn.Linear(6, 4)

    def forward(self, x):
        y = F.silu(self.conv(x))
        with torch.autocast(x.device.type, enabled=False):
            off = self.proj(y.float())
        with torch.autocast(x.device.type, dtype=torch.float16):
            half = self.proj(y)
        return y, off, half


@pytest.mark.parametrize("device", ["cpu", pytest.param("cuda", marks=requires_cuda)])
@pytest.mark.parametrize(
    "options",
    [None, {"inductor.disable": True}, {"inductor.disable": True, "jit.disable": False}],
    ids=["inductor", "no-post-compiler", "torchscript"],
)
def test_autocast_regions_within_autocast_keep_their_types(fresh_inductor, device, options):
    """The traced graph holds autocast's casts: run under autocast again, the
    inner regions would be cast to the outer type."""
    torch.manual_seed(0)
    model = AutocastRegions().to(device).eval()
    x = torch.randn(2, 3, 8, 8, device=device)
    compiled = torch.compile(model, backend=Counting(**(options or {})))
    with torch.autocast(device, dtype=torch.bfloat16), torch.no_grad():
        out, expected = compiled(x), model(x)
    assert [o.dtype for o in out] == [e.dtype for e in expected] == [torch.bfloat16, torch.float32, torch.float16]
    torch.testing.assert_close(out, expected, rtol=2e-2, atol=2e-2)


class SequenceModel(torch.nn.Module):
    def __init__(self, hidden=8):
        super().__init__()
        self.norm = torch.nn.LayerNorm(hidden)
        self.proj = torch.nn.Linear(hidden, hidden)

    def forward(self, x):
        b, s, h = x.shape
        return self.proj(self.norm(x)).view(b * s, h).softmax(-1)


TORCHSCRIPT = {"inductor.disable": True, "jit.disable": False}


@pytest.mark.parametrize("freezing", [False, True])
def test_torchscript_keeps_working_when_shapes_change(freezing):
    """The recompile for dynamic shapes hands symbolic sizes over."""
    torch.manual_seed(0)
    model = SequenceModel().eval()
    backend = Counting(**TORCHSCRIPT, **{"jit.freezing": freezing})
    compiled = torch.compile(model, backend=backend)
    with torch.no_grad():
        for shape in ((2, 3), (4, 3), (4, 5), (2, 3)):
            x = torch.randn(*shape, 8)
            torch.testing.assert_close(compiled(x), model(x))
    assert backend.graphs > 1  # the later graphs have symbolic sizes


class ConvNormNet(torch.nn.Module):
    """Convolution and normalization backward operators take output masks."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.norm = torch.nn.GroupNorm(4, 8)
        self.head = torch.nn.Linear(8, 4)
        self.out_norm = torch.nn.LayerNorm(4)

    def forward(self, x):
        return self.out_norm(self.head(F.silu(self.norm(self.conv(x))).mean((2, 3))))


class ScaledHead(torch.nn.Module):
    """Arithmetic with Python scalars."""

    def __init__(self):
        super().__init__()
        self.linear = torch.nn.Linear(6, 4)

    def forward(self, x):
        return (self.linear(x) * 2 + 1).clamp(min=0.5)


@pytest.mark.parametrize(
    "make_model, shape", [(ConvNormNet, (3, 6, 6)), (ScaledHead, (5, 6))], ids=["conv-norm", "scalars"]
)
def test_torchscript_training_step_matches_eager(make_model, shape):
    torch.manual_seed(0)
    model = make_model()
    compiled = torch.compile(model, backend=Counting(**TORCHSCRIPT))
    for batch in (2, 2, 3):
        _assert_training_step_matches_eager(model, compiled, torch.randn(batch, *shape))


@pytest.mark.parametrize("training", [False, True])
def test_a_call_goes_through_no_more_dynamo_layers_than_stock_inductor(monkeypatch, training):
    """Each Dynamo ``disable`` layer around the compiled callable switches frame
    evaluation off and on again on every call: compile_fx adds none, to the
    forward or (through aot_autograd) to the backward."""
    from torch._dynamo import eval_frame

    model = torch.nn.Linear(4, 4).train(training)
    x = torch.randn(2, 4, requires_grad=training)
    switches = []
    real = eval_frame.set_eval_frame

    def counting(callback):
        switches[-1] += 1
        return real(callback)

    def step(fn):
        out = fn(x)
        if training:
            out.sum().backward()
        return out

    with torch.set_grad_enabled(training):
        compiled = [torch.compile(model), torch.compile(model, backend=compile_fx)]
        for fn in compiled:
            torch.testing.assert_close(step(fn), model(x))
        monkeypatch.setattr(eval_frame, "set_eval_frame", counting)
        for fn in compiled:
            switches.append(0)
            step(fn)
    stock, ours = switches
    assert ours == stock


def _scale_and_shift(t, s):
    return t * s + s


@pytest.mark.parametrize(
    "options",
    [pytest.param(TORCHSCRIPT, id="torchscript"), pytest.param({**TORCHSCRIPT, "disable_custom_passes": True}, id="untraced")],
)
@pytest.mark.parametrize("dynamic", [True, None])
def test_torchscript_follows_every_value_of_a_dynamic_float(options, dynamic):
    # TorchDynamo passes a dynamic float as a 0-dim tensor the graph reads with item().
    compiled = torch.compile(_scale_and_shift, backend=Counting(**options), dynamic=dynamic)
    t = torch.ones(3)
    for s in (2.0, 3.0, 5.5, 3.0, -0.5):
        torch.testing.assert_close(compiled(t, s), _scale_and_shift(t, s))


class ReadsInputOnHost(torch.nn.Module):
    def forward(self, x, scale):
        return x * scale.sum().item()


def test_torchscript_keys_inputs_read_on_host_by_value_or_runs_untraced():
    from quorlin.graph_compiler import graph_compiler as gc

    gm = torch.fx.symbolic_trace(ReadsInputOnHost())
    call = gc._TraceAtCallTime(gm, False, False, False, per_signature=False)
    x = torch.ones(2)
    for scale in (torch.tensor(2.0), torch.tensor(4.0), torch.tensor([3.0]), torch.tensor(2.0)):
        torch.testing.assert_close(call(x, scale), x * scale.sum().item())
    assert len(call._traced) == 3
    # More than one element: no key stands for the data; the graph runs untraced.
    for scale in (torch.tensor([1.0, 2.0]), torch.tensor([5.0, 2.0])):
        torch.testing.assert_close(call(x, scale), x * scale.sum().item())
    assert len(call._traced) == 3


class LinearNormScale(torch.nn.Module):
    """Parameters, buffers and a tensor constant, read as attributes of a
    hand-traced graph."""

    def __init__(self, as_tuple):
        super().__init__()
        self.as_tuple = as_tuple
        self.lin = torch.nn.Linear(4, 3)
        self.norm = torch.nn.BatchNorm1d(3)
        self.register_buffer("scale", torch.tensor(2.0))

    def forward(self, x):
        y = self.norm(self.lin(x)).relu() * self.scale
        return (y, {"sum": y.sum()}) if self.as_tuple else y


POST_COMPILERS = {
    "inductor": None,
    "torchscript": TORCHSCRIPT,
    "no-post-compiler": {"inductor.disable": True},
}


_benchmark_flags_seen = []


@torch.library.custom_op("quorlin_e2e_test::records_benchmark", mutates_args=())
def _records_benchmark(x: torch.Tensor) -> torch.Tensor:
    """Notes cuDNN's benchmark flag as the operator runs; its backward, the
    same operator, notes it as the backward graph runs."""
    _benchmark_flags_seen.append(torch.backends.cudnn.benchmark)
    return x.clone()


_records_benchmark.register_fake(lambda x: torch.empty_like(x))
_records_benchmark.register_autograd(lambda ctx, grad: _records_benchmark(grad))


@pytest.mark.parametrize("options", POST_COMPILERS.values(), ids=list(POST_COMPILERS))
def test_backward_runs_under_the_request_overrides_with_custom_passes_disabled(fresh_inductor, monkeypatch, options):
    from quorlin.graph_compiler import graph_compiler as gc

    # The graph is traced for its backward, still with no custom pass.
    passes = []
    monkeypatch.setattr(gc.pre_trace_fx_passes, "apply_fx_passes", lambda gm, inputs: passes.append(gm) or gm)
    monkeypatch.setattr(gc, "_apply_backend_passes", lambda gm, inputs, devices: passes.append(gm) or gm)
    benchmark = torch.backends.cudnn.benchmark
    torch.manual_seed(0)
    model = torch.nn.Linear(4, 3)
    x = torch.randn(2, 4, requires_grad=True)
    backend = Counting(**(options or {}), **{"disable_custom_passes": True, "overrides.conv_benchmark": not benchmark})
    del _benchmark_flags_seen[:]
    out = torch.compile(lambda x: _records_benchmark(model(x)).tanh(), backend=backend)(x)
    forward = len(_benchmark_flags_seen)
    out.sum().backward()
    assert len(_benchmark_flags_seen) > forward > 0  # (TorchScript runs the operator again as it traces)
    assert set(_benchmark_flags_seen) == {not benchmark} and torch.backends.cudnn.benchmark == benchmark
    assert passes == []
    x_ref = x.detach().requires_grad_()
    model.zero_grad()
    model(x_ref).tanh().sum().backward()
    torch.testing.assert_close(x.grad, x_ref.grad)


@pytest.mark.parametrize("as_tuple", [False, True], ids=["one-output", "nested-outputs"])
@pytest.mark.parametrize("options", POST_COMPILERS.values(), ids=list(POST_COMPILERS))
def test_direct_call_on_a_symbolic_trace_with_parameters(fresh_inductor, options, as_tuple):
    torch.manual_seed(0)
    model = LinearNormScale(as_tuple).eval()
    x = torch.randn(2, 4)
    with torch.no_grad():
        compiled = compile_fx(torch.fx.symbolic_trace(model), [x], options=options)
        torch.testing.assert_close(compiled(x), model(x))
        model.lin.weight.add_(1.0)  # the compiled graph reads the parameters themselves
        torch.testing.assert_close(compiled(x + 1), model(x + 1))

    # A training step: gradients reach the input and the parameters.
    model = LinearNormScale(as_tuple).train()
    reference = LinearNormScale(as_tuple).train()
    reference.load_state_dict(model.state_dict())
    x = torch.randn(4, 4, requires_grad=True)
    x_ref = x.detach().clone().requires_grad_()
    compiled = compile_fx(torch.fx.symbolic_trace(model), [x], options=options)
    out, expected = compiled(x), reference(x_ref)
    torch.testing.assert_close(out, expected)
    first = lambda r: r[0] if as_tuple else r  # noqa: E731
    first(out).sum().backward()
    first(expected).sum().backward()
    torch.testing.assert_close(x.grad, x_ref.grad)
    torch.testing.assert_close(model.lin.weight.grad, reference.lin.weight.grad)
    torch.testing.assert_close(model.norm.running_mean, reference.norm.running_mean)


class LinearOutputs(torch.nn.Module):
    """A linear layer whose forward returns ``shape(y)``."""

    def __init__(self, shape):
        super().__init__()
        self.shape = shape
        self.lin = torch.nn.Linear(3, 3)

    def forward(self, x):
        return self.shape(self.lin(x))


# Outputs of hand-traced graphs: containers, constants and None among the tensors.
OUTPUT_SHAPES = {
    "list": lambda y: [y, y * 2],
    "dict with None and a constant": lambda y: {"a": y, "b": (y.sum(), None, 3)},
    "None": lambda y: None,
    "tuple with a constant": lambda y: (y, 3),
    "nested lists": lambda y: ([y], [[y + 1, 2.5]]),
}


def _assert_same_structure(actual, expected):
    assert type(actual) is type(expected)
    if isinstance(expected, (tuple, list)):
        assert len(actual) == len(expected)
        for a, e in zip(actual, expected):
            _assert_same_structure(a, e)
    elif isinstance(expected, dict):
        assert list(actual) == list(expected)
        for key in expected:
            _assert_same_structure(actual[key], expected[key])
    elif isinstance(expected, torch.Tensor):
        torch.testing.assert_close(actual, expected)
    else:
        assert actual == expected


@pytest.mark.parametrize("shape", OUTPUT_SHAPES.values(), ids=list(OUTPUT_SHAPES))
@pytest.mark.parametrize("options", POST_COMPILERS.values(), ids=list(POST_COMPILERS))
def test_direct_call_returns_the_output_structure_of_the_graph(fresh_inductor, options, shape):
    model = LinearOutputs(shape)
    x = torch.randn(2, 3)
    with torch.no_grad():
        compiled = compile_fx(torch.fx.symbolic_trace(model), [x], options=options)
        for inputs in (x, x + 1):
            _assert_same_structure(compiled(inputs), model(inputs))


# Functions exported with torch._dynamo.export: its graphs take and return pytrees.
EXPORTED = {
    "dict": lambda x, y: {"sum": x + y, "parts": [x * y, (y.neg(),)]},
    "one tensor": lambda x, y: x - y,
}


@pytest.mark.parametrize("fn", EXPORTED.values(), ids=list(EXPORTED))
@pytest.mark.parametrize("options", POST_COMPILERS.values(), ids=list(POST_COMPILERS))
def test_direct_call_on_an_exported_graph_returns_its_output_structure(fresh_inductor, options, fn):
    x, y = torch.randn(3), torch.randn(3)
    gm = torch._dynamo.export(fn)(x, y).graph_module
    compiled = compile_fx(gm, [x, y], options=options)
    for args in ((x, y), (x + 1, y * 2)):
        _assert_same_structure(compiled(*args), fn(*args))
    _assert_same_structure(gm(x, y), fn(x, y))  # the graph module itself is left as it was


class NormHead(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = torch.nn.BatchNorm1d(3)
        self.lin = torch.nn.Linear(3, 2)

    def forward(self, x):
        return self.lin(self.norm(x))


@pytest.mark.parametrize("options", POST_COMPILERS.values(), ids=list(POST_COMPILERS))
def test_direct_call_in_training_mode_without_grad_updates_running_statistics(fresh_inductor, options):
    # A BatchNorm in training mode under no_grad (calibration): every call
    # updates the module's running statistics, as eager does.
    torch.manual_seed(0)
    model = NormHead().train()
    reference = NormHead().train()
    reference.load_state_dict(model.state_dict())
    with torch.no_grad():
        compiled = compile_fx(torch.fx.symbolic_trace(model), [torch.randn(4, 3)], options=options)
        for _ in range(3):
            x = torch.randn(4, 3)
            torch.testing.assert_close(compiled(x), reference(x))
    for name, expected in reference.state_dict().items():
        torch.testing.assert_close(model.state_dict()[name], expected, msg=name)


@pytest.mark.parametrize(
    "model, first, other",
    [
        (ReadsInputOnHost(), torch.tensor(2.0), torch.tensor(3.0)),
        (ReadsInputOnHost(), torch.tensor([2.0]), torch.tensor([1.0, -1.0])),
    ],
    ids=["one-element", "several-elements"],
)
def test_torchscript_direct_call_follows_inputs_read_on_host(model, first, other):
    # Real example inputs: a trace made of them at compile time would keep
    # the value it read for every call.
    x = torch.ones(2)
    with torch.no_grad():
        compiled = compile_fx(torch.fx.symbolic_trace(model), [x, first], options=TORCHSCRIPT)
        for scale in (first, other, first):
            torch.testing.assert_close(compiled(x, scale), model(x, scale))


def test_torchscript_keeps_a_bounded_number_of_traces_of_values(monkeypatch):
    from quorlin.graph_compiler import graph_compiler as gc

    monkeypatch.setattr(gc._TraceAtCallTime, "max_traces", 3)
    model = ReadsInputOnHost()
    call = gc._TraceAtCallTime(torch.fx.symbolic_trace(model), False, False, False, per_signature=False)
    x = torch.ones(2)
    # A value that changes on every call: beyond the bound, new values run
    # untraced; values traced before keep their traces.
    for value in (1.0, 2.0, 3.0, 4.0, 5.0, 2.0, 6.0):
        torch.testing.assert_close(call(x, torch.tensor(value)), x * value)
    assert len(call._traced) == 3


# --- the TorchScript post-compiler on graphs of real models' shapes ------------------


class FillsWithNumbers(torch.nn.Module):
    """A mask built by in-place fills with Python numbers, as Swin builds
    its shifted-window attention mask."""

    def __init__(self, fill):
        super().__init__()
        self.fill = fill

    def forward(self, x):
        m = x.new_zeros((4, 4))
        if self.fill == "rows":
            m[:2] = 1.0
        elif self.fill == "block":
            m[:2, :2] = 3
        elif self.fill == "fill_":
            m.fill_(2.0)
        elif self.fill == "zero_":
            m = x.new_ones((4, 4))
            m[1:].zero_()
        elif self.fill == "windows":
            count = 0
            for rows in (slice(0, -2), slice(-2, -1), slice(-1, None)):
                for cols in (slice(0, -2), slice(-2, -1), slice(-1, None)):
                    m[rows, cols] = count
                    count += 1
        return x + m


@pytest.mark.parametrize(
    "options", [TORCHSCRIPT, {**TORCHSCRIPT, "jit.freezing": True}, {**TORCHSCRIPT, "disable_custom_passes": True}],
    ids=["torchscript", "frozen", "untraced"],
)
@pytest.mark.parametrize("fill", ["rows", "block", "fill_", "zero_", "windows"])
def test_torchscript_fills_with_python_numbers_as_eager(options, fill):
    model = FillsWithNumbers(fill)
    compiled = torch.compile(model, backend=Counting(**options))
    with torch.no_grad():
        for _ in range(2):
            x = torch.randn(4, 4)
            assert torch.equal(compiled(x), model(x))


class MapsOverRows(torch.nn.Module):
    """``torch.vmap`` inside the model, as transformers' Mamba uses it."""

    def __init__(self):
        super().__init__()
        self.lin = torch.nn.Linear(4, 4)

    def forward(self, x):
        return torch.vmap(lambda row: self.lin(row).sin() * row.sum())(x)


@pytest.mark.parametrize("options", POST_COMPILERS.values(), ids=list(POST_COMPILERS))
@pytest.mark.parametrize("train", [False, True], ids=["inference", "training"])
def test_graphs_that_use_vmap_compile_on_every_route(fresh_inductor, options, train):
    torch.manual_seed(0)
    model = MapsOverRows()
    backend = Counting(**(options or {}))
    compiled = torch.compile(model, backend=backend)
    for batch in (3, 3):
        x = torch.randn(batch, 4, requires_grad=train)
        with torch.set_grad_enabled(train):
            out, expected = compiled(x), model(x)
        torch.testing.assert_close(out, expected)
        if train:
            (grad,) = torch.autograd.grad(out.sum(), x)
            (expected_grad,) = torch.autograd.grad(expected.sum(), x)
            torch.testing.assert_close(grad, expected_grad)
    assert backend.graphs == 1
    assert torch._C._functorch.peek_interpreter_stack() is None


FUNCTORCH_TRANSFORMS = {
    "vmap": lambda x: torch.vmap(lambda row: row.sin() * row.sum())(x),
    "grad-in-vmap": lambda x: torch.vmap(torch.func.grad(lambda row: (row.sin() * row).sum()))(x),
    "jacrev": lambda x: torch.func.jacrev(lambda row: row.sin() * 3)(x[0]),
}


@pytest.mark.parametrize("options", [TORCHSCRIPT, {"inductor.disable": True}], ids=["torchscript", "no-post-compiler"])
@pytest.mark.parametrize("fn", FUNCTORCH_TRANSFORMS.values(), ids=list(FUNCTORCH_TRANSFORMS))
def test_direct_call_on_an_exported_graph_that_uses_functorch_transforms(options, fn):
    x = torch.randn(3, 4)
    compiled = compile_fx(torch._dynamo.export(fn)(x).graph_module, [x], options=options)
    for _ in range(2):
        x = torch.randn(3, 4)
        out = compiled(x)
        # (One output, which a direct call may give back in a list.)
        torch.testing.assert_close(out[0] if isinstance(out, (list, tuple)) else out, fn(x))
    assert torch._C._functorch.peek_interpreter_stack() is None


def _unique_and_nonzero(x):
    u = torch.unique(x)
    idx = x.nonzero()
    return u * u.shape[0], idx.new_zeros(idx.shape[0], 2)


def _drawn_count(x):
    kept = (torch.rand(x.shape[0]) > 0.5).nonzero()
    return x * kept.shape[0], x.new_zeros(kept.shape[0])


@pytest.mark.parametrize(
    "options", [TORCHSCRIPT, {**TORCHSCRIPT, "disable_custom_passes": True}], ids=["torchscript", "untraced"]
)
@pytest.mark.parametrize("dynamic", [None, True])
@torch._dynamo.config.patch(capture_dynamic_output_shape_ops=True)
def test_torchscript_follows_sizes_read_from_data(options, dynamic):
    compiled = torch.compile(_unique_and_nonzero, backend=Counting(**options), dynamic=dynamic)
    # Four elements (no key: the graph runs untraced), then one element,
    # whose value keys a trace.
    inputs = [torch.tensor(v) for v in ([1.0, 2.0, 2.0, 0.0], [3.0, 0.0, 0.0, 0.0], [1.0, 5.0, 6.0, 7.0])]
    inputs += [torch.tensor([0.0]), torch.tensor([4.0]), torch.tensor([0.0])]
    for x in inputs:
        for out, expected in zip(compiled(x), _unique_and_nonzero(x)):
            assert torch.equal(out, expected)


def _weighted_selection(x, w):
    selected = x[x > 0]
    n = selected.shape[0]
    return (selected * w[:1]).sum() * n + x.new_zeros(n, 2).sum()


@torch._dynamo.config.patch(capture_dynamic_output_shape_ops=True)
def test_torchscript_training_follows_sizes_read_from_data():
    # The backward graph takes the size as an input, read on the host too.
    compiled = torch.compile(_weighted_selection, backend=Counting(**TORCHSCRIPT))
    w = torch.randn(3)
    for values in ([1.0, -2.0, 3.0, 0.0], [0.0, 0.0, 5.0, 0.0], [1.0, 1.0, 1.0, 1.0]):
        grads = []
        for fn in (compiled, _weighted_selection):
            x, weight = torch.tensor(values, requires_grad=True), w.clone().requires_grad_()
            out = fn(x, weight)
            out.backward()
            grads.append((out.detach(), x.grad, weight.grad))
        for got, expected in zip(*grads):
            torch.testing.assert_close(got, expected)


def _masked(x):
    return x[x > 0] * 2, x.nonzero() + 1


@pytest.mark.parametrize(
    "options", [TORCHSCRIPT, {**TORCHSCRIPT, "disable_custom_passes": True}], ids=["torchscript", "untraced"]
)
@torch._dynamo.config.patch(capture_dynamic_output_shape_ops=True)
def test_torchscript_traces_sizes_from_data_that_stay_in_tensors(jit_traces, options):
    # No size is taken out as a number (only the checks that sizes are not
    # negative read them; a graph compiled for static shapes also checks an
    # upper bound): the trace computes every size from the data, and one
    # trace serves all calls.
    compiled = torch.compile(_masked, backend=Counting(**options), dynamic=True)
    for values in ([1.0, -2.0, 3.0, 0.0], [0.0, 0.0, 5.0, 0.0], [-1.0, -1.0, -1.0, -1.0]):
        x = torch.tensor(values)
        for out, expected in zip(compiled(x), _masked(x)):
            assert torch.equal(out, expected)
    assert len(jit_traces) == 1


@pytest.mark.parametrize(
    "options", [TORCHSCRIPT, {**TORCHSCRIPT, "disable_custom_passes": True}], ids=["torchscript", "untraced"]
)
@pytest.mark.parametrize("dynamic", [None, True])
@pytest.mark.parametrize(
    "check, values",
    [
        # A bound, as the graph also holds the range of the size: the
        # first call passes it, the second does not.
        (lambda n: n <= 2, [[1.0, -1.0, 0.0, 0.0], [1.0, 1.0, 1.0, 0.0], [0.0, 1.0, 1.0, 0.0]]),
        (lambda n: n != 2, [[1.0, -1.0, 0.0, 0.0], [1.0, 1.0, 0.0, 0.0], [1.0, 1.0, 1.0, 0.0]]),
    ],
    ids=["bound", "not-equal"],
)
@torch._dynamo.config.patch(capture_dynamic_output_shape_ops=True)
def test_torchscript_checks_sizes_from_data_on_every_call(options, dynamic, check, values):
    def fn(x):
        idx = (x > 0).nonzero()
        torch._check(check(idx.shape[0]))
        return idx * 2

    compiled = torch.compile(fn, backend=Counting(**options), dynamic=dynamic)
    for passes, v in zip((True, False, True), values):
        x = torch.tensor(v)
        if passes:
            assert torch.equal(compiled(x), fn(x))
        else:
            with pytest.raises(RuntimeError):
                fn(x)
            with pytest.raises(RuntimeError):
                compiled(x)


@pytest.mark.parametrize(
    "options", [TORCHSCRIPT, {**TORCHSCRIPT, "disable_custom_passes": True}], ids=["torchscript", "untraced"]
)
@torch._dynamo.config.patch(capture_dynamic_output_shape_ops=True)
def test_torchscript_follows_sizes_read_from_random_numbers(options):
    compiled = torch.compile(_drawn_count, backend=Counting(**options))
    x = torch.arange(16.0)
    for seed in range(6):
        torch.manual_seed(seed)
        out = compiled(x)
        torch.manual_seed(seed)
        for got, expected in zip(out, _drawn_count(x)):
            assert torch.equal(got, expected)


def _scaled_rows(x, n):
    return x[:n] * n


def test_torchscript_keeps_a_bounded_number_of_traces_of_signatures(monkeypatch, jit_traces):
    from quorlin.graph_compiler import graph_compiler as gc

    monkeypatch.setattr(gc._TraceAtCallTime, "max_traces", 3)
    # A dynamic int: each value is a signature of its own for a trace.
    backend = Counting(**TORCHSCRIPT)
    compiled = torch.compile(_scaled_rows, backend=backend, dynamic=True)
    x = torch.randn(16, 2)
    for n in (2, 3, 4, 5, 6, 3, 7, 2):
        torch.testing.assert_close(compiled(x, n), _scaled_rows(x, n))
    assert backend.graphs == 1
    assert len(jit_traces) == 3


# --- training, autocast and changing shapes as stock torch.compile runs them ---------


class StockCounting:
    """Stock TorchInductor as a backend, counting the graphs handed to it."""

    def __init__(self):
        self.graphs = 0

    def __call__(self, gm, example_inputs):
        from torch._inductor.compile_fx import compile_fx as inductor_compile_fx

        self.graphs += 1
        return inductor_compile_fx(gm, example_inputs)


class CachedAttention(torch.nn.Module):
    """Self-attention whose keys and values are concatenated onto an empty
    cache, as a decoder's key-value cache starts; the products either go
    through ``scaled_dot_product_attention`` or are computed explicitly
    on ``reshape``s of the concatenated keys, inside a region with autocast
    off (as attention that upcasts does)."""

    def __init__(self, explicit, dim=32, heads=4):
        super().__init__()
        self.qkv = torch.nn.Linear(dim, 3 * dim)
        self.out = torch.nn.Linear(dim, dim)
        self.explicit, self.heads = explicit, heads

    def forward(self, x):
        b, t, d = x.shape
        q, k, v = (u.view(b, t, self.heads, d // self.heads).transpose(1, 2) for u in self.qkv(x).split(d, dim=-1))
        past = torch.empty(b, self.heads, 0, d // self.heads, dtype=x.dtype, device=x.device)
        k, v = torch.cat([past, k], dim=-2), torch.cat([past, v], dim=-2)
        if self.explicit:
            with torch.autocast(x.device.type, enabled=False):
                scores = torch.baddbmm(
                    torch.empty(b * self.heads, t, t, device=x.device),
                    q.reshape(-1, t, d // self.heads).float(),
                    k.transpose(-1, -2).reshape(-1, d // self.heads, t).float(),
                    beta=0,
                    alpha=(d // self.heads) ** -0.5,
                )
            hidden = scores.softmax(-1).view(b, self.heads, t, t) @ v
        else:
            hidden = F.scaled_dot_product_attention(q, k, v, is_causal=True)
        return self.out(hidden.transpose(1, 2).reshape(b, t, d))


@pytest.mark.parametrize("explicit", [False, True], ids=["sdpa", "explicit-products"])
@pytest.mark.parametrize("train", [False, True], ids=["inference", "training"])
def test_concatenation_onto_an_empty_cache_at_changing_lengths(fresh_inductor, explicit, train):
    """The second length recompiles with a dynamic length; the backward
    graph must be built for the layouts the compiled forward makes (an
    empty input of ``cat`` dropped keeps a transposed layout), and the
    products' ``reshape``s must stay copies where a view cannot be had."""
    torch.manual_seed(0)
    model = CachedAttention(explicit)
    backends = [StockCounting(), Counting()]
    compiled = [torch.compile(model, backend=backend) for backend in backends]
    with torch.set_grad_enabled(train):
        for length in (8, 12, 20):
            x = torch.randn(2, length, 32)
            expected = model(x)
            if train:
                expected.square().mean().backward()
                expected_grads = [p.grad.clone() for p in model.parameters()]
                model.zero_grad()
            for fn in compiled:
                out = fn(x)
                torch.testing.assert_close(out, expected, rtol=1e-4, atol=1e-5)
                if train:
                    out.square().mean().backward()
                    for param, grad in zip(model.parameters(), expected_grads):
                        torch.testing.assert_close(param.grad, grad, rtol=1e-4, atol=1e-5)
                    model.zero_grad()
    stock, ours = backends
    assert ours.graphs == stock.graphs


def test_python_floats_under_grad_recompile_as_stock_and_keep_their_sign(fresh_inductor):
    """A float argument that changes becomes a symbolic scalar, as with
    stock: training graphs neither specialise on each value (one graph
    per value until the recompile limit) nor turn -0.0 into +0.0."""
    torch.manual_seed(0)
    weight = torch.randn(4, 4, requires_grad=True)

    def scaled(x, s):
        return (x @ weight) * s

    x = torch.randn(3, 4)
    backends = [StockCounting(), Counting()]
    for backend in backends:
        torch._dynamo.reset()
        compiled = torch.compile(scaled, backend=backend)
        for s in (2.0, 2.5, 3.0, -0.0, 4.5, 5.0):
            out, expected = compiled(x, s), scaled(x, s)
            assert torch.equal(out, expected), s
            assert torch.equal(out.signbit(), expected.signbit()), s
            (grad,) = torch.autograd.grad(out.sum(), weight)
            (expected_grad,) = torch.autograd.grad(expected.sum(), weight)
            torch.testing.assert_close(grad, expected_grad)
    stock, ours = backends
    assert ours.graphs == stock.graphs


class AutocastLinear(torch.nn.Module):
    """An fp32 model whose forward runs one Linear under bfloat16 autocast."""

    def __init__(self):
        super().__init__()
        self.first, self.second = torch.nn.Linear(16, 16), torch.nn.Linear(16, 16)

    def forward(self, x):
        y = self.first(x)
        with torch.autocast(x.device.type, dtype=torch.bfloat16):
            y = self.second(y)
        return y.float().relu() + x


@pytest.mark.parametrize(
    "options",
    [None, {"inductor.disable": True}, {"inductor.disable": True, "jit.disable": False},
     {"inductor.disable": True, "jit.disable": False, "jit.freezing": True}],
    ids=["inductor", "no-post-compiler", "torchscript", "torchscript-frozen"],
)
def test_a_bfloat16_linear_inside_an_autocast_region_computes_what_eager_does(fresh_inductor, options):
    """bfloat16 ``addmm`` adds the bias before it rounds the product: run
    as ``mm`` then ``add`` (as TorchScript's executor splits it), the
    results differ by a bfloat16 rounding."""
    torch.manual_seed(0)
    model = AutocastLinear().eval()
    compiled = torch.compile(model, backend=Counting(**(options or {})))
    with torch.no_grad():
        for _ in range(3):  # TorchScript optimises the graph at its later runs
            x = torch.randn(4, 16)
            torch.testing.assert_close(compiled(x), model(x), rtol=0, atol=0)


class ChannelsLayerNorm(torch.nn.LayerNorm):
    """LayerNorm over the channels of an NCHW map, through a permute."""

    def forward(self, x):
        return super().forward(x.permute(0, 2, 3, 1)).permute(0, 3, 1, 2)


class ConvNeXtStem(torch.nn.Module):
    """Stem convolution, LayerNorm over channels, depthwise-convolution block."""

    def __init__(self, channels):
        super().__init__()
        self.stem = torch.nn.Conv2d(3, channels, 4, stride=4)
        self.norm = ChannelsLayerNorm(channels)
        self.depthwise = torch.nn.Conv2d(channels, channels, 7, padding=3, groups=channels)
        self.block_norm = torch.nn.LayerNorm(channels)
        self.mlp = torch.nn.Linear(channels, channels)

    def forward(self, x):
        x = self.norm(self.stem(x))
        y = self.block_norm(self.depthwise(x).permute(0, 2, 3, 1))
        return x + self.mlp(y).permute(0, 3, 1, 2)


@pytest.mark.parametrize("channels", [32, 64])
def test_bfloat16_autocast_training_step_gives_what_stock_gives(fresh_inductor, channels):
    torch.manual_seed(0)
    model = ConvNeXtStem(channels)
    x = torch.randn(2, 3, 32, 32)
    results = []
    for backend in ("inductor", compile_fx):
        torch._dynamo.reset()
        with torch.autocast("cpu", dtype=torch.bfloat16):
            out = torch.compile(model, backend=backend)(x)
        out.float().square().mean().backward()
        results.append([out.float()] + [p.grad.clone() for p in model.parameters()])
        model.zero_grad()
    stock, ours = results
    for got, expected in zip(ours, stock):
        assert got.isfinite().all()
        torch.testing.assert_close(got, expected, rtol=2e-2, atol=2e-2)


# --- a training step costs what a stock step costs ------------------------------------


class ConvBNNet(torch.nn.Module):
    """conv-BN-ReLU twice, global pooling and a linear head."""

    def __init__(self):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(3, 8, 3, padding=1),
            torch.nn.BatchNorm2d(8),
            torch.nn.ReLU(),
            torch.nn.Conv2d(8, 8, 3, padding=1),
            torch.nn.BatchNorm2d(8),
            torch.nn.ReLU(),
            torch.nn.AdaptiveAvgPool2d(1),
            torch.nn.Flatten(),
        )
        self.head = torch.nn.Linear(8, 4)

    def forward(self, x):
        return self.head(self.features(x))


def _batchnorm_mlp():
    return torch.nn.Sequential(
        torch.nn.Linear(16, 32), torch.nn.BatchNorm1d(32), torch.nn.ReLU(), torch.nn.Linear(32, 4)
    )


def _encoder_layer():
    layer = torch.nn.TransformerEncoderLayer(16, 2, dim_feedforward=32, dropout=0.0, batch_first=True)
    return torch.nn.TransformerEncoder(layer, 2, enable_nested_tensor=False)


TRAINING_MODELS = [
    pytest.param(ConvBNNet, (4, 3, 8, 8), id="conv-bn"),
    pytest.param(_batchnorm_mlp, (8, 16), id="batchnorm-mlp"),
    pytest.param(_encoder_layer, (2, 6, 16), id="transformer-encoder"),
]


def _training_steps(make_model, shape, backends, step_hook=None):
    """One model copy per backend; returns a step function per backend, each
    already run once (forward, backward, SGD step) so that both graphs are
    compiled."""
    torch.manual_seed(0)
    reference = make_model().train()
    x = torch.randn(*shape)
    steps = []
    for backend in backends:
        model = make_model().train()
        model.load_state_dict(reference.state_dict())
        compiled = torch.compile(model, backend=backend)
        optimizer = torch.optim.SGD(model.parameters(), lr=0.1)

        def step(compiled=compiled, optimizer=optimizer):
            optimizer.zero_grad(set_to_none=True)
            compiled(x).square().mean().backward()
            optimizer.step()

        steps.append(step)
    return steps


def _without_graph_ids(source):
    # The compiled graph's number in the process: the only line that tells
    # two compiles of the same graph apart.
    return "\n".join(line for line in source.splitlines() if not line.startswith("# AOT ID:"))


@pytest.mark.parametrize("make_model, shape", TRAINING_MODELS)
def test_training_step_generates_the_code_stock_generates(fresh_inductor, make_model, shape):
    """What TorchInductor compiles for a training step (the partition into
    forward and backward, the activations saved between them, BatchNorm's
    decomposition, the kernels) is what stock torch.compile compiles for it:
    no graph pass applies to these CPU graphs, so any difference is work a
    step does that a stock step does not."""
    from torch._inductor.utils import run_and_get_code

    codes = []
    for step in _training_steps(make_model, shape, ("inductor", compile_fx)):
        torch._dynamo.reset()
        _, code = run_and_get_code(step)
        codes.append(code)
    stock, ours = codes
    # The forward and the backward graph, each compiled once.
    assert len(stock) == 2
    assert [_without_graph_ids(source) for source in ours] == [_without_graph_ids(source) for source in stock]


def _python_calls(fn):
    """Python function calls made while ``fn`` runs: {code location: count}."""
    import collections
    import sys

    calls = collections.Counter()

    def profile(frame, event, arg):
        if event == "call":
            code = frame.f_code
            calls[(code.co_filename, code.co_firstlineno, code.co_name)] += 1

    sys.setprofile(profile)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return calls


@pytest.mark.parametrize("make_model, shape", TRAINING_MODELS[:1])
def test_training_step_runs_the_python_calls_of_a_stock_step_and_the_overrides_check(
    fresh_inductor, monkeypatch, make_model, shape
):
    """Per step, compile_fx runs the Python code a stock step runs and, of its
    own, only the overrides' check around the forward and the backward call;
    no adapter, autocast or Dynamo layer of its own per call."""
    import os

    import quorlin

    # The user's state already as the (default) overrides ask: the check
    # finds nothing to change.
    monkeypatch.delenv("QUORLIN_GEMM_USE_FAST_ACCUM", raising=False)

    stock_step, our_step = _training_steps(make_model, shape, ("inductor", compile_fx))
    for step in (stock_step, our_step):
        step()
    stock, ours = _python_calls(stock_step), _python_calls(our_step)

    from torch._inductor.runtime.cache_dir_utils import cache_dir

    package = os.path.dirname(quorlin.__file__) + os.sep
    generated = cache_dir() + os.sep
    # Both copies run the same forward code: Dynamo's look-up of the
    # compiled entry of one compares its backend with the other's first
    # (the equality of torch.compile's backend wrappers).
    lookups = {(wrapper.__eq__.__code__.co_filename, wrapper.__eq__.__code__.co_firstlineno)
               for wrapper in (torch._TorchCompileInductorWrapper, torch._TorchCompileWrapper)}

    def outside_package(calls):
        # Generated modules differ in name only: counted by function name.
        counted = {}
        for (filename, line, name), count in calls.items():
            if filename.startswith(package) or (filename, line) in lookups:
                continue
            key = (name,) if filename.startswith(generated) else (filename, line, name)
            counted[key] = counted.get(key, 0) + count
        return counted

    assert outside_package(ours) == outside_package(stock)
    own = {key: count for key, count in ours.items() if key[0].startswith(package)}
    # Around the forward and around the backward: the wrapper, its check of
    # the flags and the environment variable, and the forward's adapter that
    # takes spread arguments.
    assert sum(own.values()) <= 7, own
