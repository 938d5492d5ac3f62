"""quorlin_cuda fused convolution operators: schemas, the ATen path, meta and
fake results, the host-side rules of the cuDNN back ends (keys, LRU plan
cache, splits, filters, errata, graphs) and, on a GPU, every cuDNN route."""

import itertools
import json
import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading

import pytest
import torch
import torch.nn.functional as F
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.utils._python_dispatch import TorchDispatchMode

import quorlin  # noqa: F401  (registers torch.ops.quorlin_cuda)
from quorlin.utils import inductor_utils
from tests.conftest import requires_cuda
from tests.native import conv_rules
from tests.native.gpu_descriptions import GPUS

ops = torch.ops.quorlin_cuda
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SCHEMAS = [
    "cudnn_convolution_bias_add_act(Tensor x, Tensor weight, Tensor? bias, Tensor? z, Scalar? alpha, int[] stride, "
    "int[] padding, int[] dilation, bool transposed, int[] output_padding, int groups, str? act) -> Tensor",
    "cudnn_convolution_reshape_bias(int dim, Tensor bias) -> Tensor",
]

# cuDNN enumerators used below.
FLOAT, DOUBLE, HALF, INT8, INT32, UINT8, BFLOAT16 = 0, 1, 2, 3, 4, 6, 9
ACT_SIGMOID, ACT_RELU, ACT_TANH, ACT_CLIPPED_RELU, ACT_ELU, ACT_IDENTITY, ACT_SWISH = 0, 1, 2, 3, 4, 5, 6
PW_ADD, PW_IDENTITY, PW_RELU, PW_TANH, PW_SIGMOID, PW_ELU, PW_SWISH = 0, 21, 100, 101, 102, 103, 106
DEFAULT_MATH, TENSOR_OP_MATH, TENSOR_OP_MATH_ALLOW_CONVERSION, FMA_MATH = 0, 1, 2, 3
ALGO_IMPLICIT_GEMM, ALGO_IMPLICIT_PRECOMP_GEMM, ALGO_GEMM = 0, 1, 2
CONTIGUOUS, CHANNELS_LAST, CHANNELS_LAST_3D = 0, 2, 3
UID = {c: ord(c) for c in "xwyzbCAB"}


@pytest.fixture(scope="module")
def rules():
    if not conv_rules.available():
        pytest.skip("needs the cuDNN and cudnn-frontend headers")
    return conv_rules.load()


# Owners of PyTorch's fp32_precision settings, parents first.  Writing a
# legacy TF32 switch overwrites the precision of its owner (an inherited
# "none" becomes "ieee" or "tf32"), so they are restored after the switches.
_FP32_PRECISION_OWNERS = (
    "backends",
    "backends.cudnn",
    "backends.cudnn.conv",
    "backends.cudnn.rnn",
    "backends.cuda.matmul",
    "backends.mkldnn",
    "backends.mkldnn.matmul",
    "backends.mkldnn.conv",
    "backends.mkldnn.rnn",
)


def _owner(path):
    obj = torch
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def _backend_flags():
    legacy = (
        torch.backends.cudnn.benchmark,
        torch.backends.cudnn.deterministic,
        torch.backends.cudnn.allow_tf32,
        torch.backends.cuda.matmul.allow_tf32,
    )
    return legacy, {path: _owner(path).fp32_precision for path in _FP32_PRECISION_OWNERS}


def _restore_backend_flags(saved):
    legacy, precision = saved
    (
        torch.backends.cudnn.benchmark,
        torch.backends.cudnn.deterministic,
        torch.backends.cudnn.allow_tf32,
        torch.backends.cuda.matmul.allow_tf32,
    ) = legacy
    for path, value in precision.items():
        _owner(path).fp32_precision = value


@pytest.fixture
def cudnn_flags():
    """Restores PyTorch's global cuDNN / cuBLAS flags after the test, the
    fp32_precision settings included."""
    saved = _backend_flags()
    yield torch.backends
    _restore_backend_flags(saved)


@pytest.mark.parametrize(
    "writes",
    [
        {"backends.cuda.matmul.allow_tf32": True},
        {"backends.cuda.matmul.allow_tf32": False, "backends.cudnn.allow_tf32": False},
        {"backends.cudnn.benchmark": True, "backends.cudnn.deterministic": True},
        {"backends.cuda.matmul.fp32_precision": "tf32", "backends.cudnn.conv.fp32_precision": "ieee"},
    ],
)
def test_cudnn_flags_leave_every_precision_setting_as_found(writes):
    # An inherited matmul precision ("none") must stay inherited for the
    # tests that run after one using the fixture.
    before = _backend_flags()
    for path, value in writes.items():
        owner, name = path.rsplit(".", 1)
        setattr(_owner(owner), name, value)
    _restore_backend_flags(before)
    assert _backend_flags() == before


# ATen's refusals inside the fused convolution begin with its name.
NAME = "quorlin_cuda::cudnn_convolution_bias_add_act: "


def conv_op(x, w, b=None, z=None, alpha=None, stride=None, padding=None, dilation=None, groups=1, act=None):
    n = w.dim() - 2
    return ops.cudnn_convolution_bias_add_act(
        x, w, b, z, alpha, stride or [1] * n, padding or [0] * n, dilation or [1] * n, False, [0] * n, groups, act
    )


def reference(x, w, b=None, z=None, alpha=None, stride=None, padding=None, dilation=None, groups=1, act=None):
    n = w.dim() - 2
    conv = {1: F.conv1d, 2: F.conv2d, 3: F.conv3d}[n]
    out = conv(x, w, b, stride or [1] * n, padding or [0] * n, dilation or [1] * n, groups)
    factor = 1.0 if alpha is None else alpha
    if z is not None and factor != 0:
        out = out + factor * z
    return {None: out, "identity": out, "relu": torch.relu(out), "sigmoid": torch.sigmoid(out),
            "tanh": torch.tanh(out)}[act]


# ---------------------------------------------------------------------------
# Schemas and the ATen path


@pytest.mark.parametrize("schema", SCHEMAS, ids=lambda s: s.split("(")[0])
def test_schema_text(schema):
    name = schema.split("(")[0]
    assert str(getattr(ops, name).default._schema) == "quorlin_cuda::" + schema


def _cases():
    """(id, tensor shapes and arguments); `t(*shape)` makes the tensors."""
    return [
        ("plain", lambda t: dict(x=t(2, 4, 8, 8), w=t(6, 4, 3, 3))),
        ("bias-relu", lambda t: dict(x=t(2, 4, 8, 8), w=t(6, 4, 3, 3), b=t(6), act="relu")),
        ("bias-only", lambda t: dict(x=t(2, 4, 8, 8), w=t(6, 4, 3, 3), b=t(6))),
        ("z-alpha-sigmoid", lambda t: dict(x=t(2, 4, 8, 8), w=t(6, 4, 3, 3), b=t(6), z=t(2, 6, 6, 6), alpha=0.5,
                                           act="sigmoid")),
        ("z-no-alpha-tanh", lambda t: dict(x=t(2, 4, 8, 8), w=t(6, 4, 3, 3), z=t(2, 6, 6, 6), act="tanh")),
        ("alpha-without-z", lambda t: dict(x=t(2, 4, 8, 8), w=t(6, 4, 3, 3), alpha=3.0, act="identity")),
        ("alpha-zero-skips-z", lambda t: dict(x=t(2, 4, 8, 8), w=t(6, 4, 3, 3), z=t(2, 6, 6, 6), alpha=0.0)),
        ("z-broadcast", lambda t: dict(x=t(2, 4, 8, 8), w=t(6, 4, 3, 3), z=t(1, 6, 1, 1), alpha=2.0, act="relu")),
        ("conv1d", lambda t: dict(x=t(2, 4, 10), w=t(6, 4, 3), b=t(6), z=t(2, 6, 5), stride=[2], padding=[1],
                                  act="relu")),
        # a lower-rank z broadcasts against a 1-D convolution's output from the right
        ("conv1d-z-length", lambda t: dict(x=t(2, 4, 10), w=t(6, 4, 3), z=t(5), stride=[2], padding=[1], alpha=0.5)),
        ("conv1d-z-channel", lambda t: dict(x=t(2, 4, 10), w=t(6, 4, 3), b=t(6), z=t(6, 1), padding=[1],
                                            act="tanh")),
        ("conv1d-z-0dim", lambda t: dict(x=t(2, 4, 10), w=t(6, 4, 3), z=t(), act="relu")),
        ("channels-last", lambda t: dict(x=t(2, 4, 8, 8).contiguous(memory_format=torch.channels_last),
                                         w=t(6, 4, 3, 3), z=t(2, 6, 6, 6), alpha=2.0, act="sigmoid")),
        ("conv3d", lambda t: dict(x=t(1, 4, 5, 6, 7), w=t(3, 4, 3, 3, 3), b=t(3), padding=[1, 1, 1], act="tanh")),
        ("groups", lambda t: dict(x=t(2, 4, 8, 8), w=t(6, 2, 3, 3), b=t(6), groups=2, act="relu")),
        ("stride-padding-dilation", lambda t: dict(x=t(2, 4, 9, 9), w=t(6, 4, 3, 3), b=t(6), stride=[1, 2],
                                                   padding=[2, 0], dilation=[2, 1], act="sigmoid")),
        # plain convolutions (the routes without z, bias or activation) with a different stride, padding and
        # dilation in each dimension
        ("plain-stride-padding-dilation", lambda t: dict(x=t(2, 4, 11, 10), w=t(6, 4, 3, 2), stride=[2, 1],
                                                         padding=[1, 2], dilation=[1, 3])),
        ("plain-conv3d-stride-padding-dilation", lambda t: dict(x=t(1, 2, 7, 8, 9), w=t(4, 2, 2, 3, 2),
                                                                stride=[1, 2, 3], padding=[2, 0, 1],
                                                                dilation=[3, 1, 2])),
        ("plain-conv1d-stride-padding-dilation", lambda t: dict(x=t(2, 4, 13), w=t(6, 4, 3), stride=[2],
                                                                padding=[1], dilation=[3])),
    ]


CASES = _cases()
CASE_IDS = [name for name, _ in CASES]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
@pytest.mark.parametrize("name,build", CASES, ids=CASE_IDS)
def test_cpu_matches_aten(name, build, dtype):
    gen = torch.Generator().manual_seed(0)
    args = build(lambda *shape: torch.randn(shape, generator=gen, dtype=dtype))
    expected = reference(**args)
    got = conv_op(**args)
    assert got.dtype == expected.dtype
    torch.testing.assert_close(got, expected)


def test_cpu_promoting_z_is_added_out_of_place():
    x, w, z = torch.randn(2, 4, 8, 8), torch.randn(6, 4, 3, 3), torch.randn(2, 6, 6, 6, dtype=torch.float64)
    got = conv_op(x, w, z=z, alpha=0.5, act="relu")
    assert got.dtype == torch.float64
    torch.testing.assert_close(got, torch.relu(F.conv2d(x, w).double() + 0.5 * z))


@pytest.mark.parametrize("where", ["cpu", "meta", "fake-cpu", "fake-cuda"])
@pytest.mark.parametrize("act", ["gelu", "Relu", ""])
def test_unsupported_activation(act, where):
    # The operator's own message, exactly (only ATen's get its name).
    with pytest.raises(RuntimeError) as error:
        _on(where, lambda device: conv_op(torch.randn(1, 2, 4, 4, device=device), torch.randn(3, 2, 3, 3, device=device),
                                          act=act))
    assert str(error.value) == f"Unsupported activation mode: {act}"


@pytest.mark.parametrize("name,build", CASES, ids=CASE_IDS)
def test_meta_result_matches_aten(name, build):
    args = build(lambda *shape: torch.empty(shape, device="meta", dtype=torch.float16))
    got = conv_op(**args)
    expected = reference(**args)
    assert got.device.type == "meta"
    assert (got.shape, got.dtype) == (expected.shape, expected.dtype)


@pytest.mark.parametrize(
    "x_shape, w_shape, memory_format",
    [((2, 4, 8, 8), (6, 4, 3, 3), torch.channels_last), ((1, 4, 5, 6, 7), (3, 4, 3, 3, 3), torch.channels_last_3d)],
)
def test_fake_cuda_result_has_the_cudnn_memory_format(x_shape, w_shape, memory_format):
    # The cuDNN path allocates the output channels-last when the input is;
    # the fake (meta) result must say so too, or compiled graphs fail their
    # stride asserts.
    with FakeTensorMode():
        x = torch.empty(x_shape, device="cuda", dtype=torch.float16).to(memory_format=memory_format)
        w = torch.empty(w_shape, device="cuda", dtype=torch.float16)
        out = conv_op(x, w, b=torch.empty(w_shape[0], device="cuda", dtype=torch.float16), act="relu")
    assert out.device.type == "cuda"
    assert out.is_contiguous(memory_format=memory_format)


def _permuted(shape, order):
    """A tensor of `shape` whose memory runs in dimension order `order` (outermost first)."""
    return torch.randn([shape[d] for d in order]).permute([order.index(d) for d in range(len(shape))])


@pytest.mark.parametrize(
    "x, w, extra",
    [
        (lambda: torch.randn(2, 4, 8, 8), lambda: torch.randn(6, 4, 3, 3), {}),
        (lambda: _permuted((2, 4, 8, 8), (0, 2, 3, 1)), lambda: torch.randn(6, 4, 3, 3), {}),
        (lambda: torch.randn(2, 4, 8, 8), lambda: _permuted((6, 4, 3, 3), (0, 2, 3, 1)), {}),
        (lambda: torch.randn(2, 4, 10), lambda: torch.randn(6, 4, 3), dict(z=torch.randn(2, 6, 8))),
        # a 1-D weight whose 2-D view (height 1) is channels-last gives a channels-last-like 1-D output
        (lambda: torch.randn(2, 4, 10), lambda: _permuted((6, 4, 3), (0, 2, 1)), dict(z=torch.randn(2, 6, 8))),
        (lambda: _permuted((2, 4, 8, 8), (0, 2, 3, 1)), lambda: torch.randn(6, 4, 3, 3),
         dict(z=torch.randn(2, 6, 6, 6, dtype=torch.float64), alpha=0.5)),
    ],
    ids=["contiguous", "cl-input", "cl-weight", "conv1d", "conv1d-cl-weight", "promoting-z"],
)
def test_meta_and_fake_strides_match_a_real_call(x, w, extra):
    # Compiled graphs assert the strides of the fake result against the
    # real one.  In these cases the real CPU call lays its output out as the
    # cuDNN path does (not for channels-last-3d or float64, where the meta
    # result follows CUDA).
    x, w = x(), w()
    args = dict(extra, act="relu")
    real = conv_op(x, w, **args)
    meta = conv_op(x.to("meta"), w.to("meta"), **{k: v.to("meta") if isinstance(v, torch.Tensor) else v
                                                  for k, v in args.items()})
    with FakeTensorMode() as mode:
        fake = conv_op(mode.from_tensor(x), mode.from_tensor(w), **{
            k: mode.from_tensor(v) if isinstance(v, torch.Tensor) else v for k, v in args.items()})
    assert meta.shape == fake.shape == real.shape
    assert meta.stride() == fake.stride() == real.stride()


# CPU calls whose layout differs from the one a CUDA call gets: the fake
# result must follow the fake tensors' device.  (x, weight, transposed)
DEVICE_LAYOUT_CALLS = {
    # CPU: channels-last like the operand; CUDA (cuDNN has no channels-last double): contiguous
    "f64-2d-cl-input": (lambda: _permuted((2, 4, 8, 8), (0, 2, 3, 1)).double(),
                        lambda: torch.randn(6, 4, 3, 3, dtype=torch.float64), False),
    "f64-2d-cl-weight": (lambda: torch.randn(2, 4, 8, 8, dtype=torch.float64),
                         lambda: _permuted((6, 4, 3, 3), (0, 2, 3, 1)).double(), False),
    # CPU: contiguous; CUDA: channels-last-3d like the weight
    "f32-3d-cl3d-weight": (lambda: torch.randn(1, 4, 5, 6, 7),
                           lambda: torch.randn(3, 4, 3, 3, 3).to(memory_format=torch.channels_last_3d), False),
    "f64-1d-transposed-permuted-weight": (lambda: torch.randn(2, 4, 10, dtype=torch.float64),
                                          lambda: _permuted((4, 6, 3), (0, 2, 1)).double(), True),
}


def _device_layout_args(name, act="relu"):
    x, w, transposed = (make() if callable(make) else make for make in DEVICE_LAYOUT_CALLS[name])
    n = w.dim() - 2
    return (x, w, None, None, None, [1] * n, [0] * n, [1] * n, transposed, [0] * n, 1, act)


@pytest.mark.parametrize("name", list(DEVICE_LAYOUT_CALLS))
def test_opcheck_where_the_layout_depends_on_the_device(name):
    torch.library.opcheck(ops.cudnn_convolution_bias_add_act.default, _device_layout_args(name))


@pytest.mark.parametrize("name", list(DEVICE_LAYOUT_CALLS))
def test_compiled_cpu_call_where_the_layout_depends_on_the_device(name):
    # Stock torch.compile asserts the strides of the fake result against the
    # real output where generated code reads it.
    # (A fresh cache: the cache key does not cover the operator's fake rule.)
    args = _device_layout_args(name)
    torch._dynamo.reset()
    compiled = torch.compile(lambda x, w: ops.cudnn_convolution_bias_add_act(x, w, *args[2:]) * 2, fullgraph=True)
    with inductor_utils.fresh_inductor_cache():
        torch.testing.assert_close(compiled(args[0], args[1]), ops.cudnn_convolution_bias_add_act(*args) * 2)


@pytest.mark.parametrize(
    "x_shape, x_format, w_shape, dtype, expected_format",
    [
        ((2, 4, 8, 8), torch.channels_last, (6, 4, 3, 3), torch.float64, torch.contiguous_format),
        ((2, 4, 8, 8), torch.channels_last, (6, 4, 3, 3), torch.float32, torch.channels_last),
        ((1, 4, 5, 6, 7), torch.contiguous_format, (3, 4, 3, 3, 3), torch.float32, torch.contiguous_format),
    ],
)
def test_fake_cuda_result_follows_the_cudnn_path(x_shape, x_format, w_shape, dtype, expected_format):
    # What the cuDNN path allocates: ATen's cuDNN memory format, never
    # channels-last for double.
    with FakeTensorMode():
        x = torch.empty(x_shape, device="cuda", dtype=dtype).to(memory_format=x_format)
        w = torch.empty(w_shape, device="cuda", dtype=dtype)
        out = conv_op(x, w, z=torch.empty((), dtype=dtype), act="tanh")
    assert out.device.type == "cuda" and out.dtype == dtype
    assert out.is_contiguous(memory_format=expected_format)


