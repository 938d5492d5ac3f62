"""quorlin_cuda::group_norm_act and the group-norm host wrappers.

On CPU: the schema, the ATen fallback against F.group_norm + activation,
errors, meta/fake results and tracing.  On a GPU (requires_cuda): the own
NHWC kernels against ATen, forward and backward.  The kernels themselves
also run on the CPU in test_group_norm_emulated.py.
"""

import pytest
import torch
import torch.nn.functional as F
from torch._subclasses.fake_tensor import FakeTensorMode

import quorlin  # noqa: F401  (registers torch.ops.quorlin_cuda)
from tests.conftest import requires_cuda
from tests.native import gn_entry_points

OP = torch.ops.quorlin_cuda.group_norm_act
CL = torch.channels_last
ACTS = {None: lambda t: t, "relu": torch.relu, "silu": F.silu, "gelu": F.gelu}  # gelu: the erf form
ACT_CODES = {None: 0, "relu": 1, "silu": 2, "gelu": 3}


def _reference(x, G, weight, bias, eps, act):
    return ACTS[act](F.group_norm(x, G, weight, bias, eps))


def _make(shape, dtype=torch.float32, device="cpu", memory_format=torch.contiguous_format, affine=(True, True),
          seed=0):
    g = torch.Generator().manual_seed(seed)
    x = (torch.randn(shape, generator=g) * 2 + 0.5).to(dtype).to(device).contiguous(memory_format=memory_format)
    C = shape[1]
    weight = (1 + 0.3 * torch.randn(C, generator=g)).to(dtype).to(device) if affine[0] else None
    bias = (0.2 * torch.randn(C, generator=g)).to(dtype).to(device) if affine[1] else None
    return x, weight, bias


def test_schema():
    expected = torch._C.parse_schema(
        "quorlin_cuda::group_norm_act(Tensor input, int num_groups, Tensor? weight=None, Tensor? bias=None, "
        "float eps=1e-05, bool cudnn_enabled=True, str? act_fn=None) -> Tensor")
    assert OP.default._schema == expected


# ---- ATen fallback (every CPU and meta call) ------------------------------------------

FALLBACK_CASES = [
    # shape, memory format, G, (weight, bias), act
    ((2, 8, 4, 4), CL, 2, (True, True), "silu"),
    ((2, 8, 4, 4), torch.contiguous_format, 4, (True, True), "gelu"),
    ((2, 8, 4, 4), CL, 2, (True, False), "relu"),
    ((2, 8, 4, 4), CL, 8, (False, False), None),
    ((3, 6, 5), torch.contiguous_format, 3, (True, True), "gelu"),
    ((2, 8, 2, 3, 4), torch.channels_last_3d, 2, (True, True), "silu"),
    ((4, 6), torch.contiguous_format, 2, (True, True), "relu"),
    ((0, 8, 4, 4), CL, 2, (True, True), "silu"),
]
FALLBACK_IDS = [f"{'x'.join(map(str, c[0]))}-{str(c[1]).split('.')[-1]}-{c[4]}" for c in FALLBACK_CASES]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.bfloat16])
@pytest.mark.parametrize("shape, memory_format, G, affine, act", FALLBACK_CASES, ids=FALLBACK_IDS)
def test_fallback_matches_aten(shape, memory_format, G, affine, act, dtype):
    x, weight, bias = _make(shape, dtype, memory_format=memory_format, affine=affine)
    out = OP(x, G, weight, bias, 1e-5, True, act)
    expected = _reference(x, G, weight, bias, 1e-5, act)
    assert out.dtype == dtype and out.shape == x.shape
    assert out.numel() == 0 or out.is_contiguous(memory_format=memory_format)  # the input's format
    torch.testing.assert_close(out, expected)


def test_relu_propagates_nan():
    x, weight, bias = _make((1, 4, 2, 2), memory_format=CL)
    x[0, 0, 0, 0] = float("nan")
    out = OP(x, 2, weight, bias, 1e-5, True, "relu")
    assert out[0, :2].isnan().all() and not out[0, 2:].isnan().any()


