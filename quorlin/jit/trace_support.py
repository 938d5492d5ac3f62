"""TorchScript tracing of callables that take keyword and nested arguments.

``torch.jit.trace`` records a graph whose inputs and outputs are tensors
passed positionally.  This module puts a flat calling convention around it:
the pair ``(args, kwargs)`` of a call becomes one flat tensor sequence
(:mod:`quorlin.utils.flat_tensors`) on the way into the graph, and the graph's
flat outputs are rebuilt into the callable's own structure on the way out.

* :func:`trace_with_kwargs` traces a callable for one example call and returns
  the traced module with a ``call_helper`` that makes it callable as before.
* :func:`lazy_trace` traces once per input key, on first use.
* :class:`AutoTraceCompiler` offers the same tracing through the auto-compiler
  protocol (``is_compiling``, ``get_inputs_key``, ``get_outputs_key``,
  ``compile``).

A post-compiler (``ts_compiler``) may replace a traced module by another that
takes and returns the same flat tensor sequences.  It is called as
``ts_compiler(traced_m, call_helper, args, kwargs)`` when its signature has a
parameter named ``call_helper``, else as ``ts_compiler(traced_m, flat_inputs)``.
"""

import copy
import functools
import inspect
import operator
import threading

import torch

from quorlin.utils import flat_tensors
from quorlin.utils.arg_keys import arg_key
from quorlin.utils.copy import tree_copy
from quorlin.utils.auto_compiler import CompilingFlag
from quorlin.utils.logging import logger


def _training_of(obj, default):
    """``obj.training`` for a module (False when it has none), else ``default``."""
    if isinstance(obj, torch.nn.Module):
        return getattr(obj, "training", False)
    return default


def _version(tensor):
    try:
        return tensor._version
    except RuntimeError:  # inference tensors keep no version counter
        return None


def _rng_states():
    """The states of the default CPU generator and, once CUDA is in use, of
    the default CUDA generators."""
    cuda = torch.cuda.get_rng_state_all() if torch.cuda.is_initialized() else None
    return torch.get_rng_state(), cuda


def _set_rng_states(saved):
    cpu, cuda = saved
    torch.set_rng_state(cpu)
    if cuda is not None:
        torch.cuda.set_rng_state_all(cuda)


class _TensorState:
    """The parameters and buffers of a module tree, and the default random
    generators, at one point, to be put back.

    Tracing runs the callable more than once (``check_trace`` traces it again
    and runs it beside the trace), and each run moves whatever state its
    forward updates in place: BatchNorm running statistics and counters, any
    buffer, the random numbers drawn (dropout).  :meth:`mark` records which
    tensor each parameter and buffer slot holds and keeps the values that may
    change: every buffer (forwards update buffers in place, and not always
    visibly: BatchNorm's running statistics bump no version counter), every
    parameter whose version counter moved since the previous mark, and the
    generators' states.  :meth:`restore` binds those tensors again and copies
    the kept values back.  A parameter changed in place without a kept value
    cannot be put back; it is reported.
    """

    def __init__(self, module):
        self._slots = []  # (store dict, name, is a buffer)
        if isinstance(module, torch.nn.Module):
            for m in module.modules():
                for store, is_buffer in ((m._parameters, False), (m._buffers, True)):
                    self._slots.extend((store, name, is_buffer) for name, t in store.items() if t is not None)
        self._read()
        self._saved = {}
        self._rng = None

    def _read(self):
        self._tensors = [store[name] for store, name, _ in self._slots]
        self._versions = [_version(t) for t in self._tensors]

    def mark(self):
        """Makes the current state the one :meth:`restore` returns to."""
        before = self._versions
        self._read()
        self._saved = {}
        with flat_tensors.tracer_paused(), torch.no_grad():
            for i, ((_, _, is_buffer), tensor, version) in enumerate(zip(self._slots, self._tensors, self._versions)):
                if is_buffer or version is None or version != before[i]:
                    self._saved[i] = tensor.detach().clone()
            self._rng = _rng_states()

    def restore(self):
        """Binds the marked tensors again and copies their kept values back;
        logs the parameters changed since without a kept value."""
        lost = []
        with flat_tensors.tracer_paused(), torch.no_grad():
            for i, ((store, name, _), tensor) in enumerate(zip(self._slots, self._tensors)):
                if store.get(name) is not tensor:
                    store[name] = tensor
                saved = self._saved.get(i)
                if saved is not None:
                    tensor.copy_(saved)
                elif _version(tensor) != self._versions[i]:
                    lost.append(name)
            if self._rng is not None:
                _set_rng_states(self._rng)
        if lost:
            logger.warning(
                "Tracing changed " + ", ".join(sorted(set(lost))) + " in place; those changes "
                "could not be undone, so they count more than once (keep such state in buffers)"
            )


