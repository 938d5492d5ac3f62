"""cuDNN attention graphs on CPU: keys, the per-thread LRU cache, argument
checks, and the forward and backward graphs the operator builds, validated
by cudnn-frontend and lowered to cuDNN operation graphs without a GPU.

Tensors are meta tensors: only their sizes, strides and dtypes matter.
"""

import itertools
import math
import re

import pytest
import torch

from tests.native import attention_rules

B, H, S_Q, S_KV, D = 2, 4, 64, 96, 64
HALF, BF16 = 3, 10  # cudnn-frontend DataType_t
INT32, INT64, FLOAT = 5, 11, 1


@pytest.fixture(scope="module")
def rules():
    return attention_rules.load()


def _meta(*shape, dtype=torch.half):
    return torch.empty(*shape, dtype=dtype, device="meta")


def _layout(name, b=B, h=H, s_q=S_Q, s_kv=S_KV, d=D, dtype=torch.half):
    """Meta views with the strides of the four layouts the operator admits."""
    if name == "packed QKV":
        qkv = _meta(b, s_q, 3, h, d, dtype=dtype)
        return tuple(qkv[:, :, i].transpose(1, 2) for i in range(3))
    if name == "packed KV":
        kv = _meta(b, s_kv, 2, h, d, dtype=dtype)
        return _meta(b, s_q, h, d, dtype=dtype).transpose(1, 2), kv[:, :, 0].transpose(1, 2), kv[:, :, 1].transpose(1, 2)
    if name == "unpacked QKV":
        return tuple(_meta(b, s, h, d, dtype=dtype).transpose(1, 2) for s in (s_q, s_kv, s_kv))
    return _meta(b, h, s_q, d, dtype=dtype), _meta(b, h, s_kv, d, dtype=dtype), _meta(b, h, s_kv, d, dtype=dtype)


LAYOUTS = ["packed QKV", "packed KV", "unpacked QKV", "contiguous"]
SEED64 = torch.zeros(1, dtype=torch.long)
SEED32 = torch.zeros(1, dtype=torch.int)


def _fnv1a32(data: bytes) -> int:
    value = 0x811C9DC5
    for byte in data:
        value = ((value ^ byte) * 16777619) % 2**32
    return value


# ---------------------------------------------------------------------------
# Keys


def _key_args(**overrides):
    q, k, v = _layout("contiguous")
    args = dict(device=0, b=B, h=H, s_q=S_Q, s_kv=S_KV, d=D, q=q, k=k, v=v, dropout=0.0, is_causal=False,
                stats=False, seed=None)
    args.update(overrides)
    return args


def _forward_key(rules, prefill=0, **overrides):
    a = _key_args(**overrides)
    return rules.forward_key(a["device"], a["b"], a["h"], a["s_q"], a["s_kv"], a["d"], a["q"], a["k"], a["v"],
                             a["dropout"], a["is_causal"], a["stats"], a["seed"], prefill)


def test_key_bytes_do_not_depend_on_prior_memory(rules):
    # Gaps between fields are zero-filled, so equal calls give equal keys.
    assert _forward_key(rules, prefill=0x00) == _forward_key(rules, prefill=0xFF)
    assert _forward_key(rules, prefill=0xA5, dropout=0.25, seed=SEED64, is_causal=True) == _forward_key(
        rules, prefill=0x00, dropout=0.25, seed=SEED64, is_causal=True)


def test_key_hash_is_fnv1a_over_every_byte(rules):
    a = _key_args(dropout=0.1, seed=SEED32, is_causal=True, stats=True)
    expected = _fnv1a32(_forward_key(rules, **a))
    assert rules.forward_key_hash(a["device"], a["b"], a["h"], a["s_q"], a["s_kv"], a["d"], a["q"], a["k"], a["v"],
                                  a["dropout"], a["is_causal"], a["stats"], a["seed"]) == expected


@pytest.mark.parametrize(
    "overrides",
    [
        dict(is_causal=True),
        dict(stats=True),
        dict(dropout=0.1, seed=SEED64),
        dict(device=1),
        dict(q=_meta(B, H, S_Q, D, dtype=torch.bfloat16)),
        dict(k=torch.empty_strided((B, H, S_KV, D), (H * S_KV * D, D, H * D, 1), dtype=torch.half, device="meta")),
    ],
    ids=["causal", "stats", "dropout", "device", "dtype", "one stride"],
)
def test_each_part_of_the_call_changes_the_key(rules, overrides):
    assert _forward_key(rules, **overrides) != _forward_key(rules)


