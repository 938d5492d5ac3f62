"""The compile driver's branch logic, with its collaborators stubbed.

End-to-end compiles through ``torch.compile`` live in ``test_compile_e2e.py``.
"""

import contextlib
import functools
import logging
import sys
import types
import warnings

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode

from quorlin.graph_compiler import config as fx_config
from quorlin.graph_compiler import graph_compiler as gc
from quorlin.utils import inductor_utils

# Everything off that would reach TorchInductor, TorchScript or CUDA graphs;
# tests switch on what they exercise.
BASE_CONFIG = {
    "disable_custom_passes": False,
    "dump_graph": False,
    "pre_dispatch": False,
    "ignore_warnings": False,
    "cudagraphs": False,
    "inductor.disable": True,
    "inductor.options": {},
    "inductor.mode": None,
    "jit.disable": True,
    "jit.freezing": False,
    "jit.disable_optimized_execution": False,
}


@pytest.fixture(autouse=True)
def base_config():
    with fx_config.patch(BASE_CONFIG):
        yield


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="quorlin")
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == "quorlin" and (level is None or r.levelname == level)]


def small_gm():
    class M(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.linear = torch.nn.Linear(4, 3)

        def forward(self, x):
            return torch.relu(self.linear(x)) + 1

    return torch.fx.symbolic_trace(M())


def stub_module(monkeypatch, name, **attrs):
    """Sets ``attrs`` on module ``name``; creates the module when it does not exist."""
    try:
        module = __import__(name, fromlist=["_"])
    except ImportError:
        module = types.ModuleType(name)
        monkeypatch.setitem(sys.modules, name, module)
    for key, value in attrs.items():
        monkeypatch.setattr(module, key, value, raising=False)
    return module


@pytest.fixture
def backend_calls(monkeypatch):
    """Records which backend modules ran, in order, and the recompiles."""
    calls = []
    for name in gc.BACKENDS:
        module = __import__("quorlin.backends." + name, fromlist=["_"])

        def apply(gm, example_inputs, _name=name):
            calls.append(_name)
            return gm

        monkeypatch.setattr(module, "apply_fx_passes", apply)
    return calls


# --- argument checks -----------------------------------------------------------------


class ListSub(list):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "func, kwargs, message",
    [
        ("compile_fx", {"example_inputs": (1,)}, ("example_inputs", "list", "tuple")),
        ("compile_fx", {"example_inputs": ListSub()}, ("example_inputs", "list", "ListSub")),
        ("compile_fx", {"example_inputs": None}, ("example_inputs", "list", "NoneType")),
        ("compile_fx", {"example_inputs": [], "mode": b"default"}, ("mode", "str", "bytes")),
        ("compile_fx", {"example_inputs": [], "options": DictSub()}, ("options", "dict", "DictSub")),
        ("compile_fx_inner", {"example_inputs": ()}, ("example_inputs", "list", "tuple")),
        ("compile_fx_inner", {"example_inputs": [], "config_patches": DictSub(a=1)}, ("config_patches", "dict", "DictSub")),
        ("fx_compile", {"example_inputs": (torch.ones(1),)}, ("example_inputs", "list", "tuple")),
    ],
)
def test_argument_types_are_exact(monkeypatch, log, backend_calls, func, kwargs, message):
    monkeypatch.setattr(gc.pre_trace_fx_passes, "apply_fx_passes", lambda *a: pytest.fail("a pass ran"))
    with pytest.raises(TypeError) as info:
        getattr(gc, func)(small_gm(), **kwargs)
    assert str(info.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % message
    assert messages(log) == [] and backend_calls == []


# --- compile_fx / compile_fx_inner ----------------------------------------------------


def test_compile_fx_builds_patches_from_mode_and_options(monkeypatch, log):
    import quorlin.graph_compiler as pkg

    seen = []
    monkeypatch.setattr(pkg, "apply_mode", lambda patches, mode, model: seen.append(("mode", mode, model)))
    monkeypatch.setattr(pkg, "apply_options", lambda patches, options: seen.append(("options", options)))
    monkeypatch.setattr(gc, "compile_fx_inner", lambda *a, **k: (a, k))
    gm = small_gm()
    # A graph returning a tuple, as TorchDynamo's do, is passed on as it is.
    output = gm.graph.output_node()
    value = output.args[0]
    gm.graph.erase_node(output)
    gm.graph.output((value,))
    gm.recompile()
    args, kwargs = gc.compile_fx(gm, [], _need_tracing="flag")
    assert seen == [("mode", None, gm), ("options", None)]
    assert args == (gm, []) and kwargs == {"config_patches": {}, "need_tracing": "flag"}
    assert "Calling compile_fx_inner with config_patches: {}" in messages(log, "DEBUG")

    monkeypatch.setattr(pkg, "apply_mode", lambda patches, mode, model: patches.update({"inductor.mode": mode}))
    monkeypatch.setattr(pkg, "apply_options", lambda patches, options: patches.update(options or {}))
    _, kwargs = gc.compile_fx(gm, [], mode="max-autotune", options={"dump_graph": True})
    assert kwargs["config_patches"] == {"inductor.mode": "max-autotune", "dump_graph": True}


def test_config_patches_hold_for_one_nested_compile(monkeypatch):
    seen = []

    def fake_fx_compile(gm, example_inputs, devices=None, need_tracing=True):
        seen.append((gm, example_inputs, fx_config.dump_graph, need_tracing))
        return gm

    monkeypatch.setattr(gc, "fx_compile", fake_fx_compile)
    gm, inputs = small_gm(), [torch.ones(2, 4)]
    gc.compile_fx_inner(gm, inputs, config_patches={"dump_graph": True}, need_tracing=False)
    gc.compile_fx_inner(gm, inputs, config_patches={})
    assert seen == [(gm, inputs, True, False), (gm, inputs, False, True)]
    assert fx_config.dump_graph is False


@pytest.mark.parametrize("devices, cudagraphs_warnings", [(["cpu", "cuda"], 1), (["cpu"], 0)])
def test_inductor_options_are_filtered_and_mode_options_merged(monkeypatch, log, devices, cudagraphs_warnings):
    from torch._inductor import config as inductor_config

    monkeypatch.setattr(gc, "get_devices_from_graph_module", lambda gm, inputs: devices)

    seen = {}

    def fake_fx_compile(gm, example_inputs, devices=None, need_tracing=True):
        seen["max_autotune"] = inductor_config.max_autotune
        seen["epilogue_fusion"] = inductor_config.epilogue_fusion
        return gm

    monkeypatch.setattr(gc, "fx_compile", fake_fx_compile)
    monkeypatch.setattr(gc, "_dropped_inductor_options", set())
    options = {"no_such.option": 1, "epilogue_fusion": not inductor_config.epilogue_fusion}
    before = inductor_config.epilogue_fusion
    with fx_config.patch({"inductor.disable": False, "inductor.options": options, "inductor.mode": "max-autotune"}):
        gc.compile_fx_inner(small_gm(), [])
    assert seen == {"max_autotune": True, "epilogue_fusion": not before}
    assert inductor_config.epilogue_fusion == before and inductor_config.max_autotune is False
    # the configured dict is never changed by the mode's options
    assert options == {"no_such.option": 1, "epilogue_fusion": not before}
    # an unknown option is dropped with a warning naming it, once per name
    dropped = [m for m in messages(log, "WARNING") if "no_such.option" in m]
    assert dropped == [
        "Drop unsupported inductor option: no_such.option (TorchInductor has no such option; it is ignored)"
    ]
    with fx_config.patch({"inductor.disable": False, "inductor.options": options}):
        gc.compile_fx_inner(small_gm(), [])
    assert [m for m in messages(log, "WARNING") if "no_such.option" in m] == dropped
    assert messages(log, "DEBUG").count("Drop unsupported inductor option: no_such.option") == 1
    # max-autotune turns triton.cudagraphs on: one warning when the graph uses
    # CUDA (none for a CPU graph, which they cannot apply to); the compile goes on
    warning = [m for m in messages(log, "WARNING") if "triton.cudagraphs" in m]
    assert len(warning) == cudagraphs_warnings
    if warning:
        assert warning[0].count("\n") == 2
        assert warning[0].startswith("inductor option `triton.cudagraphs` could be inefficient with quorlin,\n")


def test_inductor_disabled_leaves_inductor_config_alone(monkeypatch, log):
    monkeypatch.setattr(gc, "fx_compile", lambda gm, *a, **k: gm)
    monkeypatch.setattr(
        inductor_utils, "get_inductor_config_dict", lambda: pytest.fail("inductor config read")
    )
    with fx_config.patch({"inductor.options": {"no_such.option": 1}, "inductor.mode": "max-autotune"}):
        gc.compile_fx_inner(small_gm(), [])
    assert not any("inductor" in m for m in messages(log))


@pytest.mark.parametrize(
    "compile_threads, max_block, fails, resets",
    [
        (1, {"X": 1024}, False, 0),
        (2, None, False, 0),
        (2, {"X": 1024}, False, 2),
        (2, {"X": 1024}, True, 2),
    ],
)
def test_compile_pool_reset(monkeypatch, compile_threads, max_block, fails, resets):
    from torch._inductor import config as inductor_config

    events = []
    monkeypatch.setattr(inductor_utils, "reset_async_compile_process_pool", lambda: events.append("reset"))

    def fake_fx_compile(gm, example_inputs, devices=None, need_tracing=True):
        events.append("compile")
        if fails:
            raise ValueError("compile failed")
        return gm

    monkeypatch.setattr(gc, "fx_compile", fake_fx_compile)
    options = {"inductor.disable": False, "inductor.options": {"triton.max_block": max_block}}
    with inductor_config.patch(compile_threads=compile_threads), fx_config.patch(options):
        with pytest.raises(ValueError) if fails else contextlib.nullcontext():
            gc.compile_fx_inner(small_gm(), [])
    expected = ["reset", "compile", "reset"] if resets else ["compile"]
    assert events == expected


@pytest.mark.parametrize("fails", [False, True])
def test_warning_filters_are_restored(monkeypatch, fails):
    def fake_fx_compile(gm, example_inputs, devices=None, need_tracing=True):
        assert warnings.filters[0][0] == "ignore"
        warnings.filterwarnings("error", message="changed by the compile")
        if fails:
            raise ValueError("compile failed")
        return gm

    monkeypatch.setattr(gc, "fx_compile", fake_fx_compile)
    before = list(warnings.filters)
    with fx_config.patch({"ignore_warnings": True}):
        with pytest.raises(ValueError) if fails else contextlib.nullcontext():
            gc.compile_fx_inner(small_gm(), [])
    assert warnings.filters == before


_benchmark_seen = []


def _record_benchmark_flag(x):
    _benchmark_seen.append(torch.backends.cudnn.benchmark)
    return x + 1


torch.fx.wrap("_record_benchmark_flag")


class _RecordsBenchmarkFlag(torch.nn.Module):
    def forward(self, x):
        return _record_benchmark_flag(x)


def test_overrides_hold_during_compile_and_every_call(monkeypatch):
    """The real override snapshot is taken under the configuration patch and
    applied around the compile and around each call of the result."""
    seen = _benchmark_seen
    seen.clear()
    gm = torch.fx.symbolic_trace(_RecordsBenchmarkFlag())
    real_fx_compile = gc.fx_compile

    def fx_compile(*args, **kwargs):
        seen.append(("compile", torch.backends.cudnn.benchmark))
        return real_fx_compile(*args, **kwargs)

    monkeypatch.setattr(gc, "fx_compile", fx_compile)
    before = torch.backends.cudnn.benchmark
    compiled = gc.compile_fx(
        gm, [torch.ones(2)], options={"overrides.conv_benchmark": not before, "disable_custom_passes": True}
    )
    assert seen == [("compile", not before)] and torch.backends.cudnn.benchmark == before
    assert torch.equal(compiled(torch.ones(2)), torch.full((2,), 2.0))
    assert seen[1:] == [not before] and torch.backends.cudnn.benchmark == before


# --- CUDA-graph hand-over ------------------------------------------------------------


@pytest.fixture
def graphed(monkeypatch):
    """Stubs capture: records (wrapper, warmups) and the CUPTI variables at that time."""
    calls = []

    def make_dynamic_graphed_callable(func, *, warmups=1):
        calls.append((func, warmups, __import__("os").environ.get("DISABLE_CUPTI_LAZY_REINIT"),
                      __import__("os").environ.get("TEARDOWN_CUPTI")))
        return ("graphed", func)

    stub_module(monkeypatch, "quorlin.cuda.graphs", make_dynamic_graphed_callable=make_dynamic_graphed_callable)
    for name in ("DISABLE_CUPTI_LAZY_REINIT", "TEARDOWN_CUPTI"):
        # set first, so that the earlier state (absence included) comes back after the test
        monkeypatch.setenv(name, "unset by the fixture")
        monkeypatch.delenv(name)
    monkeypatch.setattr(gc, "fx_compile", lambda gm, *a, **k: (lambda *args: gm(*args)))
    return calls


@pytest.mark.parametrize(
    "cudagraphs, devices, jit_disable, executor_optimize, warmups",
    [
        (True, ["cpu", "cuda"], True, True, 1),
        (True, ["cuda"], False, True, 2),
        (True, ["cuda"], False, False, 1),
        (True, ["cpu"], True, True, None),
        (False, ["cuda"], True, True, None),
    ],
)
def test_cuda_graph_branch(monkeypatch, graphed, cudagraphs, devices, jit_disable, executor_optimize, warmups):
    monkeypatch.setattr(gc, "get_devices_from_graph_module", lambda gm, inputs: devices)
    monkeypatch.setattr(torch._C, "_get_graph_executor_optimize", lambda: executor_optimize)
    gm = small_gm()
    with fx_config.patch({"cudagraphs": cudagraphs, "jit.disable": jit_disable}):
        # jit.disable false would make fx_compile refuse both post-compilers; it
        # is stubbed here, so only the warm-up count reads the key.
        result = gc.compile_fx_inner(gm, [torch.ones(2, 4)])
    if warmups is None:
        assert graphed == [] and callable(result)
        assert "DISABLE_CUPTI_LAZY_REINIT" not in __import__("os").environ
        return
    (wrapper, got_warmups, lazy_reinit, teardown), = graphed
    assert result == ("graphed", wrapper) and got_warmups == warmups
    assert (lazy_reinit, teardown) == ("1", "0")
    assert isinstance(wrapper, gc.ModuleToBeGraphed) and wrapper.deps is gm
    x = torch.ones(2, 4)
    assert torch.equal(wrapper(x), gm(x))


def test_cuda_graphs_skip_graphs_that_record_gradients(monkeypatch, graphed, log):
    monkeypatch.setattr(gc, "get_devices_from_graph_module", lambda gm, inputs: ["cuda"])
    with fx_config.patch({"cudagraphs": True}):
        gc.compile_fx_inner(small_gm(), [torch.ones(2, 4, requires_grad=True)])
        assert graphed == []
        assert any("Not capturing CUDA graphs" in m for m in messages(log, "INFO"))
        # the same inputs without grad mode are an inference graph: captured
        with torch.no_grad():
            gc.compile_fx_inner(small_gm(), [torch.ones(2, 4, requires_grad=True)])
        assert len(graphed) == 1


@pytest.mark.parametrize(
    "cudagraphs, devices, requires_grad, inductor_cudagraphs",
    [
        (True, ["cuda"], False, False),  # quorlin captures: TorchInductor's own capture would sync inside it
        (False, ["cuda"], False, True),
        (True, ["cpu"], False, True),
        (True, ["cuda"], True, True),  # a training graph, which quorlin does not capture
    ],
)
def test_inductor_cudagraphs_are_off_when_quorlin_captures(
    monkeypatch, graphed, log, cudagraphs, devices, requires_grad, inductor_cudagraphs
):
    from torch._inductor import config as inductor_config

    seen = []
    monkeypatch.setattr(gc, "get_devices_from_graph_module", lambda gm, inputs: devices)
    monkeypatch.setattr(gc, "fx_compile", lambda gm, *a, **k: seen.append(inductor_config.triton.cudagraphs) or gm)
    patches = {"cudagraphs": cudagraphs, "inductor.disable": False, "inductor.options": {"triton.cudagraphs": True}}
    with fx_config.patch(patches):
        gc.compile_fx_inner(small_gm(), [torch.ones(2, 4, requires_grad=requires_grad)])
    assert seen == [inductor_cudagraphs] and inductor_config.triton.cudagraphs is False
    # the warning about TorchInductor's CUDA graphs concerns graphs that use CUDA
    warned = [m for m in messages(log, "WARNING") if "triton.cudagraphs" in m]
    assert len(warned) == int(inductor_cudagraphs and "cuda" in devices)


def test_module_to_be_graphed():
    gm = small_gm()
    wrapper = gc.ModuleToBeGraphed(lambda *args: ("called", args), gm)
    assert list(wrapper.parameters()) == list(gm.parameters()) and wrapper.training
    assert wrapper(1, 2) == ("called", (1, 2))
    with pytest.raises(TypeError):
        wrapper(1, x=2)
    assert gc.ModuleToBeGraphed(print).deps is None


# --- fx_compile --------------------------------------------------------------------


def test_backends_table():
    expected_cuda = ["cuda"] if gc.checks.is_nvidia_cuda() else []
    assert gc.BACKENDS == {"common": None, "inductor": expected_cuda, "cuda": expected_cuda, "npu": ["npu"], "post": None}
    assert gc.BACKENDS["inductor"] is not gc.BACKENDS["cuda"]


@pytest.mark.parametrize(
    "devices, expected",
    [
        (["cpu"], ["common", "post"]),
        ([], ["common", "post"]),
        (["npu", "cpu"], ["common", "npu", "post"]),
        (["cuda"], ["common", "inductor", "cuda", "post"]),
    ],
)
def test_backend_passes_by_device(monkeypatch, backend_calls, log, devices, expected):
    monkeypatch.setitem(gc.BACKENDS, "inductor", ["cuda"])
    monkeypatch.setitem(gc.BACKENDS, "cuda", ["cuda"])
    gm = small_gm()
    recompiles = []
    monkeypatch.setattr(gm, "recompile", lambda: recompiles.append(1))
    assert gc.fx_compile(gm, [torch.ones(2, 4)], need_tracing=False, devices=devices) is gm
    assert backend_calls == expected and recompiles == [1]
    assert "Graph module has following backend devices: " + str(devices) in messages(log, "DEBUG")


def test_backend_with_empty_device_list_never_runs(monkeypatch, backend_calls):
    monkeypatch.setitem(gc.BACKENDS, "npu", [])
    gc.fx_compile(small_gm(), [], need_tracing=False, devices=["npu"])
    assert backend_calls == ["common", "post"]


def test_disable_custom_passes_returns_the_graph_untouched(monkeypatch, backend_calls, capsys):
    gm = small_gm()
    monkeypatch.setattr(gm, "recompile", lambda: pytest.fail("recompiled"))
    with fx_config.patch({"disable_custom_passes": True, "dump_graph": True}):
        assert gc.fx_compile(gm, [torch.ones(2, 4)]) is gm
    assert backend_calls == [] and "fx_compile" not in capsys.readouterr().out


def headings(out):
    return [line for line in out.splitlines() if line.startswith("fx_compile ")]


def test_export_path_traces_and_dumps(monkeypatch, backend_calls, capsys, log):
    pre_trace = []
    monkeypatch.setattr(gc.pre_trace_fx_passes, "apply_fx_passes", lambda gm, inputs: pre_trace.append(gm) or gm)
    gm, x = small_gm(), torch.randn(2, 4)
    # as torch.compile hands them over: fake inputs, real parameters
    fake_x = FakeTensorMode().from_tensor(x)
    with fx_config.patch({"dump_graph": True}):
        traced = gc.fx_compile(gm, [fake_x])
    assert pre_trace == [gm] and traced is not gm
    assert torch.allclose(traced(x)[0], gm(x))
    # traced to ATen level
    assert any(n.target is torch.ops.aten.relu.default for n in traced.graph.nodes)
    assert headings(capsys.readouterr().out) == [
        "fx_compile called before tracing FX module:",
        "fx_compile called with FX module:",
        "fx_compile finished with FX module:",
    ]
    assert backend_calls == ["common", "post"]
    assert "Grad mode is disabled, using aot_export_joint_simple" in messages(log, "DEBUG")


def test_no_tracing_skips_pre_trace_passes(monkeypatch, backend_calls, capsys):
    monkeypatch.setattr(gc.pre_trace_fx_passes, "apply_fx_passes", lambda *a: pytest.fail("pre-trace pass ran"))
    gm = small_gm()
    with fx_config.patch({"dump_graph": True}):
        assert gc.fx_compile(gm, [torch.ones(2, 4)], need_tracing=False) is gm
    assert headings(capsys.readouterr().out) == ["fx_compile called with FX module:", "fx_compile finished with FX module:"]
    assert backend_calls == ["common", "post"]


@pytest.fixture
def aot_calls(monkeypatch):
    calls = []

    def fake_aot_autograd(**kwargs):
        def compiler(gm, example_inputs):
            calls.append((kwargs, gm, example_inputs))
            return "aot result"

        return compiler

    monkeypatch.setattr(gc, "aot_autograd", fake_aot_autograd)
    return calls


@pytest.mark.parametrize("pre_dispatch", [False, True])
def test_gradient_path_hands_the_graph_to_aot_autograd(monkeypatch, aot_calls, backend_calls, log, pre_dispatch):
    monkeypatch.setattr(gc, "get_devices_from_graph_module", lambda *a: pytest.fail("devices computed"))
    gm, inputs = small_gm(), [3, torch.ones(2, 4, requires_grad=True)]
    with fx_config.patch({"pre_dispatch": pre_dispatch}), torch.autocast("cpu"):
        assert gc.fx_compile(gm, inputs) == "aot result"
    (kwargs, got_gm, got_inputs), = aot_calls
    assert got_gm is gm and got_inputs is inputs
    assert isinstance(kwargs["decompositions"], dict)
    assert backend_calls == []
    assert messages(log, "WARNING") == []

    # each graph aot_autograd makes comes back through fx_compile, told not to
    # trace, and goes back to it in the boxed calling convention
    nested = []

    def fx_compile(gm, example_inputs, need_tracing=True, devices=None):
        nested.append((gm, example_inputs, need_tracing, devices))
        return lambda *args: sum(args)

    monkeypatch.setattr(gc, "fx_compile", fx_compile)
    for compiler in (kwargs["fw_compiler"], kwargs["bw_compiler"]):
        compiled = compiler(gm, [1, 2])
        assert compiled._boxed_call is True and compiled([1, 2]) == 3
    assert nested == [(gm, [1, 2], False, None)] * 2


@pytest.fixture
def inductor_route(monkeypatch):
    """Stands in for TorchInductor's compile_fx: records what it is handed."""
    calls = []

    def compile_fx_with_inductor(gm, example_inputs, *, decompositions, inner_compile):
        calls.append(types.SimpleNamespace(gm=gm, inputs=example_inputs, decompositions=decompositions,
                                           inner_compile=inner_compile))
        return lambda *args: ("inductor result", args)

    monkeypatch.setattr(inductor_utils, "compile_fx_with_inductor", compile_fx_with_inductor)
    return calls


@pytest.fixture
def inner_compiles(monkeypatch):
    """Stands in for TorchInductor's compile_fx_inner: records each graph
    with its keyword arguments and returns a boxed callable."""
    calls = []

    def compile_fx_inner(gm, example_inputs, **kwargs):
        calls.append((gm, example_inputs, kwargs))

        def run(args):
            return ("compiled", list(args))

        run._boxed_call = True
        return run

    monkeypatch.setattr(inductor_utils, "inductor_compile_fx_inner", compile_fx_inner)
    return calls


def test_backward_graph_compiles_under_the_request_captured_when_tracing(monkeypatch, inductor_route):
    """aot_autograd compiles the backward graph at the first backward call,
    after the compile request has returned: it gets the request's
    configuration, TorchInductor options and overrides back, and the
    compiled backward runs under the overrides."""
    from torch._inductor import config as inductor_config

    benchmark = torch.backends.cudnn.benchmark
    fusion = inductor_config.epilogue_fusion
    request = {"inductor.disable": False, "dump_graph": "request", "overrides.conv_benchmark": not benchmark}
    with fx_config.patch(request), inductor_config.patch(epilogue_fusion=not fusion):
        gc.fx_compile(small_gm(), [torch.ones(2, 4, requires_grad=True)])
    (call,) = inductor_route
    seen = []

    def compile_fx_inner(gm, example_inputs, **kwargs):
        seen.append(("compile", fx_config.dump_graph, inductor_config.epilogue_fusion,
                     torch.backends.cudnn.benchmark, kwargs["is_backward"]))

        def run(args):
            seen.append(("run", torch.backends.cudnn.benchmark))
            return args

        run._boxed_call = True
        return run

    monkeypatch.setattr(inductor_utils, "inductor_compile_fx_inner", compile_fx_inner)
    monkeypatch.setattr(gc, "_apply_backend_passes", lambda gm, example_inputs, devices: gm)
    backward = call.inner_compile(small_gm(), [], is_backward=True)
    assert seen == [("compile", "request", not fusion, not benchmark, True)]
    assert (fx_config.dump_graph, inductor_config.epilogue_fusion) == (False, fusion)
    assert torch.backends.cudnn.benchmark == benchmark
    assert backward._boxed_call is True
    assert backward([1]) == [1] and seen[1:] == [("run", not benchmark)]
    assert torch.backends.cudnn.benchmark == benchmark

    # the forward graph is compiled within the request, under its own state
    call.inner_compile(small_gm(), [], is_backward=False)([])
    assert seen[2:] == [("compile", False, fusion, benchmark, False), ("run", benchmark)]


@pytest.mark.parametrize("grad", [False, True], ids=["inference", "training"])
def test_inductor_traces_once_with_its_decompositions_and_ours(
    monkeypatch, inductor_route, inner_compiles, aot_calls, export, backend_calls, grad
):
    """With TorchInductor post-compiling, the graph is traced once, by
    TorchInductor's own compile_fx (neither exported nor handed to
    aot_autograd here first), with TorchInductor's decomposition table
    updated with quorlin's; each graph it makes gets the backend passes,
    then TorchInductor's compile_fx_inner with the keywords compile_fx gave."""
    from torch._inductor.decomposition import select_decomp_table as inductor_table

    from quorlin.graph_compiler import decomp_rules

    pre_trace = []
    monkeypatch.setattr(gc.pre_trace_fx_passes, "apply_fx_passes", lambda gm, inputs: pre_trace.append(gm) or gm)
    gm, inputs = small_gm(), [torch.ones(2, 4, requires_grad=grad)]
    with fx_config.patch({"inductor.disable": False}):
        compiled = gc.fx_compile(gm, inputs)
        (call,) = inductor_route
        assert call.gm is gm and call.inputs is inputs and pre_trace == [gm]
        assert aot_calls == [] and export.calls == [] and backend_calls == []
        assert set(inductor_table()) <= set(call.decompositions)
        assert all(call.decompositions[op] is rule for op, rule in decomp_rules.decomposition_table.items())
        assert call.decompositions is not inductor_table()
        traced = small_gm()
        result = call.inner_compile(
            traced, [torch.ones(2, 4)], is_inference=not grad, static_input_idxs=[0], get_decomp_fn=object()
        )
    assert backend_calls == ["common", "post"]
    ((got_gm, got_inputs, kwargs),) = inner_compiles
    # the table's getter reaches TorchInductor as a function that pickles by
    # name, so that its FX graph cache can key the graph
    getter = kwargs.pop("get_decomp_fn")
    assert getter is gc._inductor_decompositions and getter() == call.decompositions
    assert got_gm is traced and kwargs == {"is_inference": not grad, "static_input_idxs": [0]}
    assert result([1]) == ("compiled", [1])
    assert compiled(3) == ("inductor result", (3,)) and not hasattr(compiled, "_boxed_call")


def test_both_post_compilers_on_the_inductor_route_fail_after_the_passes(inductor_route, inner_compiles, backend_calls):
    with fx_config.patch({"inductor.disable": False, "jit.disable": False}):
        gc.fx_compile(small_gm(), [torch.ones(2, 4)])
        with pytest.raises(AssertionError, match="^Only one of inductor and jit can be enabled at the same time$"):
            inductor_route[0].inner_compile(small_gm(), [torch.ones(2, 4)])
    assert backend_calls == ["common", "post"] and inner_compiles == []


def test_backward_graphs_compiled_on_two_threads_keep_to_their_own_request(monkeypatch, aot_calls):
    """Backward calls run on any thread: two backward graphs compiled at once
    must each see their own request's configuration, and leave the user's."""
    import threading

    for request in ("first", "second"):
        with fx_config.patch({"jit.check_trace": request}):
            gc.fx_compile(small_gm(), [torch.ones(2, 4, requires_grad=True)])
    backward_compilers = [kwargs["bw_compiler"] for kwargs, _, _ in aot_calls]
    second_started, first_done = threading.Event(), threading.Event()
    seen = {}

    def fx_compile(gm, example_inputs, need_tracing=True, devices=None):
        # Gives the second compile the time to start within the first, and
        # the first the time to end within the second.
        request = fx_config.jit.check_trace
        if request == "first":
            second_started.wait(timeout=0.5)
            seen[request] = fx_config.jit.check_trace
            first_done.set()
        else:
            second_started.set()
            first_done.wait(timeout=0.5)
            seen[request] = fx_config.jit.check_trace
        return lambda *args: args

    monkeypatch.setattr(gc, "fx_compile", fx_compile)
    threads = [threading.Thread(target=compiler, args=(small_gm(), [])) for compiler in backward_compilers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen == {"first": "first", "second": "second"}
    assert fx_config.jit.check_trace is False


@pytest.mark.parametrize("inputs_grad, grad_mode", [([], True), ([1, "x"], True), ([True], False)])
def test_no_gradient_needed_takes_the_export_path(monkeypatch, aot_calls, inputs_grad, grad_mode):
    inputs = [torch.ones(2, 4, requires_grad=x) if isinstance(x, bool) else x for x in inputs_grad]

    class M(torch.nn.Module):
        def forward(self, *args):
            return torch.zeros(1)

    with torch.set_grad_enabled(grad_mode):
        gc.fx_compile(torch.fx.symbolic_trace(M()), inputs)
    assert aot_calls == []


class FakeModeStub:
    def __init__(self, static_shapes=True):
        if static_shapes is not None:
            self.static_shapes = static_shapes
        self.allow_non_fake_inputs = False


@pytest.fixture
def export(monkeypatch):
    """Replaces the export function; ``export.error`` is raised when set, and
    ``export.mutated`` marks the first input as changed in place."""
    state = types.SimpleNamespace(error=None, mutated=False, calls=[])

    def _aot_export_function(func, args, *, decompositions=None, pre_dispatch=False):
        state.calls.append(pre_dispatch)
        if state.error is not None:
            raise state.error
        info = types.SimpleNamespace(mutates_data=state.mutated, mutates_metadata=False)
        return func, types.SimpleNamespace(input_info=[info]), None, None

    monkeypatch.setattr(inductor_utils, "get_aot_export_function", lambda: _aot_export_function)
    return state


@pytest.mark.parametrize(
    "static_shapes, pre_dispatch, level, text, outcome",
    [
        (None, False, "WARNING", "aot_export_joint_simple failed, falling back to make_fx: boom", "make_fx"),
        (True, True, "WARNING", "aot_export_joint_simple failed, falling back to make_fx: boom", "make_fx"),
        (False, False, "INFO", "aot_export_joint_simple failed, falling back to aot_autograd: boom", "aot"),
        (False, True, "INFO", "aot_export_joint_simple failed, falling back to aot_autograd: boom", "aot"),
    ],
)
def test_export_failure_fallbacks(monkeypatch, export, aot_calls, log, static_shapes, pre_dispatch, level, text, outcome):
    fake_mode = None if static_shapes is None else FakeModeStub(static_shapes)
    monkeypatch.setattr(gc, "detect_fake_mode", lambda inputs: fake_mode)
    export.error = RuntimeError("boom")
    gm, x = small_gm(), torch.randn(2, 4)
    with fx_config.patch({"pre_dispatch": pre_dispatch}):
        result = gc.fx_compile(gm, [x])
    assert export.calls == [pre_dispatch]
    assert text in messages(log, level)
    if outcome == "make_fx":
        assert torch.allclose(result(x)[0] if isinstance(result(x), (list, tuple)) else result(x), gm(x))
    if outcome == "aot":
        assert result == "aot result" and aot_calls[0][1] is gm
    if fake_mode is not None:
        assert fake_mode.allow_non_fake_inputs is False and fake_mode.static_shapes == static_shapes


@pytest.mark.parametrize("static_shapes, outcome", [(True, "make_fx"), (False, "aot_autograd")])
def test_export_that_mutates_an_input_falls_back(monkeypatch, export, aot_calls, log, static_shapes, outcome):
    # The exported graph would hand the new value back as an extra output
    # instead of writing it: the export counts as failed.
    monkeypatch.setattr(gc, "detect_fake_mode", lambda inputs: FakeModeStub(static_shapes))
    export.mutated = True
    gm, x = small_gm(), torch.randn(2, 4)
    result = gc.fx_compile(gm, [x])
    assert export.calls == [False]
    reason = "aot_export_joint_simple does not support input mutations"
    level = "WARNING" if outcome == "make_fx" else "INFO"
    assert f"aot_export_joint_simple failed, falling back to {outcome}: {reason}" in messages(log, level)
    if outcome == "make_fx":
        assert result is not gm and torch.allclose(result(x), gm(x))
    else:
        assert result == "aot result"


def test_export_failure_other_than_runtime_error_propagates(monkeypatch, export, log):
    export.error = KeyError("boom")
    with pytest.raises(KeyError):
        gc.fx_compile(small_gm(), [torch.randn(2, 4)])
    assert not any("failed" in m for m in messages(log))


def test_pre_dispatch_without_export_support_uses_make_fx(monkeypatch, log):
    monkeypatch.setattr(
        inductor_utils,
        "get_aot_export_function",
        lambda: lambda func, args, decompositions=None: pytest.fail("export attempted"),
    )
    gm, x = small_gm(), torch.randn(2, 4)
    with fx_config.patch({"pre_dispatch": True}):
        traced = gc.fx_compile(gm, [x])
    assert torch.allclose(traced(x), gm(x))
    assert messages(log, "WARNING").count(
        "The version of PyTorch does not support calling aot export with pre_dispatch=True, use make_fx "
        "instead. Consider upgrading to PyTorch 2.3.0 or later."
    ) == 1

    # make_fx refuses dynamic shapes, with an explicit error
    monkeypatch.setattr(gc, "detect_fake_mode", lambda inputs: FakeModeStub(static_shapes=False))
    with fx_config.patch({"pre_dispatch": True}), pytest.raises(AssertionError) as info:
        gc.fx_compile(gm, [x])
    assert str(info.value) == (
        "static_shapes must be True for make_fx. If you are compiling a model, please set dynamic=False."
    )


def _autocast_region_gm():
    graph = torch.fx.Graph()
    x = graph.placeholder("x")
    state = graph.call_function(torch.amp.autocast_mode._enter_autocast, ("cpu", torch.bfloat16, True, None))
    y = graph.call_function(torch.relu, (x,))
    graph.call_function(torch.amp.autocast_mode._exit_autocast, (state,))
    graph.output(y)
    return torch.fx.GraphModule(torch.nn.Module(), graph)


@pytest.mark.parametrize(
    "autocast_devices, make_gm, traced_pre_dispatch",
    [
        pytest.param((), small_gm, True, id="no-autocast"),
        pytest.param(("cpu",), small_gm, False, id="around-the-graph"),
        pytest.param(("cuda",), small_gm, True, id="for-another-device"),
        pytest.param((), _autocast_region_gm, False, id="inside-the-graph"),
    ],
)
def test_autocast_traces_without_pre_dispatch(monkeypatch, export, log, autocast_devices, make_gm, traced_pre_dispatch):
    """Pre-dispatch tracing records calls before autocast casts them."""
    monkeypatch.setattr(torch, "is_autocast_enabled", lambda device_type="cuda": device_type in autocast_devices)
    with fx_config.patch({"pre_dispatch": True}):
        gc.fx_compile(make_gm(), [torch.randn(2, 4)], devices=[])
    assert export.calls == [traced_pre_dispatch]
    assert messages(log, "WARNING") == []


# --- post-compilation --------------------------------------------------------------


def test_both_post_compilers_is_an_error_after_the_passes(backend_calls):
    with fx_config.patch({"inductor.disable": False, "jit.disable": False}):
        with pytest.raises(AssertionError, match="^Only one of inductor and jit can be enabled at the same time$"):
            gc.fx_compile(small_gm(), [torch.ones(2, 4)], need_tracing=False)
    assert backend_calls == ["common", "post"]


@pytest.fixture
def fast_math(monkeypatch):
    seen = []

    @contextlib.contextmanager
    def patch_fast_math_triton_overrides(enabled=False):
        seen.append(("enter", enabled))
        yield
        seen.append("exit")

    stub_module(monkeypatch, "quorlin.inductor.codegen.triton", patch_fast_math_triton_overrides=patch_fast_math_triton_overrides)
    return seen


def test_inductor_post_compile_runs_inside_fast_math_patch(monkeypatch, fast_math, log):
    made = []

    class Wrapper:
        def __init__(self, *, mode, options, dynamic):
            made.append((mode, options, dynamic, list(fast_math)))

        def __call__(self, gm, example_inputs):
            return lambda *args: ("compiled", args)

    monkeypatch.setattr(inductor_utils, "get_inductor_compile_wrapper", lambda: Wrapper)
    with fx_config.patch({"inductor.disable": False, "inductor.dynamic": "dyn", "triton.enable_fast_math": True}):
        compiled = gc.fx_compile(small_gm(), [], need_tracing=False)
    assert made == [(None, None, "dyn", [("enter", True)])] and fast_math == [("enter", True), "exit"]
    assert compiled(1, 2) == ("compiled", (1, 2))
    assert not hasattr(compiled, "_boxed_call")
    assert "quorlin.inductor.kernels" in sys.modules
    assert "Post compiling the fx module with TorchInductor" in messages(log, "DEBUG")


@pytest.mark.parametrize(
    "kwargs, rewritten",
    [({}, True), ({"beta": 1, "alpha": 1}, True), ({"beta": 0.5}, False), ({"alpha": 2}, False)],
)
def test_addmm_reaches_torchscript_as_linear(kwargs, rewritten):
    """TorchScript's executor splits a plain addmm into mm and add, which
    rounds the product before the bias in reduced precision; linear computes
    the same single addmm and stays whole."""
    aten = torch.ops.aten
    graph = torch.fx.Graph()
    bias, x, weight = graph.placeholder("bias"), graph.placeholder("x"), graph.placeholder("weight")
    graph.output(graph.call_function(aten.addmm.default, (bias, x, graph.call_function(aten.t.default, (weight,))), kwargs))
    gm = torch.fx.GraphModule(torch.nn.Module(), graph)
    args = (torch.randn(3), torch.randn(2, 4), torch.randn(3, 4))
    expected = gm(*args)
    assert gc._addmm_as_linear(gm) is gm
    targets = [n.target for n in gm.graph.nodes if n.op == "call_function"]
    assert (aten.linear.default in targets) is rewritten and (aten.addmm.default in targets) is not rewritten
    assert torch.equal(gm(*args), expected)


@pytest.mark.parametrize("freezing, disable_opt", [(False, False), (True, True)])
def test_torchscript_post_compile(monkeypatch, log, freezing, disable_opt):
    events = []

    class TS:
        def eval(self):
            events.append("eval")
            return "evaluated"

    def trace_with_kwargs(gm, example_inputs, *, check_trace, strict):
        events.append(("trace", check_trace, strict))
        return TS(), call_helper

    def call_helper(ts):
        events.append(("helper", ts))

        def fn(*args, **kwargs):
            events.append(("call", args, kwargs, torch._C._get_graph_executor_optimize()))
            if kwargs.get("fail"):
                raise ValueError("call failed")
            return "out"

        return fn

    stub_module(monkeypatch, "quorlin.jit.trace_support", trace_with_kwargs=trace_with_kwargs)
    monkeypatch.setattr(torch.jit, "freeze", lambda m: ("frozen", m))
    options = {"jit.disable": False, "jit.check_trace": "ct", "jit.strict": "st",
               "jit.freezing": freezing, "jit.disable_optimized_execution": disable_opt}
    with fx_config.patch(options):
        compiled = gc.fx_compile(small_gm(), [], need_tracing=False)
    ts = ("frozen", "evaluated") if freezing else events[1][1]
    assert events[0] == ("trace", "ct", "st") and events[-1] == ("helper", ts)
    assert compiled(1, k=2) == "out"
    optimize = torch._C._get_graph_executor_optimize()
    assert events[-1] == ("call", (1,), {"k": 2}, False if disable_opt else optimize)
    with pytest.raises(ValueError):
        compiled(fail=True)
    assert torch._C._get_graph_executor_optimize() == optimize
    assert "Post compiling the fx module with PyTorch JIT" in messages(log, "DEBUG")


class _Scale(torch.nn.Module):
    def forward(self, x, k):
        return x.reshape(-1) * k


def _symbolic_int(hint):
    from torch._dynamo.source import ConstantSource
    from torch.fx.experimental.symbolic_shapes import DimDynamic, ShapeEnv

    shape_env = ShapeEnv()
    symbol = shape_env.create_symbol(hint, source=ConstantSource("k"), dynamic_dim=DimDynamic.DYNAMIC)
    return shape_env.create_symintnode(symbol, hint=hint)


@pytest.mark.parametrize(
    "symbolic, calls, traced",
    [
        # a dynamic-shape graph: one trace per shape and per value of k, which a trace fixes
        (True, [((2, 3), 2), ((2, 3), 2), ((4, 3), 2), ((2, 3), 3)], [[(2, 3), 2], [(4, 3), 2], [(2, 3), 3]]),
        # a static graph is only ever called as compiled: its first call's trace serves all
        (False, [((2, 3), 2), ((2, 3), 2)], [[(2, 3), 2]]),
    ],
)
def test_torchscript_traces_fake_inputs_at_call_time(jit_traces, symbolic, calls, traced):
    """Fake tensors or symbolic sizes cannot be traced: the trace waits for a real call."""
    gm = torch.fx.symbolic_trace(_Scale())
    with FakeTensorMode():
        fake = torch.ones(2, 3)
    with fx_config.patch({"jit.disable": False}):
        compiled = gc.fx_compile(gm, [fake, _symbolic_int(2) if symbolic else 2], need_tracing=False)
    assert jit_traces == []
    for shape, k in calls:
        x = torch.randn(shape)
        assert torch.equal(compiled(x, k), gm(x, k))
    assert jit_traces == traced


@pytest.mark.parametrize(
    "a, b, same",
    [
        (0.0, -0.0, False),
        (float("nan"), float("nan"), True),
        (1, 1.0, False),
        (1, True, False),
        (torch.ones(2, 3), torch.zeros(2, 3), True),
        (torch.ones(2, 3), torch.ones(3, 2).t(), False),
        (torch.ones(2, 3), torch.ones(2, 3, dtype=torch.float64), False),
        (torch.ones(2), torch.ones(2, requires_grad=True), False),
    ],
)
def test_torchscript_signature_keys(a, b, same):
    assert (gc._signature_key(a) == gc._signature_key(b)) is same


# --- shims and stand-ins -----------------------------------------------------------


def test_inductor_shims():
    from torch._inductor import config as inductor_config

    assert callable(inductor_utils.get_aot_export_function())
    assert "pre_dispatch" in __import__("inspect").signature(inductor_utils.get_aot_export_function()).parameters
    assert inductor_utils.get_inductor_compile_wrapper().__name__ == "_TorchCompileInductorWrapper"
    assert inductor_utils.list_inductor_mode_options("max-autotune", False)["max_autotune"] is True
    options = inductor_utils.get_inductor_config_dict()
    assert options["compile_threads"] == inductor_config.compile_threads and "triton.cudagraphs" in options
    inductor_utils.reset_async_compile_process_pool()  # no pool yet: a no-op

    def mutating(x):
        x.add_(1)
        return (x * 2,)

    export = inductor_utils.get_aot_export_function()
    with torch.no_grad():
        for fn, mutates in ((mutating, True), (lambda x: (x * 2,), False)):
            _, metadata, _, _ = export(fn, [torch.ones(2)], decompositions=None, pre_dispatch=False)
            assert inductor_utils.export_mutates_inputs(metadata) is mutates

    # A block that leaves a vmap level entered (a trace failing inside the
    # graph's vmap) leaves none; levels entered before it stay.
    from torch._C import _functorch

    def leaves_a_level_entered():
        _functorch._vmap_increment_nesting(2, "error")
        raise RuntimeError("trace failed")

    with pytest.raises(RuntimeError, match="trace failed"), inductor_utils.functorch_levels_kept():
        leaves_a_level_entered()
    assert _functorch.peek_interpreter_stack() is None
    _functorch._vmap_increment_nesting(3, "error")
    try:
        depth = _functorch.get_dynamic_layer_stack_depth()
        with inductor_utils.functorch_levels_kept():
            _functorch._vmap_increment_nesting(2, "error")
        assert _functorch.get_dynamic_layer_stack_depth() == depth == 1
    finally:
        _functorch._vmap_decrement_nesting()
    assert _functorch.peek_interpreter_stack() is None

    # Numbers that data decides, and the checks that every size passes.
    from torch.fx.experimental.symbolic_shapes import ShapeEnv

    u = ShapeEnv().create_unbacked_symint()
    sizes = inductor_utils.unbacked_symbols([u + 1, 3, torch.ones(2)])
    assert sizes == {u.node.expr}
    checks = (u >= 0, u + 2 > 1, u <= 4, u >= 1, u != 2)
    assert [inductor_utils.holds_for_every_size(c, sizes) for c in checks] == [True, True, False, False, False]
    assert not inductor_utils.holds_for_every_size(u >= 0, set())

    fusion = inductor_config.epilogue_fusion
    snapshot = inductor_utils.get_inductor_config_values()
    with inductor_config.patch(epilogue_fusion=not fusion):
        patch, changed = inductor_utils.inductor_config_patch_to(snapshot)
        assert changed == {"epilogue_fusion"}
        with patch:
            assert inductor_config.epilogue_fusion == fusion
        assert inductor_config.epilogue_fusion == (not fusion)
    # Object-valued options come back as the objects themselves, not copies.
    custom_pass, other = (lambda graph: None), (lambda graph: None)
    with inductor_config.patch(post_grad_custom_post_pass=custom_pass):
        snapshot = inductor_utils.get_inductor_config_values()
        assert snapshot["post_grad_custom_post_pass"] is custom_pass
        assert inductor_utils.inductor_config_patch_to(snapshot)[1] == frozenset()
    with inductor_config.patch(post_grad_custom_post_pass=other):
        patch, changed = inductor_utils.inductor_config_patch_to(snapshot)
        assert changed == {"post_grad_custom_post_pass"}
        with patch:
            assert inductor_config.post_grad_custom_post_pass is custom_pass

    import os

    before = os.environ.get("TORCHINDUCTOR_CACHE_DIR")
    with inductor_utils.fresh_inductor_cache():
        assert os.environ["TORCHINDUCTOR_CACHE_DIR"] != before
    assert os.environ.get("TORCHINDUCTOR_CACHE_DIR") == before

    boxed = functools.wraps(lambda *a: None)(lambda *args: sum(args))
    boxed._boxed_call = True
    plain = inductor_utils.as_plain_callable(torch._dynamo.disable(boxed))
    assert plain(1, 2) == 3 and not hasattr(plain, "_boxed_call")
    # One Dynamo disable layer, around a function that calls the undecorated callable.
    inner = inductor_utils.without_dynamo_disable(plain)
    assert inner is not plain and inductor_utils.without_dynamo_disable(inner) is inner
    assert inner(1, 2) == 3 and boxed in [c.cell_contents for c in inner.__closure__]


def test_devices_from_graph_module():
    from quorlin.utils.devices import get_devices_from_graph_module

    gm = small_gm()
    assert get_devices_from_graph_module(gm, [torch.ones(1, device="meta"), 3]) == ["meta", "cpu"]

    class Empty(torch.nn.Module):
        def forward(self, n):
            return torch.zeros(n, device="cuda")

    assert get_devices_from_graph_module(torch.fx.symbolic_trace(Empty()), [4]) == ["cuda"]
    assert get_devices_from_graph_module(torch.fx.symbolic_trace(lambda n: n), []) == []
