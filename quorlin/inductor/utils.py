"""Helpers for TorchInductor and Triton integration."""


def has_triton_language(feature: str) -> bool:
    """True when the installed Triton offers ``triton.language.<feature>``
    (e.g. "inline_asm_elementwise"); False when Triton is not installed."""
    try:
        import triton.language as tl
    except ImportError:
        return False
    return hasattr(tl, feature)
