"""CUDA-graph capture and replay of callables.

A graphed callable replays one captured ``torch.cuda.CUDAGraph``: each call
copies its arguments into static input buffers, replays the graph, copies
back the inputs that the graph changes in place and returns fresh copies of
the static outputs.  Parameters, and tensors that Dynamo marks as static
(module buffers), are not copied: the graph uses them in place.  Everything
captured on one CUDA device shares one ``GraphExecutionEnv`` (memory pool,
capture stream and lock).

Locks, always taken in this order and never re-entrantly:

1. a dynamic graphed callable's own lock (its miss path only);
2. ``per_device_execution_envs_lock`` (lookup or creation of an environment);
3. ``graph_capture_lock``, process-wide: environment creation, and each
   build of a graphed callable from its warm-ups to the end of its capture;
4. the environment's ``lock``: each build from its warm-ups to its capture
   (warm-ups run eager library calls on the capture stream, whose cuBLAS
   workspace the environment's graphs use, and a build puts back buffers
   and random states that replays read), and every replay with its input
   and output copies.

Replays repeat the kernels of one device: a callable whose FX graph has a
node on the CPU or on several devices, and calls that hold CPU tensors
beside CUDA ones or tensors on several devices, run uncaptured.

Captures run in the thread-local capture error mode, so other threads may
allocate and run eager work meanwhile; the process-wide lock keeps this
module's own synchronisations and captures from overlapping another thread's
capture.  A graphed callable called on a thread that is building one (warm-up
or capture) raises ``RuntimeError``: nesting is not supported.  A call on
another thread stops waiting for a build, since the build may be waiting for
it (a callable that hands work to a worker thread), once the build's capture
has kept it waiting ``build_wait_timeout`` seconds: a replay or a dynamic
graphed callable then runs uncaptured, and a build or an environment's
creation raises ``RuntimeError``.  Warm-ups can take long (a first call that
compiles): a replay or a dynamic graphed callable waits for them at most as
long, then runs uncaptured; a build waits for them without bound.  A build
whose capture such a call gave up on fails: the capture may use the result of
work its graph does not hold.  Whether it did cannot be known (work may be
handed over through any queue, future or event), and the call may well belong
to another model that merely replayed meanwhile, so a dynamic graphed callable
captures that key again at the next call with it, which calls on other
threads wait for as long as the spoiled capture took and
``build_wait_timeout`` more, up to ``max_spoiled_captures`` captures of the
key; then the key runs uncaptured for good.
"""

import collections
import contextlib
import dataclasses
import functools
import inspect
import operator
import threading
import time
import traceback
import warnings
import weakref

import torch
import torch.utils._pytree

from quorlin.utils.copy import (
    _IMMUTABLE_LEAF_TYPES,
    can_be_perfectly_copied,
    expanded_dims,
    tree_copy,
    tree_copy_,
    tree_empty_strided_like,
    tree_shadow_copy,
)
from quorlin.utils.arg_keys import arg_key, exact_scalar
from quorlin.utils.auto_compiler import CompilingFlag
from quorlin.utils.devices import cudagraph_skip_reason
from quorlin.utils.logging import logger

# Device index -> that device's GraphExecutionEnv, created on first use and
# kept for the life of the process.  Guarded by per_device_execution_envs_lock.
per_device_execution_envs = {}
per_device_execution_envs_lock = threading.Lock()

# Held while an environment makes its first capture and while a graphed
# callable is built (warm-ups, synchronisations, captures): a device
# synchronisation or a second capture anywhere in the process would spoil a
# capture in progress.
graph_capture_lock = threading.Lock()

# Most graphs a dynamic graphed callable keeps; the least recently used one
# goes (and its memory returns to the device's graph pool) when a new key
# would exceed it.  Read on every miss.
max_cached_graphs = 64

# Longest wait, in seconds, of a call on one thread for the capture of a
# build on another (which runs the callable being built: it may be waiting
# for this very call), and of a replay or dynamic call for its warm-ups.
# Read at each wait.
build_wait_timeout = 2.0

# Most captures of one key of a dynamic graphed callable that calls on other
# threads may spoil (see _CaptureSpoiled) before the key runs uncaptured for
# good: a capture that waits for such a call is spoiled every time, while one
# that another model's call merely came during is made again, and calls on
# other threads wait for the new capture as long as the spoiled one took and
# build_wait_timeout more.  Read at each spoiled capture.
max_spoiled_captures = 2

_CAPTURE_ERROR_MODE = "thread_local"

# Per thread: whether a graphed callable is being built on it.
_build_state = threading.local()


class _Build:
    """The build in progress in the process (graph_capture_lock lets one run
    at a time): its thread; when its callable's capture started (None
    outside the capture) and how long it took (``capture_seconds``); how
    long calls on other threads wait for the capture before giving up
    (``capture_patience``, or ``build_wait_timeout`` if longer); whether a
    call on another thread gave up waiting for it during the capture
    (``spoiled``) or at all (``run_beside``).  ``capture_started``, ``spoiled`` and
    ``run_beside`` change under ``lock``."""

    def __init__(self, capture_patience=0.0):
        self.thread = threading.get_ident()
        self.capture_started = None
        self.capture_seconds = None
        self.capture_patience = capture_patience
        self.spoiled = False
        self.run_beside = False
        self.lock = threading.Lock()


_active_build = None

# How often a wait for a lock checks whether a build on another thread keeps it.
_WAIT_POLL = 0.05


class _BuildBusy(RuntimeError):
    """A call gave up waiting for a build on another thread: it runs
    uncaptured, or, if it cannot, raises this (``thread``: where)."""

    def __init__(self, what, waited):
        self.thread = threading.get_ident()
        self.waited = waited
        super().__init__(
            f"{what} waited {round(waited, 3)} s for a CUDA graph capture on another thread, which may be "
            "waiting for this thread; it does not wait longer (build outside that callable, or raise "
            "quorlin.cuda.graphs.build_wait_timeout)"
        )


class _CaptureSpoiled(RuntimeError):
    """A call on another thread gave up waiting for a capture and ran
    uncaptured during it: the captured callable may use that call's results,
    which replays of the graph would not compute.  ``capture_seconds``: how
    long the capture took."""

    def __init__(self, message, capture_seconds):
        self.capture_seconds = capture_seconds
        super().__init__(message)


def _gives_up(build, start, may_run_uncaptured):
    """Whether a thread that has waited since ``start`` for a lock while
    ``build`` runs on another thread stops waiting: None if not, else the
    wait in seconds it has reached (counted from the start of the capture
    when that came later).  A capture (which only records work) that
    has kept it waiting ``build_wait_timeout`` seconds, or the build's
    ``capture_patience`` if longer, may be waiting for it, and so may
    warm-ups (which can take long, as a first call that compiles does) that
    have kept it waiting ``build_wait_timeout`` seconds, but only a call
    that can run uncaptured instead gives up on those.  A call that runs
    uncaptured during the capture spoils it: its work is not in the graph,
    though the captured callable may use its results."""
    with build.lock:
        capture_started = build.capture_started
        bound = build_wait_timeout
        if capture_started is None:
            if not may_run_uncaptured:
                return None
        else:
            start = max(start, capture_started)
            bound = max(bound, build.capture_patience)
        if time.monotonic() - start < bound:
            return None
        if may_run_uncaptured:
            build.run_beside = True
            if capture_started is not None:
                build.spoiled = True
        return bound


