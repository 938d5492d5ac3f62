"""Every use of TorchInductor/functorch private APIs goes through this module.

Private APIs move between PyTorch releases: keep each use here, detect the
feature rather than comparing version strings, and give each shim a test.
"""

import contextlib
import functools
import inspect
import itertools


# --- compile driver (quorlin.graph_compiler.graph_compiler) -----------------


def get_aot_export_function():
    """functorch's ahead-of-time export, ``_aot_export_function``.

    Called as ``fn(func, args, decompositions=..., pre_dispatch=...)`` and
    returns four values, the first being the exported graph module.
    """
    from torch._functorch import aot_autograd

    return aot_autograd._aot_export_function


def export_mutates_inputs(metadata):
    """Whether the metadata that ``_aot_export_function`` returns records an
    input whose data or metadata the graph changes in place.

    The exported inference graph does not write such changes back: it
    returns the new values as extra leading outputs.
    """
    return any(info.mutates_data or info.mutates_metadata for info in metadata.input_info)


@contextlib.contextmanager
def functorch_levels_kept():
    """Context manager that leaves functorch's transform levels (``vmap``,
    ``grad``, ...) as it found them, also when its block raises.

    A graph that TorchDynamo captured from ``torch.vmap`` enters and leaves
    a vmap level itself; a trace of it that fails in between (an export
    that gives up, for a fallback to trace the graph otherwise) would leave
    that level entered, and the fallback and TorchDynamo's guards would
    then run inside it.
    """
    from torch._C import _functorch

    depth = _functorch.get_dynamic_layer_stack_depth()
    try:
        yield
    finally:
        _functorch.pop_dynamic_layer_stack_and_undo_to_depth(depth)


def unbacked_symbols(value):
    """The unbacked symbols (numbers that only tensor data decides: the size
    of a ``nonzero`` result, a value read with ``item()``) of the symbolic
    numbers among the leaves of ``value`` (tensors' sizes not included)."""
    import torch
    from torch.fx.experimental.symbolic_shapes import free_unbacked_symbols
    from torch.utils import _pytree

    numbers = (torch.SymInt, torch.SymFloat, torch.SymBool)
    return set().union(*(free_unbacked_symbols(x) for x in _pytree.tree_leaves(value) if isinstance(x, numbers)))


def holds_for_every_size(condition, sizes):
    """Whether the symbolic condition ``condition`` (a ``torch.SymBool``)
    holds whatever non-negative integers the symbols ``sizes`` stand for,
    as ``u0 >= 0`` does (and ``u0 <= 4``, ``u0 >= 1`` do not)."""
    import sympy
    import torch

    if not isinstance(condition, torch.SymBool):
        return False
    expr = condition.node.expr
    free = {symbol: sympy.Dummy(integer=True, nonnegative=True) for symbol in expr.free_symbols if symbol in sizes}
    return expr.xreplace(free) is sympy.true


def get_inductor_compile_wrapper():
    """The class ``torch.compile(backend="inductor")`` uses as its backend.

    Constructed with the keywords ``mode``, ``options`` and ``dynamic``, then
    called with ``(gm, example_inputs)``; returns the compiled callable.
    """
    import torch

    return torch._TorchCompileInductorWrapper


def list_inductor_mode_options(mode, dynamic=None):
    """TorchInductor options that the named mode (e.g. "max-autotune") sets."""
    from torch._inductor import list_mode_options

    return list_mode_options(mode, dynamic)


def get_inductor_config_dict():
    """A copy of TorchInductor's configuration, keyed by dotted option name."""
    from torch._inductor import config

    # ``to_dict()`` is deprecated in recent releases; ``get_config_copy()``
    # returns the same mapping.
    getter = getattr(config, "get_config_copy", None) or config.to_dict
    return getter()


def reset_async_compile_process_pool():
    """Shuts down TorchInductor's asynchronous compile workers.

    Workers copy TorchInductor's configuration when they start; after a
    configuration change they would compile with stale values.  The next
    compile starts a fresh pool.
    """
    from torch._inductor import async_compile

    async_compile.shutdown_compile_workers()


def as_plain_callable(compiled_fn):
    """Wraps an Inductor-compiled callable so that it is called as ``fn(*args)``.

    ``aot_autograd`` calls a compiler's result with one list of arguments
    when the result carries ``_boxed_call``, otherwise with the arguments
    spread.  The callable ``torch._TorchCompileInductorWrapper`` returns
    takes spread arguments but inherits ``_boxed_call`` from what it wraps,
    so handing it back to ``aot_autograd`` as is would pass it a single
    list.  The plain wrapper carries no such flag.

    The callable comes behind a Dynamo ``disable`` layer; the wrapper calls
    what is inside it and carries one such layer itself, which the next
    wrapper (:func:`without_dynamo_disable`) or Dynamo itself unwraps
    again, so that a call runs one layer, not one per wrapper.
    """
    import torch

    inner = without_dynamo_disable(compiled_fn)

    def compiled(*args):
        return inner(*args)

    return torch.compiler.disable(compiled)


