"""Access to the cuBLAS / cuBLASLt call layer's entry points that no
operator calls (gemm_and_bias, gemv and the solver wrappers) from tests.

They are exported functions of quorlin._ext_cuda.  A test-only library
(blas_entry_points.cpp) registers thin operators over them as
``torch.ops.quorlin_test_blas.*``; it is built without linking _ext_cuda and
resolves the wrappers, all at load time, from the copy that ``import
quorlin`` loaded, made globally visible first.  Nothing here ships with
quorlin.
"""

import ctypes
import functools
import os

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# cuBLAS enum values the solver operators take as ints.
CUBLAS_SIDE_LEFT, CUBLAS_SIDE_RIGHT = 0, 1
CUBLAS_FILL_MODE_LOWER, CUBLAS_FILL_MODE_UPPER = 0, 1
CUBLAS_OP_N, CUBLAS_OP_T, CUBLAS_OP_C = 0, 1, 2
CUBLAS_DIAG_NON_UNIT, CUBLAS_DIAG_UNIT = 0, 1


@functools.lru_cache(maxsize=None)
def load():
    """Builds (once, cached on disk by PyTorch) and loads the library; returns its ops."""
    from torch.utils.cpp_extension import CUDA_HOME
    from torch.utils.cpp_extension import load as build_and_load

    import quorlin._ext_cuda as ext

    ctypes.CDLL(ext.__file__, mode=os.RTLD_NOLOAD | os.RTLD_GLOBAL)
    # A host-only build (no device code, so no architecture list) against
    # the CUDA headers and PyTorch's CUDA libraries.
    torch_lib = os.path.join(os.path.dirname(torch.__file__), "lib")
    build_and_load(
        name="quorlin_test_blas_entry_points",
        sources=[os.path.join(HERE, "blas_entry_points.cpp")],
        extra_include_paths=[os.path.join(ROOT, "native"), os.path.join(CUDA_HOME, "include")],
        extra_cflags=["-O0", "-std=c++20"],
        extra_ldflags=[f"-L{torch_lib}", "-ltorch_cuda", "-lc10_cuda"],
        with_cuda=False,
        is_python_module=False,
        verbose=False,
    )
    return torch.ops.quorlin_test_blas
