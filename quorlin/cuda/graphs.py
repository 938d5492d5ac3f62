"""CUDA-graph capture and replay of callables.

A graphed callable replays one captured ``torch.cuda.CUDAGraph``: each call
copies its arguments into static input buffers, replays the graph and returns
fresh copies of the static outputs.  Everything captured on one CUDA device
shares one ``GraphExecutionEnv`` (memory pool, capture stream and lock).

Locks, always taken in this order and never re-entrantly:

1. a dynamic graphed callable's own lock (its miss path only);
2. ``per_device_execution_envs_lock`` (lookup or creation of an environment);
3. the environment's ``lock`` (static buffers, capture, and every replay with
   its input and output copies).

Calling a graphed callable from inside a callable that is being captured is
not supported.
"""

import dataclasses
import functools
import threading

import torch
import torch.utils._pytree

from quorlin.utils.copy import (
    can_be_perfectly_copied,
    tree_copy,
    tree_copy_,
    tree_empty_strided_like,
    tree_shadow_copy,
)
from quorlin.utils.arg_keys import arg_key, exact_scalar
from quorlin.utils.auto_compiler import CompilingFlag
from quorlin.utils.logging import logger

# Device index -> that device's GraphExecutionEnv, created on first use and
# kept for the life of the process.  Guarded by per_device_execution_envs_lock.
per_device_execution_envs = {}
per_device_execution_envs_lock = threading.Lock()


def _training_flag(func):
    if isinstance(func, torch.nn.Module):
        return getattr(func, "training", False)
    owner = getattr(func, "__self__", None)
    if isinstance(owner, torch.nn.Module):
        return getattr(owner, "training", False)
    return False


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


def make_dynamic_graphed_callable(func, *, warmups=1):
    """Wraps ``func`` so that it captures one CUDA graph per input key on first
    use and replays it on later calls with the same key.

    The key is (training flag, ``hash_arg(args)``, ``hash_arg(kwargs)``).  When
    a capture fails, the failure is logged and ``func`` itself serves that key
    from then on.
    """
    lock = threading.Lock()
    cached_callables = {}

    def dynamic_graphed_callable(*args, **kwargs):
        key = (_training_flag(func), hash_arg(args), hash_arg(kwargs))
        entry = cached_callables.get(key)
        if entry is None:
            with lock:
                entry = cached_callables.get(key)
                if entry is None:
                    name = _callable_name(func)
                    logger.info("Dynamically CUDA graphing " + name)
                    try:
                        entry = simple_make_graphed_callable(func, args, kwargs, warmups=warmups)
                    except Exception:
                        logger.exception("Failed to dynamically CUDA graph " + name)
                        entry = func
                    cached_callables[key] = entry
        return entry(*args, **kwargs)

    dynamic_graphed_callable = _wrap_like(dynamic_graphed_callable, func)
    dynamic_graphed_callable._cached = cached_callables
    return dynamic_graphed_callable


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


def _contains_tensor(x):
    return isinstance(x, torch.Tensor) or any(_contains_tensor(y) for y in _tree_children(x) or ())


def _types_hiding_tensors_from_tree_copy(outputs):
    """Types in ``outputs`` that ``tree_copy`` shares instead of copying
    although they hold tensors: copying them out would hand callers the
    static buffers that the next replay overwrites."""
    leaves = torch.utils._pytree.tree_leaves(outputs)
    return sorted({type(x).__name__ for x in leaves if not isinstance(x, torch.Tensor) and _contains_tensor(x)})


