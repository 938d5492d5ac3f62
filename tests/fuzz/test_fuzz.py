"""The operator fuzzer in the test suite: every registered operator is
covered, a short seeded run finds no fault, and the harness itself catches
each kind of fault (on deliberately faulty operators)."""

import collections
import warnings

import pytest
import torch
import torch.nn.functional as F

import quorlin  # noqa: F401  (registers the operators)
from tests.conftest import requires_cuda, requires_sm89
from tests.fuzz import runner
from tests.fuzz.operators import (EPILOGUE_NAMES, SPECS_BY_NAME, check_coverage, half_convolution_bound,
                                  registered_operators, self_overlapping)
from tests.fuzz.oracle import (available_devices, cuda_refill_requests, draw_call, freed_memory_holding, judge,
                               mismatch, tensors_in)
from tests.fuzz.values import ALL_DTYPES, FLOAT_DTYPES

# A run of this many calls (100 per operator) takes about 15 s on 4 workers.
SHORT_RUN_CALLS = 2200
SHORT_RUN_SEED = 20


def test_every_registered_operator_has_a_fuzz_entry():
    assert len(registered_operators()) >= 22
    check_coverage()


def test_short_seeded_run_finds_no_fault():
    options = runner.Options(seed=SHORT_RUN_SEED, timeout=60.0, memory_limit_gb=runner.default_memory_limit_gb())
    report = runner.run(SHORT_RUN_CALLS, options, jobs=4)
    assert len(report.outcomes) == SHORT_RUN_CALLS
    assert not report.failures, runner.format_table(report) + "\n\n" + runner.format_failures(report)
    # The run reaches every operator and gets results out of each one, not
    # only argument errors.
    ok = collections.Counter(o.op for o in report.outcomes if o.kind == "ok")
    assert set(ok) == set(registered_operators())


def _values_in(value):
    if isinstance(value, (list, tuple)):
        for item in value:
            yield from _values_in(item)
    elif not isinstance(value, torch.Tensor):
        yield value


def _overlaps(t):
    """Whether two elements of a (small) view share memory."""
    if not 1 < t.numel() <= 1 << 16:
        return False
    offsets = sum(torch.arange(n).view([-1] + [1] * (t.dim() - d - 1)) * st
                  for d, (n, st) in enumerate(zip(t.shape, t.stride())))
    return offsets.unique().numel() < t.numel()


def _bad_input_classes(args):
    """The kinds of bad input one call carries, as the fuzzer is asked to
    generate them."""
    found = set()
    tensors = [t for v in args.values() for t in tensors_in(v)]
    for t in tensors:
        found |= {f"rank {t.dim()}", t.dtype}
        found |= {name for name, hit in [("empty dimension", 0 in t.shape), ("size-1 dimension", 1 in t.shape),
                                         ("huge size on meta", t.is_meta and any(s >= 2**31 for s in t.shape))] if hit}
        if t.layout == torch.strided:
            expanded = any(st == 0 and n > 1 for n, st in zip(t.shape, t.stride()))
            found |= {name for name, hit in [
                ("non-contiguous", not t.is_contiguous()), ("offset", t.storage_offset() > 0), ("expanded", expanded),
                ("overlapping", not expanded and _overlaps(t))] if hit}
        if t.dtype in FLOAT_DTYPES and not t.is_meta and t.numel():
            found |= {name for name, hit in [("NaN values", t.float().isnan().any()),
                                             ("infinite values", t.float().isinf().any())] if hit}
    if len({t.device.type for t in tensors}) > 1:
        found.add("mixed devices")
    for v in (v for a in args.values() for v in _values_in(a)):
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            found |= {name for name, hit in [("NaN scalar", v != v), ("infinite scalar", abs(v) == float("inf")),
                                             ("huge scalar", float("inf") > abs(v) >= 2**31),
                                             ("negative scalar", v < 0)] if hit}
        if isinstance(v, str):
            found |= {name for name, hit in [("empty string", v == ""), ("string with NUL", "\0" in v),
                                             ("very long string", len(v) > 1000)] if hit}
    program = [args.get(k) for k in ("epilogue_ops", "epilogue_tensor_args", "epilogue_scalar_args")]
    if all(isinstance(p, list) for p in program) and (
            len({len(p) for p in program}) > 1 or any(o not in EPILOGUE_NAMES for o in program[0] if isinstance(o, str))):
        found.add("bad epilogue program")
    for name in ("scale_a", "scale_b", "scale_result", "query_scale", "key_scale"):
        scale = args.get(name)
        if isinstance(scale, torch.Tensor) and (scale.numel() != 1 or scale.dtype != torch.float32):
            found.add("bad scale")
    return found