@requires_cuda
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32, torch.float64])
@pytest.mark.parametrize("name", list(DEVICE_LAYOUT_CALLS))
def test_gpu_fake_result_has_the_layout_of_the_real_call(name, dtype):
    # Which backend a CUDA convolution takes (and so its layout) depends on
    # the device (bfloat16 on cuDNN needs sm80): the fake must agree with the
    # real call on this GPU.
    args = [a.to("cuda", dtype) if isinstance(a, torch.Tensor) else a for a in _device_layout_args(name)]
    real = ops.cudnn_convolution_bias_add_act(*args)
    with FakeTensorMode() as mode:
        fake = ops.cudnn_convolution_bias_add_act(
            *[mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args])
    assert (fake.shape, fake.stride(), fake.dtype, fake.device) == (real.shape, real.stride(), real.dtype, real.device)


@pytest.mark.parametrize(
    "devices, message",
    [
        (dict(w="cpu"), "got x on cuda:0 and weight on cpu"),
        (dict(b="cpu"), "got x on cuda:0 and bias on cpu"),
        (dict(z="cpu"), "got x on cuda:0 and z on cpu"),
    ],
)
def test_fake_refuses_mixed_devices_as_the_kernel_does(devices, message):
    with FakeTensorMode():
        def t(name, *shape):
            return torch.empty(*shape, device=devices.get(name, "cuda:0"))

        with pytest.raises(RuntimeError, match=f"^quorlin_cuda::cudnn_convolution_bias_add_act: expected all tensors "
                                               f"on one device, {message}$"):
            conv_op(t("x", 1, 2, 4, 4), t("w", 3, 2, 3, 3), b=t("b", 3), z=t("z", 1, 3, 2, 2), act="relu")
        # A 0-dim CPU z joins CUDA operands, on the fake as on the real call.
        if "z" in devices:
            assert conv_op(t("x", 1, 2, 4, 4), t("w", 3, 2, 3, 3), z=torch.empty(())).device.type == "cuda"


@pytest.mark.parametrize("layout", ["contiguous", "channels_last"])
@pytest.mark.parametrize("name", ["bias-relu", "z-alpha-sigmoid", "conv1d", "groups"])
def test_opcheck(name, layout):
    gen = torch.Generator().manual_seed(0)
    args = dict(CASES)[name](lambda *shape: torch.randn(*shape, generator=gen))
    if layout == "channels_last" and args["x"].dim() == 4:
        args["x"] = args["x"].to(memory_format=torch.channels_last)
    n = args["w"].dim() - 2
    positional = (args["x"], args["w"], args.get("b"), args.get("z"), args.get("alpha"), args.get("stride", [1] * n),
                  args.get("padding", [0] * n), [1] * n, False, [0] * n, args.get("groups", 1), args.get("act"))
    torch.library.opcheck(ops.cudnn_convolution_bias_add_act.default, positional)


@pytest.mark.parametrize(
    "devices, message",
    [
        (dict(w="meta"), "got x on cpu and weight on meta"),
        (dict(x="meta"), "got x on meta and weight on cpu"),
        (dict(b="meta"), "got x on cpu and bias on meta"),
        (dict(z="meta"), "got x on cpu and z on meta"),
        (dict(x="meta", w="meta", b="meta", z="cpu"), "got x on meta and z on cpu"),
    ],
)
def test_mixed_devices_are_refused(devices, message):
    def t(name, *shape):
        return torch.randn(*shape).to(devices.get(name, "cpu"))

    with pytest.raises(RuntimeError, match=f"quorlin_cuda::cudnn_convolution_bias_add_act: expected all tensors on one "
                                           f"device, {message}"):
        conv_op(t("x", 1, 2, 4, 4), t("w", 3, 2, 3, 3), b=t("b", 3), z=t("z", 1, 3, 2, 2), act="relu")


@pytest.mark.parametrize("where", ["cpu", "meta", "fake-cpu", "fake-cuda"])
@pytest.mark.parametrize(
    "x_shape, w_shape",
    [
        ((4, 4, 5, 6), (6, 4, 3, 3, 3)),  # ATen's meta convolution would return a [4, 6, 3, 4] result here
        ((4, 6, 7), (6, 4, 3, 3)),
        ((4, 4, 5, 6, 7), (6, 4, 3, 3)),
        ((4, 9), (6, 4, 3)),
    ],
)
def test_input_of_another_rank_than_the_weight_is_refused_everywhere(where, x_shape, w_shape):
    # A traced graph must not accept what the call refuses when it runs.
    message = (f"Expected {len(w_shape)}-dimensional input for {len(w_shape)}-dimensional weight {list(w_shape)}, "
               f"but got {len(x_shape)}-dimensional input of size {list(x_shape)} instead")
    device = {"cpu": "cpu", "meta": "meta", "fake-cpu": "cpu", "fake-cuda": "cuda"}[where]

    def call():
        x, w = torch.empty(x_shape, device=device), torch.empty(w_shape, device=device)
        conv_op(x, w, b=torch.empty(6, device=device), act="relu")

    with pytest.raises(RuntimeError, match=f"^{re.escape(NAME + message)}$"):
        if where.startswith("fake"):
            with FakeTensorMode():
                call()
        else:
            call()


@pytest.mark.parametrize("where", ["cpu", "meta", "fake-cpu", "fake-cuda"])
@pytest.mark.parametrize("alpha", [1e300, -1e39, 1 + 2j])
def test_alpha_beyond_float_is_refused_everywhere(where, alpha):
    # The call reads alpha as a 32-bit float: a traced graph must not take a
    # value the call refuses when it runs.
    device = {"cpu": "cpu", "meta": "meta", "fake-cpu": "cpu", "fake-cuda": "cuda"}[where]

    def call():
        x, w = torch.ones(1, 2, 4, 4, device=device), torch.ones(3, 2, 3, 3, device=device)
        return conv_op(x, w, z=torch.ones(1, 3, 2, 2, device=device), alpha=alpha, act="relu")

    with pytest.raises(RuntimeError, match=f"^{NAME}value cannot be converted to type float without overflow$"):
        if where.startswith("fake"):
            with FakeTensorMode():
                call()
        else:
            call()


def _on(where, call):
    """`call(device)` for a real CPU, a meta, or a fake CPU/CUDA call."""
    device = {"cpu": "cpu", "meta": "meta", "fake-cpu": "cpu", "fake-cuda": "cuda"}[where]
    if where.startswith("fake"):
        with FakeTensorMode():
            return call(device)
    return call(device)


def _integer_conv(z_dtype, alpha):
    def call(device):
        x = torch.tensor([[[[1, 2, 3], [4, 5, 6], [7, 8, 9]]]], dtype=torch.int8, device=device)
        w = torch.tensor([[[[1, -1], [2, 0]]]], dtype=torch.int8, device=device)
        z = torch.tensor([[[[1, 2], [3, 4]]]], device=device).to(z_dtype)
        return conv_op(x, w, z=z, alpha=alpha)

    return call


@pytest.mark.parametrize("where", ["cpu", "meta", "fake-cpu", "fake-cuda"])
@pytest.mark.parametrize(
    "z_dtype, alpha, sum_type",
    [(torch.int8, None, "Char"), (torch.int8, 1, "Char"), (torch.int8, 2.5, "Char"), (torch.int32, 1, "Int")],
)
def test_integer_sum_with_z_is_refused_everywhere(where, z_dtype, alpha, sum_type):
    # alpha is taken as a float, which ATen adds into floating-point sums
    # only: the real call refused, while meta and fake calls (whose add does
    # not check alpha) returned a result.
    message = f"{NAME}expected the sum of the convolution and z to be of a floating-point dtype (alpha is a float), " \
              f"got {sum_type}"
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        _on(where, _integer_conv(z_dtype, alpha))


@pytest.mark.parametrize("z_dtype, alpha, expected", [
    # alpha 0 adds nothing; a float z makes the sum float
    (torch.int8, 0, torch.tensor([[[[7, 9], [13, 15]]]], dtype=torch.int8)),
    (torch.float32, 0.5, torch.tensor([[[[7.5, 10.0], [14.5, 17.0]]]])),
])
def test_integer_convolution_with_z_that_needs_no_integer_alpha(z_dtype, alpha, expected):
    call = _integer_conv(z_dtype, alpha)
    real = call("cpu")
    assert real.dtype == expected.dtype and torch.equal(real, expected)
    for where in ("meta", "fake-cpu", "fake-cuda"):
        out = _on(where, call)
        assert (out.shape, out.dtype) == (real.shape, real.dtype)


def test_cpu_scalar_z_joins_any_device():
    x, w = torch.empty(1, 2, 4, 4, device="meta"), torch.empty(3, 2, 3, 3, device="meta")
    assert conv_op(x, w, z=torch.tensor(2.0), act="relu").device.type == "meta"


@pytest.mark.parametrize(
    "dim, expected_shape", [(2, (1, 8)), (4, (1, 8, 1, 1)), (5, (1, 8, 1, 1, 1))]
)
def test_reshape_bias_is_a_new_tensor(dim, expected_shape):
    bias = torch.arange(8.0)
    out = ops.cudnn_convolution_reshape_bias(dim, bias)
    assert out.shape == expected_shape
    torch.testing.assert_close(out.flatten(), bias)
    out.zero_()  # the schema declares no alias: the argument must not change
    torch.testing.assert_close(bias, torch.arange(8.0))
    assert ops.cudnn_convolution_reshape_bias(dim, bias.to("meta")).shape == expected_shape
    torch.library.opcheck(ops.cudnn_convolution_reshape_bias.default, (dim, bias))


@pytest.mark.parametrize("dim", [1, 0, -3])
def test_reshape_bias_rejects_dims_below_two(dim):
    with pytest.raises(RuntimeError, match=f"expected dim to be at least 2, got {dim}"):
        ops.cudnn_convolution_reshape_bias(dim, torch.zeros(8))


# Each dimension costs memory before anything else runs: 2**31 of them used
# to exhaust the machine (std::bad_alloc at best).
@pytest.mark.parametrize("dim", [9, 2**31, 2**63 - 1])
@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_reshape_bias_rejects_dims_beyond_a_cudnn_tensor(dim, device):
    with pytest.raises(RuntimeError, match=f"expected dim to be at most 8 \\(the rank of a cuDNN tensor\\), got {dim}"):
        ops.cudnn_convolution_reshape_bias(dim, torch.zeros(8, device=device))


# ---------------------------------------------------------------------------
# Keys, hashes and diagnostic texts


@pytest.mark.parametrize("data, expected", [("", 0x811C9DC5), ("a", 0xE40C292C), ("foobar", 0xBF9CF968)])
def test_fnv1a_vectors(rules, data, expected):
    assert rules.fnv1a(data) == expected


def _params(rules, x, w, garbage=0, padding=(1, 1), stride=(1, 1), dilation=(1, 1), groups=1,
            deterministic=False, allow_tf32=True, memory_format=CONTIGUOUS):
    return rules.params_bytes(x, w, list(padding), list(stride), list(dilation), groups, deterministic, allow_tf32,
                              memory_format, garbage)


def test_params_are_byte_identical_whatever_the_memory_held(rules):
    x, w = torch.empty(2, 4, 8, 8, device="meta"), torch.empty(6, 4, 3, 3, device="meta")
    a, hash_a = _params(rules, x, w, garbage=0x00)
    b, hash_b = _params(rules, x, w, garbage=0xFF)
    assert a == b and hash_a == hash_b == rules.fnv1a(a)


@pytest.mark.parametrize(
    "change",
    [dict(deterministic=True), dict(allow_tf32=False), dict(memory_format=CHANNELS_LAST), dict(groups=2),
     dict(padding=(0, 1)), dict(stride=(2, 1)), dict(dilation=(1, 2))],
    ids=lambda c: next(iter(c)),
)
def test_params_key_every_field(rules, change):
    x, w = torch.empty(2, 4, 8, 8, device="meta"), torch.empty(6, 4, 3, 3, device="meta")
    assert _params(rules, x, w)[0] != _params(rules, x, w, **change)[0]


def test_params_of_bfloat16_and_bool(rules):
    w = torch.empty(6, 4, 3, 3, device="meta")
    key, _ = _params(rules, torch.empty(2, 4, 8, 8, device="meta", dtype=torch.bfloat16), w)
    assert key  # BFloat16 has a cuDNN type
    with pytest.raises(RuntimeError, match="getCudnnDataTypeFromScalarType\\(\\) not supported for Bool"):
        _params(rules, torch.empty(2, 4, 8, 8, device="meta", dtype=torch.bool), w)


