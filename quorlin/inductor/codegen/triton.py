"""Fast-math code generation for TorchInductor's Triton kernels.

TorchInductor writes the Triton text of each pointwise operation through the
static methods of ``TritonOverrides`` (``TritonOverrides.tanh("tmp0")`` returns
``"libdevice.tanh(tmp0)"``).  The context managers here swap selected methods
for the code-string functions below, whose texts call the device functions
of :mod:`quorlin.inductor.runtime.triton_helpers`, and put the import of that
module at the head of every generated kernel's imports::

    with patch_fast_math_triton_overrides(enabled=True):
        compiled = compile_with_inductor(gm, example_inputs)

Every change is process-wide while its context is active and is undone when
the context is left, also on error.  Contexts nest like ``with`` blocks and
must be left in reverse order of entry; nothing here is thread-safe.
"""

import contextlib
import unittest.mock

from quorlin.utils import checks
from quorlin.utils import inductor_utils
from quorlin.utils.logging import logger

from torch._inductor.codegen.triton import TritonOverrides

from ..utils import has_triton_language

IMPORT_LINE = "\nimport quorlin.inductor.runtime.triton_helpers as quorlin_triton_helpers\n"


# -- code-string functions ------------------------------------------------------
# Each has the shape of a TritonOverrides static method: operand expressions in,
# the text of one Triton expression out.  Operands are inserted verbatim (as an
# f-string renders them); nothing is quoted or parenthesised.  Kept as
# ``staticmethod`` objects so that, installed on TritonOverrides, they are called
# with the operands only; call ``fn.__func__`` to use one directly.


@staticmethod
def neg_ftz(x):
    return f"quorlin_triton_helpers.neg_ftz({x})"


@staticmethod
def abs_ftz(x):
    return f"quorlin_triton_helpers.abs_ftz({x})"


@staticmethod
def add_ftz(a, b):
    return f"quorlin_triton_helpers.add_ftz({a}, {b})"


@staticmethod
def sub_ftz(a, b):
    return f"quorlin_triton_helpers.sub_ftz({a}, {b})"


@staticmethod
def mul_ftz(a, b):
    return f"quorlin_triton_helpers.mul_ftz({a}, {b})"


@staticmethod
def truediv_approx_ftz(a, b):
    return f"quorlin_triton_helpers.truediv_approx_ftz({a}, {b})"


@staticmethod
def minimum_ftz(a, b):
    return f"quorlin_triton_helpers.minimum_ftz({a}, {b})"


@staticmethod
def maximum_ftz(a, b):
    return f"quorlin_triton_helpers.maximum_ftz({a}, {b})"


@staticmethod
def tanh_approx(x):
    return f"quorlin_triton_helpers.tanh_approx({x})"


@staticmethod
def sqrt_approx_ftz(x):
    return f"quorlin_triton_helpers.sqrt_approx_ftz({x})"


@staticmethod
def rsqrt_approx_ftz(x):
    return f"quorlin_triton_helpers.rsqrt_approx_ftz({x})"


@staticmethod
def sin_approx_ftz(x):
    return f"quorlin_triton_helpers.sin_approx_ftz({x})"


@staticmethod
def cos_approx_ftz(x):
    return f"quorlin_triton_helpers.cos_approx_ftz({x})"


# -- patching ---------------------------------------------------------------------


def _shadowing_subclasses(cls, name):
    """Subclasses of ``cls`` (any depth) that define ``name`` themselves and
    would hide a patch of ``cls.<name>``; parents before children."""
    found, seen, pending = [], set(), list(cls.__subclasses__())
    while pending:
        sub = pending.pop(0)
        if sub in seen:
            continue
        seen.add(sub)
        if name in vars(sub):
            found.append(sub)
        pending.extend(sub.__subclasses__())
    return found


@contextlib.contextmanager
def patch_triton_overrides(method_name, replacement):
    """Installs ``replacement`` as ``TritonOverrides.<method_name>``.

    A str ``replacement`` is evaluated as a Python expression over this
    module's names (``"maximum_ftz"`` is :data:`maximum_ftz`), with
    ``method_name`` and ``replacement`` also in scope; it is code, never
    pass text from outside the program.  Any other object is installed
    unchanged: a function meant to be called without a receiver must be a
    ``staticmethod``.  An attribute ``TritonOverrides`` lacks is created and
    removed again afterwards.

    Subclasses that define ``method_name`` themselves (TorchInductor's
    Triton kernel overrides copy some methods, e.g. ``sqrt``) get the same
    replacement, so that generated kernels use it; all come back on exit.
    """
    if isinstance(replacement, str):
        replacement = eval(replacement, globals(), {"method_name": method_name, "replacement": replacement})
    overrides_cls = TritonOverrides
    inductor_utils.prepare_triton_overrides_for_patching()
    with contextlib.ExitStack() as stack:
        stack.enter_context(unittest.mock.patch.object(overrides_cls, method_name, replacement, create=True))
        for sub in _shadowing_subclasses(overrides_cls, method_name):
            stack.enter_context(unittest.mock.patch.object(sub, method_name, replacement))
        yield