def test_short_run_draws_every_kind_of_bad_input():
    drawn = set()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # experimental and deprecated dtypes
        for index in range(SHORT_RUN_CALLS):
            _, args = draw_call(SHORT_RUN_SEED, index, available_devices())
            drawn |= _bad_input_classes(args)
    expected = {f"rank {r}" for r in range(6)} | set(ALL_DTYPES) | {
        "empty dimension", "size-1 dimension", "huge size on meta", "non-contiguous", "offset", "expanded",
        "overlapping", "NaN values", "infinite values", "mixed devices", "NaN scalar", "infinite scalar",
        "huge scalar", "negative scalar", "empty string", "string with NUL", "very long string",
        "bad epilogue program", "bad scale"}
    assert expected <= drawn, sorted(map(str, expected - drawn))


def _can_overlap(t):
    """A strided tensor with two dimensions of more than one element: one
    that a view can make overlap itself without broadcasting."""
    return t.layout == torch.strided and sum(1 for n in t.shape if n > 1) >= 2


def test_short_run_draws_calls_whose_every_tensor_argument_overlaps():
    # Every operator gets calls in which each tensor argument that can
    # overlap itself is drawn as an overlapping view (the others keep their
    # layouts); the rest of the run draws one now and then.
    whole_calls, overlapping_draws, whole_call_draws = collections.Counter(), 0, 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for index in range(SHORT_RUN_CALLS):
            spec, args = draw_call(SHORT_RUN_SEED, index, available_devices())
            flags = [self_overlapping(t) for v in args.values() for t in tensors_in(v) if _can_overlap(t)]
            overlapping_draws += sum(flags)
            if flags and all(flags):
                whole_calls[spec.qualname] += 1
                whole_call_draws += len(flags)
    assert set(whole_calls) == set(registered_operators()), sorted(set(registered_operators()) - set(whole_calls))
    assert overlapping_draws > 1.5 * whole_call_draws


def test_harness_catches_every_kind_of_fault():
    from tests.fuzz.selftest_ops import EXPECTED

    options = runner.Options(seed=1, timeout=3.0, specs="tests.fuzz.selftest_ops:SPECS")
    # One call of each faulty operator, in order, on one worker.
    report = runner.run(len(EXPECTED), options, jobs=1)
    judged = {o.op.split("::")[1]: o for o in report.outcomes}
    assert {name: judged[name].kind for name in EXPECTED} == EXPECTED
    assert judged["crash"].detail.startswith("reproduces alone; worker killed by SIGSEGV during the operator")
    # A crash names the step it happened in: here ATen's, not the operator's.
    assert judged["bad_reference"].detail.startswith(
        "reproduces alone; worker killed by SIGSEGV during the ATen reference")
    assert "during the operator" in judged["hang"].detail
    # `fire` crashes only after `arm` (call 0) ran in the same process.
    assert judged["fire"].detail.startswith("reproduces only after call 0")
    assert "quorlin_fuzz_selftest::hang" in runner.format_table(report)
    assert "reproduce: python -m tests.fuzz --seed 1 --index 4 --specs tests.fuzz.selftest_ops:SPECS" in (
        runner.format_failures(report))


