"""Helpers for TorchInductor and Triton integration."""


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