def _aligned(n, offset_bytes, dtype=torch.float32):
    """A CPU tensor of n elements whose data sits `offset_bytes` past a 64-byte boundary."""
    item = torch.empty((), dtype=dtype).element_size()
    base = torch.empty(n + 128 // item, dtype=dtype)
    skip = (-base.data_ptr()) % 64 + offset_bytes
    return base[skip // item: skip // item + n]


def _fused_key(rules, y, x, w, z, b, alpha=1.0, deterministic=False, allow_tf32=True, act=PW_RELU, with_bias=True):
    return rules.fused_key(y, x, w, z, b, alpha, [0, 0], [1, 1], [1, 1], 1, deterministic, allow_tf32, act,
                           with_bias)


@pytest.fixture
def fused_tensors():
    x = _aligned(2 * 4 * 8 * 8, 0).view(2, 4, 8, 8)
    w = _aligned(6 * 4 * 3 * 3, 0).view(6, 4, 3, 3)
    y = _aligned(2 * 6 * 6 * 6, 0).view(2, 6, 6, 6)
    z = _aligned(2 * 6 * 6 * 6, 0).view(2, 6, 6, 6)
    b = _aligned(6, 0).view(1, 6, 1, 1)
    return y, x, w, z, b


@pytest.mark.parametrize(
    "change",
    [dict(alpha=0.5), dict(with_bias=False), dict(act=PW_SIGMOID), dict(deterministic=True), dict(allow_tf32=False),
     dict(z_offset=4), dict(b_offset=8)],
    ids=lambda c: next(iter(c)),
)
def test_fused_key_differences(rules, fused_tensors, change):
    y, x, w, z, b = fused_tensors
    base = _fused_key(rules, y, x, w, z, b)
    change = dict(change)
    if "z_offset" in change:
        z = _aligned(z.numel(), change.pop("z_offset")).view(z.shape)
    if "b_offset" in change:
        b = _aligned(b.numel(), change.pop("b_offset")).view(b.shape)
    other = _fused_key(rules, y, x, w, z, b, **change)
    assert other[0] != base[0] and other[1] != base[1]
    # ... while the same call gives the same key, byte for byte.
    assert _fused_key(rules, y, x, w, z, b, **change) == other


def test_fused_key_records_alignments(rules, fused_tensors):
    y, x, w, z, b = fused_tensors
    z = _aligned(z.numel(), 8).view(z.shape)
    b = _aligned(b.numel(), 4).view(b.shape)
    assert _fused_key(rules, y, x, w, z, b)[2:] == (32, 32, 32, 8, 4)


def test_single_key_differences(rules, fused_tensors):
    y, x, w, _, _ = fused_tensors
    key = rules.single_key(y, x, w, [0, 0], [1, 1], [1, 1], 1, False, True)
    assert key == rules.single_key(y, x, w, [0, 0], [1, 1], [1, 1], 1, False, True)
    assert key != rules.single_key(y, x, w, [0, 0], [1, 1], [1, 1], 1, True, True)
    x_cl = _aligned(x.numel(), 0).view(2, 8, 8, 4).permute(0, 3, 1, 2)
    assert key[0] != rules.single_key(y, x_cl, w, [0, 0], [1, 1], [1, 1], 1, False, True)[0]
    y_odd = _aligned(y.numel(), 4).view(y.shape)
    assert key[0] != rules.single_key(y_odd, x, w, [0, 0], [1, 1], [1, 1], 1, False, True)[0]


@pytest.mark.parametrize("address, expected", [(0, 32), (64, 32), (96, 32), (24, 8), (8, 8), (4, 4), (6, 2), (7, 1)])
def test_alignment_of_address(rules, address, expected):
    assert rules.alignment_of_address(address) == expected


@pytest.mark.parametrize(
    "dtype, expected",
    [(torch.qint8, INT8), (torch.float32, FLOAT), (torch.uint8, UINT8), (torch.int8, INT8), (torch.int32, INT32),
     (torch.float16, HALF), (torch.float64, DOUBLE), (torch.bfloat16, BFLOAT16)],
    ids=str,
)
def test_cudnn_data_types(rules, dtype, expected):
    assert rules.cudnn_data_type(dtype) == expected


@pytest.mark.parametrize("dtype, name", [(torch.bool, "Bool"), (torch.int64, "Long"), (torch.complex64, "ComplexFloat")])
def test_cudnn_data_type_unsupported(rules, dtype, name):
    with pytest.raises(RuntimeError, match=f"^getCudnnDataTypeFromScalarType\\(\\) not supported for {name}$"):
        rules.cudnn_data_type(dtype)


@pytest.mark.parametrize(
    "activation, expected",
    [(ACT_SIGMOID, PW_SIGMOID), (ACT_RELU, PW_RELU), (ACT_TANH, PW_TANH), (ACT_ELU, PW_ELU),
     (ACT_IDENTITY, PW_IDENTITY), (ACT_SWISH, PW_SWISH)],
)
def test_pointwise_modes(rules, activation, expected):
    assert rules.pointwise_mode(activation) == expected


def test_pointwise_mode_clipped_relu_is_unsupported(rules):
    with pytest.raises(RuntimeError, match="Unsupported pointwise mode"):
        rules.pointwise_mode(ACT_CLIPPED_RELU)


def test_parameter_dump_of_a_2d_convolution(rules):
    dump, _ = rules.params_text(torch.empty(2, 4, 8, 8, device="meta"), torch.empty(6, 4, 3, 3, device="meta"),
                                [1, 1], [2, 1], [1, 3], 2, True, False, CONTIGUOUS)
    assert dump == (
        "ConvolutionParams \n"
        "    padding = [1, 1, 0]\n"
        "    stride = [2, 1, 0]\n"
        "    dilation = [1, 3, 0]\n"
        "    groups = 2\n"
        "    deterministic = true\n"
        "    allow_tf32 = false\n"
    )


REPRO_HEAD = (
    "You can try to repro this exception using the following code snippet. If that doesn't trigger the error, "
    "please include your original repro script when reporting this issue.\n\n"
    "import torch\n"
)


@pytest.mark.parametrize("flags", [True, False])
def test_repro_of_a_channels_last_half_convolution(rules, cudnn_flags, flags):
    torch.backends.cuda.matmul.allow_tf32 = flags
    torch.backends.cudnn.benchmark = flags
    _, repro = rules.params_text(torch.empty(8, 64, 56, 56, device="meta", dtype=torch.half),
                                 torch.empty(128, 64, 3, 3, device="meta", dtype=torch.half),
                                 [1, 1], [1, 1], [1, 1], 1, False, True, CHANNELS_LAST)
    assert repro == REPRO_HEAD + (
        f"torch.backends.cuda.matmul.allow_tf32 = {flags}\n"
        f"torch.backends.cudnn.benchmark = {flags}\n"
        "torch.backends.cudnn.deterministic = False\n"
        "torch.backends.cudnn.allow_tf32 = True\n"
        "data = torch.randn([8, 64, 56, 56], dtype=torch.half, device='cuda', requires_grad=True)"
        ".to(memory_format=torch.channels_last)\n"
        "net = torch.nn.Conv2d(64, 128, kernel_size=[3, 3], padding=[1, 1], stride=[1, 1], dilation=[1, 1], "
        "groups=1)\n"
        "net = net.cuda().half().to(memory_format=torch.channels_last)\n"
        "out = net(data)\n"
        "out.backward(torch.randn_like(out))\n"
        "torch.cuda.synchronize()\n\n"
    )


def test_repro_of_bfloat16_and_3d(rules):
    _, repro = rules.params_text(torch.empty(2, 4, 8, 8, device="meta", dtype=torch.bfloat16),
                                 torch.empty(6, 2, 3, 3, device="meta", dtype=torch.bfloat16),
                                 [0, 0], [1, 1], [1, 1], 2, True, False, CONTIGUOUS)
    assert "dtype=torch.unsupported, device='cuda', requires_grad=True)\n" in repro
    assert "net = torch.nn.Conv2d(4, 6, kernel_size=[3, 3]" in repro
    assert "net = net.cuda().unsupported()\n" in repro

    _, repro = rules.params_text(torch.empty(1, 4, 5, 6, 7, device="meta"), torch.empty(3, 4, 1, 2, 3, device="meta"),
                                 [0, 1, 2], [1, 1, 2], [1, 2, 1], 1, False, True, CHANNELS_LAST_3D)
    suffix = ".to(memory_format=torch.channels_last_3d)"
    assert f"data = torch.randn([1, 4, 5, 6, 7], dtype=torch.float, device='cuda', requires_grad=True){suffix}\n" in repro
    assert ("net = torch.nn.Conv3d(4, 3, kernel_size=[1, 2, 3], padding=[0, 1, 2], stride=[1, 1, 2], "
            "dilation=[1, 2, 1], groups=1)\n") in repro
    assert f"net = net.cuda().float(){suffix}\n" in repro


# ---------------------------------------------------------------------------
# Per-thread LRU plan cache

FIND, UPDATE, ERASE, CORRUPT, RUN = 0, 1, 2, 3, 4
RAN, OUT_OF_MEMORY, CUDNN_ERROR = 0, 1, 2
A, B, C = 1, 2, 3


@pytest.mark.parametrize(
    "limit, steps, finds, order, plans",
    [
        # limit 1: two keys evict each other on every store.
        (1, [(UPDATE, A, 10), (UPDATE, B, 20), (FIND, A), (FIND, B), (UPDATE, A, 11), (FIND, B), (FIND, A)],
         [None, 20, None, 11], [A], {A: 11}),
        # limit 2: a find refreshes A, so storing C evicts B.
        (2, [(UPDATE, A, 10), (UPDATE, B, 20), (FIND, A), (UPDATE, C, 30), (FIND, B)],
         [10, None], [A, C], {A: 10, C: 30}),
        # storing a present key replaces it, makes it most recent and evicts nothing, even when full.
        (2, [(UPDATE, A, 10), (UPDATE, B, 20), (UPDATE, A, 11), (UPDATE, C, 30)],
         [], [A, C], {A: 11, C: 30}),
        # limit 0: no bound, no recency list.
        (0, [(UPDATE, A, 10), (UPDATE, B, 20), (UPDATE, C, 30), (FIND, A), (UPDATE, A, 12), (FIND, A)],
         [10, 12], [], {A: 12, B: 20, C: 30}),
        # a negative limit caches nothing.
        (-1, [(UPDATE, A, 10), (FIND, A)], [None], [], {}),
        # an evicted (failed) plan is gone from both the map and the order.
        (3, [(UPDATE, A, 10), (UPDATE, B, 20), (ERASE, A), (FIND, A), (UPDATE, C, 30), (ERASE, C)],
         [None], [B], {B: 20}),
        (0, [(UPDATE, A, 10), (ERASE, A), (ERASE, B), (FIND, A)], [None], [], {}),
        # running the cached plan: nothing cached, then a run refreshes A; out of memory keeps the plan (the
        # caller searches again); a cuDNN failure evicts it before propagating, so the next call searches.
        (2, [(RUN, A, RAN), (UPDATE, A, 10), (UPDATE, B, 20), (RUN, A, RAN), (RUN, B, OUT_OF_MEMORY),
             (RUN, B, CUDNN_ERROR), (RUN, B, RAN), (FIND, B)],
         [False, True, False, "raised", False, None], [A], {A: 10}),
        (0, [(UPDATE, A, 10), (RUN, A, CUDNN_ERROR), (FIND, A)], ["raised", None], [], {}),
    ],
    ids=["limit-1", "limit-2-refresh", "replace-when-full", "limit-0", "negative", "erase", "erase-limit-0",
         "run-cached", "run-cached-limit-0"],
)
def test_lru_cache(rules, limit, steps, finds, order, plans):
    assert rules.lru_run(limit, [list(s) for s in steps]) == (finds, order, plans)


@pytest.mark.parametrize(
    "steps, message",
    [
        ([(UPDATE, A, 10), (CORRUPT, B), (FIND, A)], "found list vs. map size mismatch"),
        ([(UPDATE, A, 10), (CORRUPT, B), (UPDATE, C, 30)], "\\(list vs. map size mismatch\\)"),
        ([(UPDATE, A, 10), (CORRUPT, B), (CORRUPT, C), (UPDATE, A, 11)], "updated size exceeds limit: 2 please"),
    ],
)
def test_lru_cache_consistency_checks(rules, steps, message):
    with pytest.raises(RuntimeError, match=f"CUDNN V8 LRU Cache Corrupted .*{message}"):
        rules.lru_run(2, [list(s) for s in steps])


WARNING = "invalid TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT, using default LRU cache limit of 10000 entries."


@pytest.mark.parametrize(
    "value, limit, warns",
    [(None, 10000, False), ("5", 5, False), (" 12abc", 12, False), ("-1", -1, False), ("0", 0, False),
     ("abc", 10000, True), ("", 10000, True), ("99999999999", 10000, True)],
)
def test_lru_cache_limit_from_env(rules, value, limit, warns):
    assert rules.lru_limit_from_env(value) == (limit, [WARNING] if warns else [])


# ---------------------------------------------------------------------------
# Pure decisions of the back ends


@pytest.mark.parametrize(
    "input_numel, output_numel, batch, expected",
    [
        (2**31 - 1, 2**31 - 1, 8, (8, 1)),  # fits: one run over the whole batch
        (3 * 2**30, 2**30, 64, (5, 13)),  # inner 50331648: twelve slices of 5 and one of 4
        (2**30, 3 * 2**30, 64, (5, 13)),  # the larger of the two decides
        (2**33, 2**31, 2**20, (32768, 32)),
    ],
)
def test_batch_split(rules, input_numel, output_numel, batch, expected):
    assert rules.batch_split(input_numel, output_numel, batch) == expected


def test_batch_split_of_one_huge_sample_is_refused(rules):
    with pytest.raises(RuntimeError, match="This case should not be dispatched to cuDNN."):
        rules.batch_split(3 * 2**30, 2**30, 1)


@pytest.mark.parametrize(
    "sizes, strides, channels_last, expected",
    [
        ((1, 16, 1, 1), (16, 1, 1, 1), True, (16, 1, 16, 16)),
        ((1, 16, 1, 1), (16, 1, 1, 1), False, (16, 1, 1, 1)),
        ((1, 3, 4, 5), (999, 20, 5, 1), False, (60, 20, 5, 1)),
        ((1, 3, 4, 5), (7, 1, 15, 3), True, (60, 1, 15, 3)),
        ((2, 1, 4, 5), (20, 0, 5, 1), False, (20, 20, 5, 1)),
        ((2, 8, 1, 4, 1), (32, 1, 32, 8, 8), True, (32, 1, 32, 8, 8)),
        ((2, 3, 4, 5), (60, 20, 5, 1), False, (60, 20, 5, 1)),  # no size-1 dimension: untouched
    ],
)
def test_descriptor_strides(rules, sizes, strides, channels_last, expected):
    assert tuple(rules.normalized_strides(list(sizes), list(strides), channels_last)) == expected


def test_tensor_descriptor_leaves_the_tensor_alone(rules):
    bias = torch.randn(16).view(1, 16, 1, 1)
    desc = rules.tensor_descriptor(bias, UID["b"], 16, HALF, CHANNELS_LAST, False)
    assert desc == dict(uid=98, dtype="HALF", virtual=False, dims=[1, 16, 1, 1], strides=[16, 1, 16, 16],
                        alignment=16)
    assert bias.stride() == (16, 1, 1, 1)
    virtual = rules.tensor_descriptor(torch.empty(2, 6, 4, 4), UID["C"], 8, FLOAT, CONTIGUOUS, True)
    assert (virtual["uid"], virtual["virtual"], virtual["dtype"]) == (67, True, "FLOAT")


@pytest.mark.parametrize(
    "data_type, padding, compute",
    [
        (HALF, [1, 1], "HALF"),
        (HALF, [1, 1, 1], "FLOAT"),
        (BFLOAT16, [1, 1], "FLOAT"),
        (FLOAT, [1, 1], "FLOAT"),
        (DOUBLE, [0, 0, 0], "DOUBLE"),
    ],
)
def test_compute_types(rules, data_type, padding, compute):
    dims = len(padding)
    assert rules.conv_descriptor(data_type, padding, [1] * dims, [1] * dims) == (compute, dims)
    legacy_compute, _ = rules.legacy_rules(data_type, dims, True)
    assert legacy_compute == {"HALF": HALF, "FLOAT": FLOAT, "DOUBLE": DOUBLE}[compute]


@pytest.mark.parametrize(
    "data_type, allow_tf32, math",
    [(HALF, False, TENSOR_OP_MATH), (BFLOAT16, True, TENSOR_OP_MATH), (FLOAT, False, FMA_MATH),
     (FLOAT, True, DEFAULT_MATH), (DOUBLE, False, DEFAULT_MATH), (INT8, False, DEFAULT_MATH)],
)
def test_legacy_math_types(rules, data_type, allow_tf32, math):
    assert rules.legacy_rules(data_type, 2, allow_tf32)[1] == math


@pytest.mark.parametrize(
    "math, algo, activation, fused",
    [
        (TENSOR_OP_MATH, ALGO_IMPLICIT_GEMM, ACT_RELU, True),
        (TENSOR_OP_MATH_ALLOW_CONVERSION, ALGO_GEMM, ACT_RELU, True),
        (TENSOR_OP_MATH, ALGO_IMPLICIT_PRECOMP_GEMM, ACT_IDENTITY, True),
        (TENSOR_OP_MATH, ALGO_IMPLICIT_GEMM, ACT_IDENTITY, False),
        # cuDNN's fused call takes RELU or IDENTITY only: the others run the sequence.
        (TENSOR_OP_MATH, ALGO_IMPLICIT_PRECOMP_GEMM, ACT_SIGMOID, False),
        (TENSOR_OP_MATH, ALGO_IMPLICIT_GEMM, ACT_TANH, False),
        (DEFAULT_MATH, ALGO_IMPLICIT_PRECOMP_GEMM, ACT_RELU, False),
        (FMA_MATH, ALGO_IMPLICIT_PRECOMP_GEMM, ACT_IDENTITY, False),
    ],
)
def test_legacy_fused_call_choice(rules, math, algo, activation, fused):
    assert rules.fused_legacy_call(math, algo, activation) is fused


@pytest.mark.parametrize(
    "deterministic, float_input, allow_tf32, notes, drop, asked",
    [
        (True, False, False, ["nondeterministic"], True, ["nondeterministic"]),
        (False, False, False, ["nondeterministic"], False, ["down_convert_inputs"]),
        (False, False, True, ["down_convert_inputs"], True, ["down_convert_inputs"]),
        (False, True, False, ["tensor_core"], True, ["down_convert_inputs", "tensor_core"]),
        (False, True, True, ["tensor_core"], False, ["down_convert_inputs"]),
        (False, False, False, ["tensor_core"], False, ["down_convert_inputs"]),  # Half/BFloat16 keep tensor cores
        (True, True, False, [], False, ["nondeterministic", "down_convert_inputs", "tensor_core"]),
    ],
)
def test_engine_config_filter(rules, deterministic, float_input, allow_tf32, notes, drop, asked):
    assert rules.drop_config(deterministic, float_input, allow_tf32, notes) == (drop, asked)


@pytest.mark.parametrize(
    "alpha, act, runtime, steps, flags",
    [
        # identity: the bias step writes y
        (1.0, PW_IDENTITY, False,
         [(PW_ADD, "z", 1.0, "A", FLOAT, True), (PW_ADD, "b", 1.0, "y", HALF, False)], (False, False)),
        # relu: the bias result is the virtual B, the activation writes y
        (0.5, PW_RELU, False,
         [(PW_ADD, "z", 0.5, "A", FLOAT, True), (PW_ADD, "b", 1.0, "B", FLOAT, True), (PW_RELU, None, 1.0, "y", HALF,
                                                                                      False)], (True, False)),
        # no residual: the step stays (the precompiled engines' shape), factor 0, reading the zeroed output
        (0.0, PW_RELU, False,
         [(PW_ADD, "z", 0.0, "A", FLOAT, True), (PW_ADD, "b", 1.0, "B", FLOAT, True), (PW_RELU, None, 1.0, "y", HALF,
                                                                                      False)], (True, True)),
        # the bias is always added with factor 1 (cuDNN's fused engines take no other; without a bias the
        # caller's is zero)
        (2.0, PW_SIGMOID, False,
         [(PW_ADD, "z", 2.0, "A", FLOAT, True), (PW_ADD, "b", 1.0, "B", FLOAT, True), (PW_SIGMOID, None, 1.0, "y",
                                                                                       HALF, False)],
         (True, False)),
        (0.0, PW_IDENTITY, False,
         [(PW_ADD, "z", 0.0, "A", FLOAT, True), (PW_ADD, "b", 1.0, "y", HALF, False)], (False, True)),
        # runtime fusion always ends in an activation step
        (0.0, PW_IDENTITY, True,
         [(PW_ADD, "z", 0.0, "A", FLOAT, True), (PW_ADD, "b", 1.0, "B", FLOAT, True), (PW_IDENTITY, None, 1.0, "y",
                                                                                       HALF, False)],
         (True, True)),
    ],
)
def test_fused_graph_plan(rules, alpha, act, runtime, steps, flags):
    # The convolution always writes the virtual C (HALF for a half convolution).
    conv_type, got_steps = rules.fused_plan(alpha, act, runtime, HALF, HALF)
    assert conv_type == HALF
    assert got_steps == [(m, UID[o] if o else 0, a, UID[y], t, v) for m, o, a, y, t, v in steps]
    assert rules.fused_steps(alpha, act, runtime) == flags


def _graph_tensors(shape, w_shape, dtype, memory_format):
    n = len(shape) - 2
    out_shape = (shape[0], w_shape[0], *[s - k + 1 for s, k in zip(shape[2:], w_shape[2:])])
    fmt = {None: torch.contiguous_format, CHANNELS_LAST: torch.channels_last, CHANNELS_LAST_3D: torch.channels_last_3d}
    x = torch.empty(shape, dtype=dtype).to(memory_format=fmt[memory_format])
    w = torch.empty(w_shape, dtype=dtype).to(memory_format=fmt[memory_format])
    y = torch.empty(out_shape, dtype=dtype).to(memory_format=fmt[memory_format])
    z = torch.empty(out_shape, dtype=dtype).to(memory_format=fmt[memory_format])
    b = torch.empty(w_shape[0], dtype=dtype).view(1, -1, *([1] * n))
    return x, y, w, z, b, n


GRAPH_LAYOUTS = [
    ((2, 8, 9, 9), (16, 8, 3, 3), torch.float16, None),
    ((2, 8, 9, 9), (16, 8, 3, 3), torch.float16, CHANNELS_LAST),
    ((2, 8, 9, 9), (16, 8, 3, 3), torch.bfloat16, CHANNELS_LAST),
    ((2, 8, 9, 9), (16, 8, 3, 3), torch.float32, None),
    ((1, 8, 1, 9), (16, 8, 1, 3), torch.float32, CHANNELS_LAST),  # a 1-D convolution as 2-D
    ((2, 8, 5, 6, 7), (16, 8, 3, 3, 3), torch.float16, CHANNELS_LAST_3D),
    ((2, 8, 5, 6, 7), (16, 8, 3, 3, 3), torch.float64, None),
]


@pytest.mark.parametrize("shape, w_shape, dtype, memory_format", GRAPH_LAYOUTS, ids=lambda v: str(v))
def test_graphs_build_without_a_gpu(rules, shape, w_shape, dtype, memory_format):
    # cudnn-frontend and cuDNN validate every descriptor and the graph itself.
    x, y, w, z, b, n = _graph_tensors(shape, w_shape, dtype, memory_format)
    lists = ([0] * n, [1] * n, [1] * n)
    assert rules.single_graph(x, y, w, *lists, 1) == ("ConvFwd_", 1)
    assert rules.fused_graph(x, y, w, z, b, 0.5, *lists, 1, PW_RELU, True, False) == ("ConvFwd_ADD_ADD_RELU_FWD_", 4)
    assert rules.fused_graph(x, y, w, z, b, 1.0, *lists, 1, PW_IDENTITY, True, False) == ("ConvFwd_ADD_ADD_", 3)
    # Without residual or bias the steps stay, with factor 0: the shape of the precompiled engines.
    assert rules.fused_graph(x, y, w, z, b, 0.0, *lists, 1, PW_SIGMOID, False, False) == (
        "ConvFwd_ADD_ADD_SIGMOID_FWD_", 4)
    assert rules.fused_graph(x, y, w, z, b, 0.0, *lists, 1, PW_IDENTITY, False, True) == ("ConvFwd_ADD_ADD_IDENTITY_",
                                                                                          4)


@pytest.mark.parametrize(
    "sizes, max_block, serves_up_to, kept, attempts",
    [
        ([100, 40, 0], 1000, 1000, [0, 1, 2], [100]),
        ([100, 40, 0], 50, 1000, [1, 2], [40]),  # beyond the largest cached block: dropped
        # no room at all: only plans without workspace, no allocation (cacheInfo, asked with 0, reports at least the
        # device's free memory, so this takes a full device, not a fresh process)
        ([100, 40, 0], 0, 1000, [2], []),
        ([100, 40, 0], 1000, 30, [2], [100, 50, 25]),  # halving until an allocation succeeds
        ([100, 60, 10], 1000, 60, [2], [100, 50]),
        ([8, 8], 1000, 0, [], [8, 4, 2, 1]),  # never served: only size-0 plans would remain
    ],
)
def test_plan_workspace_selection(rules, sizes, max_block, serves_up_to, kept, attempts):
    assert rules.select_plans(sizes, max_block, serves_up_to) == (kept, attempts)


def test_plan_workspace_of_a_tebibyte_is_out_of_memory(rules):
    with pytest.raises(torch.OutOfMemoryError, match="Not enough memory for workspace!"):
        rules.select_plans([2**40, 5], 2**41, 2**41)


@pytest.mark.parametrize(
    "dtype, alpha, act, with_bias, route",
    [
        (torch.float16, 0.0, ACT_IDENTITY, False, "single"),
        (torch.float64, 0.0, ACT_IDENTITY, False, "single"),
        (torch.float16, 0.0, ACT_IDENTITY, True, "fused"),
        (torch.float32, 1.0, ACT_IDENTITY, False, "fused"),
        (torch.bfloat16, 0.0, ACT_RELU, False, "fused"),
        # cuDNN has no fused double engine: a plain convolution, then ATen
        (torch.float64, 0.0, ACT_IDENTITY, True, "single+aten"),
        (torch.float64, 0.5, ACT_TANH, False, "single+aten"),
        (torch.float64, 0.0, ACT_SIGMOID, False, "single+aten"),
    ],
)
def test_backend_route(rules, dtype, alpha, act, with_bias, route):
    assert rules.backend_route(dtype, alpha, act, with_bias) == route


# ---------------------------------------------------------------------------
# The cuDNN path's preparation and route, with the back ends computed by ATen


class _NanFilledEmpty(TorchDispatchMode):
    """Every floating tensor allocated without a value holds NaN, as fresh
    device memory may: an operand left unwritten then shows in the result."""

    EMPTY = {torch.ops.aten.empty.memory_format, torch.ops.aten.empty_strided.default,
             torch.ops.aten.empty_like.default, torch.ops.aten.new_empty.default}

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        if func in self.EMPTY and out.is_floating_point():
            out.fill_(math.nan)
        return out


def _route_calls(args, dtype, v8_enabled):
    """The back-end calls a call takes: a plain convolution when nothing is
    added or applied, else the fused one; on the backend API a double call
    runs the plain convolution and the ATen epilogue (cuDNN has no fused
    double engine)."""
    z, alpha = args.get("z"), args.get("alpha")
    simple = (z is None or alpha == 0.0) and args.get("act") in (None, "identity") and args.get("b") is None
    if not v8_enabled:
        return ["v7 plain+aten"] if simple else ["v7 fused"]
    if simple:
        return ["v8 single"]
    return ["v8 single", "aten epilogue"] if dtype == torch.float64 else ["v8 fused"]


def _cudnn_path(rules, x, w, b=None, z=None, alpha=None, stride=None, padding=None, dilation=None, groups=1,
                act=None, front=False, **options):
    """The operator's cuDNN path (with `front`, the whole front, which may
    choose the ATen path) on the tests' host; `options` as the module's
    callOperator takes them."""
    act_mode = {None: ACT_IDENTITY, **ACTIVATIONS}[act]
    call = rules.fused_convolution if front else rules.cudnn_path
    return call(x, w, b, z, alpha, stride or [1], padding or [0], dilation or [1], groups, act_mode, options)


@pytest.mark.parametrize("v8_enabled", [True, False], ids=["backend-api", "legacy-api"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
@pytest.mark.parametrize("name,build", CASES, ids=CASE_IDS)
def test_cudnn_path_computes_the_reference(rules, name, build, dtype, v8_enabled):
    # The operator's own preparation and route, with each back end computed
    # by ATen as cuDNN computes it (fused calls add the bias whether the call
    # has one or not; the backend API has no fused double engine), over
    # allocations that hold NaN: a bias left unwritten, a z not made 4-D, a
    # double call sent to the fused graph fail here.
    gen = torch.Generator().manual_seed(0)
    args = build(lambda *shape: torch.randn(shape, generator=gen, dtype=dtype))
    expected = reference(**args)
    with _NanFilledEmpty():
        got = _cudnn_path(rules, **args, v8=v8_enabled)
    torch.testing.assert_close(got["result"], expected)
    assert got["calls"] == _route_calls(args, dtype, v8_enabled)
    assert got["guarded"] == ["cpu"]
    if "b" not in args and got["bias"] is not None:
        assert got["bias"].dtype == dtype and torch.equal(got["bias"], torch.zeros(args["w"].shape[0], dtype=dtype))


@pytest.mark.parametrize(
    "x_shape, w_shape, z, dtype, channels_last",
    [((2, 4, 8, 8), (6, 4, 3, 3), torch.tensor(0.5), torch.float32, False),
     ((2, 4, 8, 8), (6, 4, 3, 3), torch.tensor(0.5, dtype=torch.float16), torch.float16, False),
     ((2, 4, 8, 8), (6, 4, 3, 3), torch.tensor(0.5, dtype=torch.bfloat16), torch.bfloat16, True),
     ((2, 4, 10), (6, 4, 3), torch.tensor(0.5, dtype=torch.float64), torch.float64, False),
     ((2, 4, 10), (6, 4, 3), torch.tensor(0.5), torch.float32, False),
     ((2, 4, 10), (6, 4, 3), torch.ones(8, device="meta"), torch.float32, False),
     ((2, 4, 10), (6, 4, 3), torch.ones(6, 1, device="meta"), torch.float32, False),
     ((2, 4, 8, 8), (6, 4, 3, 3), torch.ones(1, 6, 1, 1, device="meta", dtype=torch.float16), torch.float16, True)],
    ids=["2d-0dim-cpu", "2d-0dim-cpu-half", "2d-0dim-cpu-bfloat16", "1d-0dim-cpu-double", "1d-0dim-cpu", "1d-length",
         "1d-channel", "2d-channels-last"],
)
def test_cudnn_path_operands_on_the_device(rules, x_shape, w_shape, z, dtype, channels_last):
    # Meta tensors stand for CUDA ones: a 0-dim CPU z is filled on the
    # input's device, in the input's dtype; z reaches the back ends with the
    # output's 4-D shape and layout, as cuDNN takes it; the output has the
    # memory format cuDNN is given, and the bias the call lacks is made on
    # the device.
    x, w = torch.empty(x_shape, device="meta", dtype=dtype), torch.empty(w_shape, device="meta", dtype=dtype)
    if channels_last:
        x = x.contiguous(memory_format=torch.channels_last)
    got = _cudnn_path(rules, x, w, z=z, alpha=2.0, act="relu")
    expected = conv_op(x, w, z=z, alpha=2.0, act="relu")
    assert got["z"].device.type == "meta" and got["z"].dtype == x.dtype
    assert (got["bias"].device.type, got["bias"].dtype) == ("meta", x.dtype)
    out = got["result"]
    out4d = out.unsqueeze(2) if out.dim() == 3 else out
    assert (got["z"].shape, got["z"].stride()) == (out4d.shape, out4d.stride())
    assert (out.shape, out.stride(), out.device) == (expected.shape, expected.stride(), expected.device)
    assert out4d.is_contiguous(memory_format=torch.channels_last if channels_last else torch.contiguous_format)


@pytest.mark.parametrize(
    "where, z_dtype, cudnn",
    [
        ("cpu", torch.float32, True),
        ("cpu", None, True),
        ("cpu", torch.float64, True),  # z of another dtype: the ATen path adds it with promotion
        ("cpu", torch.float32, False),  # ATen would not run the convolution on cuDNN
        ("meta", torch.float32, True),  # meta tensors never reach cuDNN
    ],
)
def test_front_chooses_the_cudnn_path(rules, where, z_dtype, cudnn):
    x, w = torch.randn(2, 4, 8, 8, device=where), torch.randn(6, 4, 3, 3, device=where)
    z = None if z_dtype is None else torch.randn(2, 6, 6, 6, dtype=z_dtype, device=where)
    got = _cudnn_path(rules, x, w, z=z, alpha=0.5, act="relu", front=True, cudnn=cudnn)
    takes_cudnn = cudnn and where != "meta" and z_dtype in (None, torch.float32)
    assert got["calls"] == (["v8 fused"] if takes_cudnn else [])
    assert got["guarded"] == (["cpu"] if takes_cudnn else [])
    expected = conv_op(x, w, z=z, alpha=0.5, act="relu")
    assert (got["result"].dtype, got["result"].shape) == (expected.dtype, expected.shape)
    if where == "cpu":
        torch.testing.assert_close(got["result"], expected)


@pytest.mark.parametrize("v8", [True, False], ids=["backend-api", "legacy-api"])
@pytest.mark.parametrize("case", ["plain", "bias-relu"])
@pytest.mark.parametrize("flags", [(True, False, False), (False, True, False), (False, False, True)],
                         ids=["benchmark", "deterministic", "allow_tf32"])
def test_route_hands_the_back_ends_pytorchs_flags(rules, flags, case, v8):
    args = dict(CASES)[case](lambda *shape: torch.randn(shape))
    benchmark, deterministic, allow_tf32 = flags
    got = _cudnn_path(rules, **args, front=True, v8=v8, benchmark=benchmark, deterministic=deterministic,
                      allow_tf32=allow_tf32)
    assert got["flags"] == [flags]


@pytest.mark.parametrize("flags", [(True, False, False), (False, True, False), (False, False, True)],
                         ids=["benchmark", "deterministic", "allow_tf32"])
def test_operator_reads_the_flags_from_torch_backends_cudnn(rules, flags):
    # The flags as the operator's own host reads them: each on its own, so
    # that one read in another's place shows.
    args = dict(CASES)["bias-relu"](lambda *shape: torch.randn(shape))
    benchmark, deterministic, allow_tf32 = flags
    with torch.backends.cudnn.flags(enabled=True, benchmark=benchmark, deterministic=deterministic,
                                    allow_tf32=allow_tf32):
        got = _cudnn_path(rules, **args, front=True, pytorch_flags=True)
    assert got["flags"] == [flags]
    assert got["calls"] == ["v8 fused"]  # the backend API, on unless TORCH_CUDNN_V8_API_DISABLED


@pytest.mark.parametrize("where", ["cpu", "meta", "fake-cpu", "fake-cuda", "cudnn"])
@pytest.mark.parametrize(
    "x_shape, w_shape, z_shape, alpha",
    [
        ((2, 4, 8, 8), (6, 4, 3, 3), (2, 6, 5, 5), 0.0),  # alpha 0 leaves z unread, but it must fit all the same
        ((2, 4, 8, 8), (6, 4, 3, 3), (3, 2, 6, 6, 6), 1.0),  # would enlarge the promoted result
        ((2, 4, 10), (6, 4, 3), (2, 6, 7), 0.0),
        ((2, 4, 10), (6, 4, 3), (2, 6, 1, 8), 0.0),  # the 1-D output as cuDNN runs it is no shape z may take
        ((0, 4, 8, 8), (6, 4, 3, 3), (2, 6, 6, 6), 0.5),  # empty output
    ],
)
def test_z_that_does_not_broadcast_to_the_output_is_refused_everywhere(rules, where, x_shape, w_shape, z_shape,
                                                                      alpha):
    out_shape = [x_shape[0], w_shape[0], *[s - k + 1 for s, k in zip(x_shape[2:], w_shape[2:])]]
    message = f"{NAME}expected z of shape {list(z_shape)} to broadcast to the output's shape {out_shape}"
    z_dtype = torch.float64 if len(z_shape) == len(x_shape) + 1 else torch.float32
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        if where == "cudnn":
            _cudnn_path(rules, torch.randn(x_shape), torch.randn(w_shape), z=torch.randn(z_shape), alpha=alpha)
        else:
            _on(where, lambda device: conv_op(torch.randn(x_shape, device=device), torch.randn(w_shape, device=device),
                                              z=torch.randn(z_shape, device=device, dtype=z_dtype), alpha=alpha))


@pytest.mark.parametrize("with_z", [True, False])
@pytest.mark.parametrize("alpha", [1e300, 1 + 2j])
def test_cudnn_path_refuses_alpha_beyond_float_as_the_aten_path(rules, alpha, with_z):
    # Converted (and refused, under the operator's name) whether or not z is given.
    x, w = torch.ones(1, 2, 4, 4), torch.ones(3, 2, 3, 3)
    z = torch.ones(1, 3, 2, 2) if with_z else None
    message = f"^{NAME}value cannot be converted to type float without overflow$"
    with pytest.raises(RuntimeError, match=message):
        conv_op(x, w, z=z, alpha=alpha, act="relu")
    with pytest.raises(RuntimeError, match=message):
        _cudnn_path(rules, x, w, z=z, alpha=alpha, act="relu")


# ---------------------------------------------------------------------------
# The backend-API back end on CPU: cuDNN's calls executed by an interpreter

# (id, dtype, x shape, w shape, channels-last, arguments); the lists differ
# in each dimension where given.  An operand given as "misaligned" starts
# one element into its allocation, one given as a number that many bytes.
BACKEND_CALLS = [
    ("2d-half-cl-bias-z-relu", torch.float16, (2, 8, 9, 10), (16, 8, 3, 3), True,
     dict(b=True, z=True, alpha=0.5, act="relu", stride=[2, 1], padding=[1, 2], dilation=[1, 2])),
    ("2d-half-plain", torch.float16, (2, 8, 9, 10), (16, 8, 3, 2), False,
     dict(stride=[1, 2], padding=[2, 1], dilation=[2, 1])),
    ("2d-bfloat16-cl-z-sigmoid", torch.bfloat16, (2, 8, 8, 8), (16, 8, 3, 3), True,
     dict(z=True, act="sigmoid", padding=[1, 1])),
    ("2d-float-bias-identity", torch.float32, (2, 8, 8, 9), (16, 8, 3, 3), False, dict(b=True, act="identity")),
    ("2d-float-alpha0-tanh", torch.float32, (2, 8, 8, 8), (16, 8, 3, 3), False,
     dict(z="nan", alpha=0.0, act="tanh", stride=[2, 1])),
    ("2d-float-groups-bias-relu", torch.float32, (2, 8, 8, 8), (16, 4, 3, 3), True,
     dict(b=True, act="relu", groups=2, padding=[0, 1])),
    ("2d-float-misaligned-bias", torch.float32, (2, 8, 8, 8), (16, 8, 3, 3), False,
     dict(b="misaligned", z=True, alpha=-1.5, act="relu")),
    ("2d-half-cl-misaligned-z", torch.float16, (2, 8, 8, 8), (16, 8, 3, 3), True,
     dict(b=True, z="misaligned", alpha=2.0, act="identity")),
    ("2d-half-cl-misaligned-x", torch.float16, (2, 8, 8, 8), (16, 8, 3, 3), True,
     dict(x="misaligned", b=True, z=True, alpha=0.5, act="relu")),
    # z no less aligned than x, less than y: still read from a copy
    ("2d-half-cl-misaligned-x-z", torch.float16, (2, 8, 8, 8), (16, 8, 3, 3), True,
     dict(x="misaligned", b=True, z="misaligned", alpha=0.5, act="relu")),
    ("2d-float-misaligned-x-plain", torch.float32, (2, 8, 8, 9), (16, 8, 3, 3), False,
     dict(x="misaligned", padding=[1, 0])),
    ("2d-half-cl-misaligned-w", torch.float16, (2, 8, 8, 8), (16, 8, 3, 3), True,
     dict(w="misaligned", b=True, z=True, alpha=0.5, act="relu")),
    ("2d-float-misaligned-w-plain", torch.float32, (2, 8, 8, 9), (16, 8, 3, 3), False,
     dict(w="misaligned", padding=[0, 1])),
    ("2d-float-misaligned-y-alpha0", torch.float32, (2, 8, 8, 9), (16, 8, 3, 3), False,
     dict(y="misaligned", b=True, act="sigmoid")),
    ("2d-half-misaligned-y-plain", torch.float16, (2, 8, 8, 9), (16, 8, 3, 3), False,
     dict(y="misaligned", padding=[1, 1])),
    # z 8 or 16 bytes into its allocation, y at the start of its own: cuDNN
    # offers no fused engine for a z less aligned than y, so z is read from
    # a copy (a z one element in, above, is copied by weaker rules too)
    *[(f"2d-{name}{'-cl' if channels_last else ''}-z-{offset}-bytes-in", dtype, (2, 8, 8, 8), (16, 8, 3, 3),
       channels_last, dict(b=True, z=offset, alpha=0.5, act="relu", padding=[1, 1]))
      for name, dtype in [("half", torch.float16), ("float", torch.float32)]
      for channels_last in (False, True) for offset in (8, 16)],
    ("3d-half-cl-bias-z-relu", torch.float16, (1, 8, 5, 6, 7), (16, 8, 3, 3, 3), True,
     dict(b=True, z=True, alpha=1.0, act="relu", stride=[1, 2, 1], padding=[1, 0, 2], dilation=[1, 1, 2])),
    ("3d-float-plain", torch.float32, (1, 4, 7, 8, 9), (8, 4, 2, 3, 2), False,
     dict(stride=[1, 2, 3], padding=[2, 0, 1], dilation=[3, 1, 2])),
    ("3d-bfloat16-cl-groups-tanh", torch.bfloat16, (1, 8, 5, 6, 7), (16, 4, 3, 3, 3), True,
     dict(b=True, act="tanh", groups=2, padding=[1, 1, 1])),
    ("1d-half-z-tanh", torch.float16, (2, 8, 20), (16, 8, 3), False,
     dict(z=True, alpha=2.0, act="tanh", stride=[2], padding=[1], dilation=[2])),
    ("1d-float-plain", torch.float32, (2, 8, 20), (16, 8, 3), False, dict(stride=[3], padding=[2], dilation=[2])),
    ("2d-double-bias-z-sigmoid", torch.float64, (2, 4, 8, 9), (6, 4, 3, 3), False,
     dict(b=True, z=True, alpha=0.5, act="sigmoid", stride=[1, 2], padding=[1, 0], dilation=[2, 1])),
    ("3d-double-plain", torch.float64, (1, 4, 6, 7, 8), (6, 4, 2, 3, 2), False,
     dict(stride=[2, 1, 1], padding=[0, 1, 2], dilation=[1, 2, 1])),
]

GRAPH_TYPES = {torch.float16: "CUDNN_DATA_HALF", torch.bfloat16: "CUDNN_DATA_BFLOAT16",
               torch.float32: "CUDNN_DATA_FLOAT", torch.float64: "CUDNN_DATA_DOUBLE"}


def _byte_offset(spec, dtype):
    """How far into its allocation an operand of the `case` starts:
    "misaligned" is one element in, an int that many bytes in (True: at
    the start)."""
    if spec == "misaligned":
        return torch.empty((), dtype=dtype).element_size()
    return spec if type(spec) is int else 0


def _backend_operands(dtype, x_shape, w_shape, channels_last, case, gen):
    """The call's tensors (made while device memory is recorded).  With
    `channels_last`, x, w and z are packed channels-last, even where
    PyTorch's `.contiguous(memory_format=...)` would leave a tensor with one
    channel as it is."""
    n = len(w_shape) - 2
    fmt = {2: torch.channels_last, 3: torch.channels_last_3d}.get(n) if channels_last else None

    def t(*shape, scale=1.0, spec=True):
        value = (scale * torch.randn(shape, generator=gen, dtype=torch.float64)).to(dtype)
        if fmt is not None and len(shape) == n + 2:
            value = torch.empty_like(value, memory_format=fmt).copy_(value)
        offset = _byte_offset(spec, dtype)
        if offset:  # the same layout `offset` bytes into its allocation
            assert offset % value.element_size() == 0
            start = offset // value.element_size()
            value = torch.empty(value.numel() + start, dtype=dtype)[start:].as_strided(
                value.shape, value.stride()).copy_(value)
        return value

    args = {k: v for k, v in case.items() if k not in ("x", "w", "y", "b", "z")}
    args["x"] = t(*x_shape, spec=case.get("x"))
    args["w"] = t(*w_shape, scale=0.3, spec=case.get("w"))
    out_shape = reference(args["x"].double(), args["w"].double(), **{
        k: v for k, v in args.items() if k not in ("x", "w", "act")}).shape
    if case.get("b"):
        args["b"] = t(w_shape[0], spec=case["b"])
    if case.get("z") == "nan":
        args["z"] = torch.full(out_shape, math.nan, dtype=dtype)
    elif case.get("z"):
        args["z"] = t(*out_shape, spec=case["z"])
    return args


def _expected(args):
    """The reference result of a call's arguments, in float64: computed
    before the call, from the inputs as they are then (a call that wrote
    into an input would move an expectation computed afterwards along with
    its result)."""
    return reference(**{k: (v.double() if isinstance(v, torch.Tensor) else v) for k, v in args.items()})


BACKEND_TOLERANCE = {torch.float16: dict(atol=2e-2, rtol=1e-2), torch.bfloat16: dict(atol=8e-2, rtol=3e-2),
                     torch.float32: dict(atol=1e-5, rtol=1e-5), torch.float64: dict(atol=1e-10, rtol=1e-10)}
# cuDNN's numerical notes of an engine
NOTE_TENSOR_CORE, NOTE_DOWN_CONVERT_INPUTS, NOTE_NONDETERMINISTIC = 0, 1, 4


def _on_a_new_thread(call, nan_filled=False):
    """`call()` on a thread of its own, whose backend-API plan caches start
    empty (with `nan_filled`, fresh allocations there hold NaN)."""
    box = {}

    def run():
        try:
            if nan_filled:
                with _NanFilledEmpty():
                    box["result"] = call()
            else:
                box["result"] = call()
        except BaseException as error:  # noqa: B036  (raised again on the caller's thread)
            box["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in box:
        raise box["error"]
    return box["result"]


def _searches(got):
    """The engine lists the backend-API back end asked cuDNN for, in order."""
    return [entry for entry in got["log"] if entry.startswith(("heuristics", "fallback"))]


def _assert_engines_follow_the_flags(notes, dtype, deterministic, allow_tf32):
    """No executed engine does what PyTorch's flags rule out."""
    for plan_notes in notes:
        assert NOTE_DOWN_CONVERT_INPUTS not in plan_notes
        assert not (deterministic and NOTE_NONDETERMINISTIC in plan_notes)
        assert not (dtype == torch.float32 and not allow_tf32 and NOTE_TENSOR_CORE in plan_notes)


def _graph_nodes(graph):
    graph = json.loads(graph)
    return {int(t["name"]): t for t in graph["tensors"]}, graph["nodes"]


@pytest.mark.parametrize("name, dtype, x_shape, w_shape, channels_last, case", BACKEND_CALLS,
                         ids=[row[0] for row in BACKEND_CALLS])
def test_backend_api_graphs_compute_the_reference(rules, name, dtype, x_shape, w_shape, channels_last, case):
    # The operator's front, route and backend-API back end as they run on a
    # GPU, cuDNN's engines offered for an A100, each plan executed by the
    # interpreter from what the plan and the variant pack say: every tensor's
    # uid, dims, strides, type, alignment and address, the convolution's
    # paddings, strides, dilations, mode and compute type, the pointwise
    # modes and scales.  Fresh allocations hold NaN.
    gen = torch.Generator().manual_seed(0)
    with rules.DeviceMemory():
        args = _backend_operands(dtype, x_shape, w_shape, channels_last, case, gen)
        expected = _expected(args)
        # (a misaligned y: the back end writes a view one element into its
        # allocation, which the tests' back-end host copies to the output)
        got = _on_a_new_thread(lambda: _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"],
                                                   misaligned_output=case.get("y") == "misaligned"),
                               nan_filled=True)
        result = got["result"].clone()
    assert result.dtype == dtype and result.shape == expected.shape
    torch.testing.assert_close(result.double(), expected, **BACKEND_TOLERANCE[dtype])
    fused = "b" in case or case.get("act") not in (None, "identity") or (case.get("z") and case.get("alpha") != 0.0)
    assert got["calls"] == (["v8 fused"] if fused and dtype != torch.float64 else
                            ["v8 single", "aten epilogue"] if fused else ["v8 single"])
    assert got["log"][0] == "device cuda:0" and "execute" in got["log"]
    # the heuristics (in the mode PyTorch's flag chooses) answered; their first engine that builds ran
    assert _searches(got) == ["heuristics instant"]
    _assert_engines_follow_the_flags(got["notes"], dtype, deterministic=False, allow_tf32=False)

    # The graph as cuDNN read it: the convolution computes in float for
    # bfloat16 and 3-D half, in the data type otherwise; the fused chain's
    # intermediates are virtual and the residual step scales z by alpha.
    tensors, nodes = _graph_nodes(got["graphs"][-1])
    n = len(w_shape) - 2
    compute = "CUDNN_DATA_FLOAT" if dtype == torch.bfloat16 or (dtype == torch.float16 and n == 3) else \
        GRAPH_TYPES[dtype]
    assert nodes[0]["mathPrec"] == compute
    real = {uid for uid, t in tensors.items() if not t["isVirtual"]}
    if got["calls"] == ["v8 fused"]:
        assert real == {UID[c] for c in "xwyzb"}
        assert tensors[UID["C"]]["dataType"] == ("CUDNN_DATA_HALF" if compute == "CUDNN_DATA_HALF" else
                                                 "CUDNN_DATA_FLOAT")
        alpha = 0.0 if "z" not in case else case.get("alpha", 1.0)
        assert [(node["pointwiseMode"], node["alpha2"]) for node in nodes[1:3]] == [
            ("CUDNN_POINTWISE_ADD", alpha), ("CUDNN_POINTWISE_ADD", 1.0)]
        # cuDNN is handed a z as aligned as y
        assert tensors[UID["z"]]["ptrAlignment"] >= tensors[UID["y"]]["ptrAlignment"]
    else:
        assert real == {UID[c] for c in "xwy"} and len(nodes) == 1


# Channels-last calls with dimensions of size 1: (id, dtype, x shape,
# w shape, how x, w and z are made, the memory format the front runs the
# call in, arguments).  "packed": channels-last strides.
# ".contiguous(memory_format)": PyTorch's conversion, which leaves a tensor
# of one channel as it is (it counts as channels-last already), so that x
# and w keep contiguous strides and the front, choosing as PyTorch does,
# runs the call contiguous.  "image row": x is the middle row of a packed
# channels-last image three rows high, its batch stride the image's.
SIZE_ONE_CALLS = [
    ("3d-half-one-input-channel", torch.float16, (2, 1, 6, 7, 8), (8, 1, 3, 3, 3), "packed",
     torch.channels_last_3d, dict(b=True, z=True, alpha=0.5, act="relu", padding=[1, 1, 1])),
    ("3d-float-one-input-channel-plain", torch.float32, (1, 1, 6, 7, 8), (8, 1, 3, 3, 3), "packed",
     torch.channels_last_3d, dict(stride=[2, 1, 1], padding=[1, 0, 1])),
    ("3d-half-one-input-channel-by-contiguous", torch.float16, (2, 1, 6, 7, 8), (8, 1, 3, 3, 3),
     ".contiguous(memory_format)", torch.contiguous_format,
     dict(b=True, z=True, alpha=0.5, act="relu", padding=[1, 1, 1])),
    ("2d-float-one-input-channel-by-contiguous", torch.float32, (2, 1, 8, 9), (8, 1, 3, 3),
     ".contiguous(memory_format)", torch.contiguous_format, dict(b=True, act="sigmoid", padding=[1, 0])),
    ("3d-half-one-deep", torch.float16, (1, 8, 1, 7, 8), (16, 8, 1, 3, 3), "packed",
     torch.channels_last_3d, dict(b=True, z=True, alpha=-1.0, act="sigmoid", padding=[0, 1, 1])),
    ("3d-float-one-high-output", torch.float32, (2, 8, 5, 3, 8), (16, 8, 3, 3, 3), "packed",
     torch.channels_last_3d, dict(b=True, act="relu", padding=[1, 0, 1])),
    ("2d-half-one-high", torch.float16, (2, 8, 1, 9), (16, 8, 1, 3), "packed",
     torch.channels_last, dict(b=True, z=True, alpha=0.5, act="relu", padding=[0, 1])),
    ("2d-float-one-input-channel", torch.float32, (1, 1, 8, 9), (8, 1, 3, 3), "packed",
     torch.channels_last, dict(b=True, z=True, alpha=2.0, act="tanh", padding=[1, 1])),
    ("2d-half-image-row", torch.float16, (1, 8, 1, 9), (16, 8, 1, 3), "image row",
     torch.channels_last, dict(b=True, z=True, alpha=0.5, act="relu", padding=[0, 1])),
]


def _descriptor_strides(t, memory_format):
    """The strides cuDNN is to read for t in a call of `memory_format`:
    t's own, except that a dimension of size 1 has the stride it has in a
    packed tensor of that format."""
    packed = torch.empty(t.shape, device="meta", memory_format=memory_format).stride()
    return [p if size == 1 else s for size, s, p in zip(t.shape, t.stride(), packed)]


@pytest.mark.parametrize("name, dtype, x_shape, w_shape, made, memory_format, case", SIZE_ONE_CALLS,
                         ids=[row[0] for row in SIZE_ONE_CALLS])
def test_backend_api_descriptors_of_size_one_dimensions(rules, name, dtype, x_shape, w_shape, made, memory_format,
                                                        case):
    # The stride of a dimension of size 1 is whatever PyTorch left there;
    # the descriptors give it the one it has in a packed tensor of the
    # call's memory format.  Through the front and the backend-API back end
    # on an A100's engines: the call runs in the memory format PyTorch's
    # choice gives (y is allocated in it), cuDNN's heuristics offer an
    # engine that runs, the result is the reference, and every real tensor
    # of the graph is described in that memory format.
    gen = torch.Generator().manual_seed(0)
    with rules.DeviceMemory():
        args = _backend_operands(dtype, x_shape, w_shape, made == "packed", case, gen)
        if made == ".contiguous(memory_format)":
            fmt = {4: torch.channels_last, 5: torch.channels_last_3d}[len(x_shape)]
            args.update({k: args[k].contiguous(memory_format=fmt) for k in "xwz" if k in args})
        elif made == "image row":
            image = torch.zeros(x_shape[0], x_shape[1], 3, x_shape[3], dtype=dtype).contiguous(
                memory_format=torch.channels_last)
            image[:, :, 1:2] = args["x"]
            args["x"] = image[:, :, 1:2]
        expected = _expected(args)
        got = _on_a_new_thread(lambda: _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"]), nan_filled=True)
        result = got["result"].clone()
    torch.testing.assert_close(result.double(), expected, **BACKEND_TOLERANCE[dtype])
    assert result.stride() == torch.empty(result.shape, memory_format=memory_format).stride()
    assert _searches(got) == ["heuristics instant"] and got["executed"] and got["executed"][-1] >= 0

    # x and w as the front makes them, y, and where fused z (y without one)
    # and the bias viewed as [1, C, 1, 1(, 1)]
    described = {"x": args["x"].contiguous(memory_format=memory_format),
                 "w": args["w"].contiguous(memory_format=memory_format), "y": result}
    if got["calls"] == ["v8 fused"]:
        described["z"] = args["z"].contiguous(memory_format=memory_format) if "z" in args else result
        described["b"] = got["bias"].view(1, -1, *[1] * (len(x_shape) - 2))
    else:
        assert got["calls"] == ["v8 single"]
    tensors, _ = _graph_nodes(got["graphs"][-1])
    assert {c: (tensors[UID[c]]["dim"], tensors[UID[c]]["stride"]) for c in described} == {
        c: (list(t.shape), _descriptor_strides(t, memory_format)) for c, t in described.items()}


@pytest.mark.parametrize("dtype, channels_last", [(torch.float16, True), (torch.float32, False)],
                         ids=["half-cl", "float"])
def test_backend_api_strided_bias_reaches_cudnn_packed(rules, dtype, channels_last):
    # A bias that is every other element of a longer tensor reaches cuDNN
    # packed, as x, w and z do: the fused graph describes b as a packed
    # [1, C, 1, 1] tensor in the call's memory format.
    gen = torch.Generator().manual_seed(5)
    with rules.DeviceMemory():
        args = _backend_operands(dtype, (2, 8, 8, 8), (16, 8, 3, 3), channels_last,
                                 dict(z=True, alpha=0.5, act="relu", padding=[1, 1]), gen)
        args["b"] = torch.randn(32, generator=gen, dtype=torch.float64).to(dtype)[::2]
        expected = _expected(args)
        got = _on_a_new_thread(lambda: _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"]), nan_filled=True)
        result = got["result"].clone()
    torch.testing.assert_close(result.double(), expected, **BACKEND_TOLERANCE[dtype])
    assert got["calls"] == ["v8 fused"] and torch.equal(got["bias"], args["b"])
    memory_format = torch.channels_last if channels_last else torch.contiguous_format
    tensors, _ = _graph_nodes(got["graphs"][-1])
    assert tensors[UID["b"]]["stride"] == list(torch.empty(1, 16, 1, 1, memory_format=memory_format).stride())


@pytest.mark.parametrize("fused, channels_last", [(False, True), (True, True), (False, False)],
                         ids=["single", "fused", "single-nchw"])
def test_backend_api_timed_search(rules, cudnn_flags, fused, channels_last):
    # Benchmark mode: every plan that builds is executed (the interpreter
    # stands for the timing runs) with one variant pack and workspace, and
    # the first one of the sorted list runs and is cached.
    gen = torch.Generator().manual_seed(1)
    case = dict(b=True, z=True, alpha=0.25, act="relu", padding=[1, 0]) if fused else dict(padding=[0, 1])

    def search_then_reuse():
        got = _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"], benchmark=True)
        again = _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"], benchmark=False)
        return got, again, (got["result"].clone(), again["result"].clone())

    with rules.DeviceMemory():
        args = _backend_operands(torch.float16, (3, 8, 7, 9), (8, 8, 3, 3), channels_last, case, gen)
        expected = _expected(args)
        got, again, results = _on_a_new_thread(search_then_reuse)
    for result in results:
        torch.testing.assert_close(result.double(), expected, atol=2e-2, rtol=1e-2)
    log = got["log"]
    timed = next(entry for entry in log if entry.startswith("time "))
    count = int(timed.split()[1])
    assert count > 0 and log[:2] == ["device cuda:0", "handle"] and "capture check" in log
    assert log.index("available workspace") < log.index(timed)
    if not channels_last:  # some of these plans need a workspace: the timing runs share one
        assert int(log[log.index(timed) - 1].split()[1]) > 0
    # the timing runs, then the winner's run
    assert log.count("execute") == count + 1
    assert ("release cached blocks" in log) == (not fused and torch._C._cuda_get_conv_benchmark_empty_cache())
    # the second call (heuristics mode, same key) runs the cached plan without a search
    assert again["log"] == ["device cuda:0", "handle", "device cuda:0", again["log"][3], "execute"]


@pytest.mark.parametrize("limit", [2, 0], ids=["two", "every"])
def test_backend_api_timed_search_times_as_many_plans_as_pytorchs_limit(rules, monkeypatch, limit):
    # torch.backends.cudnn.benchmark_limit: at most that many plans are
    # timed; 0 asks for every plan that builds.
    monkeypatch.setattr(torch.backends.cudnn, "benchmark_limit", limit)
    with rules.DeviceMemory():
        args = _backend_operands(torch.float16, (3, 8, 7, 9), (8, 8, 3, 3), False, dict(padding=[0, 1]),
                                 torch.Generator().manual_seed(1))
        got = _on_a_new_thread(lambda: _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"], benchmark=True))
    count = int(next(entry for entry in got["log"] if entry.startswith("time ")).split()[1])
    assert count == 2 if limit else count > 10


_MODE_B_SCRIPT = textwrap.dedent("""
    import torch
    import quorlin
    from tests.native import conv_rules
    from tests.native.gpu_descriptions import GPUS
    rules = conv_rules.load()
    with rules.DeviceMemory():
        w, b = torch.randn(8, 8, 3, 3).half(), torch.randn(8).half()
        # the plain graph, then the fused one; searched by the heuristics,
        # then timed (another batch: another plan-cache key)
        for batch, benchmark in ((1, False), (2, True)):
            x = torch.randn(batch, 8, 8, 8).half()
            for bias in (None, b):
                got = rules.fused_convolution(x, w, bias, None, None, [1], [0], [1], 1, {act},
                                              {{"gpu": GPUS["a100"], "benchmark": benchmark}})
                print(got["calls"], [e for e in got["log"] if e.startswith(("heuristics", "fallback"))])
""")


def test_backend_api_asks_heuristic_mode_b_when_the_environment_asks(rules):
    # Read when the library loads: a fresh interpreter (the module is built
    # by then, through the fixture).  The timed search asks the heuristics
    # in instant mode whatever the variable says (it times every engine
    # they and the fallback list offer).
    env = dict(os.environ, TORCH_CUDNN_USE_HEURISTIC_MODE_B="1",
               PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    run = subprocess.run([sys.executable, "-c", _MODE_B_SCRIPT.format(act=ACT_IDENTITY)], env=env,
                         capture_output=True, text=True, cwd=ROOT)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-4:] == [
        "['v8 single'] ['heuristics b']", "['v8 fused'] ['heuristics b']",
        "['v8 single'] ['heuristics instant', 'fallback']", "['v8 fused'] ['heuristics instant', 'fallback']"]


# Float graphs for the engine flags: (x shape, w shape, channels last,
# call, the searches whose first engine runs on tensor cores (TF32) when
# the flags allow it).  On an A100 cuDNN's fallback list has tensor-core
# engines only for the 3-D graph, after engines without numerical notes
# (neither described GPU's fallback list has a nondeterministic or
# down-converting engine for any graph the operator builds).
ENGINE_FLAG_GRAPHS = {
    "fused": ((1, 32, 8, 8), (32, 32, 3, 3), True, dict(b=True, z=True, alpha=0.5, act="relu", padding=[1, 1]),
              {"heuristics"}),
    "plain": ((1, 32, 8, 8), (32, 32, 3, 3), True, dict(padding=[1, 1]), {"heuristics"}),
    "plain-3d": ((1, 4, 6, 7, 8), (6, 4, 2, 3, 2), False,
                 dict(stride=[2, 1, 1], padding=[0, 1, 2], dilation=[1, 2, 1]), {"fallback"}),
}


@pytest.mark.parametrize("graph", list(ENGINE_FLAG_GRAPHS))
@pytest.mark.parametrize("search", ["heuristics", "fallback"])
@pytest.mark.parametrize("deterministic, allow_tf32", [(True, False), (False, True)])
def test_backend_api_engines_follow_pytorchs_flags(rules, search, deterministic, allow_tf32, graph):
    # Without heuristics the fallback list is asked after them (once each),
    # its engines with numerical notes offered first, as a GPU whose list is
    # ordered otherwise could: then only the filter keeps a tensor-core
    # engine out where TF32 is not allowed, and lets one run where it is.
    gen = torch.Generator().manual_seed(2)
    x_shape, w_shape, channels_last, case, tensor_core_searches = ENGINE_FLAG_GRAPHS[graph]
    with rules.DeviceMemory():
        args = _backend_operands(torch.float32, x_shape, w_shape, channels_last, case, gen)
        expected = _expected(args)
        got = _on_a_new_thread(lambda: _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"],
                                                   deterministic=deterministic, allow_tf32=allow_tf32,
                                                   heuristics=search == "heuristics", noted_fallback_first=True))
        result = got["result"].clone()
    torch.testing.assert_close(result.double(), expected, **(dict(atol=2e-2, rtol=1e-2) if allow_tf32 else
                                                              BACKEND_TOLERANCE[torch.float32]))
    assert _searches(got) == (["heuristics instant"] if search == "heuristics" else ["heuristics instant", "fallback"])
    _assert_engines_follow_the_flags(got["notes"], torch.float32, deterministic, allow_tf32)
    assert (NOTE_TENSOR_CORE in got["notes"][-1]) == (search in tensor_core_searches and allow_tf32)


@pytest.mark.parametrize("graph", ["fused", "plain"])
@pytest.mark.parametrize("deterministic, allow_tf32", [(True, False), (False, True)])
def test_backend_api_timed_search_follows_pytorchs_flags(rules, deterministic, allow_tf32, graph):
    # Benchmark mode times every engine of the heuristics and the fallback
    # list that PyTorch's flags allow, and only those: tensor-core engines
    # are among them exactly when TF32 is allowed.
    gen = torch.Generator().manual_seed(2)
    x_shape, w_shape, channels_last, case, _ = ENGINE_FLAG_GRAPHS[graph]
    with rules.DeviceMemory():
        args = _backend_operands(torch.float32, x_shape, w_shape, channels_last, case, gen)
        expected = _expected(args)
        got = _on_a_new_thread(lambda: _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"], benchmark=True,
                                                   deterministic=deterministic, allow_tf32=allow_tf32))
        result = got["result"].clone()
    torch.testing.assert_close(result.double(), expected, **(dict(atol=2e-2, rtol=1e-2) if allow_tf32 else
                                                              BACKEND_TOLERANCE[torch.float32]))
    timed = int(next(entry for entry in got["log"] if entry.startswith("time ")).split()[1])
    assert timed > 1 and len(got["notes"]) == timed + 1  # the timing runs, then the winner's run
    _assert_engines_follow_the_flags(got["notes"], torch.float32, deterministic, allow_tf32)
    assert any(NOTE_TENSOR_CORE in notes for notes in got["notes"]) == allow_tf32


def test_backend_api_plan_cache_keys_what_the_plan_computes(rules):
    # One thread, the same tensors: a plan cached for one call serves only
    # calls that compute the same (scale of z, activation, TF32 allowed).
    gen = torch.Generator().manual_seed(3)
    calls = [
        dict(z=True, b=True, alpha=0.5, act="relu", allow_tf32=True),
        dict(z=True, b=True, alpha=2.0, act="relu", allow_tf32=True),
        dict(z=True, b=True, alpha=2.0, act="tanh", allow_tf32=True),
        dict(z=True, b=True, alpha=2.0, act="tanh", allow_tf32=False),
        dict(allow_tf32=True),
        dict(allow_tf32=False),
        dict(allow_tf32=False),  # the same again: the cached plan, no search
    ]
    with rules.DeviceMemory():
        tensors = _backend_operands(torch.float32, (1, 32, 8, 8), (32, 32, 3, 3), True,
                                    dict(b=True, z=True, padding=[1, 1]), gen)

        def run_all():
            runs = []
            for call in calls:
                args = dict(x=tensors["x"], w=tensors["w"], padding=[1, 1], **{k: v for k, v in call.items()
                                                                             if k in ("alpha", "act")})
                args.update({k: tensors[k] for k in ("z", "b") if call.get(k)})
                expected = _expected(args)
                got = _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"], allow_tf32=call["allow_tf32"])
                runs.append((expected, got, got["result"].clone()))
            return runs

        runs = _on_a_new_thread(run_all)
    for call, (expected, got, result) in zip(calls, runs):
        torch.testing.assert_close(result.double(), expected, **(dict(atol=2e-2, rtol=1e-2) if call["allow_tf32"] else
                                                                  BACKEND_TOLERANCE[torch.float32]))
        _assert_engines_follow_the_flags(got["notes"], torch.float32, False, call["allow_tf32"])
    assert [bool(_searches(got)) for _, got, _ in runs] == [True] * 6 + [False]


def test_backend_api_plans_belong_to_their_thread(rules):
    # PyTorch hands each thread its own cuDNN handle, and a plan runs only
    # with the handle that made it: each thread searches and caches its own
    # plan for a call, which the interpreter lets run only on that thread
    # and device, with the handle that thread was handed.
    with rules.DeviceMemory():
        args = _backend_operands(torch.float16, (2, 8, 8, 8), (16, 8, 3, 3), True,
                                 dict(b=True, z=True, alpha=0.5, act="relu"), torch.Generator().manual_seed(4))
        expected = _expected(args)

        def twice():
            runs = [_cudnn_path(rules, **args, front=True, gpu=GPUS["a100"]) for _ in range(2)]
            return [(got, got["result"].clone()) for got in runs]

        runs = _on_a_new_thread(twice) + _on_a_new_thread(twice)
    assert [bool(_searches(got)) for got, _ in runs] == [True, False, True, False]
    for _, result in runs:
        torch.testing.assert_close(result.double(), expected, **BACKEND_TOLERANCE[torch.float16])


@pytest.mark.parametrize(
    "row, tamper, message",
    [
        ("2d-half-cl-bias-z-relu", "swap z b", r"uid 122 \('z'\): the view reaches \d+ bytes past the end"),
        ("2d-half-cl-bias-z-relu", "misalign b", r"uid 98 \('b'\) is declared aligned to 32 bytes"),
        ("2d-half-cl-bias-z-relu", "drop z", r"real tensor uid 122 \('z'\) has no address"),
        ("2d-half-cl-bias-z-relu", "extra uid", r"address for uid 113 \('q'\), which is no real tensor"),
        ("2d-half-plain", "no workspace", "the workspace: null address"),
        ("2d-float-alpha0-tanh", "y over x", r"the output uid 121 \('y'\) overlaps uid 120 \('x'\)"),
        ("2d-float-alpha0-tanh", "y over w", r"the output uid 121 \('y'\) overlaps uid 119 \('w'\)"),
    ],
)
def test_backend_interpreter_refuses_a_wrong_variant_pack(rules, row, tamper, message):
    # The interpreter's own checks, which a wrong binding in the operator
    # would meet: the pack altered just before it is read.
    _, dtype, x_shape, w_shape, channels_last, case = next(r for r in BACKEND_CALLS if r[0] == row)
    with rules.DeviceMemory():
        args = _backend_operands(dtype, x_shape, w_shape, channels_last, case, torch.Generator().manual_seed(0))
        with pytest.raises(RuntimeError, match=message):
            _on_a_new_thread(lambda: _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"], tamper=tamper))


@pytest.mark.parametrize("shift, refused", [(-1, True), (0, False)], ids=["one-element-shared", "adjacent"])
def test_backend_interpreter_refuses_an_output_sharing_one_element_with_x(rules, shift, refused):
    # y bound where x's last element is its first element overlaps x; bound
    # just past x's last element it does not.
    _, dtype, x_shape, w_shape, channels_last, case = next(r for r in BACKEND_CALLS if r[0] == "2d-float-alpha0-tanh")
    with rules.DeviceMemory():
        args = _backend_operands(dtype, x_shape, w_shape, channels_last, case, torch.Generator().manual_seed(0))
        x, y_numel = args["x"], _expected(args).numel()
        # x in an allocation with room for y after it, placed so that y's
        # address is as aligned as y's is declared (32 bytes)
        start = (-(x.numel() + shift) * x.element_size()) % 32 // x.element_size()
        args["x"] = torch.empty(start + x.numel() + y_numel, dtype=dtype)[start:start + x.numel()].view(
            x.shape).copy_(x)
        tamper = f"y at x+{(x.numel() + shift) * x.element_size()}"
        call = lambda: _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"], tamper=tamper)  # noqa: E731
        if refused:
            with pytest.raises(RuntimeError, match=r"the output uid 121 \('y'\) overlaps uid 120 \('x'\)"):
                _on_a_new_thread(call)
        else:
            assert "execute" in _on_a_new_thread(call)["log"]


@pytest.mark.parametrize("where, refusal", [
    ("another thread", r"^a plan made with the handle of thread #(\d+) on cuda:0 executes on thread #(?!\1\b)\d+ "
                       r"on cuda:0"),
    ("another device", r"^a plan made with the handle of thread #(\d+) on cuda:0 executes on thread #\1 on cuda:1"),
    ("no handle", r"^a plan executes on thread #\d+ on cuda:0, which was handed no handle for that device"),
    ("its thread and device", r"^the variant pack gives an address for uid 113 \('q'\), which is no real tensor"),
])
def test_backend_interpreter_runs_a_plan_only_with_the_handle_that_made_it(rules, where, refusal):
    # The plan a call ran, executed again on this thread or another, with
    # another device current, or by a thread that asked for no handle: only
    # its own thread and device get past the handle checks (to the variant
    # pack, which binds no tensor of the graph).
    _, dtype, x_shape, w_shape, channels_last, case = next(r for r in BACKEND_CALLS if r[0] == "2d-half-plain")
    with rules.DeviceMemory():
        args = _backend_operands(dtype, x_shape, w_shape, channels_last, case, torch.Generator().manual_seed(0))

        def run():
            _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"])
            if where == "another thread":
                return _on_a_new_thread(lambda: rules.execute_last_plan(GPUS["a100"], 0, True))
            return rules.execute_last_plan(GPUS["a100"], int(where == "another device"), where != "no handle")

        error = _on_a_new_thread(run)
    assert re.search(refusal, error), error


# ---------------------------------------------------------------------------
# What cuDNN answers when a plan cannot be built or run

STATUS_EXECUTION_FAILED, STATUS_NOT_SUPPORTED = 5000, 3000
FAULT_GRAPHS = {"plain": "2d-half-plain", "fused": "2d-half-cl-bias-z-relu"}


def _fault_operands(graph):
    _, dtype, x_shape, w_shape, channels_last, case = next(r for r in BACKEND_CALLS if r[0] == FAULT_GRAPHS[graph])
    return dtype, _backend_operands(dtype, x_shape, w_shape, channels_last, case, torch.Generator().manual_seed(4))


def _calls_on_a_new_thread(rules, args, *options):
    """One operator call per options dict, in order, on a thread of its own
    (fresh plan caches): (what each saw, or the error it raised; its result)."""
    def run():
        runs = []
        for option in options:
            try:
                got = _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"], **option)
                runs.append((got, got["result"].clone()))
            except RuntimeError as error:
                runs.append((error, None))
        return runs

    return _on_a_new_thread(run)


def _failed(engine):
    return -engine - 1


def _workspaces(log):
    """The workspace sizes asked of the allocator, in order."""
    return [int(line.split()[1]) for line in log if line.startswith("workspace ")]


def _cleared_after_failed_allocation(log):
    """Whether CUDA's last error was cleared right after the workspace that
    could not be had (its allocation is the first one asked for)."""
    first = next(i for i, line in enumerate(log) if line.startswith("workspace "))
    return log[first + 1] == "clear error"


@pytest.mark.parametrize("graph", list(FAULT_GRAPHS))
@pytest.mark.parametrize("fault", ["build", "execute", "not supported", "workspace"])
def test_backend_api_tries_the_next_plan_when_one_fails(rules, graph, fault):
    # Heuristic mode: the first engine cuDNN offers cannot be built, or its
    # execution fails, or its workspace cannot be allocated; the next
    # configuration runs and is cached, the one that failed is not: a
    # second call on the thread runs the winner without a search.
    dtype, args = None, None
    with rules.DeviceMemory():
        dtype, args = _fault_operands(graph)
        expected = _expected(args)
        ((clean, _),) = _calls_on_a_new_thread(rules, args, {})
        first = clean["executed"][0]
        injected = {"build": dict(call="build", engine=first),
                    "execute": dict(call="execute", engine=first),
                    "not supported": dict(call="execute", engine=first, status=STATUS_NOT_SUPPORTED),
                    "workspace": dict(call="workspace", nth=1)}[fault]
        (got, result), (again, again_result) = _calls_on_a_new_thread(rules, args, dict(faults=[injected]), {})
    for r in (result, again_result):
        torch.testing.assert_close(r.double(), expected, **BACKEND_TOLERANCE[dtype])
    winner = got["executed"][-1]
    if fault == "workspace":
        # the first configuration was built, never run, and the failed
        # allocation's error cleared; the second one ran
        assert got["built"][:2] == [first, winner] and got["executed"] == [winner]
        assert _cleared_after_failed_allocation(got["log"])
    elif fault == "build":
        assert got["built"][0] == _failed(first) and got["executed"] == [winner] and winner != first
    else:
        assert got["executed"][0] == _failed(first) and winner != first and winner >= 0
    assert _searches(again) == [] and again["executed"] == [winner] and again["built"] == []


@pytest.mark.parametrize("fault", ["build", "execute"])
@pytest.mark.parametrize("graph", list(FAULT_GRAPHS))
def test_backend_api_timed_search_leaves_out_plans_that_fail(rules, graph, fault):
    # Benchmark mode: every plan of the engine that won a clean search fails
    # to build or fails its timing run; the search goes on with the others,
    # and the plan that runs is the one cached.
    with rules.DeviceMemory():
        dtype, args = _fault_operands(graph)
        expected = _expected(args)
        ((clean, _),) = _calls_on_a_new_thread(rules, args, dict(benchmark=True))
        best = clean["executed"][-1]
        (got, result), (again, again_result) = _calls_on_a_new_thread(
            rules, args, dict(benchmark=True, faults=[dict(call=fault, engine=best)]), {})
    for r in (result, again_result):
        torch.testing.assert_close(r.double(), expected, **BACKEND_TOLERANCE[dtype])
    assert _failed(best) in got["built" if fault == "build" else "executed"]
    assert got["executed"][-1] not in (best, _failed(best))
    assert _searches(again) == [] and again["executed"] == [got["executed"][-1]]


@pytest.mark.parametrize("graph", list(FAULT_GRAPHS))
def test_backend_api_timed_search_goes_on_with_a_workspace_that_can_be_had(rules, graph):
    # Benchmark mode: the allocator cannot give the largest workspace the
    # plans ask for; the search asks for half of it, times only the plans
    # that fit, and runs and caches one of them.
    with rules.DeviceMemory():
        dtype, args = _fault_operands(graph)
        (got, result), (again, again_result) = _calls_on_a_new_thread(
            rules, args, dict(benchmark=True, faults=[dict(call="workspace", nth=1)]), {})
    assert not isinstance(got, Exception), got
    for r in (result, again_result):
        torch.testing.assert_close(r.double(), _expected(args), **BACKEND_TOLERANCE[dtype])
    asked = _workspaces(got["log"])
    assert asked[0] > 0 and asked[1] == asked[0] // 2
    assert _cleared_after_failed_allocation(got["log"])
    assert got["executed"] and min(got["executed"]) >= 0
    assert _searches(again) == [] and again["executed"] == [got["executed"][-1]]


@pytest.mark.parametrize("graph", list(FAULT_GRAPHS))
def test_backend_api_timed_search_leaves_out_plans_beyond_the_available_workspace(rules, graph):
    # Benchmark mode: a plan whose workspace is larger than the largest
    # block the allocator could give is not timed, and the timing runs'
    # workspace is no larger than that block (4 KiB here, while these
    # graphs have plans asking for more).
    limit = 4096
    with rules.DeviceMemory():
        dtype, args = _fault_operands(graph)
        expected = _expected(args)
        ((free, _),) = _calls_on_a_new_thread(rules, args, dict(benchmark=True))
        ((got, result),) = _calls_on_a_new_thread(rules, args, dict(benchmark=True, available_workspace=limit))
    torch.testing.assert_close(result.double(), expected, **BACKEND_TOLERANCE[dtype])
    assert max(_workspaces(free["log"])) > limit
    assert _workspaces(got["log"]) and max(_workspaces(got["log"])) <= limit


@pytest.mark.parametrize("benchmark", [False, True], ids=["heuristics", "timed"])
def test_backend_api_reports_when_no_plan_runs_and_caches_nothing(rules, benchmark):
    # Every execution fails: the search's own error, and the next call
    # searches again.
    with rules.DeviceMemory():
        _, args = _fault_operands("plain")
        (error, _), (again, _) = _calls_on_a_new_thread(
            rules, args, dict(benchmark=benchmark, faults=[dict(call="execute")]), dict(benchmark=benchmark))
    search = "FIND" if benchmark else "GET"
    assert isinstance(error, RuntimeError)
    assert f"{search} was unable to find an engine to execute this computation" in str(error)
    assert _searches(again) and again["executed"][-1] >= 0


@pytest.mark.parametrize("benchmark", [False, True], ids=["heuristics", "timed"])
@pytest.mark.parametrize("graph", list(FAULT_GRAPHS))
def test_backend_api_raises_cudnns_error_when_the_heuristics_fail(rules, graph, benchmark):
    # cuDNN's own error, not the search's "unable to find an engine" (the
    # graphs allow no runtime fusion, whose engines could explain it), and
    # nothing cached: the next call searches and runs.
    with rules.DeviceMemory():
        dtype, args = _fault_operands(graph)
        (error, _), (again, result) = _calls_on_a_new_thread(
            rules, args, dict(benchmark=benchmark, faults=[dict(call="heuristics")]), dict(benchmark=benchmark))
    assert isinstance(error, RuntimeError) and "the interpreter's injected failure of the heuristics" in str(error)
    assert _searches(again) and again["executed"][-1] >= 0
    torch.testing.assert_close(result.double(), _expected(args), **BACKEND_TOLERANCE[dtype])


@pytest.mark.parametrize(
    "fault, raises",
    [(dict(call="workspace", nth=1), None),
     (dict(call="execute", nth=1), "cuDNN error: CUDNN_STATUS_EXECUTION_FAILED"),
     (dict(call="execute", nth=1, status=STATUS_NOT_SUPPORTED),
      "cuDNN error: CUDNN_STATUS_NOT_SUPPORTED. This error may appear if you passed in a non-contiguous input.")],
    ids=["out-of-memory", "execution-failed", "not-supported"],
)
@pytest.mark.parametrize("graph", list(FAULT_GRAPHS))
def test_backend_api_cached_plan_that_fails(rules, graph, fault, raises):
    # The cached plan's run: out of memory searches again (and caches what
    # that search finds); a cuDNN error is the caller's, and the plan that
    # failed leaves the cache: the next call searches again.
    with rules.DeviceMemory():
        dtype, args = _fault_operands(graph)
        expected = _expected(args)
        (first, _), (got, result), (again, again_result) = _calls_on_a_new_thread(
            rules, args, {}, dict(faults=[fault]), {})
    cached = first["executed"][-1]
    if raises is None:
        torch.testing.assert_close(result.double(), expected, **BACKEND_TOLERANCE[dtype])
        assert _cleared_after_failed_allocation(got["log"])
        assert _searches(got) == ["heuristics instant"] and got["executed"][-1] >= 0
        assert _searches(again) == [] and again["executed"] == [got["executed"][-1]]
    else:
        assert isinstance(got, RuntimeError) and raises in str(got)
        assert _searches(again) == ["heuristics instant"] and again["executed"] == [cached]
    torch.testing.assert_close(again_result.double(), expected, **BACKEND_TOLERANCE[dtype])


@pytest.mark.parametrize("search", [dict(), dict(heuristics=False), dict(benchmark=True)],
                         ids=["heuristics", "fallback", "timed"])
@pytest.mark.parametrize("graph", list(FAULT_GRAPHS))
def test_backend_api_leaves_out_runtime_compiled_engines(rules, graph, search):
    # The engine a clean search runs is declared one that compiles its
    # kernels at run time; the operator's graphs allow no runtime fusion, so
    # that engine is never built nor run (the interpreter refuses it), and
    # the next one computes the result.
    with rules.DeviceMemory():
        dtype, args = _fault_operands(graph)
        ((clean, _),) = _calls_on_a_new_thread(rules, args, search)
        chosen = clean["executed"][-1]
        ((got, result),) = _calls_on_a_new_thread(rules, args, dict(search, runtime_compiled_engines=[chosen]))
    assert not isinstance(got, Exception), got
    torch.testing.assert_close(result.double(), _expected(args), **BACKEND_TOLERANCE[dtype])
    assert chosen not in got["built"] + got["executed"] and got["executed"][-1] >= 0


_ERRATA_SCRIPT = textwrap.dedent("""
    import json
    import threading
    import torch
    import quorlin
    from tests.native import conv_rules
    from tests.native.gpu_descriptions import GPUS
    from tests.native.test_cudnn_convolution import _calls_on_a_new_thread, _fault_operands
    rules = conv_rules.load()
    runs = {}
    with rules.DeviceMemory():
        for graph in ("plain", "fused"):
            _, args = _fault_operands(graph)
            for benchmark in (False, True):
                ((got, result),) = _calls_on_a_new_thread(rules, args, dict(benchmark=benchmark))
                runs[f"{graph} {benchmark}"] = dict(executed=got["executed"], tags=got["executed_tags"],
                                                    built=got["built"], log=got["log"])
    print(json.dumps(runs))
""")


def test_errata_file_rules_out_exactly_its_plans(rules, tmp_path):
    # The file is read once per process: a fresh interpreter reads one that
    # blocks the engine the plain graph's clean heuristic search runs; that
    # graph then runs another engine, in both searches, and the fused graph
    # (another operation tag), which the rule does not name, runs as before.
    with rules.DeviceMemory():
        clean = {}
        for graph in FAULT_GRAPHS:
            _, args = _fault_operands(graph)
            ((got, _),) = _calls_on_a_new_thread(rules, args, {})
            clean[graph] = got["executed_tags"][0]
    plain_tag = clean["plain"]
    operation, engine = plain_tag.split("_eng")[0], int(plain_tag.split("_eng")[1].split("_")[0])
    assert not clean["fused"].startswith(f"{operation}_eng")
    path = tmp_path / "errata.json"
    path.write_text(json.dumps({"rules": [{"operation": operation, "engine": engine}]}))
    env = dict(os.environ, CUDNN_ERRATA_JSON_FILE=str(path),
               PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    run = subprocess.run([sys.executable, "-c", _ERRATA_SCRIPT], env=env, capture_output=True, text=True, cwd=ROOT)
    assert run.returncode == 0, run.stderr
    runs = json.loads(run.stdout.splitlines()[-1])
    for benchmark in (False, True):
        plain = runs[f"plain {benchmark}"]
        # never built into a plan that runs, nor timed
        assert plain["tags"] and all(f"_eng{engine}_" not in tag + "_" for tag in plain["tags"])
        assert plain["executed"][-1] != engine
    # the heuristics' next configuration takes the blocked one's place
    assert "fallback" not in runs["plain False"]["log"]
    assert runs["fused False"]["tags"][0] == clean["fused"]


# ---------------------------------------------------------------------------
# Engine search against described GPUs


def test_gpu_descriptions_load(rules, tmp_path):
    for path in GPUS.values():
        rules.load_gpu_description(path)
    description = json.loads(open(GPUS["a100"]).read())
    del description["maxGridSize"]
    broken = tmp_path / "broken.json"
    broken.write_text(json.dumps(description))
    with pytest.raises(RuntimeError, match="cuDNN refused the GPU description .*maxGridSize"):
        rules.load_gpu_description(str(broken))
    with pytest.raises(RuntimeError, match="cannot read the GPU description"):
        rules.load_gpu_description(str(tmp_path / "missing.json"))


SEARCH_DTYPES = (torch.float16, torch.bfloat16, torch.float32, torch.float64)
# (deterministic, allow_tf32): every filter the operator applies
SEARCH_FILTERS = [(False, True), (False, False), (True, True), (True, False)]
ACTIVATIONS = {"identity": ACT_IDENTITY, "relu": ACT_RELU, "sigmoid": ACT_SIGMOID, "tanh": ACT_TANH}


def _bound_tensors(n, dtype, channels_last, groups, step=1, spread=1):
    """The tensors the cuDNN path binds for an n-D convolution (a 1-D one as
    2-D of height 1), 3x3(x3) kernel, stride `step` and dilation `spread`
    along the kernel's extents, padding keeping the size at stride 1: x, y,
    w, z, b (b viewed as [1, C, 1, 1(, 1)], zero), and the lists."""
    spatial = {1: (1, 20), 2: (12, 12), 3: (6, 7, 8)}[n]
    kernel = {1: (1, 3), 2: (3, 3), 3: (3, 3, 3)}[n]
    stride = [step if k > 1 else 1 for k in kernel]
    dilation = [spread if k > 1 else 1 for k in kernel]
    padding = [d * (k // 2) for k, d in zip(kernel, dilation)]
    out = tuple((i + 2 * p - d * (k - 1) - 1) // s + 1
                for i, k, p, d, s in zip(spatial, kernel, padding, dilation, stride))
    # cuDNN takes no channels-last double: ATen suggests contiguous for it.
    fmt = torch.contiguous_format
    if channels_last and dtype != torch.float64:
        fmt = torch.channels_last if len(spatial) == 2 else torch.channels_last_3d
    x = torch.empty((4, 16) + spatial, dtype=dtype).contiguous(memory_format=fmt)
    w = torch.empty((32, 16 // groups) + kernel, dtype=dtype).contiguous(memory_format=fmt)
    y = torch.empty((4, 32) + out, dtype=dtype).contiguous(memory_format=fmt)
    z = torch.empty((4, 32) + out, dtype=dtype).contiguous(memory_format=fmt)
    b = torch.zeros(32, dtype=dtype).view(1, 32, *([1] * len(spatial)))
    return x, y, w, z, b, padding, stride, dilation


def _families(n):
    """Every graph family the operator builds for n-D convolutions, as
    (description, dtype, tensors and lists of _bound_tensors, groups, bias,
    act, alpha): dtypes, layouts, groups; plain, and with or without bias, each
    activation, alpha 1, 0.5 or no z.  Strided and dilated convolutions,
    which other kernels serve, run the plain graph and a few fused ones."""
    calls = [(False, "identity", 0.0)] + [
        (bias, act, alpha) for bias in (True, False) for act in ACTIVATIONS for alpha in (1.0, 0.5, 0.0)]
    few_calls = [(False, "identity", 0.0), (True, "relu", 1.0), (False, "tanh", 0.5), (True, "identity", 0.0)]
    for (step, spread), dtype, channels_last, groups in itertools.product(
            [(1, 1), (2, 1), (1, 2)], SEARCH_DTYPES, (False, True), (1, 2)):
        bound = _bound_tensors(n, dtype, channels_last, groups, step, spread)
        stride, dilation = bound[6], bound[7]
        for bias, act, alpha in calls if (step, spread) == (1, 1) else few_calls:
            yield (f"{dtype} {'channels-last' if channels_last else 'contiguous'} stride={stride} "
                   f"dilation={dilation} groups={groups} bias={bias} act={act} alpha={alpha}",
                   dtype, bound, groups, bias, act, alpha)


def _search_families(gpu, n, start=0, crash_at=(), limit=None):
    """Searches the families of _families(n) from index `start` on (up to
    `limit`) on `gpu` as the operator searches (heuristics in INSTANT or B
    mode, then the fallback list), under each filter.  Before each search it prints
    {"family": index, "name": ...}, after it {"done": index, "missing": [...]}:
    the filters no engine configuration survives for or, for the fused
    graph, none of the survivors finalizes into a plan (every fused family
    has precompiled engines: a family offered only configurations that
    never build would fail on the GPU).  A family in `crash_at` kills the
    process as a crash of cuDNN would (the test of the runner below)."""
    rules = conv_rules.load()
    families = itertools.islice(_families(n), limit)
    for index, (name, dtype, bound, groups, bias, act, alpha) in enumerate(families):
        if index < start:
            continue
        print(json.dumps({"family": index, "name": name}), flush=True)
        if index in crash_at:
            os.kill(os.getpid(), signal.SIGSEGV)
        x, y, w, z, b, padding, stride, dilation = bound
        route = rules.backend_route(dtype, alpha, ACTIVATIONS[act], bias)
        found = rules.engine_search(GPUS[gpu], x, y, w, z, b, alpha, padding, stride, dilation, groups,
                                    rules.pointwise_mode(ACTIVATIONS[act]), bias, route == "fused", SEARCH_FILTERS)
        missing = []
        for i, (deterministic, allow_tf32) in enumerate(SEARCH_FILTERS):
            kept = {mode: per_filter[i][0] for mode, (_, per_filter) in found.items()}
            plans = {mode: per_filter[i][1] for mode, (_, per_filter) in found.items()}
            what = f"{name} {route} deterministic={deterministic} allow_tf32={allow_tf32}"
            if not (kept["instant"] or kept["fallback"]) or not (kept["b"] or kept["fallback"]):
                missing.append(f"{what}: no engine {kept}")
            elif route == "fused" and (not (plans["instant"] or plans["fallback"])
                                       or not (plans["b"] or plans["fallback"])):
                missing.append(f"{what}: no configuration builds a plan {plans} (of {kept})")
        print(json.dumps({"done": index, "missing": missing}), flush=True)


def _search_in_children(gpu, n, crash_at=(), limit=None):
    """The families _search_families reports missing, searched in child
    processes: without a driver cuDNN can crash in a search (seen while
    finalizing runtime-compiled configurations, and in the heuristics of
    graphs no GPU has an engine for).  A crash counts the family being
    searched as having no engine, by name, and a new child goes on with the
    next family."""
    missing, start = [], 0
    while True:
        code = (f"from tests.native.test_cudnn_convolution import _search_families; "
                f"_search_families({gpu!r}, {n}, {start}, {tuple(crash_at)!r}, {limit!r})")
        result = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=dict(os.environ, PYTHONPATH=ROOT),
                                capture_output=True, text=True)
        current = None
        for line in result.stdout.splitlines():
            if not line.startswith("{"):
                continue
            report = json.loads(line)
            if "family" in report:
                current = report
            else:
                missing.extend(report["missing"])
                current = None
        if result.returncode == 0:
            return missing
        if current is None:
            raise AssertionError(f"the engine search failed outside a family (status {result.returncode}):\n"
                                 f"{result.stderr[-3000:]}")
        missing.append(f"{current['name']}: no engine, cuDNN's search crashed (status {result.returncode})")
        start = current["family"] + 1


@pytest.mark.parametrize("n", [1, 2, 3], ids=["1d", "2d", "3d"])
@pytest.mark.parametrize("gpu", list(GPUS))
def test_every_graph_family_finds_an_engine(rules, gpu, n):
    # A family without an engine fails with "GET was unable to find an engine"
    # on its first GPU run.
    missing = _search_in_children(gpu, n)
    assert not missing, "\n".join(missing)


def test_a_crash_in_the_engine_search_names_the_family_and_goes_on(rules):
    missing = _search_in_children("a100", 2, crash_at=(1,), limit=3)
    names = [name for name, *_ in itertools.islice(_families(2), 3)]
    assert missing == [f"{names[1]}: no engine, cuDNN's search crashed (status {-signal.SIGSEGV})"]


@pytest.mark.parametrize(
    "param, name, dim, expected",
    [([3], "stride", 2, [3, 3]), ([1, 2], "padding", 2, [1, 2]), ([2], "dilation", 3, [2, 2, 2])],
)
def test_expand_param(rules, param, name, dim, expected):
    assert rules.expand_param(param, name, dim) == expected


def test_expand_param_message(rules):
    message = ("expected stride to be a single integer value or a list of 2 values to match the convolution "
               "dimensions, but got stride=[1, 1, 1]")
    with pytest.raises(RuntimeError, match=message.replace("[", "\\[").replace("]", "\\]")):
        rules.expand_param([1, 1, 1], "stride", 2)


@pytest.mark.parametrize(
    "x, w, padding, stride, dilation",
    [((2, 4, 9, 9), (6, 4, 3, 3), [1, 0], [2, 1], [1, 2]), ((1, 2, 5, 6, 7), (3, 2, 2, 3, 1), [0, 1, 2], [1, 2, 3],
                                                            [2, 1, 1])],
)
def test_output_sizes_match_aten(rules, x, w, padding, stride, dilation):
    conv = {4: F.conv2d, 5: F.conv3d}[len(x)]
    expected = conv(torch.empty(x, device="meta"), torch.empty(w, device="meta"), None, stride, padding, dilation).shape
    assert tuple(rules.output_sizes(list(x), list(w), padding, stride, dilation)) == tuple(expected)


# ---------------------------------------------------------------------------
# Errata file

RULE = {"operation": "ConvFwd", "engine": 3}


@pytest.mark.parametrize(
    "document, problem",
    [
        ({"rules": [RULE]}, None),
        ({"rules": [dict(RULE, knob=["k2=1"], cudnn_version_start=8000, cudnn_version_end=99999)]}, None),
        ({"rules": []}, None),
        ([RULE], "expected an object with a \"rules\" list"),
        ({"version": 1}, "expected an object with a \"rules\" list"),
        ({"rules": RULE}, "\"rules\" is not a list"),
        ({"rules": [RULE, 3]}, "rule 1: not an object"),
        ({"rules": [{"engine": 3}]}, "rule 0: \"operation\" is not a string"),
        ({"rules": [dict(RULE, engine="3")]}, "rule 0: \"engine\" is not an integer"),
        ({"rules": [dict(RULE, cudnn_version_start=-1)]}, "rule 0: \"cudnn_version_start\" is not a non-negative integer"),
        ({"rules": [dict(RULE, cudnn_version_end="9")]}, "rule 0: \"cudnn_version_end\" is not a non-negative integer"),
        ({"rules": [dict(RULE, knob=["a", 1])]}, "rule 0: \"knob\" is not a list of strings"),
    ],
)
def test_errata_file_shape(rules, document, problem):
    assert rules.errata_problem(json.dumps(document)) == problem


@pytest.fixture
def errata_env(monkeypatch, tmp_path):
    def use(text):
        if text is None:
            monkeypatch.delenv("CUDNN_ERRATA_JSON_FILE", raising=False)
            return None
        path = tmp_path / "errata.json"
        if text is not False:
            path.write_text(text)
        monkeypatch.setenv("CUDNN_ERRATA_JSON_FILE", str(path))
        return str(path)

    return use


@pytest.mark.parametrize(
    "text, tag, loaded, blocked",
    [
        (None, "ConvFwd_eng3_k2=1", False, False),  # no file named
        (False, "ConvFwd_eng3_k2=1", False, False),  # named but missing
        (json.dumps({"rules": [RULE]}), "ConvFwd_eng3_k2=1", True, True),
        (json.dumps({"rules": [RULE]}), "ConvFwd_eng31_k2=1", True, False),
        (json.dumps({"rules": [dict(RULE, knob=["k2=1"])]}), "ConvFwd_eng3_k3=0", True, False),
    ],
    ids=["unset", "missing", "blocked", "other-engine", "other-knob"],
)
def test_errata_loading(rules, errata_env, text, tag, loaded, blocked):
    errata_env(text)
    assert rules.load_errata(tag) == (loaded, [], blocked)


@pytest.mark.parametrize(
    "text, problem",
    [("{\"rules\": [", "parse error"), ("{\"rules\": {}}", "\"rules\" is not a list"),
     (json.dumps({"rules": [{"operation": 1, "engine": 3}]}), "\"operation\" is not a string")],
    ids=["not-json", "rules-object", "operation-number"],
)
def test_malformed_errata_file_warns_and_blocks_nothing(rules, errata_env, text, problem):
    path = errata_env(text)
    loaded, warnings, blocked = rules.load_errata("ConvFwd_eng3")
    assert (loaded, blocked, len(warnings)) == (False, False, 1)
    assert warnings[0].startswith(f"Ignoring the cuDNN errata file {path} given by CUDNN_ERRATA_JSON_FILE: ")
    assert problem in warnings[0]


# ---------------------------------------------------------------------------
# GPU: every cuDNN route against ATen's unfused sequence


def _poison_allocator():
    """Leaves NaN-filled blocks in the caching allocator, so that a read of
    uninitialised memory shows up as NaN."""
    for numel in (1 << 12, 1 << 18, 1 << 22, 1 << 24):
        torch.empty(numel, device="cuda").fill_(float("nan"))
    torch.cuda.synchronize()


def _gpu_cases():
    return [
        ("plain", dict()),
        ("bias-relu", dict(b=True, act="relu")),
        ("z-alpha-sigmoid", dict(b=True, z=True, alpha=0.5, act="sigmoid")),
        ("z-tanh-no-bias", dict(z=True, act="tanh")),
        ("bias-identity", dict(b=True, act="identity")),
        ("alpha-zero-nan-z", dict(b=True, z="nan", alpha=0.0, act="relu")),
        ("z-broadcast", dict(z="broadcast", alpha=2.0)),
        ("cpu-scalar-z", dict(b=True, z="cpu-scalar", alpha=0.5, act="relu")),
        ("cuda-scalar-z", dict(z="cuda-scalar", act="sigmoid")),
        # lower-rank z, broadcast from the right ([C, 1] and [L] for a 1-D convolution)
        ("z-channels-column", dict(z="channels-column", alpha=1.5, act="tanh")),
        ("z-last-dim", dict(b=True, z="last-dim")),
    ]


def _check_gpu_routes(benchmark):
    """Every case of _gpu_cases in fp16/fp32/fp64, contiguous and channels-last,
    2-D, 1-D and 3-D, against the float32 ATen reference.  Runs in this
    process (backend API) or in a child with TORCH_CUDNN_V8_API_DISABLED=1
    (legacy API)."""
    torch.backends.cudnn.benchmark = benchmark
    torch.backends.cudnn.allow_tf32 = False
    torch.backends.cuda.matmul.allow_tf32 = False
    gen = torch.Generator(device="cuda").manual_seed(0)
    shapes = [((4, 16, 12, 12), (32, 16, 3, 3), torch.channels_last),
              ((4, 16, 20), (32, 16, 3), None),
              ((2, 8, 6, 7, 8), (16, 8, 3, 3, 3), torch.channels_last_3d)]
    # float64: cuDNN has no fused double engine (plain convolution + ATen)
    for dtype in (torch.float16, torch.float32, torch.float64):
        for x_shape, w_shape, channels_last in shapes:
            for layout in (torch.contiguous_format, channels_last):
                if layout is None:
                    continue
                for name, case in _gpu_cases():
                    _poison_allocator()
                    x = torch.randn(x_shape, device="cuda", dtype=dtype, generator=gen).to(memory_format=layout)
                    w = (0.1 * torch.randn(w_shape, device="cuda", dtype=dtype, generator=gen)).to(
                        memory_format=layout)
                    n = len(w_shape) - 2
                    out_shape = (x_shape[0], w_shape[0], *[s - k + 3 for s, k in zip(x_shape[2:], w_shape[2:])])
                    b = torch.randn(w_shape[0], device="cuda", dtype=dtype, generator=gen) if case.get("b") else None
                    z = None
                    if case.get("z") is True:
                        z = torch.randn(out_shape, device="cuda", dtype=dtype, generator=gen)
                    elif case.get("z") == "nan":
                        z = torch.full(out_shape, float("nan"), device="cuda", dtype=dtype)
                    elif case.get("z") == "broadcast":
                        z = torch.randn((1, w_shape[0]) + (1,) * n, device="cuda", dtype=dtype, generator=gen)
                    elif case.get("z") == "cpu-scalar":
                        z = torch.tensor(0.75, dtype=dtype)
                    elif case.get("z") == "cuda-scalar":
                        z = torch.tensor(-0.5, dtype=dtype, device="cuda")
                    elif case.get("z") == "channels-column":
                        z = torch.randn((w_shape[0],) + (1,) * n, device="cuda", dtype=dtype, generator=gen)
                    elif case.get("z") == "last-dim":
                        z = torch.randn(out_shape[-1], device="cuda", dtype=dtype, generator=gen)
                    args = dict(x=x, w=w, b=b, z=z, alpha=case.get("alpha"), padding=[1] * n, act=case.get("act"))
                    expected = reference(**{k: (v.float() if isinstance(v, torch.Tensor) else v)
                                            for k, v in args.items()})
                    for _ in range(2):  # the second call runs the cached algorithm or plan
                        got = conv_op(**args)
                    tol = dict(atol=3e-2, rtol=2e-2) if dtype == torch.float16 else dict(atol=1e-4, rtol=1e-4)
                    label = f"{name} {dtype} {tuple(x_shape)} {layout}"
                    assert got.dtype == dtype and got.shape == expected.shape, label
                    assert not got.isnan().any(), label
                    torch.testing.assert_close(got.float(), expected, **tol, msg=lambda m: f"{label}: {m}")
                    if n == 2 and layout == torch.channels_last and dtype != torch.float64:
                        assert got.is_contiguous(memory_format=torch.channels_last), label


def _run_legacy(code):
    env = dict(os.environ, TORCH_CUDNN_V8_API_DISABLED="1", PYTHONPATH=ROOT)
    result = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


@requires_cuda
@pytest.mark.parametrize("benchmark", [False, True], ids=["heuristics", "benchmark"])
def test_gpu_backend_api_routes(cudnn_flags, benchmark):
    _check_gpu_routes(benchmark)


@requires_cuda
@pytest.mark.parametrize("benchmark", [False, True], ids=["heuristics", "benchmark"])
def test_gpu_legacy_api_routes(benchmark):
    _run_legacy(f"from tests.native.test_cudnn_convolution import _check_gpu_routes; _check_gpu_routes({benchmark})")


def _check_deterministic():
    """With cudnn.deterministic (the legacy API then runs only its default
    algorithm, the backend API only deterministic engines) a plain and a
    fused convolution match the reference and repeat bit for bit."""
    torch.backends.cudnn.deterministic = True
    torch.backends.cudnn.benchmark = False
    torch.backends.cudnn.allow_tf32 = False
    gen = torch.Generator(device="cuda").manual_seed(0)
    x = torch.randn(4, 16, 12, 12, device="cuda", generator=gen)
    w = 0.1 * torch.randn(32, 16, 3, 3, device="cuda", generator=gen)
    b = torch.randn(32, device="cuda", generator=gen)
    z = torch.randn(4, 32, 12, 12, device="cuda", generator=gen)
    for args in (dict(padding=[1, 1]), dict(b=b, z=z, alpha=0.5, padding=[1, 1], act="relu")):
        expected = reference(x, w, **args)
        first = conv_op(x, w, **args)
        torch.testing.assert_close(first, expected, atol=1e-4, rtol=1e-4)
        assert torch.equal(conv_op(x, w, **args), first)


@requires_cuda
@pytest.mark.parametrize("api", ["backend", "legacy"])
def test_gpu_deterministic_routes(cudnn_flags, api):
    if api == "backend":
        _check_deterministic()
    else:
        _run_legacy("from tests.native.test_cudnn_convolution import _check_deterministic; _check_deterministic()")


def _check_batch_split():
    # 2**31 + 2**25 half elements: the legacy path splits the batch.
    x = torch.randn(65, 8, 2048, 2048, device="cuda", dtype=torch.half)
    w = 0.1 * torch.randn(8, 8, 1, 1, device="cuda", dtype=torch.half)
    b = torch.randn(8, device="cuda", dtype=torch.half)
    for bias, act in ((None, None), (b, "relu")):  # the plain fallback and the fused entry point
        out = conv_op(x, w, b=bias, act=act)
        for i in (0, 33, 64):
            expected = reference(x[i:i + 1].float(), w.float(), None if bias is None else bias.float(), act=act)
            torch.testing.assert_close(out[i:i + 1].float(), expected, atol=2e-2, rtol=2e-2)
        del out


@requires_cuda
def test_gpu_legacy_batch_split():
    if torch.cuda.get_device_properties(0).total_memory < 24 * 2**30:
        pytest.skip("needs 24 GiB of device memory")
    _run_legacy("from tests.native.test_cudnn_convolution import _check_batch_split; _check_batch_split()")


@requires_cuda
def test_gpu_operands_on_another_device_are_refused():
    x, w = torch.randn(1, 4, 8, 8, device="cuda"), torch.randn(6, 4, 3, 3, device="cuda")
    refused = "quorlin_cuda::cudnn_convolution_bias_add_act: expected all tensors on one device, got x on cuda:0 and"
    with pytest.raises(RuntimeError, match=f"{refused} z on cpu"):
        conv_op(x, w, z=torch.randn(1, 6, 6, 6))
    with pytest.raises(RuntimeError, match=f"{refused} bias on cpu"):
        conv_op(x, w, b=torch.randn(6))


@requires_cuda
def test_gpu_empty_batch():
    x, w = torch.randn(0, 4, 8, 8, device="cuda"), torch.randn(6, 4, 3, 3, device="cuda")
    out = conv_op(x, w, b=torch.randn(6, device="cuda"), z=torch.randn(0, 6, 6, 6, device="cuda"), act="relu")
    assert out.shape == (0, 6, 6, 6)


@requires_cuda
def test_gpu_bias_shape_is_checked():
    x, w = torch.randn(1, 4, 8, 8, device="cuda"), torch.randn(6, 4, 3, 3, device="cuda")
    with pytest.raises(RuntimeError, match="bias should have shape \\[6\\]"):
        conv_op(x, w, b=torch.randn(5, device="cuda"))


@requires_cuda
def test_gpu_timed_search_is_refused_while_capturing(cudnn_flags):
    torch.backends.cudnn.benchmark = True
    x = torch.randn(3, 8, 13, 11, device="cuda", dtype=torch.half)
    w = torch.randn(8, 8, 3, 3, device="cuda", dtype=torch.half)
    b = torch.randn(8, device="cuda", dtype=torch.half)
    conv_op(x[:1], w, b=b)  # cuDNN's handle exists before the capture
    torch.cuda.synchronize()
    graph = torch.cuda.CUDAGraph()
    with pytest.raises(RuntimeError, match="Capturing"):
        with torch.cuda.graph(graph):
            conv_op(x, w, b=b, act="relu")
    # Searched outside the capture, the cached plan is then captured and replayed.
    expected = conv_op(x, w, b=b, act="relu")
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        out = conv_op(x, w, b=b, act="relu")
    graph.replay()
    torch.cuda.synchronize()
    torch.testing.assert_close(out, expected)


@requires_cuda
def test_gpu_captured_plan_outlives_the_capturing_thread(cudnn_flags):
    # Plans are cached per thread and released when the thread ends, and
    # cuDNN frees a runtime-compiled plan's kernels with the plan: a CUDA
    # graph captured on that thread must keep the plan alive for its replays.
    torch.backends.cudnn.benchmark = False
    gen = torch.Generator(device="cuda").manual_seed(0)

    def t(*shape, scale=1.0):
        value = scale * torch.randn(shape, device="cuda", dtype=torch.half, generator=gen)
        return value.to(memory_format=torch.channels_last) if len(shape) == 4 else value

    x, w, b, z = t(4, 16, 12, 12), t(32, 16, 3, 3, scale=0.1), t(32), t(4, 32, 12, 12)
    args = dict(b=b, z=z, alpha=0.5, padding=[1, 1], act="relu")
    expected = reference(**{"x": x.float(), "w": w.float(), **{k: (v.float() if isinstance(v, torch.Tensor) else v)
                                                               for k, v in args.items()}})
    graph, result, errors = torch.cuda.CUDAGraph(), {}, []

    def capture():
        try:
            conv_op(x, w, **args)  # searches and caches the plan on this thread
            torch.cuda.synchronize()
            with torch.cuda.graph(graph):
                result["out"] = conv_op(x, w, **args)
        except Exception as error:  # noqa: BLE001  (re-raised on the main thread)
            errors.append(error)

    worker = threading.Thread(target=capture)
    worker.start()
    worker.join()
    assert not errors, errors
    result["out"].fill_(float("nan"))
    graph.replay()
    torch.cuda.synchronize()
    torch.testing.assert_close(result["out"].float(), expected, atol=3e-2, rtol=2e-2)


# ---------------------------------------------------------------------------
# More than one device: the backend interpreter models devices 0 and 1;
# tensors made within `memory.on(1)` are device 1's memory, and a plan reads
# only the current device's memory.


@pytest.mark.parametrize("row", ["2d-half-cl-bias-z-relu", "2d-float-groups-bias-relu", "2d-half-plain"])
def test_backend_api_runs_on_the_device_of_its_tensors(rules, row):
    # The same problem on device 0, again on device 0 (its cached plan), then
    # on device 1: a plan of its own, searched, built and run there.
    _, dtype, x_shape, w_shape, channels_last, case = next(r for r in BACKEND_CALLS if r[0] == row)
    with rules.DeviceMemory() as memory:
        runs = {}
        for device in (0, 1):
            with memory.on(device):
                runs[device] = _backend_operands(dtype, x_shape, w_shape, channels_last, case,
                                                 torch.Generator().manual_seed(device))
        expected = {device: _expected(args) for device, args in runs.items()}

        def run_all():
            return [(device, _cudnn_path(rules, **runs[device], front=True, gpu=GPUS["a100"]))
                    for device in (0, 0, 1, 1)]

        results = [(device, got, got["result"].clone()) for device, got in _on_a_new_thread(run_all)]
    for device, got, result in results:
        torch.testing.assert_close(result.double(), expected[device], **BACKEND_TOLERANCE[dtype])
        assert got["log"][0] == f"device cuda:{device}" and got["current_device"] == 0
    assert [bool(_searches(got)) for _, got, _ in results] == [True, False, True, False]


@pytest.mark.parametrize("moved, name", [("w", "weight"), ("z", "z")])
def test_backend_api_refuses_operands_on_two_devices(rules, moved, name):
    _, dtype, x_shape, w_shape, channels_last, case = next(r for r in BACKEND_CALLS if r[0] == "2d-half-cl-bias-z-relu")
    with rules.DeviceMemory() as memory:
        args = _backend_operands(dtype, x_shape, w_shape, channels_last, case, torch.Generator().manual_seed(0))
        with memory.on(1):
            args[moved] = args[moved].clone()
        message = ("quorlin_cuda::cudnn_convolution_bias_add_act: expected all tensors on one device, got x on "
                   f"cuda:0 and {name} on cuda:1")
        with pytest.raises(RuntimeError, match=re.escape(message)):
            _on_a_new_thread(lambda: _cudnn_path(rules, **args, gpu=GPUS["a100"]))


@pytest.mark.parametrize("row, benchmark", [("2d-half-cl-bias-z-relu", True), ("2d-half-plain", True),
                                            ("2d-half-cl-misaligned-z", False)],
                         ids=["fused-timed", "single-timed", "fused-misaligned-z"])
def test_backend_api_searches_and_copies_on_the_device_of_its_tensors(rules, row, benchmark):
    # On device 1, the timed search's runs and the aligned copy of a
    # misaligned z are device 1's too: the plans read only its memory.
    _, dtype, x_shape, w_shape, channels_last, case = next(r for r in BACKEND_CALLS if r[0] == row)
    with rules.DeviceMemory() as memory:
        with memory.on(1):
            args = _backend_operands(dtype, x_shape, w_shape, channels_last, case, torch.Generator().manual_seed(3))
        expected = _expected(args)
        got = _on_a_new_thread(lambda: _cudnn_path(rules, **args, front=True, gpu=GPUS["a100"],
                                                   benchmark=benchmark))
        result = got["result"].clone()
    torch.testing.assert_close(result.double(), expected, **BACKEND_TOLERANCE[dtype])
    assert got["log"][0] == "device cuda:1" and got["current_device"] == 0
    assert any(entry.startswith("time ") for entry in got["log"]) == benchmark


def test_backend_api_single_graph_refuses_operands_on_two_devices(rules):
    _, dtype, x_shape, w_shape, channels_last, case = next(r for r in BACKEND_CALLS if r[0] == "2d-half-plain")
    with rules.DeviceMemory() as memory:
        args = _backend_operands(dtype, x_shape, w_shape, channels_last, case, torch.Generator().manual_seed(0))
        with memory.on(1):
            args["w"] = args["w"].clone()
        message = ("quorlin_cuda::cudnn_convolution_bias_add_act: expected all tensors on one device, got x on "
                   "cuda:0 and weight on cuda:1")
        with pytest.raises(RuntimeError, match=re.escape(message)):
            _on_a_new_thread(lambda: _cudnn_path(rules, **args, gpu=GPUS["a100"]))