def without_dynamo_disable(fn):
    """``fn`` without the Dynamo ``disable`` layers around it.

    Each layer costs every call (it switches Dynamo's frame evaluation off
    and on again); one around the outermost wrapper is enough, since it
    holds for everything called inside.
    """
    from torch._dynamo.eval_frame import innermost_fn

    return innermost_fn(fn)


# --- Triton fast-math code generation (quorlin.inductor.codegen.triton) -----

TRITON_IMPORTS_FUNCTION = "gen_common_triton_imports"


def _attribute_or_none(obj, name):
    """``getattr(obj, name)``, with any error while reading it counted as absent."""
    try:
        return getattr(obj, name)
    except Exception:
        return None


def find_triton_imports_owner(module, kernel_class_name):
    """Where TorchInductor defines the function writing the import header of
    the Triton kernels that ``module`` generates.

    Older releases define ``gen_common_triton_imports`` as a function of the
    module (``torch._inductor.codegen.triton``; ``select_algorithm`` imports
    it by name); recent ones as a classmethod of the Triton kernel class
    (``TritonKernel``, inherited by ``select_algorithm.TritonTemplateKernel``).
    Returns the module, or the class in ``module.<kernel_class_name>``'s MRO
    that holds the function in its own ``__dict__`` (the one to patch so that
    every kernel class sees the change), or None when neither exists.
    """
    if _attribute_or_none(module, TRITON_IMPORTS_FUNCTION) is not None:
        return module
    kernel_cls = _attribute_or_none(module, kernel_class_name)
    if isinstance(kernel_cls, type):
        for klass in kernel_cls.__mro__:
            if TRITON_IMPORTS_FUNCTION in vars(klass):
                return klass
    return None


def find_triton_imports_owners(codegen_triton, select_algorithm):
    """``(owner for the code generator, owner for select_algorithm's
    templates)``, each as :func:`find_triton_imports_owner` returns it.
    ``select_algorithm`` is looked at only when the code generator has one."""
    codegen_owner = find_triton_imports_owner(codegen_triton, "TritonKernel")
    if codegen_owner is None:
        return None, None
    return codegen_owner, find_triton_imports_owner(select_algorithm, "TritonTemplateKernel")


def prepare_triton_overrides_for_patching():
    """Runs TorchInductor's once-only set-up of its Triton kernel overrides.

    Recent releases copy some ``TritonOverrides`` methods (``sqrt``, ``sin``,
    ``cos``, ...) onto ``TritonKernelOverrides`` as fp64 routers the first
    time a Triton kernel is built, cached for the life of the process.
    Done while a ``TritonOverrides`` method is patched, the router would keep
    the replacement for good; done before, it shadows the patch.  Running it
    here, before patching, makes the copies exist so that callers can patch
    them too.
    """
    from torch._inductor.codegen import triton as codegen_triton

    kernel_overrides = getattr(codegen_triton, "TritonKernelOverrides", None)
    setup = getattr(kernel_overrides, "_setup_libdevice_routing", None)
    if setup is None:
        return
    from torch._inductor import lowering  # noqa: F401  (registers the routed ops)

    setup()


def disable_fx_graph_cache():
    """Context manager that keeps TorchInductor's FX graph caches (local and
    remote) from being read or written while it is active."""
    from torch._inductor import config as inductor_config

    options = {
        key: False
        for key in ("fx_graph_cache", "fx_graph_remote_cache")
        if hasattr(inductor_config, key)
    }
    return inductor_config.patch(options)


# --- graphs that aot_autograd hands to the compile driver -------------------


def enters_autocast(node):
    """Whether an FX node of a captured graph enters an autocast region (as
    TorchDynamo records ``with torch.autocast(...)``)."""
    import torch

    return node.op == "call_function" and node.target is torch.amp.autocast_mode._enter_autocast


def autocast_enabled():
    """Whether autocast is enabled for any device type."""
    import torch

    return torch._C._is_any_autocast_enabled()


def autocast_disabled():
    """Context manager under which autocast is off for every device type
    (entered again inside it, it applies)."""
    import torch

    return torch._C._DisableAutocast()


def dynamo_compile_lock():
    """TorchDynamo's compile lock (re-entrant), held while it compiles a frame."""
    from torch._dynamo import convert_frame

    return convert_frame.compile_lock


def _is_immutable_option(value):
    return value is None or type(value) in (bool, int, float, str, tuple)


def get_inductor_config_values():
    """TorchInductor's configuration keyed by dotted option name, each
    option's own value: unlike :func:`get_inductor_config_dict`, which
    deep-copies, a user's object (a custom graph pass, a list of them) is
    the object TorchInductor holds."""
    from torch._inductor import config

    values = get_inductor_config_dict()
    for key, value in values.items():
        if not _is_immutable_option(value):
            values[key] = getattr(config, key)
    return values


