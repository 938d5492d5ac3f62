"""The ``compile_fx`` backend: from a captured FX graph to a compiled callable.

Use it as a ``torch.compile`` backend::

    compiled = torch.compile(model, backend=compile_fx)

One compile request goes through these steps:

1. ``compile_fx`` turns ``mode`` and ``options`` into configuration patches;
2. ``compile_fx_inner`` applies them to :mod:`quorlin.graph_compiler.config`,
   patches TorchInductor with the options it knows, snapshots the PyTorch
   setting overrides and runs ``fx_compile`` under them;
3. ``fx_compile`` runs the pre-trace passes, then, when TorchInductor
   post-compiles, hands the graph to TorchInductor's own ``compile_fx``,
   which traces it once (as stock ``torch.compile`` does, with quorlin's
   decompositions added to its own) and runs the per-backend passes of
   ``BACKENDS`` on every graph it makes before generating code; otherwise
   it traces the graph to ATen level (``aot_autograd`` when gradients are
   needed, otherwise ahead-of-time export or ``make_fx``), runs the
   per-backend passes and post-compiles with TorchScript or not at all.
   Graphs made by an ``aot_autograd`` run are compiled as it asks, the
   backward graph at the first backward call, under the request's state;
4. the result runs under the same overrides on every call and, when
   ``cudagraphs`` is set and the graph uses CUDA, is captured into CUDA graphs
   per input signature.
"""

import contextlib
import contextvars
import functools
import importlib
import inspect
import os
import pprint
import threading
import unittest.mock
import warnings
from typing import Any, Callable, Dict, List, Optional

import torch
from torch._dispatch.python import enable_pre_dispatch, enable_python_dispatcher
from torch._dynamo.backends.common import aot_autograd
from torch._dynamo.utils import detect_fake_mode

from quorlin.utils import checks
from quorlin.utils.arg_keys import arg_key, exact_scalar
from quorlin.utils.devices import get_devices_from_graph_module
from quorlin.utils.logging import logger

from . import config as fx_config
from . import pre_trace_fx_passes
from .decomp_rules import select_decomp_table
from .overrides import override_torch_env, save_overrides, with_override_torch_env

# Backend pass modules (``quorlin.backends.<name>``) in the order their passes
# run, each with the device types it applies to; None means every graph and
# an empty list means never.
BACKENDS: Dict[str, Optional[List[str]]] = {
    "common": None,
    "inductor": ["cuda"] if checks.is_nvidia_cuda() else [],
    "cuda": ["cuda"] if checks.is_nvidia_cuda() else [],
    "npu": ["npu"],
    "post": None,
}

_TYPE_ERROR = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"

_CUDAGRAPHS_WARNING = "\n".join(
    (
        "inductor option `triton.cudagraphs` could be inefficient with quorlin,",
        "use quorlin's own option `cudagraphs` (export QUORLIN_FX_CUDAGRAPHS=1) instead.",
        "Note that `triton.cudagraphs` is automatically enabled when inductor mode is "
        "`reduce-overhead` or `max-autotune`.",
    )
)


def _check_type(name: str, value: Any, expected: type, optional: bool = False) -> None:
    """Exact-type check: subclasses are rejected; None only when optional."""
    if optional and value is None:
        return
    if type(value) is not expected:
        raise TypeError(_TYPE_ERROR % (name, expected.__name__, type(value).__name__))


def _needs_autograd(example_inputs: List[Any]) -> bool:
    """True when the graph must record gradients: grad mode is on and an
    input tensor requires grad."""
    return torch.is_grad_enabled() and any(
        isinstance(x, torch.Tensor) and x.requires_grad for x in example_inputs
    )


def _output_nodes(value, nodes):
    """Appends the FX nodes within the output value ``value`` to ``nodes``,
    in the order :func:`_rebuild_output` consumes them."""
    if isinstance(value, torch.fx.Node):
        nodes.append(value)
    elif isinstance(value, (tuple, list)):
        for item in value:
            _output_nodes(item, nodes)
    elif isinstance(value, dict):
        for item in value.values():
            _output_nodes(item, nodes)


def _rebuild_output(value, results):
    """The output value ``value`` with each FX node replaced by the next of
    the iterator ``results``; FX's immutable lists and dicts come back as
    the plain ones the traced code returned, constants as they are."""
    if isinstance(value, torch.fx.Node):
        return next(results)
    if isinstance(value, tuple):
        items = [_rebuild_output(item, results) for item in value]
        return type(value)(*items) if hasattr(value, "_fields") else tuple(items)
    if isinstance(value, list):
        return [_rebuild_output(item, results) for item in value]
    if isinstance(value, dict):
        return {key: _rebuild_output(item, results) for key, item in value.items()}
    return value


def _with_tuple_output(gm):
    """``(graph module, rebuild)``: a graph module that runs ``gm``'s graph
    and returns the nodes of its output, flattened into a tuple, and the
    function that rebuilds ``gm``'s output (constants and containers
    included) from that tuple; None when ``gm`` returns a flat tuple of
    nodes (as TorchDynamo's graphs do) or is no FX graph module."""
    if not isinstance(gm, torch.fx.GraphModule):
        return None
    output = next((node for node in reversed(gm.graph.nodes) if node.op == "output"), None)
    if output is None:
        return None
    value = output.args[0]
    if type(value) is tuple and all(isinstance(x, torch.fx.Node) for x in value):
        return None
    nodes = []
    _output_nodes(value, nodes)
    graph = torch.fx.Graph()
    values = {}
    graph.graph_copy(gm.graph, values)
    graph.output(tuple(values[node] for node in nodes))

    def rebuild(results):
        return _rebuild_output(value, iter(results))

    return torch.fx.GraphModule(gm, graph), rebuild


def _without_pytree_codegen(gm):
    """``(graph module, code generator)``: a copy of ``gm`` with a plain
    code generator, which takes the flat inputs and returns the flat outputs
    of ``gm``'s graph, and ``gm``'s code generator, which turns the
    arguments of a call into those inputs and the outputs back into
    ``gm``'s output structure; None unless ``gm``'s code generator takes
    and returns pytrees (see ``pytree_codegen_of``).  ``gm`` is left as it is."""
    from quorlin.utils.inductor_utils import pytree_codegen_of

    codegen = pytree_codegen_of(gm)
    if codegen is None:
        return None
    graph = torch.fx.Graph()
    output = graph.graph_copy(gm.graph, {})
    graph.output(output)
    return torch.fx.GraphModule(gm, graph), codegen