def test_cudnn_flag_has_no_effect():
    x, weight, bias = _make((2, 8, 4, 4), memory_format=CL)
    assert torch.equal(OP(x, 4, weight, bias, 1e-5, False, "silu"), OP(x, 4, weight, bias, 1e-5, True, "silu"))


@pytest.mark.parametrize(
    "G, act, message",
    [
        # the operator's own message as it stands; ATen's behind its name
        (2, "tanh", "Unsupported activation function: tanh$"),
        (2, "", "Unsupported activation function: $"),
        (0, None, "quorlin_cuda::group_norm_act: Expected num groups to be greater than 0, got 0"),
        (3, "silu", "quorlin_cuda::group_norm_act: Expected number of channels in input to be divisible by num_groups"),
    ],
)
def test_errors(G, act, message):
    x, weight, bias = _make((2, 8, 4, 4), memory_format=CL)
    with pytest.raises(RuntimeError, match=f"^{message}"):
        OP(x, G, weight, bias, 1e-5, True, act)


@pytest.mark.parametrize(
    "devices, names",
    [
        (("cpu", "meta", "cpu"), "input on cpu and weight on meta"),
        (("cpu", None, "meta"), "input on cpu and bias on meta"),
        (("meta", "meta", "cpu"), "input on meta and bias on cpu"),
    ],
)
def test_mixed_devices_are_refused_with_the_operators_message(devices, names):
    # ATen refused these with its own words ("Tensor on device meta is not on
    # the expected device cpu!"), or a meta input returned a result for CPU
    # parameters.
    x, weight, bias = _make((2, 8, 4, 4))
    weight = None if devices[1] is None else weight.to(devices[1])
    with pytest.raises(RuntimeError, match=f"^quorlin_cuda::group_norm_act: expected all tensors on one device, got "
                                           f"{names}$"):
        OP(x.to(devices[0]), 2, weight, bias.to(devices[2]), 1e-5, True, "relu")


@pytest.mark.parametrize("where", ["cpu", "meta", "fake-cuda"])
@pytest.mark.parametrize(
    "shape, G",
    [((2, 6, 3, 3), 4), ((2, 6, 3, 3), 0), ((6,), 2)],
    ids=["groups do not divide", "no groups", "1-D input (IndexError)"],
)
def test_atens_refusals_name_the_operator(shape, G, where):
    # Exactly ATen's refusal (type and text) behind the operator's name.
    def error_of(fn):
        def call(device):
            fn(torch.zeros(shape, device=device), G, None, None, 1e-5)

        try:
            if where == "fake-cuda":
                with FakeTensorMode():
                    call("cuda")
            else:
                call(where)
        except Exception as error:  # noqa: BLE001  (any type: the test compares them)
            return error
        raise AssertionError("the call did not fail")

    got, expected = error_of(lambda *args: OP(*args, True, "silu")), error_of(torch.group_norm)
    assert type(got) is type(expected)
    assert str(got) == f"quorlin_cuda::group_norm_act: {expected}"


@pytest.mark.parametrize("shape, memory_format, G, affine, act", FALLBACK_CASES, ids=FALLBACK_IDS)
def test_meta_result_matches_cpu(shape, memory_format, G, affine, act):
    x, weight, bias = _make(shape, memory_format=memory_format, affine=affine)
    real = OP(x, G, weight, bias, 1e-5, True, act)
    meta = OP(x.to("meta"), G, None if weight is None else weight.to("meta"),
              None if bias is None else bias.to("meta"), 1e-5, True, act)
    assert (meta.device.type, meta.shape, meta.stride(), meta.dtype) == ("meta", real.shape, real.stride(),
                                                                         real.dtype)


