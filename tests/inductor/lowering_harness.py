"""Helpers for the lowering tests: a TorchInductor lowering context without
a compile, a described (fake) CUDA device so that CUDA lowerings and their
Triton templates can be built and rendered on a CPU-only machine, a
recorder of the choices handed to algorithm selection, and rendered Triton
kernels loaded under Triton's interpreter."""

import contextlib
import importlib.util
import inspect
import os
import re
import types
import unittest.mock

import torch
import torch.fx

from quorlin.utils import inductor_utils

try:
    import triton.language as tl
except ImportError:  # the Triton helpers below are then unused
    tl = None


@contextlib.contextmanager
def fake_cuda(capability=(9, 0)):
    """Describes a CUDA device of ``capability`` (132 SMs) to PyTorch and
    TorchInductor, enough to build and render CUDA lowerings; nothing can
    run on it.  TorchInductor's device-property cache is cleared on entry
    and exit so the description never outlives the block."""
    from torch._dynamo.device_interface import get_interface_for_device
    from torch._inductor.runtime.hints import DeviceProperties

    props = types.SimpleNamespace(
        name="described CUDA device",
        major=capability[0],
        minor=capability[1],
        multi_processor_count=132,
        warp_size=32,
        regs_per_multiprocessor=65536,
        max_threads_per_multi_processor=2048,
        max_threads_per_block=1024,
        shared_memory_per_block_optin=232448,
        total_memory=80 << 30,
    )
    interface = get_interface_for_device("cuda")
    patches = [
        (torch.cuda, "is_available", lambda: True),
        (torch.cuda, "is_tf32_supported", lambda: True),
        (torch.cuda, "get_device_capability", lambda *a, **k: capability),
        (torch.cuda, "get_device_properties", lambda *a, **k: props),
        (interface, "get_device_properties", staticmethod(lambda *a, **k: props)),
        (interface, "get_compute_capability", staticmethod(lambda *a, **k: capability[0] * 10 + capability[1])),
        (torch.utils._triton, "triton_hash_with_backend", lambda: "described-cuda-device"),
    ]
    DeviceProperties.create.cache_clear()
    try:
        with contextlib.ExitStack() as stack:
            for owner, name, value in patches:
                stack.enter_context(unittest.mock.patch.object(owner, name, value))
            yield
    finally:
        DeviceProperties.create.cache_clear()


@contextlib.contextmanager
def lowering_graph(cpp_wrapper=False):
    """A TorchInductor graph being lowered (``V.graph``) with a fake mode,
    for calling lowerings directly."""
    from torch._inductor.graph import GraphLowering
    from torch._inductor.virtualized import V
    from torch._subclasses.fake_tensor import FakeTensorMode

    fx_graph = torch.fx.Graph()
    placeholder = fx_graph.placeholder("x")
    fx_graph.output(placeholder)
    graph = GraphLowering(torch.fx.GraphModule({}, fx_graph))
    graph.cpp_wrapper = cpp_wrapper
    with V.set_fake_mode(FakeTensorMode()), V.set_graph_handler(graph), V.set_current_node(placeholder):
        yield graph


def input_node(graph, name, size, dtype, device="cuda", stride=None):
    """A graph input of the lowering graph, as a lowering receives it."""
    from torch._inductor import ir

    device = torch.device(device, 0) if device == "cuda" else torch.device(device)
    stride = None if stride is None else list(stride)
    node = ir.TensorBox.create(ir.InputBuffer(name=name, layout=ir.FixedLayout(device, dtype, list(size), stride)))
    graph.graph_inputs[name] = node
    return node


def describe(choice):
    """``(name, keywords)`` of an autotuning choice: the extern kernel's name
    and bound keywords, or "triton:<template>" and the template's tiles,
    stages and warps."""
    if hasattr(choice, "choice"):
        return choice.choice.name, dict(choice.kwargs)
    template = choice.name.rsplit("_", 1)[0].removeprefix("triton_")
    tiles = {key: int(value) for key, value in re.findall(r"(BLOCK_[MNK])=(\d+)", choice.description)}
    tiles.update(num_stages=choice.bmreq.num_stages, num_warps=choice.bmreq.num_warps)
    return f"triton:{template}", tiles


def scaled_matmul_call(x, w, extras, activation, out_dtype):
    """The scaled-matmul placeholder on ``x`` and ``w`` with the extra
    operands named in ``extras`` (absent ones None)."""
    return torch.ops.quorlin_inductor.scaled_matmul_add_activation(
        x,
        w,
        extras.get("bias"),
        extras.get("other"),
        activation,
        out_dtype,
        extras.get("scale_a"),
        extras.get("scale_b"),
        extras.get("scale_result"),
    )


