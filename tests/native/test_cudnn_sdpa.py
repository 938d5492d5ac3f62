"""cudnn_scaled_dot_product_attention: schema, ATen fallback, meta/fake
results and the debug switch on CPU; the cuDNN path, its graph cache,
dropout and the backward graph on a GPU (skipped without one).
"""

import math
import os
import re
import subprocess
import sys
import textwrap
import threading

import pytest
import torch
import torch.nn.functional as F

import quorlin  # noqa: F401  (registers torch.ops.quorlin_cuda)
from tests.conftest import requires_cuda
from tests.native import attention_rules

OP = torch.ops.quorlin_cuda.cudnn_scaled_dot_product_attention
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAYOUTS = ["packed QKV", "packed KV", "unpacked QKV", "contiguous"]


def test_schema():
    assert str(OP.default._schema) == (
        "quorlin_cuda::cudnn_scaled_dot_product_attention(Tensor query, Tensor key, Tensor value, "
        "Tensor? attn_mask=None, float dropout_p=0., bool is_causal=False, float? scale=None) -> Tensor"
    )


# ---------------------------------------------------------------------------
# Fallback on CPU: exactly ATen's result


def _randn(*shape, dtype=torch.float32, device="cpu", seed=0):
    gen = torch.Generator(device=device).manual_seed(seed)
    return torch.randn(*shape, generator=gen, dtype=dtype, device=device)


# (q shape, k shape, v shape, keyword arguments)
FALLBACK_CASES = {
    "plain": ((2, 4, 16, 8), (2, 4, 16, 8), (2, 4, 16, 8), {}),
    "causal": ((2, 4, 16, 8), (2, 4, 16, 8), (2, 4, 16, 8), dict(is_causal=True)),
    "causal, longer query": ((2, 4, 24, 8), (2, 4, 16, 8), (2, 4, 16, 8), dict(is_causal=True)),
    "scale": ((2, 4, 16, 8), (2, 4, 20, 8), (2, 4, 20, 8), dict(scale=0.3)),
    "zero scale": ((2, 4, 16, 8), (2, 4, 20, 8), (2, 4, 20, 8), dict(scale=0.0)),
    "negative scale": ((2, 4, 16, 8), (2, 4, 20, 8), (2, 4, 20, 8), dict(scale=-1.5)),
    "bool mask": ((2, 4, 16, 8), (2, 4, 20, 8), (2, 4, 20, 8), dict(attn_mask="bool")),
    "float mask": ((2, 4, 16, 8), (2, 4, 20, 8), (2, 4, 20, 8), dict(attn_mask="float")),
    "dropout 0": ((2, 4, 16, 8), (2, 4, 16, 8), (2, 4, 16, 8), dict(dropout_p=0.0)),
    "3-D": ((4, 16, 8), (4, 20, 8), (4, 20, 8), {}),
    "kv heads broadcast": ((2, 4, 16, 8), (2, 1, 20, 8), (2, 1, 20, 8), {}),
    "value head_dim": ((2, 4, 16, 8), (2, 4, 20, 8), (2, 4, 20, 6), {}),
}


def _fallback_args(name, dtype=torch.float32, device="cpu"):
    q_shape, k_shape, v_shape, kwargs = FALLBACK_CASES[name]
    q, k, v = (_randn(*s, dtype=dtype, device=device, seed=i) for i, s in enumerate((q_shape, k_shape, v_shape)))
    kwargs = dict(kwargs)
    mask_shape = (q_shape[-2], k_shape[-2])
    if kwargs.get("attn_mask") == "bool":
        kwargs["attn_mask"] = _randn(*mask_shape, device=device, seed=7) > -0.5
    elif kwargs.get("attn_mask") == "float":
        kwargs["attn_mask"] = _randn(1, 1, *mask_shape, dtype=dtype, device=device, seed=7)
    return (q, k, v), kwargs


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("name", FALLBACK_CASES)
def test_cpu_calls_return_atens_result(name, dtype):
    args, kwargs = _fallback_args(name, dtype)
    assert torch.equal(OP(*args, **kwargs), F.scaled_dot_product_attention(*args, **kwargs))


@pytest.mark.parametrize("name", FALLBACK_CASES)
def test_meta_calls_return_atens_meta_result(name):
    args, kwargs = _fallback_args(name)
    args = tuple(a.to("meta") for a in args)
    kwargs = {k: (v.to("meta") if isinstance(v, torch.Tensor) else v) for k, v in kwargs.items()}
    out, ref = OP(*args, **kwargs), F.scaled_dot_product_attention(*args, **kwargs)
    assert out.device.type == "meta"
    assert (out.shape, out.stride(), out.dtype) == (ref.shape, ref.stride(), ref.dtype)


