"""CUDA-graph capture: host-side logic on CPU (CUDA pieces replaced by a
small fake where needed), capture and replay on a GPU."""

import collections
import concurrent.futures
import contextlib
import dataclasses
import decimal
import enum
import fractions
import functools
import gc
import numbers
import logging
import operator
import threading
import time
import warnings
import weakref

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode

from quorlin.cuda import graphs
from quorlin.cuda.graphs import (
    AutoGraphCraphCompiler,
    GraphExecutionEnv,
    can_io_obj_be_perfectly_graphed,
    get_cuda_device_from_tensors,
    get_per_device_graph_execution_env,
    get_requires_grad_from_tensors,
    hash_arg,
    make_dynamic_graphed_callable,
    make_graphed_callable,
    simple_make_graphed_callable,
)

requires_cuda = pytest.mark.requires_cuda

# Fake captures of functions that launch no fake kernel are empty, and warn
# as PyTorch does; the test of the captures that must not warn records its own.
pytestmark = pytest.mark.filterwarnings("ignore:The CUDA Graph is empty")

LOGGER = "quorlin"
# The record of a callable that runs uncaptured: its name and the start of the reason.
UNCAPTURED = "Not CUDA graphing {}: {} among its inputs or weights; it runs uncaptured"


def cuda_meta(*shape, device="cuda:0", dtype=torch.float32):
    """A tensor that reports a CUDA device without touching a GPU."""
    with FakeTensorMode():
        return torch.empty(*shape, device=device, dtype=dtype)


# --------------------------------------------------------------------------
# A fake of the torch.cuda pieces the module drives, recording what happens.
# Work given to ``FakeCuda.launch`` behaves like a kernel: it runs at once
# outside a capture, and inside one it is recorded and runs at each replay.
# Only the capturing thread's work is recorded: other threads launch on
# streams of their own, which the module's thread-local captures leave alone.


class FakeStream:
    def __init__(self, device, default=False):
        self.device_index = device
        self.default = default
        self.waited = []

    def wait_event(self, event):
        self.waited.append(event)


class FakeEvent:
    def __init__(self):
        self.recorded_on = []

    def record(self, stream=None):
        self.recorded_on.append(stream)


class FakeGraph:
    def __init__(self):
        self.captures = 0
        self.replays = 0
        self.kernels = []
        self.generators = []

    def register_generator_state(self, generator):
        self.generators.append(generator)

    def replay(self):
        self.replays += 1
        # Kernels write memory: no autograd, no inference-tensor checks.
        with torch.inference_mode():
            for kernel in self.kernels:
                kernel()


@dataclasses.dataclass
class Capture:
    graph: FakeGraph
    pool: object
    stream: FakeStream
    current_stream: FakeStream
    device: int
    mode: str
    under_capture_lock: bool


class FakeCuda:
    def __init__(self):
        self.current_device_index = 0
        self.defaults = {}
        self.currents = {}
        self.pools = 0
        self.log = []
        self.fail_capture = None
        self.invalidate_on_error = False  # end captures that saw an error as capture_end does
        self.pool_delay = 0.0
        self.capturing = None
        self.capturing_thread = None
        self.rng_states = {}

    def current_device(self):
        return self.current_device_index

    def _index(self, device):
        if device is None:
            return self.current_device_index
        return device.index if isinstance(device, torch.device) else device

    def default_stream(self, device=None):
        index = self._index(device)
        return self.defaults.setdefault(index, FakeStream(index, default=True))

    def current_stream(self, device=None):
        index = self._index(device)
        return self.currents.get(index) or self.default_stream(index)

    def Stream(self, device=None, priority=0):
        return FakeStream(self._index(device))

    @contextlib.contextmanager
    def device(self, index):
        previous, self.current_device_index = self.current_device_index, self._index(index)
        try:
            yield
        finally:
            self.current_device_index = previous

    @contextlib.contextmanager
    def stream(self, stream):
        previous = self.currents.get(stream.device_index)
        self.currents[stream.device_index] = stream
        try:
            yield
        finally:
            self.currents[stream.device_index] = previous

    @contextlib.contextmanager
    def graph(self, cuda_graph, pool=None, stream=None, capture_error_mode="global"):
        self.log.append(("capture", Capture(cuda_graph, pool, stream, self.current_stream(), self.current_device_index,
                                            capture_error_mode, graphs.graph_capture_lock.locked())))
        if self.fail_capture is not None:
            raise self.fail_capture
        if self.capturing is not None:
            raise RuntimeError("two captures at once")
        self.capturing, self.capturing_thread = cuda_graph, threading.get_ident()
        try:
            yield
        except BaseException:
            if self.invalidate_on_error:
                raise RuntimeError("operation failed due to a previous error during capture")
            raise
        finally:
            self.capturing = None
        cuda_graph.captures += 1
        if not cuda_graph.kernels:
            warnings.warn("The CUDA Graph is empty. This usually means that the graph was attempted to be captured "
                          "on wrong device or stream.")

    def launch(self, kernel):
        """Runs ``kernel`` now, or records it into the graph being captured on this thread."""
        if self.capturing is not None and self.capturing_thread == threading.get_ident():
            self.capturing.kernels.append(kernel)
        else:
            kernel()

    def graph_pool_handle(self):
        time.sleep(self.pool_delay)
        self.pools += 1
        return ("pool", self.pools)

    def synchronize(self, device=None):
        self.log.append(("sync", device, graphs.graph_capture_lock.locked()))

    def get_rng_state(self, device="cuda"):
        return self.rng_states.get(self._index(device), 0)

    def set_rng_state(self, state, device="cuda"):
        self.rng_states[self._index(device)] = state


@pytest.fixture
def fake_cuda(monkeypatch):
    fake = FakeCuda()
    for name in ("current_device", "default_stream", "current_stream", "Stream", "device", "stream", "graph",
                 "synchronize", "get_rng_state", "set_rng_state"):
        monkeypatch.setattr(torch.cuda, name, getattr(fake, name))
    monkeypatch.setattr(torch.cuda, "CUDAGraph", FakeGraph)
    monkeypatch.setattr(torch.cuda, "Event", FakeEvent)
    monkeypatch.setattr(torch.cuda, "get_allocator_backend", lambda: "native", raising=False)
    monkeypatch.setattr(torch.cuda.graphs, "graph_pool_handle", fake.graph_pool_handle)
    monkeypatch.setattr(graphs, "per_device_execution_envs", {})
    return fake


def captures(fake):
    return [entry[1] for entry in fake.log if entry[0] == "capture"]


def write_(fake, t, kernel):
    """``kernel(t)``, which changes ``t`` in place, as a kernel: during a
    capture the version counter moves (the call is made), the values change
    only at replays."""
    if fake.capturing is not None:
        torch.autograd.graph.increment_version(t)
    fake.launch(lambda: kernel(t))


def doubled(fake, x):
    """``x * 2`` as a kernel into a new output."""
    out = torch.empty(x.shape)
    fake.launch(lambda: torch.mul(x, 2, out=out))
    return out


def static_input(t):
    """Marks ``t`` as Dynamo marks module buffers."""
    t._dynamo_static_input_type = "unguarded"
    return t


# --------------------------------------------------------------------------
# Input-signature keys


def _t_key(t):
    return (t.device.type, t.device.index, t.dtype, t.shape, None)


class Color(enum.Enum):
    RED = 1
    BLUE = 2


Pair = collections.namedtuple("Pair", "a b")
_o1, _o2 = object(), object()


@dataclasses.dataclass
class Options:
    scale: float
    act: object = None


@pytest.mark.parametrize(
    "make_a, make_b, equal",
    [
        # tensors: device, dtype and shape, not strides, contents or grad
        (lambda: cuda_meta(2, 3), lambda: cuda_meta(3, 2).t(), True),
        (lambda: torch.zeros(2, 3), lambda: torch.ones(2, 3, requires_grad=True), True),
        (lambda: cuda_meta(2), lambda: cuda_meta(2, device="cuda:1"), False),
        (lambda: cuda_meta(2), lambda: cuda_meta(2, dtype=torch.float16), False),
        (lambda: cuda_meta(2), lambda: cuda_meta(3), False),
        (lambda: cuda_meta(2), lambda: torch.zeros(2), False),
        # one-element CPU tensors by exact value, elsewhere not
        (lambda: torch.tensor(2), lambda: torch.tensor(3), False),
        (lambda: torch.tensor([2]), lambda: torch.tensor([3]), False),
        (lambda: torch.tensor(0.0), lambda: torch.tensor(-0.0), False),
        (lambda: torch.tensor(float("nan")), lambda: torch.tensor(float("nan")), True),
        (lambda: torch.tensor(complex(float("nan"), 1)), lambda: torch.tensor(complex(float("nan"), 1)), True),
        (lambda: cuda_meta(1), lambda: cuda_meta(1), True),
        (lambda: torch.tensor([2, 3]), lambda: torch.tensor([4, 5]), True),
        # scalars by type and exact value; NaN matches NaN (new objects each side)
        (lambda: 1, lambda: 1.0, False),
        (lambda: 1, lambda: True, False),
        (lambda: 1, lambda: 2, False),
        (lambda: "a", lambda: b"a", False),
        (lambda: 0.0, lambda: -0.0, False),
        (lambda: float("nan"), lambda: float("nan"), True),
        (lambda: [float("nan")], lambda: [float("nan")], True),
        (lambda: complex(1, 0.0), lambda: complex(1, -0.0), False),
        (lambda: complex(float("nan"), 1), lambda: complex(float("nan"), 1), True),
        (lambda: fractions.Fraction(1, 2), lambda: fractions.Fraction(1, 3), False),
        (lambda: decimal.Decimal("0"), lambda: decimal.Decimal("-0"), False),
        (lambda: decimal.Decimal("NaN"), lambda: decimal.Decimal("NaN"), True),
        (lambda: Color.RED, lambda: Color.BLUE, False),
        (lambda: slice(0, 2), lambda: slice(1, 3), False),
        # immutable PyTorch values by value
        (lambda: torch.float32, lambda: torch.float16, False),
        (lambda: torch.device("cpu"), lambda: torch.device("cuda", 0), False),
        (lambda: torch.contiguous_format, lambda: torch.channels_last, False),
        (lambda: 1j, lambda: 2j, False),
        # containers by type and items; dicts and sets in iteration order, keys of any type
        (lambda: [1, 2], lambda: (1, 2), False),
        (lambda: (1, 2), lambda: Pair(1, 2), False),
        (lambda: {"b": 1, "a": 2}, lambda: {"a": 2, "b": 1}, False),
        (lambda: {"b": 1, "a": 2}, lambda: {"b": 1, "a": 2}, True),
        (lambda: {1, 9}, lambda: {9, 1}, False),  # equal sets iterated in other orders
        (lambda: {"a": 1}, lambda: collections.OrderedDict(a=1), False),
        (lambda: {1: "x", "a": "y"}, lambda: {"a": "y", 1: "x"}, False),
        (lambda: {1: "x", "a": "y"}, lambda: {1: "x", "a": "y"}, True),
        (lambda: {1, 2}, lambda: {2, 1}, True),
        (lambda: [], lambda: {}, False),
        (lambda: [torch.zeros(2), {"k": [1]}], lambda: [torch.ones(2), {"k": [1]}], True),
        (lambda: [torch.zeros(2), {"k": [1]}], lambda: [torch.zeros(2), {"k": [2]}], False),
        (lambda: {_o1: 1, _o2: 1}, lambda: {_o1: 1}, False),
        # dataclass instances by type and fields
        (lambda: Options(1.0), lambda: Options(1.0), True),
        (lambda: Options(1.0), lambda: Options(2.0), False),
        (lambda: Options(1.0, torch.relu), lambda: Options(1.0, torch.tanh), False),
        # other objects by identity: another function or module bakes in other code or weights
        (lambda: _o1, lambda: _o1, True),
        (lambda: {_o1}, lambda: {_o1}, True),
        (lambda: _o1, lambda: _o2, False),
        (lambda: torch.relu, lambda: torch.tanh, False),
        (lambda: torch.nn.Linear(2, 2), lambda: torch.nn.Linear(2, 2), False),
        (lambda: {_o1}, lambda: {_o2}, False),
        (lambda: None, lambda: None, True),
    ],
)
def test_hash_arg_keys(make_a, make_b, equal):
    a, b = hash_arg(make_a()), hash_arg(make_b())
    assert (a == b) is equal
    if equal:
        assert hash(a) == hash(b)


@pytest.mark.parametrize(
    "arg, key",
    [
        (torch.tensor(2.5), ("cpu", None, torch.float32, torch.Size([]), 2.5)),
        (torch.tensor(-0.0), ("cpu", None, torch.float32, torch.Size([]), "-0.0")),
        (torch.tensor([7], dtype=torch.int64), ("cpu", None, torch.int64, torch.Size([1]), 7)),
        (torch.zeros(2, 2), ("cpu", None, torch.float32, torch.Size([2, 2]), None)),
    ],
)
def test_hash_arg_tensor_key(arg, key):
    assert hash_arg(arg) == key


def test_can_io_obj_be_perfectly_graphed_returns_the_copy_verdict(monkeypatch):
    verdict = object()
    monkeypatch.setattr(graphs, "can_be_perfectly_copied", lambda obj: verdict)
    assert can_io_obj_be_perfectly_graphed(1) is verdict


# --------------------------------------------------------------------------
# Device lookup


@dataclasses.dataclass
class Holder:
    a: object
    b: object


@dataclasses.dataclass
class Empty:
    pass


@pytest.mark.parametrize(
    "make, device",
    [
        (lambda: [torch.zeros(1), cuda_meta(1, device="cuda:1")], 1),
        (lambda: ((cuda_meta(1),), {"x": cuda_meta(1, device="cuda:1")}), 0),
        (lambda: (None, {"a": torch.zeros(1), "b": cuda_meta(1, device="cuda:2")}), 2),
        (lambda: Holder(torch.zeros(1), cuda_meta(1, device="cuda:3")), 3),
        (lambda: {cuda_meta(1): 1}, None),  # keys are not searched
        (lambda: {cuda_meta(1)}, None),  # sets are leaves
        (lambda: Empty(), None),
        (lambda: [torch.zeros(1), "s", 3], None),
    ],
)
def test_get_cuda_device_from_tensors(make, device):
    assert get_cuda_device_from_tensors(make()) == device


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: [torch.zeros(1), (torch.zeros(1, requires_grad=True),)], True),
        (lambda: Holder(1, {"x": torch.zeros(1, requires_grad=True)}), True),
        (lambda: [], False),
        (lambda: 3, False),
        (lambda: Empty(), False),
        (lambda: torch.zeros(1), False),
    ],
)
def test_get_requires_grad_from_tensors(make, expected):
    assert get_requires_grad_from_tensors(make()) is expected


