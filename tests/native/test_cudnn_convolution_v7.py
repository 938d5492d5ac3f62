"""The legacy-API back end of the fused convolution (cudnn_convolution_v7.cpp)
on CPU: its real entry points run over an interpreter of the cuDNN calls
they make (tests/native/cudnn_legacy_interpreter.cpp), which reads every
descriptor back through cuDNN's getters, refuses what cuDNN refuses and
computes each call as cuDNN defines it, on CPU tensors standing for device
memory.  The tests check the results against ATen, the calls and what each
is handed, the algorithm search and cache, and the batch split."""

import math
import re

import pytest
import torch
import torch.nn.functional as F

import quorlin  # noqa: F401  (loads quorlin._ext_cuda, whose entry points run here)
from tests.native import cudnn_legacy_calls

# cuDNN enumerators.
FLOAT, DOUBLE, HALF, BFLOAT16 = 0, 1, 2, 9
CUDNN_TYPE = {torch.float32: FLOAT, torch.float64: DOUBLE, torch.float16: HALF, torch.bfloat16: BFLOAT16}
ACT = {"sigmoid": 0, "relu": 1, "tanh": 2, "identity": 5}
DEFAULT_MATH, TENSOR_OP_MATH, ALLOW_CONVERSION_MATH, FMA_MATH = 0, 1, 2, 3
IMPLICIT_GEMM, PRECOMP, GEMM, DIRECT, FFT, FFT_TILING, WINOGRAD, WINOGRAD_NONFUSED = range(8)
CROSS_CORRELATION = 1
NCHW, NHWC = 0, 1
SUCCESS, NOT_SUPPORTED = 0, 3000
NON_DETERMINISTIC, DETERMINISTIC = 0, 1
NOT_PROPAGATE_NAN = 0
DBL_MAX = 1.7976931348623157e308


@pytest.fixture(scope="module")
def legacy():
    if not cudnn_legacy_calls.available():
        pytest.skip("needs the cuDNN headers")
    return cudnn_legacy_calls.load()


@pytest.fixture
def memory(legacy):
    """CPU memory standing for device memory: tensors made in the test are
    known to the interpreter."""
    with legacy.DeviceMemory():
        yield


def _list(value, n):
    return list(value) if isinstance(value, (list, tuple)) else [value] * n


def _tf32(t):
    """float32 rounded to TF32 (10 mantissa bits), to nearest."""
    bits = t.float().contiguous().view(torch.int32)
    return ((bits + 0x1000) & -8192).view(torch.float32)


def reference(x, w, b=None, z=None, alpha=None, stride=1, padding=0, dilation=1, groups=1, act="identity",
              tf32=False):
    """act(conv(x, w) + alpha * z + bias) in float64."""
    n = w.dim() - 2
    x64, w64 = (_tf32(x) if tf32 else x).double(), (_tf32(w) if tf32 else w).double()
    conv = {1: F.conv1d, 2: F.conv2d, 3: F.conv3d}[n]
    out = conv(x64, w64, None if b is None else b.double(), _list(stride, n), _list(padding, n),
               _list(dilation, n), groups)
    factor = 1.0 if alpha is None else alpha
    if z is not None and factor != 0:
        out = out + factor * z.double()
    return {"identity": out, "relu": out.relu(), "sigmoid": out.sigmoid(), "tanh": out.tanh()}[act]


class Call:
    """One call of the back end, prepared as the operator front prepares it:
    a 1-D convolution as 2-D of height 1, operands contiguous in the memory
    format cuDNN's convolution takes, z broadcast to the output, a zero bias
    when there is none, alpha 0 and the output as z when there is no z, the
    output holding NaN as fresh device memory may."""

    def __init__(self, legacy, x, w, b=None, z=None, alpha=None, stride=1, padding=0, dilation=1, groups=1,
                 act="identity"):
        n = w.dim() - 2
        # The call's arguments as they are now, for its expected values: the
        # buffers below may share their memory, which the call must not write.
        x0, w0, b0, z0 = (None if t is None else t.clone() for t in (x, w, b, z))
        self.args = dict(x=x0, w=w0, b=b0, z=z0, alpha=alpha, stride=stride, padding=padding, dilation=dilation,
                         groups=groups, act=act)
        self.stride, self.padding, self.dilation = (_list(v, n) for v in (stride, padding, dilation))
        self.view_1d = n == 1
        if self.view_1d:
            x, w = x.contiguous().unsqueeze(2), w.unsqueeze(2)
            z = None if z is None else z.unsqueeze(2)
            self.stride, self.padding, self.dilation = [1] + self.stride, [0] + self.padding, [1] + self.dilation
        self.format = {0: torch.contiguous_format, 2: torch.channels_last, 3: torch.channels_last_3d}[
            legacy.suggest_memory_format(x, w)]
        self.x, self.w = x.contiguous(memory_format=self.format), w.contiguous(memory_format=self.format)
        sizes = reference(**self.args).shape
        sizes = (sizes[0], sizes[1], 1, sizes[2]) if self.view_1d else sizes
        self.y = torch.full(sizes, math.nan, dtype=x.dtype).contiguous(memory_format=self.format)
        self.with_bias = b is not None
        self.b = b.contiguous() if b is not None else torch.zeros(w.shape[0], dtype=x.dtype)
        if z is not None:
            self.z = z.broadcast_to(sizes).contiguous(memory_format=self.format)
            self.alpha = 1.0 if alpha is None else alpha
        else:
            self.z, self.alpha = self.y, 0.0
        self.groups, self.act = groups, act

    @property
    def simple(self):
        return self.alpha == 0 and self.act == "identity" and not self.with_bias

    def buffers(self):
        named = dict(x=self.x, w=self.w, y=self.y, b=self.b)
        if self.z is not self.y:
            named["z"] = self.z
        return named

    def run(self, interpreter, entry=None, benchmark=False, deterministic=False, allow_tf32=False):
        """Runs the entry point the operator routes to (or `entry`)."""
        entry = entry or ("add_act_fallback_out" if self.simple else "add_act_out_v7")
        interpreter.name_buffers(self.buffers())
        getattr(interpreter, entry)(
            self.y, self.x, self.w, self.b, self.z, self.alpha, self.stride, self.padding, self.dilation,
            self.groups, benchmark, deterministic, allow_tf32, ACT[self.act], self.with_bias)
        return self.y.squeeze(2) if self.view_1d else self.y