def _acquire(lock, may_run_uncaptured):
    """Takes ``lock`` and returns None, or returns without it when a build
    on another thread has kept this thread waiting too long, giving the
    wait it reached (see :func:`_gives_up`); while no build
    runs on another thread, the wait has no bound.  Objects without
    ``acquire`` are entered as they are."""
    acquire = getattr(lock, "acquire", None)
    if acquire is None:
        lock.__enter__()
        return None
    if acquire(False):
        return None
    start = time.monotonic()
    while True:
        if acquire(True, _WAIT_POLL):
            return None
        build = _active_build
        if build is not None and build.thread != threading.get_ident():
            waited = _gives_up(build, start, may_run_uncaptured)
            if waited is not None:
                return waited


def _release(lock):
    release = getattr(lock, "release", None)
    if release is None:
        lock.__exit__(None, None, None)
    else:
        release()


@contextlib.contextmanager
def _held(lock, what, may_run_uncaptured=None):
    """Holds ``lock``; raises :class:`_BuildBusy` (naming ``what``) instead of
    waiting longer for a build on another thread.  Unless told, the caller
    can run uncaptured instead only within a dynamic graphed callable's
    miss (:func:`_may_run_uncaptured`)."""
    if may_run_uncaptured is None:
        may_run_uncaptured = getattr(_build_state, "may_run_uncaptured", False)
    waited = _acquire(lock, may_run_uncaptured)
    if waited is not None:
        raise _BuildBusy(what, waited)
    try:
        yield
    finally:
        _release(lock)


def _owning_module(func):
    """The module that ``func`` is, or whose bound method it is; else None."""
    if isinstance(func, torch.nn.Module):
        return func
    owner = getattr(func, "__self__", None)
    return owner if isinstance(owner, torch.nn.Module) else None


def _training_flag(func):
    module = _owning_module(func)
    return getattr(module, "training", False) if module is not None else False


def _callable_name(func):
    if hasattr(func, "__name__"):
        return str(func.__name__)
    return type(func).__name__


def _wrap_like(wrapper, func):
    """Copies ``func``'s metadata (of ``forward`` for a module) and ``__self__`` onto ``wrapper``."""
    is_module = isinstance(func, torch.nn.Module)
    wrapper = functools.wraps(func.forward if is_module else func)(wrapper)
    if is_module:
        wrapper.__self__ = func
    elif hasattr(func, "__self__"):
        wrapper.__self__ = func.__self__
    return wrapper


# --------------------------------------------------------------------------
# What a capture bakes in besides the signature of its arguments


def _is_parameter(t):
    # isinstance(t, Parameter) runs a Python-level check for every plain
    # tensor, and this runs for every argument of every call.
    return type(t) is torch.nn.Parameter or (type(t) is not torch.Tensor and isinstance(t, torch.nn.Parameter))


def _is_used_in_place(t):
    """Parameters, and tensors that Dynamo marks as static (module buffers),
    are used in place by the graph instead of being copied on every call."""
    return _is_parameter(t) or getattr(t, "_dynamo_static_input_type", None) is not None


def _autocast_state():
    return tuple(
        (torch.is_autocast_enabled(device_type), torch.get_autocast_dtype(device_type))
        for device_type in ("cuda", "cpu")
    )


def _mode_state():
    """The calling thread's modes that change what a capture records: grad
    mode (autograd bookkeeping), inference mode (the kind of tensors made)
    and autocast (which kernels run, in which precision)."""
    return (torch.is_grad_enabled(), torch.is_inference_mode_enabled(), _autocast_state())


# Exact types of leaves that hold no tensor and no generator.
_IMMUTABLE_LEAVES = frozenset(_IMMUTABLE_LEAF_TYPES)


def _add_identities(tree, out, grads, copied):
    """Appends, in order, the identity and address of every tensor nested in
    ``tree`` that is used in place, and the identity of every generator: the
    graph reads that very memory and advances that very generator; and, for
    each other tensor that is expanded (its static buffer is too, and takes
    only tensors expanded the same way), its position among them and its
    expanded dimensions.  With a list as ``grads`` (grad mode on), appends
    to it whether each other tensor requires grad.  ``copied`` counts the
    other tensors.  (Runs for every argument of every call: plain tensors,
    parameters and immutable values take the short way.)"""
    for x in _tree_children(tree) or ():
        cls = type(x)
        if cls is torch.Tensor or cls is torch.nn.Parameter or isinstance(x, torch.Tensor):
            if cls is torch.nn.Parameter or _is_used_in_place(x):
                out.append(id(x))
                out.append(x.data_ptr())
                continue
            if grads is not None:
                grads.append(x.requires_grad)
            expanded = expanded_dims(x)
            if expanded:
                out.append(("expanded", copied[0], expanded))
            copied[0] += 1
        elif cls in _IMMUTABLE_LEAVES:
            continue  # holds no tensor and no generator
        elif isinstance(x, torch.Generator):
            out.append(("generator", id(x)))
        else:
            _add_identities(x, out, grads, copied)


def _add_module_addresses(module, out):
    # The module's own dicts rather than parameters()/buffers(): this runs on
    # every call and is a few times faster.
    for t in module._parameters.values():
        if t is not None:
            out.append(t.data_ptr())
    for t in module._buffers.values():
        if t is not None:
            out.append(t.data_ptr())
    for child in module._modules.values():
        if child is not None:
            _add_module_addresses(child, out)


def _call_key(func, args, kwargs):
    """What a graph captured for this call depends on beyond the signature
    that ``hash_arg`` gives: the calling thread's modes, the tensors used in
    place and the generators (by identity), which inputs are expanded, and
    the memory of ``func``'s
    parameters and buffers (replaced by assigning ``.data`` or a new tensor,
    they would leave the graph reading the old memory)."""
    modes = _mode_state()
    identities = []
    # Under grad mode, which inputs require grad: a graph is captured only
    # for calls whose copied inputs do not (a replay keeps no autograd history).
    grads = [] if modes[0] else None
    copied = [0]
    _add_identities(args, identities, grads, copied)
    if kwargs:
        _add_identities([kwargs[name] for name in sorted(kwargs)], identities, grads, copied)
    addresses = []
    module = _owning_module(func)
    if module is not None:
        _add_module_addresses(module, addresses)
    return (modes, tuple(identities), tuple(addresses), tuple(grads or ()))


def _capture_state(func, args, kwargs):
    """What a capture of ``func`` for this call bakes in besides the
    arguments' signature: the training flag of its module and
    :func:`_call_key`."""
    return (_training_flag(func), _call_key(func, args, kwargs))


def _is_cpu_scalar(t):
    return t.device.type == "cpu" and t.numel() == 1


def _module_bindings(func):
    """(dict, name, tensor) for every parameter and buffer of ``func``'s
    module and its submodules, as bound now."""
    module = _owning_module(func)
    if module is None:
        return []
    return [
        (owner, name, tensor)
        for submodule in module.modules()
        for owner in (submodule._parameters, submodule._buffers)
        for name, tensor in owner.items()
    ]


def _is_copied_and_requires_grad(t):
    return t.requires_grad and not _is_used_in_place(t)


def _generators(tree):
    if isinstance(tree, torch.Generator):
        return [tree]
    found = []
    for child in _tree_children(tree) or ():
        found.extend(g for g in _generators(child) if all(g is not f for f in found))
    return found


# --------------------------------------------------------------------------
# What the FX graph behind a callable tells about capturing it


def _graph_module_of(func):
    """The FX graph that ``func`` runs, called with its placeholders in
    order: ``func`` itself, or the graph module that a compiled callable's
    carrier module keeps as ``deps`` (the compile driver's wrapper)."""
    module = _owning_module(func)
    if isinstance(module, torch.fx.GraphModule):
        return module
    deps = getattr(module, "deps", None) if module is not None else None
    return deps if isinstance(deps, torch.fx.GraphModule) else None


