"""Every use of TorchInductor/functorch private APIs goes through this module.

Private APIs move between PyTorch releases: keep each use here, detect the
feature rather than comparing version strings, and give each shim a test.
"""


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
    """

    def compiled(*args):
        return compiled_fn(*args)

    return compiled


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


def inductor_config_patch_to(snapshot):
    """Context manager that puts TorchInductor's configuration back to
    ``snapshot`` (a :func:`get_inductor_config_dict` result) for its duration.

    Only the options whose value differs from the current one are patched.
    Returns ``(patch, changed option names)``.
    """
    from torch._inductor import config

    current = get_inductor_config_dict()
    changes = {key: value for key, value in snapshot.items() if key in current and current[key] != value}
    return config.patch(changes), frozenset(changes)


def compile_aot_graph_with_inductor(gm, example_inputs):
    """Compiles with TorchInductor a graph that ``aot_autograd`` handed to its
    forward, backward or inference compiler.

    The result follows ``aot_autograd``'s boxed calling convention: it takes
    one list of arguments and empties it, so that each input can be freed as
    soon as the compiled code is done with it (saved activations during the
    backward).  ``aot_autograd`` builds that convention for a module wrapped
    in TorchDynamo's ``GmWrapper``.

    ``aot_autograd`` builds the backward graph for the strides its forward
    compiler reports through the tracing context.  TorchInductor reports them
    from its inner compile, which a nested ``aot_autograd`` run keeps to
    itself; they are passed on here, or the backward would be compiled for the
    traced strides while the compiled forward produces others (conv layouts,
    decompositions that keep the input's memory format).
    """
    import contextlib

    from torch._dynamo.utils import GmWrapper
    from torch._functorch import config as functorch_config
    from torch._guards import TracingContext
    from torch._inductor.compile_fx import compile_fx, compile_fx_inner

    context = TracingContext.try_get()
    wanted = None if context is None else context.output_strides
    reported = []

    def inner_compile(graph, inputs, **kwargs):
        compiled = compile_fx_inner(graph, inputs, **kwargs)
        current = TracingContext.try_get()
        if current is not None and current.output_strides is not None:
            reported.append(list(current.output_strides))
        return compiled

    # A cache hit of the nested aot_autograd run would skip ``inner_compile``
    # and with it the strides; TorchInductor's own graph cache still applies.
    no_autograd_cache = (
        functorch_config.patch(enable_autograd_cache=False) if wanted is not None else contextlib.nullcontext()
    )
    with no_autograd_cache:
        compiled = compile_fx(GmWrapper(gm, _as_given), list(example_inputs), inner_compile=inner_compile)
    if wanted is not None and not wanted:
        # Without a report that fits, aot_autograd keeps the traced strides,
        # as for any forward compiler that reports none.
        strides = _output_strides_of(gm, reported)
        if strides is not None:
            wanted.extend(strides)

    def boxed(args):
        return compiled(args)

    boxed._boxed_call = True
    return boxed


def _as_given(args):
    """The argument list of a ``GmWrapper`` as its graph module takes it."""
    return args


def _output_strides_of(gm, reported):
    """The strides TorchInductor reported for ``gm``'s outputs, or None when
    nothing was reported or the report does not fit the outputs."""
    import torch

    if len(reported) != 1:
        return None
    (output_node,) = gm.graph.find_nodes(op="output")
    outputs = output_node.args[0]
    strides = reported[0]
    if not isinstance(outputs, (tuple, list)) or len(strides) < len(outputs):
        return None
    for output, stride in zip(outputs, strides):
        value = output.meta.get("val") if isinstance(output, torch.fx.Node) else None
        if stride is not None and not (isinstance(value, torch.Tensor) and value.dim() == len(stride)):
            return None
    return strides[: len(outputs)]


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
    as constants.
    """
    from torch.utils._python_dispatch import _disable_current_modes

    return _disable_current_modes()