def _run_under_overrides(compiled_fn, overrides):
    """``compiled_fn`` called under ``overrides``, behind one Dynamo ``disable`` layer.

    Dynamo puts a ``disable`` layer around a backend's result, unwrapping
    one it finds there first; one inside another would cost every call.
    """
    from quorlin.utils.inductor_utils import without_dynamo_disable

    return torch.compiler.disable(with_override_torch_env(overrides)(without_dynamo_disable(compiled_fn)))


# True while compile_fx compiles a graph module called directly with real
# tensors of its own (parameters, buffers): the graph is traced with
# aot_autograd, which takes the module's parameters and buffers as inputs of
# the traced graph, so that the compiled graph reads them in place and
# writes back what the graph changes in them (a BatchNorm's running
# statistics in training mode, a counter buffer), also in inference.
_module_tensors_as_inputs = contextvars.ContextVar("quorlin_module_tensors_as_inputs", default=False)


def _boxed(fn):
    """``fn`` in aot_autograd's boxed calling convention: called with one list."""
    if getattr(fn, "_boxed_call", False):
        return fn

    def boxed(args):
        return fn(*args)

    boxed._boxed_call = True
    return boxed


class _RequestScope:
    """The scoped state of a compile request, captured so that a graph
    compiled after the request has returned (aot_autograd compiles the
    backward graph at the first backward call) is compiled under the same
    state: the configuration with its patches, TorchInductor's options, the
    warning filters and the overrides."""

    def __init__(self):
        self.config = fx_config.to_dict()
        self.overrides = save_overrides()
        self.inductor_config = None
        if not fx_config.inductor.disable:
            from quorlin.utils.inductor_utils import get_inductor_config_values

            # The options' own objects, not copies: a user's custom pass must
            # see the backward graph too.
            self.inductor_config = get_inductor_config_values()

    @contextlib.contextmanager
    def enter(self):
        with contextlib.ExitStack() as stack:
            stack.enter_context(fx_config.patch(self.config))
            if self.inductor_config is not None:
                from torch._inductor import config as inductor_config

                from quorlin.utils.inductor_utils import inductor_config_patch_to, reset_async_compile_process_pool

                patch, changed = inductor_config_patch_to(self.inductor_config)
                stack.enter_context(patch)
                # As in compile_fx_inner: compile workers keep the block size
                # they started with, so a patched one needs fresh workers, and
                # the request's must not outlive it.
                if inductor_config.compile_threads > 1 and "triton.max_block" in changed:
                    reset_async_compile_process_pool()
                    stack.callback(reset_async_compile_process_pool)
            stack.enter_context(warnings.catch_warnings())
            if fx_config.ignore_warnings:
                warnings.simplefilter("ignore")
            stack.enter_context(override_torch_env(self.overrides))
            yield


class _AotCompiler:
    """What aot_autograd calls to compile each graph it makes: ``fx_compile``
    told not to trace, with a result in the boxed calling convention.

    The forward (or inference) graph is compiled at once, within the compile
    request.  The backward graph is compiled when aot_autograd asks for it,
    lazily at the first backward call as with stock ``torch.compile``: under
    the request's state, captured when the request traced the graph, and its
    result runs under the request's overrides, as the forward does.

    That state is process-wide, and backward calls run on any thread, also
    while TorchDynamo compiles on another: a backward graph is compiled
    under TorchDynamo's compile lock, which its compile requests hold, so
    that no two of them change the state at once.
    """

    def __init__(self, backward):
        self.backward = backward
        self.scope = _RequestScope() if backward else None

    def __call__(self, gm, example_inputs):
        with contextlib.ExitStack() as scope:
            if self.backward:
                from quorlin.utils.inductor_utils import dynamo_compile_lock

                scope.enter_context(dynamo_compile_lock())
                scope.enter_context(self.scope.enter())
            compiled = _boxed(fx_compile(gm, example_inputs, need_tracing=False))
        if self.backward:
            compiled = with_override_torch_env(self.scope.overrides)(compiled)
            compiled._boxed_call = True
        return compiled


def _compile_with_aot_autograd(gm, example_inputs):
    """Compiles ``gm`` with ``aot_autograd``, every graph it makes going
    through a nested ``fx_compile`` (see _AotCompiler)."""
    return aot_autograd(
        fw_compiler=_AotCompiler(backward=False),
        bw_compiler=_AotCompiler(backward=True),
        decompositions=select_decomp_table(),
    )(gm, example_inputs)


def _autocast_in_force(gm, example_inputs):
    """Whether autocast applies to the graph: enabled for one of its device
    types, or entered inside it.  Pre-dispatch tracing records the calls
    before autocast sees them, so the traced graph would lose its casts."""
    from quorlin.utils.inductor_utils import enters_autocast

    if any(enters_autocast(node) for node in gm.graph.nodes):
        return True
    return any(
        torch.amp.is_autocast_available(device) and torch.is_autocast_enabled(device)
        for device in get_devices_from_graph_module(gm, example_inputs)
    )


def _enters_functorch_transform(gm):
    """Whether the graph enters a functorch transform itself (``torch.vmap``,
    ``torch.func.grad``, ``jacrev``, ...), as TorchDynamo captures them.
    ``make_fx`` keeps values of such a graph's trace as constants, or
    differentiates it wrongly; ``aot_autograd`` traces it."""
    return any(
        node.op == "call_function" and getattr(node.target, "__name__", "").endswith("_increment_nesting")
        for node in gm.graph.nodes
    )