@pytest.mark.parametrize(
    "op, args, kind",
    [
        # An empty inner dimension: the product of zeros plus the bias (the
        # reshape to [-1, 0] used to fail, eagerly and on meta tensors).
        ("quorlin_inductor::scaled_matmul",
         dict(input=torch.zeros(2, 3, 0, dtype=torch.float8_e4m3fn), weight=torch.zeros(16, 0, dtype=torch.float8_e4m3fn),
              bias=torch.ones(16, dtype=torch.bfloat16), out_dtype=torch.float32, scale_a=None, scale_b=None,
              scale_result=None, use_fast_accum=False), "ok"),
        ("quorlin_inductor::scaled_matmul_add_activation",
         dict(input=torch.zeros(4, 0, dtype=torch.float8_e4m3fn), weight=torch.zeros(16, 0, dtype=torch.float8_e4m3fn),
              bias=None, other=torch.full((4, 16), -1.0), activation="relu", out_dtype=torch.float32, scale_a=None,
              scale_b=None, scale_result=None, use_fast_accum=False), "ok"),
        # A bias no device adds (here float64) is refused on meta tensors
        # too: they used to accept it, ATen's meta function does not look.
        ("quorlin_inductor::scaled_matmul",
         dict(input=torch.zeros(4, 32, dtype=torch.float8_e4m3fn), weight=torch.zeros(16, 32, dtype=torch.float8_e4m3fn),
              bias=torch.ones(16, dtype=torch.float64), out_dtype=torch.float32, scale_a=None, scale_b=None,
              scale_result=None, use_fast_accum=False), "error"),
        # A Float8 bias with operands of two Float8 types: ATen's CPU loop
        # could not add it (the fake and meta results were computed).
        ("quorlin_inductor::scaled_matmul_add_activation",
         dict(input=torch.randn(5, 32).to(torch.float8_e5m2), weight=torch.randn(16, 32).to(torch.float8_e4m3fn),
              bias=torch.randn(16).to(torch.float8_e4m3fn), other=None, activation="relu", out_dtype=torch.bfloat16,
              scale_a=None, scale_b=None, scale_result=None, use_fast_accum=False), "ok"),
        # No out_dtype is the input's: scale_result applies (it used to be
        # ignored on the CPU).
        ("quorlin_inductor::scaled_matmul",
         dict(input=torch.randn(4, 32).to(torch.float8_e4m3fn), weight=torch.randn(16, 32).to(torch.float8_e4m3fn),
              bias=None, out_dtype=None, scale_a=None, scale_b=None, scale_result=torch.tensor(2.0),
              use_fast_accum=False), "ok"),
        # An integral epilogue dtype: the product is float32, the step
        # promotes it (it was computed in int64 on truncated operands).
        ("quorlin_inductor::linear_epilogue",
         dict(input=torch.tensor([[1.5, 0.75]]).to(torch.float8_e4m3fn),
              weight=torch.tensor([[1.5, 0.75]]).to(torch.float8_e4m3fn), bias=None, epilogue_ops=["add"],
              epilogue_tensor_args=[torch.tensor(0)], epilogue_scalar_args=[None]), "ok"),
        # A 0-dim mask broadcasts (the CPU kernel raised IndexError, the
        # fake result was computed); key and value of different lengths are
        # refused (the CPU kernel returned NaN).
        ("quorlin_inductor::quantized_fused_attention",
         dict(query=torch.randn(1, 1, 3, 16).to(torch.float8_e4m3fn),
              key=torch.randn(1, 1, 4, 16).to(torch.float8_e4m3fn),
              value=torch.randn(1, 1, 4, 16), query_scale=torch.tensor(1.0), key_scale=torch.tensor(0.5),
              attn_mask=torch.tensor(True), dropout_p=0.0, is_causal=False, scale=None), "ok"),
        ("quorlin_inductor::quantized_fused_attention",
         dict(query=torch.randn(1, 1, 3, 16).to(torch.float8_e4m3fn),
              key=torch.randn(1, 1, 1, 16).to(torch.float8_e4m3fn),
              value=torch.randn(1, 1, 2, 16), query_scale=torch.tensor(1.0), key_scale=torch.tensor(1.0),
              attn_mask=None, dropout_p=0.0, is_causal=False, scale=None), "error"),
        # An out_dtype without arithmetic (uint6): the product is float32,
        # and converting it is a conversion PyTorch lacks, refused by the
        # operator and the reference alike (on meta tensors ATen's own
        # conversion returns a result: "inherited").
        ("quorlin_inductor::linear_out_dtype",
         dict(input=torch.zeros(0, dtype=torch.int8), weight=torch.zeros(16, 0, dtype=torch.int8), bias=None,
              out_dtype=torch.uint6), "inherited"),
        # An expanded (stride-0) bias: ATen's CPU kernel read it as a dense
        # vector, past its storage, in the operator and the reference alike,
        # so the result changed with what freed memory held.
        ("quorlin_inductor::scaled_matmul",
         dict(input=torch.randn(1, 32, 8, 16).mul(8).to(torch.float8_e4m3fn),
              weight=torch.randn(16, 48).mul(8).to(torch.float8_e4m3fn).t(),
              bias=torch.tensor([-0.342], dtype=torch.float16).expand(48), out_dtype=torch.bfloat16, scale_a=None,
              scale_b=None, scale_result=torch.tensor([0.6147]), use_fast_accum=True), "ok"),
        # An overlapping query: ATen's CPU attention kernel reads it as if
        # it were dense (values that change from call to call); the
        # operator hands it a dense copy, and the reference computes on one.
        ("quorlin_cuda::cudnn_scaled_dot_product_attention",
         dict(query=torch.arange(200.0).sin().as_strided((2, 2, 9, 8), (1, 1, 4, 1)),
              key=torch.arange(288.0).cos().reshape(2, 2, 9, 8), value=torch.arange(288.0).reshape(2, 2, 9, 8) / 288,
              attn_mask=None, dropout_p=0.0, is_causal=False, scale=None), "ok"),
        # Masks of fewer than two dimensions broadcast (the CPU call raised
        # IndexError where the fake result traced); key and value of
        # different lengths are refused (ATen's CPU kernels returned NaN).
        ("quorlin_cuda::cudnn_scaled_dot_product_attention",
         dict(query=torch.randn(1, 2, 3, 16), key=torch.randn(1, 2, 5, 16), value=torch.randn(1, 2, 5, 16),
              attn_mask=torch.tensor(0.25), dropout_p=0.0, is_causal=False, scale=None), "ok"),
        ("quorlin_cuda::cudnn_scaled_dot_product_attention",
         dict(query=torch.randn(1, 2, 3, 16), key=torch.randn(1, 2, 5, 16), value=torch.randn(1, 2, 5, 16),
              attn_mask=torch.tensor([True, False, True, True, False]), dropout_p=0.0, is_causal=False, scale=None),
         "ok"),
        ("quorlin_cuda::cudnn_scaled_dot_product_attention",
         dict(query=torch.randn(1, 1, 3, 16), key=torch.randn(1, 1, 1, 16), value=torch.randn(1, 1, 2, 16),
              attn_mask=None, dropout_p=0.0, is_causal=False, scale=None), "error"),
        # An integer sum with z (alpha is a float) is refused on meta tensors
        # too, as the real call refuses it.
        ("quorlin_cuda::cudnn_convolution_bias_add_act",
         dict(x=torch.ones(1, 2, 4, 4, dtype=torch.int8), weight=torch.ones(3, 2, 3, 3, dtype=torch.int8), bias=None,
              z=torch.ones(1, 3, 2, 2, dtype=torch.int8), alpha=None, stride=[1], padding=[0], dilation=[1],
              transposed=False, output_padding=[0], groups=1, act=None), "error"),
        # Bit containers compare bitwise; a one-element result may keep a
        # stride other than 1 (the comparison used to fail on it).
        ("quorlin_cuda::cudnn_convolution_reshape_bias",
         dict(dim=2, bias=torch.zeros(4, dtype=torch.uint8).view(torch.bits16)[::2]), "ok"),
    ],
)
def test_regression_calls(op, args, kind):
    outcome = judge(SPECS_BY_NAME[op], args)
    assert outcome.kind == kind, outcome