def _trace(func, pos_args, trace_kwargs, after_run=None):
    """``torch.jit.trace`` of ``func`` in the flat calling convention.

    ``after_run(outputs)`` is called after each run of ``func`` while tracing
    and checking.  Returns ``(traced_module, call_helper)``.
    """
    traceable = TraceablePosArgOnlyModuleWrapper(func)
    if after_run is not None:
        traceable._after_run = after_run
    traced_m = torch.jit.trace(traceable, pos_args, **dict(trace_kwargs))
    training = _training_of(func, None)

    def call_helper(m):
        return TracedPosArgOnlyModuleWrapper(m, training=training)

    return traced_m, call_helper


def trace_with_kwargs(func, example_inputs=None, example_kwarg_inputs=None, **kwargs):
    """Traces ``func`` called as ``func(*example_inputs, **example_kwarg_inputs)``.

    Both example halves may hold tensors inside nested tuples, lists and
    dicts; the tracer sees copies, so ``func`` may change them in place.
    ``kwargs`` go to ``torch.jit.trace`` unchanged (``check_trace``,
    ``strict``, ...).  Tracing leaves the buffers of a module ``func`` and
    the default random generators as it found them: the runs it makes move
    no running statistics and draw no random numbers.

    Returns ``(traced_module, call_helper)``.  The traced module takes and
    returns flat tensor sequences; ``call_helper(m)`` wraps it, or a module a
    post-compiler made of it, in a :class:`TracedPosArgOnlyModuleWrapper`
    that is called like ``func``.  That wrapper's training flag is ``func``'s
    flag right after tracing when ``func`` is a module, else the flag of
    ``m``.

    As with any trace, what is not a tensor is fixed by the example call:
    call the result with the same non-tensor values and the same arrangement
    of positional and keyword tensors (:func:`lazy_trace` keys on both).
    """
    if example_inputs is None:
        example_inputs = ()
    if example_kwarg_inputs is None:
        example_kwarg_inputs = {}
    pos_args = flat_tensors.flattern((tree_copy(example_inputs), tree_copy(example_kwarg_inputs)))
    state = _TensorState(func)
    state.mark()
    try:
        return _trace(func, pos_args, kwargs)
    finally:
        state.restore()


def _trace_first_call(func, args, kwargs, trace_kwargs, ts_compiler):
    """Traces ``func`` on the call ``func(*args, **kwargs)`` itself.

    The tracing run is the call: it runs on the caller's arguments, and its
    outputs are returned.  Whatever runs after it (the trace check, the
    post-compiler) leaves the state of ``func`` as that run left it, so the
    call has the side effects of one eager call.  Returns
    ``(traced_module, call_helper, outputs)``.
    """
    # Nothing runs after the tracing run without a check or a post-compiler.
    runs_again = trace_kwargs.get("check_trace", True) or ts_compiler is not None
    state = _TensorState(func) if runs_again else None
    first_run = []

    def after_run(outputs):
        if not first_run:
            first_run.append(outputs)
            if state is not None:
                state.mark()

    try:
        traced_m, call_helper = _trace(func, flat_tensors.flattern((args, kwargs)), trace_kwargs, after_run)
        if ts_compiler is not None:
            traced_m = _call_ts_compiler(ts_compiler, traced_m, call_helper, args, kwargs)
    finally:
        if first_run and state is not None:
            state.restore()
    return traced_m, call_helper, first_run[0]