def make_graphed_callable(func, example_inputs=None, example_kwarg_inputs=None, *, execution_env, warmups=1):
    """Captures ``func`` into one CUDA graph of ``execution_env`` and returns
    a function that replays it.

    ``example_inputs`` (positional) and ``example_kwarg_inputs`` (keyword) are
    one call's arguments: ``func`` runs ``warmups`` times on a side stream,
    each time on new buffers holding their values, then is captured once on
    static buffers of their layout, also filled with them.  Each call of the result
    copies its arguments into the static buffers, replays the graph and
    returns fresh copies of the static outputs, on the caller's current
    stream.
    """
    is_default_allocator = _is_default_allocator()
    training = getattr(func, "training", False) if isinstance(func, torch.nn.Module) else False
    if example_inputs is None:
        example_inputs = ()
    if example_kwarg_inputs is None:
        example_kwarg_inputs = {}

    # Warm-ups and capture see the values of the call being captured, never
    # uninitialised memory: garbage indices can trip device-side asserts that
    # break the CUDA context, and host-read CPU scalars are baked into the
    # graph.  Each warm-up gets new buffers of its own rather than the static
    # ones: warm-ups run outside the lock, and static buffers in the shared
    # pool may alias memory that replays of other graphs write meanwhile.
    _synchronize(execution_env.device)
    warmup_stream = torch.cuda.Stream(device=execution_env.device)
    with torch.cuda.stream(warmup_stream):
        for _ in range(warmups):
            args = tree_copy_(tree_empty_strided_like(example_inputs), example_inputs)
            kwargs = tree_copy_(tree_empty_strided_like(example_kwarg_inputs), example_kwarg_inputs)
            func(*args, **kwargs)
            del args, kwargs
    _synchronize(execution_env.device)

    # Static inputs.  With the native allocator they come from the
    # environment's pool, allocated inside a throw-away capture; the graph and
    # the rest of this function then reach them only through shadow copies.
    tmp_graph = static_inputs_ = static_kwarg_inputs_ = None
    if is_default_allocator:
        tmp_graph = torch.cuda.CUDAGraph()
        with execution_env.lock, torch.cuda.device(execution_env.device), torch.cuda.stream(execution_env.stream):
            with torch.cuda.graph(tmp_graph, pool=execution_env.mempool, stream=execution_env.stream):
                static_inputs_ = tree_empty_strided_like(example_inputs)
                static_kwarg_inputs_ = tree_empty_strided_like(example_kwarg_inputs)
        static_inputs = tree_shadow_copy(static_inputs_)
        static_kwarg_inputs = tree_shadow_copy(static_kwarg_inputs_)
    else:
        static_inputs = tree_empty_strided_like(example_inputs)
        static_kwarg_inputs = tree_empty_strided_like(example_kwarg_inputs)

    fwd_graph = torch.cuda.CUDAGraph()
    try:
        with execution_env.lock, torch.cuda.device(execution_env.device), torch.cuda.stream(execution_env.stream):
            # The static inputs may alias pool memory of other graphs: let
            # their replays still running on other streams end first.
            torch.cuda.synchronize()
            tree_copy_(static_inputs, example_inputs)
            tree_copy_(static_kwarg_inputs, example_kwarg_inputs)
            with torch.cuda.graph(fwd_graph, pool=execution_env.mempool, stream=execution_env.stream):
                static_outputs = func(*static_inputs, **static_kwarg_inputs)
    except Exception:
        logger.error("Failed to capture CUDA Graph, please try without it")
        raise

    if is_default_allocator:
        static_outputs = tree_shadow_copy(static_outputs)
    del tmp_graph, static_inputs_, static_kwarg_inputs_

    hidden = _types_hiding_tensors_from_tree_copy(static_outputs)
    if hidden:
        raise TypeError(
            "make_graphed_callable: outputs of type " + ", ".join(hidden)
            + " cannot be copied out of the graph's static buffers; return tensors in lists, tuples or dicts"
        )

    deps = [func]
    if isinstance(func, torch.nn.Module):
        deps.extend(convert_parameter_to_tensor(x) for x in func.parameters())
    elif isinstance(getattr(func, "__self__", None), torch.nn.Module):
        deps.extend(convert_parameter_to_tensor(x) for x in func.__self__.parameters())

    return make_graphed_function(
        deps, execution_env, fwd_graph, static_inputs, static_kwarg_inputs, static_outputs, training=training
    )


def make_graphed_function(
    deps, execution_env, fwd_graph, static_inputs, static_kwarg_inputs, static_outputs, training
):
    """Builds the module that replays ``fwd_graph`` and the function that calls it."""

    class _GraphedModule(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.deps = deps
            self.train(training)

        def forward(self, *inputs, **kwarg_inputs):
            with execution_env.lock:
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
            tree_copy_(static_inputs, inputs)
            tree_copy_(static_kwarg_inputs, kwarg_inputs)
            fwd_graph.replay()
            return static_outputs

    _graphed_module = _GraphedModule()

    def functionalized(*user_args, **user_kwarg_args):
        return _graphed_module(*user_args, **user_kwarg_args)

    return functionalized


def convert_parameter_to_tensor(x):
    return x.data if isinstance(x, torch.nn.Parameter) else x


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
        self.mempool = mempool
        self.device = _normalize_device(device)
        if stream is None:
            stream = torch.cuda.current_stream(self.device)
            if stream == torch.cuda.default_stream(self.device):
                stream = torch.cuda.Stream(device=self.device)
        self.stream = stream
        self.lock = threading.Lock() if lock is None else lock
        graph = torch.cuda.CUDAGraph()
        with torch.cuda.device(self.device), torch.cuda.stream(self.stream):
            with torch.cuda.graph(graph, pool=self.mempool, stream=self.stream):
                pass
        self.graph = graph
        # Event recorded after the latest replay on this environment (under `lock`).
        self._last_replay_done = None


def get_per_device_graph_execution_env(device=None):
    """The one ``GraphExecutionEnv`` of ``device`` (None: the current CUDA
    device), created with its own pool, stream and lock on first request."""
    device = _normalize_device(device)
    with per_device_execution_envs_lock:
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
    containers by type and items (dicts, sets and frozensets in any order,
    keys of any mix of types), anything else by its type.
    """
    return arg_key(arg, _tensor_key)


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
    if isinstance(x, torch.Tensor):
        return x.requires_grad
    return any(get_requires_grad_from_tensors(child) for child in _tree_children(x) or ())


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

    def is_compiling(self):
        return self._is_compiling.get()

    def get_inputs_key(self, func, inputs, kwargs):
        if not can_io_obj_be_perfectly_graphed((inputs, kwargs)):
            return None
        return (hash_arg(inputs), hash_arg(kwargs))

    def get_outputs_key(self, func, outputs):
        if not can_io_obj_be_perfectly_graphed(outputs):
            return None
        return hash_arg(outputs)

    def compile(self, func, inputs, kwargs):
        with self._is_compiling.set():
            graphed = simple_make_graphed_callable(func, inputs, kwargs, **self.kwargs)

            def functionalized(*args, **kwargs):
                return graphed(*args, **kwargs)

            return _wrap_like(functionalized, func)
