"""The cuDNN attention path run on CPU: the operator and the entry points
build their real cudnn-frontend graphs, and a CPU interpreter installed in
place of the GPU calls (tests/native/attention_interpreter.h) reads each
graph back and computes it with ATen on CPU tensors standing for device
memory.  The results are compared with ATen's scaled_dot_product_attention
and its gradients.
"""

import json
import math
import os
import re
import subprocess
import sys
import textwrap

import pytest
import torch
import torch.nn.functional as F

import quorlin  # noqa: F401  (registers torch.ops.quorlin_cuda)
from tests.native import attention_rules

OP = torch.ops.quorlin_cuda.cudnn_scaled_dot_product_attention
SEED, OFFSET, WORKSPACE = 1234, 77, 256
LAYOUTS = ["packed QKV", "packed KV", "unpacked QKV", "contiguous"]
# Dropout states whose seed and offset do not fit 32 bits: read as int32,
# they would give another mask.
BIG_SEED, BIG_OFFSET = 2**32 + 91, 2**33 + 5


@pytest.fixture(scope="module")
def rules():
    return attention_rules.load()


@pytest.fixture
def calls(rules):
    """The interpreter, installed for the test; tensors must be made inside
    (its memory stands for device memory from then on)."""
    with rules.interpreter(9, 0, SEED, OFFSET, WORKSPACE) as installed:
        yield installed


def _executions(calls):
    return json.loads(calls.executions)


def _randn(*shape, dtype, seed):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed)).to(dtype)


def _layout(name, b, h, s_q, s_kv, d, dtype):
    """query [b, h, s_q, d], key and value [b, h, s_kv, d] in a layout the
    cuDNN path admits (the entry points also take "mixed": query and value
    [b, s, h, d], key [b, h, s, d]), each with its own values."""
    if name == "packed QKV":
        assert s_q == s_kv
        qkv = _randn(b, s_q, 3, h, d, dtype=dtype, seed=1)
        return tuple(qkv[:, :, i].transpose(1, 2) for i in range(3))
    if name == "packed KV":
        kv = _randn(b, s_kv, 2, h, d, dtype=dtype, seed=2)
        q = _randn(b, s_q, h, d, dtype=dtype, seed=3).transpose(1, 2)
        return q, kv[:, :, 0].transpose(1, 2), kv[:, :, 1].transpose(1, 2)
    if name == "mixed":
        return (_randn(b, s_q, h, d, dtype=dtype, seed=10).transpose(1, 2), _randn(b, h, s_kv, d, dtype=dtype, seed=11),
                _randn(b, s_kv, h, d, dtype=dtype, seed=12).transpose(1, 2))
    if name == "unpacked QKV":
        return tuple(_randn(b, s, h, d, dtype=dtype, seed=4 + i).transpose(1, 2)
                     for i, s in enumerate((s_q, s_kv, s_kv)))
    return tuple(_randn(b, h, s, d, dtype=dtype, seed=7 + i) for i, s in enumerate((s_q, s_kv, s_kv)))


def _keep(seed, offset, p, shape):
    """The interpreter's dropout mask for this seed and offset."""
    mixed = (seed * 1000003 + offset) % 2**64
    generator = torch.Generator().manual_seed(mixed ^ (mixed >> 32))
    return torch.rand(shape, generator=generator) >= p


def _scores(q, k, is_causal, scale):
    q, k = q.double(), k.double()
    scale = 1 / math.sqrt(q.shape[-1]) if scale is None else scale
    scores = q @ k.transpose(-2, -1) * scale
    if is_causal:
        causal = torch.ones(q.shape[-2], k.shape[-2], dtype=torch.bool).tril()
        scores = scores.masked_fill(~causal, -math.inf)
    return scores


def _reference(q, k, v, is_causal=False, scale=None, dropout=None):
    """ATen's attention in float64; with `dropout` (p, seed, offset) the
    interpreter's mask applied to the probabilities."""
    if dropout is None:
        return F.scaled_dot_product_attention(q.double(), k.double(), v.double(), is_causal=is_causal, scale=scale)
    p, seed, offset = dropout
    probs = torch.softmax(_scores(q, k, is_causal, scale), dim=-1)
    keep = _keep(seed, offset, p, probs.shape)
    return (probs * keep / (1 - p)) @ v.double()


def _copies(*tensors):
    """Copies of a call's inputs taken before the call, for its expected
    values: a call that wrote into its inputs would move an expectation
    computed from them afterwards along with its result.  None stays None."""
    return tuple(None if t is None else t.clone() for t in tensors)


def _assert_close(out, ref):
    tol = 2e-2 if out.dtype == torch.bfloat16 else 2e-3
    torch.testing.assert_close(out.double(), ref, rtol=tol, atol=tol)


# ---------------------------------------------------------------------------
# The operator: eligibility, graph, plan and execution on the cuDNN path

# (layout, dtype, (b, h, s_q, s_kv, d), keyword arguments)
OPERATOR_CASES = {
    "contiguous causal": ("contiguous", torch.half, (2, 3, 40, 40, 64), dict(is_causal=True)),
    "packed QKV scale": ("packed QKV", torch.half, (1, 4, 32, 32, 32), dict(scale=0.3)),
    "packed KV causal longer keys": ("packed KV", torch.bfloat16, (2, 2, 24, 56, 64), dict(is_causal=True)),
    "unpacked QKV longer query": ("unpacked QKV", torch.half, (1, 2, 48, 16, 72), dict(scale=-0.2)),
    "dropout causal": ("contiguous", torch.half, (2, 2, 32, 48, 64), dict(dropout_p=0.3, is_causal=True)),
    "dropout packed KV": ("packed KV", torch.bfloat16, (1, 3, 16, 32, 32), dict(dropout_p=0.5)),
}