@pytest.mark.parametrize("name", ["plain", "causal", "float mask", "3-D"])
def test_opcheck(name):
    args, kwargs = _fallback_args(name)
    torch.library.opcheck(OP.default, args, kwargs, test_utils=("test_schema", "test_faketensor"))


# ---------------------------------------------------------------------------
# Masks of fewer than two dimensions, key/value lengths, named refusals:
# real, meta and fake calls agree


NAME = "quorlin_cuda::cudnn_scaled_dot_product_attention: "
WHERE = ["cpu", "meta", "fake-cpu", "fake-cuda"]


def _on(where, call):
    """`call(to)` for a real CPU, a meta, or a fake CPU/CUDA call; `to(t)`
    moves a CPU tensor there."""
    from torch._subclasses.fake_tensor import FakeTensorMode

    if where.startswith("fake"):
        with FakeTensorMode() as mode:
            return call(lambda t: mode.from_tensor(t).to(where.split("-")[1]))
    return call(lambda t: t.to(where))


def _attention_float64(q, k, v, mask):
    """softmax(q kᵀ / sqrt(d) + mask) v in float64, the mask broadcast over
    the scores (a bool mask keeps the scores where it is True)."""
    q, k, v = (t.double() for t in (q, k, v))
    scores = q @ k.transpose(-2, -1) / math.sqrt(q.shape[-1])
    scores = scores.masked_fill(~mask, -math.inf) if mask.dtype == torch.bool else scores + mask.double()
    return torch.softmax(scores, dim=-1) @ v


# Masks for s_kv key positions.
LOW_RANK_MASKS = {
    "0-dim float": lambda s_kv: torch.tensor(0.25),
    "0-dim bool": lambda s_kv: torch.tensor(True),
    "1-D float": lambda s_kv: torch.linspace(-2.0, 1.0, s_kv),
    "1-D bool": lambda s_kv: torch.arange(s_kv) % 3 != 1,
    "1-D of one": lambda s_kv: torch.tensor([-0.5]),
}


@pytest.mark.parametrize("name", LOW_RANK_MASKS)
def test_masks_of_fewer_than_two_dimensions_broadcast_on_every_path(name):
    # The real CPU call raised IndexError (ATen's kernel choice reads the
    # mask's last two sizes) while meta and fake calls returned a result.
    mask = LOW_RANK_MASKS[name](7)
    q, k, v = _randn(2, 3, 5, 8, seed=0), _randn(2, 3, 7, 8, seed=1), _randn(2, 3, 7, 8, seed=2)
    out = OP(q, k, v, attn_mask=mask)
    torch.testing.assert_close(out, _attention_float64(q, k, v, mask).float())
    for where in WHERE[1:]:
        got = _on(where, lambda to: OP(to(q), to(k), to(v), attn_mask=to(mask)))
        assert (got.shape, got.stride(), got.dtype) == (out.shape, out.stride(), out.dtype), where


def test_a_compiled_call_with_a_0_dim_mask_runs():
    # The fake result let the call trace, and the compiled graph failed only
    # when it ran.
    q, k, v = _randn(1, 2, 3, 16, seed=0), _randn(1, 2, 4, 16, seed=1), _randn(1, 2, 4, 16, seed=2)
    mask = torch.tensor(0.25)
    compiled = torch.compile(lambda *args: OP(*args) * 2, backend="aot_eager", fullgraph=True)
    torch.testing.assert_close(compiled(q, k, v, mask), OP(q, k, v, mask) * 2)


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize(
    "shapes, mask, error, message",
    [
        # Key and value of different lengths: ATen's CPU kernels returned NaN
        # (and other values from call to call), meta and fake calls an error
        # of ATen's batched product.
        # (the operator's own message, as on the cuDNN path: not named).
        (((1, 1, 3, 16), (1, 1, 1, 16), (1, 1, 2, 16)), None, RuntimeError,
         "Key and Value must have the same sequence length"),
        (((3, 16), (4, 16), (5, 16)), None, RuntimeError, "Key and Value must have the same sequence length"),
        # ATen's refusals, named: a mask that does not broadcast, a query of
        # one dimension.
        (((1, 2, 5, 8), (1, 2, 7, 8), (1, 2, 7, 8)), (8,), RuntimeError,
         NAME + "The expanded size of the tensor (7) must match the existing size (8) at non-singleton dimension 1.  "
         "Target sizes: [5, 7].  Tensor sizes: [8]"),
        (((8,), (3, 8), (3, 8)), None, RuntimeError,
         NAME + "Expected query, key, and value to all be  at least 2 dimensional, but got query.dim: 1 key.dim: 2 and "
         "value.dim: 2 instead."),
    ],
    ids=["key-value lengths", "key-value lengths 2-D", "mask does not broadcast", "1-D query"],
)
def test_refusals_agree_and_name_the_operator(where, shapes, mask, error, message):
    tensors = [_randn(*shape, seed=i) for i, shape in enumerate(shapes)]
    mask = None if mask is None else torch.zeros(mask)
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        _on(where, lambda to: OP(*map(to, tensors), attn_mask=None if mask is None else to(mask)))