def _interpreter(legacy, candidates=(), **steering):
    interpreter = legacy.Interpreter()
    interpreter.heuristic = list(candidates)
    for name, value in steering.items():
        setattr(interpreter, name, value)
    return interpreter


def _names(log, skip=("clearLastError",)):
    return [entry["call"] for entry in log if entry["call"] not in skip]


def _refusals(log):
    return [(entry["call"], entry["refused"]) for entry in log if "refused" in entry]


def _subset_mismatches(entry, expected, path=""):
    """The keys of `expected` whose values differ in `entry` (recursively)."""
    wrong = []
    for key, value in expected.items():
        got = entry.get(key, "<missing>")
        if isinstance(value, dict) and isinstance(got, dict):
            wrong += _subset_mismatches(got, value, f"{path}{key}.")
        elif got != value:
            wrong.append(f"{path}{key}: {got!r}, expected {value!r}")
    return wrong


# ---------------------------------------------------------------------------
# Results and calls over a table of convolutions


def _cases():
    """(id, arguments); `t(*shape)` makes the tensors, `nan(*shape)` a tensor
    that must not be read."""
    return [
        ("1d-bias-z-relu", lambda t, nan: dict(x=t(2, 4, 10), w=t(6, 4, 3), b=t(6), z=t(2, 6, 5), stride=2,
                                               padding=1, act="relu")),
        ("2d-distinct-per-dim-sigmoid", lambda t, nan: dict(
            x=t(2, 4, 9, 11), w=t(6, 4, 3, 2), b=t(6), z=t(2, 6, 4, 10), alpha=0.5, stride=[2, 1],
            padding=[2, 0], dilation=[3, 1], act="sigmoid")),
        ("3d-distinct-per-dim-bias-tanh", lambda t, nan: dict(
            x=t(1, 4, 5, 6, 7), w=t(3, 4, 3, 2, 3), b=t(3), stride=[1, 2, 1], padding=[1, 0, 2],
            dilation=[1, 1, 2], act="tanh")),
        ("groups-z-relu", lambda t, nan: dict(x=t(2, 4, 8, 8), w=t(6, 2, 3, 3), z=t(2, 6, 6, 6), alpha=-0.75,
                                              groups=2, act="relu")),
        ("channels-last-bias-z-identity", lambda t, nan: dict(
            x=t(2, 4, 8, 8).contiguous(memory_format=torch.channels_last),
            w=t(6, 4, 3, 3).contiguous(memory_format=torch.channels_last), b=t(6), z=t(1, 6, 1, 1), alpha=2.0,
            padding=[1, 0])),
        ("channels-last-3d-bias-z-relu", lambda t, nan: dict(
            x=t(1, 4, 4, 5, 6).contiguous(memory_format=torch.channels_last_3d),
            w=t(3, 4, 2, 2, 2).contiguous(memory_format=torch.channels_last_3d), b=t(3), z=t(1, 3, 3, 6, 5),
            alpha=1.0, padding=[0, 1, 0], act="relu")),
        ("alpha-0-skips-z-relu", lambda t, nan: dict(x=t(2, 4, 8, 8), w=t(6, 4, 3, 3), b=t(6), z=nan(2, 6, 6, 6),
                                                     alpha=0.0, act="relu")),
        ("activation-only-tanh", lambda t, nan: dict(x=t(2, 4, 8, 8), w=t(6, 4, 3, 3), act="tanh")),
        ("alpha-without-z-bias-identity", lambda t, nan: dict(x=t(2, 4, 8, 8), w=t(6, 4, 3, 3), b=t(6),
                                                              alpha=3.0)),
        ("plain", lambda t, nan: dict(x=t(2, 4, 8, 8), w=t(6, 4, 3, 3), padding=1)),
        ("plain-distinct-per-dim-groups", lambda t, nan: dict(x=t(2, 4, 9, 11), w=t(6, 2, 3, 2), stride=[2, 1],
                                                              padding=[1, 0], dilation=[1, 3], groups=2)),
        ("relu-without-bias-or-z", lambda t, nan: dict(x=t(1, 3, 7, 7), w=t(5, 3, 3, 3), stride=2, act="relu")),
    ]