def _without_autocast(compiled_fn):
    """``compiled_fn`` run with autocast off.

    A graph traced under autocast holds its casts; run under autocast again,
    its operators would be cast anew, and a region of the graph that turns
    autocast off or picks another type would lose its types.  aot_autograd
    runs the graphs it traces the same way.
    """
    from quorlin.utils.inductor_utils import autocast_disabled, without_dynamo_disable

    inner = without_dynamo_disable(compiled_fn)

    def without_autocast(*args, **kwargs):
        with autocast_disabled():
            return inner(*args, **kwargs)

    return torch.compiler.disable(without_autocast)


def _is_symbolic(value):
    """Whether ``value`` is, or is a tensor with, a symbolic size or stride."""
    if isinstance(value, (torch.SymInt, torch.SymFloat, torch.SymBool)):
        return True
    return isinstance(value, torch.Tensor) and any(
        isinstance(size, torch.SymInt) for size in (*value.shape, *value.stride())
    )


def _traces_at_call_time(example_inputs):
    """Whether the example inputs are no tensors to trace TorchScript with:
    fake tensors (under torch.compile, or inside aot_autograd's fake mode) or
    symbolic sizes (a graph compiled for dynamic shapes)."""
    return detect_fake_mode(example_inputs) is not None or any(_is_symbolic(x) for x in example_inputs)


def _addmm_as_linear(gm):
    """Rewrites ``gm``'s plain ``addmm(bias, x, w)`` calls as ``linear(x, w.t(),
    bias)``, in place, which computes them by the same ``addmm`` call.

    TorchScript's graph executor splits an ``addmm`` whose factors are 1
    into ``mm`` and ``add`` (to batch matrix products): in bfloat16 or half,
    as an autocast region makes it, the product is then rounded before the
    bias is added, unlike eager's single ``addmm``.  It leaves ``linear``
    whole.
    """
    aten = torch.ops.aten
    changed = False
    for node in list(gm.graph.nodes):
        if node.op != "call_function" or node.target is not aten.addmm.default:
            continue
        if len(node.args) != 3 or any(node.kwargs.get(k, 1) != 1 for k in ("beta", "alpha")):
            continue
        bias, mat1, mat2 = node.args
        with gm.graph.inserting_before(node):
            weight = gm.graph.call_function(aten.t.default, (mat2,))
            linear = gm.graph.call_function(aten.linear.default, (mat1, weight, bias))
        linear.meta.update(node.meta)
        node.replace_all_uses_with(linear)
        gm.graph.erase_node(node)
        changed = True
    if changed:
        gm.recompile()
    return gm


def _jit_trace(gm, example_inputs, check_trace, strict, freezing):
    """TorchScript post-compilation of ``gm`` for ``example_inputs``."""
    from quorlin.jit.trace_support import make_graph_module_traceable, trace_with_kwargs

    gm = _addmm_as_linear(gm)

    ts, call_helper = trace_with_kwargs(
        make_graph_module_traceable(gm), example_inputs, check_trace=check_trace, strict=strict
    )
    if freezing:
        ts = torch.jit.freeze(ts.eval())
    return call_helper(ts)


def _traced_tensor_key(tensor):
    return (type(tensor), tensor.shape, tensor.stride(), tensor.dtype, tensor.device, tensor.requires_grad)


# Operators whose non-tensor results describe a tensor's metadata (sizes,
# strides, layout), which the signature key holds, rather than its data.
_METADATA_OPS = frozenset(
    (
        "sym_size",
        "sym_stride",
        "sym_numel",
        "sym_storage_offset",
        "size",
        "stride",
        "numel",
        "dim",
        "storage_offset",
        "is_contiguous",
        "is_non_overlapping_and_dense",
        "is_same_size",
        "is_floating_point",
        "is_complex",
        "is_conj",
        "is_neg",
    )
)


# Tensor methods that give Python values read from the data.
_HOST_READ_METHODS = frozenset(("item", "tolist", "equal", "is_nonzero", "allclose", "__bool__", "__float__", "__int__"))


def _reads_data_on_host(node, sizes):
    """Whether ``node`` gives the graph a Python value read from tensor data
    (``item()``, ``aten._local_scalar_dense``, ``aten.equal``, ...): an ATen
    operator whose results are all non-tensor values and that is not a
    metadata query; or a size or number that tensor data decides (see
    _number_read_from_data)."""
    if _number_read_from_data(node, sizes):
        return True
    target = node.target
    if node.op == "call_method":  # a graph as TorchDynamo captured it
        return target in _HOST_READ_METHODS
    if node.op != "call_function" or not isinstance(target, torch._ops.OpOverload):
        return False
    if target._schema.name.partition("::")[2] in _METADATA_OPS:
        return False
    returns = target._schema.returns
    tensors = (torch.TensorType.get(), torch.OptionalType.ofTensor(), torch.ListType.ofTensors())
    return bool(returns) and not any(r.type.isSubtypeOf(t) for r in returns for t in tensors)


def _node_value(node):
    """The value the graph recorded for ``node`` (a fake tensor, a symbolic
    number, ...), or None."""
    return node.meta.get("val", node.meta.get("example_value"))


def _unbacked_sizes(gm):
    """The unbacked symbols that stand for a size of one of the graph's
    tensors: numbers that tensor data decides and that are never negative."""
    from quorlin.utils.inductor_utils import unbacked_symbols

    values = (_node_value(node) for node in gm.graph.nodes)
    return unbacked_symbols([tuple(value.shape) for value in values if isinstance(value, torch.Tensor)])


def _number_read_from_data(node, sizes):
    """Whether ``node`` gives the graph a size or a number that only tensor
    data decides (an unbacked symbol): the size of a ``nonzero``,
    ``unique`` or ``masked_select`` result, or of indexing with a boolean
    mask, as TorchDynamo captures them with
    ``capture_dynamic_output_shape_ops``, or anything computed from one.

    The sizes of tensors flow through a trace as the data decides them; a
    size taken out as a number (``idx.shape[0]``, as the FX graph holds it)
    is a constant of the trace, as a value read with ``item()`` is, and so
    is the outcome of a check of it: only the checks that every size passes
    (``u0 >= 0``) read nothing."""
    if node.op not in ("call_function", "call_method", "call_module"):
        return False
    from quorlin.utils.inductor_utils import unbacked_symbols

    return bool(unbacked_symbols(_node_value(node))) and not _only_checked_as_a_size(node, sizes)


