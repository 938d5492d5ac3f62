"""Package configuration read by the compile driver and its helpers.

Top-level keys are module attributes; the others live on the section objects
``overrides``, ``inductor``, ``jit``, ``triton`` and ``cuda``.  Readers look a
key up when they need it, so a change or an active :func:`patch` is seen by
the next read.

Patch dicts use dotted keys: ``{"inductor.mode": "max-autotune"}`` patches
``inductor.mode``; a top-level key is written as is (``{"cudagraphs": True}``).
"""

import contextlib
import os
import sys
from typing import Any, Dict, Iterator, Optional

from quorlin.utils.logging import logger


def _env_flag(name: str, default: bool) -> bool:
    """Reads a "1"/"0" switch; anything else warns and keeps the default."""
    value = os.environ.get(name)
    if value is None or value == "":
        return default
    if value == "1":
        return True
    if value == "0":
        return False
    logger.warning(f"Ignoring {name}={value!r}: expected '1' or '0', using {int(default)}")
    return default


class _Section:
    """A named group of configuration keys; unknown attributes are errors."""

    def __init__(self, name: str, **defaults: Any) -> None:
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_keys", tuple(defaults))
        for key, value in defaults.items():
            object.__setattr__(self, key, value)

    def __setattr__(self, key: str, value: Any) -> None:
        if key not in self._keys:
            raise AttributeError(f"quorlin config section '{self._name}' has no key '{key}'")
        object.__setattr__(self, key, value)

    def to_dict(self) -> Dict[str, Any]:
        return {key: getattr(self, key) for key in self._keys}

    def __repr__(self) -> str:
        return f"<quorlin config section {self._name}: {self.to_dict()}>"


# Skip the package's own graph passes (tracing included) and post-compile
# the FX graph as it was captured.
disable_custom_passes = False
# Print every graph after tracing and after the backend passes.
dump_graph = False
# Trace with PyTorch's pre-dispatch mode (export QUORLIN_FX_PRE_DISPATCH=0 to turn off).
pre_dispatch = _env_flag("QUORLIN_FX_PRE_DISPATCH", True)
# Silence Python warnings raised while compiling.
ignore_warnings = True
# Capture compiled CUDA graphs (export QUORLIN_FX_CUDAGRAPHS=1 to turn on).
cudagraphs = _env_flag("QUORLIN_FX_CUDAGRAPHS", False)
# Fast accumulation in FP8 GEMMs; None leaves QUORLIN_GEMM_USE_FAST_ACCUM unset.
gemm_use_fast_accum = None

# PyTorch backend flags to override around compilation and every call;
# None leaves the flag alone.
overrides = _Section(
    "overrides",
    conv_benchmark=None,
    conv_allow_tf32=None,
    matmul_allow_tf32=None,
    matmul_allow_fp16_reduction=None,
    matmul_allow_bf16_reduction=None,
)

inductor = _Section(
    "inductor",
    disable=False,
    # TorchInductor options by dotted key, e.g. {"triton.max_block": {...}}.
    options={},
    mode=None,
    dynamic=False,
    # Number of cuBLASLt algorithms offered to autotuning per scaled matmul.
    max_autotune_cublaslt_algos=2,
    fp8_linear_use_triton_template=False,
)

jit = _Section(
    "jit",
    disable=True,
    check_trace=False,
    strict=False,
    freezing=False,
    disable_optimized_execution=False,
)

triton = _Section("triton", enable_fast_math=False)

cuda = _Section(
    "cuda",
    disable=False,
    optimize_lowp_gemm=True,
    optimize_scaled_gemm=True,
)

_SECTIONS = {s._name: s for s in (overrides, inductor, jit, triton, cuda)}
_TOP_LEVEL = (
    "disable_custom_passes",
    "dump_graph",
    "pre_dispatch",
    "ignore_warnings",
    "cudagraphs",
    "gemm_use_fast_accum",
)


def _resolve(key: str):
    """Returns (owner, attribute) for a dotted key; raises KeyError when unknown."""
    if not isinstance(key, str):
        raise KeyError(f"quorlin config keys are strings, got {type(key).__name__}")
    section, dot, name = key.partition(".")
    if not dot:
        if key in _TOP_LEVEL:
            return sys.modules[__name__], key
    elif section in _SECTIONS and name in _SECTIONS[section]._keys:
        return _SECTIONS[section], name
    known = ", ".join(sorted(to_dict()))
    raise KeyError(f"Unknown quorlin config key '{key}'; known keys: {known}")


def to_dict() -> Dict[str, Any]:
    """All keys with their current values, dotted as in a patch dict."""
    result = {key: globals()[key] for key in _TOP_LEVEL}
    for section in _SECTIONS.values():
        for name, value in section.to_dict().items():
            result[f"{section._name}.{name}"] = value
    return result


@contextlib.contextmanager
def patch(config_patches: Optional[Dict[str, Any]] = None, **kwargs: Any) -> Iterator[None]:
    """Sets the given keys for the duration of the block and restores them after.

    Every key is checked before anything changes, so an unknown key leaves the
    configuration untouched.  The earlier values come back on exit, also when
    the block raises.
    """
    changes = dict(config_patches or {})
    changes.update(kwargs)
    targets = [(_resolve(key), value) for key, value in changes.items()]
    saved = []
    try:
        for (owner, name), value in targets:
            saved.append((owner, name, getattr(owner, name)))
            setattr(owner, name, value)
        yield
    finally:
        for owner, name, value in reversed(saved):
            setattr(owner, name, value)