@pytest.mark.parametrize("example_inputs", [None, [torch.zeros(2)]])
def test_simple_make_graphed_callable_needs_a_cuda_tensor(example_inputs, monkeypatch):
    monkeypatch.setattr(graphs, "get_per_device_graph_execution_env", pytest.fail)
    with pytest.raises(AssertionError, match=r"^No CUDA device found from inputs\.$"):
        simple_make_graphed_callable(lambda *a: a, example_inputs)


def test_simple_make_graphed_callable_uses_the_device_environment(monkeypatch):
    seen = {}

    def fake_env(device):
        seen["device"] = device
        return "env0"

    def fake_make(func, example_inputs, example_kwarg_inputs, *, execution_env, warmups):
        seen.update(func=func, inputs=example_inputs, kwargs=example_kwarg_inputs, env=execution_env,
                    warmups=warmups)
        return "graphed"

    monkeypatch.setattr(graphs, "get_per_device_graph_execution_env", fake_env)
    monkeypatch.setattr(graphs, "make_graphed_callable", fake_make)
    inputs, kwargs = [torch.zeros(1)], {"x": cuda_meta(1)}  # device 0 counts as found
    assert simple_make_graphed_callable(len, inputs, kwargs, warmups=3) == "graphed"
    assert seen == dict(device=0, func=len, inputs=inputs, kwargs=kwargs, env="env0", warmups=3)


# --------------------------------------------------------------------------
# Execution environments (torch.cuda faked)


def test_env_with_only_a_pool_uses_a_side_stream_when_the_current_one_is_default(fake_cuda):
    env = GraphExecutionEnv(mempool="pool")
    assert env.mempool == "pool" and env.device == 0
    assert not env.stream.default and env.stream.device_index == 0
    assert type(env.lock) is type(threading.Lock())
    (capture,) = captures(fake_cuda)
    assert capture == Capture(env.graph, "pool", env.stream, env.stream, 0, "thread_local", True)
    assert env.graph.captures == 1 and env.graph.replays == 0


def test_env_takes_a_non_default_current_stream(fake_cuda):
    stream = FakeStream(0)
    with fake_cuda.stream(stream):
        env = GraphExecutionEnv(mempool=None, device=torch.device("cuda"))
    assert env.stream is stream and env.device == 0


def test_env_keeps_given_stream_and_lock(fake_cuda):
    stream, lock = FakeStream(1), threading.RLock()
    env = GraphExecutionEnv(mempool=None, device=1, stream=stream, lock=lock)
    assert (env.device, env.stream, env.lock) == (1, stream, lock)
    assert captures(fake_cuda)[0].device == 1  # the empty capture runs on the env's device


@pytest.mark.parametrize("call", [lambda f: f(), lambda f: f(None), lambda f: f(torch.device("cuda")), lambda f: f(0)])
def test_per_device_env_for_the_current_device_is_one_object(fake_cuda, call):
    env = get_per_device_graph_execution_env(0)
    assert call(get_per_device_graph_execution_env) is env
    assert fake_cuda.pools == 1


def test_per_device_envs_differ_per_device(fake_cuda):
    env1 = get_per_device_graph_execution_env(torch.device("cuda", 1))
    assert get_per_device_graph_execution_env(1) is env1
    assert env1.device == 1 and env1.stream.device_index == 1
    env0 = get_per_device_graph_execution_env()
    assert env0.stream is not env1.stream and env0.lock is not env1.lock and env0.mempool != env1.mempool
    assert env0.stream is not fake_cuda.current_stream(0)


def test_per_device_env_refuses_a_cpu_device(fake_cuda):
    with pytest.raises(AssertionError):
        get_per_device_graph_execution_env(torch.device("cpu"))
    assert graphs.per_device_execution_envs == {}


def test_per_device_env_is_created_once_across_threads(fake_cuda):
    fake_cuda.pool_delay = 0.05
    barrier = threading.Barrier(4)
    results = []

    def worker():
        barrier.wait()
        results.append(get_per_device_graph_execution_env(0))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4 and all(r is results[0] for r in results)
    assert fake_cuda.pools == 1


def test_per_device_env_failure_leaves_no_entry(fake_cuda):
    fake_cuda.fail_capture = RuntimeError("capture refused")
    with pytest.raises(RuntimeError, match="capture refused"):
        get_per_device_graph_execution_env(0)
    assert graphs.per_device_execution_envs == {} and not graphs.per_device_execution_envs_lock.locked()
    fake_cuda.fail_capture = None
    env = get_per_device_graph_execution_env(0)
    assert env.mempool == ("pool", 2)


# --------------------------------------------------------------------------
# Single-graph capture and replay (torch.cuda faked, CPU tensors)


@pytest.fixture
def env(fake_cuda):
    return GraphExecutionEnv(mempool="pool", device=0)


class Recorder:
    """Returns its input itself, so a replay's output is the static input buffer."""

    def __init__(self, env, fake):
        self.env, self.fake = env, fake
        self.runs = []

    def __call__(self, x, *, scale):
        self.runs.append((x.tolist(), scale.item(), self.env.lock.locked(), self.fake.current_stream(0)))
        x.add_(100)  # in-place change of an input
        return {"out": x}


@pytest.mark.parametrize("backend", ["native", "cudaMallocAsync", None])
def test_capture_sees_the_call_values_and_replay_copies_in_and_out(fake_cuda, env, monkeypatch, backend):
    if backend is None:
        monkeypatch.delattr(torch.cuda, "get_allocator_backend")
    else:
        monkeypatch.setattr(torch.cuda, "get_allocator_backend", lambda: backend)
    func = Recorder(env, fake_cuda)
    idx, scale = torch.tensor([2, 0, 1]), torch.tensor(3.0)
    graphed = make_graphed_callable(func, (idx,), {"scale": scale}, execution_env=env, warmups=2)

    # Two warm-ups then the capture, every run on the call's values.
    assert [run[:2] for run in func.runs] == [([2, 0, 1], 3.0)] * 3
    (w1, w2, cap) = func.runs
    assert w1[2] and w2[2] and cap[2]  # no replay of the environment overlaps warm-ups or capture
    assert w1[3] is env.stream and cap[3] is env.stream  # warm-ups on the capture stream: no new stream
    assert idx.tolist() == [2, 0, 1]  # the caller's tensors are not touched
    assert len(captures(fake_cuda)) == (2 if backend != "cudaMallocAsync" else 1) + 1  # + the env's own

    first = graphed(torch.tensor([5, 6, 7]), scale=scale)["out"]
    second = graphed(torch.tensor([8, 9, 10]), scale=scale)["out"]
    assert first.tolist() == [5, 6, 7] and second.tolist() == [8, 9, 10]
    first.zero_()  # a returned tensor is the caller's own
    assert graphed(torch.tensor([1, 1, 1]), scale=scale)["out"].tolist() == [1, 1, 1]
    assert second.tolist() == [8, 9, 10]
    assert len(func.runs) == 3  # calls replay, never run func


def test_replays_are_ordered_across_streams(fake_cuda, env):
    graphed = make_graphed_callable(lambda x: x, (torch.zeros(1),), execution_env=env, warmups=0)
    graphed(torch.zeros(1))
    other = FakeStream(0)
    with fake_cuda.stream(other):
        graphed(torch.zeros(1))
    event = env._last_replay_done
    assert other.waited == [event] and event.recorded_on == [fake_cuda.default_stream(0), other]


def test_warmups_run_on_buffers_of_their_own(fake_cuda, env):
    # Warm-ups run outside the lock, so they must not use the static buffers:
    # in the shared pool these may alias memory that other graphs' replays write.
    seen = []

    def func(x):
        seen.append(x)
        return x + 1

    example = torch.tensor([1.0, 2.0])
    make_graphed_callable(func, (example,), execution_env=env, warmups=2)
    (w1, w2, captured) = seen
    assert len({t.data_ptr() for t in (w1, w2, captured, example)}) == 4
    assert w1.tolist() == w2.tolist() == captured.tolist() == [1.0, 2.0]


def test_capture_copies_wait_for_replays_in_flight(fake_cuda, env, monkeypatch):
    # The call's values are copied into static inputs that may alias pool
    # memory of other graphs, whose replays on other streams must end first.
    events = []
    monkeypatch.setattr(torch.cuda, "synchronize", lambda device=None: events.append(("sync", env.lock.locked())))
    copy_ = graphs.tree_copy_
    monkeypatch.setattr(graphs, "tree_copy_",
                        lambda d, s, **kw: events.append(("copy", env.lock.locked())) or copy_(d, s, **kw))
    make_graphed_callable(lambda x: x, (torch.zeros(1),), execution_env=env, warmups=0)
    assert ("sync", True) in events[: events.index(("copy", True))]


def test_a_failed_call_still_orders_the_next_replay(fake_cuda, env):
    graphed = make_graphed_callable(lambda x, y: x + y, (torch.zeros(1), torch.zeros(2)), execution_env=env)
    other = FakeStream(0)
    with fake_cuda.stream(other), pytest.raises(RuntimeError, match="shape"):
        graphed(torch.ones(1), torch.zeros(3))  # the first copy is issued, the second refused
    assert env._last_replay_done.recorded_on == [other]


def test_make_graphed_function_takes_training_by_position(fake_cuda, env):
    graphed = graphs.make_graphed_function([len], env, FakeGraph(), (), {}, torch.ones(1), True)
    assert graphed().tolist() == [1.0]


def test_warmups_zero_and_no_arguments(fake_cuda, env):
    calls = []
    graphed = make_graphed_callable(lambda: calls.append(1) or torch.ones(1), execution_env=env, warmups=0)
    assert calls == [1]
    assert graphed().tolist() == [1.0]


def test_bad_call_arguments_raise_and_release_the_lock(fake_cuda, env):
    graphed = make_graphed_callable(lambda x: x, [torch.zeros(2)], execution_env=env)
    with pytest.raises(RuntimeError, match="shape"):
        graphed(torch.zeros(3))
    assert not env.lock.locked()
    assert graphed(torch.ones(2)).tolist() == [1.0, 1.0]


@pytest.mark.parametrize(
    "error, logged",
    [(RuntimeError("boom"), True), (KeyboardInterrupt(), False)],
)
def test_capture_failure_is_logged_and_raised(fake_cuda, env, caplog, error, logged):
    def func(x):
        if fake_cuda.capturing is not None:
            raise error
        return x

    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(type(error)):
        make_graphed_callable(func, (torch.zeros(1),), execution_env=env)
    messages = [r.getMessage() for r in caplog.records]
    assert messages == (["Failed to capture CUDA Graph, please try without it"] if logged else [])
    assert not env.lock.locked()


def test_warmup_failure_is_raised_without_a_record(fake_cuda, env, caplog):
    def func(x):
        raise ValueError("warm-up")

    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(ValueError):
        make_graphed_callable(func, (torch.zeros(1),), execution_env=env)
    assert caplog.records == []


def test_graphed_callable_keeps_the_module_alive(fake_cuda, env):
    module = torch.nn.Linear(2, 2)
    ref = weakref.ref(module)
    with torch.no_grad():
        graphed = make_graphed_callable(module, (torch.zeros(1, 2),), execution_env=env)
    del module
    gc.collect()
    assert ref() is not None
    del graphed
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("versioned", [True, False], ids=["versioned", "unversioned"])
@pytest.mark.parametrize("mark", [lambda t: t, static_input], ids=["copied", "used-in-place"])
def test_in_place_changes_to_inputs_reach_the_caller(fake_cuda, env, mark, versioned):
    def write(t, kernel):
        if versioned:
            write_(fake_cuda, t, kernel)
        else:  # a kernel that leaves the version counter alone, as batch norm's running statistics
            fake_cuda.launch(lambda: kernel(t.data))

    def func(x, counter, *, out):
        write(counter, lambda c: c.add_(1))
        write(out, lambda o: torch.add(x, counter, out=o))

    x, counter, out = torch.zeros(2), mark(torch.zeros(2)), torch.zeros(2)
    graphed = make_graphed_callable(func, (x, counter), {"out": out}, execution_env=env, warmups=2)
    assert counter.tolist() == out.tolist() == [0.0, 0.0]  # warm-ups changed copies only
    seen = []
    for _ in range(3):
        graphed(x, counter, out=out)
        seen.append((counter[0].item(), out[0].item()))
    assert seen == [(1.0, 1.0), (2.0, 2.0), (3.0, 3.0)]  # as eager calls give


@pytest.mark.parametrize(
    "make_call, eager_runs",
    [
        (lambda: (torch.zeros(2),) * 2, 2),
        (lambda: (lambda x: (x, x.view(2)))(torch.zeros(2)), 2),
        (lambda: (torch.zeros(2), torch.zeros(2)), 0),
    ],
    ids=["same tensor twice", "a view of the changed input", "separate tensors"],
)
def test_a_changed_input_sharing_memory_with_another_runs_eagerly(fake_cuda, env, make_call, eager_runs):
    # The graph changes its own copy of `a`: `b` would not see the change.
    runs = []

    def func(a, b):
        runs.append(fake_cuda.capturing is None)
        write_(fake_cuda, a, lambda t: t.add_(1))
        return doubled(fake_cuda, b)

    graphed = make_graphed_callable(func, (torch.zeros(2), torch.zeros(2)), execution_env=env, warmups=0)
    graphed_args, eager_args = make_call(), make_call()
    for _ in range(2):
        out = graphed(*graphed_args)
        eager_args[0].add_(1)
        assert out.tolist() == (eager_args[1] * 2).tolist()
    assert [t.tolist() for t in graphed_args] == [t.tolist() for t in eager_args]
    assert runs.count(True) == eager_runs


class RunningCount(torch.nn.Module):
    """Counts its calls in a buffer of its own, as running statistics do."""

    def __init__(self, fake, count, fail_in_warmup=False):
        super().__init__()
        self.fake, self.count, self.fail_in_warmup = fake, count, fail_in_warmup
        self.register_buffer("calls", torch.zeros(1))

    def forward(self, x):
        write_(self.fake, self.calls, self.count)
        if self.fail_in_warmup:
            raise ValueError("warm-up")
        return doubled(self.fake, x)


def _add_one(t):
    t.add_(1)


def _add_one_unversioned(t):
    t.data.add_(1)  # leaves t's version counter alone, as batch norm does with its running statistics


