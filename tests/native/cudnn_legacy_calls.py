"""The legacy-API back end of the fused convolution, run on CPU over an
interpreter of its cuDNN calls.

The back end's entry points (raw_cudnn_convolution_add_act_out_v7 and the
batch-splitting fallback) are exported functions of quorlin._ext_cuda, and
so is the per-thread slot through which they reach the cuDNN calls.  A
test-only module (cudnn_legacy_interpreter.cpp) installs its CPU interpreter
in that slot and calls them; it is built without linking _ext_cuda and
resolves them at load time from the copy that ``import quorlin`` loaded,
made globally visible first.  Nothing here ships with quorlin.
"""

import ctypes
import functools
import os

from tests.native import conv_rules

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def available():
    return conv_rules.available()


@functools.lru_cache(maxsize=None)
def load():
    """Builds (once, cached on disk by PyTorch) and imports the module."""
    from torch.utils.cpp_extension import load as build_and_load

    import quorlin._ext_cuda as ext

    ctypes.CDLL(ext.__file__, mode=os.RTLD_NOLOAD | os.RTLD_GLOBAL)
    cudnn_include, cudnn_lib = conv_rules._cudnn_dirs()
    return build_and_load(
        name="quorlin_test_cudnn_legacy_calls",
        sources=[os.path.join(HERE, "cudnn_legacy_interpreter.cpp")],
        extra_include_paths=[os.path.join(ROOT, "native"), HERE, cudnn_include,
                             os.path.join(conv_rules.CUDA_HOME, "include")],
        extra_cflags=["-std=c++20", "-O0", "-g0"],
        extra_ldflags=[f"-L{cudnn_lib}", "-l:libcudnn.so.9", f"-Wl,-rpath,{cudnn_lib}"],
        verbose=False,
    )
