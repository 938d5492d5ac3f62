import builtins
import enum
import io
import logging
import operator
import pickle
import threading
import time
import warnings

import pytest
import torch
import torch.fx

from quorlin.jit import trace_support
from quorlin.jit.trace_support import (
    AutoTraceCompiler,
    TraceablePosArgOnlyModuleWrapper,
    TracedPosArgOnlyModuleWrapper,
    can_io_obj_be_perfectly_traced,
    hash_arg,
    lazy_trace,
    to_module,
    trace_with_kwargs,
)
from quorlin.utils import flat_tensors
from tests.conftest import requires_cuda


@pytest.fixture(autouse=True)
def _quiet_tracer():
    # torch.jit.trace announces its own deprecation on every call.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*is deprecated.*")
        yield


class Scaler(torch.nn.Module):
    """Keyword inputs, nested containers, non-tensor outputs and a mode-dependent path."""

    def __init__(self):
        super().__init__()
        self.lin = torch.nn.Linear(3, 3)

    def forward(self, x, pair=(None, None), *, bias=None, scale=2.0):
        y = self.lin(x) * scale
        if bias is not None:
            y = y + bias["b"]
        if pair[0] is not None:
            y = y + pair[0] * pair[1]
        y = y * (10.0 if self.training else 1.0)
        return {"y": y, "tag": "scaled", "parts": [y.sum(), None, 3]}


def free_function(a, b, *, weights, offset=1.0):
    return (a * weights["w"] + b + offset, {"sum": a.sum()})


def _assert_close_tree(got, expected):
    assert type(got) is type(expected)
    if isinstance(expected, torch.Tensor):
        torch.testing.assert_close(got, expected)
    elif isinstance(expected, (tuple, list)):
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            _assert_close_tree(g, e)
    elif isinstance(expected, dict):
        assert list(got) == list(expected)
        for k in expected:
            _assert_close_tree(got[k], expected[k])
    else:
        assert got == expected


def _inputs():
    return torch.randn(2, 3), {"b": torch.randn(2, 3)}, (torch.randn(2, 3), torch.randn(2, 3))


