"""``torch.compile(model, backend=compile_fx)`` end to end, against eager.

On CPU, TorchInductor generates C++; the models are tiny so that the few
compiles here stay quick.
"""

import pytest
import torch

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


def test_training_compiles_backward_graph_under_the_request(monkeypatch):
    """The backward graph goes through fx_compile during the compile, under
    the request's options and overrides, not at the first backward call."""
    from quorlin.graph_compiler import graph_compiler as gc

    seen = []
    real_fx_compile = gc.fx_compile

    def spy(gm, example_inputs, need_tracing=True, devices=None):
        seen.append((need_tracing, fx_config.inductor.disable, torch.backends.cudnn.benchmark))
        return real_fx_compile(gm, example_inputs, need_tracing=need_tracing, devices=devices)

    monkeypatch.setattr(gc, "fx_compile", spy)
    benchmark = torch.backends.cudnn.benchmark
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(4, 8), torch.nn.Tanh(), torch.nn.Linear(8, 2))
    backend = Counting(**{"inductor.disable": True, "overrides.conv_benchmark": not benchmark})
    x = torch.randn(3, 4, requires_grad=True)
    out = torch.compile(model, backend=backend)(x)
    assert seen == [(True, True, not benchmark)] + [(False, True, not benchmark)] * 2
    out.square().sum().backward()
    assert len(seen) == 3 and torch.backends.cudnn.benchmark == benchmark
    x_ref = x.detach().requires_grad_()
    model(x_ref).square().sum().backward()
    torch.testing.assert_close(x.grad, x_ref.grad)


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


def test_inference_graph_that_mutates_inputs_matches_eager():
    torch.manual_seed(0)
    model = TrainingBatchNorm().train()
    reference = TrainingBatchNorm().train()
    reference.load_state_dict(model.state_dict())
    x = torch.randn(2, 3, 6, 6)
    options = {"inductor.disable": True}
    with torch.no_grad():
        # pre-dispatch export cannot fall back under dynamic shapes: a clear error
        compiled = torch.compile(model, backend=Counting(pre_dispatch=True, **options))
        with pytest.raises(Exception, match="does not support input mutations"):
            compiled(x)
        torch._dynamo.reset()
        compiled = torch.compile(model, backend=Counting(pre_dispatch=False, **options))
        for _ in range(2):
            torch.testing.assert_close(compiled(x), reference(x), rtol=1e-4, atol=1e-5)
    torch.testing.assert_close(model.norm.running_mean, reference.norm.running_mean)
    assert model.norm.num_batches_tracked.item() == 2


@requires_cuda
@pytest.mark.parametrize("train", [False, True])
def test_cuda_graphs_on_gpu(train):
    torch.manual_seed(0)
    model = ConvNet().cuda().train(train)
    model.head[3].p = 0.0
    x = torch.randn(2, 3, 4, 4, device="cuda")
    compiled = torch.compile(model, backend=compile_fx)
    with fx_config.patch({"cudagraphs": True}), torch.set_grad_enabled(train):
        for _ in range(3):
            out = compiled(x)
        expected = model(x)
        torch.testing.assert_close(out, expected, rtol=1e-3, atol=1e-3)
        if train:
            out.sum().backward()
            grads = [p.grad.clone() for p in model.parameters()]
            model.zero_grad()
            expected.sum().backward()
            for g, p in zip(grads, model.parameters()):
                torch.testing.assert_close(g, p.grad, rtol=1e-3, atol=1e-3)


def test_a_call_goes_through_no_more_dynamo_layers_than_stock_inductor(monkeypatch):
    """Each Dynamo ``disable`` layer around the compiled callable switches frame
    evaluation off and on again on every call: compile_fx adds none."""
    from torch._dynamo import eval_frame

    model = torch.nn.Linear(4, 4).eval()
    x = torch.randn(2, 4)
    switches = []
    real = eval_frame.set_eval_frame

    def counting(callback):
        switches[-1] += 1
        return real(callback)

    with torch.no_grad():
        compiled = [torch.compile(model), torch.compile(model, backend=compile_fx)]
        for fn in compiled:
            torch.testing.assert_close(fn(x), model(x))
        monkeypatch.setattr(eval_frame, "set_eval_frame", counting)
        for fn in compiled:
            switches.append(0)
            fn(x)
    stock, ours = switches
    assert ours == stock
