"""Helpers for TorchInductor and Triton integration.

The lowerings of :mod:`quorlin.inductor.kernels` ask the three autotuning
gates here which choices to offer, calling them through this module
(``utils.use_max_autotune()``), so that replacing one here changes what
every lowering offers.  The TorchInductor calls behind them live in
:mod:`quorlin.utils.inductor_utils`.
"""

from quorlin.utils import inductor_utils


def has_triton_language(feature: str) -> bool:
    """True when the installed Triton offers ``triton.language.<feature>``
    (e.g. "inline_asm_elementwise"); False when Triton is not installed."""
    try:
        import triton.language as tl
    except ImportError:
        return False
    return hasattr(tl, feature)


def has_operators(namespace, *names: str) -> bool:
    """True when every named operator exists on ``namespace`` (an operator
    namespace such as ``torch.ops.quorlin_cuda``).

    The names are looked up in order and the test stops at the first absent
    one; any error a lookup raises counts as absent.
    """
    for name in names:
        try:
            getattr(namespace, name)
        except Exception:
            return False
    return True


def use_triton_template(layout) -> bool:
    """Whether GEMM Triton template choices may be offered for an output of
    ``layout``: TorchInductor offers templates for its device and dtype,
    max-autotune is on and Triton is among the autotuning backends."""
    return inductor_utils.use_triton_template(layout)


def use_aten_gemm_kernels() -> bool:
    """Whether extern-kernel GEMM choices (the system's cuBLAS/cuBLASLt
    operators and the reference fallbacks) may be offered."""
    return inductor_utils.use_aten_gemm_kernels()


def use_max_autotune() -> bool:
    """Whether every choice goes to autotuning; when false a lowering keeps
    only the first choice of its list."""
    return inductor_utils.max_autotune_enabled()
