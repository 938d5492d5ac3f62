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
