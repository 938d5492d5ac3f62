"""When cudnn_scaled_dot_product_attention may run on cuDNN (no GPU needed).

The eligibility checks run on CPU tensors against a stand-in platform that
claims any compute capability, cuDNN version and grad mode, and (with
``assume_cuda``) that every tensor is a CUDA tensor.
"""

import math

import pytest
import torch

from tests.native import attention_rules

CUDNN_9 = 92400  # the cuDNN PyTorch ships with
B, H, S, D = 2, 4, 64, 64
DEVICE_MSG = "All tensors need to be on cuda device. Got query on device: cpu, key on device: cpu, value on device: cpu"
DTYPE_MSG = (
    "Expected query, key and value to all be of dtype: {Half, BFloat16}. Got Query dtype: float, "
    "Key dtype: float, and Value dtype: float instead."
)


@pytest.fixture(scope="module")
def rules():
    return attention_rules.load()


def _qkv(b=B, h=H, s_q=S, s_kv=S, d=D, dtype=torch.half):
    q = torch.randn(b, h, s_q, d).to(dtype)
    k = torch.randn(b, h, s_kv, d).to(dtype)
    v = torch.randn(b, h, s_kv, d).to(dtype)
    return q, k, v


def _layout(name, b=B, h=H, s_q=S, s_kv=S, d=D, dtype=torch.half):
    """query, key and value laid out as the four cuDNN layouts lay them."""
    if name == "packed QKV":
        qkv = torch.randn(b, s_q, 3, h, d).to(dtype)
        return tuple(qkv[:, :, i].transpose(1, 2) for i in range(3))
    if name == "packed KV":
        q = torch.randn(b, s_q, h, d).to(dtype).transpose(1, 2)
        kv = torch.randn(b, s_kv, 2, h, d).to(dtype)
        return (q, kv[:, :, 0].transpose(1, 2), kv[:, :, 1].transpose(1, 2))
    if name == "unpacked QKV":
        return tuple(torch.randn(b, s, h, d).to(dtype).transpose(1, 2) for s in (s_q, s_kv, s_kv))
    assert name == "contiguous"
    return _qkv(b, h, s_q, s_kv, d, dtype)


def _eligibility(rules, q, k, v, mask=None, dropout=0.0, is_causal=False, cc=(9, 0), version=CUDNN_9,
                 grad_mode=False, assume_cuda=True):
    return rules.eligibility(q, k, v, mask, dropout, is_causal, cc[0], cc[1], version, grad_mode, assume_cuda)


LAYOUTS = ["packed QKV", "packed KV", "unpacked QKV", "contiguous"]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", [torch.half, torch.bfloat16])
def test_supported_layouts_are_eligible(rules, layout, dtype):
    assert _eligibility(rules, *_layout(layout, dtype=dtype)) == (True, [])


def test_the_mask_is_not_a_check(rules):
    # A masked call passes the checks; the operator then takes ATen silently.
    q, k, v = _qkv()
    assert _eligibility(rules, q, k, v, mask=torch.ones(S, S, dtype=torch.bool)) == (True, [])


@pytest.mark.parametrize(
    "cc, eligible",
    [((7, 5), False), ((8, 0), True), ((8, 9), True), ((9, 0), True), ((12, 0), True), ((1024, 0), True),
     ((1024, 1), False)],
)
def test_compute_capability_range(rules, cc, eligible):
    result = _eligibility(rules, *_qkv(dtype=torch.bfloat16), cc=cc)
    if eligible:
        assert result == (True, [])
    else:
        assert result == (False, [
            "cuDNN MHA only supports gpu architectures in the range [sm80, sm10240]. "
            f"Attempting to run on a sm {cc[0]}.{cc[1]} gpu."
        ])


@pytest.mark.parametrize(
    "dtypes, eligible",
    [
        ((torch.half,) * 3, True),
        ((torch.bfloat16,) * 3, True),
        ((torch.float,) * 3, False),
        ((torch.half, torch.half, torch.bfloat16), False),
        ((torch.bfloat16, torch.half, torch.half), False),
    ],
)
def test_dtypes(rules, dtypes, eligible):
    q, k, v = (t.to(dtype) for t, dtype in zip(_qkv(), dtypes))
    ok, reasons = _eligibility(rules, q, k, v)
    assert ok == eligible
    if not eligible:
        assert len(reasons) == 1 and reasons[0].startswith("Expected query, key and value to all be of dtype: "
                                                           "{Half, BFloat16}. Got Query dtype: ")


def test_dtype_message_names_every_dtype(rules):
    assert _eligibility(rules, *_qkv(dtype=torch.float)) == (False, [DTYPE_MSG])


# ---------------------------------------------------------------------------
# cuDNN's limits by version: cudnn_shape_rule(version, cc major, s_q, s_kv, d, dropout, causal)

