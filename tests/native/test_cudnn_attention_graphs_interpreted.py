"""The cuDNN attention path under the CPU interpreter
(tests/native/attention_interpreter.h), continued: masked calls take ATen
and build no graph; graphs and plans are built once per thread and key and
then reused; the backward graph reads o, dO and the statistics and writes
the gradients each in its own tensor's layout; the graphs compute in float.

Expected values come from copies of the inputs taken before the call.
"""

import json
import re
import threading

import pytest
import torch
import torch.nn.functional as F

from tests.native.test_cudnn_attention_interpreted import (  # noqa: F401  (fixtures)
    OFFSET,
    OP,
    SEED,
    WORKSPACE,
    _assert_close,
    _copies,
    _executions,
    _layout,
    _randn,
    _reference,
    _reference_grads,
    calls,
    rules,
)


def _on_a_new_thread(body):
    """body() on a thread of its own, whose graph caches start empty and go
    with it."""
    results, errors = [], []

    def run():
        try:
            results.append(body())
        except BaseException as error:  # noqa: BLE001  (re-raised below)
            errors.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if errors:
        raise errors[0]
    return results[0]


class _Builds:
    """Graphs and plans the interpreter built within a `with` block."""

    def __init__(self, calls):
        self.calls = calls

    def __enter__(self):
        self.before = (self.calls.graph_builds, self.calls.plan_builds)
        return self

    def __exit__(self, *exc):
        self.count = (self.calls.graph_builds - self.before[0], self.calls.plan_builds - self.before[1])


# ---------------------------------------------------------------------------
# Masked calls: the graph has no mask input, so they take ATen


def _mask(kind, shape, seed):
    generator = torch.Generator().manual_seed(seed)
    if kind == "bool":
        keep = torch.rand(shape, generator=generator) > 0.4
        keep[..., 0] = True  # every query keeps a key
        return keep
    return (torch.randn(shape, generator=generator) * 3).to(kind)


# (layout, dtype, (b, h, s_q, s_kv, d), mask kind (bool or an additive mask's dtype), mask shape, dropout_p)
MASK_CASES = {
    "bool [s_q, s_kv]": ("contiguous", torch.half, (2, 3, 16, 24, 32), "bool", "qk", 0.0),
    "bool [s_kv]": ("unpacked QKV", torch.bfloat16, (2, 2, 8, 16, 32), "bool", "k", 0.0),
    "bool over heads [b, 1, s_q, s_kv]": ("packed KV", torch.bfloat16, (2, 2, 16, 24, 32), "bool", "b1qk", 0.0),
    "additive over batch [1, h, s_q, s_kv]": ("unpacked QKV", torch.half, (2, 3, 24, 16, 32), torch.half, "1hqk",
                                              0.0),
    "additive [b, h, s_q, s_kv]": ("packed QKV", torch.bfloat16, (2, 2, 16, 16, 32), torch.bfloat16, "bhqk", 0.0),
    "float32 additive over batch and heads [1, 1, 1, s_kv]": ("contiguous", torch.half, (1, 2, 16, 32, 64),
                                                              torch.float, "111k", 0.0),
    "bool with dropout": ("contiguous", torch.half, (1, 2, 16, 16, 32), "bool", "b1qk", 0.3),
}


def _mask_shape(code, b, h, s_q, s_kv):
    sizes = dict(b=b, h=h, q=s_q, k=s_kv, **{"1": 1})
    return tuple(sizes[c] for c in code)


@pytest.mark.parametrize("name", MASK_CASES)
def test_masked_calls_take_aten_and_build_no_graph(calls, name):
    layout, dtype, (b, h, s_q, s_kv, d), kind, shape, dropout_p = MASK_CASES[name]
    q, k, v = _layout(layout, b, h, s_q, s_kv, d, dtype)
    mask = _mask(kind, _mask_shape(shape, b, h, s_q, s_kv), seed=5)
    q_, k_, v_, mask_ = _copies(q, k, v, mask)
    # ATen's CPU kernel choice reads a mask's last two sizes: the reference
    # takes a 1-D one broadcast to the scores.
    mask_ = mask_.expand(s_q, s_kv) if mask_.dim() < 2 else mask_

    torch.manual_seed(0)
    out = OP(q, k, v, attn_mask=mask, dropout_p=dropout_p)
    assert (calls.graph_builds, _executions(calls), calls.increments) == (0, [], [])
    torch.manual_seed(0)
    expected = F.scaled_dot_product_attention(q_, k_, v_, attn_mask=mask_, dropout_p=dropout_p)
    assert out.dtype == dtype and out.stride() == torch.empty_like(q).stride()
    _assert_close(out, expected.double())
    # The mask matters, and without it the same call runs on cuDNN.
    torch.manual_seed(0)
    assert not torch.allclose(expected, F.scaled_dot_product_attention(q_, k_, v_, dropout_p=dropout_p))
    OP(q, k, v, dropout_p=dropout_p)
    assert len(_executions(calls)) == 1