@requires_sm89
@pytest.mark.parametrize("other, activation", [(None, "relu"), ("bf16", None), ("bf16", "gelu")])
def test_cuda_float8_result_with_epilogue_is_judged_by_shape(other, activation):
    # The GEMM applies residual and activation to a Float8 result, which
    # ATen cannot do afterwards: the reference must not refuse the call.
    fp8 = torch.float8_e4m3fn
    x, w = torch.randn(4, 32, device="cuda").to(fp8), torch.randn(16, 32, device="cuda").to(fp8)
    one = torch.ones(1, device="cuda")
    args = dict(input=x, weight=w, bias=None, other=torch.randn(4, 16, device="cuda").bfloat16() if other else None,
                activation=activation, out_dtype=fp8, scale_a=one, scale_b=one, scale_result=None,
                use_fast_accum=False)
    outcome = judge(SPECS_BY_NAME["quorlin_cuda::cublas_scaled_matmul_add_activation"], args)
    assert outcome.kind == "ok", outcome


def _half_sums_convolution(x, w, groups):
    """A convolution (stride 1, padding 1) whose sums are rounded to Half
    after every term, one term after the other."""
    k, og, cg = w.shape[-1], w.shape[0] // groups, x.shape[1] // groups
    outputs = []
    for gi in range(groups):
        cols = F.unfold(x[:, gi * cg:(gi + 1) * cg].float(), k, padding=1)  # [N, cg*k*k, L]
        terms = w[gi * og:(gi + 1) * og].float().reshape(1, og, -1, 1) * cols[:, None]  # [N, og, K, L]
        acc = torch.zeros(terms[:, :, 0].shape, dtype=torch.float16)
        for t in range(terms.shape[2]):
            acc = (acc.float() + terms[:, :, t]).half()
        outputs.append(acc)
    return torch.cat(outputs, 1).reshape(x.shape[0], w.shape[0], x.shape[2], x.shape[3])