CASES = _cases()
DTYPES = [torch.float16, torch.bfloat16, torch.float32, torch.float64]
TOLERANCE = {torch.float16: dict(rtol=5e-3, atol=5e-3), torch.bfloat16: dict(rtol=3e-2, atol=3e-2),
             torch.float32: dict(rtol=1e-5, atol=1e-5), torch.float64: dict(rtol=1e-12, atol=1e-12)}


def _make(dtype, build, seed=0):
    gen = torch.Generator().manual_seed(seed)
    return build(lambda *shape: torch.randn(shape, generator=gen).to(dtype),
                 lambda *shape: torch.full(shape, math.nan, dtype=dtype))


WORKSPACE = 256


def _candidate(kind, dtype):
    """(candidate the heuristics offer, allow_tf32): a tensor-op
    IMPLICIT_PRECOMP_GEMM one, which cuDNN runs fused where it can, or an
    IMPLICIT_GEMM one without tensor ops (float without TF32 must be FMA);
    either needs a workspace."""
    if kind == "tensor-op":
        return (PRECOMP, TENSOR_OP_MATH, SUCCESS, DETERMINISTIC, WORKSPACE), True
    math_type = FMA_MATH if dtype == torch.float32 else DEFAULT_MATH
    return (IMPLICIT_GEMM, math_type, SUCCESS, DETERMINISTIC, WORKSPACE), False


def _descriptor_math(dtype, allow_tf32):
    """The math type the convolution descriptor is set with before any
    candidate replaces it: cuDNN offers candidates within it, so float
    without TF32 must ask for FMA."""
    if dtype in (torch.float16, torch.bfloat16):
        return TENSOR_OP_MATH
    return FMA_MATH if dtype == torch.float32 and not allow_tf32 else DEFAULT_MATH


def _compute_type(dtype, spatial_dims):
    if dtype == torch.float16:
        return HALF if spatial_dims == 2 else FLOAT
    return {torch.bfloat16: FLOAT, torch.float32: FLOAT, torch.float64: DOUBLE}[dtype]


def _expected_calls(call, candidate):
    """What each call is handed, by cuDNN's definitions: one fused call for a
    tensor-op candidate with RELU (or IDENTITY with IMPLICIT_PRECOMP_GEMM),
    else the convolution, the bias and z additions and the activation."""
    algo, math_type = candidate[0], candidate[1]
    dtype = call.x.dtype
    cudnn_type = CUDNN_TYPE[dtype]
    nd = call.x.dim()
    channels_last = call.format != torch.contiguous_format
    y = dict(type=cudnn_type, dims=list(call.y.shape), strides=list(call.y.stride()), buffer=("y", 0))
    conv = dict(x=dict(type=cudnn_type, dims=list(call.x.shape), strides=list(call.x.stride()), buffer=("x", 0)),
                w=dict(type=cudnn_type, dims=list(call.w.shape), format=NHWC if channels_last else NCHW,
                       buffer=("w", 0)),
                y=y, pad=call.padding, stride=call.stride, dilation=call.dilation, groups=call.groups,
                mode=CROSS_CORRELATION, compute=_compute_type(dtype, nd - 2), math=math_type, algo=algo,
                workspace=WORKSPACE)
    bias_dims = [1, call.w.shape[0]] + [1] * (nd - 2)
    bias = dict(type=cudnn_type, dims=bias_dims, buffer=("b", 0))
    activation = dict(mode=ACT[call.act], nan=NOT_PROPAGATE_NAN, coef=DBL_MAX)
    alpha = float(torch.tensor(call.alpha, dtype=torch.float32))  # cuDNN takes it as a float
    if call.simple:
        return [dict(conv, call="convolutionForward", alpha=1.0, beta=0.0)]
    tensor_op = math_type == TENSOR_OP_MATH
    if tensor_op and (call.act == "relu" or (call.act == "identity" and algo == PRECOMP)):
        return [dict(conv, call="convolutionBiasActivationForward", alpha1=1.0, alpha2=alpha, bias=bias,
                     z=dict(y, buffer=("y", 0) if call.alpha == 0 else ("z", 0)), activation=activation)]
    calls = [dict(conv, call="convolutionForward", alpha=1.0, beta=0.0)]
    if call.with_bias:
        calls.append(dict(call="addTensor", a=bias, c=y, alpha=1.0, beta=1.0))
    if call.alpha != 0:
        calls.append(dict(call="addTensor", a=dict(y, buffer=("z", 0)), c=y, alpha=alpha, beta=1.0))
    if call.act != "identity":
        calls.append(dict(call="activationForward", activation=activation, x=y, y=y, alpha=1.0, beta=0.0))
    return calls