@pytest.mark.parametrize(
    "memory_format, affine",
    [(CL, (True, True)), (CL, (False, True)), (torch.contiguous_format, (True, True))],
)
def test_fake_cuda_result_has_the_input_format(memory_format, affine):
    # The layout every CUDA path gives (own kernels and ATen fallback alike).
    with FakeTensorMode():
        x, weight, bias = _make((2, 64, 8, 8), device="cuda", dtype=torch.float16, memory_format=memory_format,
                                affine=affine)
        out = OP(x, 32, weight, bias, 1e-5, True, "silu")
    assert out.device.type == "cuda" and out.dtype == torch.float16
    assert out.is_contiguous(memory_format=memory_format)


@pytest.mark.parametrize("memory_format", [CL, torch.contiguous_format])
def test_opcheck(memory_format):
    x, weight, bias = _make((2, 8, 4, 4), memory_format=memory_format)
    torch.library.opcheck(OP.default, (x, 4, weight, bias, 1e-5, True, "gelu"))


def test_traces_under_torch_compile():
    x, weight, bias = _make((2, 8, 4, 4), memory_format=CL)

    def fn(t):
        return OP(t, 2, weight, bias, 1e-5, True, "silu") * 2

    compiled = torch.compile(fn, fullgraph=True)
    torch.testing.assert_close(compiled(x), fn(x))


# ---- host wrappers ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def entry_points():
    return gn_entry_points.load()


@pytest.mark.parametrize(
    "cuda, message",
    [
        (set(), "X must be a CUDA tensor"),
        ({"X"}, "weight must be a CUDA tensor"),
        ({"X", "weight"}, "bias must be a CUDA tensor"),
    ],
)
def test_forward_wrapper_requires_cuda_tensors(entry_points, cuda, message):
    if cuda and not torch.cuda.is_available():
        pytest.skip("needs a CUDA device")
    x, weight, bias = _make((2, 8, 4, 4), memory_format=CL)
    t = {name: (v.cuda() if name in cuda else v) for name, v in {"X": x, "weight": weight, "bias": bias}.items()}
    with pytest.raises(RuntimeError, match=message):
        entry_points.gn_nhwc_fwd(t["X"], t["weight"], t["bias"], 4, 1e-5, 0)


def test_backward_wrapper_checks_devices_in_order(entry_points):
    x, weight, bias = _make((2, 8, 4, 4), memory_format=CL)
    stats = torch.zeros(2, 4)
    with pytest.raises(RuntimeError, match="dy must be a CUDA tensor"):
        entry_points.gn_nhwc_bwd(x, x, weight, bias, stats, stats, 4, 0)


# ---- GPU: the own kernels ------------------------------------------------------------------

GPU_SHAPES = [
    # N, C, H, W, G
    (2, 64, 32, 32, 32),  # 2 channels per group, vectorised
    (2, 320, 16, 16, 32),  # 10 per group, vec 2
    (1, 96, 7, 13, 8),  # odd sizes, scalar instance
    (3, 12, 5, 1, 4),  # W=1, 3 per group
    (1, 1024, 8, 8, 2),  # 512 per group, 2 blocks per row
    (2, 640, 8, 8, 32),
]
# float64 against the same float32 references as float32.
GPU_TOLERANCE = {torch.float64: 2e-5, torch.float32: 2e-5, torch.float16: 4e-3, torch.bfloat16: 3e-2}


def _assert_close_to(out, ref, dtype):
    err = (out.float() - ref).abs().max().item()
    assert err <= GPU_TOLERANCE[dtype] * (1 + ref.abs().max().item()), err