@pytest.mark.parametrize("groups", [1, 3])
def test_half_convolution_bound_admits_half_sums_but_not_a_wrong_value(groups):
    # cuDNN sums a 2-D Half convolution in Half; the reference in float32.
    g = torch.Generator().manual_seed(0)
    x = torch.randn(2, 6, 5, 5, generator=g).half()
    w = torch.randn(6, 6 // groups, 3, 3, generator=g).half()
    ref = torch.convolution(x.float(), w.float(), None, [1], [1], [1], False, [0], groups).half()
    out = _half_sums_convolution(x, w, groups)
    bound = half_convolution_bound(x, w, [1], [1], [1], groups)
    assert mismatch(out, ref) is not None  # beyond Half's tolerance alone
    assert mismatch(out, ref, bound=bound) is None
    # The bound is the worst case of K roundings (here up to about 1.5 on
    # results of about 7): a result off by a term or more still fails.
    wrong = out.clone()
    wrong[1, 2, 3, 4] += 4.0
    assert "1 of 300 elements beyond the bound" in mismatch(wrong, ref, bound=bound)


@requires_cuda
def test_cuda_half_convolution_is_judged_within_its_rounding():
    x = torch.randn(2, 16, 8, 8, device="cuda").half().contiguous(memory_format=torch.channels_last)
    w = torch.randn(16, 16, 3, 3, device="cuda").half().contiguous(memory_format=torch.channels_last)
    args = dict(x=x, weight=w, bias=torch.randn(16, device="cuda").half(), z=None, alpha=None, stride=[1],
                padding=[1], dilation=[1], transposed=False, output_padding=[0], groups=1, act="relu")
    outcome = judge(SPECS_BY_NAME["quorlin_cuda::cudnn_convolution_bias_add_act"], args)
    assert outcome.kind == "ok", outcome


MiB = 1 << 20


def _segment(kind, blocks, stream=0, pool=(0, 0), device=0):
    return dict(device=device, stream=stream, segment_type=kind, segment_pool_id=pool,
                blocks=[dict(size=size, state=state) for size, state in blocks])


@pytest.mark.parametrize(
    "segments, expected",
    [
        # A wholly free small-pool segment (2 MiB) is taken in two requests of
        # the small pool's largest size: one 2 MiB request would go to the
        # large pool and reserve a new 20 MiB segment on every refill.
        ([_segment("small", [(2 * MiB, "inactive")])], [(0, MiB), (0, MiB)]),
        ([_segment("small", [(512, "active_allocated"), (2 * MiB - 512, "inactive")])],
         [(0, MiB), (0, MiB - 512)]),
        # Large-pool blocks as they are, largest first; blocks in use, or
        # awaiting another stream's work, are left alone.
        ([_segment("large", [(4 * MiB, "inactive"), (2 * MiB, "active_awaiting_free"), (16 * MiB, "inactive")]),
          _segment("small", [(4096, "inactive"), (512, "active_allocated")])],
         [(0, 16 * MiB), (0, 4 * MiB), (0, 4096)]),
        # Blocks another stream or a private pool (a CUDA graph's) holds cannot
        # be handed to the current stream: requests for them would reserve
        # new memory, and more of it at every refill.
        ([_segment("large", [(4 * MiB, "inactive")], stream=1234),
          _segment("large", [(8 * MiB, "inactive")], pool=(1, 0)),
          _segment("small", [(4096, "inactive")], device=1, stream=77)], [(1, 4096)]),
    ],
)
def test_cuda_refill_requests_take_only_blocks_the_current_stream_gets(segments, expected):
    assert cuda_refill_requests(segments, {0: 0, 1: 77}) == expected


@requires_cuda
def test_cuda_refill_fills_freed_blocks_without_reserving_more_memory():
    # A freed small buffer (its 2 MiB segment wholly free) and a freed large
    # one: refilled, they hold the pattern when handed out again, and
    # refilling again and again reserves nothing more.
    for n in (1000, 3 * MiB):
        del_me = torch.zeros(n, dtype=torch.uint8, device="cuda")
        del del_me
    with freed_memory_holding(0xBE):
        pass
    reserved = torch.cuda.memory_reserved()
    for _ in range(4):
        with freed_memory_holding(0xBE):
            small = torch.empty(1000, dtype=torch.uint8, device="cuda")
            large = torch.empty(3 * MiB, dtype=torch.uint8, device="cuda")
            assert bool((small == 0xBE).all()) and bool((large == 0xBE).all())
            del small, large
    assert torch.cuda.memory_reserved() == reserved