def _checks_every_size_passes(node, sizes):
    """Whether ``node`` is a runtime check (``torch._check``, as the graph
    asserts a condition) that holds for every size the data may give, as the
    range check ``u0 >= 0`` that TorchDynamo adds for an unbacked size; not
    a bound (``u0 <= 4``, which a user's check may have narrowed)."""
    from quorlin.utils.inductor_utils import holds_for_every_size

    target = node.target
    if node.op != "call_function" or not node.args or not isinstance(node.args[0], torch.fx.Node):
        return False
    if target is not torch._check and target is not torch.ops.aten._assert_scalar.default:
        return False
    return holds_for_every_size(_node_value(node.args[0]), sizes)


def _only_checked_as_a_size(node, sizes):
    """Whether ``node``'s value only reaches checks that every size passes,
    directly or through numbers computed from it that only reach them."""
    numbers = (torch.SymInt, torch.SymFloat, torch.SymBool)
    seen = {node}
    pending = [node]
    while pending:
        for user in pending.pop().users:
            if user in seen or _checks_every_size_passes(user, sizes):
                continue
            if not isinstance(_node_value(user), numbers):
                return False
            seen.add(user)
            pending.append(user)
    return True


@functools.lru_cache(maxsize=None)
def _aten_draws_random_numbers(name):
    """Whether an ATen operator of the name ``name`` draws random numbers."""
    try:
        packet = getattr(torch.ops.aten, name, None)
    except Exception:  # a name the operator namespace refuses to look up
        return False
    if not isinstance(packet, torch._ops.OpOverloadPacket):
        return False
    return any(torch.Tag.nondeterministic_seeded in getattr(packet, overload).tags for overload in packet.overloads())


def _draws_random_numbers(node):
    """Whether ``node`` draws random numbers: an ATen operator so tagged, or
    a function or method of TorchDynamo's graph named as one."""
    target = node.target
    if node.op == "call_function" and isinstance(target, torch._ops.OpOverload):
        return torch.Tag.nondeterministic_seeded in target.tags
    if node.op == "call_method" and isinstance(target, str):
        return _aten_draws_random_numbers(target)
    if node.op == "call_function":
        return _aten_draws_random_numbers(getattr(target, "__name__", ""))
    return False


def _data_read_on_host(gm):
    """``(positions, drawn)``: the positions of the graph's inputs whose
    data reaches a value the graph reads on the host (directly or through
    other operators), and whether random numbers drawn inside the graph
    reach one.

    TorchScript tracing records such a value as a constant: a trace made for
    one value of the input computes with that value for every other one.
    """
    placeholders = [node for node in gm.graph.nodes if node.op == "placeholder"]
    sizes = _unbacked_sizes(gm)
    seen = set()
    pending = [node for node in gm.graph.nodes if _reads_data_on_host(node, sizes)]
    while pending:
        node = pending.pop()
        if node in seen:
            continue
        seen.add(node)
        pending.extend(node.all_input_nodes)
    drawn = any(_draws_random_numbers(node) for node in seen)
    return tuple(i for i, node in enumerate(placeholders) if node in seen), drawn


def _value_key(value):
    """The data of an input read on the host, as a key part; None when it
    cannot serve as one (a tensor of more than one element)."""
    if isinstance(value, torch.Tensor):
        if value.numel() != 1:
            return None
        return (value.dtype, exact_scalar(value.item()))
    return _signature_key(value)


def _signature_key(value):
    """Everything of one argument that a TorchScript trace may have fixed:
    a tensor's type, shape, strides, dtype, device and whether it requires
    grad; any other value as :func:`quorlin.utils.arg_keys.arg_key` keys it."""
    return arg_key(value, _traced_tensor_key)


class _TraceAtCallTime:
    """TorchScript post-compilation for inputs known only at call time.

    Traces ``gm`` at its first call, with the TorchScript options of the
    compile request.  A graph compiled for dynamic shapes is traced at the
    first call of each concrete input signature (shapes, strides, dtypes,
    devices and the values of non-tensor arguments, which a trace fixes), and
    every call runs through the trace of its signature; any other graph only
    ever gets the signature it was compiled for (TorchDynamo's guards see to
    that), so its one trace serves every call.

    Inputs whose data the graph reads on the host (TorchDynamo passes a
    dynamic Python float as a 0-dim tensor that the graph reads with
    ``item()``; the sizes of ``nonzero`` or ``unique`` results are read
    from their input's data) are baked into a trace as well: their values
    are part of the key, and a call in which such an input has more than one
    element runs the graph module itself, untraced.  A graph that reads
    random numbers it draws on the host runs untraced on every call.

    A signature or value that changes from call to call would make a trace
    per call: once ``max_traces`` traces are kept, calls of a signature or
    value not traced yet run the graph module untraced.
    """

    max_traces = 64

    def __init__(self, gm, check_trace, strict, freezing, per_signature):
        self._gm = gm
        self._options = (check_trace, strict, freezing)
        self._ignore_warnings = fx_config.ignore_warnings
        self._value_inputs, self._reads_drawn_numbers = _data_read_on_host(gm)
        self._per_signature = per_signature or bool(self._value_inputs)
        self._lock = threading.Lock()
        self._traced = {}
        self._only = None
        self._bound_logged = False
        if self._reads_drawn_numbers:
            logger.info(
                "The graph reads random numbers it draws on the host, which a TorchScript trace would keep: "
                "it runs untraced"
            )

    def _key(self, args):
        key = _signature_key(args)
        if not self._value_inputs:
            return key
        values = []
        for i in self._value_inputs:
            value = _value_key(args[i]) if i < len(args) else None
            if value is None:
                return None
            values.append(value)
        return (key, tuple(values))

    def __call__(self, *args):
        traced = self._only
        if traced is not None:
            return traced(*args)
        if self._reads_drawn_numbers:
            return self._gm(*args)
        key = self._key(args) if self._per_signature else ()
        if key is None:
            # No key stands for this call's data: run the graph as it is.
            return self._gm(*args)
        traced = self._traced.get(key)
        if traced is not None:
            return traced(*args)
        from quorlin.utils.inductor_utils import no_dispatch_modes

        # The call that traces runs outside dispatch modes, as its trace does
        # (see no_dispatch_modes): TorchScript code fails under aot_autograd's.
        with no_dispatch_modes():
            traced = self._traced_for(key, args)
            if traced is not None:
                return traced(*args)
        return self._gm(*args)

    def _traced_for(self, key, args):
        """The trace for ``key``, made now if need be; None when no more
        traces are kept."""
        with self._lock:
            traced = self._traced.get(key)
            if traced is None:
                if len(self._traced) >= self.max_traces:
                    if not self._bound_logged:
                        self._bound_logged = True
                        logger.info(
                            f"{len(self._traced)} TorchScript traces of the graph are kept, one per input "
                            "signature or value read on the host; calls of further ones run untraced"
                        )
                    return None
                traced = self._traced[key] = self._trace(list(args))
                if not self._per_signature:
                    self._only = traced
        return traced

    def _trace(self, example_inputs):
        with warnings.catch_warnings():
            if self._ignore_warnings:
                warnings.simplefilter("ignore")
            return _jit_trace(self._gm, example_inputs, *self._options)


