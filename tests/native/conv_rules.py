"""Builds a small CPU-only module over the cuDNN convolution headers.

The convolution operators' host-side decisions (cache keys, dumps, the LRU
plan cache, split and filter rules, the errata file) and the backend-API
graphs they describe are reachable without a GPU: cudnn-frontend builds
descriptors and operation graphs with a null handle.  Compiling the headers
into this test-only module lets the tests call them directly.  The module
also runs the operator's front and its backend-API back end (exported
functions of quorlin._ext_cuda, resolved at load time from the copy that
``import quorlin`` loaded, made globally visible first) with cuDNN's calls
issued to a CPU interpreter.  Nothing here ships with quorlin.
"""

import ctypes
import functools
import importlib.util
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))
CUDA_HOME = os.environ.get("CUDA_HOME", "/usr/local/cuda")


def _package_dirs(name):
    spec = importlib.util.find_spec(name)
    return list(spec.submodule_search_locations or []) if spec is not None else []


def _cudnn_dirs():
    """(include, lib) of the nvidia-cudnn wheel PyTorch loads, or None."""
    for location in _package_dirs("nvidia.cudnn"):
        include, lib = os.path.join(location, "include"), os.path.join(location, "lib")
        if os.path.isfile(os.path.join(include, "cudnn.h")) and os.path.isfile(os.path.join(lib, "libcudnn.so.9")):
            return include, lib
    return None


def _frontend_include():
    for location in _package_dirs("cudnn"):
        for candidate in (os.path.join(location, "include"), os.path.join(os.path.dirname(location), "include")):
            if os.path.isfile(os.path.join(candidate, "cudnn_frontend.h")):
                return candidate
    return None


def available():
    return (
        _cudnn_dirs() is not None
        and _frontend_include() is not None
        and os.path.isfile(os.path.join(CUDA_HOME, "include", "cuda_runtime_api.h"))
    )


@functools.lru_cache(maxsize=None)
def load():
    """Compiles (once per process, cached on disk by PyTorch) and imports the module."""
    from torch.utils.cpp_extension import load as load_extension

    import quorlin._ext_cuda as ext

    ctypes.CDLL(ext.__file__, mode=os.RTLD_NOLOAD | os.RTLD_GLOBAL)
    cudnn_include, cudnn_lib = _cudnn_dirs()
    return load_extension(
        name="quorlin_test_conv_rules",
        sources=[os.path.join(HERE, "conv_rules_ext.cpp"), os.path.join(HERE, "conv_backend_ext.cpp")],
        extra_include_paths=[
            os.path.join(ROOT, "native"),
            HERE,
            cudnn_include,
            os.path.join(CUDA_HOME, "include"),
            _frontend_include(),
        ],
        extra_cflags=["-std=c++20", "-O0", "-g0"],
        # cudart: finalizing a plan (the engine search) asks CUDA's capture mode.
        extra_ldflags=[f"-L{cudnn_lib}", "-l:libcudnn.so.9", f"-Wl,-rpath,{cudnn_lib}",
                       "-L" + os.path.join(CUDA_HOME, "lib64"), "-lcudart"],
        verbose=False,
    )