@pytest.mark.parametrize("kind", ["bool", torch.half], ids=["bool", "additive"])
def test_masked_causal_calls_get_atens_refusal_and_build_no_graph(calls, kind):
    q, k, v = _layout("contiguous", 1, 2, 16, 16, 32, torch.half)
    mask = _mask(kind, (16, 16), seed=6)
    with pytest.raises(RuntimeError, match="Explicit attn_mask should not be set when is_causal=True"):
        OP(q, k, v, attn_mask=mask, is_causal=True)
    assert (calls.graph_builds, _executions(calls)) == (0, [])


# ---------------------------------------------------------------------------
# Graphs and plans are built once per thread and key

BASE_CALL = dict(layout="contiguous", dtype=torch.half, shape=(1, 2, 16, 24, 32), is_causal=False, scale=0.25,
                 stats=True, dropout=None)
DROPOUT_STATE = (91, 5)


def _forward(rules, call):
    """run_cudnn_SDP_fprop on a call of BASE_CALL's form, checked against
    ATen (the interpreter's mask with dropout)."""
    q, k, v = _layout(call["layout"], *call["shape"], call["dtype"])
    p, seed, offset = 0.0, None, None
    reference_dropout = None
    if call["dropout"] is not None:
        p, seed_dtype = call["dropout"]
        seed, offset = (torch.tensor([x], dtype=seed_dtype) for x in DROPOUT_STATE)
        reference_dropout = (p, *DROPOUT_STATE)
    q_, k_, v_ = _copies(q, k, v)
    o, stats = rules.mha_forward(q, k, v, call["scale"], call["stats"], call["is_causal"], p, seed, offset)
    _assert_close(o, _reference(q_, k_, v_, call["is_causal"], call["scale"], reference_dropout))
    assert (stats is not None) == call["stats"]


# name: (first call, second call (each as changes to BASE_CALL), whether the second builds a graph of its own)
FORWARD_KEY_CASES = {
    "shape": ({}, dict(shape=(1, 2, 16, 32, 32)), True),
    "layout": ({}, dict(layout="unpacked QKV"), True),
    "key's strides alone": (dict(layout="unpacked QKV"), dict(layout="mixed"), True),
    "dtype": ({}, dict(dtype=torch.bfloat16), True),
    "causal": ({}, dict(is_causal=True), True),
    "statistics": ({}, dict(stats=False), True),
    "dropout": ({}, dict(dropout=(0.3, torch.long)), True),
    "dropout probability": (dict(dropout=(0.3, torch.long)), dict(dropout=(0.5, torch.long)), True),
    "dropout state's dtype": (dict(dropout=(0.3, torch.long)), dict(dropout=(0.3, torch.int)), True),
    # The scale is handed over at run time (Attn_scale is passed by value):
    # one graph serves every scale.
    "scale": ({}, dict(scale=0.5), False),
    # The device is a part of the key too: test_graphs_are_cached_per_device
    # in test_cudnn_attention_interpreted.py runs one problem on two devices.
}


@pytest.mark.parametrize("name", FORWARD_KEY_CASES)
def test_forward_graphs_are_built_once_per_key(rules, name):
    first, second, own_graph = FORWARD_KEY_CASES[name]

    def body():
        with rules.interpreter(9, 0, SEED, OFFSET, WORKSPACE) as calls:
            counts = []
            for changes in (first, first, second, second):
                with _Builds(calls) as builds:
                    _forward(rules, dict(BASE_CALL, **changes))
                counts.append(builds.count)
            return counts, [run["gid"] for run in _executions(calls)], rules.mha_graph_cache_sizes()

    counts, gids, cache_sizes = _on_a_new_thread(body)
    # (graphs, plans) built by each call; each ran the graph of its key.
    assert counts == [(1, 1), (0, 0), (own_graph, own_graph), (0, 0)]
    assert gids[0] == gids[1] and gids[2] == gids[3] and (gids[2] != gids[0]) == own_graph
    assert cache_sizes == (1 + own_graph, 0)