def test_dropout_seed_dtype_is_part_of_the_key(rules):
    # The graph declares the seed's type: an int32 seed needs another graph.
    assert _forward_key(rules, dropout=0.1, seed=SEED32) != _forward_key(rules, dropout=0.1, seed=SEED64)


def test_extents_that_do_not_fit_the_key_are_refused(rules):
    q = torch.empty_strided((1, 1, 2, 64), (2**32 + 128, 128, 64, 1), dtype=torch.half, device="meta")
    with pytest.raises(RuntimeError, match=r"Q tensor strides \[4294967424, 128, 64, 1\] do not fit the 32-bit "
                                           r"fields of the cuDNN attention graph key"):
        _forward_key(rules, q=q, b=1, h=1, s_q=2)


def test_key_refuses_tensors_that_are_not_4d(rules):
    with pytest.raises(RuntimeError, match="K tensor has unexpected number of dims: expected 4, got 3"):
        _forward_key(rules, k=_meta(H, S_KV, D))


def _backward_tensors(**layouts):
    q, k, v = _layout("contiguous")
    t = dict(q=q, k=k, v=v, o=_meta(B, H, S_Q, D), dO=_meta(B, H, S_Q, D),
             stats=_meta(B, H, S_Q, dtype=torch.float), dQ=_meta(B, H, S_Q, D), dK=_meta(B, H, S_KV, D),
             dV=_meta(B, H, S_KV, D))
    t.update(layouts)
    return t


def _backward_key(rules, **layouts):
    t = _backward_tensors(**layouts)
    return rules.backward_key(t["q"], t["k"], t["v"], t["o"], t["dO"], t["stats"], t["dQ"], t["dK"], t["dV"], 0.0,
                              False, None)


def _bshd(s):
    return _meta(B, s, H, D).transpose(1, 2)


@pytest.mark.parametrize("name", ["o", "dO", "dQ", "dK", "dV", "stats"])
def test_backward_key_covers_every_layout_the_graph_fixes(rules, name):
    other = _bshd(S_KV if name in ("dK", "dV") else S_Q)
    if name == "stats":
        other = _meta(B, S_Q, H, dtype=torch.float).transpose(1, 2)
    assert _backward_key(rules, **{name: other}) != _backward_key(rules)


# ---------------------------------------------------------------------------
# The per-thread LRU cache: steps are [id] (find) or [id, value] (update);
# the trace answers each find, then the final size.


@pytest.mark.parametrize(
    "limit, steps, expected",
    [
        # The least recently used entry goes; a find counts as a use.
        (2, [[1, 10], [2, 20], [1], [3, 30], [2], [1], [3]], [10, None, 10, 30, 2]),
        (2, [[1, 10], [2, 20], [3, 30], [1], [2], [3]], [None, 20, 30, 2]),
        # An update replaces the value of its key.
        (2, [[1, 10], [1, 11], [1]], [11, 1]),
        # 0: no bound.
        (0, [[i, i] for i in range(50)] + [[0], [49]], [0, 49, 50]),
        # Negative: nothing is kept.
        (-1, [[1, 10], [1]], [None, 0]),
    ],
    ids=["find refreshes", "oldest evicted", "update replaces", "unbounded", "disabled"],
)
def test_graph_cache_bound(rules, limit, steps, expected):
    assert rules.cache_trace(limit, steps) == expected


REFUSED_1 = "refused: cuDNN Frontend error: refused 1"
REMEMBERED_1 = "remembered: cuDNN Frontend error: refused 1"


@pytest.mark.parametrize(
    "refusals, steps, trace, builds",
    [
        # A refused key falls back without building again; other keys build.
        (True, [[1, 1], [1, 0], [2, 0], [2, 0]], [REFUSED_1, REMEMBERED_1, "built 20", "cached 20"], 2),
        # Refusals are kept as graphs are: least recently used first out.
        (True, [[1, 1], [2, 1], [3, 1], [1, 0]],
         [REFUSED_1, "refused: cuDNN Frontend error: refused 2", "refused: cuDNN Frontend error: refused 3",
          "built 10"], 4),
        # A failure that is no refusal raises, and is not kept: one of the
        # frontend's for the device, or any other.
        (True, [[1, 3], [1, 2], [1, 0]],
         ["raised: cuDNN Frontend error: cudaGetDevice failed", "raised: out of something else", "built 10"], 3),
        # Without a fallback the refusal raises, as before.
        (False, [[1, 1], [1, 0]], ["raised: cuDNN Frontend error: refused 1", "built 10"], 2),
    ],
    ids=["refused once", "bounded", "other errors", "no fallback"],
)
def test_a_refused_graph_is_reported_once_per_key(rules, refusals, steps, trace, builds):
    assert rules.graph_refusal_trace(2, refusals, steps) == (trace, builds)