@pytest.mark.parametrize("kind", ["tensor-op", "fma"])
@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("name,build", CASES, ids=[name for name, _ in CASES])
def test_legacy_calls_compute_the_reference(legacy, memory, name, build, dtype, kind):
    # The entry point the operator routes to, with the heuristics offering
    # one candidate: every call it makes and what it hands each (descriptors
    # read back through cuDNN, scaling factors, buffers), and the result
    # computed from them as cuDNN defines it, against ATen.  Outputs start as
    # NaN and a z with alpha 0 holds NaN: a buffer read that must not be
    # shows in the result.
    call = Call(legacy, **_make(dtype, build))
    candidate, allow_tf32 = _candidate(kind, dtype)
    interpreter = _interpreter(legacy, [candidate], workspace_sizes={candidate[0]: WORKSPACE})
    got = call.run(interpreter, allow_tf32=allow_tf32)

    log = list(interpreter.log)
    assert _refusals(log) == []
    expected_calls = _expected_calls(call, candidate)
    prefix = ["useDevice", "getConvolutionForwardAlgorithm_v7", "allocateWorkspace"]
    assert _names(log) == prefix + [c["call"] for c in expected_calls]
    assert log[2]["bytes"] == WORKSPACE
    for entry, expected in zip(log[len(prefix):], expected_calls):
        assert _subset_mismatches(entry, expected) == [], entry["call"]
    search = log[1]
    assert (search["pad"], search["stride"], search["dilation"], search["groups"]) == (
        call.padding, call.stride, call.dilation, call.groups)
    assert (search["math"], search["compute"]) == (
        _descriptor_math(dtype, allow_tf32), _compute_type(dtype, call.x.dim() - 2))

    tf32 = dtype == torch.float32 and allow_tf32
    expected = reference(**call.args, tf32=tf32)
    assert got.dtype == dtype
    torch.testing.assert_close(got.double(), expected, **TOLERANCE[dtype])


@pytest.mark.parametrize("dtype, spatial, allow_tf32, math_type", [
    (torch.float16, 2, False, TENSOR_OP_MATH),
    (torch.bfloat16, 3, False, TENSOR_OP_MATH),
    (torch.float32, 2, False, FMA_MATH),
    (torch.float32, 3, True, DEFAULT_MATH),
    (torch.float64, 2, True, DEFAULT_MATH),
])
def test_deterministic_call_runs_the_default_algorithm(legacy, memory, dtype, spatial, allow_tf32, math_type):
    # Deterministic without benchmark: no search, IMPLICIT_PRECOMP_GEMM with
    # the math type the data type allows, and its workspace asked of cuDNN.
    shape = (1, 4) + (5,) * spatial
    x, w = torch.randn(shape).to(dtype), torch.randn((3, 4) + (2,) * spatial).to(dtype)
    call = Call(legacy, x, w, b=torch.randn(3).to(dtype), act="sigmoid")
    interpreter = _interpreter(legacy, workspace_sizes={PRECOMP: 96})
    got = call.run(interpreter, deterministic=True, allow_tf32=allow_tf32)
    log = list(interpreter.log)
    assert _names(log) == ["useDevice", "getConvolutionForwardWorkspaceSize", "allocateWorkspace",
                           "convolutionForward", "addTensor", "activationForward"]
    assert (log[1]["algo"], log[2]["bytes"]) == (PRECOMP, 96)
    assert (log[3]["algo"], log[3]["math"], log[3]["workspace"]) == (PRECOMP, math_type, 96)
    expected = reference(**call.args, tf32=dtype == torch.float32 and allow_tf32)
    torch.testing.assert_close(got.double(), expected, **TOLERANCE[dtype])


def test_tensor_op_candidate_allowing_conversion_runs_fused(legacy, memory):
    # TENSOR_OP_MATH_ALLOW_CONVERSION is a tensor-op math type: the fused call.
    gen = torch.Generator().manual_seed(5)
    t = lambda *shape: torch.randn(shape, generator=gen).half()  # noqa: E731
    call = Call(legacy, t(2, 4, 6, 6), t(5, 4, 3, 3), b=t(5), z=t(2, 5, 4, 4), alpha=0.5, act="relu")
    interpreter = _interpreter(legacy, [(GEMM, ALLOW_CONVERSION_MATH, SUCCESS, DETERMINISTIC, 0)])
    got = call.run(interpreter)
    log = list(interpreter.log)
    assert _names(log) == ["useDevice", "getConvolutionForwardAlgorithm_v7", "allocateWorkspace",
                           "convolutionBiasActivationForward"]
    assert (log[3]["algo"], log[3]["math"]) == (GEMM, ALLOW_CONVERSION_MATH)
    torch.testing.assert_close(got.double(), reference(**call.args), **TOLERANCE[torch.float16])


# ---------------------------------------------------------------------------
# Algorithm search and cache


def _search_case(legacy):
    gen = torch.Generator().manual_seed(1)
    x, w = torch.randn(2, 4, 6, 6, generator=gen), torch.randn(5, 4, 3, 3, generator=gen)
    return Call(legacy, x, w, b=torch.randn(5, generator=gen), z=torch.randn(2, 5, 4, 4, generator=gen),
                alpha=0.5, act="relu")