def test_operator_reuses_its_graphs(rules):
    def body():
        with rules.interpreter(9, 0, SEED, OFFSET, WORKSPACE) as calls:
            q, k, v = _layout("packed KV", 1, 2, 16, 24, 32, torch.half)
            q_, k_, v_ = _copies(q, k, v)
            counts = []
            for kwargs in ({}, {}, dict(is_causal=True), dict(is_causal=True), dict(scale=0.3)):
                with _Builds(calls) as builds:
                    out = OP(q, k, v, **kwargs)
                counts.append(builds.count)
                _assert_close(out, _reference(q_, k_, v_, kwargs.get("is_causal", False), kwargs.get("scale")))
            return counts

    assert _on_a_new_thread(body) == [(1, 1), (0, 0), (1, 1), (0, 0), (0, 0)]


def test_each_thread_builds_its_own_graphs(rules):
    def body():
        with rules.interpreter(9, 0, SEED, OFFSET, WORKSPACE) as calls:
            with _Builds(calls) as builds:
                _forward(rules, BASE_CALL)
                _forward(rules, BASE_CALL)
            return builds.count

    assert [_on_a_new_thread(body) for _ in range(2)] == [(1, 1), (1, 1)]


# ---------------------------------------------------------------------------
# The backward graph: each tensor in its own layout


def _in_layout(t, layout):
    """A copy of the [b, h, s, d] tensor `t` (or [b, h, s] statistics) laid
    out as `layout` names its dimensions; "padded": rows of d + 8 elements."""
    b, h, s = t.shape[:3]
    if layout == "bhsd" or layout == "bhs":
        out = torch.empty_like(t, memory_format=torch.contiguous_format)
    elif layout == "bshd":
        out = torch.empty(b, s, h, t.shape[3], dtype=t.dtype).transpose(1, 2)
    elif layout == "sbhd":
        out = torch.empty(s, b, h, t.shape[3], dtype=t.dtype).permute(1, 2, 0, 3)
    elif layout == "padded":
        out = torch.empty(b, h, s, t.shape[3] + 8, dtype=t.dtype)[..., : t.shape[3]]
    elif layout == "bsh":
        out = torch.empty(b, s, h, dtype=t.dtype).transpose(1, 2)
    elif layout == "bhs1":
        out = torch.empty(b, h, s, 1, dtype=t.dtype)
        return out.copy_(t.unsqueeze(-1))
    else:
        raise ValueError(layout)
    return out.copy_(t)


def _gradient(layout, b, h, s, d, dtype):
    return _in_layout(torch.zeros(b, h, s, d, dtype=dtype), layout)


def _backward(rules, layout, dtype, shape, is_causal, dropout, o_layout, do_layout, stats_layout, grad_layouts):
    """run_cudnn_SDP_bprop with o, dO, the statistics and the gradients laid
    out as named; checks the gradients against ATen's and that no input was
    written."""
    b, h, s_q, s_kv, d = shape
    q, k, v = _layout(layout, *shape, dtype)
    scale = 0.5 / d**0.5
    p = dropout[0] if dropout else 0.0
    seed, offset = (torch.tensor([dropout[1]]), torch.tensor([dropout[2]])) if dropout else (None, None)
    o, stats = rules.mha_forward(q, k, v, scale, True, is_causal, p, seed, offset)
    o, stats = _in_layout(o, o_layout), _in_layout(stats, stats_layout)
    d_out = _in_layout(_randn(b, h, s_q, d, dtype=dtype, seed=11), do_layout)
    grads = [_gradient(g, b, h, s, d, dtype) for g, s in zip(grad_layouts, (s_q, s_kv, s_kv))]
    inputs = (q, k, v, o, d_out, stats)
    copies = _copies(*inputs)
    rules.mha_backward(q, k, v, o, d_out, stats, scale, is_causal, p, seed, offset, *grads)
    for grad, ref in zip(grads, _reference_grads(*copies[:3], copies[4], is_causal, scale, dropout)):
        _assert_close(grad, ref)
    assert all(torch.equal(t, c) for t, c in zip(inputs, copies))