def _call_ts_compiler(ts_compiler, traced_m, call_helper, args, kwargs):
    """Runs a post-compiler in the form its signature asks for; returns its module.

    It gets copies of the example call's arguments: one that runs the module
    on them leaves the caller's tensors alone.
    """
    args, kwargs = tree_copy(args), tree_copy(kwargs)
    if "call_helper" in inspect.signature(ts_compiler).parameters:
        return ts_compiler(traced_m, call_helper, args, kwargs)
    converted_args = call_helper(traced_m).convert_inputs(args, kwargs)
    return ts_compiler(traced_m, converted_args)


def _set_self(target, func):
    """Gives ``target`` the ``__self__`` of ``func`` (the module itself for a module)."""
    if isinstance(func, torch.nn.Module):
        target.__self__ = func
        return
    try:
        owner = func.__self__
    except Exception:  # any failing lookup counts as "no owner"
        return
    target.__self__ = owner


def lazy_trace(func, *, ts_compiler=None, **kwargs_):
    """Wraps ``func`` so that it is traced on the first call of each input key.

    The key is ``(training, hash_arg(args), hash_arg(kwargs))``, with the
    training flag of the module ``func`` belongs to read at each call.  Each
    traced module is kept in the wrapper's ``_cached`` dict; clearing it makes
    the next calls trace again.  Extra keyword arguments go to every
    ``torch.jit.trace`` call; ``ts_compiler`` is an optional post-compiler.

    Calls with the same key share one traced module, so tensors of another
    shape, dtype or device in the same structure reuse it: decorate only
    callables whose traced graph does not depend on those.  Non-tensor
    arguments (numbers, strings, dtypes, devices) are part of the key, by
    type and exact value.

    The first call of a key is the tracing run itself: it runs ``func`` once
    on the caller's arguments and returns its outputs, so its side effects
    are those of one eager call.  The runs of the trace check
    (``check_trace``, on by default in ``torch.jit.trace``) and of the
    post-compiler leave the parameters and buffers of ``func``'s module and
    the default random generators as that run left them; other state they
    change (plain Python attributes, modules that a plain function reaches
    through globals or closures) is changed again, so pass
    ``check_trace=False`` for callables that keep such state.
    """
    lock = threading.Lock()
    traced_modules = {}
    name = getattr(func, "__name__", func.__class__.__name__)
    wrapped = func.forward if isinstance(func, torch.nn.Module) else func
    module_to_be_traced = to_module(wrapped)
    # Ident of the thread that holds ``lock`` while tracing, or None.
    tracing_thread = None

    @functools.wraps(wrapped)
    def wrapper(*args, **kwargs):
        nonlocal tracing_thread
        key = (module_to_be_traced.training, hash_arg(args), hash_arg(kwargs))
        traced_module = traced_modules.get(key)
        if traced_module is None:
            if tracing_thread == threading.get_ident():
                # Called from inside its own tracing (a recursive callable, or
                # a post-compiler that calls it): ``lock`` is ours already.
                # Running the callable itself records it into the enclosing
                # trace, which is what tracing a recursion means.
                return module_to_be_traced(*args, **kwargs)
            with lock:
                traced_module = traced_modules.get(key)
                if traced_module is None:
                    tracing_thread = threading.get_ident()
                    try:
                        logger.info("Tracing " + format(name))
                        traced_m, call_helper, outputs = _trace_first_call(
                            module_to_be_traced, args, kwargs, kwargs_, ts_compiler
                        )
                        traced_modules[key] = call_helper(traced_m)
                    finally:
                        tracing_thread = None
                    # The tracing run was this call.
                    return outputs
        return traced_module(*args, **kwargs)

    _set_self(wrapper, func)
    wrapper._cached = traced_modules
    return wrapper