SEQUENCE = ["convolutionForward", "addTensor", "addTensor", "activationForward"]
FUSED = ["convolutionBiasActivationForward"]


def _fma(algo, status=SUCCESS, determinism=DETERMINISTIC, memory=0):
    return (algo, FMA_MATH, status, determinism, memory)


def _tensor_op(algo, status=SUCCESS, determinism=DETERMINISTIC, memory=0):
    return (algo, TENSOR_OP_MATH, status, determinism, memory)


# Each scenario: steering of the interpreter, then steps of (changes to the
# steering, call flags, the calls made (cudnn calls, searches and cache
# effects), or the error raised).
SEARCH_SCENARIOS = {
    # Candidates whose status is not SUCCESS are skipped; the first one that
    # runs is cached and the next call runs it without a search.
    "heuristics-then-cache": (
        dict(heuristic=[_tensor_op(GEMM, status=NOT_SUPPORTED), _fma(IMPLICIT_GEMM), _tensor_op(PRECOMP)]),
        [({}, {}, ["useDevice", "getConvolutionForwardAlgorithm_v7", "allocateWorkspace", *SEQUENCE]),
         ({}, {}, ["useDevice", "allocateWorkspace", *SEQUENCE])]),
    # Deterministic without benchmark never reads the cache but writes it; the
    # same problem with benchmark then runs the stored algorithm untimed.
    "deterministic-default-is-cached": (
        dict(heuristic=[_fma(IMPLICIT_GEMM)]),
        [({}, dict(deterministic=True, allow_tf32=True),
          ["useDevice", "getConvolutionForwardWorkspaceSize", "allocateWorkspace", *SEQUENCE]),
         ({}, dict(deterministic=True, allow_tf32=True),
          ["useDevice", "getConvolutionForwardWorkspaceSize", "allocateWorkspace", *SEQUENCE]),
         ({}, dict(deterministic=True, benchmark=True, allow_tf32=True),
          ["useDevice", "allocateWorkspace", *SEQUENCE])]),
    # The timed search gets the largest workspace any algorithm needs within
    # the largest free block (failing queries skipped; a size equal to the
    # block fits), empties the cache afterwards, and keeps deterministic
    # candidates only when asked.
    "timed-search": (
        dict(timed=[_tensor_op(FFT, determinism=NON_DETERMINISTIC), _tensor_op(PRECOMP, memory=64)],
             workspace_sizes={GEMM: 4096, FFT: 1 << 20, FFT_TILING: -1, IMPLICIT_GEMM: 512, PRECOMP: 64},
             largest_free_block=4096),
        [({}, dict(benchmark=True, deterministic=True, allow_tf32=True),
          ["useDevice", *["getConvolutionForwardWorkspaceSize"] * 8, "allocateWorkspace",
           "findConvolutionForwardAlgorithmEx", "emptyCache", "allocateWorkspace", *FUSED])]),
    # A candidate whose workspace cannot be allocated, or that cuDNN refuses,
    # gives way to the next one, which is cached.
    "out-of-memory-moves-on": (
        dict(heuristic=[_fma(GEMM, memory=1 << 20), _fma(IMPLICIT_GEMM)], workspace_sizes={GEMM: 1 << 20},
             memory=1 << 10),
        [({}, {}, ["useDevice", "getConvolutionForwardAlgorithm_v7", "allocateWorkspace", "clearLastError",
                   "allocateWorkspace", *SEQUENCE]),
         ({}, {}, ["useDevice", "allocateWorkspace", *SEQUENCE])]),
    "refused-candidate-moves-on": (
        dict(heuristic=[_fma(GEMM), _fma(IMPLICIT_GEMM)], workspace_sizes={GEMM: -1}),
        [({}, {}, ["useDevice", "getConvolutionForwardAlgorithm_v7", "allocateWorkspace", "convolutionForward",
                   "clearLastError", "allocateWorkspace", *SEQUENCE])]),
    # A cached algorithm out of memory later: a new search; failing otherwise:
    # the error, and the entry is dropped so that the next call searches.
    "cached-out-of-memory-searches-again": (
        dict(heuristic=[_fma(GEMM, memory=4096), _fma(IMPLICIT_GEMM)], workspace_sizes={GEMM: 4096}),
        [({}, {}, ["useDevice", "getConvolutionForwardAlgorithm_v7", "allocateWorkspace", *SEQUENCE]),
         (dict(memory=1024), {}, ["useDevice", "allocateWorkspace", "clearLastError",
                                  "getConvolutionForwardAlgorithm_v7", "allocateWorkspace", "clearLastError",
                                  "allocateWorkspace", *SEQUENCE])]),
    "cached-failure-is-dropped": (
        dict(heuristic=[_fma(GEMM), _fma(IMPLICIT_GEMM)]),
        [({}, {}, ["useDevice", "getConvolutionForwardAlgorithm_v7", "allocateWorkspace", *SEQUENCE]),
         (dict(workspace_sizes={GEMM: -1}), {}, "cuDNN error: CUDNN_STATUS_NOT_SUPPORTED"),
         ({}, {}, ["useDevice", "getConvolutionForwardAlgorithm_v7", "allocateWorkspace", "convolutionForward",
                   "clearLastError", "allocateWorkspace", *SEQUENCE])]),
    "every-candidate-fails": (
        dict(heuristic=[_fma(GEMM), _fma(FFT)], workspace_sizes={GEMM: -1, FFT: -1}),
        [({}, {}, "Unable to find a valid cuDNN algorithm to run convolution")]),
    # A search where every candidate failed leaves nothing cached: once the
    # candidates run, the next call searches again and runs the first one.
    "failed-candidates-are-not-cached": (
        dict(heuristic=[_fma(GEMM), _fma(FFT)], workspace_sizes={GEMM: -1, FFT: -1}),
        [({}, {}, "Unable to find a valid cuDNN algorithm to run convolution"),
         (dict(workspace_sizes={}), {}, ["useDevice", "getConvolutionForwardAlgorithm_v7", "allocateWorkspace",
                                         *SEQUENCE])]),
    "no-valid-candidate": (
        dict(heuristic=[_fma(GEMM, status=NOT_SUPPORTED)]),
        [({}, {}, "no valid convolution algorithms available in CuDNN")]),
    "no-deterministic-candidate": (
        dict(timed=[_fma(GEMM, determinism=NON_DETERMINISTIC)]),
        [({}, dict(benchmark=True, deterministic=True), "no valid convolution algorithms available in CuDNN")]),
    # A float candidate that would run TF32 while TF32 is not allowed is an
    # internal error, not a candidate to skip.
    "tf32-candidate-without-tf32": (
        dict(heuristic=[(IMPLICIT_GEMM, DEFAULT_MATH, SUCCESS, DETERMINISTIC, 0), _fma(GEMM)]),
        [({}, {}, "INTERNAL ASSERT FAILED")]),
    # While the stream is captured the timed search is refused; a problem
    # already cached runs its algorithm.
    "capture": (
        dict(timed=[_fma(IMPLICIT_GEMM)], capturing=True),
        [({}, dict(benchmark=True), "cudnnFind refused while the current stream is being captured"),
         (dict(capturing=False), dict(benchmark=True), None),
         (dict(capturing=True), dict(benchmark=True), ["useDevice", "allocateWorkspace", *SEQUENCE])]),
}