# (layout of q, k, v, dtype, (b, h, s_q, s_kv, d), is_causal, layouts of o, dO, the statistics and dQ, dK, dV)
BACKWARD_LAYOUT_CASES = {
    "q [b, h, s, d], o and dO [b, s, h, d]": ("contiguous", torch.half, (2, 2, 16, 24, 32), True,
                                              ("bshd", "bshd", "bhs", ("bhsd", "bhsd", "bhsd"))),
    "packed QKV, o [s, b, h, d], dO padded": ("packed QKV", torch.bfloat16, (1, 3, 16, 16, 32), False,
                                              ("sbhd", "padded", "bhs", ("padded", "sbhd", "bshd"))),
    "o padded, dO [s, b, h, d]": ("unpacked QKV", torch.half, (2, 2, 24, 16, 32), False,
                                  ("padded", "sbhd", "bhs", ("bhsd", "bhsd", "sbhd"))),
    "packed KV, o [b, h, s, d], statistics with a trailing 1": (
        "packed KV", torch.half, (1, 2, 16, 32, 64), True, ("bhsd", "sbhd", "bhs1", ("sbhd", "padded", "bhsd"))),
}


@pytest.mark.parametrize("name", BACKWARD_LAYOUT_CASES)
def test_backward_reads_and_writes_each_tensor_in_its_own_layout(rules, calls, name):
    layout, dtype, shape, is_causal, (o_layout, do_layout, stats_layout, grad_layouts) = BACKWARD_LAYOUT_CASES[name]
    _backward(rules, layout, dtype, shape, is_causal, None, o_layout, do_layout, stats_layout, grad_layouts)


BACKWARD_BASE = dict(o="bhsd", dO="bhsd", stats="bhs", dQ="bhsd", dK="bhsd", dV="bhsd", is_causal=False,
                     dropout=None)

# name: (the one part in which the second call differs from BACKWARD_BASE,
# whether it builds a backward graph of its own)
BACKWARD_KEY_CASES = {
    "o": (dict(o="bshd"), True),
    "dO": (dict(dO="padded"), True),
    "dQ": (dict(dQ="sbhd"), True),
    "dK": (dict(dK="bshd"), True),
    "dV": (dict(dV="padded"), True),
    "causal": (dict(is_causal=True), True),
    "dropout": (dict(dropout=(0.2, SEED, OFFSET)), True),
    # The same memory as [b, h, s_q]: the same graph.  (cuDNN takes packed
    # statistics only.)
    "statistics with a trailing 1": (dict(stats="bhs1"), False),
}


@pytest.mark.parametrize("name", BACKWARD_KEY_CASES)
def test_backward_graphs_are_built_once_per_key(rules, name):
    def backward(calls, call):
        with _Builds(calls) as builds:
            _backward(rules, "contiguous", torch.half, (1, 2, 16, 24, 32), call["is_causal"], call["dropout"],
                      call["o"], call["dO"], call["stats"], (call["dQ"], call["dK"], call["dV"]))
        return builds.count

    def body():
        with rules.interpreter(9, 0, SEED, OFFSET, WORKSPACE) as calls:
            # Each backward call runs a forward call first (cached after the
            # first of its key): only the backward graphs are counted.
            second = dict(BACKWARD_BASE, **BACKWARD_KEY_CASES[name][0])
            counts = [backward(calls, call) for call in (BACKWARD_BASE, BACKWARD_BASE, second, second)]
            backward_runs = [run["gid"] for run in _executions(calls) if run["tag"] == "SDPA_BWD"]
            return counts, backward_runs, rules.mha_graph_cache_sizes()[1]

    own_graph = BACKWARD_KEY_CASES[name][1]
    counts, gids, cached = _on_a_new_thread(body)
    forward_of_second = int(name in ("causal", "dropout"))
    assert counts == [(2, 2), (0, 0), (own_graph + forward_of_second,) * 2, (0, 0)]
    assert gids[0] == gids[1] and gids[2] == gids[3] and (gids[2] != gids[0]) == own_graph
    assert cached == 1 + own_graph


# ---------------------------------------------------------------------------
# Data types: half and bfloat16 operands, computed in float