def inductor_config_patch_to(snapshot):
    """Context manager that puts TorchInductor's configuration back to
    ``snapshot`` (a :func:`get_inductor_config_values` result) for its
    duration.

    Only the options whose value differs from the current one are patched:
    plain values by equality, objects by identity, so that an option is
    given back the very object it held (a custom pass records what it sees).
    Returns ``(patch, changed option names)``.
    """
    from torch._inductor import config

    current = get_inductor_config_values()
    changes = {}
    for key, value in snapshot.items():
        if key not in current:
            continue
        now = current[key]
        same = now == value if _is_immutable_option(value) and _is_immutable_option(now) else now is value
        if not same:
            changes[key] = value
    return config.patch(changes), frozenset(changes)


def pytree_codegen_of(gm):
    """The code generator of ``gm``'s graph when it takes and returns
    pytrees (``torch._dynamo.export`` graphs embed the input and output
    structure there), else None.  It flattens call arguments with
    ``process_inputs(*args)`` and rebuilds outputs with
    ``process_outputs(flat)``."""
    import torch

    codegen = getattr(getattr(gm, "graph", None), "_codegen", None)
    return codegen if isinstance(codegen, torch.fx.graph._PyTreeCodeGen) else None


def inductor_decomposition_table():
    """A copy of the decomposition table TorchInductor traces with (its own
    ``select_decomp_table()``, which hands out a shared dict)."""
    from torch._inductor.decomposition import select_decomp_table

    return dict(select_decomp_table())


def compile_fx_with_inductor(gm, example_inputs, *, decompositions, inner_compile):
    """TorchInductor's own ``compile_fx`` on a TorchDynamo graph: one
    ``aot_autograd`` trace with ``decompositions`` and TorchInductor's
    partitioner, each graph it makes handed to ``inner_compile(gm,
    example_inputs, **kwargs)``, which must return what
    :func:`inductor_compile_fx_inner` returns for the same arguments (or a
    callable in the same boxed calling convention).

    AOTAutograd's cache stays off: a hit would skip ``inner_compile`` (and
    whatever it adds to TorchInductor's compile), and its key does not
    cover ``inner_compile``.  TorchInductor's FX graph cache, consulted
    within ``compile_fx_inner`` for the graph as ``inner_compile`` hands
    it over, still applies.
    """
    from torch._functorch import config as functorch_config
    from torch._inductor.compile_fx import compile_fx

    with functorch_config.patch(enable_autograd_cache=False):
        return compile_fx(gm, list(example_inputs), inner_compile=inner_compile, decompositions=decompositions)


def inductor_compile_fx_inner(gm, example_inputs, **kwargs):
    """TorchInductor's ``compile_fx_inner``: code generation for one graph
    of its ``aot_autograd`` run, with the keyword arguments ``compile_fx``
    passed to its ``inner_compile``."""
    from torch._inductor.compile_fx import compile_fx_inner

    return compile_fx_inner(gm, example_inputs, **kwargs)


def with_decompositions_getter(kwargs, getter):
    """The keyword arguments ``compile_fx`` passed to its ``inner_compile``,
    with ``getter`` (a module-level function, which pickles by name) as the
    function that hands out the decomposition table.

    ``compile_fx`` given a table passes it on wrapped in an object that
    TorchInductor's FX graph cache cannot key (it pickles the table's
    functions), and so bypasses the cache for every graph.
    """
    if "get_decomp_fn" not in kwargs:
        return kwargs
    return {**kwargs, "get_decomp_fn": getter}


def is_backward_inner_compile(kwargs):
    """Whether the keyword arguments ``compile_fx`` passed to its
    ``inner_compile`` are those of a backward graph."""
    return bool(kwargs.get("is_backward", False))


def fresh_inductor_cache():
    """Context manager under which TorchInductor (and the autograd cache that
    lives beside it) starts from empty caches: a new cache directory, and the
    in-process caches of compiled code cleared.  For tests and benchmarks that
    must compile rather than reuse an earlier result."""
    from torch._inductor import utils

    fresh = getattr(utils, "fresh_cache", None) or utils.fresh_inductor_cache
    return fresh()


def no_dispatch_modes():
    """Context manager under which no Python dispatch mode is active.

    aot_autograd runs the first call of a compiled graph under a mode of its
    own (an analysis of custom operators); a TorchScript trace made within
    that call must not see it, or the calls the mode takes over are recorded
    as constants, and the TorchScript code run under it fails on operators
    with scalar arguments.
    """
    from torch.utils._python_dispatch import _disable_current_modes

    return _disable_current_modes()