@pytest.mark.parametrize("scenario", list(SEARCH_SCENARIOS))
def test_algorithm_search_and_cache(legacy, memory, scenario):
    steering, steps = SEARCH_SCENARIOS[scenario]
    interpreter = _interpreter(legacy, **steering)
    for changes, flags, outcome in steps:
        for name, value in changes.items():
            setattr(interpreter, name, value)
        call = _search_case(legacy)
        start = len(interpreter.log)
        if isinstance(outcome, str):
            with pytest.raises(RuntimeError, match=outcome):
                call.run(interpreter, **flags)
            continue
        got = call.run(interpreter, **flags)
        log = list(interpreter.log)[start:]
        if outcome is not None:
            assert _names(log, skip=()) == outcome
        torch.testing.assert_close(got.double(), reference(**call.args, tf32=flags.get("allow_tf32", False)),
                                   **TOLERANCE[torch.float32])
    if scenario == "timed-search":
        queried = [e["algo"] for e in interpreter.log if e["call"] == "getConvolutionForwardWorkspaceSize"]
        assert queried == [GEMM, FFT, FFT_TILING, IMPLICIT_GEMM, PRECOMP, DIRECT, WINOGRAD, WINOGRAD_NONFUSED]
        find = next(e for e in interpreter.log if e["call"] == "findConvolutionForwardAlgorithmEx")
        assert find["workspace"] == 4096
        assert (find["x"]["buffer"], find["w"]["buffer"], find["y"]["buffer"]) == (("x", 0), ("w", 0), ("y", 0))


def test_timed_search_workspace_leaves_out_failed_queries(legacy, memory):
    # A failed workspace query's size is undefined (the interpreter reports
    # the largest free block there): only the sizes cuDNN answered count.
    interpreter = _interpreter(legacy, timed=[_fma(IMPLICIT_GEMM)], workspace_sizes={GEMM: 512, FFT: -1},
                               largest_free_block=4096)
    call = _search_case(legacy)
    got = call.run(interpreter, benchmark=True)
    find = next(e for e in interpreter.log if e["call"] == "findConvolutionForwardAlgorithmEx")
    assert find["workspace"] == 512
    torch.testing.assert_close(got.double(), reference(**call.args), **TOLERANCE[torch.float32])


def test_the_real_library_behind_the_interface(legacy):
    # The real calls index with 32 bits and aim slices at 2**28 elements;
    # their algorithm cache is one for the process; an implementation
    # installed on one thread is that thread's alone, until its scope ends.
    assert legacy.library_state(legacy.Interpreter()) == dict(
        limits=(2**31 - 1, 2**28), installed_here=True, library_elsewhere=True, one_cache=True, library_after=True)