# name: (the operands' dtype, the graph's data type changed, its new value, the interpreter's refusal)
DATA_TYPE_CASES = {
    "as built": (torch.half, "compute", "FLOAT", ""),
    "computed in half": (torch.half, "compute", "HALF",
                         "the graph's compute_data_type is \"HALF\"; attention on Half operands needs Float"),
    "bfloat16 computed in bfloat16": (
        torch.bfloat16, "compute", "BFLOAT16",
        "the graph's compute_data_type is \"BFLOAT16\"; attention on BFloat16 operands needs Float"),
    "intermediates in half": (torch.half, "intermediate", "HALF",
                              "the graph's intermediate_data_type is \"HALF\"; attention on Half operands needs Float"),
    "intermediates unset": (torch.bfloat16, "intermediate", "NOT_SET",
                            "the graph's intermediate_data_type is null"),
    "io type not the operands'": (torch.half, "io", "BFLOAT16",
                                  "the graph's io_data_type is \"BFLOAT16\"; attention on Half operands needs Half"),
}


@pytest.mark.parametrize("name", DATA_TYPE_CASES)
def test_interpreter_refuses_graphs_that_do_not_compute_in_float(rules, calls, name):
    dtype, field, data_type, message = DATA_TYPE_CASES[name]
    q, k, v = _layout("contiguous", 1, 2, 8, 8, 32, dtype)
    got = rules.interpreted_forward_data_type(q, k, v, field, data_type)
    assert message in got and bool(got) == bool(message)


# ---------------------------------------------------------------------------
# A failed execution: a clear error, and no graph cached for it

# name: (what is called, the step that fails on the device, the error)
FAILURE_CASES = {
    "forward, execution": ("forward", "execute", "run_cudnn_SDP_fprop: cuDNN could not run the attention graph: "
                                                 "injected: CUDNN_STATUS_EXECUTION_FAILED"),
    "forward, workspace": ("forward", "workspace", "run_cudnn_SDP_fprop: could not allocate the 256-byte cuDNN "
                                                   "workspace"),
    "operator, execution": ("operator", "execute", "cuDNN could not run the attention graph: injected"),
    "backward, execution": ("backward", "execute", "run_cudnn_SDP_bprop: cuDNN could not run the attention graph: "
                                                   "injected: CUDNN_STATUS_EXECUTION_FAILED"),
    "backward, workspace": ("backward", "workspace", "run_cudnn_SDP_bprop: could not allocate the 256-byte cuDNN "
                                                     "workspace"),
}


@pytest.mark.parametrize("name", FAILURE_CASES)
def test_a_failed_execution_raises_and_leaves_no_graph_cached(rules, name):
    entry, step, message = FAILURE_CASES[name]
    assert WORKSPACE == 256
    scale, shape = 0.25, (1, 2, 16, 24, 32)

    def body():
        with rules.interpreter(9, 0, SEED, OFFSET, WORKSPACE) as calls:
            q, k, v = _layout("contiguous", *shape, torch.half)
            copies = _copies(q, k, v)
            # The forward pass the backward one needs, with statistics (a key
            # the forward calls below do not share).
            o, stats = rules.mha_forward(q, k, v, scale, True, False, 0.0, None, None)
            d_out = _randn(1, 2, 16, 32, dtype=torch.half, seed=11)
            grads = [torch.zeros_like(t) for t in (q, k, v)]

            def call():
                if entry == "forward":
                    return [rules.mha_forward(q, k, v, scale, False, False, 0.0, None, None)[0]]
                if entry == "operator":
                    return [OP(q, k, v, scale=scale)]
                rules.mha_backward(q, k, v, o, d_out, stats, scale, False, 0.0, None, None, *grads)
                return grads

            before = rules.mha_graph_cache_sizes()
            with calls.failing(step):
                with pytest.raises(RuntimeError, match=re.escape(message)):
                    call()
            assert before == rules.mha_graph_cache_sizes() == (1, 0)
            # Nothing was cached: the next call builds its graph again and runs it.
            with _Builds(calls) as builds:
                results = call()
            assert builds.count == (1, 1)
            q_, k_, v_ = copies
            expected = ([_reference(q_, k_, v_, False, scale)] if entry != "backward"
                        else _reference_grads(q_, k_, v_, d_out, False, scale, None))
            for got, ref in zip(results, expected):
                _assert_close(got, ref)

    _on_a_new_thread(body)


