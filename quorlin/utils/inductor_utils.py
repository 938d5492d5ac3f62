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


def eager_backward_compile():
    """Context manager under which ``aot_autograd`` compiles the backward
    graph together with the forward one.

    By default it compiles the backward graph at the first backward call,
    outside the scopes (configuration, overrides) of the compile request.
    """
    import contextlib

    from torch._functorch import config as functorch_config

    if not hasattr(functorch_config, "force_non_lazy_backward_lowering"):
        return contextlib.nullcontext()
    return functorch_config.patch(force_non_lazy_backward_lowering=True)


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


# --- setting overrides (quorlin.graph_compiler.overrides) --------------------

# Flags below ``torch`` that are plain attributes of a module object with a
# ``__getattr__`` (reached only after a failed lookup, which raises and
# catches an AttributeError first), with the native reader behind it.
_NATIVE_FLAG_READERS = {
    "backends.cuda.matmul.allow_tf32": ("_get_cublas_allow_tf32", None),
    "backends.cuda.matmul.allow_fp16_reduced_precision_reduction": (
        "_get_cublas_allow_fp16_reduced_precision_reduction",
        0,
    ),
    "backends.cuda.matmul.allow_bf16_reduced_precision_reduction": (
        "_get_cublas_allow_bf16_reduced_precision_reduction",
        0,
    ),
}


def backend_flag_reader(owner, path):
    """A zero-argument function that reads the flag ``path`` below ``torch``
    (an attribute of ``owner``) as ``getattr`` does, but without PyTorch's
    Python attribute machinery; None when there is none to skip.

    Reads run on every call of a compiled callable with setting overrides.
    Flags declared as ``torch.backends.ContextProp`` hand over their getter;
    the cuBLAS flags of ``torch.backends.cuda.matmul`` map to the native
    readers its ``__getattr__`` calls.
    """
    import torch

    name = path.rpartition(".")[2]
    context_prop = getattr(torch.backends, "ContextProp", None)
    descriptor = type(owner).__dict__.get(name)
    if context_prop is not None and isinstance(descriptor, context_prop):
        return descriptor.getter
    reader, index = _NATIVE_FLAG_READERS.get(path, (None, None))
    native = getattr(torch._C, reader, None) if reader else None
    if native is None:
        return None
    if index is None:
        return native
    return lambda: native()[index]
