"""Access to the cuBLAS / cuBLASLt call layer from tests: its entry points
(the typed GEMMs, and gemm_and_bias, gemv and the solver wrappers that no
operator calls), and a CPU interpreter of the library calls.

The entry points are exported functions of quorlin._ext_cuda.  A test-only
library (blas_entry_points.cpp, blas_interpreter.cpp) registers thin
operators over them as ``torch.ops.quorlin_test_blas.*``; it is built
without linking _ext_cuda and resolves the wrappers, all at load time, from
the copy that ``import quorlin`` loaded, made globally visible first.

``interpreted()`` installs the interpreter on the calling thread: CPU
tensors made inside the block stand for device memory (of one of the
devices it models, or host memory where the test says so), the quorlin_cuda
operators take their CUDA paths on them, and every cuBLAS / cuBLASLt call
they make is computed on the CPU and recorded.  Nothing here ships with
quorlin.
"""

import contextlib
import ctypes
import functools
import json
import os

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# cuBLAS enum values the solver operators take as ints.
CUBLAS_SIDE_LEFT, CUBLAS_SIDE_RIGHT = 0, 1
CUBLAS_FILL_MODE_LOWER, CUBLAS_FILL_MODE_UPPER = 0, 1
CUBLAS_OP_N, CUBLAS_OP_T, CUBLAS_OP_C = 0, 1, 2
CUBLAS_DIAG_NON_UNIT, CUBLAS_DIAG_UNIT = 0, 1
# The place of host memory for Interpreter.on (devices are 0, 1, ...).
HOST = -1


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
        sources=[os.path.join(HERE, "blas_entry_points.cpp"), os.path.join(HERE, "blas_interpreter.cpp")],
        extra_include_paths=[os.path.join(ROOT, "native"), os.path.join(CUDA_HOME, "include")],
        extra_cflags=["-O0", "-g0", "-std=c++20"],
        extra_ldflags=[
            f"-L{torch_lib}", "-ltorch_cuda", "-lc10_cuda", f"-L{os.path.join(CUDA_HOME, 'lib64')}", "-lcublasLt"
        ],
        with_cuda=False,
        is_python_module=False,
        verbose=False,
    )
    return torch.ops.quorlin_test_blas


class Interpreter:
    """The calls the interpreter received, while and after it is installed."""

    def __init__(self, ops):
        self._ops = ops
        self._final = None

    @property
    def records(self):
        """Every recorded call, oldest first, as dicts (``call`` names it)."""
        if self._final is not None:
            return self._final
        return json.loads(self._ops.interpreter_records())

    def calls(self, *names):
        """The records of the calls named `names` (all calls when none)."""
        return [r for r in self.records if not names or r["call"] in names]

    @property
    def gemms(self):
        """The records of the GEMM calls (classic and cuBLASLt matmuls)."""
        return [r for r in self.records if "gemm" in r["call"].lower() or r["call"] == "cublasLtMatmul"]

    @property
    def handles_taken(self):
        """How many times the cuBLAS handle was taken so far (inside the block only)."""
        return self._ops.interpreter_handles_taken()

    @property
    def refusals(self):
        return [r for r in self.records if "refused" in r]

    @contextlib.contextmanager
    def on(self, device):
        """Tensors made in the block are the memory of device `device`
        (which does not become current)."""
        previous = self._ops.interpreter_place(device)
        try:
            yield
        finally:
            self._ops.interpreter_place(previous)

    @contextlib.contextmanager
    def host(self):
        """Tensors made in the block are host memory."""
        with self.on(HOST):
            yield

    @contextlib.contextmanager
    def sequential(self, nbytes):
        """Tensors made in the block (the operators' own included) are carved
        one after another, each 256-byte aligned, from one buffer of
        `nbytes`: where each lands follows from the order they are made in."""
        self._ops.interpreter_sequential(nbytes)
        try:
            yield
        finally:
            self._ops.interpreter_sequential(0)

    @contextlib.contextmanager
    def capturing(self):
        """The current stream counts as being captured into a CUDA graph."""
        self._ops.interpreter_capturing(True)
        try:
            yield
        finally:
            self._ops.interpreter_capturing(False)

    def _end(self):
        self._final = json.loads(self._ops.interpreter_end())


@contextlib.contextmanager
def interpreted(capability=(9, 0), candidates=1, devices=1, failing_lt_matmuls=0):
    """Installs the CPU interpreter on the calling thread for the block.

    The interpreter models `devices` GPUs, device 0 current; `capability` is
    the compute capability each reports (one pair for all, or a list of one
    per device).  cuBLASLt's heuristic returns `candidates` algorithms (a
    negative count: it answers CUBLAS_STATUS_NOT_SUPPORTED, having no
    heuristic for the configuration); the first `failing_lt_matmuls`
    cuBLASLt matmuls fail after writing NaN into D.
    Tensors made inside the block are device 0's memory, or another place's
    under ``interpreter.on(k)`` or ``interpreter.host()``; tensors made
    before it are host memory."""
    ops = load()
    capabilities = list(capability) if isinstance(capability[0], (tuple, list)) else [tuple(capability)] * devices
    assert len(capabilities) == devices, "one capability per device"
    ops.interpreter_begin([v for pair in capabilities for v in pair], candidates)
    if failing_lt_matmuls:
        ops.interpreter_fail_lt_matmuls(failing_lt_matmuls)
    interpreter = Interpreter(ops)
    try:
        yield interpreter
    finally:
        interpreter._end()


@contextlib.contextmanager
def no_tf32_guard():
    """Holds PyTorch's NoTF32Guard on the calling thread for the block."""
    ops = load()
    ops.no_tf32_guard_begin()
    try:
        yield
    finally:
        ops.no_tf32_guard_end()