@pytest.mark.parametrize(
    "given_as, count",
    [("module", _add_one), ("bound method", _add_one), ("module", _add_one_unversioned),
     ("failing warm-up", _add_one)],
)
def test_warmups_leave_the_module_buffers_as_they_were(fake_cuda, env, given_as, count):
    module = RunningCount(fake_cuda, count, fail_in_warmup=given_as == "failing warm-up")
    func = module.forward if given_as == "bound method" else module
    if module.fail_in_warmup:
        with pytest.raises(ValueError, match="warm-up"):
            make_graphed_callable(func, (torch.ones(2),), execution_env=env, warmups=2)
        assert module.calls.tolist() == [0.0]
        return
    graphed = make_graphed_callable(func, (torch.ones(2),), execution_env=env, warmups=2)
    seen = []
    for _ in range(3):
        graphed(torch.ones(2))
        seen.append(module.calls.item())
    assert seen == [1.0, 2.0, 3.0]  # as eager calls give


class Accumulator(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("total", torch.zeros(2))

    def forward(self, x):
        self.total = self.total + x  # a new tensor each call: a replay would not rebind it
        return self.total


def test_a_callable_that_rebinds_its_buffers_is_refused_and_left_as_it_was(fake_cuda, env, caplog):
    module = Accumulator()
    total = module.total
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(RuntimeError, match="assigns new tensors"):
        make_graphed_callable(module, (torch.ones(2),), execution_env=env, warmups=2)
    assert module.total is total and total.tolist() == [0.0, 0.0]
    assert caplog.records == []  # the capture itself did not fail


def test_parameters_and_static_inputs_are_used_in_place(fake_cuda, env):
    weight = torch.nn.Parameter(torch.ones(2), requires_grad=False)
    buffer = static_input(torch.ones(2))
    seen = []

    def func(x, w, b):
        seen.append((w, b))
        out = torch.empty(2)
        fake_cuda.launch(lambda: torch.add(x * w, b, out=out))
        return out

    graphed = make_graphed_callable(func, (torch.zeros(2), weight, buffer), execution_env=env)
    (warm_w, warm_b), (captured_w, captured_b) = seen
    assert warm_w is weight and warm_b is not buffer  # a warm-up may change buffers: it gets copies
    assert captured_w is weight and captured_b is buffer
    weight.data.fill_(3.0)
    assert graphed(torch.ones(2), weight, buffer).tolist() == [4.0, 4.0]
    with pytest.raises(RuntimeError, match=r"at input\[1\] the very tensor that is used in place"):
        graphed(torch.ones(2), torch.nn.Parameter(torch.ones(2), requires_grad=False), buffer)
    assert weight.tolist() == [3.0, 3.0]  # never written into


@pytest.mark.parametrize(
    "make, static_stride",
    [
        (lambda k: (torch.arange(3.0) + k).expand(4, 3), (0, 1)),  # stride 0, on a base of 3 elements
        (lambda k: (torch.arange(24.0) + k).reshape(1, 2, 3, 4).to(memory_format=torch.channels_last), (24, 1, 8, 2)),
        (lambda k: (torch.arange(10.0) + k)[2:8], (1,)),  # storage offset
        (lambda k: (torch.arange(12.0) + k).reshape(3, 4).t(), (1, 4)),
        (lambda k: (torch.arange(24.0) + k).reshape(4, 6)[:, ::2], (6, 2)),  # gappy
        (lambda k: (torch.arange(4.0) + k).reshape(4, 1, 1).expand(4, 3, 5)[:, :, 1:4], (1, 0, 0)),
    ],
    ids=["expanded", "channels-last", "offset", "transposed", "gappy", "expanded-sliced"],
)
def test_inputs_of_any_layout_are_captured(fake_cuda, env, make, static_stride):
    example = make(0)
    runs = []

    def func(t):
        # Compiled code checks the strides of its inputs, in warm-ups too.
        runs.append(t.stride())
        if t.stride() != example.stride():
            raise AssertionError(f"expected stride {example.stride()}, got {t.stride()}")
        return doubled(fake_cuda, t)

    graphed = make_graphed_callable(func, (example,), execution_env=env)
    assert runs == [static_stride] * 2
    for k in (1, 2):
        y = make(k)
        torch.testing.assert_close(graphed(y), y * 2)


def test_an_expanded_buffer_takes_only_inputs_expanded_alike(fake_cuda, env):
    graphed = make_graphed_callable(lambda t: doubled(fake_cuda, t), (torch.ones(3).expand(4, 3),), execution_env=env)
    with pytest.raises(RuntimeError, match=r"expanded \(stride 0\) along dimensions \[0\]"):
        graphed(torch.ones(4, 3))  # four different rows cannot go through one


def test_dynamic_keys_which_inputs_are_expanded(fake_graphing):
    dyn = make_dynamic_graphed_callable(lambda *args: args[0])
    dense, expanded = torch.ones(4, 3), torch.ones(3).expand(4, 3)
    for args in [(dense, dense), (expanded, dense), (dense, expanded), (expanded, dense), (dense, dense)]:
        dyn(*args)
    assert len(fake_graphing) == 3


@pytest.mark.parametrize(
    "func, example, error, match",
    [
        (lambda x: Holder(x, 1), torch.zeros(1), TypeError, "outputs of type Holder cannot be copied"),
        (lambda x: x * torch.nn.Parameter(torch.ones(1)), torch.zeros(1), RuntimeError,
         "captured outputs require grad"),
        (lambda x: x * 2, torch.zeros(1, requires_grad=True), RuntimeError, "an input requires grad under grad mode"),
    ],
)
def test_outputs_that_a_replay_cannot_return_faithfully_are_refused(fake_cuda, env, func, example, error, match):
    with pytest.raises(error, match=match):
        make_graphed_callable(func, (example,), execution_env=env)
    with torch.no_grad():  # no autograd history to keep
        make_graphed_callable(lambda x: x * 2, (example,), execution_env=env)


class FakeCudaGenerator(torch.Generator):
    @property
    def device(self):
        return torch.device("cuda", 0)


@pytest.mark.parametrize("fails", [False, True])
def test_a_build_leaves_random_states_and_the_autocast_cache_as_they_were(fake_cuda, env, fails):
    cpu_generator, cuda_generator = torch.Generator().manual_seed(1), FakeCudaGenerator().manual_seed(2)
    fake_cuda.rng_states[0] = 5
    before = (torch.get_rng_state(), cpu_generator.get_state(), cuda_generator.get_state())
    autocast_cache = []

    def func(x, gens):
        autocast_cache.append(torch.is_autocast_cache_enabled())
        torch.rand(1)
        for g in gens:
            torch.rand(1, generator=g)
        fake_cuda.rng_states[0] += 1
        if fails and fake_cuda.capturing is not None:
            raise RuntimeError("not capturable")
        return doubled(fake_cuda, x)

    build = functools.partial(make_graphed_callable, func, (torch.ones(1), [cpu_generator, cuda_generator]),
                              execution_env=env, warmups=2)
    if fails:
        with pytest.raises(RuntimeError, match="not capturable"):
            build()
    else:
        build()
        (capture,) = [c for c in captures(fake_cuda) if c.graph.kernels]
        assert capture.graph.generators == [cuda_generator]  # replays advance it as eager calls would
    after = (torch.get_rng_state(), cpu_generator.get_state(), cuda_generator.get_state())
    assert all(torch.equal(a, b) for a, b in zip(before, after)) and fake_cuda.rng_states[0] == 5
    assert autocast_cache == [False] * 3 and torch.is_autocast_cache_enabled()


def test_builds_hold_the_capture_lock_and_capture_thread_locally(fake_cuda, env):
    seen = []

    def func(x):
        seen.append(graphs.graph_capture_lock.locked())
        return doubled(fake_cuda, x)

    make_graphed_callable(func, (torch.ones(1),), execution_env=env)
    assert seen == [True, True]
    assert all(c.mode == "thread_local" and c.under_capture_lock for c in captures(fake_cuda))
    assert all(entry[2] for entry in fake_cuda.log if entry[0] == "sync")
    assert not graphs.graph_capture_lock.locked()


def test_builds_on_two_devices_from_two_threads_do_not_overlap(fake_cuda):
    envs = [GraphExecutionEnv(mempool="pool", device=i) for i in (0, 1)]
    running, overlaps = [0], []

    def func(x):
        running[0] += 1
        overlaps.append(running[0] > 1)
        time.sleep(0.01)
        running[0] -= 1
        return doubled(fake_cuda, x)

    threads = [threading.Thread(target=make_graphed_callable, args=(func, (torch.ones(1),)),
                                kwargs=dict(execution_env=e, warmups=2)) for e in envs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(overlaps) == 6 and not any(overlaps)


@pytest.mark.parametrize("nested", ["replay", "dynamic miss", "build", "environment"])
def test_a_graphed_call_inside_a_build_raises_instead_of_deadlocking(fake_cuda, env, nested):
    inner = make_graphed_callable(lambda t: doubled(fake_cuda, t), (torch.ones(2),), execution_env=env, warmups=0)
    calls = {
        "replay": lambda t: inner(t),
        "dynamic miss": lambda t: make_dynamic_graphed_callable(lambda u: u)(t),
        "build": lambda t: make_graphed_callable(lambda u: u, (t,), execution_env=env),
        "environment": lambda t: get_per_device_graph_execution_env(0),
    }
    errors = []

    def build():
        try:
            make_graphed_callable(lambda t: calls[nested](t), (torch.ones(2),), execution_env=env)
        except RuntimeError as error:
            errors.append(error)

    thread = threading.Thread(target=build, daemon=True)
    thread.start()
    thread.join(10)
    assert not thread.is_alive(), "deadlocked"
    (error,) = errors
    assert "graphed callables cannot be nested" in str(error)


@pytest.fixture
def worker(monkeypatch):
    """A worker thread to hand work to, and short waits for builds on other
    threads; CPU tensors stand for tensors of CUDA device 0."""
    monkeypatch.setattr(graphs, "build_wait_timeout", 0.05)
    monkeypatch.setattr(graphs, "get_cuda_device_from_tensors", lambda tree: 0)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        yield pool


@pytest.mark.parametrize("hand_off", ["in warm-ups", "always"])
@pytest.mark.parametrize("call", ["replay", "dynamic hit", "dynamic miss", "same dynamic"])
def test_a_graphed_call_a_build_waits_for_on_another_thread_runs_uncaptured(fake_cuda, worker, caplog, call,
                                                                           hand_off):
    def inner_func(t):
        return doubled(fake_cuda, t)

    inner = simple_make_graphed_callable(inner_func, (torch.ones(2),), warmups=0)  # on the builds' environment
    inner_dynamic = make_dynamic_graphed_callable(inner_func, warmups=0)
    if call == "dynamic hit":
        inner_dynamic(torch.ones(2))
    jobs = {
        "replay": inner,
        "dynamic hit": inner_dynamic,
        "dynamic miss": inner_dynamic,
        # another key of the callable being built, which quadruples
        "same dynamic": lambda t: dyn(torch.cat([t, t[-1:]]))[:2] / 2,
    }

    def outer(x):
        # Waits for the worker (boundedly: a deadlock fails the test instead of hanging it).
        if x.numel() == 2 and (hand_off == "always" or fake_cuda.capturing is None):
            y = worker.submit(jobs[call], x).result(timeout=5)
        else:
            y = doubled(fake_cuda, x)
        return doubled(fake_cuda, y)

    dyn = make_dynamic_graphed_callable(outer)
    start = time.monotonic()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        results = [dyn(torch.tensor([k, -k])).tolist() for k in (1.0, 2.0, 3.0)]
    assert time.monotonic() - start < 4
    assert results == [[4.0, -4.0], [8.0, -8.0], [12.0, -12.0]]
    messages = [r.getMessage() for r in caplog.records]
    assert any(m.startswith("Running ") and "uncaptured: a CUDA graph build on another thread" in m for m in messages)
    entry = next(iter(dyn._cached.values()))  # of the two-element inputs
    if hand_off == "in warm-ups":  # the capture itself waits for nothing: the graph holds all its work
        assert entry is not outer and not [m for m in messages if m.startswith("Failed")]
    else:  # the capture used work done outside it: the key runs uncaptured
        assert entry is outer and "Failed to dynamically CUDA graph outer" in messages
        (failure,) = [r for r in caplog.records if r.getMessage() == "Failed to dynamically CUDA graph outer"]
        assert "ran uncaptured during this capture" in str(failure.exc_info[1])
    assert all(e is not inner_func for e in inner_dynamic._cached.values())  # giving up is not a failed capture


@pytest.mark.parametrize("other_call", ["replay", "build"])
def test_another_models_calls_beside_long_captures_cost_it_one_capture_not_its_graph(fake_cuda, worker, caplog,
                                                                                    monkeypatch, other_call):
    # Two models served on two threads.  Each capture of model A outlasts
    # build_wait_timeout, and a call of model B comes during each; the first
    # gives up waiting for A's capture and runs uncaptured.  A's graph does
    # not use B's work.
    monkeypatch.setattr(graphs, "build_wait_timeout", 0.1)

    def model_b(t):
        return doubled(fake_cuda, t)

    served_b = make_dynamic_graphed_callable(model_b, warmups=0)
    served_b(torch.ones(2))  # captured: a call of this key replays
    b_input = torch.ones(2 if other_call == "replay" else 3)
    b_calls = []

    def model_a(x):
        if fake_cuda.capturing is not None:
            b_calls.append(worker.submit(served_b, b_input))
            time.sleep(0.2)
            if len(b_calls) == 1:
                b_calls[0].result(timeout=5)  # the first capture lasts until B has given up on it
        return doubled(fake_cuda, x)

    served_a = make_dynamic_graphed_callable(model_a)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        results = [served_a(torch.tensor([k, -k])).tolist() for k in (1.0, 2.0, 3.0)]
        b_results = [call.result(timeout=5).tolist() for call in b_calls]
    assert results == [[2.0, -2.0], [4.0, -4.0], [6.0, -6.0]]
    messages = [r.getMessage() for r in caplog.records]
    assert messages.count("Dynamically CUDA graphing model_a") == 2
    assert not [m for m in messages if m.startswith("Failed")]
    (warning,) = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert "capture of model_a (1 of 2 spoiled captures of this input key)" in warning
    _captured(served_a)
    assert b_results == [[2.0] * len(b_input)] * 2
    assert "Running model_b uncaptured: a CUDA graph build on another thread kept it waiting 0.1 s" in messages


@pytest.mark.parametrize("attempts", [1, 2])
def test_a_capture_that_waits_for_a_call_run_beside_it_is_tried_a_bounded_number_of_times(fake_cuda, worker, caplog,
                                                                                         monkeypatch, attempts):
    # Each capture hands a replay to the worker and waits for it: the
    # worker gives up waiting for the capture every time, however long.
    monkeypatch.setattr(graphs, "max_spoiled_captures", attempts)
    inner = simple_make_graphed_callable(lambda t: doubled(fake_cuda, t), (torch.ones(2),), warmups=0)

    def outer(x):
        y = worker.submit(inner, x).result(timeout=5) if fake_cuda.capturing is not None else doubled(fake_cuda, x)
        return doubled(fake_cuda, y)

    dyn = make_dynamic_graphed_callable(outer)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        results = [dyn(torch.tensor([k, -k])).tolist() for k in range(attempts + 2)]
    assert results == [[4.0 * k, -4.0 * k] for k in range(attempts + 2)]
    levels = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert [m for _, m in levels].count("Dynamically CUDA graphing outer") == attempts
    assert [level for level, _ in levels].count(logging.WARNING) == attempts - 1
    assert [m for _, m in levels].count("Failed to dynamically CUDA graph outer") == 1
    assert list(dyn._cached.values()) == [outer]
    # The worker waits longer for a capture made again: as long as the spoiled one took, and more.
    waits = [float(m.split()[-2]) for _, m in levels if m.startswith("Running <lambda> uncaptured")]
    assert len(waits) == attempts and waits[0] == 0.05 and all(wait >= 0.1 for wait in waits[1:])


@pytest.mark.parametrize("call", ["build", "environment", "compiler"])
@pytest.mark.parametrize("phase", ["warm-up", "capture"])
def test_a_build_waits_for_warm_ups_on_another_thread_but_not_for_a_capture_that_waits_for_it(fake_cuda, env, worker,
                                                                                               monkeypatch, phase,
                                                                                               call):
    # Warm-ups may take long (a first call that compiles); a capture only
    # records work, so one that keeps a build waiting may be waiting for it.
    if phase == "warm-up":
        monkeypatch.setattr(graphs, "build_wait_timeout", 0.3)
    jobs = {
        "build": lambda t: make_graphed_callable(lambda u: doubled(fake_cuda, u), (t,), execution_env=env)(t),
        "environment": lambda t: get_per_device_graph_execution_env(1).device,  # a new one captures
        "compiler": lambda t: AutoGraphCraphCompiler().compile(lambda u: doubled(fake_cuda, u), (t,), {})(t),
    }
    submitted, errors = [], []

    def outer(x):
        if phase == "warm-up":
            if fake_cuda.capturing is None:
                submitted.append(worker.submit(jobs[call], x))
                time.sleep(0.4)  # longer than build_wait_timeout; the job does not keep this warm-up waiting
            else:
                time.sleep(0.15)  # a capture that keeps the job waiting, but within build_wait_timeout
        elif fake_cuda.capturing is not None:
            try:
                worker.submit(jobs[call], x).result(timeout=5)
            except RuntimeError as error:
                errors.append(error)
        return doubled(fake_cuda, x)

    graphed = make_graphed_callable(outer, (torch.ones(2),), execution_env=env)
    assert graphed(torch.ones(2)).tolist() == [2.0, 2.0]
    if phase == "warm-up":
        result = submitted[0].result(timeout=5)
        assert result == 1 if call == "environment" else result.tolist() == [2.0, 2.0]
    else:
        (error,) = errors
        assert "waited 0.05 s for a CUDA graph capture on another thread" in str(error)
        assert 1 not in graphs.per_device_execution_envs


def test_a_capture_spoiled_outside_a_dynamic_callable_is_a_logged_capture_failure(fake_cuda, env, worker, caplog):
    # No dynamic callable captures again or reports it: the build's caller
    # gets the error, and the log shows a failed capture as for any other.
    inner = make_graphed_callable(lambda t: doubled(fake_cuda, t), (torch.ones(2),), execution_env=env, warmups=0)

    def outer(x):
        if fake_cuda.capturing is not None:
            x = worker.submit(inner, x).result(timeout=5)
        return doubled(fake_cuda, x)

    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with pytest.raises(RuntimeError, match="ran uncaptured during this capture"):
            make_graphed_callable(outer, (torch.ones(2),), execution_env=env)
    assert [r.getMessage() for r in caplog.records] == ["Failed to capture CUDA Graph, please try without it"]
    assert not env.lock.locked()


def test_a_capture_failing_with_another_threads_wait_error_is_a_failed_capture(fake_cuda, env, worker, caplog):
    # The error is the capture's own (a build it handed to a worker gave
    # up), not this thread's wait: the key runs uncaptured for good rather
    # than building again at every call.
    def outer(x):
        if fake_cuda.capturing is not None:
            worker.submit(make_graphed_callable, lambda u: u, (x,), execution_env=env).result(timeout=5)
        return doubled(fake_cuda, x)

    dyn = make_dynamic_graphed_callable(outer)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert [dyn(torch.ones(2)).tolist() for _ in range(2)] == [[2.0, 2.0]] * 2
    assert list(dyn._cached.values()) == [outer]
    assert [r.getMessage() for r in caplog.records].count("Dynamically CUDA graphing outer") == 1


def test_a_call_whose_wait_for_warm_ups_ends_in_a_short_capture_does_not_spoil_it(fake_cuda, worker, monkeypatch,
                                                                                  caplog):
    # The call's wait outlasts build_wait_timeout only because of the
    # warm-up: the capture itself ends well within it.
    monkeypatch.setattr(graphs, "build_wait_timeout", 0.3)
    inner = simple_make_graphed_callable(lambda t: doubled(fake_cuda, t), (torch.ones(2),), warmups=0)
    submitted = []

    def outer(x):
        if fake_cuda.capturing is None:
            submitted.append(worker.submit(inner, x))  # waits for the environment's lock
            time.sleep(0.25)
        else:
            time.sleep(0.2)
        return doubled(fake_cuda, x)

    dyn = make_dynamic_graphed_callable(outer)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert dyn(torch.ones(2)).tolist() == [2.0, 2.0]
        assert submitted[0].result(timeout=5).tolist() == [2.0, 2.0]
    assert [m for m in (r.getMessage() for r in caplog.records) if m.startswith(("Failed", "Running"))] == []
    _captured(dyn)


def test_random_draws_of_a_call_run_beside_a_build_are_not_taken_back(fake_cuda, worker):
    def noisy(t):
        fake_cuda.rng_states[0] = fake_cuda.rng_states.get(0, 0) + 1  # as an eager random draw does
        return doubled(fake_cuda, t)

    inner = simple_make_graphed_callable(noisy, (torch.ones(2),), warmups=0)
    assert fake_cuda.rng_states[0] == 0  # the capture's draw is taken back

    def outer(x):
        if fake_cuda.capturing is None:
            worker.submit(inner, x).result(timeout=5)  # runs noisy uncaptured
        return doubled(fake_cuda, x)

    simple_make_graphed_callable(outer, (torch.ones(2),))
    assert fake_cuda.rng_states[0] == 1


def test_a_call_waits_without_bound_for_a_lock_no_build_holds(fake_cuda, env, worker, caplog):
    graphed = make_graphed_callable(lambda t: doubled(fake_cuda, t), (torch.ones(2),), execution_env=env, warmups=0)
    env.lock.acquire()  # as a long replay would
    releaser = threading.Timer(0.3, env.lock.release)
    releaser.start()
    try:
        with caplog.at_level(logging.INFO, logger=LOGGER):
            assert graphed(torch.ones(2)).tolist() == [2.0, 2.0]
    finally:
        releaser.join(5)
    assert caplog.records == [] and captures(fake_cuda)[-1].graph.replays == 1


@pytest.mark.parametrize("capture_end_fails", [False, True])
def test_a_failed_capture_lets_go_of_its_buffers(fake_cuda, env, capture_end_fails):
    # On a GPU the end of a capture in which func failed raises again, and
    # func's frames then hang on the first error.
    fake_cuda.invalidate_on_error = capture_end_fails
    refs = []

    def func(x):
        if fake_cuda.capturing is not None:
            scratch = torch.empty(4)  # allocated by the capture
            refs.extend([weakref.ref(x), weakref.ref(scratch)])
            raise RuntimeError("not capturable")
        return x

    with pytest.raises(RuntimeError, match="previous error" if capture_end_fails else "not capturable") as info:
        make_graphed_callable(func, (torch.ones(2),), execution_env=env)
    assert info.value.__traceback__ is not None  # the error lives on in the caller's hands...
    assert len(refs) == 2 and all(ref() is None for ref in refs)  # ...the failed build's memory does not


def test_a_dropped_graphed_callable_frees_its_buffers_without_the_garbage_collector(fake_cuda, env):
    # What an eviction from a dynamic callable's cache relies on.
    static = []

    def func(x):
        static.append(weakref.ref(x))
        return doubled(fake_cuda, x)

    graphed = make_graphed_callable(func, (torch.ones(2),), execution_env=env, warmups=0)
    assert graphed(torch.ones(2)).tolist() == [2.0, 2.0]
    fake_cuda.log.clear()  # the fake's record of captures holds their graphs
    gc.disable()
    try:
        del graphed
        assert static[0]() is None
    finally:
        gc.enable()


def test_captures_that_only_allocate_do_not_warn(fake_cuda):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        env = GraphExecutionEnv(mempool="pool")
        make_graphed_callable(lambda x: doubled(fake_cuda, x), (torch.ones(1),), execution_env=env)
    assert [c.graph.kernels == [] for c in captures(fake_cuda)] == [True, True, False]  # env, buffers, func
    assert [str(w.message) for w in caught] == []


# --------------------------------------------------------------------------
# Dynamic graphed callables


class Scale(torch.nn.Module):
    def forward(self, x, *, k=1):
        return x * k


@pytest.fixture
def fake_graphing(monkeypatch):
    """Replaces one-call graphing by a counting stub whose callables tag their results."""
    builds = []

    def fake_simple(func, example_inputs, example_kwarg_inputs, *, warmups):
        builds.append((func, example_inputs, example_kwarg_inputs, warmups))
        index = len(builds)

        def graphed(*args, **kwargs):
            return ("graphed", index, func(*args, **kwargs))

        return graphed

    monkeypatch.setattr(graphs, "simple_make_graphed_callable", fake_simple)
    return builds


def test_dynamic_hit_and_miss(fake_graphing, caplog):
    module = Scale()
    dyn = make_dynamic_graphed_callable(module, warmups=2)
    x = torch.ones(2)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        r1 = dyn(x, k=2)
        r2 = dyn(torch.zeros(2), k=2)  # same key: replay
        r3 = dyn(torch.ones(3), k=2)  # new shape: capture
    assert r1[:2] == ("graphed", 1) and r2[:2] == ("graphed", 1) and r3[:2] == ("graphed", 2)
    torch.testing.assert_close(r1[2], x * 2)
    assert fake_graphing[0] == (module, (x,), {"k": 2}, 2)
    assert [r.getMessage() for r in caplog.records] == ["Dynamically CUDA graphing Scale"] * 2
    assert len(dyn._cached) == 2


def test_dynamic_keys_kwargs_order_and_training_mode(fake_graphing):
    dyn = make_dynamic_graphed_callable(lambda x, *, a, b: x)
    dyn(1, a=1, b=2)
    dyn(1, a=1, b=2)
    assert len(fake_graphing) == 1
    dyn(1, b=2, a=1)  # a callable taking **kwargs would see the other order
    assert len(fake_graphing) == 2

    module = Scale()
    dyn = make_dynamic_graphed_callable(module)
    dyn(torch.ones(2))
    module.eval()
    dyn(torch.ones(2))
    module.train()
    dyn(torch.ones(2))
    assert sorted(key[0] for key in dyn._cached) == [False, True]


@pytest.mark.parametrize(
    "first, second",
    [
        (1, 1.0),
        (1, True),
        (0.0, -0.0),
        ([1], (1,)),
        ({"a": 1}, {"a": 1.0}),
        (torch.relu, torch.tanh),
        (torch.nn.Linear(2, 2), torch.nn.Linear(2, 2)),
        (Options(1.0), Options(2.0)),
    ],
    ids=["int-float", "int-bool", "zero-sign", "list-tuple", "dict-value-type", "function", "module", "dataclass"],
)
def test_dynamic_values_that_capture_differently_get_their_own_graph(fake_graphing, first, second):
    dyn = make_dynamic_graphed_callable(lambda x, v: v)
    x = torch.ones(2)
    assert dyn(x, first)[:2] == ("graphed", 1)
    assert dyn(x, second)[:2] == ("graphed", 2)
    assert dyn(x, first)[:2] == ("graphed", 1)


def test_dynamic_nan_arguments_replay_one_graph(fake_graphing):
    dyn = make_dynamic_graphed_callable(lambda x, v, *, c: x)
    for _ in range(3):  # new NaN objects on every call
        dyn(torch.ones(2), float("nan"), c=complex(float("nan"), 1))
    assert len(fake_graphing) == 1 and len(dyn._cached) == 1


def test_dynamic_key_reads_no_tensor_values(fake_graphing, monkeypatch):
    # A call with a one-element CPU tensor runs uncaptured whatever its value:
    # keying it reads nothing (and cannot fail where reading the value would).
    monkeypatch.setattr(torch.Tensor, "item", lambda self: pytest.fail("read a tensor value"))
    dyn = make_dynamic_graphed_callable(lambda x, t: x + t)
    torch.testing.assert_close(dyn(torch.ones(2), torch.tensor(2.0)), torch.full((2,), 3.0))
    assert fake_graphing == [] and len(dyn._cached) == 0


def test_dynamic_fallback_runs_func_for_real(caplog):
    module = Scale()
    dyn = make_dynamic_graphed_callable(module)
    x = torch.arange(3.0)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        first = dyn(x, k=3)
    records = [(r.levelno, r.getMessage()) for r in caplog.records]
    assert records == [(logging.INFO, "Dynamically CUDA graphing Scale"),
                       (logging.ERROR, "Failed to dynamically CUDA graph Scale")]
    assert isinstance(caplog.records[1].exc_info[1], AssertionError)
    assert str(caplog.records[1].exc_info[1]) == "No CUDA device found from inputs."
    torch.testing.assert_close(first, x * 3)
    assert list(dyn._cached.values()) == [module]
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        torch.testing.assert_close(dyn(x + 1, k=3), (x + 1) * 3)
    assert caplog.records == []


def test_dynamic_no_arguments_falls_back(caplog):
    dyn = make_dynamic_graphed_callable(lambda: 7)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert dyn() == 7
    assert [key[:3] for key in dyn._cached] == [(False, (tuple, ()), (dict, "items", ()))]
    assert len(caplog.records) == 1


def test_dynamic_base_exception_propagates_and_caches_nothing(monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(graphs, "simple_make_graphed_callable", interrupted)
    dyn = make_dynamic_graphed_callable(lambda x: x)
    with pytest.raises(KeyboardInterrupt):
        dyn(1)
    assert dyn._cached == {}
    with pytest.raises(KeyboardInterrupt):  # the lock was released
        dyn(1)


class Unprintable(numbers.Number):
    def __repr__(self):
        raise ValueError("no text")


def test_dynamic_key_errors_and_call_errors_propagate(fake_graphing):
    def func(x):
        raise ValueError("in call")

    dyn = make_dynamic_graphed_callable(func)
    with pytest.raises(ValueError, match="no text"):
        dyn(Unprintable())
    assert fake_graphing == []
    with pytest.raises(ValueError, match="in call"):
        dyn(1)
    assert len(dyn._cached) == 1


def test_dynamic_first_call_from_many_threads_builds_once(monkeypatch, caplog):
    builds = []

    def slow_simple(func, args, kwargs, *, warmups):
        builds.append(args)
        time.sleep(0.05)
        return func

    monkeypatch.setattr(graphs, "simple_make_graphed_callable", slow_simple)
    dyn = make_dynamic_graphed_callable(lambda x: x + 1)
    barrier = threading.Barrier(8)
    results = []

    def worker():
        barrier.wait()
        results.append(dyn(1))

    with caplog.at_level(logging.INFO, logger=LOGGER):
        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert results == [2] * 8 and len(builds) == 1 and len(dyn._cached) == 1
    assert len(caplog.records) == 1


def test_dynamic_wrapper_metadata():
    def plain(x):
        """doc"""
        return x

    dyn = make_dynamic_graphed_callable(plain)
    assert dyn.__name__ == "plain" and dyn.__doc__ == "doc" and not hasattr(dyn, "__self__")
    assert dyn._cached is dyn._cached and dyn._cached == {}

    module = Scale()
    dyn = make_dynamic_graphed_callable(module)
    assert dyn.__name__ == "forward" and dyn.__self__ is module

    dyn = make_dynamic_graphed_callable(module.forward)
    assert dyn.__self__ is module

    with pytest.raises(TypeError):
        make_dynamic_graphed_callable(plain, 2)


def test_dynamic_bound_method_follows_module_training(fake_graphing):
    module = Scale().eval()
    dyn = make_dynamic_graphed_callable(module.forward)
    dyn(1)
    assert list(dyn._cached)[0][0] is False
    module.train()
    dyn(1)
    assert sorted(key[0] for key in dyn._cached) == [False, True]


@pytest.mark.parametrize(
    "mode",
    [torch.no_grad, torch.inference_mode, functools.partial(torch.autocast, "cpu", dtype=torch.bfloat16)],
    ids=["no_grad", "inference_mode", "autocast"],
)
def test_dynamic_keys_the_modes_a_capture_bakes_in(fake_graphing, mode):
    dyn = make_dynamic_graphed_callable(lambda x: x)
    x = torch.ones(2)
    dyn(x)
    with mode():
        dyn(x)
        dyn(x)
    dyn(x)
    assert len(fake_graphing) == 2


def test_dynamic_keys_which_inputs_require_grad_under_grad_mode(fake_graphing):
    dyn = make_dynamic_graphed_callable(lambda *args: args[0])
    plain, needs_grad = torch.ones(2), torch.ones(2, requires_grad=True)
    for args in [(plain, plain), (needs_grad, plain), (plain, needs_grad), (plain, plain)]:
        dyn(*args)
    assert len(fake_graphing) == 3
    with torch.no_grad():  # no autograd history either way: one key
        dyn(plain, plain)
        dyn(needs_grad, plain)
    assert len(fake_graphing) == 4


def test_dynamic_keys_generators_and_tensors_used_in_place_by_identity(fake_graphing):
    dyn = make_dynamic_graphed_callable(lambda *args: args[0])
    x, g1, g2 = torch.ones(2), torch.Generator(), torch.Generator()
    p1, p2 = (torch.nn.Parameter(torch.ones(2)) for _ in range(2))
    calls = [(x, g1), (x, g2), (x, g1), (x, p1), (x, p2), (x, static_input(torch.ones(2))), (x, p1)]
    for args in calls:
        dyn(*args)
    assert len(fake_graphing) == 5
    p1.data = torch.zeros(2)  # the graph would keep reading the old memory
    dyn(x, p1)
    assert len(fake_graphing) == 6


def test_dynamic_recaptures_when_a_module_weight_is_replaced(fake_graphing):
    module = torch.nn.Linear(2, 2)
    dyn = make_dynamic_graphed_callable(module)
    x = torch.ones(3, 2)
    dyn(x)
    dyn(x)
    module.weight.data = torch.zeros(2, 2)
    dyn(x)
    module.register_buffer("scale", torch.ones(1))
    dyn(x)
    module.scale = torch.ones(1)
    dyn(x)
    assert len(fake_graphing) == 4


def test_dynamic_runs_calls_with_a_cpu_scalar_tensor_uncaptured(fake_graphing, caplog):
    dyn = make_dynamic_graphed_callable(lambda x, t: x * t)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        results = [dyn(torch.ones(2), torch.tensor(float(step))).tolist() for step in range(3)]
    assert results == [[0.0, 0.0], [1.0, 1.0], [2.0, 2.0]]
    assert fake_graphing == [] and len(dyn._cached) == 0
    assert [r.getMessage() for r in caplog.records] == [UNCAPTURED.format("<lambda>", "a CPU tensor")]


def test_dynamic_keeps_the_most_recently_used_keys(fake_graphing, monkeypatch):
    monkeypatch.setattr(graphs, "max_cached_graphs", 2)
    dyn = make_dynamic_graphed_callable(lambda x: x)
    for n in (2, 3, 2, 4, 2, 3):  # 4 evicts 3, the least recently used; 3 comes back, evicting 4
        dyn(torch.ones(n))
    assert [build[1][0].numel() for build in fake_graphing] == [2, 3, 4, 3]
    assert [key[1][1][0][3] for key in dyn._cached] == [torch.Size([2]), torch.Size([3])]


# --------------------------------------------------------------------------
# Auto graph compiler


def test_auto_compiler_flag_and_kwargs(monkeypatch):
    compiler = AutoGraphCraphCompiler(warmups=2)
    seen = {}

    def fake_simple(func, inputs, kwargs, **options):
        seen["options"] = options
        seen["inside"] = compiler.is_compiling()
        other = []
        t = threading.Thread(target=lambda: other.append(compiler.is_compiling()))
        t.start()
        t.join()
        seen["other_thread"] = other[0]
        return lambda *a, **k: ("graphed", a, k)

    monkeypatch.setattr(graphs, "simple_make_graphed_callable", fake_simple)
    assert compiler.is_compiling() is False
    fn = compiler.compile(len, (1,), {})
    assert seen == {"options": {"warmups": 2}, "inside": True, "other_thread": False}
    assert compiler.is_compiling() is False
    assert fn(1, a=2) == ("graphed", (1,), {"a": 2})


def test_auto_compiler_restores_the_flag_of_an_outer_compile(monkeypatch):
    compiler = AutoGraphCraphCompiler()
    after_inner = []

    def fake_simple(func, inputs, kwargs, **options):
        if func == "outer":
            compiler.compile("inner", (), {})
            after_inner.append(compiler.is_compiling())
        return lambda: None

    monkeypatch.setattr(graphs, "simple_make_graphed_callable", fake_simple)
    compiler.compile("outer", (), {})
    assert after_inner == [True] and compiler.is_compiling() is False


@pytest.mark.parametrize(
    "compiler, error, match",
    [
        (AutoGraphCraphCompiler(), AssertionError, "No CUDA device found from inputs."),
        (AutoGraphCraphCompiler(bogus=1), TypeError, "bogus"),
    ],
)
def test_auto_compiler_raises_and_resets_the_flag(compiler, error, match):
    with pytest.raises(error, match=match):
        compiler.compile(lambda x: x, (torch.zeros(1),), {})
    assert compiler.is_compiling() is False


def test_auto_compiler_keys():
    compiler = AutoGraphCraphCompiler()
    t = torch.zeros(2, 3)
    assert compiler.get_inputs_key(None, (t,), {})[:2] == ((tuple, (_t_key(t),)), (dict, "items", ()))
    assert compiler.get_outputs_key(None, t) == _t_key(t)
    # Dict keys of mixed types are accepted by the check and keyed in iteration order.
    mixed = compiler.get_inputs_key(None, ({1: t, "a": 2},), {})
    assert mixed == compiler.get_inputs_key(None, ({1: t, "a": 2},), {})
    assert mixed != compiler.get_inputs_key(None, ({"a": 2, 1: t},), {})
    # Rejected structures give None before any key is computed (this one cannot be keyed).
    unkeyable = [object(), Unprintable()]
    assert compiler.get_outputs_key(None, unkeyable) is None
    assert compiler.get_inputs_key(None, (unkeyable,), {}) is None
    assert compiler.get_inputs_key(None, (torch.zeros(1, requires_grad=True),), {}) is None
    deep = 1
    for _ in range(100_000):
        deep = [deep]
    assert compiler.get_inputs_key(None, (deep,), {}) is None
    assert compiler.get_outputs_key(None, deep) is None


def test_auto_compiler_keys_tell_apart_what_a_capture_bakes_in():
    compiler = AutoGraphCraphCompiler()
    module = Scale()
    x = torch.ones(2)
    keys = [compiler.get_inputs_key(module, (x,), {})]
    with torch.no_grad():
        keys.append(compiler.get_inputs_key(module, (x,), {}))
    module.eval()
    keys.append(compiler.get_inputs_key(module, (x,), {}))
    module.scale = torch.nn.Parameter(torch.ones(1))  # new weights
    keys.append(compiler.get_inputs_key(module, (x,), {}))
    assert len(set(keys)) == len(keys)


def test_auto_compiler_caller_captures_again_when_the_mode_changes(monkeypatch):
    """A caller that caches by the inputs key gets a graph for each mode, not
    one graph that every later call of the other mode bypasses."""
    builds = []

    def fake_simple(func, inputs, kwargs, **options):
        builds.append(torch.is_grad_enabled())
        index = len(builds)
        return lambda *a, **k: ("graphed", index)

    monkeypatch.setattr(graphs, "simple_make_graphed_callable", fake_simple)
    compiler = AutoGraphCraphCompiler()
    cache = {}

    def call(*args):
        key = compiler.get_inputs_key(double, args, {})
        if key not in cache:
            cache[key] = compiler.compile(double, args, {})
        return cache[key](*args)

    def double(x):
        return ("eager", x * 2)

    x = torch.ones(2)
    assert call(x) == ("graphed", 1)
    with torch.no_grad():
        assert call(x) == ("graphed", 2)
    assert call(x) == ("graphed", 1)
    assert builds == [True, False]


def test_auto_compiler_result_metadata(monkeypatch):
    monkeypatch.setattr(graphs, "simple_make_graphed_callable", lambda func, i, k, **o: func)
    compiler = AutoGraphCraphCompiler()
    module = Scale()
    fn = compiler.compile(module, (), {})
    assert fn.__name__ == "forward" and fn.__self__ is module
    assert fn(torch.ones(1), k=4).tolist() == [4.0]

    def plain(x):
        return x

    fn = compiler.compile(plain, (), {})
    assert fn.__name__ == "plain" and not hasattr(fn, "__self__")


def test_auto_compiled_function_runs_calls_unlike_its_capture_uncaptured(monkeypatch):
    monkeypatch.setattr(graphs, "simple_make_graphed_callable", lambda func, i, k, **o: lambda *a, **kw: "graphed")
    weight = static_input(torch.ones(2))
    fn = AutoGraphCraphCompiler().compile(lambda x, w: "eager", (torch.ones(2), weight), {})
    assert fn(torch.ones(2), weight) == "graphed"
    with torch.no_grad():
        assert fn(torch.ones(2), weight) == "eager"
    assert fn(torch.ones(2), static_input(torch.ones(2))) == "eager"
    # A module captured in training mode runs uncaptured in evaluation mode.
    module = Scale()
    fn = AutoGraphCraphCompiler().compile(module, (torch.ones(2),), {})
    assert fn(torch.ones(2)) == "graphed"
    module.eval()
    torch.testing.assert_close(fn(torch.ones(2)), torch.ones(2))


# --------------------------------------------------------------------------
# What the FX graph behind a callable tells: devices and input mutations


def _traced(fn, vals=None):
    """``fn`` traced to an FX graph; ``vals`` maps node names to the tensors
    recorded on them (as tracing leaves them in ``meta``)."""
    gm = torch.fx.symbolic_trace(fn)
    for node in gm.graph.nodes:
        if vals and node.name in vals:
            node.meta["example_value" if node.op == "placeholder" else "val"] = vals[node.name]()
    return gm


def _cpu_constant(x):
    return x + torch.ones(2, device="cpu")  # folded into a constant by the tracer


def _cpu_factory(x):
    return x + torch.ones(x.shape[0], device="cpu")


def _cuda_factory(x):
    return x + torch.ones(x.shape[0], device="cuda")


def _cuda_arange(x):
    return x + torch.arange(x.shape[0], device="cuda")


def _cuda_to(x):
    return x.to(device="cuda") * 2


@pytest.mark.parametrize(
    "fn, vals, reason",
    [
        (lambda x, y: x + y, {"x": lambda: cuda_meta(2), "y": lambda: cuda_meta(2), "add": lambda: cuda_meta(2)},
         None),
        # a CPU input that something uses, one-element ones included (TorchInductor's rule)
        (lambda x, y: x + y, {"x": lambda: cuda_meta(2), "y": lambda: torch.ones(2)}, "a CPU tensor in the graph (y)"),
        (lambda x, y: x * y, {"x": lambda: cuda_meta(2), "y": lambda: torch.tensor(2.0)}, "(y)"),
        (lambda x, y: x, {"x": lambda: cuda_meta(2), "y": lambda: torch.ones(2)}, None),  # unused
        (lambda x, y: x + y.sum(), {"x": lambda: cuda_meta(2), "y": lambda: torch.ones(0)}, None),  # empty
        # intermediate values and explicit devices
        (lambda x: x.cpu() * 3, {"x": lambda: cuda_meta(2), "cpu": lambda: torch.ones(2)}, "(cpu)"),
        (_cpu_constant, {"x": lambda: cuda_meta(2)}, "a CPU tensor in the graph (_tensor_constant0)"),
        (_cpu_factory, {"x": lambda: cuda_meta(2)}, "a CPU tensor in the graph (ones)"),
        (lambda x, y: x + y.to(x.device), {"x": lambda: cuda_meta(2), "y": lambda: cuda_meta(2, device="cuda:1")},
         "the graph runs on cuda:0, cuda:1"),
        (lambda x, y: x + y, {"x": lambda: cuda_meta(2), "y": lambda: torch.empty(2, device="meta")}, None),
        (lambda x: x, {}, None),
        # device="cuda" names the device recorded on the node, or else the current one (device 0 here)
        (_cuda_factory, {"x": lambda: cuda_meta(2), "ones": lambda: cuda_meta(2)}, None),
        (_cuda_factory, {"x": lambda: cuda_meta(2)}, None),
        (_cuda_arange, {"x": lambda: cuda_meta(2), "arange": lambda: cuda_meta(2, dtype=torch.int64)}, None),
        (_cuda_to, {"x": lambda: cuda_meta(2), "to": lambda: cuda_meta(2)}, None),
        (_cuda_factory, {"x": lambda: cuda_meta(2, device="cuda:1"), "ones": lambda: cuda_meta(2)},
         "the graph runs on cuda:1, cuda:0"),
        (_cuda_factory, {"x": lambda: cuda_meta(2, device="cuda:1")}, "the graph runs on cuda:1, cuda:0"),
        (lambda x: x + torch.ones(x.shape[0], device="cuda:1"), {"x": lambda: cuda_meta(2)},
         "the graph runs on cuda:0, cuda:1"),
    ],
    ids=["cuda", "cpu-input", "cpu-scalar-input", "unused-cpu-input", "empty-cpu-input", "cpu-node",
         "cpu-constant", "cpu-factory", "two-devices", "meta", "no-tensors", "cuda-factory",
         "cuda-factory-unrecorded", "cuda-arange", "cuda-to", "cuda-factory-beside-cuda:1",
         "cuda-factory-unrecorded-beside-cuda:1", "cuda:1-factory"],
)
def test_cudagraph_skip_reason(fn, vals, reason):
    from quorlin.utils.devices import cudagraph_skip_reason

    got = cudagraph_skip_reason(_traced(fn, vals))
    assert got == reason if reason is None else reason in got


@pytest.mark.parametrize(
    "current, x_device, reason",
    [(1, "cuda:1", None), (1, "cuda:0", "the graph runs on cuda:0, cuda:1"), (0, "cuda:1", "cuda:1, cuda:0")],
)
def test_cudagraph_skip_reason_resolves_cuda_to_the_current_device(monkeypatch, current, x_device, reason):
    from quorlin.utils.devices import cudagraph_skip_reason

    gm = _traced(_cuda_factory, {"x": lambda: cuda_meta(2, device=x_device)})  # nothing recorded on "ones"
    monkeypatch.setattr(torch.cuda, "is_initialized", lambda: True)
    monkeypatch.setattr(torch.cuda, "current_device", lambda: current)
    got = cudagraph_skip_reason(gm)
    assert got == reason if reason is None else reason in got


def _aten_graph(fn, *devices):
    """``fn`` traced to ATen operators on fake tensors of 2 elements on ``devices``."""
    from torch.fx.experimental.proxy_tensor import make_fx

    with FakeTensorMode():
        return make_fx(fn)(*(torch.empty(2, device=device) for device in devices))


@pytest.mark.parametrize(
    "fn, devices, reason",
    [
        (_cuda_factory, ["cuda:0"], None),
        (_cuda_arange, ["cuda:0"], None),
        (lambda x: x + x.new_ones(2, device="cuda"), ["cuda:0"], None),
        (lambda x: x.to(device="cuda", dtype=torch.float16) * 2, ["cuda:0"], None),
        (lambda x: x.to("cuda:0") + torch.ones(x.shape[0], device="cuda"), ["cuda:1"],
         "the graph runs on cuda:1, cuda:0"),
        (lambda x, y: x + torch.ones(2, device="cuda").to(y.device) + y, ["cuda:1", "cuda:1"],
         "the graph runs on cuda:1, cuda:0"),
        (lambda x: x + torch.ones(x.shape[0], device="cpu").to(x.device), ["cuda:0"], "a CPU tensor in the graph"),
    ],
    ids=["ones", "arange", "new-ones", "to", "other-device", "other-device-factory", "cpu-factory"],
)
def test_cudagraph_skip_reason_of_aten_graphs(fn, devices, reason):
    from quorlin.utils.devices import cudagraph_skip_reason

    got = cudagraph_skip_reason(_aten_graph(fn, *devices))
    assert got == reason if reason is None else reason in got


def _graph_of(*calls):
    """A graph of two inputs x and y and the given (op, target, argument
    names) calls, as Dynamo records operators that symbolic tracing cannot."""
    graph = torch.fx.Graph()
    nodes = {"x": graph.placeholder("x"), "y": graph.placeholder("y")}
    for op, target, names in calls:
        nodes[str(len(nodes))] = graph.create_node(op, target, tuple(nodes.get(n, n) for n in names))
    graph.output(nodes["y"])
    return torch.fx.GraphModule(torch.nn.Module(), graph)


def _out(x, y):
    return torch.add(y, 1, out=x)


def _view_then_write(x, y):
    x.view(-1).mul_(2)
    return y


def _relu_inplace(x, y):
    return torch.nn.functional.relu(y, inplace=True) + x


def _aten(x, y):
    torch.ops.aten.copy_.default(y, x)
    torch.ops.aten.add_.Tensor(x, 1)
    return x


@pytest.mark.parametrize(
    "fn, mutated",
    [
        (lambda x, y: x.clamp_(min=0) + y, {0}),
        (_out, {0}),
        (_view_then_write, {0}),
        (_relu_inplace, {1}),
        (_aten, {0, 1}),
        (lambda x, y: (x + 1).add_(y), set()),  # a temporary
        (lambda x, y: x.view(-1) + y, set()),
    ],
    ids=["method", "out", "view", "inplace-keyword", "aten", "temporary", "view-read"],
)
def test_mutated_graph_inputs(fn, mutated):
    assert graphs.mutated_graph_inputs(_traced(fn)) == mutated


@pytest.mark.parametrize(
    "calls, mutated",
    [
        ([("call_function", operator.setitem, ("x", 0, "y"))], {0}),
        ([("call_function", operator.iadd, ("y", "x"))], {1}),
        ([("call_function", torch.Tensor.add_, ("x", "y"))], {0}),
        ([("call_method", "__getitem__", ("y", 0)), ("call_method", "copy_", ("2", "x"))], {1}),
        ([("call_function", operator.add, ("x", "y")), ("call_method", "mul_", ("2", 2))], set()),
    ],
    ids=["setitem", "iadd", "tensor-method", "getitem-copy", "temporary"],
)
def test_mutated_graph_inputs_of_recorded_operators(calls, mutated):
    assert graphs.mutated_graph_inputs(_graph_of(*calls)) == mutated


def test_mutated_graph_inputs_follows_views_through_recorded_storages():
    # Dynamo-style graphs record the fake tensors of each node: views share their input's storage.
    gm = _traced(lambda x, y: y.mul_(2), {})
    with FakeTensorMode():
        x = torch.empty(4)
        view = x.view(2, 2)
    (x_node, y_node) = [n for n in gm.graph.nodes if n.op == "placeholder"]
    x_node.meta["example_value"], y_node.meta["example_value"] = x, view  # y is a view of x
    assert graphs.mutated_graph_inputs(gm) == {0, 1}


def _dynamo_graph(fn, *args):
    """The graph Dynamo hands a backend for ``fn(*args)`` (one graph, fake
    tensors recorded on its nodes)."""
    found = []

    def backend(gm, example_inputs):
        found.append(gm)
        return gm.forward

    torch._dynamo.reset()
    try:
        torch.compile(fn, backend=backend, fullgraph=True)(*args)
    finally:
        torch._dynamo.reset()
    (gm,) = found
    return gm


def _relu_positional(x, y):
    torch.nn.functional.relu(x, True)
    return y * 2


def _hardtanh_positional(x, y):
    torch.nn.functional.hardtanh(x, -1.0, 1.0, True)
    return y * 2


def _foreach(x, y):
    torch._foreach_add_([x], 1)
    return y * 2


def _batch_norm_statistics(mean, y, training):
    # Placeholders in order of use: y, then the running mean.
    return torch.nn.functional.batch_norm(y, mean, torch.ones(2), training=training)


@pytest.mark.parametrize(
    "fn, args, mutated",
    [
        (_relu_positional, lambda: (torch.ones(2, 2), torch.ones(2, 2)), {0}),
        (_hardtanh_positional, lambda: (torch.ones(2, 2), torch.ones(2, 2)), {0}),
        (_foreach, lambda: (torch.ones(2, 2), torch.ones(2, 2)), {0}),
        (_batch_norm_statistics, lambda: (torch.zeros(2), torch.ones(3, 2), True), {1}),
        (_batch_norm_statistics, lambda: (torch.zeros(2), torch.ones(3, 2), False), set()),
        (lambda x, y: torch.nn.functional.relu(x) + y, lambda: (torch.ones(2), torch.ones(2)), set()),
    ],
    ids=["relu-positional", "hardtanh-positional", "foreach", "batch-norm-training", "batch-norm-eval", "pure"],
)
def test_mutated_graph_inputs_of_functions_that_write_their_arguments(fn, args, mutated):
    # Dynamo records these as calls of Python functions; only the ATen
    # operators they reach show the writes.
    assert graphs.mutated_graph_inputs(_dynamo_graph(fn, *args())) == mutated


def test_mutated_graph_inputs_never_writes_the_graph_tensors():
    # A weight written in place beside an input written in place: the
    # reading must not run the weight's write for real.
    root = torch.nn.Module()
    root.register_buffer("count", torch.zeros(2))
    graph = torch.fx.Graph()
    x = graph.placeholder("x")
    x.meta["example_value"] = cuda_meta(2, device="cpu")
    count = graph.get_attr("count")
    graph.call_method("add_", (count, 1))
    graph.call_method("relu_", (x,))
    graph.output(x)
    gm = torch.fx.GraphModule(root, graph)
    assert graphs.mutated_graph_inputs(gm) == {0}
    assert gm.count.tolist() == [0.0, 0.0]


def test_inputs_a_function_writes_positionally_are_copied_back(fake_cuda, env):
    # relu(x, True) in the graph, a compiled kernel writing x without a version bump.
    def compiled(x, y):
        fake_cuda.launch(lambda: x.data.clamp_(min=0))
        return doubled(fake_cuda, y)

    from quorlin.graph_compiler.graph_compiler import ModuleToBeGraphed

    func = ModuleToBeGraphed(compiled, _dynamo_graph(_relu_positional, torch.ones(2), torch.ones(2)))
    graphed = make_graphed_callable(func, (torch.ones(2), torch.ones(2)), execution_env=env)
    x = torch.tensor([-1.0, 3.0])
    graphed(x, torch.ones(2))
    assert x.tolist() == [0.0, 3.0]


def _carrier(compiled_fn, fn, vals=None):
    """The compile driver's wrapper around ``compiled_fn``, carrying the graph traced from ``fn``."""
    from quorlin.graph_compiler.graph_compiler import ModuleToBeGraphed

    return ModuleToBeGraphed(compiled_fn, _traced(fn, vals))


@pytest.mark.parametrize("mode", [contextlib.nullcontext, torch.inference_mode])
def test_inputs_the_graph_writes_are_copied_back_though_no_run_shows_it(fake_cuda, env, mode):
    # A compiled kernel writes in place without moving the version counter,
    # and clamp_(min=0) leaves a positive example as it was.
    def compiled(x, y):
        fake_cuda.launch(lambda: x.data.clamp_(min=0))
        return doubled(fake_cuda, y)

    func = _carrier(compiled, lambda x, y: x.clamp_(min=0) + y * 2)
    with mode():
        graphed = make_graphed_callable(func, (torch.ones(2), torch.ones(2)), execution_env=env, warmups=2)
        x = torch.tensor([-1.0, 3.0])
        out = graphed(x, torch.ones(2))
    assert x.tolist() == [0.0, 3.0] and out.tolist() == [2.0, 2.0]


@pytest.fixture
def freezing_graphing(monkeypatch):
    """One-call graphing that, as a capture does with work a replay does not
    repeat, runs func once and then always returns that run's result."""
    builds = []

    def fake_simple(func, example_inputs, example_kwarg_inputs, *, warmups):
        builds.append(func)
        result = func(*example_inputs, **example_kwarg_inputs)
        return lambda *args, **kwargs: result

    monkeypatch.setattr(graphs, "simple_make_graphed_callable", fake_simple)
    return builds


class CountingModule(torch.nn.Module):
    def __init__(self, weight=None):
        super().__init__()
        self.calls = 0
        if weight is not None:
            self.register_buffer("weight", weight)

    def forward(self, *args):
        self.calls += 1
        return self.calls


def _counting_graph(*placeholder_vals):
    """A carrier of a counting callable whose graph adds up its inputs."""
    counter = CountingModule()
    names = [f"a{i}" for i in range(len(placeholder_vals))]
    fn = eval(f"lambda {', '.join(names)}: {' + '.join(names)}")
    return _carrier(counter, fn, dict(zip(names, placeholder_vals)))


@pytest.mark.parametrize(
    "make_func, args, captured",
    [
        (CountingModule, lambda: (cuda_meta(2),), True),
        (CountingModule, lambda: (cuda_meta(2), torch.tensor([1.0, 2.0])), False),  # CPU beside CUDA
        (CountingModule, lambda: (cuda_meta(2), torch.ones(0)), True),  # empty CPU tensor: no work
        (CountingModule, lambda: (cuda_meta(2), cuda_meta(2, device="cuda:1")), False),
        (lambda: CountingModule(torch.ones(3)), lambda: (cuda_meta(2),), False),  # CPU weights
        (lambda: _counting_graph(lambda: cuda_meta(2), lambda: torch.ones(2)), lambda: (cuda_meta(2), cuda_meta(2)),
         False),  # the graph has a CPU node (its inputs are only its examples)
        (lambda: _counting_graph(lambda: cuda_meta(2), lambda: cuda_meta(2)), lambda: (cuda_meta(2), cuda_meta(2)),
         True),
        # x + torch.ones(n, device="cuda"): one device, though the argument names none
        (lambda: _carrier(CountingModule(), _cuda_factory, {"x": lambda: cuda_meta(2), "ones": lambda: cuda_meta(2)}),
         lambda: (cuda_meta(2),), True),
    ],
    ids=["cuda", "cpu-beside-cuda", "empty-cpu", "two-devices", "cpu-weights", "graph-cpu-node", "graph-cuda",
         "graph-cuda-factory"],
)
def test_dynamic_runs_work_a_replay_would_not_repeat_uncaptured(freezing_graphing, caplog, make_func, args, captured):
    func = make_func()
    dyn = make_dynamic_graphed_callable(func)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        results = [dyn(*args()) for _ in range(3)]
    uncaptured = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Not CUDA graphing")]
    if captured:
        assert results == [1, 1, 1] and uncaptured == []
    else:
        assert results == [1, 2, 3] and freezing_graphing == [] and len(uncaptured) == 1
        assert uncaptured[0].startswith("Not CUDA graphing " + type(func).__name__ + ": ")


def test_auto_compiler_keys_cpu_tensors_without_their_values_and_runs_them_uncaptured(freezing_graphing, caplog):
    compiler = AutoGraphCraphCompiler()
    x = cuda_meta(2)
    keys = {compiler.get_inputs_key(None, (x, torch.tensor(v)), {}) for v in (2.0, 3.0)}
    assert len(keys) == 1
    func = CountingModule()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        compiled = [compiler.compile(func, (x, torch.tensor([1.0, 2.0])), {}) for _ in range(2)]
        assert [fn(x, torch.tensor([3.0, 4.0])) for fn in compiled * 2] == [1, 2, 3, 4]
    assert freezing_graphing == []
    assert [r.getMessage() for r in caplog.records] == [UNCAPTURED.format("CountingModule", "a CPU tensor")]
    with pytest.raises(TypeError, match="bogus"):
        AutoGraphCraphCompiler(bogus=1).compile(func, (x, torch.ones(2)), {})


# --------------------------------------------------------------------------
# Builds against replays on other threads


def test_no_replay_of_the_environment_overlaps_a_build(fake_cuda, env):
    building, overlaps, stop = [False], [], threading.Event()

    def replayed(x):
        out = torch.empty(2)
        fake_cuda.launch(lambda: overlaps.append(building[0]) or out.copy_(x))
        return out

    graphed = make_graphed_callable(replayed, (torch.ones(2),), execution_env=env, warmups=0)
    overlaps.clear()

    def replays():
        while not stop.is_set():
            graphed(torch.ones(2))
            time.sleep(0.001)

    def built(x):
        building[0] = True  # warm-ups and capture, with the random states restored after them
        time.sleep(0.02)
        building[0] = False
        return doubled(fake_cuda, x)

    thread = threading.Thread(target=replays)
    thread.start()
    try:
        time.sleep(0.005)
        make_graphed_callable(built, (torch.ones(2),), execution_env=env, warmups=2)
        time.sleep(0.005)
    finally:
        stop.set()
        thread.join()
    assert overlaps and not any(overlaps)


def test_random_states_are_restored_before_replays_resume(fake_cuda, env, monkeypatch):
    seen = []
    set_rng_state = fake_cuda.set_rng_state
    monkeypatch.setattr(torch.cuda, "set_rng_state",
                        lambda state, device="cuda": seen.append(env.lock.locked()) or set_rng_state(state, device))
    make_graphed_callable(lambda x: doubled(fake_cuda, x), (torch.ones(2),), execution_env=env)
    assert seen == [True]


# --------------------------------------------------------------------------
# On a GPU


class SmallNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.emb = torch.nn.Embedding(1000, 16)
        self.lin = torch.nn.Linear(16, 8)

    def forward(self, idx, *, bias):
        return {"y": torch.relu(self.lin(self.emb(idx))) + bias, "n": idx.numel()}


@pytest.fixture
def cuda_net():
    torch.manual_seed(0)
    return SmallNet().cuda().eval()


def _inputs(n, seed):
    g = torch.Generator().manual_seed(seed)
    idx = torch.randint(0, 1000, (n,), generator=g).cuda()
    bias = torch.randn(8, generator=g).cuda()
    return idx, bias


@requires_cuda
@pytest.mark.parametrize("backend", ["native", "other"])
def test_gpu_capture_and_replay_match_eager(cuda_net, monkeypatch, backend):
    if backend == "other":
        # The non-native branch allocates static inputs outside the pool.
        monkeypatch.setattr(torch.cuda, "get_allocator_backend", lambda: "cudaMallocAsync")
    idx, bias = _inputs(4, 0)
    with torch.no_grad():
        graphed = simple_make_graphed_callable(cuda_net, (idx,), {"bias": bias}, warmups=2)
        for seed in (1, 2):
            idx, bias = _inputs(4, seed)
            out = graphed(idx, bias=bias)
            ref = cuda_net(idx, bias=bias)
            torch.testing.assert_close(out["y"], ref["y"])
            assert out["n"] == 4


@requires_cuda
def test_gpu_replay_outputs_are_fresh_tensors(cuda_net):
    idx, bias = _inputs(4, 0)
    with torch.no_grad():
        graphed = simple_make_graphed_callable(cuda_net, (idx,), {"bias": bias})
        a = graphed(idx, bias=bias)["y"]
        b = graphed(*_inputs(4, 1)[:1], bias=bias)["y"]
        expected_b = b.clone()
        assert a.data_ptr() != b.data_ptr()
        a.zero_()
        torch.testing.assert_close(graphed(*_inputs(4, 1)[:1], bias=bias)["y"], expected_b)
        torch.testing.assert_close(b, expected_b)


@requires_cuda
def test_gpu_dynamic_recaptures_per_shape_and_shares_the_env(cuda_net):
    dyn = make_dynamic_graphed_callable(cuda_net)
    with torch.no_grad():
        for n in (4, 6, 4):
            idx, bias = _inputs(n, n)
            torch.testing.assert_close(dyn(idx, bias=bias)["y"], cuda_net(idx, bias=bias)["y"])
    assert len(dyn._cached) == 2
    env = get_per_device_graph_execution_env(torch.cuda.current_device())
    assert get_per_device_graph_execution_env() is env and env.stream != torch.cuda.current_stream()


@requires_cuda
def test_gpu_two_callables_share_one_environment():
    x = torch.randn(8, device="cuda")
    f = simple_make_graphed_callable(lambda t: t * 2, (x,))
    g = simple_make_graphed_callable(lambda t: t + 1, (x,))
    for _ in range(3):
        y = torch.randn(8, device="cuda")
        torch.testing.assert_close(f(y), y * 2)
        torch.testing.assert_close(g(y), y + 1)


@requires_cuda
def test_gpu_replays_from_two_streams_are_ordered():
    x = torch.randn(512, 512, device="cuda")
    graphed = simple_make_graphed_callable(lambda t: (t @ t).relu(), (x,))
    inputs = [torch.randn(512, 512, device="cuda") for _ in range(6)]
    streams = [torch.cuda.Stream(), torch.cuda.Stream()]
    torch.cuda.synchronize()
    outputs = []
    for i, t in enumerate(inputs):
        with torch.cuda.stream(streams[i % 2]):
            outputs.append(graphed(t))
    torch.cuda.synchronize()
    for t, out in zip(inputs, outputs):
        torch.testing.assert_close(out, (t @ t).relu())


@requires_cuda
def test_gpu_cpu_scalar_inputs_run_uncaptured(caplog):
    dyn = make_dynamic_graphed_callable(lambda t, s: t * s.to(t.device))  # a copy no capture can record
    x = torch.randn(8, device="cuda")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        for s in (2.0, 3.0, 2.0):
            torch.testing.assert_close(dyn(x, torch.tensor(s)), x * s)
    assert len(dyn._cached) == 0
    assert [r.getMessage() for r in caplog.records] == [UNCAPTURED.format("<lambda>", "a CPU tensor")]


@requires_cuda
def test_gpu_capture_failure_falls_back(caplog):
    def syncs(t):
        return t * float(t.sum().item())  # a host sync cannot be captured

    dyn = make_dynamic_graphed_callable(syncs)
    x = torch.ones(4, device="cuda")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        torch.testing.assert_close(dyn(x), x * 4)
        torch.testing.assert_close(dyn(x * 2), x * 2 * 8)
    messages = [r.getMessage() for r in caplog.records]
    assert "Failed to capture CUDA Graph, please try without it" in messages
    assert messages.count("Failed to dynamically CUDA graph syncs") == 1
    assert list(dyn._cached.values()) == [syncs]


@requires_cuda
def test_gpu_env_without_stream_on_the_default_stream():
    with torch.cuda.stream(torch.cuda.default_stream()):
        env = GraphExecutionEnv(mempool=torch.cuda.graphs.graph_pool_handle())
    assert env.stream != torch.cuda.default_stream() and env.device == torch.cuda.current_device()


def _captured(dyn):
    """The dynamic callable's entries, each checked to be a graph, not a fallback."""
    entries = list(dyn._cached.values())
    assert entries and all(entry.__name__ == "functionalized" for entry in entries)
    return entries


@requires_cuda
def test_gpu_other_threads_allocate_synchronise_replay_and_build_while_one_captures():
    x = torch.randn(64, 64, device="cuda")
    square = simple_make_graphed_callable(lambda t: t @ t, (x,))
    x1 = x.to("cuda:1") if torch.cuda.device_count() > 1 else None
    on_device_1 = simple_make_graphed_callable(lambda t: t + 1, (x1,)) if x1 is not None else None
    capturing, worked, errors = threading.Event(), threading.Event(), []

    def waits_for_the_other_thread(t):
        if torch.cuda.is_current_stream_capturing():
            capturing.set()
            worked.wait(30)  # the capture stays open while the other thread works
        return t * 2

    def other_thread():
        try:
            assert capturing.wait(30)
            with torch.cuda.stream(torch.cuda.Stream()):
                for n in (1, 2, 3):
                    y = torch.ones(n * 256 * 1024, device="cuda")  # new sizes: new device allocations
                    assert y.sum().item() == y.numel()  # waits for this thread's stream
                if on_device_1 is not None:
                    torch.testing.assert_close(on_device_1(x1), x1 + 1)
                worked.set()
                built = simple_make_graphed_callable(lambda t: t - 1, (x,))  # waits for the capture to end
                torch.testing.assert_close(built(x), x - 1)
                torch.testing.assert_close(square(x), x @ x)
        except Exception as error:  # reported by the main thread
            errors.append(error)
        finally:
            worked.set()

    thread = threading.Thread(target=other_thread)
    thread.start()
    try:
        graphed = simple_make_graphed_callable(waits_for_the_other_thread, (x,))
    finally:
        capturing.set()
        thread.join()
    assert errors == []
    torch.testing.assert_close(graphed(x), x * 2)


@requires_cuda
@pytest.mark.parametrize("hand_off", ["in warm-ups", "always"])
def test_gpu_a_graphed_call_a_build_waits_for_on_another_thread_runs_uncaptured(monkeypatch, caplog, hand_off):
    monkeypatch.setattr(graphs, "build_wait_timeout", 0.2)
    x = torch.randn(64, device="cuda")
    inner = simple_make_graphed_callable(lambda t: t * 2, (x,))  # on the device's environment, as outer's build

    with concurrent.futures.ThreadPoolExecutor(1) as pool:

        def outer(t):
            if hand_off == "always" or not torch.cuda.is_current_stream_capturing():
                y = pool.submit(inner, t).result(timeout=30)
            else:
                y = t * 2
            return y + 1

        dyn = make_dynamic_graphed_callable(outer)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            for _ in range(3):
                t = torch.randn(64, device="cuda")
                torch.testing.assert_close(dyn(t), t * 2 + 1)
    messages = [r.getMessage() for r in caplog.records]
    assert any(m.startswith("Running <lambda> uncaptured") for m in messages)
    if hand_off == "always":
        assert list(dyn._cached.values()) == [outer] and "Failed to dynamically CUDA graph outer" in messages
    else:
        _captured(dyn)


@requires_cuda
@pytest.mark.parametrize("other_call", ["replay", "build"])
def test_gpu_another_models_calls_beside_long_captures_cost_it_one_capture_not_its_graph(monkeypatch, caplog,
                                                                                        other_call):
    # Model B runs eagerly on its own thread during model A's first capture,
    # whose memory pool holds B's graph; A's second capture, which B's next
    # call waits for, is replayed.
    monkeypatch.setattr(graphs, "build_wait_timeout", 0.2)

    def model_b(t):
        return t * 2 + 1

    served_b = make_dynamic_graphed_callable(model_b)
    served_b(torch.randn(64, device="cuda"))
    b_input = torch.randn(64 if other_call == "replay" else 32, device="cuda")
    b_calls = []

    with concurrent.futures.ThreadPoolExecutor(1) as pool:

        def model_a(t):
            if torch.cuda.is_current_stream_capturing():
                b_calls.append(pool.submit(served_b, b_input))
                time.sleep(0.4)
                if len(b_calls) == 1:
                    b_calls[0].result(timeout=30)  # the first capture lasts until B has given up on it
            return t.sin() * 3

        served_a = make_dynamic_graphed_callable(model_a)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            for _ in range(3):
                t = torch.randn(64, device="cuda")
                torch.testing.assert_close(served_a(t), t.sin() * 3)
            b_results = [call.result(timeout=30) for call in b_calls]
    messages = [r.getMessage() for r in caplog.records]
    assert messages.count("Dynamically CUDA graphing model_a") == 2
    _captured(served_a)
    assert len(b_results) == 2
    for result in b_results:
        torch.testing.assert_close(result, b_input * 2 + 1)
    assert any(m.startswith("Running model_b uncaptured") for m in messages)


@requires_cuda
def test_gpu_in_place_changes_to_inputs_and_out_arguments_reach_the_caller():
    def func(x, counter, *, out):
        counter.add_(1)
        torch.add(x, counter, out=out)

    dyn = make_dynamic_graphed_callable(func, warmups=2)
    x, counter, out = (torch.zeros(4, device="cuda") for _ in range(3))
    for step in (1.0, 2.0, 3.0):
        dyn(x, counter, out=out)
        assert counter.tolist() == out.tolist() == [step] * 4
    _captured(dyn)


@requires_cuda
def test_gpu_inputs_that_require_grad_keep_their_autograd_history():
    dyn = make_dynamic_graphed_callable(lambda t: (t * 3).sin())
    for _ in range(2):
        x = torch.randn(8, device="cuda", requires_grad=True)
        dyn(x).sum().backward()
        torch.testing.assert_close(x.grad, 3 * (x * 3).cos())
        plain = x.detach()
        torch.testing.assert_close(dyn(plain), (plain * 3).sin())
    assert len(dyn._cached) == 2 and sum(entry.__name__ == "functionalized" for entry in dyn._cached.values()) == 1


@requires_cuda
def test_gpu_an_evicted_graph_gives_its_memory_back(monkeypatch):
    monkeypatch.setattr(graphs, "max_cached_graphs", 1)
    dyn = make_dynamic_graphed_callable(lambda t: t * 2)
    big, small = torch.ones(16 * 2**20, device="cuda"), torch.ones(16, device="cuda")
    torch.cuda.synchronize()
    before = torch.cuda.memory_allocated()
    dyn(big)
    with_big = torch.cuda.memory_allocated() - before
    dyn(small)  # evicts the graph of `big`, its static input and output
    torch.cuda.synchronize()
    assert torch.cuda.memory_allocated() - before < with_big / 4
    assert len(_captured(dyn)) == 1


@requires_cuda
def test_gpu_a_module_that_rebinds_a_buffer_runs_uncaptured_as_in_eager():
    class Average(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.register_buffer("mean", torch.zeros(8))

        def forward(self, x):
            self.mean = self.mean * 0.5 + x * 0.5
            return self.mean * 2

    graphed, eager = Average().cuda(), Average().cuda()
    dyn = make_dynamic_graphed_callable(graphed, warmups=2)
    for step in range(3):
        x = torch.full((8,), float(step), device="cuda")
        torch.testing.assert_close(dyn(x), eager(x))
    torch.testing.assert_close(graphed.mean, eager.mean)
    assert all(entry is graphed for entry in dyn._cached.values())  # each call binds new memory: a new key


@requires_cuda
def test_gpu_a_changed_input_given_twice():
    def func(a, b):
        a.add_(1)
        return b * 2

    dyn = make_dynamic_graphed_callable(func)
    x, y = torch.zeros(4, device="cuda"), torch.ones(4, device="cuda")
    eager_x, eager_y = x.clone(), y.clone()
    for _ in range(2):
        torch.testing.assert_close(dyn(x, x), func(eager_x, eager_x))
        torch.testing.assert_close(dyn(x, y), func(eager_x, eager_y))
    torch.testing.assert_close(x, eager_x)
    _captured(dyn)


class CountingNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.layers = torch.nn.Sequential(*[torch.nn.Linear(2048, 2048) for _ in range(8)])
        self.register_buffer("calls", torch.zeros((), dtype=torch.int64))

    def forward(self, x):
        self.calls.add_(1)
        return self.layers(x).relu()


@requires_cuda
@pytest.mark.parametrize("mode", [None, "max-autotune"])
def test_gpu_compiled_module_buffers_advance_and_weights_are_used_in_place(caplog, mode):
    from quorlin.graph_compiler.graph_compiler import compile_fx

    torch._dynamo.reset()
    torch.manual_seed(0)
    model = CountingNet().cuda().eval()
    weights = sum(p.numel() * p.element_size() for p in model.parameters())
    backend = functools.partial(compile_fx, mode=mode, options={"cudagraphs": True})
    compiled = torch.compile(model, backend=backend)
    x = torch.randn(8, 2048, device="cuda")
    with torch.no_grad(), caplog.at_level(logging.INFO, logger=LOGGER):
        expected = model.layers(x).relu()
        torch.cuda.synchronize()
        before = torch.cuda.memory_allocated()
        for step in (1, 2, 3):
            torch.testing.assert_close(compiled(x), expected, rtol=1e-3, atol=1e-3)
            assert model.calls.item() == step
        torch.cuda.synchronize()
        kept = torch.cuda.memory_allocated() - before
    messages = [r.getMessage() for r in caplog.records]
    assert "Dynamically CUDA graphing ModuleToBeGraphed" in messages
    assert not [m for m in messages if m.startswith("Failed")]
    assert kept < weights / 2  # activations and library workspaces, not a copy of the weights
    torch._dynamo.reset()


@requires_cuda
@pytest.mark.parametrize("given_as", ["module buffers", "arguments"])
def test_gpu_running_statistics_advance_once_per_call(given_as):
    # Batch norm writes its running statistics without moving their version counters.
    graphed_bn, eager_bn = torch.nn.BatchNorm1d(8).cuda(), torch.nn.BatchNorm1d(8).cuda()  # training mode
    if given_as == "module buffers":
        dyn = make_dynamic_graphed_callable(graphed_bn, warmups=2)
        stats = ()
    else:
        dyn = make_dynamic_graphed_callable(
            lambda x, mean, var: torch.nn.functional.batch_norm(x, mean, var, training=True), warmups=2
        )
        stats = (graphed_bn.running_mean, graphed_bn.running_var)
    torch.manual_seed(0)
    with torch.no_grad():
        for _ in range(3):
            x = torch.randn(16, 8, device="cuda")
            torch.testing.assert_close(dyn(x, *stats), eager_bn(x))
    names = ("running_mean", "running_var") + (("num_batches_tracked",) if not stats else ())
    for name in names:
        torch.testing.assert_close(getattr(graphed_bn, name), getattr(eager_bn, name))
    _captured(dyn)


@requires_cuda
@pytest.mark.parametrize(
    "make",
    [
        lambda: torch.randn(16, device="cuda").expand(8, 16),
        lambda: torch.randn(2, 8, 4, 4, device="cuda").to(memory_format=torch.channels_last),
        lambda: torch.randn(40, device="cuda")[3:35],
        lambda: torch.randn(16, 8, device="cuda").t(),
    ],
    ids=["expanded", "channels-last", "offset", "transposed"],
)
def test_gpu_inputs_of_any_layout_are_captured(make):
    dyn = make_dynamic_graphed_callable(lambda t: t * 2 + 1)
    for _ in range(3):
        x = make()
        torch.testing.assert_close(dyn(x), x * 2 + 1)
    assert len(_captured(dyn)) == 1


@requires_cuda
def test_gpu_autocast_capture_survives_allocator_churn_and_sees_new_weights():
    torch.manual_seed(0)
    lin = torch.nn.Linear(256, 256).cuda()
    x = torch.randn(32, 256, device="cuda")
    dyn = make_dynamic_graphed_callable(lin)
    with torch.no_grad():
        with torch.autocast("cuda", dtype=torch.float16):
            expected = lin(x)
            dyn(x)
        # The autocast region is over: reuse whatever memory it freed.
        churn = [torch.full((256, 256), float(i), device="cuda", dtype=torch.float16) for i in range(64)]
        del churn
        with torch.autocast("cuda", dtype=torch.float16):
            for _ in range(3):
                torch.testing.assert_close(dyn(x), expected, rtol=1e-2, atol=1e-2)
        lin.weight.mul_(2)
        with torch.autocast("cuda", dtype=torch.float16):
            torch.testing.assert_close(dyn(x), lin(x), rtol=1e-2, atol=1e-2)
    _captured(dyn)


@requires_cuda
def test_gpu_inference_mode_capture_then_no_grad_call():
    lin = torch.nn.Linear(16, 16).cuda()
    x = torch.randn(4, 16, device="cuda")
    with torch.inference_mode():
        graphed = simple_make_graphed_callable(lin, (x,))
    with torch.no_grad():
        torch.testing.assert_close(graphed(x), lin(x))


@requires_cuda
def test_gpu_random_numbers_follow_the_seeds_as_in_eager():
    def noisy(x, generator=None):
        return x + torch.randn(x.shape, device=x.device, generator=generator)

    dyn = make_dynamic_graphed_callable(noisy)
    x = torch.zeros(1024, device="cuda")
    g1, g2 = (torch.Generator("cuda").manual_seed(seed) for seed in (1, 2))
    e1, e2 = (torch.Generator("cuda").manual_seed(seed) for seed in (1, 2))
    for _ in range(3):
        torch.testing.assert_close(dyn(x, g1), noisy(x, e1))
        torch.testing.assert_close(dyn(x, g2), noisy(x, e2))
    torch.manual_seed(0)
    with_default = [dyn(x) for _ in range(3)]
    torch.manual_seed(0)
    for result in with_default:
        torch.testing.assert_close(result, noisy(x))
    assert len(_captured(dyn)) == 3


def _compiled_with_graphs(fn):
    from quorlin.graph_compiler.graph_compiler import compile_fx

    torch._dynamo.reset()
    return torch.compile(fn, backend=functools.partial(compile_fx, options={"cudagraphs": True}))


@requires_cuda
def test_gpu_cpu_work_beside_cuda_work_is_not_frozen(caplog):
    dyn = make_dynamic_graphed_callable(lambda x, v: (x * 2, v * 3))
    x = torch.ones(4, device="cuda")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        for v in ([1.0, 2.0], [3.0, 4.0]):
            y, w = dyn(x, torch.tensor(v))
            torch.testing.assert_close(w, torch.tensor(v) * 3)
    assert [r.getMessage() for r in caplog.records] == [UNCAPTURED.format("<lambda>", "a CPU tensor")]


@requires_cuda
def test_gpu_compiled_graph_with_a_cpu_node_runs_uncaptured(caplog):
    compiled = _compiled_with_graphs(lambda x, v: (x * 2, v * 3))
    x = torch.ones(4, device="cuda")
    with torch.no_grad(), caplog.at_level(logging.INFO, logger=LOGGER):
        for v in ([1.0, 2.0], [3.0, 4.0], [5.0, 6.0]):
            torch.testing.assert_close(compiled(x, torch.tensor(v))[1], torch.tensor(v) * 3)
    messages = [r.getMessage() for r in caplog.records]
    assert len([m for m in messages if m.startswith("Not CUDA graphing ModuleToBeGraphed")]) == 1
    torch._dynamo.reset()


@requires_cuda
@pytest.mark.parametrize("fn", [_cuda_factory, _cuda_arange, _cuda_to], ids=["ones", "arange", "to"])
def test_gpu_compiled_graph_with_device_cuda_arguments_is_captured(caplog, fn):
    compiled = _compiled_with_graphs(fn)
    with torch.no_grad(), caplog.at_level(logging.INFO, logger=LOGGER):
        for k in (1.0, 2.0, 3.0):
            x = torch.full((4,), k, device="cuda")
            torch.testing.assert_close(compiled(x), fn(x))
    messages = [r.getMessage() for r in caplog.records]
    assert "Dynamically CUDA graphing ModuleToBeGraphed" in messages
    assert not [m for m in messages if m.startswith(("Not CUDA graphing", "Failed"))]
    torch._dynamo.reset()


@requires_cuda
@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="needs two CUDA devices")
def test_gpu_calls_on_two_devices_run_uncaptured():
    dyn = make_dynamic_graphed_callable(lambda a, b: a + b.to(a.device))
    for k in (1.0, 2.0):
        a, b = torch.full((4,), k, device="cuda:0"), torch.full((4,), k, device="cuda:1")
        torch.testing.assert_close(dyn(a, b), a * 2)
    assert len(dyn._cached) == 0


@requires_cuda
@pytest.mark.parametrize("mode", [torch.no_grad, torch.inference_mode])
def test_gpu_compiled_in_place_writes_reach_the_caller(mode):
    def clamp(x, y):
        x.clamp_(min=0)
        return y * 2

    compiled = _compiled_with_graphs(clamp)
    with mode():
        compiled(torch.ones(4, device="cuda"), torch.ones(4, device="cuda"))  # positive: the values stay
        for _ in range(2):
            x = torch.tensor([-1.0, 2.0, -3.0, 4.0], device="cuda")
            compiled(x, torch.ones(4, device="cuda"))
            assert x.tolist() == [0.0, 2.0, 0.0, 4.0]
    torch._dynamo.reset()


@requires_cuda
def test_gpu_inputs_written_without_a_version_bump_reach_the_caller():
    # As a compiled kernel does: the write goes through memory the version
    # counter does not watch, and the first call's values are left as they were.
    from quorlin.graph_compiler.graph_compiler import ModuleToBeGraphed

    def compiled(x, y):
        x.data.clamp_(min=0)
        return y * 2

    gm = _dynamo_graph(_relu_positional, torch.ones(4, device="cuda"), torch.ones(4, device="cuda"))
    dyn = make_dynamic_graphed_callable(ModuleToBeGraphed(compiled, gm))
    with torch.no_grad():
        dyn(torch.ones(4, device="cuda"), torch.ones(4, device="cuda"))
        for _ in range(2):
            x = torch.tensor([-1.0, 2.0, -3.0, 4.0], device="cuda")
            dyn(x, torch.ones(4, device="cuda"))
            assert x.tolist() == [0.0, 2.0, 0.0, 4.0]
    assert len(dyn._cached) == 1


@requires_cuda
@pytest.mark.parametrize(
    "make",
    [lambda k: torch.full((16,), k, device="cuda").expand(8, 16), lambda k: torch.full((8, 32), k, device="cuda")[:, ::2]],
    ids=["expanded", "gappy"],
)
def test_gpu_compiled_expanded_and_gappy_inputs_are_captured(make, caplog):
    compiled = _compiled_with_graphs(lambda t: t * 2 + 1)
    with torch.no_grad(), caplog.at_level(logging.INFO, logger=LOGGER):
        for k in (1.0, 2.0, 3.0):
            x = make(k)
            torch.testing.assert_close(compiled(x), x * 2 + 1)
    messages = [r.getMessage() for r in caplog.records]
    assert "Dynamically CUDA graphing ModuleToBeGraphed" in messages
    assert not [m for m in messages if m.startswith("Failed")]
    torch._dynamo.reset()


@requires_cuda
def test_gpu_builds_do_not_spoil_replays_on_other_threads():
    x = torch.randn(256, 256, device="cuda")
    square = simple_make_graphed_callable(lambda t: t @ t, (x,))
    expected = x @ x
    stop, errors = threading.Event(), []

    def replays():
        try:
            with torch.cuda.stream(torch.cuda.Stream()):
                while not stop.is_set():
                    torch.testing.assert_close(square(x), expected)
        except Exception as error:  # reported by the main thread
            errors.append(error)

    thread = threading.Thread(target=replays)
    thread.start()
    try:
        for n in range(8):
            y = torch.randn(128 + 16 * n, 256, device="cuda")
            built = simple_make_graphed_callable(lambda t: (t @ x).relu(), (y,), warmups=2)
            torch.testing.assert_close(built(y), (y @ x).relu())
    finally:
        stop.set()
        thread.join()
    assert errors == []