# (query, key, value, mask devices), the two arguments the message names
MIXED_DEVICE_CASES = {
    "meta mask beside cpu": (("cpu", "cpu", "cpu", "meta"), "query on cpu and attn_mask on meta"),
    "cpu mask beside meta": (("meta", "meta", "meta", "cpu"), "query on meta and attn_mask on cpu"),
    "meta key": (("cpu", "meta", "cpu", None), "query on cpu and key on meta"),
    "cpu value beside meta": (("meta", "meta", "cpu", None), "query on meta and value on cpu"),
}


@pytest.mark.parametrize("name", list(MIXED_DEVICE_CASES))
def test_mixed_devices_are_refused_with_the_operators_message(name):
    # A meta tensor among CPU ones selects the Meta kernel: without the
    # check its ATen calls returned a CPU result that was never computed (or
    # a meta result for CPU data).
    devices, names = MIXED_DEVICE_CASES[name]
    q, k, v = (_randn(2, 4, 16, 8, seed=i).to(d) for i, d in enumerate(devices[:3]))
    mask = None if devices[3] is None else torch.ones(16, 16, dtype=torch.bool, device=devices[3])
    with pytest.raises(RuntimeError, match=f"^quorlin_cuda::cudnn_scaled_dot_product_attention: expected all "
                                           f"tensors on one device, got {names}"):
        OP(q, k, v, attn_mask=mask)


@pytest.mark.parametrize("op", [OP, torch.ops.quorlin_inductor.quantized_fused_attention], ids=["attention", "quantized"])
@pytest.mark.parametrize("mask", [torch.tensor(-0.5), torch.tensor(True)], ids=["float", "bool"])
def test_a_cpu_scalar_mask_joins_any_device(op, mask):
    # Fake tensors let a 0-dim CPU tensor join tensors of any device, so a
    # graph holding one traces; the real call must take it too.  Meta tensors
    # stand in here for a GPU.
    q, k, v = (_randn(2, 4, 16, 8, seed=i).to("meta") for i in range(3))
    args = (q, k, v) if op is OP else (q, k, v, torch.tensor(1.0), torch.tensor(1.0))
    out = op(*args, attn_mask=mask)
    ref = F.scaled_dot_product_attention(q, k, v, attn_mask=mask.to("meta"))
    assert (out.device.type, out.shape, out.dtype, out.stride()) == ("meta", ref.shape, ref.dtype, ref.stride())


def test_fake_cuda_inputs_get_atens_shape():
    # Under a fake mode CUDA tensors reach the kernel as meta tensors: the
    # fallback answers, without a GPU.
    from torch._subclasses.fake_tensor import FakeTensorMode

    with FakeTensorMode():
        q = torch.empty(2, 8, 128, 64, device="cuda", dtype=torch.half)
        kv = torch.empty(2, 8, 96, 64, device="cuda", dtype=torch.half)
        out = OP(q, kv, kv, is_causal=True)
    assert (out.shape, out.device.type, out.dtype) == ((2, 8, 128, 64), "cuda", torch.half)


def _layout(name, b, h, s, d, dtype, device="cuda"):
    """query, key and value [b, h, s, d] in one of the four layouts the cuDNN graph takes."""
    def randn(*shape):
        return torch.randn(*shape, device=device, dtype=dtype)

    if name == "packed QKV":
        qkv = randn(b, s, 3, h, d)
        return tuple(qkv[:, :, i].transpose(1, 2) for i in range(3))
    if name == "packed KV":
        kv = randn(b, s, 2, h, d)
        return randn(b, s, h, d).transpose(1, 2), kv[:, :, 0].transpose(1, 2), kv[:, :, 1].transpose(1, 2)
    if name == "unpacked QKV":
        return tuple(randn(b, s, h, d).transpose(1, 2) for _ in range(3))
    return randn(b, h, s, d), randn(b, h, s, d), randn(b, h, s, d)