def test_cudnn_error_carries_the_arguments(legacy, memory):
    # A failing workspace query of the default candidate: cuDNN's status,
    # the repro snippet, the parameter dump and the operands' addresses.
    call = _search_case(legacy)
    interpreter = _interpreter(legacy, workspace_sizes={PRECOMP: -1})
    with pytest.raises(RuntimeError) as error:
        call.run(interpreter, deterministic=True)
    message = str(error.value)
    assert message.startswith("cuDNN error: CUDNN_STATUS_NOT_SUPPORTED. This error may appear if you passed in a "
                              "non-contiguous input.\nYou can try to repro this exception")
    assert "net = torch.nn.Conv2d(4, 5, kernel_size=[3, 3], padding=[0, 0], stride=[1, 1], dilation=[1, 1], " \
           "groups=1)" in message
    assert "ConvolutionParams \n    padding = [0, 0, 0]\n" in message
    addresses = [f"    {name}: 0x{t.data_ptr():x}\n" for name, t in
                 (("input", call.x), ("output", call.y), ("weight", call.w))]
    assert "Pointer addresses: \n" + "".join(addresses) in message


@pytest.mark.parametrize("entry, act, candidate, suffix", [
    ("add_act_out_v7", "relu", _tensor_op(PRECOMP), "cudnnConvolutionBiasActivationForward: 1\n"),
    ("add_act_out_v7", "relu", _fma(IMPLICIT_GEMM), "cudnnConvolutionForward: 0\n"),
    ("add_act_fallback_out", "identity", _fma(GEMM), "Forward algorithm: 2\n"),
])
def test_failing_cached_algorithm_names_its_call(legacy, memory, entry, act, candidate, suffix):
    # A cached algorithm that fails raises the cuDNN error of the call that
    # failed: the argument dump, then the call and the algorithm.
    gen = torch.Generator().manual_seed(3)
    x, w = torch.randn(1, 2, 5, 5, generator=gen), torch.randn(3, 2, 3, 3, generator=gen)
    interpreter = _interpreter(legacy, [candidate])
    Call(legacy, x, w, act=act).run(interpreter, entry=entry, allow_tf32=True)
    interpreter.workspace_sizes = {candidate[0]: -1}
    with pytest.raises(RuntimeError) as error:
        Call(legacy, x, w, act=act).run(interpreter, entry=entry, allow_tf32=True)
    assert re.search(r"\n    weight: 0x[0-9a-f]+\n" + re.escape(suffix) + "$", str(error.value))


# ---------------------------------------------------------------------------
# Batch split of problems beyond the index limit


@pytest.mark.parametrize("entry, channels_last, x_shape, w_shape, padding, slices, flags, searches", [
    # The input of 5 samples of 243 elements (outputs of 196): slices of 2,
    # 2 and 1 samples, each searched for by the heuristics, or timed.
    ("add_act_out_v7", False, (5, 3, 9, 9), (4, 3, 3, 3), 0, [2, 2, 1], {}, (2, 0, 0)),
    ("add_act_fallback_out", True, (5, 3, 9, 9), (4, 3, 3, 3), 0, [2, 2, 1], dict(benchmark=True, allow_tf32=True),
     (0, 2, 16)),
    # Only the output is beyond the limit (5 samples of 768 elements, inputs
    # of 72): it decides, one sample per slice, each deterministic one
    # running the default algorithm.
    ("add_act_out_v7", False, (5, 2, 6, 6), (12, 2, 1, 1), 1, [1, 1, 1, 1, 1], dict(deterministic=True), (0, 0, 5)),
])
def test_problems_beyond_the_index_limit_split_the_batch(legacy, memory, entry, channels_last, x_shape, w_shape,
                                                         padding, slices, flags, searches):
    # With a limit of 1000 elements per tensor and slices of about 600, each
    # slice is a plain convolution of its part of input and output, with the
    # call's flags; bias, z and activation follow with ATen.
    gen = torch.Generator().manual_seed(2)
    x, w = torch.randn(x_shape, generator=gen), torch.randn(w_shape, generator=gen)
    if channels_last:
        x = x.contiguous(memory_format=torch.channels_last)
    out_shape = reference(x, w, padding=padding).shape
    call = Call(legacy, x, w, b=torch.randn(w_shape[0], generator=gen), z=torch.randn(out_shape, generator=gen),
                alpha=0.5, padding=padding, act="sigmoid")
    interpreter = _interpreter(legacy, [_fma(IMPLICIT_GEMM)], timed=[_fma(IMPLICIT_GEMM)], max_elements=1000,
                               slice_elements=600)
    got = call.run(interpreter, entry=entry, **flags)
    assert _refusals(interpreter.log) == []
    convs = [e for e in interpreter.log if e["call"] == "convolutionForward"]
    x_sample, y_sample = math.prod(x_shape[1:]), math.prod(out_shape[1:])
    starts = [sum(slices[:i]) for i in range(len(slices))]
    assert [(e["x"]["dims"][0], e["x"]["buffer"], e["y"]["buffer"]) for e in convs] == [
        (n, ("x", start * x_sample), ("y", start * y_sample)) for n, start in zip(slices, starts)]
    # Each slice looks its algorithm up (heuristics or timed: one search per
    # distinct slice; the default algorithm: a workspace query per slice),
    # with the math type the call's TF32 flag gives.
    kinds = ("getConvolutionForwardAlgorithm_v7", "findConvolutionForwardAlgorithmEx",
             "getConvolutionForwardWorkspaceSize")
    assert tuple(_names(interpreter.log).count(kind) for kind in kinds) == searches
    assert {e["math"] for e in interpreter.log if e["call"] in kinds} == {
        _descriptor_math(torch.float32, flags.get("allow_tf32", False))}
    torch.testing.assert_close(got.double(), reference(**call.args), **TOLERANCE[torch.float32])