HEAD_DIM_256 = "head_dim should be a multiple of 8 and no more than 256"
HEAD_DIM_128 = "head_dim should be a multiple of 8 and no more than 128"


@pytest.mark.parametrize(
    "version, major, s_q, s_kv, d, dropout, causal, expected",
    [
        # From cuDNN 9.0.0 on: head_dim bound 256, lengths free.
        (90000, 9, 64, 64, 256, False, False, None),
        (90000, 9, 32, 100, 72, True, False, None),
        (92400, 8, 1, 7, 256, True, True, None),
        (92400, 9, 64, 64, 100, False, False, HEAD_DIM_256),
        (92400, 9, 64, 64, 264, False, False, HEAD_DIM_256),
        # ... within the backend's per-architecture limits of 9.x
        (90900, 8, 64, 64, 256, False, False, "head_dim above 128 needs a newer cuDNN on this gpu architecture"),
        (91002, 8, 64, 64, 256, False, False, None),
        (90900, 9, 64, 64, 256, False, False, None),
        (90800, 10, 64, 64, 256, False, False, "head_dim above 128 needs a newer cuDNN on this gpu architecture"),
        (90900, 10, 64, 64, 256, False, False, None),
        (90900, 10, 1, 64, 256, False, False,
         "s_q of 1 with a causal mask or head_dim above 128 needs cuDNN 9.10 or newer"),
        (90900, 9, 1, 64, 64, False, True,
         "s_q of 1 with a causal mask or head_dim above 128 needs cuDNN 9.10 or newer"),
        (91002, 9, 1, 64, 64, False, True, None),
        (91000, 9, 64, 64, 64, False, False,
         "cuDNN 9.10.0 and 9.10.1 have known faults in fp16/bf16 attention; 9.10.2 or newer is needed"),
        (91001, 9, 64, 64, 64, False, False,
         "cuDNN 9.10.0 and 9.10.1 have known faults in fp16/bf16 attention; 9.10.2 or newer is needed"),
        # Below 9.0.0: the 8.9 rules, first match wins.
        (8906, 9, 64, 64, 256, False, False, HEAD_DIM_128),
        (8906, 9, 64, 64, 72, False, False, None),
        (8906, 9, 64, 64, 100, False, False, HEAD_DIM_128),
        (8902, 9, 64, 64, 64, False, False, "SDPA fprop requires cudnn 8.9.3 or higher"),
        (8905, 9, 64, 64, 64, True, False, "Dropout reference is only supported on 8.9.6 onwards."),
        (8906, 9, 32, 64, 64, False, False, "s_q less than 64 is not supported before cudnn 9.0.0"),
        (8906, 9, 100, 128, 64, False, False, None),
        (8903, 9, 100, 128, 64, False, False, None),
        (8903, 9, 128, 100, 64, False, False, "not-multiple-of-64 seq_kv is not supported below 8.9.6"),
        (8906, 9, 128, 100, 64, False, False, None),
        (8906, 9, 100, 128, 64, True, False,
         "s_q not a multiple of 64 with padding/dropout is not supported with cudnn version 9.0.0"),
        (8906, 9, 128, 100, 64, True, False,
         "s_q not a multiple of 64 with padding/dropout is not supported with cudnn version 9.0.0"),
        (8906, 9, 128, 128, 64, True, False, None),
    ],
)
def test_shape_rules_per_cudnn_version(rules, version, major, s_q, s_kv, d, dropout, causal, expected):
    assert rules.shape_rule(version, major, s_q, s_kv, d, dropout, causal) == expected


@pytest.mark.parametrize(
    "shapes, reason",
    [
        (((4, S, D), (4, S, D), (4, S, D)),
         "query, key and value should be 4-D [batch, heads, seq_len, head_dim], got query of 3 dims, key of 3 dims "
         "and value of 3 dims"),
        (((B, H, S, D), (B, 1, S, D), (B, 1, S, D)),
         "key and value should have the query's batch size, heads and head_dim, got query [2, 4, 64, 64], "
         "key [2, 1, 64, 64] and value [2, 1, 64, 64]"),
        (((B, H, S, D), (1, H, S, D), (1, H, S, D)),
         "key and value should have the query's batch size, heads and head_dim, got query [2, 4, 64, 64], "
         "key [1, 4, 64, 64] and value [1, 4, 64, 64]"),
        (((B, H, S, D), (B, H, S, D), (B, H, S, 32)),
         "key and value should have the query's batch size, heads and head_dim, got query [2, 4, 64, 64], "
         "key [2, 4, 64, 64] and value [2, 4, 64, 32]"),
        (((0, H, S, D), (0, H, S, D), (0, H, S, D)),
         "cuDNN attention needs non-empty inputs, got query [0, 4, 64, 64], key [0, 4, 64, 64] and value "
         "[0, 4, 64, 64]"),
        (((B, H, S, D), (B, H, 0, D), (B, H, 0, D)),
         "cuDNN attention needs non-empty inputs, got query [2, 4, 64, 64], key [2, 4, 0, 64] and value "
         "[2, 4, 0, 64]"),
        (((B, H, S, 0), (B, H, S, 0), (B, H, S, 0)),
         "cuDNN attention needs non-empty inputs, got query [2, 4, 64, 0], key [2, 4, 64, 0] and value "
         "[2, 4, 64, 0]"),
    ],
    ids=["3-D", "fewer kv heads", "broadcast batch", "value head_dim", "b=0", "s_kv=0", "d=0"],
)
def test_shapes_cudnn_cannot_take_fall_back(rules, shapes, reason):
    q, k, v = (torch.randn(*shape).half() for shape in shapes)
    assert _eligibility(rules, q, k, v) == (False, [reason])