class TestTraceWithKwargs:
    @pytest.mark.parametrize("training", [True, False])
    def test_module_with_keyword_inputs_matches_eager(self, training):
        m = Scaler().train(training)
        x, bias, pair = _inputs()
        ts, call_helper = trace_with_kwargs(m, (x, pair), {"bias": bias, "scale": 3.0})
        traced = call_helper(ts)
        assert traced.training is training
        x2, bias2, pair2 = _inputs()
        with torch.no_grad():
            _assert_close_tree(traced(x2, pair2, bias=bias2, scale=3.0), m(x2, pair2, bias=bias2, scale=3.0))

    def test_plain_function_with_keyword_inputs(self):
        a, b, w = torch.randn(4), torch.randn(4), torch.randn(4)
        ts, call_helper = trace_with_kwargs(free_function, [a, b], {"weights": {"w": w}})
        traced = call_helper(ts)
        a2, b2, w2 = torch.randn(4), torch.randn(4), torch.randn(4)
        _assert_close_tree(traced(a2, b2, weights={"w": w2}), free_function(a2, b2, weights={"w": w2}))

    def test_keyword_order_does_not_swap_tensors(self):
        def f(*, p, q):
            return p - q

        p, q = torch.tensor([5.0]), torch.tensor([2.0])
        ts, call_helper = trace_with_kwargs(f, (), {"p": p, "q": q})
        traced = call_helper(ts)
        torch.testing.assert_close(traced(q=q, p=p), p - q)

    def test_compile_driver_call_shape(self):
        # The compile driver: FX graph module, a list of example inputs, two
        # keywords, optional freezing after eval(), then call_helper; the
        # result is later called with a tuple of positional arguments.
        class Net(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.lin = torch.nn.Linear(4, 4)

            def forward(self, x, y):
                return (torch.relu(self.lin(x)) + y,)

        gm = torch.fx.symbolic_trace(Net())
        example_inputs = [torch.randn(2, 4), torch.randn(2, 4)]
        result = trace_with_kwargs(gm, example_inputs, check_trace=True, strict=False)
        ts, call_helper = result
        frozen = torch.jit.freeze(ts.eval())
        compiled_fn = call_helper(frozen)
        args = (torch.randn(2, 4), torch.randn(2, 4))
        with torch.no_grad():
            _assert_close_tree(compiled_fn(*args), gm(*args))

    @pytest.fixture
    def trace_calls(self, monkeypatch):
        """Records (argument pair, keywords) of every torch.jit.trace call."""
        calls = []
        real_trace = torch.jit.trace

        def spy(mod, example_inputs, **kwargs):
            calls.append((flat_tensors.unflattern(example_inputs), kwargs))
            return real_trace(mod, example_inputs, **kwargs)

        monkeypatch.setattr(torch.jit, "trace", spy)
        return calls

    def test_hands_its_keywords_to_torch_jit_trace_only(self, trace_calls):
        trace_with_kwargs(lambda: torch.ones(1), check_trace=False, strict=False)
        assert trace_calls == [(((), {}), {"check_trace": False, "strict": False})]

    def test_list_example_inputs_stay_a_list(self, trace_calls):
        trace_with_kwargs(lambda a, b: a + b, [torch.ones(1), torch.ones(1)])
        [((positional, keywords), _)] = trace_calls
        assert type(positional) is list and len(positional) == 2 and keywords == {}

    def test_in_place_changes_while_tracing_spare_the_examples(self):
        def f(x, *, y):
            x.add_(1)
            y["t"].mul_(0)
            return x + y["t"]

        x, t = torch.ones(3), torch.full((3,), 5.0)
        trace_with_kwargs(f, (x,), {"y": {"t": t}}, check_trace=False)
        torch.testing.assert_close(x, torch.ones(3))
        torch.testing.assert_close(t, torch.full((3,), 5.0))


class TestTrainingFlags:
    @pytest.mark.parametrize("traced_mode", [True, False])
    def test_call_helper_keeps_the_mode_traced_in(self, traced_mode):
        m = Scaler().train(traced_mode)
        ts, call_helper = trace_with_kwargs(m, (torch.randn(2, 3),))
        ts.train(not traced_mode)
        wrapper = call_helper(ts)
        assert wrapper.training is traced_mode
        assert ts.training is (not traced_mode)  # the handed module is left alone

    def test_plain_function_takes_the_handed_modules_flag(self):
        ones = torch.ones(2)
        ts, call_helper = trace_with_kwargs(free_function, (ones, ones), {"weights": {"w": ones}})
        assert call_helper(ts.train(True)).training is True
        assert call_helper(ts.eval()).training is False
        assert TracedPosArgOnlyModuleWrapper(object()).training is False

    def test_explicit_flag_does_not_touch_the_inner_module_until_train(self):
        inner = torch.nn.Linear(2, 2).train()
        wrapper = TracedPosArgOnlyModuleWrapper(inner, training=False)
        assert wrapper.training is False and inner.training is True
        wrapper.train()
        assert wrapper.training is True and inner.training is True
        wrapper.eval()
        assert inner.training is False


class TestWrappers:
    def test_convert_inputs_defaults(self):
        wrapper = TracedPosArgOnlyModuleWrapper(torch.nn.Identity())
        empty = flat_tensors.unflattern(wrapper.convert_inputs())
        assert empty == ((), {})
        x = torch.ones(2)
        none_kwargs = wrapper.convert_inputs((x,), None)
        empty_kwargs = wrapper.convert_inputs((x,), {})
        assert len(none_kwargs) == len(empty_kwargs) == 2
        assert torch.equal(none_kwargs[0], empty_kwargs[0]) and none_kwargs[1] is empty_kwargs[1] is x

    def test_keyword_only_call_has_empty_positional_half(self):
        def f(*, a):
            return a * 2

        ts, call_helper = trace_with_kwargs(f, (), {"a": torch.ones(2)})
        torch.testing.assert_close(call_helper(ts)(a=torch.full((2,), 3.0)), torch.full((2,), 6.0))

    def test_convert_inputs_override_is_honoured(self):
        class Doubling(TracedPosArgOnlyModuleWrapper):
            def convert_inputs(self, args=(), kwargs=None):
                return super().convert_inputs(tuple(a * 2 for a in args), kwargs)

        ts, call_helper = trace_with_kwargs(lambda x: x + 1, (torch.zeros(2),))
        torch.testing.assert_close(Doubling(ts)(torch.ones(2)), torch.full((2,), 3.0))

    @pytest.mark.parametrize(
        "pair, error",
        [
            (((), {}, ()), ValueError),  # not exactly two items
            ((1, {}), TypeError),  # positional half not iterable
            (((), None), TypeError),  # keyword half None
        ],
    )
    def test_traceable_wrapper_rejects_malformed_pairs(self, pair, error):
        wrapper = TraceablePosArgOnlyModuleWrapper(lambda *a, **k: torch.ones(1))
        with pytest.raises(error):
            wrapper(*flat_tensors.flattern(pair))

    def test_traceable_wrapper_takes_no_keywords(self):
        wrapper = TraceablePosArgOnlyModuleWrapper(torch.nn.Identity())
        with pytest.raises(TypeError):
            wrapper(*flat_tensors.flattern(((), {})), extra=1)


class TestToModule:
    def test_module_is_returned_unchanged(self):
        m = torch.nn.Linear(2, 2)
        assert to_module(m) is m

    def test_bound_method_of_a_module(self):
        owner = torch.nn.Sequential(torch.nn.Dropout())
        fm = to_module(owner.forward)
        assert fm.module is owner and fm._modules["module"] is owner
        assert fm.training is True
        fm.training = False  # plain assignment: the owner's flag alone
        assert owner.training is False and owner[0].training is True
        fm.train(False)  # train() reaches the owner's children too
        assert owner[0].training is False
        owner.train()
        assert fm.training is True

    def test_plain_function(self):
        fm = to_module(free_function)
        assert fm.module is None and fm.training is False
        fm.train()
        assert fm.training is False
        assert fm.__name__ == "free_function"
        assert fm.forward.__name__ == "free_function" and fm.forward.__wrapped__ is free_function
        assert fm.forward.__doc__ == free_function.__doc__

    def test_explicit_self_and_non_module_owner(self):
        other = torch.nn.Identity().eval()
        owner = torch.nn.Identity().train()
        assert to_module(owner.forward, other).module is other

        class Plain:
            def method(self):
                return 1

        assert to_module(Plain().method).module is None

    def test_each_call_makes_its_own_class(self):
        c1, c2 = type(to_module(free_function)), type(to_module(free_function))
        assert c1 is not c2
        assert c1.__name__ == c2.__name__ == "FuncModule"
        assert c1.__qualname__ == "to_module.<locals>.FuncModule"

    def test_callable_without_name(self):
        class Callable:
            def __call__(self):
                return 1

        with pytest.raises(AttributeError):
            to_module(Callable())


class Color(enum.Enum):
    RED = 1
    BLUE = 2


class TestHashArg:
    @pytest.mark.parametrize(
        "a, b",
        [
            ({1: "a", "b": 2}, {1: "a", "b": 2}),  # keys of mixed types
            (torch.ones(2), torch.zeros(3, dtype=torch.int8)),  # tensors key by type only
            (torch.float16, torch.float16),
            (torch.device("cpu"), torch.device("cpu")),
            (None, None),
            (float("nan"), float("nan")),  # two NaN objects
            ([float("nan")], [float("nan")]),
        ],
    )
    def test_equal_parts(self, a, b):
        assert hash_arg(a) == hash_arg(b) and hash(hash_arg(a)) == hash(hash_arg(b))

    @pytest.mark.parametrize(
        "a, b",
        [
            (1, 1.0),
            (1, True),
            (0.0, -0.0),
            ((1, "s"), [1, "s"]),
            ({"a": 1}, {"a": 1.0}),
            # iteration order reaches the callable
            ({"a": 1, "b": 2}, {"b": 2, "a": 1}),
            ({1: "a", "b": 2}, {"b": 2, 1: "a"}),
            ({1, 9}, {9, 1}),  # equal sets iterated in other orders
            (Color.RED, Color.BLUE),
            (torch.float16, torch.float32),
            (torch.device("cpu"), torch.device("cuda", 0)),
            (torch.device("cuda", 0), torch.device("cuda", 1)),
            (torch.strided, torch.sparse_coo),
            (torch.contiguous_format, torch.channels_last),
            (torch.per_tensor_affine, torch.per_channel_affine),
            (torch.device("cpu"), "cpu"),
            (torch.ones(1), torch.nn.Parameter(torch.ones(1))),
            (torch.ones(1), None),
            ((1, 2), (2, 1)),
            ([(1, 2)], [[1, 2]]),  # nested containers keep their type too
        ],
    )
    def test_different_parts(self, a, b):
        assert hash_arg(a) != hash_arg(b)


class TestSaveLoad:
    def test_round_trip_runs_no_python_code(self, monkeypatch):
        m = Scaler().eval()
        x, bias, pair = _inputs()
        ts, call_helper = trace_with_kwargs(m, (x, pair), {"bias": bias, "scale": 3.0})
        buffer = io.BytesIO()
        torch.jit.save(ts, buffer)

        def forbidden(*args, **kwargs):
            raise AssertionError("code ran while loading or calling a saved trace")

        # Neither loading nor calling may unpickle or evaluate anything.
        for name in ("loads", "load", "Unpickler"):
            monkeypatch.setattr(pickle, name, forbidden)
        monkeypatch.setattr(builtins, "eval", forbidden)
        monkeypatch.setattr(builtins, "exec", forbidden)
        buffer.seek(0)
        loaded = torch.jit.load(buffer)
        traced = call_helper(loaded)
        x2, bias2, pair2 = _inputs()
        with torch.no_grad():
            got = traced(x2, pair2, bias=bias2, scale=3.0)
        monkeypatch.undo()
        with torch.no_grad():
            _assert_close_tree(got, m(x2, pair2, bias=bias2, scale=3.0))


class _CountingTracer:
    """Spies on torch.jit.trace: records (argument pair, keywords) of each tracing, optionally slowly."""

    def __init__(self, real, delay=0.0):
        self.real = real
        self.calls = []
        self.delay = delay
        self.lock = threading.Lock()

    def __call__(self, module, example_inputs, **kwargs):
        with self.lock:
            self.calls.append((flat_tensors.unflattern(example_inputs), kwargs))
        time.sleep(self.delay)
        return self.real(module, example_inputs, **kwargs)


@pytest.fixture
def counting_tracer(monkeypatch):
    def install(delay=0.0):
        tracer = _CountingTracer(torch.jit.trace, delay)
        monkeypatch.setattr(torch.jit, "trace", tracer)
        return tracer

    return install


def _cat_values(d):
    return torch.cat(list(d.values()))


def _cat_kwargs(x, **named):
    return torch.cat([x * v for v in named.values()])


# Calls whose results depend on the iteration order of a dict argument; each pair holds equal containers in two orders.
ORDER_DEPENDENT_CALLS = {
    "dict values": (_cat_values, lambda: (({"a": torch.zeros(2), "b": torch.ones(2)},), {}),
                    lambda: (({"b": torch.ones(2), "a": torch.zeros(2)},), {})),
    "keyword arguments": (_cat_kwargs, lambda: ((torch.ones(1),), {"p": 1.0, "q": 2.0}),
                          lambda: ((torch.ones(1),), {"q": 2.0, "p": 1.0})),
}


@pytest.mark.parametrize("func, first, second", ORDER_DEPENDENT_CALLS.values(), ids=list(ORDER_DEPENDENT_CALLS))
def test_lazy_trace_follows_the_iteration_order_of_containers(func, first, second):
    f = lazy_trace(func)
    for make in (first, second, first):
        args, kwargs = make()
        torch.testing.assert_close(f(*args, **kwargs), func(*args, **kwargs))
    assert len(f._cached) == 2
    compiler = AutoTraceCompiler()
    (args1, kwargs1), (args2, kwargs2) = first(), second()
    assert compiler.get_inputs_key(func, args1, kwargs1) != compiler.get_inputs_key(func, args2, kwargs2)


class TestLazyTrace:
    def test_traces_once_per_key(self, counting_tracer):
        tracer = counting_tracer()
        f = lazy_trace(free_function, check_trace=False)
        a, b, w = torch.randn(3), torch.randn(3), {"w": torch.randn(3)}
        for _ in range(3):
            _assert_close_tree(f(a, b, weights=w), free_function(a, b, weights=w))
        # other shapes and dtypes share the entry
        f(torch.randn(5), torch.randn(5), weights={"w": torch.randn(5)})
        assert len(tracer.calls) == 1 and tracer.calls[0][1] == {"check_trace": False}
        # a new scalar value is a new key, traced with that value
        _assert_close_tree(f(a, b, weights=w, offset=4.0), free_function(a, b, weights=w, offset=4.0))
        assert len(tracer.calls) == 2 and len(f._cached) == 2

    def test_keyword_order_and_position_select_other_traces(self, counting_tracer):
        tracer = counting_tracer()

        def g(x, y=None, *, p=1, q=2):
            return x * p + q

        f = lazy_trace(g)
        x = torch.ones(2)
        f(x, p=3, q=4)
        f(x, p=3, q=4)
        assert len(tracer.calls) == 1
        f(x, q=4, p=3)  # a callable taking **kwargs would see the other order
        assert len(tracer.calls) == 2
        f(x, None)
        f(x, y=None)
        assert len(tracer.calls) == 4

    def test_dtype_arguments_do_not_share_a_trace(self, counting_tracer):
        tracer = counting_tracer()

        def cast(x, *, dtype):
            return x.to(dtype) * 2

        f = lazy_trace(cast)
        x = torch.ones(2)
        assert f(x, dtype=torch.float16).dtype == torch.float16
        assert f(x, dtype=torch.float32).dtype == torch.float32
        assert f(x, dtype=torch.float16).dtype == torch.float16
        assert len(tracer.calls) == 2

    @pytest.mark.parametrize("bound_method", [False, True], ids=["module", "bound forward"])
    def test_module_mode_selects_the_entry(self, counting_tracer, bound_method):
        tracer = counting_tracer()
        m = Scaler().train()
        f = lazy_trace(m.forward if bound_method else m)
        x = torch.randn(2, 3)
        with torch.no_grad():
            _assert_close_tree(f(x), m(x))
            m.eval()
            _assert_close_tree(f(x), m(x))
            m.train()
            _assert_close_tree(f(x), m(x))
        assert len(tracer.calls) == 2
        assert sorted(key[0] for key in f._cached) == [False, True]

    def test_free_function_keys_on_false(self):
        f = lazy_trace(free_function)
        f(torch.ones(1), torch.ones(1), weights={"w": torch.ones(1)})
        (key,) = f._cached
        assert key[0] is False

    def test_wrapper_attributes_for_a_module(self, caplog):
        m = Scaler()
        f = lazy_trace(m)
        assert f.__self__ is m
        assert f.__name__ == m.forward.__name__ == "forward"
        assert f.__doc__ == m.forward.__doc__
        assert f.__wrapped__ == m.forward
        with caplog.at_level(logging.INFO, logger="quorlin"):
            f(torch.randn(2, 3))
        assert "Tracing Scaler" in caplog.messages

    def test_wrapper_attributes_for_a_bound_method(self):
        m = Scaler()
        f = lazy_trace(m.forward)
        assert f.__self__ is m and f._cached == {}
        g = lazy_trace(free_function)
        assert not hasattr(g, "__self__")

    def test_no_arguments(self):
        f = lazy_trace(lambda: torch.ones(2))
        torch.testing.assert_close(f(), torch.ones(2))
        assert list(f._cached) == [(False, hash_arg(()), hash_arg({}))]

    def test_concurrent_first_calls_trace_once(self, counting_tracer):
        tracer = counting_tracer(delay=0.2)
        f = lazy_trace(free_function)
        a, b, w = torch.randn(3), torch.randn(3), {"w": torch.randn(3)}
        expected = free_function(a, b, weights=w)
        results, errors = [], []
        barrier = threading.Barrier(6)

        def worker():
            barrier.wait()
            try:
                results.append(f(a, b, weights=w))
            except Exception as e:  # surfaced below
                errors.append(e)

        threads = [threading.Thread(target=worker) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert len(tracer.calls) == 1 and len(results) == 6
        for r in results:
            _assert_close_tree(r, expected)

    def test_two_argument_post_compiler(self):
        seen = []

        def post(traced_m, converted_args):
            seen.append(converted_args)
            return torch.jit.freeze(traced_m.eval())

        f = lazy_trace(free_function, ts_compiler=post)
        a, b, w = torch.randn(3), torch.randn(3), torch.randn(3)
        _assert_close_tree(f(a, b, weights={"w": w}), free_function(a, b, weights={"w": w}))
        (flat,) = seen
        _assert_close_tree(flat_tensors.unflattern(flat), ((a, b), {"weights": {"w": w}}))
        (cached,) = f._cached.values()
        assert isinstance(cached, TracedPosArgOnlyModuleWrapper)

    def test_four_argument_post_compiler(self):
        seen = []
        marker = torch.nn.Identity()

        def post(traced_m, call_helper, args, kwargs):
            seen.append((call_helper, args, kwargs))

            class Shifted(torch.nn.Module):
                def __init__(self):
                    super().__init__()
                    self.inner = traced_m
                    self.marker = marker

                def forward(self, *flat):
                    header, out = self.inner(*flat)
                    return header, out + 100

            return Shifted()

        def f(x, *, y):
            return x + y

        wrapped = lazy_trace(f, ts_compiler=post)
        x, y = torch.ones(2), torch.ones(2)
        # The first call is the tracing run; later ones run the post-compiled module.
        torch.testing.assert_close(wrapped(x, y=y), torch.full((2,), 2.0))
        torch.testing.assert_close(wrapped(x, y=y), torch.full((2,), 102.0))
        (call_helper, args, kwargs) = seen[0]
        assert callable(call_helper) and list(kwargs) == ["y"]
        # copies of the example call's arguments
        assert len(args) == 1 and torch.equal(args[0], x) and args[0] is not x and kwargs["y"] is not y
        (cached,) = wrapped._cached.values()
        assert cached.module.marker is marker

    def test_failed_tracing_is_not_cached(self, caplog):
        attempts = []

        def flaky(x):
            attempts.append(1)
            if len(attempts) == 1:
                raise RuntimeError("first tracing fails")
            return x * 2

        f = lazy_trace(flaky)
        with pytest.raises(RuntimeError, match="first tracing fails"):
            f(torch.ones(2))
        assert f._cached == {}
        with caplog.at_level(logging.INFO, logger="quorlin"):
            torch.testing.assert_close(f(torch.ones(2)), torch.full((2,), 2.0))
        assert "Tracing flaky" in caplog.messages and len(f._cached) == 1

    def test_clearing_the_cache_traces_again(self, counting_tracer):
        tracer = counting_tracer()
        f = lazy_trace(free_function)
        args = (torch.ones(1), torch.ones(1))
        f(*args, weights={"w": torch.ones(1)})
        f._cached.clear()
        f(*args, weights={"w": torch.ones(1)})
        assert len(tracer.calls) == 2

    def test_recursive_call_while_tracing_does_not_deadlock(self):
        def countdown(x, n):
            return x if n == 0 else f(x * 2, n - 1)

        f = lazy_trace(countdown)
        torch.testing.assert_close(f(torch.ones(1), 3), torch.full((1,), 8.0))
        assert len(f._cached) == 1  # the recursion is part of the outer trace

    def test_options_go_with_func(self):
        with pytest.raises(TypeError):
            lazy_trace(check_trace=False)
        with pytest.raises(TypeError):
            lazy_trace(free_function, None)


def _scaled(x, v):
    """Returns ``v`` beside ``x`` scaled by the number in ``v``: a trace bakes
    in ``v`` and the dtype and sign of the product."""
    n = v[0] if isinstance(v, (list, tuple)) else v["k"] if isinstance(v, dict) else v
    return x * (int(n) if isinstance(n, bool) else n), v


class TestLazyTraceKeys:
    @pytest.mark.parametrize(
        "first, second",
        [(1, 1.0), (1, True), (0.0, -0.0), ([2.0], (2.0,)), ({"k": 1}, {"k": 1.0})],
        ids=["int-float", "int-bool", "zero-sign", "list-tuple", "dict-value-type"],
    )
    def test_values_a_trace_bakes_in_are_not_shared(self, first, second):
        f = lazy_trace(_scaled, check_trace=False)
        x = torch.ones(2, dtype=torch.int64)
        for v in (first, second, first, second):  # the later two run the cached traces
            got, expected = f(x, v), _scaled(x, v)
            assert type(got[1]) is type(expected[1]) and repr(got[1]) == repr(expected[1])
            assert got[0].dtype == expected[0].dtype
            assert torch.equal(got[0], expected[0]) and torch.equal(got[0].signbit(), expected[0].signbit())
        assert len(f._cached) == 2

    def test_nan_arguments_trace_once(self, counting_tracer):
        tracer = counting_tracer()
        f = lazy_trace(lambda x, v: x + v, check_trace=False)
        for _ in range(3):
            assert torch.isnan(f(torch.ones(1), float("nan"))).all()
        assert len(tracer.calls) == 1 and len(f._cached) == 1


class Counting(torch.nn.Module):
    """BatchNorm in training mode, a buffer counter, an in-place change of its
    input and a plain Python counter."""

    def __init__(self):
        super().__init__()
        self.bn = torch.nn.BatchNorm1d(3)
        self.register_buffer("calls", torch.zeros((), dtype=torch.int64))
        self.python_runs = 0

    def forward(self, x, bump):
        self.python_runs += 1
        self.calls += 1
        bump.add_(1)
        return self.bn(x)


def _state(m):
    return {k: v.clone() for k, v in m.state_dict().items()}


def _assert_same_state(got, expected):
    assert got.keys() == expected.keys()
    for k in expected:
        torch.testing.assert_close(got[k], expected[k], msg=k)


class TestSideEffectsOfTracing:
    @pytest.mark.parametrize("trace_kwargs", [{}, {"check_trace": False}], ids=["checked", "unchecked"])
    @pytest.mark.parametrize("post_compiler", [False, True])
    def test_each_call_has_the_side_effects_of_one_eager_call(self, trace_kwargs, post_compiler):
        torch.manual_seed(0)
        traced, eager = Counting(), Counting()
        eager.load_state_dict(traced.state_dict())
        post = (lambda m, flat: (m(*flat), m)[1]) if post_compiler else None  # runs the module once
        f = lazy_trace(traced, ts_compiler=post, **trace_kwargs)
        x = torch.randn(4, 3)
        bump_traced, bump_eager = torch.zeros(2), torch.zeros(2)
        for _ in range(2):  # the tracing call, then a call of the cached trace
            _assert_close_tree(f(x, bump_traced), eager(x, bump_eager))
            _assert_same_state(_state(traced), _state(eager))
            torch.testing.assert_close(bump_traced, bump_eager)
        assert len(f._cached) == 1
        # Plain Python state is not put back: the trace check runs Python twice more.
        assert traced.python_runs == (1 if trace_kwargs else 3)

    @pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning")  # dropout is nondeterministic
    @pytest.mark.parametrize("trace_kwargs", [{}, {"check_trace": False}], ids=["checked", "unchecked"])
    @pytest.mark.parametrize("post_compiler", [False, True])
    def test_first_call_draws_the_random_numbers_of_one_eager_call(self, trace_kwargs, post_compiler):
        m = torch.nn.Dropout(0.5)  # training mode
        x = torch.ones(64)
        post = (lambda traced, flat: (traced(*flat), traced)[1]) if post_compiler else None
        torch.manual_seed(0)
        expected, expected_next = m(x), torch.rand(8)
        torch.manual_seed(0)
        got = lazy_trace(m, ts_compiler=post, **trace_kwargs)(x)
        assert torch.equal(got, expected) and torch.equal(torch.rand(8), expected_next)

    def test_first_call_returns_what_the_callable_returned(self):
        def f(x):
            x.mul_(2)
            return x

        x = torch.ones(2)
        assert lazy_trace(f, check_trace=False)(x) is x
        torch.testing.assert_close(x, torch.full((2,), 2.0))

    def test_trace_with_kwargs_leaves_buffers_and_random_numbers_as_found(self):
        m, example = Counting(), (torch.randn(4, 3), torch.zeros(1))
        before = _state(m)
        trace_with_kwargs(m, example)  # checked: several runs
        _assert_same_state(_state(m), before)
        rng = torch.get_rng_state()
        trace_with_kwargs(torch.nn.Dropout(0.5), (torch.ones(8),), check_trace=False)
        assert torch.equal(torch.get_rng_state(), rng)

    def test_a_parameter_changed_while_tracing_is_reported(self, caplog):
        class Drifting(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.w = torch.nn.Parameter(torch.zeros(2))

            def forward(self, x):
                with torch.no_grad():
                    self.w.add_(1)
                return x + self.w

        m = Drifting()
        with caplog.at_level(logging.WARNING, logger="quorlin"):
            trace_with_kwargs(m, (torch.ones(2),), check_trace=False)
        assert any("changed w in place" in r.getMessage() for r in caplog.records)


class TestAutoTraceCompiler:
    def test_keys(self):
        compiler = AutoTraceCompiler()
        x = torch.ones(1)
        key = compiler.get_inputs_key(None, (x, 2), {"d": torch.float16})
        assert key == (hash_arg((x, 2)), hash_arg({"d": torch.float16}), False)
        assert key != compiler.get_inputs_key(None, (x, 2.0), {"d": torch.float16})
        assert compiler.get_inputs_key(None, (object(),), {}) is None
        assert compiler.get_outputs_key(None, (x, "s")) == (hash_arg((x, "s")),)
        assert compiler.get_outputs_key(None, {1: x}) is None
        assert can_io_obj_be_perfectly_traced((x, {"a": [None]})) is True
        assert can_io_obj_be_perfectly_traced(object()) is False

    def test_compile_matches_eager_and_applies_options(self, counting_tracer):
        tracer = counting_tracer()
        seen = []
        compiler = AutoTraceCompiler(ts_compiler=lambda m, flat: seen.append(flat) or m, check_trace=False)
        m = Scaler().eval()
        x, bias, _ = _inputs()
        fn = compiler.compile(m, (x,), {"bias": bias})
        assert fn.__self__ is m and fn.__name__ == "forward"
        x2, bias2, _ = _inputs()
        with torch.no_grad():
            _assert_close_tree(fn(x2, bias=bias2), m(x2, bias=bias2))
        assert tracer.calls[0][1] == {"check_trace": False} and len(seen) == 1
        compiler.compile(m, (x,), {"bias": bias})
        assert len(tracer.calls) == 2  # no cache of its own

    @pytest.mark.parametrize("owner_of", [lambda m: m, lambda m: m.forward], ids=["module", "bound method"])
    def test_a_caller_s_cache_traces_each_mode_apart(self, owner_of):
        """A caller caching by the inputs key gets a trace per training mode,
        not the training-mode trace (batch statistics) for evaluation calls."""
        compiler = AutoTraceCompiler(check_trace=False)
        m = torch.nn.BatchNorm1d(3)
        m.running_mean.fill_(5.0)
        cache = {}

        def call(x):
            func = owner_of(m)
            key = compiler.get_inputs_key(func, (x,), {})
            if key not in cache:
                cache[key] = compiler.compile(func, (x,), {})
            return cache[key](x)

        x = torch.randn(4, 3)
        with torch.no_grad():
            torch.testing.assert_close(call(x), torch.nn.functional.batch_norm(x, None, None, training=True))
            m.eval()
            torch.testing.assert_close(call(x), m(x))
        assert len(cache) == 2

    def test_is_compiling_flag(self):
        compiler = AutoTraceCompiler()
        observed = []

        def f(x):
            observed.append(compiler.is_compiling())
            return x + 1

        assert compiler.is_compiling() is False
        compiler.compile(f, (torch.ones(1),), {})
        assert observed and all(observed) and compiler.is_compiling() is False

        def broken(x):
            raise RuntimeError("boom")

        with pytest.raises(RuntimeError, match="boom"):
            compiler.compile(broken, (torch.ones(1),), {})
        assert compiler.is_compiling() is False

    def test_nested_compile_restores_the_flag(self):
        # Tracing cannot nest, but a post-compiler runs inside compile and may
        # compile something else with the same object.
        observed = []

        def post(traced_m, flat):
            if not observed:
                observed.append("outer")
                compiler.compile(lambda x: x * 2, (torch.ones(1),), {})
                observed.append(compiler.is_compiling())
            return traced_m

        compiler = AutoTraceCompiler(ts_compiler=post)
        compiler.compile(lambda x: x + 1, (torch.ones(1),), {})
        assert observed == ["outer", True]  # still compiling after the inner one returned
        assert compiler.is_compiling() is False

    def test_flag_is_per_thread(self):
        compiler = AutoTraceCompiler()
        inside = threading.Event()
        release = threading.Event()
        other_thread_saw = []

        def slow(x):
            inside.set()
            release.wait(5)
            return x

        t = threading.Thread(target=lambda: compiler.compile(slow, (torch.ones(1),), {}))
        t.start()
        inside.wait(5)
        other_thread_saw.append(compiler.is_compiling())
        release.set()
        t.join()
        assert other_thread_saw == [False]


def _backward_graph(op, args, outputs):
    """A graph module calling ``op`` on its tensor inputs (other arguments
    fixed) that returns the op's outputs at the indices ``outputs``."""
    graph = torch.fx.Graph()
    placeholders = iter([graph.placeholder(f"t{i}") for i, a in enumerate(args) if isinstance(a, torch.Tensor)])
    call = graph.call_function(op, tuple(next(placeholders) if isinstance(a, torch.Tensor) else a for a in args))
    graph.output(tuple(graph.call_function(operator.getitem, (call, i)) for i in outputs))
    return torch.fx.GraphModule(torch.nn.Module(), graph)


def _conv_backward_args(mask):
    x, w = torch.randn(2, 3, 6, 6), torch.randn(4, 3, 3, 3)
    grad = torch.randn(2, 4, 6, 6)
    return [grad, x, w, [4], [1, 1], [1, 1], [1, 1], False, [0, 0], 1, mask]


def _layer_norm_backward_args(mask):
    x = torch.randn(4, 8)
    _, mean, rstd = torch.ops.aten.native_layer_norm(x, [8], torch.randn(8), torch.randn(8), 1e-5)
    return [torch.randn(4, 8), x, [8], mean, rstd, torch.randn(8), torch.randn(8), mask]


class TestTraceableGraphModule:
    """The tracer cannot record the boolean output masks of backward operators."""

    @pytest.mark.parametrize(
        "op, make_args",
        [
            (torch.ops.aten.convolution_backward.default, _conv_backward_args),
            (torch.ops.aten.native_layer_norm_backward.default, _layer_norm_backward_args),
        ],
    )
    @pytest.mark.parametrize("mask", [[True, True, True], [False, True, True], [True, False, True]])
    def test_masked_backward_operators_trace_and_match_eager(self, op, make_args, mask):
        args = make_args(mask)
        wanted = [i for i, computed in enumerate(mask) if computed]
        gm = _backward_graph(op, args, wanted)
        tensors = [a for a in args if isinstance(a, torch.Tensor)]
        ts, call_helper = trace_with_kwargs(trace_support.make_graph_module_traceable(gm), tensors)
        new_tensors = [a for a in make_args(mask) if isinstance(a, torch.Tensor)]
        torch.testing.assert_close(call_helper(ts)(*new_tensors), gm(*new_tensors))

    def test_using_an_output_the_mask_turns_off_is_refused(self):
        # The traced call stands in empty tensors for the outputs it does not compute.
        args = _layer_norm_backward_args([True, False, True])
        gm = _backward_graph(torch.ops.aten.native_layer_norm_backward.default, args, [0, 1])
        tensors = [a for a in args if isinstance(a, torch.Tensor)]
        with pytest.raises(RuntimeError, match="output 1, which its mask leaves uncomputed, is used"):
            trace_with_kwargs(trace_support.make_graph_module_traceable(gm), tensors)

    def test_graph_without_masks_is_traced_as_is(self):
        gm = torch.fx.symbolic_trace(torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.ReLU()))
        assert trace_support.make_graph_module_traceable(gm) is gm


def _functional_fill_graph(op, value):
    """A graph module that fills a view of its input functionally (as a
    functionalized ``m[:, 1:] = value`` does) and adds the input to it."""
    root = torch.nn.Module()
    graph = torch.fx.Graph()
    x = graph.placeholder("x")
    if isinstance(value, torch.Tensor):
        # As functionalization records a tensor constant.
        root.register_buffer("_tensor_constant0", value)
        value = graph.call_function(torch.ops.aten.lift_fresh_copy.default, (graph.get_attr("_tensor_constant0"),))
    args = (x,) if value is None else (x, value)
    graph.output(graph.call_function(torch.ops.aten.add.Tensor, (graph.call_function(op, args), x)))
    return torch.fx.GraphModule(root, graph)


class TestFunctionalFills:
    """The tracer records the functional fills as calls no TorchScript schema takes."""

    @pytest.mark.parametrize(
        "op, value",
        [
            (torch.ops.aten.fill.Scalar, 1.5),
            (torch.ops.aten.fill.Scalar, 3),
            (torch.ops.aten.fill.Tensor, torch.tensor(2.5)),
            (torch.ops.aten.fill.Tensor, torch.tensor(7)),
            (torch.ops.aten.zero.default, None),
        ],
        ids=["float", "int", "float-tensor", "int-tensor", "zero"],
    )
    @pytest.mark.parametrize(
        "make_input",
        [
            lambda: torch.randn(4, 6),
            lambda: torch.randn(4, 6)[:, ::2],
            lambda: torch.randn(6, 4).t(),
            lambda: torch.randint(0, 5, (2, 3, 4, 5)).to(memory_format=torch.channels_last),
        ],
        ids=["contiguous", "gappy", "transposed", "channels-last-int"],
    )
    def test_functional_fills_trace_and_match_eager(self, op, value, make_input):
        gm = _functional_fill_graph(op, value)
        before = [node.target for node in gm.graph.nodes]
        traceable = trace_support.make_graph_module_traceable(gm)
        assert [node.target for node in gm.graph.nodes] == before  # the caller's graph is left alone
        ts, call_helper = trace_with_kwargs(traceable, [make_input()])
        x = make_input()
        out, expected = call_helper(ts)(x), gm(x)
        assert torch.equal(out, expected) and out.dtype == expected.dtype

    def test_the_fill_keeps_the_layout_of_its_input(self):
        gm = _functional_fill_graph(torch.ops.aten.fill.Scalar, 2.0)
        graph = gm.graph
        add = next(node for node in graph.nodes if node.target is torch.ops.aten.add.Tensor)
        graph.output_node().args = ((add.args[0],),)  # the fill itself
        gm.recompile()
        x = torch.randn(6, 4).t()
        ts, call_helper = trace_with_kwargs(trace_support.make_graph_module_traceable(gm), [x])
        (out,), (expected,) = call_helper(ts)(x), gm(x)
        assert out.stride() == expected.stride() == (1, 4)


@requires_cuda
class TestOnCuda:
    def test_module_on_cuda_and_device_keys(self):
        m = Scaler().cuda().eval()
        f = lazy_trace(m)
        x, bias, pair = (t.cuda() for t in (torch.randn(2, 3), torch.randn(2, 3), torch.randn(2, 3)))
        with torch.no_grad():
            _assert_close_tree(f(x, (pair, pair), bias={"b": bias}), m(x, (pair, pair), bias={"b": bias}))

        def make(x, *, device):
            return x.to(device) + 1

        g = lazy_trace(make)
        assert g(torch.ones(1), device=torch.device("cuda")).is_cuda
        assert not g(torch.ones(1), device=torch.device("cpu")).is_cuda
        assert len(g._cached) == 2

    def test_frozen_trace_on_cuda(self):
        m = Scaler().cuda().eval()
        x = torch.randn(2, 3, device="cuda")
        ts, call_helper = trace_with_kwargs(m, [x], check_trace=False, strict=False)
        fn = call_helper(torch.jit.freeze(ts.eval()))
        y = torch.randn(2, 3, device="cuda")
        with torch.no_grad():
            _assert_close_tree(fn(y), m(y))