def to_module(func, self=None):
    """``func`` as a ``torch.nn.Module``.

    A module is returned as is.  Any other callable is put in a new
    ``FuncModule`` whose ``training`` flag is that of ``self``, or of the
    module a bound method belongs to, or False when there is none.  The owner
    becomes the ``FuncModule``'s child, so its parameters, buffers and
    ``train()``/``eval()`` are reached through it.
    """
    if isinstance(func, torch.nn.Module):
        return func

    class FuncModule(torch.nn.Module):
        def __init__(self, func, module=None):
            super().__init__()
            self.func = func
            self.module = module
            self.__name__ = func.__name__

        @functools.wraps(func)
        def forward(self, *args, **kwargs):
            return self.func(*args, **kwargs)

        @property
        def training(self):
            return getattr(getattr(self, "module", None), "training", False)

        @training.setter
        def training(self, mode):
            # ``torch.nn.Module.__init__`` assigns the flag before ``module``
            # exists; that assignment has nowhere to go and is dropped.
            owner = getattr(self, "module", None)
            if owner is not None and hasattr(owner, "training"):
                owner.training = mode

    if self is None:
        owner = getattr(func, "__self__", None)
        if isinstance(owner, torch.nn.Module):
            self = owner
    if self is not None:
        return FuncModule(func, self)
    return FuncModule(func)


def hash_arg(arg):
    """The hashable key part of one argument value.

    Tensors key by their type alone (a trace serves every shape, dtype and
    device); every other value as :func:`quorlin.utils.arg_keys.arg_key`
    keys it: numbers, strings, bytes, enum members, dtypes, devices, layouts
    and memory formats by type and exact value (``1``, ``1.0`` and ``True``
    apart, ``-0.0`` apart from ``0.0``, NaN matching NaN), containers by type
    and items (dicts and sets in iteration order), dataclass instances by type and fields,
    anything else by identity.
    """
    return arg_key(arg, type)


class TracedPosArgOnlyModuleWrapper(torch.nn.Module):
    """Calls a traced module in the calling convention of the traced callable.

    Each call flattens ``(args, kwargs)``, runs ``module`` on the flat
    tensors and rebuilds its flat outputs.
    """

    def __init__(self, module, *, training=None):
        super().__init__()
        if training is None:
            training = _training_of(module, False)
        self.train(training)
        # Attached after ``train`` so that the inner module's mode is kept.
        self.module = module

    def forward(self, *args, **kwargs):
        module = self.module
        flat_inputs = self.convert_inputs(args, kwargs)
        return flat_tensors.unflattern(module(*flat_inputs))

    def convert_inputs(self, args=(), kwargs=None):
        """The flat tensor sequence that the traced module takes for this call."""
        if kwargs is None:
            kwargs = {}
        return flat_tensors.flattern((args, kwargs))


class TraceablePosArgOnlyModuleWrapper(torch.nn.Module):
    """The module handed to ``torch.jit.trace``: flat tensors in, flat tensors out."""

    def __init__(self, module):
        super().__init__()
        self.train(_training_of(module, False))
        # Attached after ``train`` so that the inner module's mode is kept.
        self.module = module

    def forward(self, *args):
        inputs, kwargs = flat_tensors.unflattern(args)
        outputs = self.module(*inputs, **dict(kwargs))
        after_run = self.__dict__.get("_after_run")
        if after_run is not None:
            after_run(outputs)
        return flat_tensors.flattern(outputs)


def can_io_obj_be_perfectly_traced(obj):
    """Whether ``obj`` survives the flat calling convention without loss."""
    return flat_tensors.can_be_perfectly_flattened(obj)