# name: (how the drawn dropout state differs from what the graph reads, the error)
DROPOUT_STATE_CASES = {
    # The operator's graph declares int64 seed and offset: int32 ones, read
    # as int64, would be read past their end.
    "int32": ("int32 dropout state", "run_cudnn_SDP_fprop: expected dropoutseed of dtype Long, got Int"),
    # The graph reads one element: a longer seed is no state it was given.
    "two-element seed": ("two-element dropout seed",
                         "run_cudnn_SDP_fprop: expected dropoutseed to be a one-element tensor with dropout on"),
    "on another device": ("dropout state on device 1",
                          "run_cudnn_SDP_fprop: expected dropoutseed on the device of q, cuda:0, got cuda:1"),
}


@pytest.mark.parametrize("name", DROPOUT_STATE_CASES)
def test_a_drawn_dropout_state_the_graph_cannot_read_is_refused(rules, calls, name):
    step, message = DROPOUT_STATE_CASES[name]
    q, k, v = _layout("contiguous", 1, 2, 16, 24, 32, torch.half)
    before = rules.mha_graph_cache_sizes()
    with calls.failing(step):
        with pytest.raises(RuntimeError, match=re.escape(message)):
            OP(q, k, v, dropout_p=0.3)
    assert _executions(calls) == [] and rules.mha_graph_cache_sizes() == before


# ---------------------------------------------------------------------------
# A graph cuDNN refuses to build


def test_a_refused_graph_takes_aten_in_the_operator_and_raises_in_the_entry_point(rules):
    def body():
        with rules.interpreter(9, 0, SEED, OFFSET, WORKSPACE) as calls:
            q, k, v = _layout("contiguous", 1, 2, 16, 24, 32, torch.half)
            q_, k_, v_ = _copies(q, k, v)
            rules.refuse_forward_graphs("injected refusal")
            try:
                for kwargs in (dict(is_causal=True), dict(is_causal=True), dict(dropout_p=0.3)):
                    torch.manual_seed(0)
                    out = OP(q, k, v, **kwargs)
                    torch.manual_seed(0)
                    _assert_close(out, F.scaled_dot_product_attention(q_, k_, v_, **kwargs).double())
                # Nothing ran on cuDNN nor drew from its generator.
                assert (calls.graph_builds, _executions(calls), calls.increments) == (0, [], [])
                # The entry point without a fallback raises cuDNN's refusal.
                with pytest.raises(RuntimeError, match="cuDNN Frontend error: injected refusal"):
                    rules.mha_forward(q, k, v, 0.25, False, False, 0.0, None, None)
            finally:
                rules.refuse_forward_graphs(None)
            # The refusal is kept for its key: no build; another key builds.
            with _Builds(calls) as builds:
                _assert_close(OP(q, k, v, is_causal=True), _reference(q_, k_, v_, is_causal=True))
            assert builds.count == (0, 0) and _executions(calls) == []
            with _Builds(calls) as builds:
                _assert_close(OP(q, k, v), _reference(q_, k_, v_))
            assert builds.count == (1, 1) and len(_executions(calls)) == 1
            assert rules.mha_graph_cache_sizes() == (1, 0)

    _on_a_new_thread(body)


@pytest.mark.parametrize("entry", ["forward", "backward"])
def test_dropout_seed_and_offset_of_two_dtypes_are_refused(rules, calls, entry):
    # The graph declares both with the seed's type: an int32 offset would be
    # read as int64, past its end.
    b, h, s_q, s_kv, d = 1, 2, 16, 24, 32
    q, k, v = _layout("contiguous", b, h, s_q, s_kv, d, torch.half)
    seed, offset = torch.tensor([SEED]), torch.tensor([OFFSET], dtype=torch.int)
    message = f"run_cudnn_SDP_{entry[0]}prop: expected dropoutseed and dropoutoffset of one dtype, got Long and Int"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        if entry == "forward":
            rules.mha_forward(q, k, v, 0.25, True, False, 0.3, seed, offset)
        else:
            o, stats = torch.zeros_like(q), torch.zeros(b, h, s_q)
            rules.mha_backward(q, k, v, o, torch.ones_like(o), stats, 0.25, False, 0.3, seed, offset,
                               *(torch.empty_like(t) for t in (q, k, v)))
    assert _executions(calls) == []
