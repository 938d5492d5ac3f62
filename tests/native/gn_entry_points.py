"""Access to the group-norm host wrappers gn_nhwc_fwd / gn_nhwc_bwd from tests.

The wrappers are exported entry points of quorlin._ext_cuda, not operators.
A test-only library (gn_entry_points.cpp) registers them as the operators
``torch.ops.quorlin_test_gn.*``; it is built without linking _ext_cuda and
resolves the two symbols from the copy that ``import quorlin`` loaded, made
globally visible first.  Nothing here ships with quorlin.
"""

import ctypes
import functools
import os

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


@functools.lru_cache(maxsize=None)
def load():
    """Builds (once, cached on disk by PyTorch) and loads the library; returns its ops."""
    from torch.utils.cpp_extension import load as build_and_load

    import quorlin._ext_cuda as ext

    ctypes.CDLL(ext.__file__, mode=os.RTLD_NOLOAD | os.RTLD_GLOBAL)
    build_and_load(
        name="quorlin_test_gn_entry_points",
        sources=[os.path.join(HERE, "gn_entry_points.cpp")],
        extra_include_paths=[os.path.join(ROOT, "native")],
        extra_cflags=["-O0", "-std=c++20"],
        is_python_module=False,
        verbose=False,
    )
    return torch.ops.quorlin_test_gn