# In-place operators on a tensor, as FX records them.
_IN_PLACE_OPERATORS = frozenset(
    (
        operator.setitem,
        operator.iadd,
        operator.isub,
        operator.imul,
        operator.itruediv,
        operator.ifloordiv,
        operator.imod,
        operator.ipow,
        operator.imatmul,
        operator.iand,
        operator.ior,
        operator.ixor,
        operator.ilshift,
        operator.irshift,
    )
)

# Methods and functions whose result may share memory with their first argument.
_VIEW_NAMES = frozenset(
    (
        "view", "view_as", "reshape", "reshape_as", "transpose", "transpose_", "t", "t_", "permute", "expand",
        "expand_as", "squeeze", "unsqueeze", "flatten", "unflatten", "narrow", "select", "unbind", "split",
        "split_with_sizes", "chunk", "tensor_split", "as_strided", "diagonal", "movedim", "moveaxis", "swapaxes",
        "swapdims", "unfold", "detach", "contiguous", "real", "imag", "view_as_real", "view_as_complex", "alias",
        "__getitem__", "getitem", "_unsafe_view", "slice", "squeeze_", "unsqueeze_",
    )
)


def _is_in_place_name(name):
    return name.endswith("_") and not name.startswith("_")


def _target_name(node):
    target = node.target
    if isinstance(target, str):
        return target
    if isinstance(target, (torch._ops.OpOverload, torch._ops.OpOverloadPacket)):
        return target.__name__.split(".")[0]
    return getattr(target, "__name__", "")


def _schema_args(node):
    """(schema argument, value) pairs of an ATen overload's call."""
    arguments = node.target._schema.arguments
    for i, argument in enumerate(arguments):
        if argument.kwarg_only or i >= len(node.args):
            if argument.name in node.kwargs:
                yield argument, node.kwargs[argument.name]
        else:
            yield argument, node.args[i]


def _written_values(node):
    """The argument values that ``node`` writes in place."""
    if node.op not in ("call_function", "call_method"):
        return []
    written = []
    target = node.target
    if isinstance(target, torch._ops.OpOverload):
        written.extend(
            value
            for argument, value in _schema_args(node)
            if argument.alias_info is not None and argument.alias_info.is_write
        )
    elif target in _IN_PLACE_OPERATORS or _is_in_place_name(_target_name(node)):
        written.extend(node.args[:1])
    if node.kwargs.get("inplace") is True:
        written.extend(node.args[:1])
    if "out" in node.kwargs and not isinstance(target, torch._ops.OpOverload):
        written.append(node.kwargs["out"])
    return torch.utils._pytree.tree_leaves(written)


def _aliases_first_argument(node):
    if node.op not in ("call_function", "call_method") or not node.args:
        return False
    target = node.target
    if isinstance(target, torch._ops.OpOverload):
        returns = target._schema.returns
        return any(r.alias_info is not None for r in returns)
    name = _target_name(node)
    return name in _VIEW_NAMES or _is_in_place_name(name) or target in _IN_PLACE_OPERATORS


def _node_tensor(node):
    value = node.meta["val"] if "val" in node.meta else node.meta.get("example_value")
    return value if isinstance(value, torch.Tensor) else None


def mutated_graph_inputs(gm):
    """Positions of the placeholders of ``gm`` whose memory the graph writes:
    in-place operations, ``copy_`` and ``out=`` arguments on an input or on
    a view of one.

    Two readings are joined.  The nodes themselves: views are followed
    through the storages of the tensors recorded on the nodes where tracing
    left them, and through view and in-place operations otherwise.  And,
    where the graph can run on fake tensors, the ATen operators it reaches:
    Python functions that write an argument (``relu(x, True)``, batch norm's
    running statistics in training, ``_foreach_*_``) show their writes only
    there."""
    return _mutated_by_nodes(gm) | _mutated_at_dispatch(gm)


def _mutated_by_nodes(gm):
    from quorlin.utils.inductor_utils import storage_identity

    def storage_of(node):
        value = _node_tensor(node)
        return storage_identity(value) if value is not None else None

    placeholders = [node for node in gm.graph.nodes if node.op == "placeholder"]
    by_storage = {}  # storage of an input's recorded tensor -> positions of the inputs on it
    for position, node in enumerate(placeholders):
        storage = storage_of(node)
        if storage is not None:
            by_storage.setdefault(storage, set()).add(position)
    roots = {}  # node -> positions of the inputs whose memory it may share
    for position, node in enumerate(placeholders):
        roots[node] = {position} | by_storage.get(storage_of(node), set())
    mutated = set()
    for node in gm.graph.nodes:
        if node.op == "placeholder":
            continue
        storage = storage_of(node)
        shared = set(by_storage.get(storage, ())) if storage is not None else set()
        if _aliases_first_argument(node) and isinstance(node.args[0], torch.fx.Node):
            shared |= roots.get(node.args[0], set())
        if node.op == "call_function" and node.target is operator.getitem and isinstance(node.args[0], torch.fx.Node):
            shared |= roots.get(node.args[0], set())
        roots[node] = shared
        for written in _written_values(node):
            if isinstance(written, torch.fx.Node):
                mutated |= roots.get(written, set())
    return frozenset(mutated)


# ATen operators that update arguments their schema does not mark as
# written: batch norm's running statistics, in training.
_UNDECLARED_WRITES = {
    name: ("running_mean", "running_var") for name in ("native_batch_norm", "cudnn_batch_norm", "miopen_batch_norm")
}


class _NotFake(Exception):
    """An operator of the fake run met a real tensor (a weight or constant
    of the graph): the run stops before that operator touches it."""


def _is_static_size(value):
    return all(type(s) is int for s in (*value.shape, *value.stride(), value.storage_offset()))


def _enters_global_state(gm):
    # Nodes that change process state a failed run would leave changed
    # (autocast regions); grad mode is restored by the run's own no_grad.
    return any(
        node.op == "call_function" and "autocast" in getattr(node.target, "__name__", "")
        for node in gm.graph.nodes
    )


def _mutated_at_dispatch(gm):
    """Positions of the placeholders whose memory an ATen operator writes
    when ``gm`` runs on fake tensors of the recorded layouts; empty when the
    graph cannot run so (no recorded tensors, symbolic sizes, real weights
    or constants, call_module nodes)."""
    from torch._subclasses.fake_tensor import FakeTensor, FakeTensorMode
    from torch.utils._python_dispatch import TorchDispatchMode

    from quorlin.utils.inductor_utils import no_dispatch_modes, storage_identity

    placeholders = [node for node in gm.graph.nodes if node.op == "placeholder"]
    if any(node.op in ("get_attr", "call_module") for node in gm.graph.nodes) or _enters_global_state(gm):
        return frozenset()
    examples = []
    for node in placeholders:
        meta = node.meta
        value = meta["val"] if "val" in meta else meta.get("example_value")
        if isinstance(value, torch.Tensor):
            if not _is_static_size(value) or value.layout != torch.strided:
                return frozenset()
        elif not (value is None or type(value) in (int, float, bool)) or (value is None and node.users):
            return frozenset()
        examples.append(value)

    class _Writes(TorchDispatchMode):
        def __init__(self, owners):
            super().__init__()
            self.owners = owners  # storage -> position of the input on it
            self.written = set()

        def __torch_dispatch__(self, func, types, args=(), kwargs=None):
            kwargs = kwargs or {}
            leaves = torch.utils._pytree.tree_leaves((args, kwargs))
            if any(isinstance(t, torch.Tensor) and not isinstance(t, FakeTensor) for t in leaves):
                raise _NotFake
            schema = func._schema
            undeclared = _UNDECLARED_WRITES.get(schema.name.split("::")[-1], ())
            if undeclared and not _schema_value(schema, "training", args, kwargs):
                undeclared = ()
            for i, argument in enumerate(schema.arguments):
                if argument.name in kwargs:
                    value = kwargs[argument.name]
                elif i < len(args) and not argument.kwarg_only:
                    value = args[i]
                else:
                    continue
                if (argument.alias_info is not None and argument.alias_info.is_write) or argument.name in undeclared:
                    for t in torch.utils._pytree.tree_leaves(value):
                        if isinstance(t, torch.Tensor):
                            position = self.owners.get(storage_identity(t))
                            if position is not None:
                                self.written.add(position)
            return func(*args, **kwargs)

    try:
        with no_dispatch_modes():
            fake_mode = FakeTensorMode()
            with fake_mode:
                inputs = [
                    torch.empty_strided(v.shape, v.stride(), dtype=v.dtype, device=v.device)
                    if isinstance(v, torch.Tensor)
                    else v
                    for v in examples
                ]
            owners = {storage_identity(t): i for i, t in enumerate(inputs) if isinstance(t, torch.Tensor)}
            recorder = _Writes(owners)
            with torch.no_grad(), fake_mode, recorder:
                torch.fx.Interpreter(gm).run(*inputs)
    except Exception:
        # Whatever the fake run cannot do (operators without a fake
        # implementation, data-dependent shapes, real tensors): the nodes'
        # own reading stands alone.
        return frozenset()
    return frozenset(recorder.written)