@pytest.mark.parametrize(
    "code, message, refusal",
    [
        ("GRAPH_NOT_SUPPORTED", "No valid engine configs for ...", True),
        ("INVALID_VALUE", "hidden_dim should be multiple of 8", True),
        ("GRAPH_EXECUTION_PLAN_CREATION_FAILED", "Plan at index 0: ... cudnn_status: CUDNN_STATUS_NOT_SUPPORTED",
         True),
        ("CUDNN_BACKEND_API_FAILED", "... failed with message: ..., and code: CUDNN_STATUS_NOT_SUPPORTED_SHAPE", True),
        ("CUDA_API_FAILED", "cudaGetDeviceProperties failed with out of memory", False),
        ("HANDLE_ERROR", "...", False),
        ("INVALID_CUDA_DEVICE", "...", False),
        ("CUDNN_BACKEND_API_FAILED",
         "... and code: CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED", False),
        ("CUDNN_BACKEND_API_FAILED", "... and code: CUDNN_STATUS_NOT_INITIALIZED", False),
        ("GRAPH_EXECUTION_PLAN_CREATION_FAILED",
         "Plan at index 0: ... cudnn_status: CUDNN_STATUS_INTERNAL_ERROR_DEVICE_ALLOCATION_FAILED", False),
        ("GRAPH_EXECUTION_PLAN_CREATION_FAILED", "Plan at index 1: ... CUDNN_STATUS_EXECUTION_FAILED_CUDA_DRIVER",
         False),
    ],
    ids=["no engine", "invalid value", "plan not supported", "backend not supported", "cuda call", "handle",
         "device", "host memory", "not initialized", "device memory", "driver"],
)
def test_only_the_frontends_refusals_of_a_graph_fall_back(rules, code, message, refusal):
    # A graph cuDNN cannot run falls back; a device, driver or memory
    # failure raises rather than being hidden behind ATen.
    assert rules.is_graph_refusal(code, message) == refusal


def test_frontends_own_refusal_is_caught(rules):
    # cudnn-frontend's validation, which runs here without a GPU, refuses a
    # head_dim of 100; one of 64 builds.
    refusal = rules.forward_graph_refusal(*_layout("contiguous", d=100), 90)
    assert refusal.startswith("cuDNN Frontend error: hidden_dim should be multiple of 8")
    assert rules.forward_graph_refusal(*_layout("contiguous", d=64), 90) is None


# ---------------------------------------------------------------------------
# Graphs, validated and lowered for a given compute capability


def _forward_graph(rules, q, k, v, dropout=0.0, is_causal=False, stats=False, seed=None, sm=90):
    return rules.forward_graph(q, k, v, dropout, is_causal, stats, seed, sm)


@pytest.mark.parametrize("sm", [80, 90, 100])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype, io_type", [(torch.half, HALF), (torch.bfloat16, BF16)])
def test_forward_graph_over_the_admitted_layouts(rules, sm, layout, dtype, io_type):
    s_kv = S_Q if layout == "packed QKV" else S_KV
    q, k, v = _layout(layout, s_kv=s_kv, dtype=dtype)
    g = _forward_graph(rules, q, k, v, is_causal=True, stats=True, sm=sm)
    # O is described with the layout of the output tensor (empty_like(q)).
    assert g["O"]["dim"] == [B, H, S_Q, D] and g["O"]["stride"] == g["o_strides"]
    assert g["O"]["data_type"] == io_type
    assert g["Stats"] == {"dim": [B, H, S_Q, 1], "stride": [H * S_Q, S_Q, 1, 1], "data_type": FLOAT}