def extra_cache_key(tag: str):
    """Context manager adding ``tag`` to the key of every compile cache of
    ``torch.compile`` (TorchInductor's FX graph cache, AOTAutograd's cache,
    autotuning results) for the compiles inside it.

    Those keys cover PyTorch's own configuration, not what quorlin's
    lowerings read: the tag carries that.  A tag the user set stays part of
    the key.  Without PyTorch's key tag, the FX graph caches are kept off
    instead.
    """
    import torch.compiler.config as compiler_config

    current = getattr(compiler_config, "cache_key_tag", None)
    if current is None:
        return disable_fx_graph_cache()
    return compiler_config.patch(cache_key_tag=f"{current}|{tag}" if current else tag)


# --- lowerings (quorlin.inductor.kernels) ----------------------------------


def inductor_config():
    """TorchInductor's configuration module."""
    from torch._inductor import config

    return config


def current_graph():
    """The graph TorchInductor is lowering (``V.graph``)."""
    from torch._inductor.virtualized import V

    return V.graph


def graph_uses_cpp_wrapper() -> bool:
    """Whether the graph being lowered gets a C++ wrapper (which cannot call
    Python extern kernels)."""
    return bool(current_graph().cpp_wrapper)


def graph_fake_mode():
    """The fake-tensor mode of the graph being lowered."""
    return current_graph().fake_mode


def ops():
    """TorchInductor's current ops handler (``V.ops``): inside a template's
    epilogue function, its methods write Triton code."""
    from torch._inductor.virtualized import V

    return V.ops


def size_hint(expr) -> int:
    """A concrete value for a size expression of the graph being lowered,
    without adding a guard (for heuristics only)."""
    sizevars = current_graph().sizevars
    fallback = getattr(inductor_config(), "unbacked_symint_fallback", 8192)
    hint = getattr(sizevars, "optimization_hint", None) or sizevars.size_hint
    return int(hint(expr, fallback=fallback))


def statically_known_true(condition) -> bool:
    """Whether a size condition (a bool, or a sympy relation over the sizes
    of the graph being lowered) holds for every value the sizes can take.

    No guard is added; unknown counts as false.  Conditions that sympy
    decides by itself need no graph.
    """
    import sympy

    if isinstance(condition, bool):
        return condition
    if condition is sympy.true or condition is sympy.false:
        return bool(condition)
    return bool(current_graph().sizevars.statically_known_true(condition))


def guard_or_false(condition) -> bool:
    """Whether a size condition (a bool, or a sympy relation over the sizes
    of the graph being lowered) holds for the sizes at hand, guarding the
    compiled graph on the answer; false where no value is known (unbacked
    sizes).  Conditions that sympy decides by itself need no graph."""
    import sympy

    if isinstance(condition, bool):
        return condition
    if condition is sympy.true or condition is sympy.false:
        return bool(condition)
    return bool(current_graph().sizevars.guard_or_false(condition))


def guard_static_sizes(sizes):
    """Specialises the compiled graph on ``sizes`` and returns them as ints.

    Older releases call this ``evaluate_static_shapes``; recent ones
    ``guard_int_seq``.
    """
    sizevars = current_graph().sizevars
    evaluate = getattr(sizevars, "evaluate_static_shapes", None) or sizevars.guard_int_seq
    return [int(size) for size in evaluate(sizes)]


def check_equals_and_simplify(left, right):
    """Guards that two size expressions are equal and returns the simpler one."""
    return current_graph().sizevars.check_equals_and_simplify(left, right)


def realize_inputs(*nodes):
    """Realizes IR nodes into buffers (or views of buffers) that kernels can
    take as inputs; one node in, one out; several in, a list out."""
    from torch._inductor.select_algorithm import realize_inputs as realize

    return realize(*nodes)


def realize_view(node):
    """Realizes what ``node`` views, keeping the view: unlike
    :func:`realize_inputs`, a view without a unit stride (a scalar broadcast
    to a matrix) stays a view instead of being copied."""
    from torch._inductor import ir

    return ir.ExternKernel.realize_input(node)


def mm_args(mat1, mat2, *others, layout=None, out_dtype=None):
    """TorchInductor's GEMM argument processing: ``[m, n, k, layout, mat1,
    mat2, *others]`` with both operands realized and ``others`` expanded to
    the output layout's size."""
    from torch._inductor.kernel.mm_common import mm_args as args

    return args(mat1, mat2, *others, layout=layout, out_dtype=out_dtype)


def slice_view(node, dim, start, end):
    """``node[..., start:end, ...]`` along ``dim`` as an IR view."""
    from torch._inductor import ir

    return ir.SliceView.create(node, dim, start, end)


def permute_view(node, dims):
    """``node.permute(dims)`` as an IR view."""
    from torch._inductor import ir

    return ir.PermuteView.create(node, dims)


def expand(node, sizes):
    """``node.expand(sizes)`` as an IR view (TorchInductor's lowering)."""
    from torch._inductor.lowering import expand as expand_lowering

    return expand_lowering(node, sizes)