def test_extents_beyond_32_bits_fall_back(rules):
    # The graph key holds sizes and strides as 32-bit values.
    q = torch.empty_strided((1, 1, 2, 64), (2**31, 2**31, 64, 1), dtype=torch.half, device="meta")
    ok, reasons = _eligibility(rules, q, q, q)
    assert not ok
    assert reasons == ["sizes and strides of query, key and value should fit 32-bit integers, got sizes "
                       "[1, 1, 2, 64] and strides [2147483648, 2147483648, 64, 1]"]


def test_extents_of_the_largest_32_bit_value_are_eligible(rules):
    # 2**31 - 1 still fits the key's fields: the bound is inclusive.
    q = torch.empty_strided((2**31 - 1, 1, 1, 8), (8, 8, 8, 1), dtype=torch.half, device="meta")
    assert _eligibility(rules, q, q, q) == (True, [])


@pytest.mark.parametrize("dropout", [math.nan, 1.0, 1.5, -0.1])
def test_dropout_outside_unit_interval_falls_back(rules, dropout):
    ok, reasons = _eligibility(rules, *_qkv(), dropout=dropout)
    assert not ok and reasons == [f"dropout_p should be in [0, 1), got {dropout:g}"]


@pytest.mark.parametrize("dropout", [0.0, 0.1, 0.999])
def test_dropout_inside_unit_interval_is_eligible(rules, dropout):
    assert _eligibility(rules, *_qkv(), dropout=dropout) == (True, [])


@pytest.mark.parametrize("start", [1, 4], ids=["2 bytes", "8 bytes"])
@pytest.mark.parametrize("role, name", [(0, "Query"), (1, "Key"), (2, "Value")])
def test_misaligned_data_falls_back(rules, role, name, start):
    # Right strides, but one tensor's data starts 2 or 8 bytes past an
    # aligned address (the others are aligned): 8-byte alignment is not
    # enough for cuDNN's 16-byte loads.
    flat = torch.randn(B * H * S * D + start).half()
    qkv = list(_qkv())
    qkv[role] = flat[start:].view(B, H, S, D)
    assert _eligibility(rules, *qkv) == (False, [f"{name} tensor data is not 16-byte aligned"])


@pytest.mark.parametrize("role", [1, 2], ids=["Key", "Value"])
def test_misaligned_key_or_value_falls_back(rules, role):
    # cuDNN loads each of the three with 16-byte vectors: key and value are
    # checked from their own addresses, as the query is.
    qkv = list(_qkv())
    flat = torch.randn(B * H * S * D + 1).half()
    qkv[role] = flat[1:].view(B, H, S, D)
    name = ("Key", "Value")[role - 1]
    assert _eligibility(rules, *qkv) == (False, [f"{name} tensor data is not 16-byte aligned"])


@pytest.mark.parametrize("role", [1, 2], ids=["key", "value"])
def test_key_or_value_on_another_device_falls_back(rules, role):
    # Every tensor counts as a CUDA tensor here; a meta one is another device.
    qkv = list(_qkv())
    qkv[role] = qkv[role].to("meta")
    devices = ["cpu", "cpu", "cpu"]
    devices[role] = "meta"
    assert _eligibility(rules, *qkv) == (False, [
        "All tensors need to be on the same cuda device. Got query on device: {}, key on device: {}, value on "
        "device: {}".format(*devices)])


@pytest.mark.filterwarnings("ignore:The PyTorch API of nested tensors is in prototype stage")
def test_nested_inputs_fall_back_before_their_shapes_are_read(rules):
    # A strided nested tensor has irregular sizes and no strides.
    nt = torch.nested.nested_tensor([torch.randn(H, 3, D), torch.randn(H, 5, D)]).half()
    assert _eligibility(rules, nt, nt, nt) == (False, ["CuDNN currently does not support nested inputs."])