def compile_fx(
    gm: "torch.fx.GraphModule",
    example_inputs: "List[torch.Tensor]",
    mode: "Optional[str]" = None,
    options: "Optional[Dict[str, Any]]" = None,
    _need_tracing: "bool" = True,
):
    """Compiles ``gm`` for ``example_inputs``; the ``torch.compile`` backend entry.

    ``mode`` names a compile mode and ``options`` holds configuration keys
    (see :mod:`quorlin.graph_compiler.config`) for this request only.

    Called directly, it accepts real example inputs, as TorchInductor's own
    ``compile_fx`` does: for a graph that holds tensors (parameters, buffers
    or constants) they are turned into fake tensors first, as TorchDynamo
    would hand them over, and the graph is traced with the module's
    parameters and buffers as inputs: the compiled graph reads them in place
    and writes back what it changes in them.  Outputs that are not a flat
    tuple come back in their own structure.
    """
    _check_type("example_inputs", example_inputs, list)
    _check_type("mode", mode, str, optional=True)
    _check_type("options", options, dict, optional=True)

    plain = _without_pytree_codegen(gm)
    if plain is not None:
        # A torch._dynamo.export graph: compiled on flat inputs and outputs,
        # called with the exported function's arguments, and returning its
        # output structure, as TorchInductor's own compile_fx does.
        gm, codegen = plain
        compiled_fn = compile_fx(gm, list(codegen.process_inputs(*example_inputs)), mode, options, _need_tracing)

        def compiled_with_pytrees(*args):
            return codegen.process_outputs(compiled_fn(*codegen.process_inputs(*args)))

        return compiled_with_pytrees

    tupled = _with_tuple_output(gm)
    if tupled is not None:
        # A graph traced by hand may return one value or a nested structure;
        # the pipeline returns a flat tuple of the outputs, as TorchDynamo's
        # graphs return (and as tracing for gradients requires).
        gm, rebuild = tupled
        compiled_fn = compile_fx(gm, example_inputs, mode, options, _need_tracing)

        def compiled_with_own_output(*args):
            return rebuild(compiled_fn(*args))

        return compiled_with_own_output

    lifts_tensors = False
    if detect_fake_mode(example_inputs) is None:
        from quorlin.utils import inductor_utils

        if inductor_utils.holds_real_tensors(gm):
            example_inputs = inductor_utils.fake_example_inputs(example_inputs)
            lifts_tensors = True

    config_patches = {}
    from quorlin.graph_compiler import apply_mode, apply_options

    apply_mode(config_patches, mode, model=gm)
    apply_options(config_patches, options)
    logger.debug("Calling compile_fx_inner with config_patches: " + pprint.pformat(config_patches))
    token = _module_tensors_as_inputs.set(lifts_tensors)
    try:
        return compile_fx_inner(gm, example_inputs, config_patches=config_patches, need_tracing=_need_tracing)
    finally:
        _module_tensors_as_inputs.reset(token)


# TorchInductor options already reported as dropped (a misspelt name, or one
# this release does not have): each is reported once at warning level.
_dropped_inductor_options = set()
_dropped_inductor_options_lock = threading.Lock()


def _log_dropped_inductor_option(key):
    message = "Drop unsupported inductor option: " + str(key)
    with _dropped_inductor_options_lock:
        first = key not in _dropped_inductor_options
        if first:
            _dropped_inductor_options.add(key)
    if first:
        logger.warning(message + " (TorchInductor has no such option; it is ignored)")
    else:
        logger.debug(message)