def require_contiguous(node):
    """The node itself when it is contiguous, else a contiguous copy."""
    from torch._inductor import ir

    return ir.ExternKernel.require_contiguous(node)


def ir_node_to_tensor(node):
    """A fake tensor with the node's sizes, strides and dtype; symbolic sizes
    stay symbolic.  Call it under the graph's fake mode."""
    from torch._inductor import ir

    if "guard_shape" in inspect.signature(ir.ir_node_to_tensor).parameters:
        return ir.ir_node_to_tensor(node, guard_shape=True)
    return ir.ir_node_to_tensor(node)


def fixed_layout(device, dtype, size, stride=None):
    """An IR ``FixedLayout`` (contiguous strides when ``stride`` is None)."""
    from torch._inductor import ir

    return ir.FixedLayout(device, dtype, list(size), None if stride is None else list(stride))


def layout_of_tensor(tensor):
    """The ``FixedLayout`` of a (fake) tensor: its device, dtype, sizes and
    strides, symbolic ones as sympy expressions."""
    from torch._inductor import ir

    return ir.FixedLayout(
        tensor.device,
        tensor.dtype,
        ir.convert_shape_to_inductor(tensor.shape),
        ir.convert_shape_to_inductor(tensor.stride()),
    )


def mm_grid():
    """TorchInductor's GEMM template grid: one program per BLOCK_M x BLOCK_N
    output tile, as a one-dimensional grid."""
    from torch._inductor.kernel.mm_common import mm_grid as grid

    return grid


def triton_template(name, source, grid=None):
    """A TorchInductor ``TritonTemplate`` over Jinja ``source``; ``grid``
    defaults to :func:`mm_grid`.  Creating the same template again (same
    name and source) returns an equivalent object."""
    from torch._inductor.select_algorithm import TritonTemplate

    return TritonTemplate(name=name, grid=grid if grid is not None else mm_grid(), source=source, debug=False)


@functools.cache
def _self_importing_extern_classes():
    """The choice and caller classes of :func:`extern_kernel_choice`."""
    from torch._inductor import ir
    from torch._inductor.select_algorithm import ExternKernelCaller, ExternKernelChoice

    class SelfImportingExternKernelAlloc(ir.ExternKernelAlloc):
        """An extern kernel call whose generated code first imports the
        module that registers the kernel in ``extern_kernels``."""

        import_line = ""

        def codegen(self, wrapper):
            wrapper.add_import_once(self.import_line)
            super().codegen(wrapper)

    class SelfImportingExternKernelCaller(ExternKernelCaller):
        def output_node(self):
            choice = self.choice
            node = SelfImportingExternKernelAlloc(
                layout=self.layout,
                inputs=self.input_nodes,
                python_kernel_name=choice.call_name(),
                cpp_kernel_name=choice.cpp_kernel_name,
                ordered_kwargs_for_cpp_kernel=choice.ordered_kwargs_for_cpp_kernel,
                op_overload=choice.op_overload,
                kwargs=self.kwargs,
            )
            node.import_line = choice.import_line
            return ir.TensorBox.create(node)

    class SelfImportingExternKernelChoice(ExternKernelChoice):
        def __init__(self, kernel, cpp_kernel=None, *, name, import_module):
            super().__init__(kernel, cpp_kernel, name=name, has_out_variant=False)
            self.import_line = f"import {import_module}"

        def bind(self, input_nodes, layout, ordered_kwargs_for_cpp_kernel=(), **kwargs):
            self.ordered_kwargs_for_cpp_kernel = ordered_kwargs_for_cpp_kernel
            return SelfImportingExternKernelCaller(self, input_nodes, layout, kwargs, has_out_variant=False)

    return SelfImportingExternKernelChoice, SelfImportingExternKernelAlloc


def _same_definition(a, b) -> bool:
    """Whether two callables are the same definition (a module executed
    again defines new function objects with the same module and name)."""
    return getattr(a, "__module__", None) == getattr(b, "__module__", None) and getattr(
        a, "__qualname__", None
    ) == getattr(b, "__qualname__", None)


def extern_kernel_choice(kernel, cpp_kernel=None, *, name, import_module):
    """An ``ExternKernelChoice`` named ``name`` over ``kernel``, which returns
    its result (no out variant).

    Generated code calls the kernel as ``extern_kernels.<name>``, an entry
    that exists only once the module creating the choice has run.  The code
    of every graph that calls it therefore starts with ``import
    <import_module>``, so that a graph loaded from TorchInductor's FX graph
    cache in a fresh process finds its kernels.

    A module executed again may register the same definition again; another
    kernel under a taken name is an error.
    """
    from torch._inductor.select_algorithm import extern_kernels

    existing = getattr(extern_kernels, name, None)
    if existing is not None and existing is not kernel and _same_definition(existing, kernel):
        delattr(extern_kernels, name)
    choice_cls, _ = _self_importing_extern_classes()
    return choice_cls(kernel, cpp_kernel, name=name, import_module=import_module)