@pytest.mark.parametrize(
    "device, dtype", [("cpu", torch.float32), pytest.param("cuda", torch.float16, marks=requires_cuda)])
@pytest.mark.parametrize("kwargs", [{}, dict(is_causal=True), dict(attn_mask="bool")], ids=["plain", "causal", "mask"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_fake_results_have_the_real_strides_in_every_layout(layout, kwargs, device, dtype):
    # ATen's fused CPU and GPU kernels and the cuDNN path lay their result out
    # by the query's layout, ATen's meta path does not; the operator returns
    # the query's layout on every path, so that its fake results (what
    # torch.compile asserts) are right.
    args = _layout(layout, 2, 4, 64, 64, dtype, device=device)
    if kwargs.get("attn_mask") == "bool":
        kwargs = dict(attn_mask=_randn(64, 64, device=device, seed=7) > -0.5)
    torch.library.opcheck(OP.default, args, kwargs, test_utils=("test_schema", "test_faketensor"))
    assert OP(*args, **kwargs).stride() == torch.empty_like(args[0]).stride()


@pytest.mark.filterwarnings("ignore:.*an autograd kernel was not registered")
@pytest.mark.parametrize("name", ["plain", "causal", "bool mask"])
def test_gradients_flow_through_the_fallback(name):
    args, kwargs = _fallback_args(name, torch.float64)
    ours = [a.clone().requires_grad_() for a in args]
    ref = [a.clone().requires_grad_() for a in args]
    grad_out = _randn(*args[0].shape[:-1], args[2].shape[-1], dtype=torch.float64, seed=9)
    OP(*ours, **kwargs).backward(grad_out)
    F.scaled_dot_product_attention(*ref, **kwargs).backward(grad_out)
    for a, b in zip(ours, ref):
        assert torch.equal(a.grad, b.grad)


# ---------------------------------------------------------------------------
# QUORLIN_CUDNN_SDPA_DEBUG, read once per process: run in a fresh interpreter.
# Warnings of operators called through torch.ops go to PyTorch's C++ warning
# handler, which writes them to stderr.


_DEBUG_SCRIPT = textwrap.dedent("""
    import os, sys
    import torch
    import quorlin
    op = torch.ops.quorlin_cuda.cudnn_scaled_dot_product_attention
    q = torch.randn(1, 2, 8, 8)
    op(q, q, q)
    if sys.argv[1] != "-":
        os.environ["QUORLIN_CUDNN_SDPA_DEBUG"] = sys.argv[1]
    op(q, q, q, is_causal=True)
""")

_WARNING_LINE = re.compile(r"Warning: (.*) \(function cudnn_scaled_dot_product_attention\)$")


def _run_debug_script(env_value, script, *args, extra_env=None):
    """Starts `script` in a fresh interpreter with QUORLIN_CUDNN_SDPA_DEBUG set to `env_value` (None: unset)
    and the variables of `extra_env`."""
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    env.pop("QUORLIN_CUDNN_SDPA_DEBUG", None)
    if env_value is not None:
        env["QUORLIN_CUDNN_SDPA_DEBUG"] = env_value
    env.update(extra_env or {})
    return subprocess.Popen([sys.executable, "-c", script, *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def _warnings_of(process):
    _, stderr = process.communicate()
    assert process.returncode == 0, stderr
    return [m.group(1) for m in map(_WARNING_LINE.search, stderr.splitlines()) if m]


DEVICE_WARNING = (
    "All tensors need to be on cuda device. Got query on device: cpu, key on device: cpu, value on device: cpu"
)

# (value at start, value set after the first call, warnings of the two calls)
DEBUG_CASES = {
    "on": ("1", "-", [DEVICE_WARNING] * 2),  # one warning per ineligible call
    "off": ("0", "-", []),
    "unset": (None, "-", []),
    "set later": ("0", "1", []),  # fixed by the first call
    "unset later": ("1", "0", [DEVICE_WARNING] * 2),
}


@pytest.fixture(scope="module")
def debug_runs():
    # One interpreter per case, all started at once.
    return {name: _run_debug_script(env_value, _DEBUG_SCRIPT, later)
            for name, (env_value, later, _) in DEBUG_CASES.items()}


@pytest.mark.parametrize("name", DEBUG_CASES)
def test_debug_switch(debug_runs, name):
    assert _warnings_of(debug_runs[name]) == DEBUG_CASES[name][2]


# ---------------------------------------------------------------------------
# GPU


@pytest.fixture
def sm80():
    """The cuDNN attention graphs need compute capability 8.0 or higher."""
    if torch.cuda.get_device_capability()[0] < 8:
        pytest.skip("cuDNN attention needs sm80+")


def _assert_takes_cudnn(q, k, v, dropout=0.0, is_causal=False):
    """The operator's own checks, asked with this GPU's answers."""
    major, minor = torch.cuda.get_device_capability(q.device)
    eligible, reasons = attention_rules.load().eligibility(
        q, k, v, None, dropout, is_causal, major, minor, torch.backends.cudnn.version(), torch.is_grad_enabled(),
        False)
    assert eligible, reasons


def _close_to_reference(out, q, k, v, **kwargs):
    """Error against an fp32 reference within twice ATen's own error at the same precision (+ a floor)."""
    ref = F.scaled_dot_product_attention(q.float(), k.float(), v.float(), **kwargs)
    aten = F.scaled_dot_product_attention(q, k, v, **kwargs).float()
    ours_err = (out.float() - ref).abs().max().item()
    aten_err = (aten - ref).abs().max().item()
    assert ours_err <= 2 * aten_err + 1e-3, (ours_err, aten_err)


@requires_cuda
@pytest.mark.parametrize("d", [64, 128])
@pytest.mark.parametrize("is_causal", [False, True])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_cudnn_path_matches_aten(sm80, dtype, layout, is_causal, d):
    q, k, v = _layout(layout, 2, 8, 256, d, dtype)
    _assert_takes_cudnn(q, k, v, is_causal=is_causal)
    out = OP(q, k, v, is_causal=is_causal)
    assert out.shape == q.shape and out.dtype == dtype
    _close_to_reference(out, q, k, v, is_causal=is_causal)


@requires_cuda
@pytest.mark.parametrize("scale", [None, 0.05])
def test_cudnn_path_scale(sm80, scale):
    q, k, v = _layout("contiguous", 1, 4, 128, 64, torch.float16)
    _close_to_reference(OP(q, k, v, scale=scale), q, k, v, scale=scale)


@requires_cuda
def test_cudnn_path_on_a_second_current_device(sm80):
    # The graph, key and handle follow the query's device, not the current one.
    if torch.cuda.device_count() < 2:
        pytest.skip("needs two GPUs")
    q, k, v = _layout("contiguous", 1, 4, 128, 64, torch.float16)
    q, k, v = (t.to("cuda:1") for t in (q, k, v))
    with torch.cuda.device(0):
        out = OP(q, k, v)
    assert out.device == q.device
    _close_to_reference(out, q, k, v)


@requires_cuda
def test_key_and_value_lengths_must_agree_on_the_cudnn_path(sm80):
    # Each tensor fits the contiguous layout with its own length.
    q, k, _ = _layout("contiguous", 1, 4, 128, 64, torch.float16)
    v = torch.randn(1, 4, 64, 64, device="cuda", dtype=torch.float16)
    with pytest.raises(RuntimeError, match="Key and Value must have the same sequence length"):
        OP(q, k, v)


@requires_cuda
def test_mixed_devices_are_refused_before_any_path():
    q, k, v = _layout("contiguous", 1, 4, 64, 64, torch.float16)
    with pytest.raises(RuntimeError):
        F.scaled_dot_product_attention(q, k.cpu(), v)
    with pytest.raises(RuntimeError, match="^quorlin_cuda::cudnn_scaled_dot_product_attention: expected all tensors "
                                           "on one device, got query on cuda:0 and key on cpu"):
        OP(q, k.cpu(), v)
    with pytest.raises(RuntimeError, match="got query on cuda:0 and attn_mask on cpu"):
        OP(q, k, v, attn_mask=torch.ones(64, 64, dtype=torch.bool))


@requires_cuda
@pytest.mark.parametrize("op", [OP, torch.ops.quorlin_inductor.quantized_fused_attention], ids=["attention", "quantized"])
@pytest.mark.parametrize("mask", [torch.tensor(-0.5, dtype=torch.float16), torch.tensor(False)], ids=["float", "bool"])
def test_a_cpu_scalar_mask_beside_cuda_inputs_computes_as_on_the_device(op, mask):
    q, k, v = _layout("contiguous", 1, 4, 64, 64, torch.float16)
    args = (q, k, v) if op is OP else (q, k, v, torch.tensor(1.0), torch.tensor(1.0))
    out = op(*args, attn_mask=mask)
    assert out.device == q.device
    torch.testing.assert_close(out, op(*args, attn_mask=mask.cuda()))


@requires_cuda
@pytest.mark.parametrize("name", LOW_RANK_MASKS)
def test_gpu_masks_of_fewer_than_two_dimensions_broadcast(name):
    # A 0-dim mask may stay on the CPU (a scalar), any mask may be on the GPU.
    q, k, v = _layout("contiguous", 1, 4, 64, 64, torch.float16)
    mask = LOW_RANK_MASKS[name](64)
    mask = mask.half() if mask.is_floating_point() else mask
    expected = _attention_float64(q.cpu(), k.cpu(), v.cpu(), mask)
    for device_mask in ([mask] if mask.dim() == 0 else []) + [mask.cuda()]:
        out = OP(q, k, v, attn_mask=device_mask)
        torch.testing.assert_close(out.cpu().double(), expected, rtol=2e-3, atol=2e-3)


@requires_cuda
@pytest.mark.filterwarnings("ignore:.*an autograd kernel was not registered")
def test_inputs_requiring_grad_take_aten_and_get_gradients():
    q, k, v = (t.requires_grad_() for t in _layout("contiguous", 1, 4, 64, 64, torch.float16))
    out = OP(q, k, v, is_causal=True)
    assert out.grad_fn is not None
    out.float().sum().backward()
    assert all(t.grad is not None for t in (q, k, v))


@requires_cuda
def test_dropout_draws_a_new_mask_per_call_from_torchs_generator(sm80):
    q, k, v = _layout("contiguous", 2, 4, 128, 64, torch.float16)
    _assert_takes_cudnn(q, k, v, dropout=0.5)
    torch.manual_seed(123)
    first, second = OP(q, k, v, dropout_p=0.5), OP(q, k, v, dropout_p=0.5)
    assert not torch.equal(first, second)
    torch.manual_seed(123)
    assert torch.equal(OP(q, k, v, dropout_p=0.5), first)


@requires_cuda
def test_dropout_under_cuda_graph_capture_draws_anew_on_each_replay(sm80):
    # Captured, the generator hands out device addresses that it refreshes
    # before every replay: the seed and offset must be read from them there.
    q, k, v = _layout("contiguous", 2, 4, 128, 64, torch.float16)
    _assert_takes_cudnn(q, k, v, dropout=0.5)
    OP(q, k, v, dropout_p=0.5)  # builds the graph before the capture
    torch.cuda.synchronize()
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        out = OP(q, k, v, dropout_p=0.5)
    replays = []
    for _ in range(2):
        graph.replay()
        replays.append(out.clone())
    assert not torch.equal(replays[0], replays[1])
    assert torch.isfinite(replays[0]).all()


_GPU_DEBUG_SCRIPT = textwrap.dedent("""
    import torch
    import quorlin
    op = torch.ops.quorlin_cuda.cudnn_scaled_dot_product_attention
    q = torch.randn(2, 4, 128, 64, device="cuda", dtype=torch.float16)
    op(q, q, q)
    op(q, q, q, attn_mask=torch.ones(128, 128, device="cuda", dtype=torch.bool))  # ATen, silently
    op(q.float(), q.float(), q.float())  # ATen, with its reason
    torch.cuda.synchronize()
""")


@requires_cuda
def test_debug_warnings_on_gpu(sm80):
    messages = _warnings_of(_run_debug_script("1", _GPU_DEBUG_SCRIPT))
    assert len(messages) == 2 and messages[0] == "Using CuDNN SDPA"
    assert messages[1].startswith("Expected query, key and value to all be of dtype: {Half, BFloat16}. Got Query "
                                  "dtype: float")


_MODE_B_SCRIPT = textwrap.dedent("""
    import torch
    import torch.nn.functional as F
    import quorlin
    op = torch.ops.quorlin_cuda.cudnn_scaled_dot_product_attention
    q, k, v = (torch.randn(1, 4, 128, 64, device="cuda", dtype=torch.float16) for _ in range(3))
    out = op(q, k, v, is_causal=True)
    ref = F.scaled_dot_product_attention(q.float(), k.float(), v.float(), is_causal=True)
    aten = F.scaled_dot_product_attention(q, k, v, is_causal=True).float()
    assert (out.float() - ref).abs().max() <= 2 * (aten - ref).abs().max() + 1e-3
""")


@requires_cuda
def test_forward_graph_planned_in_heuristic_mode_b(sm80):
    # Read when the library loads: a fresh interpreter, whose first graph is planned in mode B.
    process = _run_debug_script("1", _MODE_B_SCRIPT, extra_env={"TORCH_CUDNN_USE_HEURISTIC_MODE_B": "1"})
    assert _warnings_of(process) == ["Using CuDNN SDPA"]


_MHA_ENTRY_SOURCE = r"""
#include <torch/extension.h>
#include "cuda/cudnn_mha.h"

using namespace quorlin::cuda::cudnn;

std::vector<at::Tensor> fprop(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                              bool is_causal) {
  at::Tensor stats, o;
  run_cudnn_SDP_fprop(q.size(0), q.size(1), q.size(2), k.size(2), q.size(3), static_cast<float>(scale), true,
                      is_causal, 0.0, q, k, v, at::Tensor(), at::Tensor(), stats, o);
  return {o, stats};
}

std::vector<at::Tensor> bprop(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& o,
                              const at::Tensor& dO, const at::Tensor& stats, double scale, bool is_causal) {
  at::Tensor dQ = at::empty_like(q), dK = at::empty_like(k), dV = at::empty_like(v);
  run_cudnn_SDP_bprop(q.size(0), q.size(1), q.size(2), k.size(2), q.size(3), static_cast<float>(scale), is_causal,
                      0.0f, q, k, v, o, dO, stats, at::Tensor(), at::Tensor(), dQ, dK, dV);
  return {dQ, dK, dV};
}

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("refuse_forward_graphs", &set_forward_graph_refusal_for_testing);
  m.def("fprop", &fprop);
  m.def("bprop", &bprop);
  m.def("cache_sizes", &mha_graph_cache_sizes);
}
"""


@pytest.fixture(scope="module")
def mha_entries():
    return _load_mha_entries()


def _load_mha_entries():
    from torch.utils.cpp_extension import load_inline

    return load_inline(
        name="quorlin_test_mha_entries",
        cpp_sources=[_MHA_ENTRY_SOURCE],
        extra_include_paths=[os.path.join(ROOT, "native")],
        extra_cflags=["-O0", "-std=c++20", "-g0"],
        extra_ldflags=[os.path.abspath(quorlin._ext_cuda.__file__)],
    )


def _autograd_grads(q, k, v, d_out, precision, is_causal):
    """ATen's gradients of q, k and v computed in `precision`, as float32."""
    inputs = [t.to(precision).requires_grad_() for t in (q, k, v)]
    F.scaled_dot_product_attention(*inputs, is_causal=is_causal).backward(d_out.to(precision))
    return [t.grad.float() for t in inputs]


@requires_cuda
@pytest.mark.parametrize("is_causal", [False, True])
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_backward_graph_matches_aten_autograd(sm80, mha_entries, dtype, is_causal):
    b, h, s, d = 2, 4, 128, 64
    scale = 1 / math.sqrt(d)
    q, k, v, d_out = (torch.randn(b, h, s, d, device="cuda", dtype=dtype) for _ in range(4))
    o, stats = mha_entries.fprop(q, k, v, scale, is_causal)
    assert stats.shape == (b, h, s) and stats.dtype == torch.float32
    built = mha_entries.cache_sizes()[1]
    grads = mha_entries.bprop(q, k, v, o, d_out, stats, scale, is_causal)
    grads_again = mha_entries.bprop(q, k, v, o, d_out, stats, scale, is_causal)
    assert mha_entries.cache_sizes()[1] == built + 1  # the second call reused the graph
    references = _autograd_grads(q, k, v, d_out, torch.float32, is_causal)
    aten_grads = _autograd_grads(q, k, v, d_out, dtype, is_causal)
    for ours, again, ref, aten in zip(grads, grads_again, references, aten_grads):
        for grad in (ours, again):
            assert (grad.float() - ref).abs().max() <= 2 * (aten - ref).abs().max() + 1e-2


@requires_cuda
def test_backward_graph_planned_with_the_benchmark_flag(sm80, mha_entries):
    # torch.backends.cudnn.benchmark, as it stands when a backward graph is
    # built, plans it in heuristic mode B.  A shape no other test uses, so
    # that the graph is built here.
    b, h, s, d = 1, 2, 64, 64
    scale = 1 / math.sqrt(d)
    q, k, v, d_out = (torch.randn(b, h, s, d, device="cuda", dtype=torch.float16) for _ in range(4))
    o, stats = mha_entries.fprop(q, k, v, scale, False)
    built = mha_entries.cache_sizes()[1]
    with torch.backends.cudnn.flags(enabled=True, benchmark=True):
        grads = mha_entries.bprop(q, k, v, o, d_out, stats, scale, False)
    assert mha_entries.cache_sizes()[1] == built + 1
    references = _autograd_grads(q, k, v, d_out, torch.float32, False)
    aten_grads = _autograd_grads(q, k, v, d_out, torch.float16, False)
    for ours, ref, aten in zip(grads, references, aten_grads):
        assert (ours.float() - ref).abs().max() <= 2 * (aten - ref).abs().max() + 1e-2


@requires_cuda
@pytest.mark.parametrize("s_q, s_kv, d", [(1, 1, 64), (64, 64, 192)], ids=["lengths 1", "head_dim 192"])
def test_backward_limits_are_checked_before_cudnn(sm80, mha_entries, s_q, s_kv, d):
    # Beyond cuDNN's limits (both lengths 1 anywhere, head_dim 192 outside
    # compute capability 9.x) the entry point names the limit instead of
    # failing inside cuDNN.
    major = torch.cuda.get_device_capability()[0]
    if d > 128 and major == 9:
        pytest.skip("head_dim 192 backward graphs are planned on this architecture")
    q = torch.randn(1, 2, s_q, d, device="cuda", dtype=torch.float16)
    k, v = (torch.randn(1, 2, s_kv, d, device="cuda", dtype=torch.float16) for _ in range(2))
    o, stats = torch.empty_like(q), torch.zeros(1, 2, s_q, device="cuda")
    limit = ("s_q or s_kv above 1" if s_q == s_kv == 1
             else f"head_dim at most 128 and a multiple of 8 on compute capability {major}.x")
    built = mha_entries.cache_sizes()[1]
    with pytest.raises(RuntimeError, match=f"^run_cudnn_SDP_bprop: cuDNN's attention backward needs {limit}"):
        mha_entries.bprop(q, k, v, o, torch.randn_like(q), stats, 1 / math.sqrt(d), False)
    assert mha_entries.cache_sizes()[1] == built


@requires_cuda
def test_forward_graphs_are_cached_per_thread_and_call(sm80, mha_entries):
    # Shapes no other test uses, so that every first call builds.
    q = torch.randn(1, 3, 192, 64, device="cuda", dtype=torch.float16)
    short = torch.randn(1, 3, 160, 64, device="cuda", dtype=torch.float16)

    def new_graphs(*calls):
        before = mha_entries.cache_sizes()[0]
        for kwargs in calls:
            OP(**kwargs)
        return mha_entries.cache_sizes()[0] - before

    call = dict(query=q, key=q, value=q)
    assert new_graphs(call) == 1
    assert new_graphs(call, call) == 0  # hits build nothing
    assert new_graphs(dict(call, is_causal=True), dict(query=short, key=short, value=short)) == 2
    assert new_graphs(dict(call, is_causal=True), dict(call, dropout_p=0.3)) == 1

    # Another thread builds its own graph for the same call.
    seen = []
    thread = threading.Thread(target=lambda: seen.append(new_graphs(call)))
    thread.start()
    thread.join()
    assert seen == [1]


# A graph cuDNN refuses to build: the call takes ATen, before anything ran on
# cuDNN or drew from the generator (a shape no other test uses, so that the
# graph is built here).
_REFUSAL_SCRIPT = textwrap.dedent("""
    import torch
    import torch.nn.functional as F
    import quorlin
    from tests.native.test_cudnn_sdpa import _load_mha_entries
    entries = _load_mha_entries()
    op = torch.ops.quorlin_cuda.cudnn_scaled_dot_product_attention
    q, k, v = (torch.randn(1, 2, 200, 64, device="cuda", dtype=torch.float16) for _ in range(3))
    built = entries.cache_sizes()[0]
    entries.refuse_forward_graphs("injected refusal")
    for kwargs in (dict(is_causal=True), dict(is_causal=True), dict(dropout_p=0.3)):
        torch.manual_seed(0)
        out = op(q, k, v, **kwargs)
        torch.manual_seed(0)
        assert torch.equal(out, F.scaled_dot_product_attention(q, k, v, **kwargs)), kwargs
    entries.refuse_forward_graphs(None)
    # The refusal is kept for its key: no build; another key builds.
    op(q, k, v, is_causal=True)
    assert entries.cache_sizes()[0] == built
    op(q, k, v)
    assert entries.cache_sizes()[0] == built + 1
""")


@requires_cuda
def test_a_graph_cudnn_refuses_takes_aten(sm80):
    messages = _warnings_of(_run_debug_script("1", _REFUSAL_SCRIPT))
    refused = "CuDNN refused the attention graph of this call: cuDNN Frontend error: injected refusal"
    # Once per refused key: the causal call and the dropout call.
    assert messages == [refused] * 2 + ["Using CuDNN SDPA"]