@requires_cuda
@pytest.mark.parametrize("act", list(ACTS))
@pytest.mark.parametrize("dtype", list(GPU_TOLERANCE))
@pytest.mark.parametrize("shape", GPU_SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_gpu_forward_matches_aten(shape, dtype, act):
    N, C, H, W, G = shape
    x, weight, bias = _make((N, C, H, W), dtype, "cuda", CL)
    out = OP(x, G, weight, bias, 1e-5, True, act)
    assert out.dtype == dtype and out.is_contiguous(memory_format=CL)
    ref = _reference(x.float(), G, weight.float(), bias.float(), 1e-5, act)
    _assert_close_to(out, ref, dtype)


def _misaligned(t):
    """The same values one element off the storage's alignment (same strides)."""
    storage = torch.empty(t.numel() + 1, dtype=t.dtype, device=t.device)
    if t.dim() == 4:
        view = storage[1:].view(t.shape[0], t.shape[2], t.shape[3], t.shape[1]).permute(0, 3, 1, 2)
    else:
        view = storage[1:]
    view.copy_(t)
    return view


@requires_cuda
@pytest.mark.parametrize("dtype", list(GPU_TOLERANCE))
@pytest.mark.parametrize("shape", [(2, 64, 32, 32, 32), (2, 640, 8, 8, 32)], ids=lambda s: "x".join(map(str, s)))
def test_gpu_vectorised_and_scalar_instances_agree_bitwise(shape, dtype):
    N, C, H, W, G = shape
    x, weight, bias = _make((N, C, H, W), dtype, "cuda", CL)
    aligned = OP(x, G, weight, bias, 1e-5, True, "silu")
    # A misaligned input, or misaligned parameters, take the scalar instance.
    assert torch.equal(OP(_misaligned(x), G, weight, bias, 1e-5, True, "silu"), aligned)
    assert torch.equal(OP(x, G, _misaligned(weight), _misaligned(bias), 1e-5, True, "silu"), aligned)


@requires_cuda
def test_gpu_gelu_is_the_erf_form_on_both_paths():
    x, weight, bias = _make((2, 64, 8, 8), torch.float32, "cuda", CL)
    own = OP(x, 32, weight, bias, 1e-5, True, "gelu")
    fallback = OP(x.contiguous(), 32, weight, bias, 1e-5, True, "gelu")  # NCHW: ATen
    torch.testing.assert_close(own, fallback, rtol=2e-5, atol=2e-5)


@requires_cuda
@pytest.mark.parametrize(
    "change, error",
    [
        (lambda x, w, b: (x, w.cpu(), b), "weight must be a CUDA tensor"),
        (lambda x, w, b: (x, w, b.cpu()), "bias must be a CUDA tensor"),
        (lambda x, w, b: (x, w.float(), b.float()), "expected weight to have X's dtype Half, got Float"),
        # ATen's error, as on the CPU and the meta device
        (lambda x, w, b: (x, w.view(-1, 1), b), "Expected weight to be a vector of size equal to the number of"),
    ],
)
def test_gpu_own_path_errors(change, error):
    x, weight, bias = change(*_make((2, 64, 8, 8), torch.float16, "cuda", CL))
    with pytest.raises(RuntimeError, match=error):
        OP(x, 32, weight, bias, 1e-5, True, "silu")


@requires_cuda
def test_gpu_unsupported_activation_fails_before_any_kernel():
    x, weight, bias = _make((2, 64, 8, 8), torch.float16, "cuda", CL)
    with pytest.raises(RuntimeError, match="Unsupported activation function: tanh"):
        OP(x, 32, weight, bias, 1e-5, True, "tanh")


@requires_cuda
@pytest.mark.parametrize(
    "shape, G, eps, dtype",
    [
        ((1, 2048, 4, 4), 2, 1e-5, torch.float32),  # 1024 channels per group
        ((1, 64, 4, 4), 32, 1e-11, torch.float16),  # 1/sqrt(eps) beyond float16
        ((1, 4, 70000, 1), 2, 1e-5, torch.float32),  # H beyond the grid limit
    ],
)
def test_gpu_guard_routes_unsupported_inputs_to_aten(shape, G, eps, dtype):
    x, weight, bias = _make(shape, dtype, "cuda", CL)
    out = OP(x, G, weight, bias, eps, True, "silu")
    assert out.is_contiguous(memory_format=CL)
    ref = _reference(x.float(), G, weight.float(), bias.float(), eps, "silu")
    _assert_close_to(out, ref, dtype)


@requires_cuda
@pytest.mark.parametrize("G, message", [(0, "Expected num groups to be greater than 0"),
                                         (3, "Expected number of channels in input to be divisible by num_groups")])
def test_gpu_invalid_groups_give_atens_error(G, message):
    x, weight, bias = _make((2, 64, 4, 4), torch.float32, "cuda", CL)
    with pytest.raises(RuntimeError, match=message):
        OP(x, G, weight, bias, 1e-5, True, None)


@requires_cuda
def test_gpu_graph_capture_replays_the_kernels():
    x, weight, bias = _make((2, 64, 16, 16), torch.float16, "cuda", CL)
    eager = OP(x, 32, weight, bias, 1e-5, True, "silu")
    stream = torch.cuda.Stream()
    with torch.cuda.stream(stream):
        OP(x, 32, weight, bias, 1e-5, True, "silu")  # warm the allocator on the capture stream
    torch.cuda.current_stream().wait_stream(stream)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        captured = OP(x, 32, weight, bias, 1e-5, True, "silu")
    graph.replay()
    torch.cuda.synchronize()
    assert torch.equal(captured, eager)


@requires_cuda
@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_gpu_forward_wrapper_statistics(entry_points, dtype):
    N, C, H, W, G = 2, 64, 8, 8, 32
    x, weight, bias = _make((N, C, H, W), dtype, "cuda", CL)
    y, means, rstds = entry_points.gn_nhwc_fwd(x, weight, bias, G, 1e-5, 4)
    grouped = x.float().reshape(N, G, -1)
    assert means.shape == (N, G) and means.dtype == dtype and rstds.dtype == dtype
    tol = {"rtol": 1e-5, "atol": 1e-5} if dtype == torch.float32 else {}
    torch.testing.assert_close(means, grouped.mean(-1).to(dtype), **tol)
    torch.testing.assert_close(rstds, (grouped.var(-1, unbiased=False) + 1e-5).rsqrt().to(dtype), **tol)
    ref = F.gelu(F.group_norm(x.float(), G, weight.float(), bias.float(), 1e-5), approximate="tanh")
    _assert_close_to(y, ref, dtype)


@requires_cuda
@pytest.mark.parametrize("act", [0, 1, 2, 3, 4])
@pytest.mark.parametrize("dtype", list(GPU_TOLERANCE))
@pytest.mark.parametrize("shape", [(2, 64, 16, 16, 32), (1, 640, 4, 8, 32), (2, 12, 5, 3, 4)],
                         ids=lambda s: "x".join(map(str, s)))
def test_gpu_backward_matches_autograd(entry_points, shape, dtype, act):
    N, C, H, W, G = shape
    x, weight, bias = _make((N, C, H, W), dtype, "cuda", CL)
    dy = torch.randn_like(x)
    _, means, rstds = entry_points.gn_nhwc_fwd(x, weight, bias, G, 1e-5, act)
    dx, dweight, dbias = entry_points.gn_nhwc_bwd(dy, x, weight, bias, means, rstds, G, act)
    assert dx.is_contiguous(memory_format=CL) and dweight.shape == (C,) and dbias.dtype == dtype

    act_fn = [lambda t: t, torch.relu, F.silu, F.gelu, lambda t: F.gelu(t, approximate="tanh")][act]
    xr, wr, br = (t.float().requires_grad_() for t in (x, weight, bias))
    act_fn(F.group_norm(xr, G, wr, br, 1e-5)).backward(dy.float())
    for got, ref in [(dx, xr.grad), (dweight, wr.grad), (dbias, br.grad)]:
        _assert_close_to(got, ref, dtype)


@requires_cuda
def test_gpu_backward_wrapper_rejects_unknown_activation(entry_points):
    x, weight, bias = _make((2, 64, 8, 8), torch.float32, "cuda", CL)
    stats = torch.ones(2, 32, device="cuda")
    with pytest.raises(RuntimeError, match="expected act_fn_option in 0 to 4, got 5"):
        entry_points.gn_nhwc_bwd(x, x, weight, bias, stats, stats, 32, 5)