def _schema_value(schema, name, args, kwargs):
    for i, argument in enumerate(schema.arguments):
        if argument.name == name:
            if name in kwargs:
                return kwargs[name]
            return args[i] if i < len(args) and not argument.kwarg_only else None
    return None


# Graph module -> mutated_graph_inputs(graph module), for the builds of its keys.
_written_positions = weakref.WeakKeyDictionary()
_written_positions_lock = threading.Lock()


def _graph_written_inputs(func, args, kwargs):
    """The ``id`` of the call's tensors that the graph behind ``func`` writes,
    or an empty set when ``func`` runs no known graph."""
    gm = _graph_module_of(func)
    if gm is None:
        return frozenset()
    with _written_positions_lock:
        positions = _written_positions.get(gm)
    if positions is None:
        # Once per graph: the reading may run the whole graph on fake tensors.
        positions = mutated_graph_inputs(gm)
        with _written_positions_lock:
            _written_positions[gm] = positions
    if not positions:
        return frozenset()
    placeholders = [node for node in gm.graph.nodes if node.op == "placeholder"]
    given = {}
    for i, node in enumerate(placeholders):
        if i < len(args):
            given[i] = args[i]
        elif node.target in kwargs:
            given[i] = kwargs[node.target]
    return frozenset(id(given[i]) for i in positions if isinstance(given.get(i), torch.Tensor))


def _graph_skip_reason(func):
    gm = _graph_module_of(func)
    return cudagraph_skip_reason(gm) if gm is not None else None


def _tensors(tree, found):
    if isinstance(tree, torch.Tensor):
        found.append(tree)
    else:
        for child in _tree_children(tree) or ():
            _tensors(child, found)
    return found


def _call_skip_reason(func, args, kwargs):
    """Why a call must run uncaptured although it may hold a CUDA tensor:
    work on CPU tensors (among its arguments or its module's weights) would
    run only while the graph is captured, and a replay repeats the kernels of
    one device only.  Empty CPU tensors and meta tensors do not count; a
    call without any CUDA tensor is left to the capture, which refuses it."""
    given = _tensors((args, kwargs), [])
    # A one-element CPU argument counts even without a CUDA tensor: keys
    # carry no value for it (as they did when it was keyed by value, a
    # capture per value would be needed).
    cpu_scalar = any(t.device.type == "cpu" and t.numel() == 1 for t in given)
    tensors = given
    module = _owning_module(func)
    if module is not None:
        tensors = given + list(module.parameters()) + list(module.buffers())
    devices = {}
    for t in tensors:
        device = t.device
        if device.type == "meta" or (device.type == "cpu" and t.numel() == 0):
            continue
        devices.setdefault(device, t)
    if torch.device("cpu") in devices:
        if cpu_scalar or any(device.type == "cuda" for device in devices):
            return "a CPU tensor among its inputs or weights"
        return None
    if len(devices) > 1:
        return "tensors on " + ", ".join(str(device) for device in devices)
    return None