@contextlib.contextmanager
def patch_multiple_triton_overrides(replacements):
    """Applies :func:`patch_triton_overrides` to every ``(method_name,
    replacement)`` pair of ``replacements.items()``, in order; a str
    replacement sees the earlier pairs already installed.  Undone last pair
    first."""
    with contextlib.ExitStack() as stack:
        for method_name, replacement in replacements.items():
            stack.enter_context(patch_triton_overrides(method_name, replacement))
        yield


def _fast_math_table():
    """The ``TritonOverrides`` replacements for this platform, in patch order.

    Fast math needs Triton's inline PTX on NVIDIA CUDA; ``tanh.approx.f32``
    also compute capability 7.5 and CUDA 11.0.  The gates are read anew on
    every call.
    """
    table = {}
    if not has_triton_language("inline_asm_elementwise"):
        return table
    if not checks.is_nvidia_cuda():
        return table
    if checks.cuda_capability_compare("ge", 7, 5) and checks.torch_cuda_version_compare("ge", 11, 0):
        table["tanh"] = tanh_approx
    table["minimum"] = minimum_ftz
    table["maximum"] = maximum_ftz
    table["sqrt"] = sqrt_approx_ftz
    table["rsqrt"] = rsqrt_approx_ftz
    return table


def _module_imports_wrapper(previous):
    """Import function for a module attribute: the import line, then what
    ``previous`` returns."""

    def gen_common_triton_imports_(*args, **kwargs):
        return IMPORT_LINE + previous(*args, **kwargs)

    return gen_common_triton_imports_


class _ClassImportsWrapper:
    """Stand-in for the import-header (class)method on a kernel class.

    Looked up through a class or an instance, it binds the method it
    replaces the way that lookup would (a classmethod to the class it is
    read through, so subclasses keep their own cached header) and returns a
    function putting the import line in front of its text.
    """

    def __init__(self, previous):
        self.previous = previous

    def __get__(self, instance, owner=None):
        bind = getattr(self.previous, "__get__", None)
        previous = bind(instance, owner) if bind is not None else self.previous
        return _module_imports_wrapper(previous)


def _patch_imports(owner, module_wrapper):
    """Context patching the import function at ``owner`` (a module or a
    class, as :func:`inductor_utils.find_triton_imports_owner` finds it)."""
    name = inductor_utils.TRITON_IMPORTS_FUNCTION
    if isinstance(owner, type):
        return unittest.mock.patch.object(owner, name, _ClassImportsWrapper(vars(owner)[name]))
    return unittest.mock.patch.object(owner, name, module_wrapper)


@contextlib.contextmanager
def patch_fast_math_triton_overrides(enabled=True):
    """Makes TorchInductor generate fast-math Triton code while active.

    With ``enabled`` false, nothing is imported or changed.  Otherwise the
    import of :mod:`quorlin.inductor.runtime.triton_helpers` (as
    ``quorlin_triton_helpers``) is put at the head of the imports of every
    kernel the code generator and ``select_algorithm``'s templates write, and
    ``tanh``, ``minimum``, ``maximum``, ``sqrt`` and ``rsqrt`` are replaced
    where the platform supports it (see :func:`_fast_math_table`).  When the
    installed TorchInductor has no import-header function at all, a warning
    is logged and nothing is changed.
    """
    if not enabled:
        yield
        return

    from torch._inductor import select_algorithm
    from torch._inductor.codegen import triton as codegen_triton

    codegen_owner, template_owner = inductor_utils.find_triton_imports_owners(codegen_triton, select_algorithm)
    if codegen_owner is None:
        logger.warning(
            "Fast math is enabled but codegen_triton.gen_common_triton_imports is not available, "
            "consider switching to PyTorch>=2.3.0 for better performance"
        )
        yield
        return
    if template_owner is None:
        logger.warning(
            "Fast math is enabled but select_algorithm.gen_common_triton_imports is not available, "
            "consider switching to PyTorch>=2.3.0 for better performance"
        )
        yield
        return

    # A module-level import function is read from the code generator only and
    # installed in both modules, as select_algorithm imports it from there.
    module_wrapper = None
    if not isinstance(codegen_owner, type):
        module_wrapper = _module_imports_wrapper(getattr(codegen_owner, inductor_utils.TRITON_IMPORTS_FUNCTION))
    elif not isinstance(template_owner, type):
        module_wrapper = _module_imports_wrapper(getattr(template_owner, inductor_utils.TRITON_IMPORTS_FUNCTION))
    table = _fast_math_table()

    with contextlib.ExitStack() as stack:
        stack.enter_context(_patch_imports(codegen_owner, module_wrapper))
        # The template kernel class usually inherits the code generator's
        # classmethod: patched once, both see it (twice would repeat the line).
        if template_owner is not codegen_owner:
            stack.enter_context(_patch_imports(template_owner, module_wrapper))
        stack.enter_context(patch_multiple_triton_overrides(table))
        # The FX graph cache key knows nothing of these patches: a graph
        # compiled without fast math must not be served here, nor one
        # compiled here be served later without it.
        stack.enter_context(inductor_utils.disable_fx_graph_cache())
        yield
