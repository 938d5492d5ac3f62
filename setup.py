"""Builds quorlin and its two native extension modules.

    pip install --no-build-isolation -e .

Environment knobs: CUDA_HOME (default /usr/local/cuda), TORCH_CUDA_ARCH_LIST
(default "8.0;9.0;9.0a"), MAX_JOBS (default: bounded by cores and memory).
"""

import glob
import json
import os
import sys

from setuptools import find_packages, setup

ROOT = os.path.dirname(os.path.abspath(__file__))
NATIVE = os.path.join(ROOT, "native")
DEFAULT_ARCHS = "8.0;9.0;9.0a"

# Without a GPU PyTorch cannot detect archs: always name them.
os.environ.setdefault("TORCH_CUDA_ARCH_LIST", DEFAULT_ARCHS)
os.environ.setdefault("CUDA_HOME", "/usr/local/cuda")


def _default_max_jobs() -> int:
    # A TU that includes the PyTorch headers peaks around 1.5 GiB.
    try:
        with open("/proc/meminfo") as f:
            fields = dict(line.split(":", 1) for line in f)
        avail_gib = int(fields["MemAvailable"].split()[0]) / (1024 * 1024)
    except (OSError, KeyError, ValueError):
        avail_gib = 4.0
    return max(1, min(os.cpu_count() or 1, int(avail_gib // 1.5)))


os.environ.setdefault("MAX_JOBS", str(_default_max_jobs()))

# PyTorch's extension builder puts ccache in front of the compilers by itself
# when it is on PATH (scripts/setup.sh installs it).

import torch  # noqa: E402  (after the environment above is set)
from torch.utils.cpp_extension import BuildExtension, CppExtension, CUDAExtension  # noqa: E402


def _sources(*patterns):
    files = []
    for pattern in patterns:
        files.extend(sorted(glob.glob(os.path.join(NATIVE, pattern), recursive=True)))
    return [os.path.relpath(f, ROOT) for f in files]


def _cudnn_frontend_include() -> str:
    """The cudnn-frontend C++ headers shipped in the nvidia-cudnn-frontend wheel."""
    import importlib.util

    spec = importlib.util.find_spec("cudnn")
    candidates = []
    if spec is not None and spec.submodule_search_locations:
        for location in spec.submodule_search_locations:
            candidates.append(os.path.join(location, "include"))
            candidates.append(os.path.join(os.path.dirname(location), "include"))
    for candidate in candidates:
        if os.path.isfile(os.path.join(candidate, "cudnn_frontend.h")):
            return candidate
    raise RuntimeError(
        "cudnn-frontend headers not found (looked in: "
        + ", ".join(candidates or ["<no 'cudnn' package>"])
        + "); install the pinned nvidia-cudnn-frontend from requirements.txt"
    )


def _cudnn_dirs():
    """(include dir, library dir or None) of the cuDNN that PyTorch loads.

    PyTorch loads the cuDNN of its nvidia-cudnn wheel, whose package ships the
    matching headers; the CUDA toolkit's own copy of the headers may be older.
    Without the wheel, the toolkit's cuDNN is the one in use.
    """
    import importlib.util

    spec = importlib.util.find_spec("nvidia.cudnn")
    for location in (spec.submodule_search_locations or []) if spec is not None else []:
        include = os.path.join(location, "include")
        if os.path.isfile(os.path.join(include, "cudnn_version.h")):
            lib = os.path.join(location, "lib")
            return include, (lib if os.path.isfile(os.path.join(lib, "libcudnn.so.9")) else None)
    return os.path.join(os.environ["CUDA_HOME"], "include"), None


def _cudnn_header_version(include_dir: str) -> int:
    """The version the cuDNN headers declare, as cudnnGetVersion() spells it."""
    fields = {}
    with open(os.path.join(include_dir, "cudnn_version.h")) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "#define" and parts[1] in ("CUDNN_MAJOR", "CUDNN_MINOR", "CUDNN_PATCHLEVEL"):
                fields[parts[1]] = int(parts[2])
    return fields["CUDNN_MAJOR"] * 10000 + fields["CUDNN_MINOR"] * 100 + fields["CUDNN_PATCHLEVEL"]


CUDNN_INCLUDE, CUDNN_LIB = _cudnn_dirs()


def _write_build_info() -> None:
    info = {
        "torch": torch.__version__,
        "cuda": torch.version.cuda,
        "cudnn": _cudnn_header_version(CUDNN_INCLUDE),
        "python": "%d.%d" % sys.version_info[:2],
        "arch_list": os.environ["TORCH_CUDA_ARCH_LIST"],
    }
    with open(os.path.join(ROOT, "quorlin", "_build_info.json"), "w") as f:
        json.dump(info, f, indent=2, sort_keys=True)
        f.write("\n")


class QuorlinBuildExtension(BuildExtension):
    def run(self):
        _write_build_info()
        super().run()


CXX_FLAGS = ["-O2", "-g0", "-Wall", "-Wno-unused-function", "-Wno-sign-compare"]
NVCC_FLAGS = [
    "-O3",
    "--expt-relaxed-constexpr",
    "--expt-extended-lambda",
    "-lineinfo",
    # Keep the build quiet about the PyTorch headers' own diagnostics.
    "-diag-suppress=20012,20014",
]

cuda_home = os.environ["CUDA_HOME"]
# The cuDNN headers come first, so that they win over the toolkit's copy.
include_dirs = [NATIVE, CUDNN_INCLUDE, os.path.join(cuda_home, "include"), _cudnn_frontend_include()]
library_dirs = [os.path.join(cuda_home, "lib64")]
cudnn_library = "cudnn"
if CUDNN_LIB is not None:
    # Link the very library PyTorch loads (the wheel has no unversioned name).
    library_dirs.insert(0, CUDNN_LIB)
    cudnn_library = ":libcudnn.so.9"

ext_modules = [
    CUDAExtension(
        name="quorlin._ext_cuda",
        sources=_sources("cuda/**/*.cpp", "cuda/**/*.cu", "common/*.cpp"),
        include_dirs=include_dirs,
        library_dirs=library_dirs,
        # cudnn-frontend's graph API calls NVRTC (for its runtime-compiled engines).
        libraries=["cublas", "cublasLt", cudnn_library, "nvrtc"],
        extra_compile_args={"cxx": CXX_FLAGS, "nvcc": NVCC_FLAGS},
    ),
    CppExtension(
        name="quorlin._ext_inductor",
        sources=_sources("inductor/**/*.cpp", "common/*.cpp"),
        include_dirs=[NATIVE],
        extra_compile_args={"cxx": CXX_FLAGS},
    ),
]

setup(
    name="quorlin",
    version="0.1.0",
    description="Graph compilation backend and CUDA operator library for PyTorch",
    packages=find_packages(include=["quorlin", "quorlin.*"]),
    package_data={"quorlin": ["_build_info.json"]},
    python_requires=">=3.11",
    ext_modules=ext_modules,
    cmdclass={"build_ext": QuorlinBuildExtension.with_options(use_ninja=True)},
    zip_safe=False,
)