@pytest.mark.parametrize("d", [8, 72, 128, 256])
@pytest.mark.parametrize("s_q, s_kv", [(1, 1), (1, 100), (100, 7), (64, 64)])
def test_forward_graph_over_admitted_sizes(rules, d, s_q, s_kv):
    q, k, v = _layout("contiguous", s_q=s_q, s_kv=s_kv, d=d)
    assert _forward_graph(rules, q, k, v)["O"]["dim"] == [B, H, s_q, d]


@pytest.mark.parametrize("s_q, s_kv", [(1, 100), (100, 7), (64, 64)])
@pytest.mark.parametrize("d", [8, 72, 100, 136, 256])
@pytest.mark.parametrize("sm", [80, 86, 89, 90, 100, 120])
def test_every_call_the_rules_admit_builds_a_graph(rules, sm, d, s_q, s_kv):
    # The eligibility rules, asked with the loaded cuDNN's version, admit
    # nothing that cudnn-frontend refuses to validate and lower.
    version = torch.backends.cudnn.version()
    if version is None:
        pytest.skip("no cuDNN")
    for layout, is_causal, dropout, stats in itertools.product(
            ["contiguous", "unpacked QKV"], [False, True], [0.0, 0.25], [False, True]):
        q, k, v = _layout(layout, s_q=s_q, s_kv=s_kv, d=d)
        eligible, _ = rules.eligibility(q, k, v, None, dropout, is_causal, sm // 10, sm % 10, version, False, True)
        if eligible:
            _forward_graph(rules, q, k, v, dropout=dropout, is_causal=is_causal, stats=stats,
                           seed=SEED64 if dropout else None, sm=sm)


@pytest.mark.parametrize(
    "dropout, stats, seed, pack, seed_type",
    [
        (0.0, False, None, 5, None),
        (0.0, True, None, 6, None),
        (0.1, False, SEED64, 7, INT64),
        (0.1, True, SEED32, 8, INT32),
    ],
)
def test_forward_graph_tensors_and_variant_pack(rules, dropout, stats, seed, pack, seed_type):
    q, k, v = _layout("contiguous")
    g = _forward_graph(rules, q, k, v, dropout=dropout, stats=stats, seed=seed)
    assert g["variant_pack"] == pack
    assert ("Stats" in g) == stats
    assert g.get("Seed", {}).get("data_type") == seed_type


def test_frontend_failures_raise_cudnn_frontend_errors(rules):
    # head_dim 100 is no multiple of 8: cudnn-frontend refuses the graph.
    q, k, v = _layout("contiguous", d=100)
    with pytest.raises(RuntimeError, match="^cuDNN Frontend error: hidden_dim should be multiple of 8"):
        _forward_graph(rules, q, k, v)


def _backward_graph(rules, t, dropout=0.0, is_causal=False, seed=None, sm=90):
    return rules.backward_graph(t["q"], t["k"], t["v"], t["o"], t["dO"], t["stats"], t["dQ"], t["dK"], t["dV"],
                                dropout, is_causal, seed, sm)


@pytest.mark.parametrize("sm", [80, 90])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dropout, seed, pack", [(0.0, None, 10), (0.2, SEED64, 12)])
def test_backward_graph(rules, sm, layout, dropout, seed, pack):
    s_kv = S_Q if layout == "packed QKV" else S_KV
    q, k, v = _layout(layout, s_kv=s_kv)
    t = _backward_tensors(q=q, k=k, v=v, dK=_bshd(s_kv), dV=_bshd(s_kv))
    g = _backward_graph(rules, t, dropout=dropout, is_causal=True, seed=seed, sm=sm)
    assert g["variant_pack"] == pack
    # The [b, h, s_q] statistics are described as [b, h, s_q, 1].
    assert g["Stats"]["dim"] == [B, H, S_Q, 1] and g["Stats"]["stride"] == [H * S_Q, S_Q, 1, 1]
    assert g["dK"]["stride"] == list(t["dK"].stride()) and g["dQ"]["stride"] == list(t["dQ"].stride())


# ---------------------------------------------------------------------------
# Argument checks of the two entry points


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(q=_meta(B, H, S_Q, D, dtype=torch.float)), "run_cudnn_SDP_fprop: expected q to be Half or BFloat16, "
                                                         "got Float"),
        (dict(k=_meta(B, H, S_KV, D, dtype=torch.bfloat16)), "run_cudnn_SDP_fprop: expected k to have dtype Half, "
                                                             "got BFloat16"),
        (dict(v=_meta(B, H, S_Q, D)), r"run_cudnn_SDP_fprop: expected v of shape \[2, 4, 96, 64\], got "
                                      r"\[2, 4, 64, 64\]"),
        (dict(dropout=0.5), "run_cudnn_SDP_fprop: expected dropoutseed to be a one-element tensor with dropout on"),
        (dict(dropout=0.5, seed=torch.zeros(2, dtype=torch.long)),
         "run_cudnn_SDP_fprop: expected dropoutseed to be a one-element tensor with dropout on"),
        (dict(dropout=math.nan, seed=torch.zeros(1)), "run_cudnn_SDP_fprop: expected dropoutseed to be int32 or int64, "
                                                      "got Float"),
    ],
    ids=["q dtype", "k dtype", "v shape", "no seed", "two-element seed", "float seed"],
)
def test_fprop_argument_checks(rules, change, message):
    q, k, v = _layout("contiguous")
    args = dict(q=q, k=k, v=v, dropout=0.0, seed=None)
    args.update(change)
    with pytest.raises(RuntimeError, match=message):
        rules.forward_graph(args["q"], args["k"], args["v"], args["dropout"], False, False, args["seed"], 90)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(o=_meta(B, H, S_KV, D)), r"expected o of shape \[2, 4, 64, 64\], got \[2, 4, 96, 64\]"),
        (dict(dO=_meta(B, H, S_Q, D, dtype=torch.bfloat16)), "expected dO to have dtype Half, got BFloat16"),
        (dict(dK=_meta(B, H, S_Q, D)), r"expected dK of shape \[2, 4, 96, 64\], got \[2, 4, 64, 64\]"),
        (dict(stats=_meta(B, H, S_Q)), "expected softmaxstats to have dtype Float, got Half"),
        (dict(stats=_meta(B, H, S_KV, dtype=torch.float)),
         r"expected softmaxstats of shape \[2, 4, 64\] \(or with a trailing 1\), got \[2, 4, 96\]"),
    ],
    ids=["o shape", "dO dtype", "dK shape", "stats dtype", "stats shape"],
)
def test_bprop_argument_checks(rules, change, message):
    with pytest.raises(RuntimeError, match="run_cudnn_SDP_bprop: " + message):
        _backward_graph(rules, _backward_tensors(**change))