def autotune_select_algorithm(name, choices, input_nodes, layout):
    """Runs TorchInductor's algorithm selection and returns the chosen
    node.  Recent releases return ``(node, choice)``, older ones the node."""
    from torch._inductor.select_algorithm import autotune_select_algorithm as select

    result = select(name, choices, input_nodes, layout)
    return result[0] if isinstance(result, tuple) else result


def register_post_grad_lowering(op_overload):
    """Decorator registering ``handler(match, *args, **kwargs)`` as the
    lowering of every call of ``op_overload`` in TorchInductor's post-grad
    pattern pass; the handler receives the call's arguments as IR nodes
    (tensors) and plain values, and returns the IR node of the result."""
    from torch._inductor.fx_passes.post_grad import register_lowering_pattern
    from torch._inductor.pattern_matcher import CallFunctionVarArgs

    return register_lowering_pattern(CallFunctionVarArgs(op_overload))


def fallback_to_operator(op_overload, *args, **kwargs):
    """The IR node of a plain call of ``op_overload`` (TorchInductor's
    fallback kernel), for a lowering that leaves a call as it is."""
    from torch._inductor.lowering import fallback_handler

    return fallback_handler(op_overload, add_to_fallback_set=False)(*args, **kwargs)


def inductor_triton_text(op_name, *operands) -> str:
    """TorchInductor's own Triton text of a pointwise operation on the given
    operand expressions, e.g. ``inductor_triton_text("tanh", "tmp")``.

    Raises RuntimeError while ``TritonOverrides.<op_name>`` is replaced by a
    function from outside PyTorch (quorlin's fast-math patch), rather than
    hand back the replacement's text.
    """
    import types

    from torch._inductor.codegen.triton import TritonOverrides
    from torch._inductor.virtualized import V

    method = getattr(TritonOverrides, op_name)
    module = getattr(method, "__module__", "") or ""
    if module.split(".")[0] != "torch":
        raise RuntimeError(
            f"TritonOverrides.{op_name} is replaced by {module}.{getattr(method, '__qualname__', method)}, "
            "so TorchInductor's own text is not available: import quorlin.inductor.kernels before "
            "entering patch_fast_math_triton_overrides"
        )
    # The method looks up the CSE variable of its operand on the current
    # kernel; plain names have none.
    no_kernel = types.SimpleNamespace(cse=types.SimpleNamespace(varname_map={}))
    with V.set_kernel_handler(no_kernel):
        return str(method(*operands))


def use_triton_template(layout) -> bool:
    """TorchInductor's test whether GEMM Triton templates may be offered for
    an output of ``layout`` (device, dtype, max-autotune, backends)."""
    from torch._inductor.utils import use_triton_template as use

    return bool(use(layout))


def use_aten_gemm_kernels() -> bool:
    """TorchInductor's test whether extern (ATen-like) GEMM kernels may be
    offered to autotuning."""
    from torch._inductor.utils import use_aten_gemm_kernels as use

    return bool(use())


def max_autotune_enabled() -> bool:
    """Whether TorchInductor autotunes GEMMs (``max_autotune`` or
    ``max_autotune_gemm``)."""
    config = inductor_config()
    return bool(config.max_autotune or config.max_autotune_gemm)


# --- setting overrides (quorlin.graph_compiler.overrides) --------------------
#
# Activations read, change and put back PyTorch's backend flags around every
# call of a compiled callable.  Through ``getattr``/``setattr`` each access
# runs PyTorch's Python attribute machinery (a descriptor and the frozen-flags
# check, or a module ``__getattr__``/``__setattr__`` chain that parses the
# value) before the native function behind it; these shims hand out that
# native function, to be called as the machinery would call it.

# The cuBLAS flags of ``torch.backends.cuda.matmul``, which its
# ``__getattr__``/``__setattr__`` map to native functions: path -> (getter,
# setter, whether the state is a pair (value, split-K companion) that the
# getter returns and the setter takes).
_NATIVE_CUBLAS_FLAGS = {
    "backends.cuda.matmul.allow_tf32": ("_get_cublas_allow_tf32", "_set_cublas_allow_tf32", False),
    "backends.cuda.matmul.allow_fp16_reduced_precision_reduction": (
        "_get_cublas_allow_fp16_reduced_precision_reduction",
        "_set_cublas_allow_fp16_reduced_precision_reduction",
        True,
    ),
    "backends.cuda.matmul.allow_bf16_reduced_precision_reduction": (
        "_get_cublas_allow_bf16_reduced_precision_reduction",
        "_set_cublas_allow_bf16_reduced_precision_reduction",
        True,
    ),
}