@pytest.mark.parametrize("name", OPERATOR_CASES)
def test_operator_runs_its_cudnn_graph(rules, calls, name):
    layout, dtype, (b, h, s_q, s_kv, d), kwargs = OPERATOR_CASES[name]
    q, k, v = _layout(layout, b, h, s_q, s_kv, d, dtype)
    q0, k0, v0 = _copies(q, k, v)
    out = OP(q, k, v, **kwargs)
    (run,) = _executions(calls)  # the cuDNN path ran, once
    assert run["tag"] == "SDPA" and not run["stats"]
    assert out.dtype == dtype and out.stride() == torch.empty_like(q).stride()
    scale = kwargs.get("scale", 1 / math.sqrt(d))
    assert run["scale"] == pytest.approx(scale, rel=1e-6)
    dropout = None
    if "dropout_p" in kwargs:
        # One counter per score, drawn from the generator once.
        assert calls.increments == [b * h * s_q * s_kv]
        assert run["dropout"] == dict(probability=pytest.approx(kwargs["dropout_p"]), seed=SEED, offset=OFFSET)
        dropout = (kwargs["dropout_p"], SEED, OFFSET)
    _assert_close(out, _reference(q0, k0, v0, kwargs.get("is_causal", False), kwargs.get("scale"), dropout))


def test_operator_dropout_offsets_advance_per_call(calls):
    q, k, v = _layout("contiguous", 1, 2, 16, 16, 32, torch.half)
    before = _copies(q, k, v)
    first, second = OP(q, k, v, dropout_p=0.4), OP(q, k, v, dropout_p=0.4)
    increment = 2 * 16 * 16
    assert [run["dropout"]["offset"] for run in _executions(calls)] == [OFFSET, OFFSET + increment]
    _assert_close(first, _reference(*before, dropout=(0.4, SEED, OFFSET)))
    _assert_close(second, _reference(*before, dropout=(0.4, SEED, OFFSET + increment)))


# ---------------------------------------------------------------------------
# The forward entry point

# (layout, dtype, (b, h, s_q, s_kv, d), is_causal, scale, stats, dropout (p, seed dtype, seed, offset) or None)
FORWARD_CASES = {
    "stats causal": ("contiguous", torch.half, (2, 2, 32, 48, 64), True, 0.125, True, None),
    "no stats": ("unpacked QKV", torch.bfloat16, (1, 3, 24, 24, 32), False, 0.2, False, None),
    "packed QKV stats": ("packed QKV", torch.half, (2, 2, 16, 16, 64), True, 0.4, True, None),
    "dropout int32 stats": ("packed KV", torch.half, (1, 2, 32, 16, 32), False, 0.3, True, (0.25, torch.int, 91, 5)),
    "dropout int64": ("contiguous", torch.half, (2, 1, 16, 32, 32), True, 0.15, False, (0.6, torch.long, 91, 5)),
    "mixed layouts, int64 dropout state past 32 bits": (
        "mixed", torch.half, (1, 2, 16, 24, 32), False, 0.25, True, (0.4, torch.long, BIG_SEED, BIG_OFFSET)),
}