class ChoiceRecorder:
    """Records each call of algorithm selection made through
    ``inductor_utils``: its name and choices.  With ``select`` the real
    selection runs (benchmarking several choices); otherwise the first
    choice is taken, so nothing runs."""

    def __init__(self, monkeypatch, select=True):
        self.calls = []
        self._select = inductor_utils.autotune_select_algorithm if select else None
        monkeypatch.setattr(inductor_utils, "autotune_select_algorithm", self)

    def __call__(self, name, choices, input_nodes, layout):
        call = types.SimpleNamespace(name=name, choices=list(choices), input_nodes=input_nodes, layout=layout)
        self.calls.append(call)
        if self._select is not None:
            return self._select(name, choices, input_nodes, layout)
        return choices[0].output_node()

    def names(self, call=-1):
        return [describe(choice)[0] for choice in self.calls[call].choices]


# -- rendered Triton kernels under the interpreter ------------------------------------


@contextlib.contextmanager
def interpreted_language():
    """Makes Triton's own jitted library functions (``tl.zeros``, ...)
    callable from interpreted kernels.

    They are decorated when ``triton`` is imported; imported without
    ``TRITON_INTERPRET=1``, as in a test session, they are compiled-kernel
    functions the interpreter cannot call.  Inside the block they are their
    interpreted forms.  The interpreter patches ``triton.language`` while it
    runs and leaves the patches of nested function calls in place; all are
    undone on exit, so that kernels compile normally afterwards.  (Running
    a library function also adds the interpreter's module names that its
    module lacks; nothing existing is replaced.)
    """
    from triton.runtime import interpreter
    from triton.runtime.interpreter import InterpretedFunction
    from triton.runtime.jit import JITFunction

    missing = object()
    changes = []

    class RecordedScope(interpreter._LangPatchScope):
        def set_attr(self, obj, name, value):
            changes.append((obj, name, vars(obj).get(name, missing)))
            super().set_attr(obj, name, value)

    # Modules that wrap the library functions when first imported must see
    # the originals: import them now.
    with contextlib.suppress(ImportError):
        import triton.experimental.gluon  # noqa: F401

    with contextlib.ExitStack() as stack:
        for module in (tl, tl.standard):
            for name, value in list(vars(module).items()):
                if isinstance(value, JITFunction):
                    stack.enter_context(unittest.mock.patch.object(module, name, InterpretedFunction(value.fn)))
        stack.enter_context(unittest.mock.patch.object(interpreter, "_LangPatchScope", RecordedScope))
        try:
            yield
        finally:
            # Latest change first, so that each attribute ends at its value
            # from before the first change.
            for obj, name, original in reversed(changes):
                if original is missing:
                    if name in vars(obj):
                        delattr(obj, name)
                else:
                    setattr(obj, name, original)


def interpreted_kernel(choice, libdevice=None):
    """A launcher ``launch(grid, *args)`` of the Triton kernel a template
    choice rendered, loaded afresh while ``TRITON_INTERPRET=1`` so that it
    runs on CPU tensors.

    ``libdevice`` replaces the module's ``libdevice`` (the interpreter has
    no implementation of its functions).  Skips the test when the installed
    Triton does not switch to its interpreter.
    """
    import pytest
    import triton

    with unittest.mock.patch.dict(os.environ, {"TRITON_INTERPRET": "1"}):
        spec = importlib.util.spec_from_file_location(f"interpreted_{choice.name}", choice.bmreq.module_path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    if libdevice is not None:
        module.libdevice = libdevice
    kernel = getattr(module, choice.bmreq.kernel_name).fn
    if not isinstance(kernel, triton.runtime.interpreter.InterpretedFunction):
        pytest.skip("installed Triton does not switch to its interpreter through TRITON_INTERPRET")

    def launch(grid, *args):
        with interpreted_language():
            kernel[grid](*args)

    return launch


def _tanh(x):
    e = tl.exp(-2.0 * tl.abs(x))
    t = (1.0 - e) / (1.0 + e)
    return tl.where(x >= 0, t, -t)


def interpretable_libdevice():
    """A stand-in for the libdevice functions the templates call (tanh),
    runnable under the interpreter."""
    import triton

    with unittest.mock.patch.dict(os.environ, {"TRITON_INTERPRET": "1"}):
        return types.SimpleNamespace(tanh=triton.jit(_tanh))


def kernel_arguments(choice, named, extras, out):
    """The rendered kernel's arguments in its parameter order: the tensor of
    each named template input (``arg_<name>``) from ``named``, the epilogue
    inputs (``in_ptr<i>``) from ``extras`` in order, then ``out``."""
    spec = importlib.util.spec_from_file_location(f"signature_{choice.name}", choice.bmreq.module_path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    function = getattr(module, choice.bmreq.kernel_name).fn.fn
    extras = iter(extras)
    args = []
    for param in inspect.signature(function).parameters:
        if param.startswith("arg_"):
            args.append(named[param[len("arg_") :]])
        elif param.startswith("in_ptr"):
            args.append(next(extras))
        elif param == "out_ptr0":
            args.append(out)
        else:
            raise AssertionError(f"unexpected parameter {param} of {choice.bmreq.kernel_name}")
    return args