def compile_fx_inner(
    gm: "torch.fx.GraphModule",
    example_inputs: "List[torch.Tensor]",
    config_patches: "Optional[Dict[str, Any]]" = None,
    need_tracing: "bool" = True,
):
    """Compiles ``gm`` under ``config_patches`` and the configured overrides."""
    _check_type("example_inputs", example_inputs, list)
    _check_type("config_patches", config_patches, dict, optional=True)

    if config_patches:
        with fx_config.patch(config_patches):
            return compile_fx_inner(gm, example_inputs, need_tracing=need_tracing)

    devices = get_devices_from_graph_module(gm, example_inputs)
    # The result is handed to quorlin's CUDA-graph capture (below).
    capture_graphs = fx_config.cudagraphs and "cuda" in devices and not _needs_autograd(example_inputs)

    if fx_config.inductor.disable:
        inductor_patch = contextlib.nullcontext()
        inductor_options = None
    else:
        from torch._inductor import config as inductor_config

        from quorlin.utils.inductor_utils import get_inductor_config_dict

        inductor_options = fx_config.inductor.options or {}
        if fx_config.inductor.mode is not None:
            from quorlin.graph_compiler import apply_options
            from quorlin.utils.inductor_utils import list_inductor_mode_options

            # Never change the configured dict: the mode's options go into a copy.
            inductor_options = inductor_options.copy()
            apply_options(
                inductor_options,
                list_inductor_mode_options(fx_config.inductor.mode, fx_config.inductor.dynamic),
            )
        current_inductor_options = get_inductor_config_dict()
        new_inductor_options = {}
        for key, value in inductor_options.items():
            if key in current_inductor_options:
                new_inductor_options[key] = value
            else:
                _log_dropped_inductor_option(key)
        if capture_graphs and new_inductor_options.get("triton.cudagraphs", inductor_config.triton.cudagraphs):
            # TorchInductor's own capture would synchronise inside quorlin's,
            # which then fails for every input signature.
            logger.debug("TorchInductor option `triton.cudagraphs` turned off: quorlin captures CUDA graphs itself")
            new_inductor_options["triton.cudagraphs"] = False
        inductor_patch = inductor_config.patch(new_inductor_options)

    need_reset_async_compile_process_pool = False
    try:
        with inductor_patch, warnings.catch_warnings():
            if fx_config.ignore_warnings:
                warnings.simplefilter("ignore")

            if not fx_config.inductor.disable:
                from torch._inductor import config as inductor_config

                # TorchInductor's CUDA graphs only concern graphs that use CUDA.
                if inductor_config.triton.cudagraphs and "cuda" in devices:
                    logger.warning(_CUDAGRAPHS_WARNING)
                # Compile workers keep the configuration they started with;
                # a changed block size needs fresh workers.
                if inductor_config.compile_threads > 1 and inductor_options.get("triton.max_block") is not None:
                    need_reset_async_compile_process_pool = True
                    from quorlin.utils.inductor_utils import reset_async_compile_process_pool

                    reset_async_compile_process_pool()

            overrides = save_overrides()
            compiled_fn = with_override_torch_env(overrides)(fx_compile)(
                gm, example_inputs, devices=devices, need_tracing=need_tracing
            )
            compiled_fn = _run_under_overrides(compiled_fn, overrides)

            if fx_config.cudagraphs and "cuda" in devices:
                if not capture_graphs:
                    # A captured graph replays kernels only: the autograd graph
                    # that a training call builds would be lost.
                    logger.info(
                        "Not capturing CUDA graphs: the compiled graph records gradients "
                        "(grad mode is enabled and an input requires grad), which CUDA graph "
                        "replay does not keep"
                    )
                else:
                    from quorlin.cuda.graphs import make_dynamic_graphed_callable

                    os.environ["DISABLE_CUPTI_LAZY_REINIT"] = "1"
                    os.environ["TEARDOWN_CUPTI"] = "0"
                    if fx_config.jit.disable:
                        warmups = 1
                    elif torch._C._get_graph_executor_optimize():
                        warmups = 2
                    else:
                        warmups = 1
                    compiled_fn = make_dynamic_graphed_callable(ModuleToBeGraphed(compiled_fn, gm), warmups=warmups)
            return compiled_fn
    finally:
        if need_reset_async_compile_process_pool:
            from quorlin.utils.inductor_utils import reset_async_compile_process_pool

            reset_async_compile_process_pool()


class ModuleToBeGraphed(torch.nn.Module):
    """Carries a compiled callable into CUDA-graph capture.

    ``deps`` keeps the graph module the callable came from alive (and lists
    its parameters and buffers as the wrapper's own).
    """

    def __init__(self, compiled_fn: "Callable", deps=None):
        super().__init__()
        self.compiled_fn = compiled_fn
        self.deps = deps

    def forward(self, *args):
        return self.compiled_fn(*args)


def _apply_backend_passes(gm, example_inputs, devices):
    """Runs the passes of every backend in ``BACKENDS`` whose device list
    meets ``devices`` (computed from ``gm`` when None) on an ATen-level
    graph, recompiles it once and returns it."""
    if fx_config.dump_graph:
        print("fx_compile called with FX module:")
        gm.print_readable()

    if devices is None:
        devices = get_devices_from_graph_module(gm, example_inputs)
    logger.debug("Graph module has following backend devices: " + str(devices))

    for backend, backend_devices in BACKENDS.items():
        if backend_devices is not None and not (set(backend_devices) & set(devices)):
            continue
        logger.debug("Applying fx passes for backend " + backend)
        backend_module = importlib.import_module("quorlin.backends." + backend)
        gm = backend_module.apply_fx_passes(gm, example_inputs)

    gm.recompile()
    if fx_config.dump_graph:
        print("fx_compile finished with FX module:")
        gm.print_readable()
    return gm


def _check_one_post_compiler():
    if [not fx_config.inductor.disable, not fx_config.jit.disable].count(True) > 1:
        raise AssertionError("Only one of inductor and jit can be enabled at the same time")


def _inductor_decompositions():
    """TorchInductor's decomposition table updated with quorlin's."""
    from quorlin.utils import inductor_utils

    decompositions = inductor_utils.inductor_decomposition_table()
    decompositions.update(select_decomp_table())
    return decompositions


class _InductorInnerCompile:
    """The ``inner_compile`` of TorchInductor's ``compile_fx`` on the
    TorchInductor route (see _compile_with_inductor): for each graph that
    TorchInductor's ``aot_autograd`` run makes, the backend passes, then
    TorchInductor's ``compile_fx_inner``.

    The forward (or inference) graph is compiled within the compile
    request.  The backward graph is compiled when aot_autograd asks for it,
    lazily at the first backward call as with stock ``torch.compile``,
    under the request's state, captured when the request traced the graph,
    and its result runs under the request's overrides, as the forward
    does.  TorchInductor compiles it under TorchDynamo's compile lock,
    which its compile requests hold, so that no two of them change that
    process-wide state at once; it is taken here too, in case that moves.
    """

    def __init__(self, custom_passes=True):
        self.scope = _RequestScope()
        # False with custom passes disabled: TorchInductor's own compile,
        # only within the request's state.
        self.custom_passes = custom_passes

    def __call__(self, gm, example_inputs, **kwargs):
        from quorlin.utils import inductor_utils

        backward = inductor_utils.is_backward_inner_compile(kwargs)
        with contextlib.ExitStack() as scope:
            if backward:
                scope.enter_context(inductor_utils.dynamo_compile_lock())
                scope.enter_context(self.scope.enter())
            if self.custom_passes:
                gm = _apply_backend_passes(gm, list(example_inputs), None)
            _check_one_post_compiler()
            if self.custom_passes:
                kwargs = inductor_utils.with_decompositions_getter(kwargs, _inductor_decompositions)
            with _inductor_codegen_scope():
                compiled = inductor_utils.inductor_compile_fx_inner(gm, example_inputs, **kwargs)
        if backward:
            compiled = with_override_torch_env(self.scope.overrides)(compiled)
            compiled._boxed_call = True
        return compiled