@pytest.mark.parametrize("name", FORWARD_CASES)
def test_forward_entry(rules, calls, name):
    layout, dtype, (b, h, s_q, s_kv, d), is_causal, scale, stats, dropout = FORWARD_CASES[name]
    q, k, v = _layout(layout, b, h, s_q, s_kv, d, dtype)
    seed = offset = None
    if dropout is not None:
        seed, offset = torch.tensor([dropout[2]], dtype=dropout[1]), torch.tensor([dropout[3]], dtype=dropout[1])
    q0, k0, v0 = _copies(q, k, v)
    o, lse = rules.mha_forward(q, k, v, scale, stats, is_causal, dropout[0] if dropout else 0.0, seed, offset)
    (run,) = _executions(calls)
    # Q, K, V, Attn_scale and O; the statistics; the dropout seed and offset.
    assert run["variant_pack"] == 5 + stats + 2 * (dropout is not None)
    assert o.stride() == torch.empty_like(q).stride()
    _assert_close(o, _reference(q0, k0, v0, is_causal, scale,
                                (dropout[0], dropout[2], dropout[3]) if dropout else None))
    if not stats:
        assert lse is None
        return
    assert lse.shape == (b, h, s_q) and lse.dtype == torch.float32
    torch.testing.assert_close(lse.double(), torch.logsumexp(_scores(q0, k0, is_causal, scale), -1),
                               rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("p", [math.nan, -0.1, 1.0], ids=["nan", "negative", "1"])
@pytest.mark.parametrize("entry", ["forward", "fallback forward", "backward"])
def test_entry_points_refuse_a_dropout_probability_outside_the_unit_interval(rules, calls, entry, p):
    # Refused before any graph is built: cuDNN's own range check lets NaN
    # through, and its forward graph would then run and write NaN.
    q, k, v = _layout("contiguous", 1, 2, 16, 24, 32, torch.half)
    seed, offset = torch.tensor([SEED]), torch.tensor([OFFSET])
    fn = "run_cudnn_SDP_bprop" if entry == "backward" else "run_cudnn_SDP_fprop"
    with pytest.raises(RuntimeError, match=re.escape(f"{fn}: expected dropout_probability in [0, 1), got {p:g}")):
        if entry == "forward":
            rules.mha_forward(q, k, v, 0.25, True, False, p, seed, offset)
        elif entry == "fallback forward":
            rules.mha_try_forward(q, k, v, 0.25, True, False, p)
        else:
            o, stats = torch.zeros_like(q), torch.zeros(1, 2, 16)
            rules.mha_backward(q, k, v, o, torch.ones_like(o), stats, 0.25, False, p, seed, offset,
                               *(torch.empty_like(t) for t in (q, k, v)))
    assert (calls.graph_builds, _executions(calls), calls.increments) == (0, [], [])


@pytest.mark.parametrize("wrong, message", [("k", "expected k to have dtype Half, got BFloat16"),
                                            ("v", "expected v of shape [1, 2, 24, 32], got [1, 2, 16, 32]")],
                         ids=["key dtype", "value length"])
def test_fallback_forward_checks_its_operands(rules, calls, wrong, message):
    # The operator checks them before; other callers need not have.
    q, k, v = _layout("contiguous", 1, 2, 16, 24, 32, torch.half)
    operands = dict(k=k, v=v)
    operands[wrong] = k.bfloat16() if wrong == "k" else v[:, :, :16]
    with pytest.raises(RuntimeError, match=re.escape("run_cudnn_SDP_fprop: " + message)):
        rules.mha_try_forward(q, operands["k"], operands["v"], 0.25, False, False, 0.0)
    assert (calls.graph_builds, _executions(calls)) == (0, [])


# ---------------------------------------------------------------------------
# The backward entry point


def _reference_grads(q, k, v, d_out, is_causal, scale, dropout):
    inputs = [t.double().requires_grad_() for t in (q, k, v)]
    _reference(*inputs, is_causal=is_causal, scale=scale, dropout=dropout).backward(d_out.double())
    return [t.grad for t in inputs]


def _bshd(b, h, s, d, dtype):
    """An empty [b, h, s, d] gradient laid out as [b, s, h, d]."""
    return torch.empty(b, s, h, d, dtype=dtype).transpose(1, 2)


# Layouts of dQ, dK and dV: [b, h, s, d] (True: [b, s, h, d]).
GRADIENT_LAYOUTS = {"like the inputs": (False, False, False), "[b, s, h, d]": (True, True, True),
                    "mixed": (False, True, False)}

# (layout, dtype, (b, h, s_q, s_kv, d), is_causal, dropout (p, seed, offset) or None, gradients' layouts)
BACKWARD_CASES = {
    "causal": ("contiguous", torch.half, (2, 2, 32, 48, 64), True, None, "like the inputs"),
    "packed KV, gradients [b, s, h, d]": ("packed KV", torch.bfloat16, (1, 3, 24, 40, 32), False, None,
                                          "[b, s, h, d]"),
    "dropout causal": ("unpacked QKV", torch.half, (2, 2, 16, 32, 32), True, (0.2, SEED, OFFSET), "like the inputs"),
    "mixed layouts, int64 dropout state past 32 bits": (
        "mixed", torch.half, (1, 2, 16, 24, 32), False, (0.3, BIG_SEED, BIG_OFFSET), "mixed"),
    # Above 128, admitted on compute capability 9.x only.
    "head_dim 136": ("contiguous", torch.bfloat16, (1, 1, 16, 16, 136), True, None, "like the inputs"),
}


@pytest.mark.parametrize("name", BACKWARD_CASES)
def test_backward_entry(rules, calls, name):
    layout, dtype, (b, h, s_q, s_kv, d), is_causal, dropout, gradients = BACKWARD_CASES[name]
    q, k, v = _layout(layout, b, h, s_q, s_kv, d, dtype)
    scale = 0.5 / math.sqrt(d)
    p = dropout[0] if dropout else 0.0
    seed, offset = (torch.tensor([dropout[1]]), torch.tensor([dropout[2]])) if dropout else (None, None)
    o, stats = rules.mha_forward(q, k, v, scale, True, is_causal, p, seed, offset)
    d_out = _randn(b, h, s_q, d, dtype=dtype, seed=11)
    grads = [_bshd(b, h, s, d, dtype) if bshd else torch.empty(b, h, s, d, dtype=dtype)
             for s, bshd in zip((s_q, s_kv, s_kv), GRADIENT_LAYOUTS[gradients])]
    q0, k0, v0, d_out0 = _copies(q, k, v, d_out)
    rules.mha_backward(q, k, v, o, d_out, stats, scale, is_causal, p, seed, offset, *grads)
    forward, backward = _executions(calls)
    assert backward["tag"] == "SDPA_BWD" and backward["scale"] == pytest.approx(scale)
    # Q, K, V, O, dO, Stats, dQ, dK, dV, Attn_scale; the dropout seed and offset.
    assert backward["variant_pack"] == 10 + 2 * (p != 0)
    references = _reference_grads(q0, k0, v0, d_out0, is_causal, scale, dropout)
    for grad, ref in zip(grads, references):
        _assert_close(grad, ref)


# ---------------------------------------------------------------------------
# Plans


def test_backward_graph_is_planned_in_mode_b_under_the_benchmark_flag(rules, calls):
    # Shapes no other test uses, so that both graphs are built here.
    q, k, v = _layout("contiguous", 1, 1, 8, 24, 16, torch.half)
    o, stats = rules.mha_forward(q, k, v, 0.25, True, False, 0.0, None, None)
    with torch.backends.cudnn.flags(enabled=True, benchmark=True):
        rules.mha_backward(q, k, v, o, torch.ones_like(o), stats, 0.25, False, 0.0, None, None,
                           *(torch.empty_like(t) for t in (q, k, v)))
    plans = json.loads(calls.plans)
    # Heuristics, support check, plans: the forward graph in mode A, the
    # backward one in mode B.
    assert [(p["step"], p.get("modes")) for p in plans] == [
        (1, ["A"]), (2, None), (3, None), (1, ["B"]), (2, None), (3, None)]
    assert {(p["policy"], p["multithreaded"]) for p in plans if p["step"] == 3} == {("HEURISTICS_CHOICE", False)}


_MODE_B_SCRIPT = textwrap.dedent("""
    import json
    import torch
    import quorlin
    from tests.native import attention_rules
    with attention_rules.load().interpreter(9, 0, 0, 0, 0) as calls:
        q = torch.randn(1, 1, 8, 16).half()
        torch.ops.quorlin_cuda.cudnn_scaled_dot_product_attention(q, q, q)
        print(json.dumps(json.loads(calls.plans)[0]["modes"]))
""")


def _run_in_a_fresh_process(script, **environment):
    """`script` run by a new Python interpreter with `environment` added to
    this one's (settings the library reads once, when it loads)."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, **environment, PYTHONPATH=root + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)


def test_forward_graph_is_planned_in_mode_b_when_the_environment_asks(rules):
    # Read when the library loads: a fresh interpreter (the module is built
    # by then, through the fixture).
    run = _run_in_a_fresh_process(_MODE_B_SCRIPT, TORCH_CUDNN_USE_HEURISTIC_MODE_B="1")
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == ["B"]


# ---------------------------------------------------------------------------
# What cuDNN answers when a graph cannot be planned or run

PLAN_STEPS = ["create_execution_plans", "check_support", "build_plans"]


def _graphs_built(calls):
    return sum(1 for plan in json.loads(calls.plans) if plan["step"] == 1)


@pytest.mark.parametrize("step", PLAN_STEPS)
def test_operator_takes_aten_when_cudnn_refuses_to_plan_its_graph(calls, step):
    # Each case has a graph key of its own (the number of heads): refusals
    # are remembered per thread.
    q, k, v = _layout("contiguous", 1, 1 + PLAN_STEPS.index(step), 12, 20, 48, torch.half)
    calls.fail(step, 1, "refused", "No valid engine configs for SDPA")
    expected = _reference(q, k, v, is_causal=True)
    out = OP(q, k, v, is_causal=True)
    built = len(json.loads(calls.plans))
    # The refusal is remembered: the same call does not plan the graph again.
    again = OP(q, k, v, is_causal=True)
    assert _executions(calls) == [] and len(json.loads(calls.plans)) == built
    for result in (out, again):
        assert result.stride() == torch.empty_like(q).stride()
        _assert_close(result, expected)


def test_operator_raises_when_planning_fails_for_the_device(calls):
    # Not a refusal of the graph: the error is the caller's, and nothing is
    # remembered: the next call plans the graph again and runs it.
    q, k, v = _layout("contiguous", 1, 4, 12, 20, 48, torch.half)
    calls.fail("build_plans", 1, "device", "cudaErrorLaunchFailure")
    expected = _reference(q, k, v)
    with pytest.raises(RuntimeError, match="cuDNN Frontend error: cudaErrorLaunchFailure"):
        OP(q, k, v)
    out = OP(q, k, v)
    assert len(_executions(calls)) == 1 and _graphs_built(calls) == 2
    _assert_close(out, expected)


_REFUSAL_WARNINGS_SCRIPT = textwrap.dedent("""
    import sys
    import torch
    import quorlin
    from tests.native import attention_rules
    with attention_rules.load().interpreter(9, 0, 0, 0, 0) as calls:
        q = torch.randn(1, 2, 8, 16).half()
        calls.fail("build_plans", 1, "refused", "No valid engine configs for SDPA")
        for kwargs in (dict(is_causal=True), dict(is_causal=True), {}):
            sys.stderr.write("call\\n")
            sys.stderr.flush()
            torch.ops.quorlin_cuda.cudnn_scaled_dot_product_attention(q, q, q, **kwargs)
""")


def test_debug_warns_once_per_refused_graph(rules):
    # With the debug switch, a refused graph is named when cuDNN refuses it,
    # not again when the same key takes ATen from the remembered refusal;
    # another key runs on cuDNN.
    run = _run_in_a_fresh_process(_REFUSAL_WARNINGS_SCRIPT, QUORLIN_CUDNN_SDPA_DEBUG="1")
    assert run.returncode == 0, run.stderr
    calls = []
    for line in run.stderr.splitlines():
        if line == "call":
            calls.append([])
        elif calls and (warning := re.search(r"Warning: (.*) \(function \w+\)$", line)):
            calls[-1].append(warning.group(1))
    assert calls == [
        ["CuDNN refused the attention graph of this call: cuDNN Frontend error: No valid engine configs for SDPA"],
        [], ["Using CuDNN SDPA"]]


# (planning step, cuDNN's status in the frontend's message): the frontend
# reports a failure of the device's memory or of a run under a code of its
# own; only the status tells it from a refusal.
DEVICE_STATUSES = [("create_execution_plans", "CUDNN_STATUS_ALLOC_FAILED"),
                   ("check_support", "CUDNN_STATUS_INTERNAL_ERROR_DEVICE_ALLOCATION_FAILED"),
                   ("build_plans", "CUDNN_STATUS_EXECUTION_FAILED")]


@pytest.mark.parametrize("step, status", DEVICE_STATUSES, ids=[s for _, s in DEVICE_STATUSES])
def test_operator_raises_when_planning_reports_a_device_status(calls, step, status):
    # Raised, not taken for a refusal (ATen would hide it) and not
    # remembered: the next call plans the graph again and runs it.
    q, k, v = _layout("contiguous", 1, 9 + [s for _, s in DEVICE_STATUSES].index(status), 12, 20, 48, torch.half)
    calls.fail(step, 1, "plan", f"{step} failed: {status}")
    with pytest.raises(RuntimeError, match=status):
        OP(q, k, v)
    assert _executions(calls) == []
    built = _graphs_built(calls)
    out = OP(q, k, v)
    assert len(_executions(calls)) == 1 and _graphs_built(calls) == built + 1
    _assert_close(out, _reference(q, k, v))


# (entry, the call that fails, its position among the interpreter's calls of that kind, error)
RUN_FAULTS = {
    "operator execution": ("operator", "execute", 1, "quorlin_cuda::cudnn_scaled_dot_product_attention: "
                           "run_cudnn_SDP_fprop: cuDNN could not run the attention graph: CUDNN_STATUS_EXECUTION_FAILED"),
    "operator workspace": ("operator", "workspace", 1, "quorlin_cuda::cudnn_scaled_dot_product_attention: "
                           "the interpreter's injected failure to allocate"),
    "forward execution": ("forward", "execute", 1, "run_cudnn_SDP_fprop: cuDNN could not run the attention graph: "
                          "CUDNN_STATUS_EXECUTION_FAILED"),
    "backward execution": ("backward", "execute", 2, "run_cudnn_SDP_bprop: cuDNN could not run the attention graph: "
                           "CUDNN_STATUS_EXECUTION_FAILED"),
}


@pytest.mark.parametrize("name", RUN_FAULTS)
def test_failed_run_is_an_error_and_caches_nothing(rules, calls, name):
    # A graph whose run fails is not cached: the same call builds it again.
    entry, call, nth, message = RUN_FAULTS[name]
    b, h, s_q, s_kv, d = 1, 5 + list(RUN_FAULTS).index(name), 12, 20, 48
    q, k, v = _layout("contiguous", b, h, s_q, s_kv, d, torch.half)
    calls.fail(call, nth, "execution", "CUDNN_STATUS_EXECUTION_FAILED")
    error = torch.OutOfMemoryError if call == "workspace" else RuntimeError

    def run():
        if entry == "operator":
            return (OP(q, k, v),)
        if entry == "forward":
            return (rules.mha_forward(q, k, v, 0.125, False, False, 0.0, None, None)[0],)
        grads = tuple(torch.empty_like(t) for t in (q, k, v))
        rules.mha_backward(q, k, v, o, d_out, stats, 0.125, False, 0.0, None, None, *grads)
        return grads

    if entry == "backward":
        o, stats = rules.mha_forward(q, k, v, 0.125, True, False, 0.0, None, None)
        d_out = _randn(b, h, s_q, d, dtype=torch.half, seed=13)
    # The references come from copies taken before either call.
    q_, k_, v_ = _copies(q, k, v)
    d_out_ = d_out.clone() if entry == "backward" else None
    built = _graphs_built(calls)
    with pytest.raises(error) as raised:
        run()
    assert message in str(raised.value)
    results = run()
    assert _graphs_built(calls) == built + 2
    if entry == "backward":
        for grad, ref in zip(results, _reference_grads(q_, k_, v_, d_out_, False, 0.125, None)):
            _assert_close(grad, ref)
    else:
        _assert_close(results[0], _reference(q_, k_, v_, scale=0.125 if entry == "forward" else None))


# ---------------------------------------------------------------------------
# The interpreter refuses what cuDNN would refuse, with a message

FAULTS = {
    "": "",
    "unplanned graph": "has no built execution plan",
    "no stats address": "variant pack: no address for tensor 'CUDNN_SDPA::Stats'",
    # The graph has no Stats tensor to key the statistics' address with.
    "stats address for a graph without statistics": "variant pack: an entry for no tensor",
    "address for no tensor": "variant pack: uid 999 ('') is no tensor of the graph that takes an address",
    "two addresses for one tensor": "variant pack: two entries for tensor 'CUDNN_SDPA::O'",
    "null output": "variant pack: null address for tensor 'CUDNN_SDPA::O'",
    "output too small": "tensor 'CUDNN_SDPA::O': the view reaches 1008 bytes past the end of its allocation of "
                        "16 bytes",
    "unrecorded output": "tensor 'CUDNN_SDPA::O': address 0x",
    "misaligned output": ") is declared aligned to 16 bytes, its address 0x",
    "workspace too small": "workspace: the view reaches 255 bytes past the end of its allocation of 1 bytes",
}


@pytest.mark.parametrize("fault", FAULTS)
def test_interpreter_refuses_a_pack_that_disagrees_with_its_graph(rules, calls, fault):
    q, k, v = _layout("contiguous", 1, 2, 8, 8, 32, torch.half)
    message = rules.interpreted_forward_fault(q, k, v, fault)
    assert FAULTS[fault] in message and bool(message) == bool(fault)


# ---------------------------------------------------------------------------
# More than one device: the interpreter models devices 0 and 1; tensors made
# within `calls.on(1)` are device 1's memory, and a call reads only the
# current device's memory.

SEED_1, OFFSET_1 = 4321, 9


@pytest.fixture
def two_calls(calls):
    """Device 1 with a generator of its own, and compute capability 9.0."""
    calls.set_device(1, 9, 0, SEED_1, OFFSET_1)
    return calls


@pytest.mark.parametrize("kwargs", [dict(is_causal=True), dict(dropout_p=0.3, scale=0.2)], ids=["causal", "dropout"])
def test_operator_runs_on_the_device_of_its_inputs(two_calls, kwargs):
    calls = two_calls
    with calls.on(1):
        q, k, v = _layout("packed KV", 1, 2, 16, 24, 32, torch.half)
    before = _copies(q, k, v)
    out = OP(q, k, v, **kwargs)
    (run,) = _executions(calls)
    assert run["device"] == 1 and calls.device_of(out) == "cuda:1" and calls.current_device == 0
    dropout = None
    if "dropout_p" in kwargs:
        # Device 1's generator, advanced; device 0's is untouched.
        assert calls.draws == [1] and (run["dropout"]["seed"], run["dropout"]["offset"]) == (SEED_1, OFFSET_1)
        dropout = (kwargs["dropout_p"], SEED_1, OFFSET_1)
    _assert_close(out, _reference(*before, kwargs.get("is_causal", False), kwargs.get("scale"), dropout))
    if dropout:
        q0, k0, v0 = (t.clone() for t in (q, k, v))  # device 0's memory
        OP(q0, k0, v0, **kwargs)
        assert calls.draws == [1, 0] and _executions(calls)[1]["dropout"]["offset"] == OFFSET
        again = OP(q, k, v, **kwargs)
        assert _executions(calls)[2]["dropout"]["offset"] == OFFSET_1 + 2 * 16 * 24
        _assert_close(again, _reference(*before, False, kwargs["scale"],
                                        (kwargs["dropout_p"], SEED_1, OFFSET_1 + 2 * 16 * 24)))


@pytest.mark.parametrize("dropout", [None, (0.25, 91, 5)], ids=["plain", "dropout"])
def test_entry_points_run_on_the_second_device(rules, two_calls, dropout):
    calls = two_calls
    b, h, s_q, s_kv, d = 1, 2, 16, 24, 32
    scale = 0.5 / math.sqrt(d)
    p = dropout[0] if dropout else 0.0
    with calls.on(1):
        q, k, v = _layout("mixed", b, h, s_q, s_kv, d, torch.half)
        seed, offset = (torch.tensor([dropout[1]]), torch.tensor([dropout[2]])) if dropout else (None, None)
        d_out = _randn(b, h, s_q, d, dtype=torch.half, seed=11)
        grads = [_bshd(b, h, s, d, torch.half) for s in (s_q, s_kv, s_kv)]
    q0, k0, v0, d_out0 = _copies(q, k, v, d_out)
    o, stats = rules.mha_forward(q, k, v, scale, True, True, p, seed, offset)
    assert calls.device_of(o) == calls.device_of(stats) == "cuda:1"
    _assert_close(o, _reference(q0, k0, v0, True, scale, dropout))
    rules.mha_backward(q, k, v, o, d_out, stats, scale, True, p, seed, offset, *grads)
    assert [run["device"] for run in _executions(calls)] == [1, 1] and calls.current_device == 0
    for grad, ref in zip(grads, _reference_grads(q0, k0, v0, d_out0, True, scale, dropout)):
        _assert_close(grad, ref)


def test_capability_is_asked_of_the_inputs_device(rules, calls):
    # Device 1 an sm_80 part: a head_dim above 128 has no backward graph
    # there, while device 0 (sm_90) takes it; and a pre-Ampere device 1
    # leaves the operator to ATen.
    calls.set_device(1, 8, 0, SEED, OFFSET)
    tensors = {}
    for device in (0, 1):
        with calls.on(device):
            q, k, v = _layout("contiguous", 1, 1, 16, 16, 136, torch.bfloat16)
            tensors[device] = (q, k, v, torch.ones_like(q), torch.empty_like(q), torch.empty_like(k),
                               torch.empty_like(v))
    for device in (0, 1):
        q, k, v, d_out, *grads = tensors[device]
        o, stats = rules.mha_forward(q, k, v, 0.1, True, False, 0.0, None, None)
        if device == 0:
            rules.mha_backward(q, k, v, o, d_out, stats, 0.1, False, 0.0, None, None, *grads)
        else:
            with pytest.raises(RuntimeError, match="run_cudnn_SDP_bprop: cuDNN's attention backward needs head_dim "
                                                   "at most 128 and a multiple of 8 on compute capability 8.x"):
                rules.mha_backward(q, k, v, o, d_out, stats, 0.1, False, 0.0, None, None, *grads)
    assert [run["tag"] for run in _executions(calls)] == ["SDPA", "SDPA_BWD", "SDPA"]
    calls.set_device(1, 7, 5, SEED, OFFSET)
    with calls.on(1):
        q, k, v = _layout("contiguous", 1, 2, 8, 8, 32, torch.half)
    expected = _reference(q, k, v)
    _assert_close(OP(q, k, v), expected)
    assert len(_executions(calls)) == 3


def test_graphs_are_cached_per_device(rules, two_calls):
    # Shapes no other test uses: each device's graphs are built once, then
    # reused, and a device's graph serves no other device.
    calls = two_calls
    tensors = {}
    for device in (0, 1):
        with calls.on(device):
            q, k, v = _layout("contiguous", 1, 1, 8, 40, 16, torch.half)
            tensors[device] = (q, k, v, torch.ones_like(q), torch.empty_like(q), torch.empty_like(k),
                               torch.empty_like(v))
    for device in (0, 0, 1, 1):
        q, k, v, d_out, *grads = tensors[device]
        references = _reference_grads(q, k, v, d_out, False, 0.25, None)
        o, stats = rules.mha_forward(q, k, v, 0.25, True, False, 0.0, None, None)
        rules.mha_backward(q, k, v, o, d_out, stats, 0.25, False, 0.0, None, None, *grads)
        for grad, ref in zip(grads, references):
            _assert_close(grad, ref)
    builds = [p for p in json.loads(calls.plans) if p["step"] == 3]
    assert len(builds) == 4  # forward and backward, on each device
    assert [run["device"] for run in _executions(calls)] == [0, 0, 0, 0, 1, 1, 1, 1]


def _forward_args(q, k, v, seed=None, offset=None):
    return (q, k, v, 0.3, True, False, 0.0 if seed is None else 0.2, seed, offset)


# (entry, operand moved to device 1, the error)
MIXED_DEVICES = [
    ("operator", "key", "quorlin_cuda::cudnn_scaled_dot_product_attention: expected all tensors on one device, "
                        "got query on cuda:0 and key on cuda:1"),
    ("operator", "value", "got query on cuda:0 and value on cuda:1"),
    ("forward", "k", "run_cudnn_SDP_fprop: expected k on the device of q, cuda:0, got cuda:1"),
    ("forward", "seed", "run_cudnn_SDP_fprop: expected dropoutseed on the device of q, cuda:0, got cuda:1"),
    # The entry point of callers with a fallback checks its operands itself.
    ("fallback forward", "k", "run_cudnn_SDP_fprop: expected k on the device of q, cuda:0, got cuda:1"),
    ("fallback forward", "v", "run_cudnn_SDP_fprop: expected v on the device of q, cuda:0, got cuda:1"),
    ("backward", "o", "run_cudnn_SDP_bprop: expected o on the device of q, cuda:0, got cuda:1"),
    ("backward", "dO", "run_cudnn_SDP_bprop: expected dO on the device of q, cuda:0, got cuda:1"),
    ("backward", "stats", "run_cudnn_SDP_bprop: expected softmaxstats on the device of q, cuda:0, got cuda:1"),
    ("backward", "dV", "run_cudnn_SDP_bprop: expected dV on the device of q, cuda:0, got cuda:1"),
    ("forward", "offset", "run_cudnn_SDP_fprop: expected dropoutoffset on the device of q, cuda:0, got cuda:1"),
    ("backward", "dQ", "run_cudnn_SDP_bprop: expected dQ on the device of q, cuda:0, got cuda:1"),
    ("backward", "dK", "run_cudnn_SDP_bprop: expected dK on the device of q, cuda:0, got cuda:1"),
]


@pytest.mark.parametrize("entry, moved, message", MIXED_DEVICES, ids=[f"{e}-{m}" for e, m, _ in MIXED_DEVICES])
def test_operands_on_two_devices_are_refused(rules, calls, entry, moved, message):
    q, k, v = _layout("contiguous", 1, 2, 8, 8, 32, torch.half)
    operands = dict(q=q, k=k, v=v, key=k, value=v, seed=torch.tensor([3]), offset=torch.tensor([4]))
    if entry == "backward":
        o, stats = rules.mha_forward(q, k, v, 0.3, True, False, 0.0, None, None)
        operands.update(o=o, stats=stats, dO=torch.ones_like(o), dQ=torch.empty_like(q), dK=torch.empty_like(k),
                        dV=torch.empty_like(v))
    with calls.on(1):
        operands[moved] = operands[moved].clone()
    ran = len(_executions(calls))
    with pytest.raises(RuntimeError, match=re.escape(message)):
        if entry == "operator":
            OP(q, operands["key"], operands["value"])
        elif entry == "forward":
            rules.mha_forward(*_forward_args(q, operands["k"], v, operands["seed"], operands["offset"]))
        elif entry == "fallback forward":
            rules.mha_try_forward(q, operands["k"], operands["v"], 0.3, False, False, 0.0)
        else:
            rules.mha_backward(q, k, v, operands["o"], operands["dO"], operands["stats"], 0.3, False, 0.0, None,
                               None, operands["dQ"], operands["dK"], operands["dV"])
    assert len(_executions(calls)) == ran and calls.current_device == 0


def test_graphs_target_the_compute_capability_of_the_inputs_device(rules, calls):
    # Device 1 an sm_80 part beside device 0's sm_90: each graph, forward
    # and backward, is lowered for the device its inputs are on (a graph
    # for another capability does not run there).
    calls.set_device(1, 8, 0, SEED, OFFSET)
    b, h, s_q, s_kv, d = 1, 2, 8, 24, 64
    for device in (1, 0):
        with calls.on(device):
            q, k, v = _layout("contiguous", b, h, s_q, s_kv, d, torch.half)
            d_out = _randn(b, h, s_q, d, dtype=torch.half, seed=5)
            grads = [_bshd(b, h, s, d, torch.half) for s in (s_q, s_kv, s_kv)]
        expected, references = _reference(q, k, v, True, 0.125, None), _reference_grads(q, k, v, d_out, True, 0.125,
                                                                                         None)
        o, stats = rules.mha_forward(q, k, v, 0.125, True, True, 0.0, None, None)
        rules.mha_backward(q, k, v, o, d_out, stats, 0.125, True, 0.0, None, None, *grads)
        _assert_close(o, expected)
        for grad, ref in zip(grads, references):
            _assert_close(grad, ref)
    assert [(run["device"], run["target"]) for run in _executions(calls)] == [(1, 80), (1, 80), (0, 90), (0, 90)]


def test_eligibility_asks_the_capability_of_the_inputs_device(calls):
    # Device 0 a pre-Ampere part, device 1 an sm_90 one: the inputs on
    # device 1 take cuDNN there, those on device 0 take ATen.
    calls.set_device(0, 7, 5, SEED, OFFSET)
    calls.set_device(1, 9, 0, SEED_1, OFFSET_1)
    for device in (1, 0):
        with calls.on(device):
            q, k, v = _layout("contiguous", 1, 2, 8, 16, 32, torch.half)
        expected = _reference(q, k, v, True)
        _assert_close(OP(q, k, v, is_causal=True), expected)
    assert [run["device"] for run in _executions(calls)] == [1]


# ---------------------------------------------------------------------------
# Alignment: every graph tensor is declared 16-byte aligned, and the
# interpreter refuses an address that is not.  A caller's tensor that starts
# one element into its allocation reaches the graph through aligned memory:
# an input through a copy, a gradient through memory copied into it after
# the run.  The copy of a dense tensor has its strides; that of a padded or
# packed view is dense, with other strides than the view: the graph and its
# key must describe the copy.

# Elements after each row of a padded operand's last dimension (16 bytes in
# half precision: the rows of an aligned padded operand stay aligned).
PAD = 8
# What an allocation holds outside the views into it.
SENTINEL = -4096
# Where the misaligned-operand tests place their operands, in elements into
# fresh allocations: aligned, then 2, 8 and 16 bytes in for half precision
# (the last aligned again), 8, 32 and 64 for the int64 dropout state.
STARTS = (0, 1, 4, 8)


def _in_allocation(t, start, pad=0):
    """`t`'s values in a view `start` elements into a fresh allocation
    filled with SENTINEL, in t's layout, with `pad` more elements after each
    row of its last dimension; and the allocation, which also holds
    SENTINEL elements past the view's end."""
    strides = list(t.stride())
    if pad:
        step = 1
        for dim in sorted(range(t.dim()), key=lambda i: t.stride(i)):
            strides[dim] = step
            step *= t.shape[dim] + (pad if dim == t.dim() - 1 else 0)
        assert strides[-1] == 1
    extent = 1 + sum((size - 1) * stride for size, stride in zip(t.shape, strides))
    allocation = torch.full((start + extent + max(pad, 1),), SENTINEL, dtype=t.dtype)
    return allocation[start:].as_strided(t.shape, strides).copy_(t), allocation


def _one_element_in(t):
    """`t`'s values in its own layout, starting one element into a fresh
    allocation (2, 4 or 8 bytes past a 256-byte boundary)."""
    view, _ = _in_allocation(t, 1)
    assert view.data_ptr() % 16 != 0
    return view


def _packed_in_allocation(tensors, start):
    """Views of [b, h, s, d] `tensors` (one s) with their values, as the
    slices of one [b, s, len(tensors), h, d] tensor `start` elements into a
    fresh allocation filled with SENTINEL; and the allocation."""
    b, h, s, d = tensors[0].shape
    n = len(tensors)
    allocation = torch.full((start + b * s * n * h * d + 1,), SENTINEL, dtype=tensors[0].dtype)
    packed = allocation[start:start + b * s * n * h * d].view(b, s, n, h, d)
    return [packed[:, :, i].transpose(1, 2).copy_(t) for i, t in enumerate(tensors)], allocation


def _placed(tensors, placement, names, start):
    """`tensors` with those of `names` moved `start` elements into fresh
    allocations, placed there as `placement` says: "dense" each in its own
    layout, "padded" each with PAD more elements after each row of its last
    dimension (not dense), "packed" all as the slices of one [b, s, 3, h, d]
    tensor (q, k and v, or dQ, dK and dV; not dense).  Also each allocation
    with the names of the operands it holds."""
    placed, allocations = dict(tensors), []
    if placement == "packed":
        views, allocation = _packed_in_allocation([tensors[name] for name in names], start)
        placed.update(zip(names, views))
        allocations.append((allocation, names))
    else:
        for name in names:
            placed[name], allocation = _in_allocation(tensors[name], start, PAD if placement == "padded" else 0)
            allocations.append((allocation, (name,)))
    for name in names:
        assert (placed[name].data_ptr() % 16 == 0) == (start * placed[name].element_size() % 16 == 0), name
    return placed, allocations


def _outside(allocation, views):
    """The allocation's elements outside `views` (blanked with 0)."""
    rest = allocation.clone()
    for view in views:
        rest.as_strided(view.shape, view.stride(), view.storage_offset()).fill_(0)
    return rest


def _ids(rows):
    return [f"{placement} {' '.join(names)}" for placement, names in rows]


@pytest.mark.parametrize("operand", ["q", "k", "v"])
def test_operator_takes_aten_for_a_misaligned_operand(calls, operand):
    # Eligible in every other respect: the graph would read the operand with
    # 16-byte loads, so the call takes ATen and builds nothing.
    tensors = dict(zip("qkv", _layout("contiguous", 1, 2, 16, 24, 32, torch.half)))
    tensors[operand] = _one_element_in(tensors[operand])
    before = {name: t.clone() for name, t in tensors.items()}
    out = OP(tensors["q"], tensors["k"], tensors["v"], is_causal=True)
    assert _executions(calls) == []
    expected = F.scaled_dot_product_attention(before["q"].float(), before["k"].float(), before["v"].float(),
                                              is_causal=True)
    torch.testing.assert_close(out.float(), expected, rtol=2e-3, atol=2e-3)


# (placement, the operands placed so)
FORWARD_MISALIGNED = ([("dense", (name,)) for name in ("q", "k", "v", "dropoutseed", "dropoutoffset")]
                      + [("padded", (name,)) for name in "qkv"] + [("packed", tuple("qkv"))])


@pytest.mark.parametrize("placement, operands", FORWARD_MISALIGNED, ids=_ids(FORWARD_MISALIGNED))
def test_forward_entry_reads_a_misaligned_operand_from_aligned_memory(rules, calls, placement, operands):
    # The operands placed at an aligned address first, then further in
    # (STARTS): an aligned call's graph describes the operands themselves,
    # a misaligned one's their copies, and neither may take the other's.  Each case
    # has graph keys of its own (the number of heads, at least 2: with one
    # head, [b, s, h, d] and [b, h, s, d] are one layout): the second call's
    # graph is built for it, not found from another case.
    b, h, s_q, d = 1, 2 + FORWARD_MISALIGNED.index((placement, operands)), 16, 32
    s_kv = s_q if placement == "packed" else 24
    tensors = dict(zip("qkv", _layout("unpacked QKV", b, h, s_q, s_kv, d, torch.half)))
    tensors["dropoutseed"], tensors["dropoutoffset"] = torch.tensor([91]), torch.tensor([5])
    for index, start in enumerate(STARTS):
        placed, allocations = _placed(tensors, placement, operands, start)
        before = {name: t.clone() for name, t in placed.items()}
        allocations_before = [allocation.clone() for allocation, _ in allocations]
        o, lse = rules.mha_forward(placed["q"], placed["k"], placed["v"], 0.25, True, True, 0.3,
                                   placed["dropoutseed"], placed["dropoutoffset"])
        runs = _executions(calls)
        assert len(runs) == index + 1
        assert runs[-1]["dropout"] == dict(probability=pytest.approx(0.3), seed=91, offset=5)
        _assert_close(o, _reference(before["q"], before["k"], before["v"], True, 0.25, (0.3, 91, 5)))
        torch.testing.assert_close(lse.double(), torch.logsumexp(_scores(before["q"], before["k"], True, 0.25), -1),
                                   rtol=1e-5, atol=1e-5)
        # The operands and what lies around them are as they were.
        for (allocation, _), was in zip(allocations, allocations_before):
            assert torch.equal(allocation, was)


BACKWARD_OPERANDS = ["q", "k", "v", "o", "dO", "softmaxstats", "dQ", "dK", "dV", "dropoutseed", "dropoutoffset"]
GRADIENTS = ("dQ", "dK", "dV")
BACKWARD_MISALIGNED = ([("dense", (name,)) for name in BACKWARD_OPERANDS]
                       + [("padded", (name,)) for name in ("q", "k", "v", "o", "dO", "dQ", "dK", "dV")]
                       + [("packed", tuple("qkv")), ("packed", GRADIENTS)])


@pytest.mark.parametrize("placement, operands", BACKWARD_MISALIGNED, ids=_ids(BACKWARD_MISALIGNED))
def test_backward_entry_binds_a_misaligned_operand_through_aligned_memory(rules, calls, placement, operands):
    # An input is read from an aligned copy; a gradient is written to aligned
    # memory and copied into the caller's tensor.  As in the forward test,
    # the operands are placed at an aligned address first, then further in
    # (STARTS), with graph keys of the case's own.
    b, h, s_q, d, scale, p = 1, 2 + BACKWARD_MISALIGNED.index((placement, operands)), 16, 32, 0.2, 0.25
    s_kv = s_q if placement == "packed" else 24
    seed, offset = torch.tensor([SEED]), torch.tensor([OFFSET])
    q, k, v = _layout("unpacked QKV", b, h, s_q, s_kv, d, torch.half)
    o, stats = rules.mha_forward(q, k, v, scale, True, True, p, seed, offset)
    tensors = dict(q=q, k=k, v=v, o=o, dO=_randn(b, h, s_q, d, dtype=torch.half, seed=11), softmaxstats=stats,
                   dQ=torch.full_like(q, SENTINEL), dK=torch.full_like(k, SENTINEL), dV=torch.full_like(v, SENTINEL),
                   dropoutseed=seed, dropoutoffset=offset)
    for index, start in enumerate(STARTS):
        placed, allocations = _placed(tensors, placement, operands, start)
        before = {name: t.clone() for name, t in placed.items()}
        allocations_before = [allocation.clone() for allocation, _ in allocations]
        rules.mha_backward(*(placed[name] for name in ("q", "k", "v", "o", "dO", "softmaxstats")), scale, True, p,
                           placed["dropoutseed"], placed["dropoutoffset"], *(placed[name] for name in GRADIENTS))
        assert [run["tag"] for run in _executions(calls)] == ["SDPA"] + ["SDPA_BWD"] * (index + 1)
        references = _reference_grads(before["q"], before["k"], before["v"], before["dO"], True, scale,
                                      (p, SEED, OFFSET))
        for name, ref in zip(GRADIENTS, references):
            _assert_close(placed[name], ref)
        # The inputs are as they were, and so is what lies around the
        # operands: only the gradients' own elements were written.
        for name in BACKWARD_OPERANDS[:6]:
            assert torch.equal(placed[name], before[name]), name
        for (allocation, held), was in zip(allocations, allocations_before):
            written = [placed[name] for name in held if name in GRADIENTS]
            assert torch.equal(_outside(allocation, written), _outside(was, written)), held