class _UncapturedLog:
    """Logs once per callable why it runs uncaptured.  A bound method counts
    by its object and function (each access makes a new method object)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._done = weakref.WeakKeyDictionary()
        self._done_ids = set()  # objects that cannot be weakly referenced (kept for good)

    def note(self, func, reason):
        target, part = func, None
        if inspect.ismethod(func):
            target, part = func.__self__, func.__func__
        with self._lock:
            try:
                parts = self._done.setdefault(target, set())
            except TypeError:
                parts = None
                first = (id(target), id(part)) not in self._done_ids
                self._done_ids.add((id(target), id(part)))
            if parts is not None:
                first = id(part) not in parts
                parts.add(id(part))
        if first:
            logger.info(uncaptured_message(func, reason))


def uncaptured_message(func, reason):
    return "Not CUDA graphing " + _callable_name(func) + ": " + reason + "; it runs uncaptured"


# --------------------------------------------------------------------------
# Dynamic graphed callables


def make_dynamic_graphed_callable(func, *, warmups=1):
    """Wraps ``func`` so that it captures one CUDA graph per input key on first
    use and replays it on later calls with the same key.

    The key is the training flag, ``hash_arg(args)``, ``hash_arg(kwargs)``
    (one-element CPU tensors without their values) and what else the capture
    bakes in (grad, inference and autocast modes; under grad mode, which
    inputs require grad; which inputs are expanded; tensors used in place
    and generators by identity; the memory of ``func``'s parameters and
    buffers).  When a capture fails, the failure is logged and ``func``
    itself serves that key from then on; but a capture spoiled by a call on
    another thread that ran uncaptured during it (which may not be work the
    capture waited for at all) is logged as a warning and made again by the
    next call with that key, which calls on other threads then wait for
    longer, up to ``max_spoiled_captures`` captures.

    Some work a replay would not repeat: a ``func`` whose FX graph (a graph
    module, or the one the compile driver's wrapper carries) has a node on
    the CPU or nodes on several devices runs uncaptured for good, and so do
    calls with a CPU tensor beside CUDA ones (or a one-element CPU tensor),
    with tensors on several devices, or to a module with CPU weights; the
    first of these is logged once.  At most ``max_cached_graphs`` keys are
    kept, the least recently used going first.
    """
    lock = threading.Lock()
    cached_callables = collections.OrderedDict()
    # Key -> (how many of its captures calls on other threads have spoiled,
    # seconds the last one took), for keys captured again by a later call.
    # Guarded by ``lock``.
    spoiled_captures = collections.OrderedDict()
    # [checked, reason]: whether func's graph has been examined, and why it
    # cannot be captured at all (None: it can).
    graph_verdict = [False, None]
    uncaptured_log = _UncapturedLog()

    def run_uncaptured(reason, args, kwargs):
        uncaptured_log.note(func, reason)
        return func(*args, **kwargs)

    def dynamic_graphed_callable(*args, **kwargs):
        if graph_verdict[1] is not None:
            return func(*args, **kwargs)
        key = (_training_flag(func), _signature_key(args), _signature_key(kwargs), _call_key(func, args, kwargs))
        entry = cached_callables.get(key)
        if entry is not None:
            try:
                cached_callables.move_to_end(key)
            except KeyError:  # evicted by another thread meanwhile
                pass
            return entry(*args, **kwargs)
        if not graph_verdict[0]:
            reason = _graph_skip_reason(func)
            graph_verdict[:] = [True, reason]
            if reason is not None:
                return run_uncaptured(reason, args, kwargs)
        reason = _call_skip_reason(func, args, kwargs)
        if reason is not None:
            # Not cached: keys carry no values of CPU tensors.
            return run_uncaptured(reason, args, kwargs)
        _check_not_building()  # before the lock, which this thread may hold
        waited = _acquire(lock, True)
        if waited is not None:
            return _run_uncaptured_beside_a_build(func, args, kwargs, waited)
        try:
            entry = cached_callables.get(key)
            if entry is None:
                name = _callable_name(func)
                logger.info("Dynamically CUDA graphing " + name)
                kept = True
                # After a spoiled capture of this key, calls on other threads
                # wait for the next one as long as that one took and
                # build_wait_timeout more: one that merely comes meanwhile
                # no longer spoils it.
                earlier = spoiled_captures.get(key)
                patience = earlier[1] + build_wait_timeout if earlier else 0.0
                try:
                    with _may_run_uncaptured(patience):
                        entry = simple_make_graphed_callable(func, args, kwargs, warmups=warmups)
                except Exception as error:
                    if isinstance(error, _BuildBusy) and error.thread == threading.get_ident():
                        entry, waited = None, error.waited  # the next call with this key builds
                    elif isinstance(error, _CaptureSpoiled) and _spoiled_again(spoiled_captures, key, name, error):
                        entry, kept = func, False  # this call runs uncaptured; the next one captures again
                    else:  # a failed capture (func's own errors included, from whatever thread)
                        logger.exception("Failed to dynamically CUDA graph " + name)
                        entry = func
                if entry is not None and kept:
                    spoiled_captures.pop(key, None)
                    cached_callables[key] = entry
                    while len(cached_callables) > max_cached_graphs:
                        cached_callables.popitem(last=False)
        finally:
            _release(lock)
        if entry is None:
            return _run_uncaptured_beside_a_build(func, args, kwargs, waited)
        return entry(*args, **kwargs)

    dynamic_graphed_callable = _wrap_like(dynamic_graphed_callable, func)
    dynamic_graphed_callable._cached = cached_callables
    return dynamic_graphed_callable


def _spoiled_again(spoiled_captures, key, name, error):
    """Counts a spoiled capture of ``key`` (``error``) in ``spoiled_captures``
    and whether a later call may capture it again (logged as a warning);
    past ``max_spoiled_captures`` captures, the key's count goes."""
    spoiled = spoiled_captures.pop(key, (0, None))[0] + 1
    if spoiled >= max_spoiled_captures:
        return False
    spoiled_captures[key] = (spoiled, error.capture_seconds)
    while len(spoiled_captures) > max_cached_graphs:
        spoiled_captures.popitem(last=False)
    logger.warning(
        f"A call on another thread ran uncaptured during the CUDA graph capture of {name} "
        f"({spoiled} of {max_spoiled_captures} spoiled captures of this input key): this call runs uncaptured, "
        f"and the next call with this key captures again (calls on other threads wait up to "
        f"{round(error.capture_seconds + build_wait_timeout, 3)} s for that capture)"
    )
    return True


@contextlib.contextmanager
def _may_run_uncaptured(capture_patience=0.0):
    """Marks this thread's waits for a build on another thread as those of a
    call that runs uncaptured when it gives up (a dynamic graphed callable's
    miss): they are bounded during warm-ups too.  A build on this thread
    meanwhile keeps calls on other threads waiting for its capture
    ``capture_patience`` seconds at least."""
    _build_state.may_run_uncaptured = True
    _build_state.capture_patience = capture_patience
    try:
        yield
    finally:
        _build_state.may_run_uncaptured = False
        _build_state.capture_patience = 0.0


def _run_uncaptured_beside_a_build(func, args, kwargs, waited):
    logger.info(
        "Running " + _callable_name(func) + f" uncaptured: a CUDA graph build on another thread kept it waiting "
        f"{round(waited, 3)} s"
    )
    return func(*args, **kwargs)


def simple_make_graphed_callable(func, example_inputs=None, example_kwarg_inputs=None, *, warmups=1):
    """Graphs ``func`` on the shared environment of the CUDA device of the
    first CUDA tensor in the example inputs."""
    device = get_cuda_device_from_tensors((example_inputs, example_kwarg_inputs))
    if device is None:
        raise AssertionError("No CUDA device found from inputs.")
    execution_env = get_per_device_graph_execution_env(device)
    return make_graphed_callable(
        func, example_inputs, example_kwarg_inputs, execution_env=execution_env, warmups=warmups
    )


# --------------------------------------------------------------------------
# Single-graph capture and replay


def _check_not_building():
    if getattr(_build_state, "active", False):
        raise RuntimeError(
            "A CUDA-graphed callable was called while this thread is building one (warm-up or capture); "
            "graphed callables cannot be nested"
        )


@contextlib.contextmanager
def _building():
    """Holds the process-wide capture lock, marks this thread as building and
    yields the :class:`_Build`."""
    global _active_build
    _check_not_building()
    with _held(graph_capture_lock, "make_graphed_callable"):
        _build_state.active = True
        _active_build = build = _Build(getattr(_build_state, "capture_patience", 0.0))
        try:
            yield build
        finally:
            _active_build = None
            _build_state.active = False


@contextlib.contextmanager
def _rng_state_preserved(device, generators, build):
    """Puts the random generators back as they were: warm-ups and captures
    draw numbers that no call asked for (replays advance them as eager runs
    would).  Not after a call on another thread ran uncaptured beside the
    ``build``: its draws would be taken back, and later calls would draw
    its numbers again."""
    cpu_state = torch.get_rng_state()
    cuda_state = torch.cuda.get_rng_state(device)
    generator_states = [(generator, generator.get_state()) for generator in generators]
    try:
        yield
    finally:
        with build.lock:
            if not build.run_beside:
                torch.set_rng_state(cpu_state)
                torch.cuda.set_rng_state(cuda_state, device)
                for generator, state in generator_states:
                    generator.set_state(state)


@contextlib.contextmanager
def _autocast_cache_disabled():
    """Autocast caches casts of parameters until its region ends; a cast
    cached in a warm-up or capture would be baked into the graph and freed
    under it."""
    enabled = torch.is_autocast_cache_enabled()
    torch.set_autocast_cache_enabled(False)
    try:
        yield
    finally:
        torch.set_autocast_cache_enabled(enabled)


@contextlib.contextmanager
def _module_buffers_restored(func):
    """Warm-ups are runs that no call asked for: the changes they make to
    the buffers of ``func``'s module (running statistics, counters) are
    undone, so that the first call changes them once, as an eager call
    would.  Buffers that Dynamo passes as arguments get copies instead."""
    module = _owning_module(func)
    saved = []
    if module is not None:
        with torch.no_grad():
            saved = [(buffer, buffer.clone()) for buffer in module.buffers()]
    try:
        yield
    finally:
        with torch.no_grad():
            for buffer, value in saved:
                # Compared by value: some kernels change buffers without
                # moving their version counter (batch norm's running
                # statistics).  Unchanged buffers are not written.
                if not torch.equal(buffer, value):
                    with torch.inference_mode(buffer.is_inference()):
                        buffer.copy_(value)


@contextlib.contextmanager
def _empty_graph_warning_ignored():
    # Captures that only allocate record no work, on purpose.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="The CUDA Graph is empty")
        yield


def _capture(graph, execution_env):
    return torch.cuda.graph(
        graph, pool=execution_env.mempool, stream=execution_env.stream, capture_error_mode=_CAPTURE_ERROR_MODE
    )


def _is_default_allocator():
    if not hasattr(torch.cuda, "get_allocator_backend"):
        return True
    return torch.cuda.get_allocator_backend() == "native"


def _synchronize(device):
    """Waits for the calling thread's current device and for ``device``."""
    torch.cuda.synchronize()
    if device != torch.cuda.current_device():
        torch.cuda.synchronize(device)


def _tree_children(x):
    """The nested values of a sequence, a dataclass instance or a dict, in
    their order (lazily for a dataclass); None for a leaf."""
    if isinstance(x, (list, tuple)):
        return x
    if dataclasses.is_dataclass(x) and not isinstance(x, type):
        return (getattr(x, f.name) for f in dataclasses.fields(x))
    if isinstance(x, dict):
        return x.values()
    return None


def _any_tensor(tree, predicate):
    """Whether ``predicate`` holds for a tensor nested in ``tree`` (in
    sequences, dataclass instances and dicts)."""
    if isinstance(tree, torch.Tensor):
        return predicate(tree)
    return any(_any_tensor(child, predicate) for child in _tree_children(tree) or ())


def _types_hiding_tensors_from_tree_copy(outputs):
    """Types in ``outputs`` that ``tree_copy`` shares instead of copying
    although they hold tensors: copying them out would hand callers the
    static buffers that the next replay overwrites."""
    leaves = torch.utils._pytree.tree_leaves(outputs)
    holders = [x for x in leaves if not isinstance(x, torch.Tensor) and _any_tensor(x, lambda t: True)]
    return sorted({type(x).__name__ for x in holders})


def make_graphed_callable(func, example_inputs=None, example_kwarg_inputs=None, *, execution_env, warmups=1):
    """Captures ``func`` into one CUDA graph of ``execution_env`` and returns
    a function that replays it.

    ``example_inputs`` (positional) and ``example_kwarg_inputs`` (keyword) are
    one call's arguments: ``func`` runs ``warmups`` times on the capture
    stream, each time on new buffers holding their values, then is captured
    once on static buffers of their layout, also filled with them.
    Parameters and tensors that Dynamo marks as static are used in place
    rather than copied (in warm-ups, only parameters).  Each call of the
    result copies its arguments into the static buffers, replays the graph,
    copies back the inputs that the capture changed in place and returns
    fresh copies of the static outputs, on the caller's current stream.
    """
    is_default_allocator = _is_default_allocator()
    training = getattr(func, "training", False) if isinstance(func, torch.nn.Module) else False
    if example_inputs is None:
        example_inputs = ()
    if example_kwarg_inputs is None:
        example_kwarg_inputs = {}

    if torch.is_grad_enabled() and _any_tensor((example_inputs, example_kwarg_inputs), _is_copied_and_requires_grad):
        raise RuntimeError(
            "make_graphed_callable: an input requires grad under grad mode, and a replay returns outputs "
            "without its autograd history; capture under torch.no_grad() or torch.inference_mode()"
        )
    generators = _generators((example_inputs, example_kwarg_inputs))
    bindings = _module_bindings(func)
    try:
        # The environment's lock is held from the first warm-up to the
        # restored random states: warm-ups run eager library calls on the
        # capture stream (whose cuBLAS workspace the graphs captured on it
        # use), and a build resets buffers and generators that replays of
        # the environment's graphs read and advance.
        with _building() as build, execution_env.lock:
            with _rng_state_preserved(execution_env.device, generators, build), _autocast_cache_disabled():
                captured = _capture_graph(
                    func,
                    example_inputs,
                    example_kwarg_inputs,
                    execution_env,
                    warmups,
                    is_default_allocator,
                    generators,
                    _graph_written_inputs(func, example_inputs, example_kwarg_inputs),
                    build,
                )
        if any(owner.get(name) is not tensor for owner, name, tensor in bindings):
            raise RuntimeError(
                "make_graphed_callable: the callable assigns new tensors to its module's parameters or buffers "
                "(as in `self.buffer = self.buffer + x`), which a replay does not do; change them in place instead"
            )
    except BaseException as error:
        # Warm-ups or the capture may have bound new tensors (those of the
        # capture are unwritten pool memory): the caller runs func uncaptured
        # next, on the module as it was.
        for owner, name, tensor in bindings:
            owner[name] = tensor
        # The traceback's frames hold the failed build's buffers, graph and
        # whatever the capture allocated: give that memory back to the pool
        # now, before the caller runs func uncaptured, not whenever the error
        # is dropped.
        _clear_frames(error)
        raise
    fwd_graph, static_inputs, static_kwarg_inputs, static_outputs, used_in_place, mutated = captured

    deps = [func]
    module = _owning_module(func)
    if module is not None:
        deps.extend(convert_parameter_to_tensor(x) for x in module.parameters())
        # Buffers too: keys name their memory by address, which must not be
        # reused by other tensors while this graph lives.
        deps.extend(module.buffers())

    return make_graphed_function(
        deps,
        execution_env,
        fwd_graph,
        static_inputs,
        static_kwarg_inputs,
        static_outputs,
        training=training,
        used_in_place=used_in_place,
        mutated=mutated,
    )


def _clear_frames(error):
    """Clears the frames of ``error``'s traceback and of the errors it was
    raised from or while handling: when ``func`` fails inside a capture, the
    end of the capture raises a second error, and ``func``'s own frames (with
    what it allocated from the pool) hang on the first one."""
    pending, seen = [error], set()
    while pending:
        error = pending.pop()
        if error is None or id(error) in seen:
            continue
        seen.add(id(error))
        traceback.clear_frames(error.__traceback__)
        pending += [error.__cause__, error.__context__]


def _version(t):
    # Inference tensors (warm-up copies made under inference mode) keep none.
    return None if t.is_inference() else t._version


def _same_values(a, b):
    """Whether two tensors of one shape hold the same values (NaN matching NaN)."""
    with torch.no_grad():
        return bool(((a == b) | ((a != a) & (b != b))).all())


def _capture_graph(
    func, example_inputs, example_kwarg_inputs, execution_env, warmups, is_default_allocator, generators, written,
    build,
):
    # Runs under the environment's lock.  ``written`` holds the ``id`` of the
    # example tensors that func's graph is known to write in place.
    # Warm-ups and capture see the values of the call being captured, never
    # uninitialised memory: garbage indices can trip device-side asserts that
    # break the CUDA context, and host-read CPU scalars are baked into the
    # graph.  Each warm-up gets new buffers of its own rather than the static
    # ones (static buffers in the shared pool may alias memory that replays
    # of other graphs write), parameters excepted; buffers that the graph
    # uses in place get copies too, so that warm-ups do not change them, and
    # the module's own buffers are put back afterwards.  Warm-ups run on the
    # capture stream: per-stream library state (cuBLAS workspaces) is then
    # made once, outside the capture.
    _synchronize(execution_env.device)
    runs = range(warmups)
    changed = set()  # positions, in tree_copy_ order, of the inputs a warm-up changed
    with torch.cuda.stream(execution_env.stream):
        with _module_buffers_restored(func) if runs else contextlib.nullcontext():
            for _ in runs:
                copies = []
                args = tree_copy_(
                    tree_empty_strided_like(example_inputs, keep=_is_parameter), example_inputs, pairs=copies
                )
                kwargs = tree_copy_(
                    tree_empty_strided_like(example_kwarg_inputs, keep=_is_parameter), example_kwarg_inputs, pairs=copies
                )
                before = [_version(copy) for copy, _ in copies]
                func(*args, **kwargs)
                changed.update(
                    i
                    for i, (copy, given) in enumerate(copies)
                    if copy is not given and (_version(copy) != before[i] or not _same_values(copy, given))
                )
                del args, kwargs, copies
    _synchronize(execution_env.device)

    # Static inputs, normal tensors also under inference mode (calls copy
    # into them in any mode, and their version counters show the capture's
    # in-place changes).  With the native allocator they come from the
    # environment's pool, allocated inside a throw-away capture; the graph
    # and the rest of this function then reach them only through shadow
    # copies.
    tmp_graph = static_inputs_ = static_kwarg_inputs_ = None
    with torch.inference_mode(False):
        if is_default_allocator:
            tmp_graph = torch.cuda.CUDAGraph()
            with torch.cuda.device(execution_env.device), torch.cuda.stream(execution_env.stream):
                with _empty_graph_warning_ignored(), _capture(tmp_graph, execution_env):
                    static_inputs_ = tree_empty_strided_like(example_inputs, keep=_is_used_in_place)
                    static_kwarg_inputs_ = tree_empty_strided_like(example_kwarg_inputs, keep=_is_used_in_place)
            static_inputs = tree_shadow_copy(static_inputs_, keep=_is_used_in_place)
            static_kwarg_inputs = tree_shadow_copy(static_kwarg_inputs_, keep=_is_used_in_place)
        else:
            static_inputs = tree_empty_strided_like(example_inputs, keep=_is_used_in_place)
            static_kwarg_inputs = tree_empty_strided_like(example_kwarg_inputs, keep=_is_used_in_place)

    fwd_graph = torch.cuda.CUDAGraph()
    for generator in generators:
        if generator.device.type == "cuda":
            # Replays then advance the generator, as eager calls would.
            fwd_graph.register_generator_state(generator)
    try:
        with torch.cuda.device(execution_env.device), torch.cuda.stream(execution_env.stream):
            # The static inputs may alias pool memory of other graphs: let
            # their replays still running on other streams end first.
            torch.cuda.synchronize()
            pairs = []
            tree_copy_(static_inputs, example_inputs, pairs=pairs)
            tree_copy_(static_kwarg_inputs, example_kwarg_inputs, pairs=pairs)
            versions = [None if static is given else static._version for static, given in pairs]
            with build.lock:
                build.capture_started = time.monotonic()
            try:
                with _capture(fwd_graph, execution_env):
                    static_outputs = func(*static_inputs, **static_kwarg_inputs)
            finally:
                with build.lock:
                    build.capture_seconds = time.monotonic() - build.capture_started
                    build.capture_started = None
    except Exception:
        logger.error("Failed to capture CUDA Graph, please try without it")
        raise
    # The capture itself went well, but the graph may lack work that the
    # callable waited for.  A dynamic graphed callable reports this itself
    # (it may capture again); for any other caller it is a failed capture.
    if build.spoiled:
        if not getattr(_build_state, "may_run_uncaptured", False):
            logger.error("Failed to capture CUDA Graph, please try without it")
        raise _CaptureSpoiled(
            "make_graphed_callable: a CUDA-graphed call on another thread ran uncaptured during this "
            "capture rather than wait for it; the captured callable may use its results, which replays "
            "of the graph would not compute",
            build.capture_seconds,
        )

    # Inputs the graph changes in place: those that func's FX graph writes
    # (compiled kernels write without moving version counters, and may
    # leave the example's values as they were); besides, those whose static
    # copies show it in their version counters (kernels are recorded, not
    # run, but the in-place calls are made) and those whose warm-up copies
    # show it in their values (batch norm's running statistics).  Tensors
    # used in place need nothing more.
    mutated = tuple(
        i
        for i, (static, given) in enumerate(pairs)
        if static is not given and (id(given) in written or static._version != versions[i] or i in changed)
    )
    used_in_place = frozenset(id(static) for static, given in pairs if static is given)

    if get_requires_grad_from_tensors(static_outputs):
        raise RuntimeError(
            "make_graphed_callable: the captured outputs require grad, and a replay returns them without "
            "their autograd history; capture under torch.no_grad() or torch.inference_mode()"
        )
    if is_default_allocator:
        static_outputs = tree_shadow_copy(static_outputs)
    del tmp_graph, static_inputs_, static_kwarg_inputs_

    hidden = _types_hiding_tensors_from_tree_copy(static_outputs)
    if hidden:
        raise TypeError(
            "make_graphed_callable: outputs of type " + ", ".join(hidden)
            + " cannot be copied out of the graph's static buffers; return tensors in lists, tuples or dicts"
        )
    return fwd_graph, static_inputs, static_kwarg_inputs, static_outputs, used_in_place, mutated


class _SharedMemoryCall(Exception):
    """A call in which an input that the graph changes in place shares
    memory with another copied input."""


def _changed_input_shares_memory(pairs, mutated):
    """Whether a copied input that the graph changes (``mutated`` positions
    in ``pairs``) shares storage with another copied input of the call (the
    same tensor twice, or views of one tensor): the graph changes its own
    copy only, so the other would not see the change."""
    storages = collections.Counter(
        given.untyped_storage().data_ptr() for static, given in pairs if static is not given and given.numel()
    )
    return any(
        pairs[i][1].numel() and storages[pairs[i][1].untyped_storage().data_ptr()] > 1 for i in mutated
    )


def make_graphed_function(
    deps,
    execution_env,
    fwd_graph,
    static_inputs,
    static_kwarg_inputs,
    static_outputs,
    training,
    *,
    used_in_place=frozenset(),
    mutated=(),
):
    """Builds the module that replays ``fwd_graph`` and the function that calls it.

    ``used_in_place`` holds the ``id`` of the static input tensors that are
    the callers' own (each call must pass these very tensors); ``mutated``
    the positions, in ``tree_copy_`` order, of the copied inputs that the
    graph changes and that each call copies back.  A call in which one of
    those shares memory with another copied input runs ``deps[0]`` (the
    captured callable) instead.
    """

    # Like every class, the one below is freed only by the cyclic garbage
    # collector.  Its methods therefore reach the graph, the static buffers
    # and ``deps`` through ``held``, which is emptied as soon as the instance
    # goes: dropping the graphed callable (an eviction from a dynamic
    # callable's cache) gives their memory back at once.
    held = [(deps, fwd_graph, static_inputs, static_kwarg_inputs, static_outputs)]

    class _GraphedModule(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.deps = held[0][0]
            self.train(training)

        def forward(self, *inputs, **kwarg_inputs):
            _check_not_building()  # the lock below may be held by this very thread
            try:
                return self._replay(*inputs, **kwarg_inputs)
            except _SharedMemoryCall:
                # The graph saw these inputs in separate buffers: an eager
                # run, outside the lock, gives what the call asks for.
                return self.deps[0](*inputs, **kwarg_inputs)
            except _BuildBusy as error:
                return _run_uncaptured_beside_a_build(self.deps[0], inputs, kwarg_inputs, error.waited)

        def _replay(self, *inputs, **kwarg_inputs):
            with _held(execution_env.lock, "a CUDA graph replay", may_run_uncaptured=True):
                # Replays may come from different streams; order each one
                # after the previous replay on this environment, whose graphs
                # share static buffers and pool memory.
                stream = torch.cuda.current_stream(execution_env.device)
                done = execution_env._last_replay_done
                if done is not None:
                    stream.wait_event(done)
                else:
                    done = execution_env._last_replay_done = torch.cuda.Event()
                try:
                    outputs = self._forward(*inputs, **kwarg_inputs)
                    outputs = tree_copy(outputs)
                finally:
                    # Also after a failed call: copies it already issued
                    # must land before the next call's.
                    done.record(stream)
            return outputs

        def _forward(self, *inputs, **kwarg_inputs):
            _, graph, static_args, static_kwargs, static_results = held[0]
            pairs = [] if mutated else None
            tree_copy_(static_args, inputs, shared=used_in_place, pairs=pairs)
            tree_copy_(static_kwargs, kwarg_inputs, shared=used_in_place, pairs=pairs)
            if mutated and _changed_input_shares_memory(pairs, mutated):
                raise _SharedMemoryCall
            graph.replay()
            if mutated:
                with torch.no_grad():
                    for i in mutated:
                        static, given = pairs[i]
                        given.copy_(static)
            return static_results

    _graphed_module = _GraphedModule()
    weakref.finalize(_graphed_module, held.clear)

    def functionalized(*user_args, **user_kwarg_args):
        return _graphed_module(*user_args, **user_kwarg_args)

    return functionalized


def convert_parameter_to_tensor(x):
    return x.data if isinstance(x, torch.nn.Parameter) else x


# --------------------------------------------------------------------------
# Execution environments


def _normalize_device(device):
    if isinstance(device, torch.device):
        if device.type != "cuda":
            raise AssertionError(f"expected a CUDA device, got {device}")
        device = device.index
    if device is None:
        device = torch.cuda.current_device()
    return device


class GraphExecutionEnv:
    """What all CUDA graphs of one device share: memory pool, capture stream,
    lock and device index.

    Without a ``stream``, captures run on the device's current stream, or on a
    new side stream when that is the default stream (which cannot capture).
    """

    def __init__(self, *, mempool, device=None, stream=None, lock=None):
        _check_not_building()  # the capture lock below may be held by this very thread
        self.mempool = mempool
        self.device = _normalize_device(device)
        if stream is None:
            stream = torch.cuda.current_stream(self.device)
            if stream == torch.cuda.default_stream(self.device):
                stream = torch.cuda.Stream(device=self.device)
        self.stream = stream
        self.lock = threading.Lock() if lock is None else lock
        graph = torch.cuda.CUDAGraph()
        with _held(graph_capture_lock, "GraphExecutionEnv"):
            with torch.cuda.device(self.device), torch.cuda.stream(self.stream):
                with _empty_graph_warning_ignored(), _capture(graph, self):
                    pass
        self.graph = graph
        # Event recorded after the latest replay on this environment (under `lock`).
        self._last_replay_done = None


def get_per_device_graph_execution_env(device=None):
    """The one ``GraphExecutionEnv`` of ``device`` (None: the current CUDA
    device), created with its own pool, stream and lock on first request."""
    _check_not_building()  # lock order: this module lock comes before the capture lock
    device = _normalize_device(device)
    with _held(per_device_execution_envs_lock, "get_per_device_graph_execution_env"):
        if device not in per_device_execution_envs:
            with torch.cuda.device(device):
                mempool = torch.cuda.graphs.graph_pool_handle()
                stream = torch.cuda.Stream()
                lock = threading.Lock()
            per_device_execution_envs[device] = GraphExecutionEnv(
                mempool=mempool, device=device, stream=stream, lock=lock
            )
        return per_device_execution_envs[device]


def _tensor_key(arg):
    device = arg.device
    device_type = device.type
    value = None
    if device_type == "cpu" and arg.numel() == 1:
        # Read on the host, so a capture can bake it in: keyed exactly.
        value = exact_scalar(arg.item())
    return (device_type, device.index, arg.dtype, arg.shape, value)


def hash_arg(arg):
    """Hashable key of ``arg`` for selecting a captured graph.

    Tensors by (device type, device index, dtype, shape, value of a
    one-element CPU tensor or None); other values as
    :func:`quorlin.utils.arg_keys.arg_key` keys them: numbers, strings,
    bytes, enum members, dtypes, devices, layouts and memory formats by type
    and exact value (``-0.0`` apart from ``0.0``, NaN matching NaN),
    containers by type and items in iteration order (dicts, sets and
    frozensets too, keys of any mix of types), dataclass instances by type
    and fields,
    anything else by identity.
    """
    return arg_key(arg, _tensor_key)


def _tensor_signature(arg):
    device = arg.device
    return (device.type, device.index, arg.dtype, arg.shape, None)


def _signature_key(arg):
    """``hash_arg(arg)`` without the values of one-element CPU tensors.

    A dynamic graphed callable runs calls that carry such a tensor
    uncaptured and never keeps an entry for them, so their values could
    select nothing: the key reads no tensor data (and cannot fail on a
    tensor whose value cannot be read on the host).
    """
    return arg_key(arg, _tensor_signature)


def get_cuda_device_from_tensors(x):
    """Index of the CUDA device of the first CUDA tensor in ``x``, or None."""
    if isinstance(x, torch.Tensor):
        return x.device.index if x.device.type == "cuda" else None
    for child in _tree_children(x) or ():
        device = get_cuda_device_from_tensors(child)
        if device is not None:
            return device
    return None


def get_requires_grad_from_tensors(x):
    """Whether any tensor in ``x`` requires grad."""
    return _any_tensor(x, _requires_grad)


def _requires_grad(t):
    return t.requires_grad


def can_io_obj_be_perfectly_graphed(obj):
    """Whether ``obj`` can be carried into and out of static graph buffers without loss."""
    return can_be_perfectly_copied(obj)


class AutoGraphCraphCompiler:
    """Auto-compiler protocol over CUDA-graph capture.

    The caller keeps the cache: it keys calls with :meth:`get_inputs_key`
    (None: don't compile) and asks :meth:`compile` for a function that
    replays a graph captured from one call.  Keyword arguments of the
    constructor (``warmups``) go to every capture.
    """

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self._is_compiling = CompilingFlag()
        self._uncaptured_log = _UncapturedLog()

    def is_compiling(self):
        return self._is_compiling.get()

    def get_inputs_key(self, func, inputs, kwargs):
        """``(hash_arg(inputs), hash_arg(kwargs), state)``, None for inputs that
        cannot be carried through static buffers; one-element CPU tensors
        are keyed without their values, as the dynamic graphed callables key
        them (such calls run uncaptured whatever the value).

        ``state`` is what a capture of ``func`` bakes in besides the
        arguments (its module's training flag, the calling thread's modes,
        tensors used in place, expanded inputs, its weights' memory): a call
        that differs in it gets another key, and so a graph of its own,
        instead of running uncaptured under the key of the first capture for
        good.
        """
        if not can_io_obj_be_perfectly_graphed((inputs, kwargs)):
            return None
        return (_signature_key(inputs), _signature_key(kwargs), _capture_state(func, inputs, kwargs))

    def get_outputs_key(self, func, outputs):
        if not can_io_obj_be_perfectly_graphed(outputs):
            return None
        return hash_arg(outputs)

    def _uncaptured_reason(self, func, inputs, kwargs):
        if get_cuda_device_from_tensors((inputs, kwargs)) is None:
            return None  # left to the capture, which refuses it
        return _graph_skip_reason(func) or _call_skip_reason(func, inputs, kwargs)

    def compile(self, func, inputs, kwargs):
        """A function that replays a graph captured from ``func(*inputs,
        **kwargs)``; for a ``func`` or a call whose work a replay would not
        repeat (see :func:`make_dynamic_graphed_callable`), a function that
        runs ``func`` uncaptured (logged once per ``func``)."""
        with self._is_compiling.set():
            reason = self._uncaptured_reason(func, inputs, kwargs)
            if reason is not None:
                # The options are checked all the same: a bad keyword fails every compile.
                for name in self.kwargs:
                    if name != "warmups":
                        raise TypeError(
                            f"simple_make_graphed_callable() got an unexpected keyword argument '{name}'"
                        )
                self._uncaptured_log.note(func, reason)

                def uncaptured(*args, **kwargs):
                    return func(*args, **kwargs)

                return _wrap_like(uncaptured, func)

            captured_state = _capture_state(func, inputs, kwargs)
            graphed = simple_make_graphed_callable(func, inputs, kwargs, **self.kwargs)

            def functionalized(*args, **kwargs):
                # A caller that keys calls by their arguments' signature only
                # may pass a call that differs in what the capture baked in
                # (training flag, modes, tensors used in place, expanded
                # inputs, generators, func's weights): it runs uncaptured.
                if _capture_state(func, args, kwargs) != captured_state:
                    return func(*args, **kwargs)
                return graphed(*args, **kwargs)

            return _wrap_like(functionalized, func)