@pytest.mark.parametrize("grad_mode, eligible", [(True, False), (False, True)])
def test_requires_grad_only_matters_in_grad_mode(rules, grad_mode, eligible):
    q, k, v = _qkv()
    k.requires_grad_()
    ok, reasons = _eligibility(rules, q, k, v, grad_mode=grad_mode)
    assert ok == eligible
    assert reasons == ([] if eligible else ["CuDNN does not currently support inputs with requires_grad=True."])


# ---------------------------------------------------------------------------
# Layouts


@pytest.mark.parametrize("layout", LAYOUTS)
def test_layout_matcher_recognises_each_layout_alone(rules, layout):
    s_kv = 32 if layout == "packed QKV" else 48  # one buffer holds all three
    q, k, v = _layout(layout, s_q=32, s_kv=s_kv)
    fits, mismatches = rules.layout(list(q.stride()), list(k.stride()), list(v.stride()), H, 32, s_kv, s_kv, D)
    assert fits
    index = LAYOUTS.index(layout)
    assert (mismatches >> (3 * index)) & 0b111 == 0


def test_one_layout_per_call(rules):
    # Query contiguous, key and value views of one packed QKV buffer: each
    # tensor fits some layout, but no layout fits all three.
    q = torch.randn(B, H, S, D).half()
    qkv = torch.randn(B, S, 3, H, D).half()
    k, v = qkv[:, :, 1].transpose(1, 2), qkv[:, :, 2].transpose(1, 2)
    ok, reasons = _eligibility(rules, q, k, v)
    assert not ok
    q_strides = "[16384, 4096, 64, 1]"
    kv_strides = "[49152, 64, 768, 1]"
    assert reasons == [
        "Query tensor was not in cuDNN-supported packed QKV layout" + q_strides,
        "Query tensor was not in cuDNN-supported packed KV layout" + q_strides,
        "Key tensor was not in cuDNN-supported packed KV layout" + kv_strides,
        "Value tensor was not in cuDNN-supported packed KV layout" + kv_strides,
        "Query tensor was not in cuDNN-supported unpacked QKV layout" + q_strides,
        "Key tensor was not in cuDNN-supported unpacked QKV layout" + kv_strides,
        "Value tensor was not in cuDNN-supported unpacked QKV layout" + kv_strides,
        "Key tensor was not in cuDNN-supported contiguous layout" + kv_strides,
        "Value tensor was not in cuDNN-supported contiguous layout" + kv_strides,
    ]


def test_transposed_head_dim_is_no_layout(rules):
    q, k, v = _qkv()
    k = k.transpose(2, 3).contiguous().transpose(2, 3)
    ok, reasons = _eligibility(rules, q, k, v)
    assert not ok
    # Query and value fit the contiguous layout only; key fits none.
    assert len(reasons) == 2 * 3 + 4
    assert [r for r in reasons if r.startswith("Key")] == [
        f"Key tensor was not in cuDNN-supported {layout} layout[16384, 4096, 1, 64]" for layout in LAYOUTS
    ]


# ---------------------------------------------------------------------------
# Order: the first failing check alone explains itself


def _failing_from(check):
    """float32 inputs that pass every check before `check` and fail it and every later one."""
    d = 100 if check == "shape" else D
    q = torch.randn(B, H, S, d, requires_grad=check in ("shape", "layout", "grad"))
    k = torch.randn(B, H, S, d)
    if check in ("shape", "layout"):
        k = k.transpose(2, 3).contiguous().transpose(2, 3)
    return q, k, torch.randn(B, H, S, d)


LAYOUT_REASONS = object()


@pytest.mark.parametrize(
    "failing, assume_cuda, cc, expected",
    [
        ("shape", False, (9, 0), [DEVICE_MSG]),
        # Off the GPU the device check answers first: the capability is not asked.
        ("shape", False, (7, 5), [DEVICE_MSG]),
        ("shape", True, (7, 5), ["cuDNN MHA only supports gpu architectures in the range [sm80, sm10240]. "
                                 "Attempting to run on a sm 7.5 gpu."]),
        ("shape", True, (9, 0), [HEAD_DIM_256]),
        ("layout", True, (9, 0), LAYOUT_REASONS),
        ("grad", True, (9, 0), ["CuDNN does not currently support inputs with requires_grad=True."]),
        ("dtype", True, (9, 0), [DTYPE_MSG]),
    ],
    ids=["device", "device before hardware", "hardware", "shape", "layout", "grad", "dtype"],
)
def test_first_failing_check_alone_explains(rules, failing, assume_cuda, cc, expected):
    ok, reasons = _eligibility(rules, *_failing_from(failing), cc=cc, grad_mode=True, assume_cuda=assume_cuda)
    assert not ok
    if expected is LAYOUT_REASONS:
        assert reasons and all(" tensor was not in cuDNN-supported " in r for r in reasons)
    else:
        assert reasons == expected