@contextlib.contextmanager
def _inductor_codegen_scope():
    """Where TorchInductor generates code for quorlin: with quorlin's
    lowerings registered, their settings and code part of every cache key
    (so that a cached graph lowered otherwise is not served), and inside
    the fast-math patch when it is configured."""
    from quorlin.utils import inductor_utils
    from quorlin.inductor import kernels as inductor_kernels  # registers lowerings
    from quorlin.inductor.codegen.triton import patch_fast_math_triton_overrides

    with (
        inductor_utils.extra_cache_key(inductor_kernels.lowering_cache_key()),
        patch_fast_math_triton_overrides(enabled=fx_config.triton.enable_fast_math),
    ):
        yield


def _compile_with_inductor(gm, example_inputs, custom_passes=True):
    """Traces ``gm`` once, as stock ``torch.compile`` does, and compiles it
    with TorchInductor.

    TorchInductor's ``compile_fx`` runs ``aot_autograd`` with its own
    decomposition table, updated with quorlin's, and its partitioner; every
    graph it makes goes through the backend passes before TorchInductor
    generates code for it (see _InductorInnerCompile).  Tracing the graph
    here first and handing the ATen graph to TorchInductor would trace it a
    second time with another table, and the two traces disagree (memory
    layouts of saved activations and outputs, views after decompositions,
    Python scalars that the second trace specialises).  Without
    ``custom_passes``, TorchInductor's own decompositions and no backend
    passes.
    """
    logger.debug("Tracing with TorchInductor's compile_fx and post compiling every graph with TorchInductor")
    from quorlin.utils import inductor_utils

    compiled_fn = inductor_utils.compile_fx_with_inductor(
        gm,
        example_inputs,
        decompositions=_inductor_decompositions() if custom_passes else None,
        inner_compile=_InductorInnerCompile(custom_passes),
    )
    # The callable takes spread arguments but carries the boxed-call flag
    # of what it wraps.
    return inductor_utils.as_plain_callable(compiled_fn)


def _compile_without_custom_passes_for_gradients(gm, example_inputs):
    """Compiles ``gm``, which needs gradients, with custom passes disabled.

    The post-compiler alone would leave the backward outside the request:
    TorchInductor's own ``compile_fx`` compiles it at the first backward
    call under whatever state is then in force, and the autograd graph of
    an untraced or TorchScript graph runs under none.  So the graph is
    traced as on the other routes, TorchInductor's with its own
    decompositions and no backend passes, and each graph made is
    post-compiled alone, the backward under the request's state and run
    under its overrides.
    """
    if not fx_config.inductor.disable:
        return _compile_with_inductor(gm, example_inputs, custom_passes=False)
    logger.debug("Custom passes disabled: tracing with aot_autograd for the backward graph")
    return _compile_with_aot_autograd(gm, example_inputs)


