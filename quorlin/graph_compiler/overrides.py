"""Scoped overrides of PyTorch's process-wide backend flags.

The compile driver snapshots the configured overrides once per compile
request (:func:`save_overrides`) and runs the compilation, and every later
call of the compiled callable, under them (:func:`with_override_torch_env`).
Each activation saves the flags it changes and puts them back when it ends,
together with the environment variable ``QUORLIN_GEMM_USE_FAST_ACCUM`` that
carries ``gemm_use_fast_accum`` to the FP8 GEMM operators.

A snapshot entry of None leaves that flag alone (an identity test: False is
applied).  The flags and the variable are process-wide and nothing is
locked: an activation is seen by every thread while it is in force.
"""

import contextlib
import functools

import torch

from quorlin.utils import states
from quorlin.utils.attributes import recursive_getattr, recursive_setattr
from quorlin.utils.logging import logger

from . import config as fx_config

# Override key -> attribute path below ``torch``.  The order is the order of
# a snapshot's keys, of applying and of restoring.
QUORLIN_TO_TORCH = {
    "conv_benchmark": "backends.cudnn.benchmark",
    "conv_allow_tf32": "backends.cudnn.allow_tf32",
    "matmul_allow_tf32": "backends.cuda.matmul.allow_tf32",
    "matmul_allow_fp16_reduction": "backends.cuda.matmul.allow_fp16_reduced_precision_reduction",
    "matmul_allow_bf16_reduction": "backends.cuda.matmul.allow_bf16_reduced_precision_reduction",
}

_FAST_ACCUM_ENV = "QUORLIN_GEMM_USE_FAST_ACCUM"

# The legacy TF32 switches and the settings of PyTorch's precision API
# (``fp32_precision``) that writing them overwrites.  Writing a legacy switch
# turns a precision of "none" (inherit) into "tf32"/"ieee", and once the
# precision API has been used, reading a legacy switch can raise RuntimeError
# ("mix of the legacy and new APIs").  So for these rows an activation also
# saves the precision settings and puts them back after the legacy value;
# when the legacy read raises, the precision settings alone are saved.
_TF32_PRECISION_PATHS = {
    "backends.cudnn.allow_tf32": (
        "backends.cudnn.conv.fp32_precision",
        "backends.cudnn.rnn.fp32_precision",
    ),
    # The oneDNN setting is rewritten by set_float32_matmul_precision below.
    "backends.cuda.matmul.allow_tf32": (
        "backends.cuda.matmul.fp32_precision",
        "backends.mkldnn.matmul.fp32_precision",
    ),
}

# The legacy matmul switch is a bool view of the float32 matmul precision
# ("highest", "high" or "medium"): writing the saved bool back would turn
# "medium" into "high", which disagrees with the per-backend settings and
# leaves torch.get_float32_matmul_precision() raising.  So that row also
# saves the precision name and sets it back after the legacy value.
_MATMUL_TF32_PATH = "backends.cuda.matmul.allow_tf32"


# Writing a bool to these switches also turns their split-K companion
# (``<path>_split_k``) back on; a saved False companion is written back with
# the flag as the pair (value, False).
_REDUCTION_PATHS = (
    "backends.cuda.matmul.allow_fp16_reduced_precision_reduction",
    "backends.cuda.matmul.allow_bf16_reduced_precision_reduction",
)


class _SavedTF32:
    """Saved state of a legacy TF32 switch: its value and, for the matmul
    switch, the float32 matmul precision name (each None when unreadable),
    then its precision settings."""

    __slots__ = ("value", "matmul_precision", "precisions")

    def __init__(self, value, matmul_precision, precisions):
        self.value = value
        self.matmul_precision = matmul_precision
        self.precisions = precisions


_NOT_SAVED = object()


def get_torch_variable(name):
    """The value at the dotted path ``name`` below ``torch``, or None when it does not exist."""
    result = recursive_getattr(torch, name)
    if result is None:
        logger.debug("torch." + str(name) + " does not exist")
    else:
        logger.debug("torch." + str(name) + " is " + str(result))
    return result