def test_bprop_accepts_four_dimensional_statistics(rules):
    g = _backward_graph(rules, _backward_tensors(stats=_meta(B, H, S_Q, 1, dtype=torch.float)))
    assert g["Stats"]["dim"] == [B, H, S_Q, 1]


# ---------------------------------------------------------------------------
# Limits of the backward graph, checked up front by run_cudnn_SDP_bprop

LIMIT = "run_cudnn_SDP_bprop: cuDNN's attention backward needs "


@pytest.mark.parametrize(
    "version, major, s_q, s_kv, d, message",
    [
        (92400, 8, 64, 96, 128, None),
        (92400, 8, 64, 96, 136, "head_dim at most 128 and a multiple of 8 on compute capability 8.x, got head_dim 136"),
        (92400, 8, 64, 96, 256, "head_dim at most 128 and a multiple of 8 on compute capability 8.x, got head_dim 256"),
        (92400, 12, 64, 96, 192, "head_dim at most 128 and a multiple of 8 on compute capability 12.x, got head_dim 192"),
        (92400, 9, 64, 96, 256, None),
        (92400, 9, 64, 96, 264, "head_dim at most 256 and a multiple of 8 on compute capability 9.x, got head_dim 264"),
        (92400, 10, 64, 96, 256, None),
        (92200, 10, 64, 96, 256, "head_dim at most 128 and a multiple of 8 on compute capability 10.x, or 256 "),
        (92400, 10, 64, 96, 192, "head_dim at most 128 and a multiple of 8 on compute capability 10.x, or 256 "),
        (92400, 10, 64, 96, 384, None),
        (91000, 10, 64, 96, 256, "head_dim at most 128 and a multiple of 8 on compute capability 10.x with cuDNN "
                                 "below 9.11, got head_dim 256"),
        # The bounds of compute capability 10.x, as cudnn-frontend draws them:
        # (256, 512] from 9.11.0, 256 from 9.23.0, multiples of 8 alone.
        (91100, 10, 64, 96, 384, None),
        (92300, 10, 64, 96, 256, None),
        (92400, 10, 64, 96, 512, None),
        (92400, 10, 64, 96, 520, "head_dim at most 128 and a multiple of 8 on compute capability 10.x, or 256 "),
        (92400, 10, 64, 96, 388, "head_dim at most 128 and a multiple of 8 on compute capability 10.x, or 256 "),
        (92400, 8, 1, 1, 64, r"s_q or s_kv above 1, got s_q = s_kv = 1"),
        (92400, 9, 1, 1, 64, r"s_q or s_kv above 1, got s_q = s_kv = 1"),
        (92400, 8, 1, 96, 64, None),
        (92400, 8, 64, 1, 64, None),
    ],
)
def test_bprop_limits(rules, version, major, s_q, s_kv, d, message):
    if message is None:
        rules.bprop_limits(version, major, s_q, s_kv, d)
    else:
        with pytest.raises(RuntimeError, match="^" + LIMIT + message):
            rules.bprop_limits(version, major, s_q, s_kv, d)


