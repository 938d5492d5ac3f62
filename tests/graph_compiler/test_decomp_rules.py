import math
from collections import defaultdict

import pytest
import torch
import torch._decomp
import torch.nn.functional as F
from torch.fx.experimental.proxy_tensor import make_fx

from quorlin.graph_compiler import decomp_rules
from quorlin.graph_compiler.decomp_rules import chunk, conv1d, conv2d, conv3d, dropout, select_decomp_table, to

aten = torch.ops.aten

RULES = [
    (aten.conv1d.default, conv1d),
    (aten.conv2d.default, conv2d),
    (aten.conv3d.default, conv3d),
    (aten.dropout.default, dropout),
    (aten.chunk.default, chunk),
    (aten.to.dtype, to),
]


@pytest.fixture
def private_tables(monkeypatch):
    """Swaps in copies of the module tables, so registrations stay in the test."""
    table = defaultdict(dict)
    table["post_autograd"].update(decomp_rules.decomposition_table)
    monkeypatch.setattr(decomp_rules, "global_decomposition_table", table)
    monkeypatch.setattr(decomp_rules, "decomposition_table", table["post_autograd"])
    return table


class _RecordingAten:
    """Stands in for ``torch.ops.aten`` inside the rules and records their calls."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, op):
        calls = self.calls

        class Packet:
            def __getattr__(self, overload):
                def call(*args, **kwargs):
                    calls.append((f"{op}.{overload}", args, kwargs))
                    return ["result"]

                return call

        return Packet()


@pytest.fixture
def recording_aten(monkeypatch):
    fake = _RecordingAten()
    monkeypatch.setattr(decomp_rules, "aten", fake)
    return fake


def _torch_tables():
    return {kind: dict(t) for kind, t in torch._decomp.global_decomposition_table.items()}


def trace(fn, *args):
    """Traces ``fn`` with the table and records which rules ran."""
    used = []

    def recording(op, rule):
        def run(*a, **k):
            used.append(op)
            return rule(*a, **k)

        return run

    table = {op: recording(op, rule) for op, rule in select_decomp_table().items()}
    gm = make_fx(fn, decomposition_table=table, pre_dispatch=True)(*args)
    return gm, used


def targets(gm):
    return [n.target for n in gm.graph.nodes if n.op == "call_function"]


class TestTable:
    def test_contents(self):
        assert list(decomp_rules.decomposition_table.items()) == RULES
        assert decomp_rules.decomposition_table is decomp_rules.global_decomposition_table["post_autograd"]
        assert list(decomp_rules.global_decomposition_table) == ["post_autograd"]

    def test_pytorch_global_table_untouched(self):
        ours = {rule for _, rule in RULES}
        for kind, table in torch._decomp.global_decomposition_table.items():
            assert not ours & set(table.values()), kind
        assert decomp_rules.global_decomposition_table is not torch._decomp.global_decomposition_table

    def test_copies_are_independent(self):
        first, second = select_decomp_table(), select_decomp_table()
        assert first is not second and first is not decomp_rules.decomposition_table
        assert list(first.items()) == list(second.items()) == RULES
        del first[aten.chunk.default]
        assert aten.chunk.default in second
        assert list(decomp_rules.decomposition_table.items()) == RULES

    def test_register_default_reaches_next_copy_only(self, private_tables):
        torch_before = _torch_tables()
        earlier = select_decomp_table()

        def relu(x):
            return aten.clamp_min.default(x, 0)

        assert decomp_rules.register_decomposition(aten.relu.default)(relu) is relu
        assert private_tables["post_autograd"][aten.relu.default] is relu
        assert select_decomp_table()[aten.relu.default] is relu
        assert aten.relu.default not in earlier
        assert _torch_tables() == torch_before

    def test_register_other_type_and_registry(self, private_tables):
        torch_before = _torch_tables()

        def rule(x):
            return x

        decomp_rules.register_decomposition(aten.relu.default, type="pre_autograd")(rule)
        assert private_tables["pre_autograd"] == {aten.relu.default: rule}
        own = {}
        decomp_rules.register_decomposition(aten.sigmoid.default, registry=own)(rule)
        assert own == {aten.sigmoid.default: rule}
        assert aten.relu.default not in select_decomp_table()
        assert aten.sigmoid.default not in select_decomp_table()
        assert set(private_tables) == {"post_autograd", "pre_autograd"}
        assert _torch_tables() == torch_before

    def test_rebound_table(self, monkeypatch):
        monkeypatch.setattr(decomp_rules, "decomposition_table", {aten.relu.default: abs})
        assert select_decomp_table() == {aten.relu.default: abs}
        monkeypatch.setattr(decomp_rules, "decomposition_table", None)
        with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
            select_decomp_table()


_X = torch.randn(1, 2, 10, 5)
_W = torch.randn(3, 2, 1, 1)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: conv1d(_X, _W), ("convolution.default", (_X, _W, None, (1,), (0,), (1,), False, (0,), 1))),
        (lambda: conv2d(_X, _W, groups=2), ("convolution.default", (_X, _W, None, (1, 1), (0, 0), (1, 1), False, (0, 0), 2))),
        (
            lambda: conv3d(_X, _W, _W, (2, 2, 2)),
            ("convolution.default", (_X, _W, _W, (2, 2, 2), (0, 0, 0), (1, 1, 1), False, (0, 0, 0), 1)),
        ),
        (lambda: conv2d(_X, _W, None, 2, 1), ("convolution.default", (_X, _W, None, 2, 1, (1, 1), False, (0, 0), 1))),
        (lambda: chunk(_X, 3, 2), ("split.Tensor", (_X, 4, 2))),
        (lambda: chunk(_X, 4, -1), ("split.Tensor", (_X, 2, -1))),
        (lambda: dropout(_X, 1, True), ("native_dropout.default", (_X, 1.0, True))),
    ],
)
def test_rule_calls(recording_aten, call, expected):
    call()
    name, args = expected
    ((got_name, got_args, got_kwargs),) = recording_aten.calls
    assert (got_name, got_kwargs) == (name, {})
    assert len(got_args) == len(args) and all(g is e or g == e for g, e in zip(got_args, args))
    assert [type(g) for g in got_args] == [type(e) for e in args]


class TestConvolution:
    @pytest.mark.parametrize(
        "rule, ref, x_shape, w_shape, kwargs",
        [
            (conv1d, F.conv1d, (2, 4, 9), (6, 4, 3), {}),
            (conv1d, F.conv1d, (2, 4, 9), (6, 2, 3), dict(stride=(2,), padding=(1,), dilation=(2,), groups=2)),
            (conv2d, F.conv2d, (2, 3, 8, 7), (5, 3, 3, 2), {}),
            (conv2d, F.conv2d, (1, 4, 8, 8), (4, 1, 3, 3), dict(stride=(2, 2), padding=(1, 1), groups=4)),
            (conv3d, F.conv3d, (1, 2, 5, 6, 4), (3, 2, 2, 3, 1), {}),
            (conv3d, F.conv3d, (1, 2, 6, 6, 6), (4, 2, 3, 3, 3), dict(stride=(2, 2, 2), padding=(1, 0, 1), dilation=(1, 2, 1))),
        ],
    )
    @pytest.mark.parametrize("with_bias", [False, True])
    def test_matches_aten(self, rule, ref, x_shape, w_shape, kwargs, with_bias):
        x, w = torch.randn(x_shape), torch.randn(w_shape)
        b = torch.randn(w_shape[0]) if with_bias else None
        torch.testing.assert_close(rule(x, w, b, **kwargs), ref(x, w, b, **kwargs))

    @pytest.mark.parametrize(
        "fn, shapes, args",
        [
            (lambda x, w: aten.conv1d(x, w), ((1, 2, 8), (3, 2, 3)), [None, [1], [0], [1], False, [0], 1]),
            (
                lambda x, w, b: aten.conv3d(x, w, b, (2, 2, 2)),
                ((1, 2, 6, 6, 6), (3, 2, 2, 2, 2), (3,)),
                [[2, 2, 2], [0, 0, 0], [1, 1, 1], False, [0, 0, 0], 1],
            ),
        ],
    )
    def test_traced_to_convolution(self, fn, shapes, args):
        inputs = [torch.randn(s) for s in shapes]
        gm, used = trace(fn, *inputs)
        (node,) = [n for n in gm.graph.nodes if n.op == "call_function"]
        assert node.target is aten.convolution.default
        assert [a if not isinstance(a, torch.fx.Node) else None for a in node.args[2:]] == (
            args if len(shapes) == 2 else [None] + args
        )
        assert len(used) == 1
        torch.testing.assert_close(gm(*inputs), fn(*inputs))

    def test_padding_string_overload_not_decomposed(self):
        gm, used = trace(lambda x, w: F.conv1d(x, w, padding="same"), torch.randn(1, 2, 8), torch.randn(3, 2, 3))
        assert used == []


class TestDropout:
    @pytest.mark.parametrize("p, train", [(0.5, None), (0.5, False), (0, True), (0.0, True), (False, True)])
    def test_clone_when_inactive(self, p, train):
        x = torch.randn(4, 5)
        out = dropout(x, p, train)
        assert out is not x and out.data_ptr() != x.data_ptr()
        torch.testing.assert_close(out, x)

    @pytest.mark.parametrize("p", [0.3, 1, 1.0])
    def test_matches_native_dropout(self, p):
        x = torch.randn(64, 64)
        torch.manual_seed(0)
        out = dropout(x, p, True)
        torch.manual_seed(0)
        torch.testing.assert_close(out, aten.native_dropout.default(x, float(p), True)[0])

    def test_nan_p_reaches_native_dropout(self):
        with pytest.raises(RuntimeError, match="bernoulli"):
            dropout(torch.randn(3), math.nan, True)

    def test_bad_p_raises_before_train_is_tested(self):
        class Untestable:
            def __bool__(self):
                raise AssertionError("train was tested")

        with pytest.raises(TypeError):
            dropout(torch.randn(3), "0.5", Untestable())

    @pytest.mark.parametrize("train", [False, True])
    def test_traced(self, train):
        x = torch.randn(8, 8)
        gm, used = trace(lambda t: F.dropout(t, 0.5, training=train), x)
        assert used == [aten.dropout.default]
        expected = aten.native_dropout.default if train else aten.clone.default
        assert expected in targets(gm)
        if not train:
            torch.testing.assert_close(gm(x), x)


class TestChunk:
    @pytest.mark.parametrize(
        "shape, chunks, dim",
        [
            ((10, 2), 3, 0),
            ((5,), 4, 0),
            ((3, 7), 7, 1),
            ((3, 7), 2, -1),
            ((2, 3), 5, 0),
            ((0, 3), 3, 0),
            ((4, 0), 2, -1),
            ((0,), 1, 0),
        ],
    )
    def test_matches_aten(self, shape, chunks, dim):
        x = torch.randn(shape)
        got, expected = chunk(x, chunks, dim), aten.chunk.default(x, chunks, dim)
        assert [t.shape for t in got] == [t.shape for t in expected]
        for g, e in zip(got, expected):
            assert g.data_ptr() == e.data_ptr() or g.numel() == 0
            torch.testing.assert_close(g, e)

    @pytest.mark.parametrize(
        "shape, chunks, dim, error",
        [
            ((4,), 0, 0, ZeroDivisionError),
            ((4,), -1, 0, RuntimeError),
            ((0,), -2, 0, RuntimeError),
            ((4, 2), 2, 2, IndexError),
        ],
    )
    def test_errors(self, shape, chunks, dim, error):
        with pytest.raises(error):
            chunk(torch.randn(shape), chunks, dim)

    @pytest.mark.parametrize("shape, expected", [((10, 4), aten.split.Tensor), ((0, 4), aten.split_with_sizes.default)])
    def test_traced(self, shape, expected):
        x = torch.randn(shape)
        gm, used = trace(lambda t: [p * 2 for p in torch.chunk(t, 3)], x)
        assert used == [aten.chunk.default] and expected in targets(gm)
        got = gm(x)
        assert [t.shape for t in got] == [t.shape for t in torch.chunk(x, 3)]


class TestTo:
    def test_same_dtype_returns_self(self):
        x = torch.randn(3, 4)
        assert to(x, x.dtype) is x
        assert to(x, x.dtype, non_blocking=True) is x

    @pytest.mark.parametrize(
        "dtype, kwargs",
        [
            (torch.float32, dict(copy=True)),
            (torch.float64, {}),
            (torch.float16, dict(copy=True)),
            (torch.int32, dict(non_blocking=True)),
            (torch.float64, dict(memory_format=torch.contiguous_format)),
        ],
    )
    def test_copies_like_aten(self, dtype, kwargs):
        x = torch.randn(3, 4) * 10
        got = to(x, dtype, **kwargs)
        assert got is not x and got.dtype == dtype
        torch.testing.assert_close(got, x.to(dtype, **kwargs))

    @pytest.mark.parametrize(
        "make, memory_format",
        [
            (lambda: torch.randn(2, 3, 4, 5), torch.channels_last),
            (lambda: torch.randn(2, 3, 4, 5).to(memory_format=torch.channels_last), torch.contiguous_format),
            (lambda: torch.randn(2, 3, 4, 5).to(memory_format=torch.channels_last), torch.channels_last),
            (lambda: torch.randn(2, 3, 4, 5).to(memory_format=torch.channels_last), torch.preserve_format),
            (lambda: torch.randn(2, 3, 4, 5, 6).to(memory_format=torch.channels_last_3d), torch.channels_last_3d),
            (lambda: torch.randn(2, 1, 4, 4), torch.channels_last),
            (lambda: torch.randn(4, 3).t(), torch.contiguous_format),
        ],
    )
    def test_same_dtype_memory_format_like_aten(self, make, memory_format):
        x = make()
        expected = x.to(x.dtype, memory_format=memory_format)
        got = to(x, x.dtype, memory_format=memory_format)
        assert (got is x) == (expected is x)
        assert got.stride() == expected.stride()
        torch.testing.assert_close(got, expected)

    def test_copy_flag_never_passed_on(self):
        gm, used = trace(lambda t: t.to(torch.float32, copy=True), torch.randn(2, 3))
        (node,) = [n for n in gm.graph.nodes if n.op == "call_function"]
        assert used == [aten.to.dtype]
        assert node.target is aten._to_copy.default and node.kwargs == {"dtype": torch.float32}

    @pytest.mark.parametrize(
        "args, kwargs, expected_kwargs",
        [
            ((torch.float32,), dict(copy=True), {"dtype": torch.float32}),
            ((torch.float64,), {}, {"dtype": torch.float64}),
            (
                (torch.float64,),
                dict(non_blocking=True, copy=True),
                {"dtype": torch.float64, "non_blocking": True, "memory_format": None},
            ),
            (
                (torch.float64, False, False, torch.channels_last),
                {},
                {"dtype": torch.float64, "non_blocking": False, "memory_format": torch.channels_last},
            ),
        ],
    )
    def test_to_copy_arguments(self, recording_aten, args, kwargs, expected_kwargs):
        x = torch.randn(1, 2, 3, 4)
        to(x, *args, **kwargs)
        assert recording_aten.calls == [("_to_copy.default", (x,), expected_kwargs)]

    def test_traced_same_dtype_is_no_op(self):
        x = torch.randn(2, 3)
        gm, used = trace(lambda t: t.to(torch.float32) + 1, x)
        assert used == [aten.to.dtype] and targets(gm) == [aten.add.Tensor]


def test_traced_model_matches_eager():
    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
            self.conv1 = torch.nn.Conv1d(4, 4, 1)

        def forward(self, x):
            y = F.dropout(self.conv(x), 0.2, training=self.training)
            a, b = y.chunk(2, dim=1)
            z = self.conv1((a * b).flatten(2))
            return z.to(torch.float64)

    net = Net().eval()
    x = torch.randn(2, 3, 6, 6)
    gm, used = trace(net, x)
    assert set(used) == {aten.conv2d.default, aten.conv1d.default, aten.dropout.default, aten.chunk.default, aten.to.dtype}
    assert not {aten.conv2d.default, aten.conv1d.default, aten.chunk.default, aten.to.dtype} & set(targets(gm))
    torch.testing.assert_close(gm(x), net(x))