class AutoTraceCompiler:
    """TorchScript tracing through the auto-compiler protocol.

    The caller keeps its own cache by ``get_inputs_key``/``get_outputs_key``
    and asks ``compile`` for a traced function on a miss.  Keyword arguments
    of the constructor go to every ``torch.jit.trace`` call.
    """

    def __init__(self, *, ts_compiler=None, **kwargs):
        self.ts_compiler = ts_compiler
        self.kwargs = kwargs
        self._is_compiling = CompilingFlag()

    def is_compiling(self):
        """Whether a ``compile`` of this object runs on the calling thread."""
        return self._is_compiling.get()

    def get_inputs_key(self, func, inputs, kwargs):
        """``(hash_arg(inputs), hash_arg(kwargs), training)``, None for inputs
        that cannot be traced.

        ``training`` is the flag of the module ``func`` is or belongs to
        (False for other callables): a trace bakes in the mode (dropout,
        batch statistics), so a caller's cache must not serve a call in one
        mode with the trace of the other.
        """
        if not can_io_obj_be_perfectly_traced((inputs, kwargs)):
            return None
        owner = func if isinstance(func, torch.nn.Module) else getattr(func, "__self__", None)
        return (hash_arg(inputs), hash_arg(kwargs), _training_of(owner, False))

    def get_outputs_key(self, func, outputs):
        if not can_io_obj_be_perfectly_traced(outputs):
            return None
        return (hash_arg(outputs),)

    def compile(self, func, inputs, kwargs):
        """Traces ``func`` for the call ``func(*inputs, **kwargs)``; returns a function that runs the trace."""
        with self._is_compiling.set():
            wrapped = func.forward if isinstance(func, torch.nn.Module) else func
            module_to_be_traced = to_module(wrapped)
            traced_m, call_helper = trace_with_kwargs(module_to_be_traced, inputs, kwargs, **self.kwargs)
            if self.ts_compiler is not None:
                # Compiling leaves the module's state as it found it, also
                # when the post-compiler runs the module.
                state = _TensorState(module_to_be_traced)
                state.mark()
                try:
                    traced_m = _call_ts_compiler(self.ts_compiler, traced_m, call_helper, inputs, kwargs)
                finally:
                    state.restore()
            traced_module = call_helper(traced_m)

            @functools.wraps(wrapped)
            def functionalized(*args, **kwargs):
                return traced_module(*args, **kwargs)

            _set_self(functionalized, func)
            return functionalized


# --- ATen graphs holding calls the tracer cannot record ---------------------


def make_graph_module_traceable(gm):
    """``gm``, or a module that runs it in a form ``torch.jit.trace`` records.

    The tracer records the functional fills (``aten.fill``, ``aten.zero``),
    which a functionalized graph holds for every in-place fill with a
    number (``m[:2] = 1.0``, ``m.fill_(2.0)``, ``m.zero_()``), as calls of
    ``full_like``/``zeros_like`` with arguments that no TorchScript schema
    takes, and the trace then fails.  A graph holding them is copied, with
    each made as ATen makes it: the in-place fill of a new tensor laid out
    like its input (``empty_like``).

    The tracer cannot record an operator argument of a fixed-size list of
    booleans (``bool[3]``): the output masks of ``convolution_backward`` and
    of the normalization backward operators, which backward graphs are made
    of.  A graph holding such calls is run by an FX interpreter that makes
    each of them through a TorchScript function with the masks inside, which
    the tracer records as a call.  The outputs a mask leaves undefined, which
    the graph never uses, come out of that function as empty tensors: the
    tracer cannot record undefined ones either.
    """
    gm = _with_in_place_fills(gm)
    if not any(node.op == "call_function" and _bool_mask_positions(node.target) for node in gm.graph.nodes):
        return gm
    return _MaskedCallsGraph(gm)


@functools.lru_cache(maxsize=None)
def _in_place_fills():
    """The functional fill operators, each with its in-place form."""
    aten = torch.ops.aten
    return {
        aten.fill.Scalar: aten.fill_.Scalar,
        aten.fill.Tensor: aten.fill_.Tensor,
        aten.zero.default: aten.zero_.default,
    }


def _with_in_place_fills(gm):
    """``gm``, or a copy of it in which each functional fill ``fill(x, v)``
    is ``fill_(empty_like(x), v)``, as ATen computes it (same values, same
    strides)."""
    fills = _in_place_fills()
    if not any(node.op == "call_function" and node.target in fills for node in gm.graph.nodes):
        return gm
    graph = copy.deepcopy(gm.graph)
    for node in list(graph.nodes):
        if node.op != "call_function" or node.target not in fills:
            continue
        self_arg = node.args[0] if node.args else node.kwargs["self"]
        rest = {key: value for key, value in node.kwargs.items() if key != "self"}
        with graph.inserting_before(node):
            empty = graph.call_function(torch.ops.aten.empty_like.default, (self_arg,))
            filled = graph.call_function(fills[node.target], (empty, *node.args[1:]), rest)
        filled.meta.update(node.meta)
        node.replace_all_uses_with(filled)
        graph.erase_node(node)
    # (The copy shares gm's parameters, buffers and submodules, and takes its training flag.)
    return torch.fx.GraphModule(gm, graph)