@pytest.mark.parametrize("x_shape, w_shape, padding", [
    ((2, 4, 6, 6), (5, 4, 3, 3), 0),  # the input is the larger tensor
    ((1, 2, 6, 6), (12, 2, 1, 1), 1),  # the output is
])
def test_problems_at_the_index_limit_run_whole(legacy, memory, x_shape, w_shape, padding):
    # A tensor of exactly the limit's elements is within it: one unsplit run.
    gen = torch.Generator().manual_seed(4)
    x, w = torch.randn(x_shape, generator=gen), torch.randn(w_shape, generator=gen)
    call = Call(legacy, x, w, b=torch.randn(w_shape[0], generator=gen), padding=padding, act="relu")
    limit = max(call.x.numel(), call.y.numel())
    interpreter = _interpreter(legacy, [_fma(IMPLICIT_GEMM)], max_elements=limit, slice_elements=limit // 2)
    got = call.run(interpreter)
    assert _names(interpreter.log) == ["useDevice", "getConvolutionForwardAlgorithm_v7", "allocateWorkspace",
                                       "convolutionForward", "addTensor", "activationForward"]
    torch.testing.assert_close(got.double(), reference(**call.args), **TOLERANCE[torch.float32])


def test_a_sample_beyond_the_index_limit_is_refused(legacy, memory):
    call = Call(legacy, torch.randn(2, 3, 9, 9), torch.randn(4, 3, 3, 3), act="relu")
    interpreter = _interpreter(legacy, [_fma(IMPLICIT_GEMM)], max_elements=200, slice_elements=100)
    with pytest.raises(RuntimeError, match="This case should not be dispatched to cuDNN."):
        call.run(interpreter)
    assert _names(interpreter.log) == []


# ---------------------------------------------------------------------------
# More than one device: the interpreter models devices 0 and 1; tensors made
# within `legacy.on(1)` are device 1's memory, and each call reads only the
# current device's memory, with that device's handle.

CASE = dict(CASES)


def _call_on(legacy, device, name, dtype=torch.float32):
    with legacy.on(device):
        return Call(legacy, **_make(dtype, CASE[name]))


@pytest.mark.parametrize("name, kind", [("groups-z-relu", "tensor-op"), ("2d-distinct-per-dim-sigmoid", "fma"),
                                        ("plain", "fma")])
def test_back_end_runs_on_the_device_of_its_tensors(legacy, memory, name, kind):
    call = _call_on(legacy, 1, name)
    candidate, allow_tf32 = _candidate(kind, torch.float32)
    interpreter = _interpreter(legacy, [candidate], workspace_sizes={candidate[0]: WORKSPACE})
    got = call.run(interpreter, allow_tf32=allow_tf32)
    log = list(interpreter.log)
    assert _refusals(log) == [] and log[0] == dict(call="useDevice", device="cuda:1")
    assert interpreter.current_device == 0
    torch.testing.assert_close(got.double(), reference(**call.args, tf32=allow_tf32), **TOLERANCE[torch.float32])


def test_algorithm_cache_keys_the_device(legacy, memory):
    # The same problem on device 0 twice (searched once), then on device 1:
    # searched again for that device.
    interpreter = _interpreter(legacy, [_candidate("fma", torch.float32)[0]],
                               workspace_sizes={IMPLICIT_GEMM: WORKSPACE})
    searched = []
    for device in (0, 0, 1, 1):
        call = _call_on(legacy, device, "groups-z-relu")
        got = call.run(interpreter)
        torch.testing.assert_close(got.double(), reference(**call.args), **TOLERANCE[torch.float32])
        searched.append(_names(interpreter.log).count("getConvolutionForwardAlgorithm_v7"))
    assert searched == [1, 1, 2, 2]


@pytest.mark.parametrize("entry", ["add_act_out_v7", "add_act_fallback_out"])
@pytest.mark.parametrize("moved, name", [("w", "weight"), ("b", "bias"), ("z", "z"), ("y", "output")])
def test_operands_on_two_devices_are_refused(legacy, memory, entry, moved, name):
    call = _call_on(legacy, 0, "groups-z-relu")
    with legacy.on(1):
        setattr(call, moved, getattr(call, moved).clone())
    interpreter = _interpreter(legacy, [_candidate("fma", torch.float32)[0]],
                               workspace_sizes={IMPLICIT_GEMM: WORKSPACE})
    message = f"quorlin_cuda::cudnn_convolution_bias_add_act: expected all tensors on one device, got x on cuda:0 " \
              f"and {name} on cuda:1"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        call.run(interpreter, entry=entry)
    assert _names(interpreter.log) == []