# The per-operation float32 precision settings that writing a legacy TF32
# switch rewrites: path -> the (backend, operation) of their native setting.
_NATIVE_FP32_PRECISIONS = {
    "backends.cudnn.conv.fp32_precision": ("cuda", "conv"),
    "backends.cudnn.rnn.fp32_precision": ("cuda", "rnn"),
    "backends.cuda.matmul.fp32_precision": ("cuda", "matmul"),
    "backends.mkldnn.matmul.fp32_precision": ("mkldnn", "matmul"),
}


class NativeFlag:
    """Native routes to one flag below ``torch``.

    ``read()`` gives the value as ``getattr`` would; ``writer_of(value)`` a
    function of no arguments that assigns ``value`` as ``setattr`` would, or
    None when only ``setattr`` can (a value it would parse or reject).
    ``save`` is None when the value is the flag's whole state, and
    ``restore(value)`` assigns a value that ``read()`` gave; otherwise
    ``save()`` gives the whole state (for the reduced precision reduction
    switches, the value and their split-K companion) and ``restore(state)``
    puts it back.  With ``unfrozen_only``,
    writes and restores stand for ``setattr`` only while
    :func:`backend_flags_frozen` is false (PyTorch then refuses the
    assignment).
    """

    __slots__ = ("read", "writer_of", "save", "restore", "unfrozen_only")

    def __init__(self, read, writer_of, save, restore, unfrozen_only):
        self.read = read
        self.writer_of = writer_of
        self.save = save
        self.restore = restore
        self.unfrozen_only = unfrozen_only


def native_backend_flag(owner, path):
    """The :class:`NativeFlag` of the flag ``path`` below ``torch`` (an
    attribute of ``owner``), or None when it has none.

    Flags declared as ``torch.backends.ContextProp`` hand over their getter
    and setter; the cuBLAS flags of ``torch.backends.cuda.matmul`` map to the
    native functions its ``__getattr__``/``__setattr__`` call.
    """
    import torch

    name = path.rpartition(".")[2]
    context_prop = getattr(torch.backends, "ContextProp", None)
    descriptor = type(owner).__dict__.get(name)
    if context_prop is not None and isinstance(descriptor, context_prop):
        setter = descriptor.setter
        return NativeFlag(descriptor.getter, functools.partial(functools.partial, setter), None, setter, True)
    getter_name, setter_name, paired = _NATIVE_CUBLAS_FLAGS.get(path, (None, None, False))
    getter = getattr(torch._C, getter_name, None) if getter_name else None
    setter = getattr(torch._C, setter_name, None) if setter_name else None
    if getter is None or setter is None:
        return None
    if not paired:
        return NativeFlag(getter, functools.partial(functools.partial, setter), None, setter, False)

    def writer_of(value):
        # A bool is assigned with split-K allowed, as ``setattr`` does; any
        # other value is PyTorch's to parse or reject.
        return functools.partial(setter, value, True) if type(value) is bool else None

    return NativeFlag(lambda: getter()[0], writer_of, getter, lambda state: setter(*state), False)


def native_fp32_precision(path):
    """(read, write) native functions of the float32 precision setting
    ``path`` below ``torch`` (a ``...fp32_precision`` path), or None."""
    import torch

    backend_op = _NATIVE_FP32_PRECISIONS.get(path)
    getter = getattr(torch._C, "_get_fp32_precision_getter", None)
    setter = getattr(torch._C, "_set_fp32_precision_setter", None)
    if backend_op is None or getter is None or setter is None:
        return None
    return functools.partial(getter, *backend_op), functools.partial(setter, *backend_op)


# The legacy TF32 switches keep a value of their own behind the fp32_precision
# settings: cuBLAS's switch the float32 matmul precision name ("highest" when
# off), cuDNN's a bool.  While it disagrees with the settings, PyTorch refuses
# to report it (RuntimeError, "mix of the legacy and new APIs"):
# * ``torch.backends.cuda.matmul.allow_tf32`` while the name is "highest" and
#   cuBLAS's matmul setting "tf32", or the name is another and the setting
#   is not "tf32";
# * ``torch.get_float32_matmul_precision()`` while cuBLAS's matmul setting is
#   "tf32" and the name "highest", or oneDNN's matmul setting is "bf16" and
#   the name not "medium", or oneDNN's is "tf32" and the name not "high";
# * ``torch.backends.cudnn.allow_tf32`` while its conv or its rnn setting
#   disagrees with it ("tf32" for on).
# So which reads refuse, next to the settings, tells the name; it tells
# cuDNN's switch unless its conv and rnn settings disagree with each other.
# Assigning a switch replaces its value and writes its own settings; nothing
# else sets the value behind it, apart from ``set_float32_matmul_precision``,
# which writes oneDNN's matmul setting too (and is the only way to "medium").

# What assigning cuDNN's legacy switch writes into its conv and rnn settings
# ("none": they follow the cuDNN-wide setting again).
CUDNN_TF32_SWITCH_PRECISIONS = {True: "tf32", False: "none"}