def set_torch_variable(name, value=None):
    """Assigns ``value`` at the dotted path ``name`` below ``torch``; None writes nothing."""
    if value is None:
        logger.debug("Not setting torch." + str(name))
        return None
    logger.debug("Setting torch." + str(name) + " to " + str(value))
    recursive_setattr(torch, name, value)
    return None


def save_overrides():
    """A new override snapshot of the configuration as it reads now (active patches included)."""
    section = fx_config.overrides
    snapshot = {}
    for key in QUORLIN_TO_TORCH:
        snapshot[key] = getattr(section, key)
    snapshot["gemm_use_fast_accum"] = fx_config.gemm_use_fast_accum
    return snapshot


def _save_flag(path):
    """The current state of ``path``, in the form :func:`_restore_flag` takes back."""
    precision_paths = _TF32_PRECISION_PATHS.get(path)
    if precision_paths is None:
        value = get_torch_variable(path)
        if path in _REDUCTION_PATHS and value is not None:
            if recursive_getattr(torch, path + "_split_k") is False:
                value = (value, False)
        return value
    value = _read_mixed_api_setting(path, lambda: get_torch_variable(path))
    matmul_precision = None
    if path == _MATMUL_TF32_PATH:
        matmul_precision = _read_mixed_api_setting("get_float32_matmul_precision()", torch.get_float32_matmul_precision)
    return _SavedTF32(value, matmul_precision, [(p, get_torch_variable(p)) for p in precision_paths])


def _read_mixed_api_setting(name, read):
    """``read()``, or None when PyTorch refuses the read because the legacy
    TF32 switches and the fp32_precision API have both been used."""
    try:
        return read()
    except RuntimeError:
        logger.debug("torch." + name + " cannot be read after the fp32_precision API was used")
        return None


def _restore_flag(path, saved):
    if isinstance(saved, _SavedTF32):
        set_torch_variable(path, saved.value)
        if saved.matmul_precision is not None:
            logger.debug("Setting torch.float32_matmul_precision to " + saved.matmul_precision)
            torch.set_float32_matmul_precision(saved.matmul_precision)
        for precision_path, value in saved.precisions:
            set_torch_variable(precision_path, value)
    else:
        set_torch_variable(path, saved)


def _restore(saved_flags, saved_env):
    # Table order, then the variable; the first error ends the restoration.
    for path, saved in saved_flags.items():
        _restore_flag(path, saved)
    if saved_env is not _NOT_SAVED:
        states.set_env_var(_FAST_ACCUM_ENV, saved_env)


@contextlib.contextmanager
def override_torch_env(overrides):
    """Applies the override snapshot ``overrides`` for the duration of the block.

    Flags are applied in table order, then the environment variable is set
    (unset for None); on exit the flags come back in the same order, then the
    variable, also when the block raises.  Entering is all-or-nothing: if a
    step fails part-way, what this entry already changed is put back before
    the error propagates.
    """
    saved_flags = {}
    saved_env = _NOT_SAVED
    try:
        for key, path in QUORLIN_TO_TORCH.items():
            value = overrides[key]
            if value is None:
                continue
            saved_flags[path] = _save_flag(path)
            set_torch_variable(path, value)
        saved_env = states.get_env_var(_FAST_ACCUM_ENV)
        # Writes only when the text changes (see states.set_env_var), so a
        # steady-state call never races native readers with a setenv.
        states.set_env_var(_FAST_ACCUM_ENV, overrides["gemm_use_fast_accum"])
    except BaseException:
        _restore(saved_flags, saved_env)
        raise
    try:
        yield
    finally:
        _restore(saved_flags, saved_env)


def with_override_torch_env(overrides):
    """Decorator factory: every call of the decorated callable runs under ``overrides``.

    The snapshot is held by reference, so a change its owner makes takes
    effect from the next call on.
    """

    def decorator(func):
        def wrapper(*args, **kwargs):
            with override_torch_env(overrides):
                return func(*args, **kwargs)

        return functools.wraps(func)(wrapper)

    return decorator