@pytest.mark.parametrize("sm", [80, 86, 90, 100, 120])
@pytest.mark.parametrize("s_q, s_kv, d", [(64, 96, 128), (64, 96, 136), (64, 96, 192), (64, 96, 256), (64, 96, 100),
                                          (1, 1, 64), (1, 96, 64), (64, 1, 128)])
def test_bprop_limits_are_cudnn_frontends(rules, sm, s_q, s_kv, d):
    # With the loaded cuDNN, the up-front check refuses exactly the backward
    # graphs that cudnn-frontend refuses to validate.
    version = torch.backends.cudnn.version()
    if version is None:
        pytest.skip("no cuDNN")
    try:
        rules.bprop_limits(version, sm // 10, s_q, s_kv, d)
        admitted = True
    except RuntimeError:
        admitted = False
    t = dict(q=_meta(B, H, s_q, d), k=_meta(B, H, s_kv, d), v=_meta(B, H, s_kv, d), o=_meta(B, H, s_q, d),
             dO=_meta(B, H, s_q, d), stats=_meta(B, H, s_q, dtype=torch.float), dQ=_meta(B, H, s_q, d),
             dK=_meta(B, H, s_kv, d), dV=_meta(B, H, s_kv, d))
    try:
        _backward_graph(rules, t, sm=sm)
        validated = True
    except RuntimeError as e:
        assert str(e).startswith("cuDNN Frontend error: ")
        validated = False
    assert admitted == validated


# ---------------------------------------------------------------------------
# cuDNN's engine search for the attention graphs, on described A100 and H100
# GPUs (tests/native/gpu_descriptions), without a GPU.
#
# The heuristics list the engine configurations they would offer each graph.
# Every attention engine is compiled at run time: finalizing one of its
# configurations loads the CUDA driver, so without a driver cudnn-frontend
# keeps none, and each must be refused for that reason alone (any other
# status, such as an unsupported graph pattern, would fail on the GPU too).
# Where a driver is present the search must end in a supported plan list.
#
# What this proves without a driver: the heuristics offer every graph family
# an engine for the described GPU (they offer none to a GPU they have no
# attention engine for, see the control below).  It cannot prove that an
# offered engine supports the graph's sizes: an A100 is offered an engine
# for a head_dim of 2048 as well, refused only for the missing driver.  The
# FALLBACK mode offers no attention engine that finalizes (its precompiled
# engines refuse the graph pattern or the architecture).

# gpu -> its target compute capability, as the graphs name it
ENGINE_SEARCH_GPUS = {"a100": 80, "h100": 90}
DRIVER_MISSING = "CUDNN_STATUS_NOT_SUPPORTED_RUNTIME_PREREQUISITE_MISSING"


def _refusals(message):
    """The first (root) cuDNN status of each configuration in a search's
    'no valid engine configs' message."""
    blocks = re.split(r'\n(?=\{"engineId")', message)[1:]
    return [m.group(1) if (m := re.search(r"Warning: (CUDNN_STATUS_\w+)", b)) else None for b in blocks]


def _assert_engines(found, what):
    assert found["offered"] >= 1, f"{what}: the heuristics offer no engine"
    if found["supported"]:
        return
    refusals = _refusals(found["refusal"])
    assert refusals == [DRIVER_MISSING] * found["offered"], f"{what}: {found['refusal'][:3000]}"


def test_engine_search_offers_nothing_to_a_gpu_without_attention_engines(rules, tmp_path):
    # The control for the searches below: the same graph described for a
    # compute capability 7.5 GPU is offered no engine, so a graph family
    # cuDNN had no engine for would fail them.
    import json

    from tests.native.gpu_descriptions import GPUS

    with open(GPUS["a100"]) as f:
        description = json.load(f)
    turing = tmp_path / "sm75.json"
    turing.write_text(json.dumps(dict(description, deviceVer=750)))
    q, k, v = _layout("contiguous")
    for mode in ("a", "b"):
        assert rules.forward_engines(q, k, v, 0.0, False, False, None, 80, GPUS["a100"], mode)["offered"] >= 1
        assert rules.forward_engines(q, k, v, 0.0, False, False, None, 80, str(turing), mode)["offered"] == 0


# (s_q, s_kv, d): lengths that are and are not multiples of 64, a length of
# 1, head_dim from 8 to the largest cuDNN 9 admits.
ENGINE_SEARCH_SIZES = [(64, 96, 64), (100, 7, 72), (1, 100, 128), (64, 64, 256), (128, 128, 8)]


@pytest.mark.parametrize("mode", ["a", "b"])
@pytest.mark.parametrize("gpu", list(ENGINE_SEARCH_GPUS))
def test_forward_graphs_find_engines(rules, gpu, mode):
    from tests.native.gpu_descriptions import GPUS

    version = torch.backends.cudnn.version()
    sm = ENGINE_SEARCH_GPUS[gpu]
    searched = 0
    for (s_q, s_kv, d), layout, dtype, (is_causal, dropout, stats) in itertools.product(
            ENGINE_SEARCH_SIZES, LAYOUTS, [torch.half, torch.bfloat16],
            [(False, 0.0, False), (True, 0.0, True), (False, 0.25, True), (True, 0.25, False)]):
        s_kv_ = s_q if layout == "packed QKV" else s_kv
        q, k, v = _layout(layout, s_q=s_q, s_kv=s_kv_, d=d, dtype=dtype)
        eligible, _ = rules.eligibility(q, k, v, None, dropout, is_causal, sm // 10, sm % 10, version, False, True)
        if not eligible:
            continue
        found = rules.forward_engines(q, k, v, dropout, is_causal, stats, SEED64 if dropout else None, sm,
                                      GPUS[gpu], mode)
        _assert_engines(found, f"{layout} {dtype} s_q={s_q} s_kv={s_kv_} d={d} causal={is_causal} "
                               f"dropout={dropout} stats={stats}")
        searched += 1
    assert searched >= 100


@pytest.mark.parametrize("mode", ["a", "b"])
@pytest.mark.parametrize("gpu", list(ENGINE_SEARCH_GPUS))
def test_backward_graphs_find_engines(rules, gpu, mode):
    from tests.native.gpu_descriptions import GPUS

    version = torch.backends.cudnn.version()
    sm = ENGINE_SEARCH_GPUS[gpu]
    searched = 0
    for (s_q, s_kv, d), layout, dtype, is_causal, dropout in itertools.product(
            ENGINE_SEARCH_SIZES, LAYOUTS, [torch.half, torch.bfloat16], [False, True], [0.0, 0.25]):
        s_kv_ = s_q if layout == "packed QKV" else s_kv
        try:
            rules.bprop_limits(version, sm // 10, s_q, s_kv_, d)
        except RuntimeError:
            continue  # refused up front by run_cudnn_SDP_bprop
        q, k, v = _layout(layout, s_q=s_q, s_kv=s_kv_, d=d, dtype=dtype)
        grads = dict(o=_meta(B, H, s_q, d, dtype=dtype), dO=_meta(B, H, s_q, d, dtype=dtype),
                     dQ=_meta(B, H, s_q, d, dtype=dtype), dK=_meta(B, H, s_kv_, d, dtype=dtype),
                     dV=_meta(B, H, s_kv_, d, dtype=dtype))
        found = rules.backward_engines(q, k, v, grads["o"], grads["dO"], _meta(B, H, s_q, dtype=torch.float),
                                       grads["dQ"], grads["dK"], grads["dV"], dropout, is_causal,
                                       SEED64 if dropout else None, sm, GPUS[gpu], mode)
        _assert_engines(found, f"backward {layout} {dtype} s_q={s_q} s_kv={s_kv_} d={d} causal={is_causal} "
                               f"dropout={dropout}")
        searched += 1
    assert searched >= 64