# Stands for a read that PyTorch refused.
REFUSED = object()


def _refused(read):
    """``read()``, or ``REFUSED`` when PyTorch refuses to answer."""
    try:
        return read()
    except RuntimeError:
        return REFUSED


def float32_matmul_precision_behind(switch=None):
    """The float32 matmul precision name behind the legacy cuBLAS TF32
    switch (``torch.backends.cuda.matmul.allow_tf32``), read without writing
    anything, from which reads PyTorch refuses; None when they fit no name
    (PyTorch's rules changed).

    ``switch`` is the switch as the caller has just read it (a bool, or
    ``REFUSED``), None to read it here.
    """
    import torch

    get_setting = torch._C._get_fp32_precision_getter
    if switch is None:
        switch = _refused(torch._C._get_cublas_allow_tf32)
    # The switch answers (with cuBLAS's setting) only when the name agrees.
    on = get_setting("cuda", "matmul") != "tf32" if switch is REFUSED else switch
    if not on:
        return "highest"
    name = _refused(torch._C._get_float32_matmul_precision)
    if name is not REFUSED:
        return name
    # "high" and "medium" differ only in the check against oneDNN's setting.
    return {"bf16": "high", "tf32": "medium"}.get(get_setting("mkldnn", "matmul"))


def cudnn_allow_tf32_behind(switch=None):
    """cuDNN's legacy TF32 switch (``torch.backends.cudnn.allow_tf32``) as
    PyTorch keeps it, read without writing anything; None when its conv and
    rnn settings disagree with each other (PyTorch then refuses to report it
    whatever it holds).  ``switch`` as for
    :func:`float32_matmul_precision_behind`."""
    import torch

    if switch is None:
        switch = _refused(torch._C._get_cudnn_allow_tf32)
    if switch is not REFUSED:
        return switch
    get_setting = torch._C._get_fp32_precision_getter
    conv_tf32 = get_setting("cuda", "conv") == "tf32"
    if conv_tf32 != (get_setting("cuda", "rnn") == "tf32"):
        return None
    return not conv_tf32


def backend_flags_frozen_reader():
    """A function of no arguments that tells whether PyTorch refuses plain
    assignments to its backend flags (``torch.backends.disable_global_flags``)."""
    import torch

    return getattr(torch.backends, "flags_frozen", None) or (lambda: False)


def float32_matmul_precision_native():
    """(read, write) of ``torch.get_float32_matmul_precision``/``set_...``
    without their Python frames."""
    import torch

    return torch._C._get_float32_matmul_precision, torch._C._set_float32_matmul_precision


# --- CUDA-graph capture (quorlin.cuda.graphs) --------------------------------


def storage_identity(tensor):
    """A hashable identity of ``tensor``'s storage, shared by all views of it
    (fake tensors recorded on FX nodes included); None for a tensor without
    a storage of its own."""
    from torch.multiprocessing.reductions import StorageWeakRef

    try:
        return StorageWeakRef(tensor.untyped_storage())
    except (RuntimeError, NotImplementedError, TypeError):
        return None


# --- Direct calls of compile_fx (quorlin.graph_compiler) ---------------------


def fake_example_inputs(example_inputs):
    """``example_inputs`` with every tensor replaced by a fake tensor of one
    new fake mode that accepts real tensors (turned into constants of the
    trace), as TorchDynamo hands a backend its inputs; other values as they
    are."""
    import torch
    from torch._subclasses.fake_tensor import FakeTensorMode

    fake_mode = FakeTensorMode(allow_non_fake_inputs=True)
    return [fake_mode.from_tensor(x) if isinstance(x, torch.Tensor) else x for x in example_inputs]


def holds_real_tensors(gm):
    """Whether the FX graph module ``gm`` holds real tensors of its own
    (parameters, buffers, tensor attributes its graph reads)."""
    import operator

    import torch
    from torch._subclasses.fake_tensor import is_fake

    graph = getattr(gm, "graph", None)
    if not isinstance(gm, torch.nn.Module) or not isinstance(graph, torch.fx.Graph):
        return False
    for tensor in itertools.chain(gm.parameters(), gm.buffers()):
        if not is_fake(tensor):
            return True
    for node in graph.nodes:
        if node.op == "get_attr":
            try:
                value = operator.attrgetter(node.target)(gm)
            except AttributeError:
                continue
            if isinstance(value, torch.Tensor) and not is_fake(value):
                return True
    return False


# --- fake-tensor results (quorlin._fake_results) ---------------------------


def call_native_kernel(op, *args, **kwargs):
    """Runs the native kernel an operator registered under DefaultBackend
    (CompositeExplicitAutograd), bypassing the dispatcher's choice: how a
    Python fake implementation, which replaces the operator's Meta kernel,
    still hands meta tensors to the native code."""
    import torch

    return op._op_dk(torch._C.DispatchKey.CompositeExplicitAutograd, *args, **kwargs)