def _bool_mask_positions(target):
    """Positions of the fixed-size ``bool[N]`` arguments of an ATen operator."""
    if not isinstance(target, torch._ops.OpOverload):
        return ()
    return tuple(
        i
        for i, argument in enumerate(target._schema.arguments)
        if isinstance(argument.type, torch.ListType)
        and argument.type.getElementType() == torch.BoolType.get()
        and argument.N is not None
    )


@functools.lru_cache(maxsize=None)
def _masked_call_function(op, positions, masks):
    """A TorchScript function that calls ``op`` with the arguments at
    ``positions`` fixed to ``masks`` and takes the other ones in order."""
    schema = op._schema
    params, call_args = [], []
    for i, argument in enumerate(schema.arguments):
        if i in positions:
            value = repr(list(masks[positions.index(i)]))
        else:
            value = f"a{i}"
            params.append(f"a{i}: {argument.type.annotation_str}")
        call_args.append(f"{argument.name}={value}" if argument.kwarg_only else value)
    namespace, name = schema.name.split("::")
    call = f"torch.ops.{namespace}.{name}({', '.join(call_args)})"
    returns = [r.type.annotation_str for r in schema.returns]
    if len(returns) == 1:
        source = f"def call({', '.join(params)}) -> {returns[0]}:\n    return {call}\n"
    else:
        # With one mask, output j is computed only when mask[j] is set.
        mask = masks[0] if len(masks) == 1 else ()
        outputs = [
            "torch.empty([0])" if j < len(mask) and not mask[j] and kind == "Tensor" else f"r[{j}]"
            for j, kind in enumerate(returns)
        ]
        source = (
            f"def call({', '.join(params)}) -> Tuple[{', '.join(returns)}]:\n"
            f"    r = {call}\n"
            f"    return ({', '.join(outputs)},)\n"
        )
    return torch.jit.CompilationUnit(source).call


class _MaskedCallsInterpreter(torch.fx.Interpreter):
    """Runs a graph, making calls with ``bool[N]`` arguments through
    :func:`_masked_call_function`."""

    def run_node(self, n):
        self._node = n
        return super().run_node(n)

    def call_function(self, target, args, kwargs):
        positions = _bool_mask_positions(target)
        if not positions:
            return super().call_function(target, args, kwargs)
        values = []
        for i, argument in enumerate(target._schema.arguments):
            if i < len(args):
                values.append(args[i])
            elif argument.name in kwargs:
                values.append(kwargs[argument.name])
            else:
                values.append(argument.default_value)
        masks = tuple(tuple(bool(b) for b in values[i]) for i in positions)
        if len(masks) == 1:
            self._check_masked_outputs_unused(masks[0])
        function = _masked_call_function(target, positions, masks)
        return function(*(value for i, value in enumerate(values) if i not in positions))

    def _check_masked_outputs_unused(self, mask):
        # The call stands in empty tensors for the outputs its mask turns off.
        node = self._node
        for user in node.users:
            if user.target is operator.getitem and user.users:
                index = user.args[1]
                if isinstance(index, int) and index < len(mask) and not mask[index]:
                    raise RuntimeError(
                        f"cannot trace {node.format_node()}: output {index}, which its mask leaves "
                        "uncomputed, is used"
                    )


class _MaskedCallsGraph(torch.nn.Module):
    """Runs a graph module through :class:`_MaskedCallsInterpreter`."""

    def __init__(self, gm):
        super().__init__()
        self.train(gm.training)
        self.gm = gm

    def forward(self, *args):
        return _MaskedCallsInterpreter(self.gm).run(*args)
