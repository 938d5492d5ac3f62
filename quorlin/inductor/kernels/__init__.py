"""quorlin's TorchInductor lowerings.

Each module of this package registers its lowerings with TorchInductor when
it is imported.  The compile driver imports this package before TorchInductor
compiles a graph, so importing the package must import every lowering module
it holds.  Importing ``quorlin`` first loads the operator libraries, whose
operators the modules look up once, at import.

Generated code that calls one of the extern kernels defined here imports
this package first, so that graphs loaded from TorchInductor's FX graph
cache find them in a fresh process.

TorchInductor's cache keys know nothing of quorlin's configuration nor of
this package's code: the compile driver adds :func:`lowering_cache_key` to
them, so that a graph lowered under other settings is not served again.
"""

import functools
import hashlib
import sys

import quorlin  # noqa: F401  (loads the operator libraries)
from quorlin.graph_compiler import config as fx_config

from . import gated_gelu, scaled_matmul  # noqa: F401

# quorlin's configuration keys that change what the lowerings generate.
LOWERING_SETTINGS = (
    "cuda.disable",
    "cuda.optimize_lowp_gemm",
    "cuda.optimize_scaled_gemm",
    "inductor.max_autotune_cublaslt_algos",
    "inductor.fp8_linear_use_triton_template",
    "gemm_use_fast_accum",
    "triton.enable_fast_math",
)

# The modules whose code decides what the lowerings generate.
_LOWERING_MODULES = (
    __name__,
    gated_gelu.__name__,
    scaled_matmul.__name__,
    "quorlin.inductor.kernels.mm_common",
    "quorlin.inductor.utils",
    "quorlin.utils.inductor_utils",
)


@functools.lru_cache(maxsize=None)
def _lowering_code_digest() -> str:
    digest = hashlib.sha256()
    for name in _LOWERING_MODULES:
        with open(sys.modules[name].__file__, "rb") as source:
            digest.update(source.read())
    return digest.hexdigest()


def lowering_cache_key() -> str:
    """A text that changes whenever the lowerings may generate other code
    for the same graph: with the current value of any of
    :data:`LOWERING_SETTINGS`, or with this package's code."""
    settings = fx_config.to_dict()
    digest = hashlib.sha256(_lowering_code_digest().encode())
    digest.update(repr([(key, settings[key]) for key in LOWERING_SETTINGS]).encode())
    return "quorlin-lowerings-" + digest.hexdigest()[:32]