def fx_compile(
    gm: "torch.fx.GraphModule",
    example_inputs: "List[torch.Tensor]",
    need_tracing: "bool" = True,
    devices=None,
):
    """Traces ``gm`` to ATen level, runs the graph passes and post-compiles it.

    With ``need_tracing`` false, ``gm`` is already an ATen-level graph (as
    ``aot_autograd`` hands it back) and only the backend passes and the
    post-compilation run.  ``devices`` are the graph's device types; they are
    computed from the traced graph when None.
    """
    _check_type("example_inputs", example_inputs, list)

    # Whether the graph was traced here under autocast (see _without_autocast).
    casts_traced = False
    if fx_config.disable_custom_passes:
        logger.debug("Skipping custom passes")
        if need_tracing and _needs_autograd(example_inputs):
            return _compile_without_custom_passes_for_gradients(gm, example_inputs)
    else:
        if need_tracing:
            if fx_config.dump_graph:
                print("fx_compile called before tracing FX module:")
                gm.print_readable()
            logger.debug("Applying pre trace fx passes")
            gm = pre_trace_fx_passes.apply_fx_passes(gm, example_inputs)

            if not fx_config.inductor.disable:
                return _compile_with_inductor(gm, example_inputs)

            if _needs_autograd(example_inputs):
                logger.debug("Grad mode is enabled, using aot_autograd")
                return _compile_with_aot_autograd(gm, example_inputs)
            if _module_tensors_as_inputs.get():
                logger.debug("The graph module holds real tensors, using aot_autograd")
                return _compile_with_aot_autograd(gm, example_inputs)

            logger.debug("Grad mode is disabled, using aot_export_joint_simple")
            fake_mode = detect_fake_mode(example_inputs)
            if fake_mode is None:
                patch_allow_non_fake_inputs = contextlib.nullcontext()
            else:
                patch_allow_non_fake_inputs = unittest.mock.patch.object(fake_mode, "allow_non_fake_inputs", True)
            use_make_fx = False
            pre_dispatch = False
            from quorlin.utils.inductor_utils import autocast_enabled, get_aot_export_function

            _aot_export_function = get_aot_export_function()
            if fx_config.pre_dispatch:
                if _autocast_in_force(gm, example_inputs):
                    logger.debug("Autocast is enabled, tracing without pre_dispatch, which would drop its casts")
                else:
                    use_make_fx = "pre_dispatch" not in inspect.signature(_aot_export_function).parameters
                    pre_dispatch = True

            def trace_by_make_fx():
                """Traces an interpreter run of ``gm`` with ``make_fx`` in fake mode."""
                if not getattr(fake_mode, "static_shapes", True):
                    raise AssertionError(
                        "static_shapes must be True for make_fx. If you are compiling a model, "
                        "please set dynamic=False."
                    )
                if fake_mode is None or not hasattr(fake_mode, "static_shapes"):
                    patch_static_shapes = contextlib.nullcontext()
                else:
                    patch_static_shapes = unittest.mock.patch.object(fake_mode, "static_shapes", True)

                from torch.fx.experimental.proxy_tensor import make_fx

                def runnable_gm(*args):
                    return torch.fx.Interpreter(gm).run(*args)

                with patch_allow_non_fake_inputs, patch_static_shapes:
                    return make_fx(
                        runnable_gm,
                        decomposition_table=select_decomp_table(),
                        tracing_mode="fake",
                        _allow_non_fake_inputs=True,
                        pre_dispatch=pre_dispatch,
                    )(*example_inputs)

            def trace_by_aot_export():
                """Exports ``gm`` as an inference graph (no joint backward)."""
                python_dispatcher_mode = contextlib.nullcontext()
                pre_dispatch_mode = contextlib.nullcontext()
                if pre_dispatch:
                    python_dispatcher_mode = enable_python_dispatcher()
                    pre_dispatch_mode = enable_pre_dispatch()

                def _aot_export_function_(*args, **kwargs):
                    kwargs["pre_dispatch"] = bool(pre_dispatch)
                    return _aot_export_function(*args, **kwargs)

                def aot_export_joint_simple(
                    func: Callable, args, *, trace_joint: bool, decompositions: Optional[Dict] = None
                ) -> torch.fx.GraphModule:
                    ctx = contextlib.nullcontext if trace_joint else torch.no_grad
                    with ctx():
                        fx_g, metadata, in_spec, out_spec = _aot_export_function_(
                            func, args, decompositions=decompositions
                        )
                    # The exported graph would return mutated inputs as extra
                    # outputs instead of updating them (a BatchNorm in training
                    # mode under no_grad, an in-place op on an input): fail the
                    # export so that the fallbacks below trace the graph.
                    from quorlin.utils.inductor_utils import export_mutates_inputs

                    if export_mutates_inputs(metadata):
                        raise RuntimeError("aot_export_joint_simple does not support input mutations")
                    return fx_g

                with patch_allow_non_fake_inputs, python_dispatcher_mode, pre_dispatch_mode:
                    return aot_export_joint_simple(
                        gm, example_inputs, trace_joint=False, decompositions=select_decomp_table()
                    )

            # A trace that fails inside a functorch transform the graph
            # enters (torch.vmap) must not leave its level entered for the
            # fallback, nor for TorchDynamo's guards.
            from quorlin.utils.inductor_utils import functorch_levels_kept

            if use_make_fx:
                logger.warning(
                    "The version of PyTorch does not support calling aot export with pre_dispatch=True, "
                    "use make_fx instead. Consider upgrading to PyTorch 2.3.0 or later."
                )
                with functorch_levels_kept():
                    gm = trace_by_make_fx()
            else:
                try:
                    with functorch_levels_kept():
                        gm = trace_by_aot_export()
                except RuntimeError as e:
                    if getattr(fake_mode, "static_shapes", True) and not _enters_functorch_transform(gm):
                        logger.warning("aot_export_joint_simple failed, falling back to make_fx: " + str(e))
                        with functorch_levels_kept():
                            gm = trace_by_make_fx()
                    else:
                        # Under torch.compile the fake mode never has static
                        # shapes; aot_autograd traces what the export cannot
                        # (input mutations among others), with or without
                        # pre-dispatch configured; so does it a graph that
                        # enters a functorch transform, on direct calls too.
                        # An ordinary route there (input mutations, BatchNorm
                        # calibration): no warning.
                        logger.info("aot_export_joint_simple failed, falling back to aot_autograd: " + str(e))
                        return _compile_with_aot_autograd(gm, example_inputs)
            casts_traced = autocast_enabled()

        gm = _apply_backend_passes(gm, example_inputs, devices)

    if not casts_traced:
        return _post_compile(gm, example_inputs)
    from quorlin.utils.inductor_utils import autocast_disabled

    with autocast_disabled():
        return _without_autocast(_post_compile(gm, example_inputs))


def _post_compile(gm, example_inputs):
    """Post-compiles the graph module with TorchInductor, TorchScript or neither."""
    _check_one_post_compiler()

    if not fx_config.inductor.disable:
        logger.debug("Post compiling the fx module with TorchInductor")
        from quorlin.utils import inductor_utils

        _TorchCompileInductorWrapper = inductor_utils.get_inductor_compile_wrapper()
        from quorlin.inductor import kernels as inductor_kernels  # registers lowerings
        from quorlin.inductor.codegen.triton import patch_fast_math_triton_overrides

        # The lowerings' settings and code are part of every cache key of
        # this compile, so that a cached graph lowered otherwise is not served.
        with (
            inductor_utils.extra_cache_key(inductor_kernels.lowering_cache_key()),
            patch_fast_math_triton_overrides(enabled=fx_config.triton.enable_fast_math),
        ):
            compiled_fn = _TorchCompileInductorWrapper(mode=None, options=None, dynamic=fx_config.inductor.dynamic)(
                gm, example_inputs
            )
        # The callable takes spread arguments but carries the boxed-call flag
        # of what it wraps.
        return inductor_utils.as_plain_callable(compiled_fn)

    if not fx_config.jit.disable:
        logger.debug("Post compiling the fx module with PyTorch JIT")
        options = (fx_config.jit.check_trace, fx_config.jit.strict, fx_config.jit.freezing)
        if _traces_at_call_time(example_inputs) or any(_data_read_on_host(gm)):
            # (A trace made now, of real example inputs or random numbers
            # that the graph reads on the host, would keep their values for
            # every call.)
            per_signature = any(_is_symbolic(x) for x in example_inputs)
            compiled_fn = _TraceAtCallTime(gm, *options, per_signature=per_signature)
        else:
            compiled_fn = _jit_trace(gm, example_inputs, *options)

        def disable_optimized_execution(fn):
            def wrapper(*args, **kwargs):
                with torch.jit.optimized_execution(False):
                    return fn(*args, **kwargs)

            return wrapper

        if fx_config.jit.disable_optimized_execution:
            compiled_fn = disable_optimized_execution(compiled_fn)
        return compiled_fn

    return gm
