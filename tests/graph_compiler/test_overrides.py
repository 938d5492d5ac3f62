import ctypes
import itertools
import logging
import os
import sys
import threading
import time

import pytest
import torch

from quorlin.graph_compiler import config as fx_config
from quorlin.graph_compiler import overrides
from quorlin.graph_compiler.overrides import (
    QUORLIN_TO_TORCH,
    get_torch_variable,
    override_torch_env,
    save_overrides,
    set_torch_variable,
    with_override_torch_env,
)
from quorlin.utils import states

ENV = "QUORLIN_GEMM_USE_FAST_ACCUM"
FLAG_KEYS = list(QUORLIN_TO_TORCH)

_PRECISION_PATHS = (
    "backends.fp32_precision",
    "backends.cudnn.fp32_precision",
    "backends.cudnn.conv.fp32_precision",
    "backends.cudnn.rnn.fp32_precision",
    "backends.cuda.matmul.fp32_precision",
    "backends.mkldnn.matmul.fp32_precision",
)
_EXTRA_PATHS = (
    "backends.cuda.matmul.allow_fp16_reduced_precision_reduction_split_k",
    "backends.cuda.matmul.allow_bf16_reduced_precision_reduction_split_k",
)


def _read(path):
    obj = torch
    try:
        for part in path.split("."):
            obj = getattr(obj, part)
    except RuntimeError:
        return "<raises>"
    return obj


def torch_state():
    """Everything an activation may touch, legacy reads that raise included."""
    paths = list(QUORLIN_TO_TORCH.values()) + list(_PRECISION_PATHS) + list(_EXTRA_PATHS)
    state = {path: _read(path) for path in paths}
    try:
        state["float32_matmul_precision"] = torch.get_float32_matmul_precision()
    except RuntimeError:
        state["float32_matmul_precision"] = "<raises>"
    state[ENV] = os.environ.get(ENV)
    return state


def flags():
    return {key: _read(path) for key, path in QUORLIN_TO_TORCH.items()}


@pytest.fixture(autouse=True)
def restore_torch_state():
    before = torch_state()
    if "<raises>" in before.values():
        raise AssertionError(f"TF32 flags were left in a mixed legacy/new API state: {before}")
    yield before
    m = torch.backends.cuda.matmul
    torch.backends.cudnn.benchmark = before["backends.cudnn.benchmark"]
    for kind in ("fp16", "bf16"):
        path = f"backends.cuda.matmul.allow_{kind}_reduced_precision_reduction"
        setattr(m, path.rsplit(".", 1)[1], (before[path], before[path + "_split_k"]))
    # Legacy switches first: writing them overwrites the precision settings.
    torch.backends.cudnn.allow_tf32 = before["backends.cudnn.allow_tf32"]
    m.allow_tf32 = before["backends.cuda.matmul.allow_tf32"]
    torch.set_float32_matmul_precision(before["float32_matmul_precision"])
    torch.backends.fp32_precision = before["backends.fp32_precision"]
    torch.backends.cudnn.fp32_precision = before["backends.cudnn.fp32_precision"]
    torch.backends.cudnn.conv.fp32_precision = before["backends.cudnn.conv.fp32_precision"]
    torch.backends.cudnn.rnn.fp32_precision = before["backends.cudnn.rnn.fp32_precision"]
    m.fp32_precision = before["backends.cuda.matmul.fp32_precision"]
    torch.backends.mkldnn.matmul.fp32_precision = before["backends.mkldnn.matmul.fp32_precision"]
    states.set_env_var(ENV, before[ENV])
    after = torch_state()
    if after != before:
        raise AssertionError(f"test left torch state changed: {before} -> {after}")


def snapshot(fast_accum=None, **flag_values):
    snap = {key: None for key in FLAG_KEYS}
    snap.update(flag_values)
    snap["gemm_use_fast_accum"] = fast_accum
    return snap


def _flipped():
    """A snapshot that changes every flag from its current value."""
    return {key: not value for key, value in flags().items()}


SNAPSHOTS = {
    "all_none": lambda: snapshot(),
    "all_flipped": lambda: snapshot(True, **_flipped()),
    "all_false": lambda: snapshot(False, **{k: False for k in FLAG_KEYS}),
    "all_true": lambda: snapshot(True, **{k: True for k in FLAG_KEYS}),
    "some": lambda: snapshot(False, conv_benchmark=True, matmul_allow_tf32=True),
}


class TestSaveOverrides:
    def test_reads_configuration_at_call_time(self):
        first = save_overrides()
        assert list(first) == FLAG_KEYS + ["gemm_use_fast_accum"]
        assert set(first.values()) == {None}
        with fx_config.patch({"overrides.conv_benchmark": True, "overrides.matmul_allow_tf32": False, "gemm_use_fast_accum": True}):
            patched = save_overrides()
        assert patched == snapshot(True, conv_benchmark=True, matmul_allow_tf32=False)
        assert first == snapshot() and save_overrides() is not first


class TestOverrideTorchEnv:
    @pytest.mark.parametrize("env_before", [None, "1", "0", "custom"])
    @pytest.mark.parametrize("name", list(SNAPSHOTS))
    def test_applies_then_restores(self, name, env_before, restore_torch_state):
        states.set_env_var(ENV, env_before)
        before = torch_state()
        snap = SNAPSHOTS[name]()
        with override_torch_env(snap) as bound:
            assert bound is None
            inside = flags()
            for key in FLAG_KEYS:
                expected = before[QUORLIN_TO_TORCH[key]] if snap[key] is None else snap[key]
                assert inside[key] == expected, key
            expected_env = {None: None, True: "1", False: "0"}[snap["gemm_use_fast_accum"]]
            assert os.environ.get(ENV) == expected_env
        assert torch_state() == before

    def test_body_error_propagates_after_restoring(self):
        before = torch_state()
        error = ValueError("boom")
        with pytest.raises(ValueError) as info:
            with override_torch_env(snapshot(True, **_flipped())):
                raise error
        assert info.value is error
        assert torch_state() == before

    def test_nested_activations(self):
        before = torch_state()
        outer = snapshot(True, conv_benchmark=True, matmul_allow_fp16_reduction=False)
        inner = snapshot(None, conv_benchmark=False, matmul_allow_bf16_reduction=False)
        with override_torch_env(outer):
            outer_state = torch_state()
            with override_torch_env(inner):
                assert flags()["conv_benchmark"] is False
                assert flags()["matmul_allow_bf16_reduction"] is False
                assert flags()["matmul_allow_fp16_reduction"] is False
                assert os.environ.get(ENV) is None
            assert torch_state() == outer_state
            assert os.environ.get(ENV) == "1"
        assert torch_state() == before

    @pytest.mark.parametrize(
        "setup, outer, inner",
        [
            pytest.param({}, {"matmul_allow_tf32": True}, {"matmul_allow_tf32": False}, id="outer-changes-the-switch"),
            # The outer activations find the user's state giving their value and
            # change nothing: "medium" stays, and so does a split-K switch that
            # the user turned off.
            pytest.param({"float32_matmul_precision": "medium"}, {"matmul_allow_tf32": True},
                         {"matmul_allow_tf32": False}, id="medium"),
            pytest.param({"backends.cuda.matmul.allow_fp16_reduced_precision_reduction": (False, False)},
                         {"matmul_allow_fp16_reduction": False}, {"matmul_allow_fp16_reduction": True},
                         id="fp16-split-k-off"),
        ],
    )
    def test_an_inner_activation_gives_the_outer_one_its_settings_back(self, setup, outer, inner):
        _set_up(setup)
        before = torch_state()
        with override_torch_env(snapshot(None, **outer)):
            outer_state = torch_state()
            with override_torch_env(snapshot(None, **inner)):
                assert flags() != {key: outer_state[path] for key, path in QUORLIN_TO_TORCH.items()}
            assert torch_state() == outer_state
        assert torch_state() == before

    def test_restores_flags_in_table_order_then_variable(self, monkeypatch, caplog):
        caplog.set_level(logging.DEBUG, logger="quorlin")
        real_env = states.set_env_var
        log = logging.getLogger("quorlin")
        monkeypatch.setattr(states, "set_env_var", lambda n, v: (log.debug("Setting env " + n), real_env(n, v))[1])
        m = torch.backends.cuda.matmul
        snap = snapshot(True, matmul_allow_bf16_reduction=not m.allow_bf16_reduced_precision_reduction,
                        conv_benchmark=not torch.backends.cudnn.benchmark)
        with override_torch_env(snap):
            caplog.clear()
        restored = [r.getMessage().split()[1] for r in caplog.records if r.getMessage().startswith("Setting ")]
        assert restored == ["torch.backends.cudnn.benchmark", "torch." + QUORLIN_TO_TORCH["matmul_allow_bf16_reduction"], "env"]

    @pytest.mark.parametrize(
        "bad_snapshot, error",
        [
            # The variable's key is read after every flag has been written.
            ({k: True for k in FLAG_KEYS}, KeyError),
            # PyTorch's setter rejects a non-bool after the benchmark flag was set.
            (snapshot(True, conv_benchmark=True, matmul_allow_fp16_reduction=1), TypeError),
            (None, TypeError),
        ],
    )
    def test_failed_entry_changes_nothing(self, bad_snapshot, error):
        before = torch_state()
        ran = []
        with pytest.raises(error):
            with override_torch_env(bad_snapshot):
                ran.append(True)
        assert not ran
        assert torch_state() == before

    def test_env_var_written_only_on_change(self, monkeypatch):
        writes = []

        class RecordingEnviron(dict):
            def __setitem__(self, key, value):
                writes.append((key, value))
                super().__setitem__(key, value)

            def pop(self, key, *default):
                writes.append((key, None))
                return super().pop(key, *default)

        monkeypatch.setattr(os, "environ", RecordingEnviron({ENV: "1"}))
        call = with_override_torch_env(snapshot(True))(lambda: os.environ.get(ENV))
        assert [call() for _ in range(3)] == ["1", "1", "1"]
        assert writes == []
        assert with_override_torch_env(snapshot(None))(lambda: os.environ.get(ENV))() is None
        assert writes == [(ENV, None), (ENV, "1")]


def _values_behind():
    """What PyTorch keeps behind the legacy TF32 switches, as their reads
    give it once every setting they check is "ieee" (each put back after)."""
    paths = ("backends.cudnn.conv.fp32_precision", "backends.cudnn.rnn.fp32_precision",
             "backends.cuda.matmul.fp32_precision", "backends.mkldnn.matmul.fp32_precision")
    saved = [(path, _read(path)) for path in paths]
    try:
        for path in paths:
            overrides.recursive_setattr(torch, path, "ieee")
        return _read("backends.cudnn.allow_tf32"), torch.get_float32_matmul_precision()
    finally:
        for path, value in saved:
            overrides.recursive_setattr(torch, path, value)


def _set_up(setup):
    for path, value in setup.items():
        if path == "float32_matmul_precision":
            torch.set_float32_matmul_precision(value)
        else:
            overrides.recursive_setattr(torch, path, value)


# A user's settings, an override of a legacy TF32 switch, and the passing
# values besides the user's and the override's that other threads may see
# while a call puts the value behind the switch back.
_SETTINGS_SEEN_BY_OTHER_THREADS = [
    # float32 matmuls in TF32 on cuBLAS and in bf16 on oneDNN, the switch left off.
    pytest.param(
        {"backends.cuda.matmul.fp32_precision": "tf32", "backends.mkldnn.matmul.fp32_precision": "bf16"},
        {"matmul_allow_tf32": True},
        # Putting the float32 matmul precision "highest" back is only
        # possible with the switch's own assignment, which writes "ieee".
        {"backends.cuda.matmul.fp32_precision": {"ieee"}},
        id="cublas-tf32-onednn-bf16",
    ),
    pytest.param(
        {"float32_matmul_precision": "high", "backends.mkldnn.matmul.fp32_precision": "bf16"},
        {"matmul_allow_tf32": False},
        {},
        id="high-onednn-bf16",
    ),
    # "medium" stays while the switch is on: only setting it again,
    # which writes oneDNN's setting, would bring it back.
    pytest.param(
        {
            "float32_matmul_precision": "medium",
            "backends.cuda.matmul.fp32_precision": "ieee",
            "backends.mkldnn.matmul.fp32_precision": "tf32",
        },
        {"matmul_allow_tf32": True},
        {},
        id="medium-onednn-tf32",
    ),
    # cuDNN's conv and rnn settings disagree: PyTorch refuses to report
    # its switch whatever it holds.
    pytest.param(
        {"backends.cudnn.allow_tf32": False, "backends.cudnn.conv.fp32_precision": "tf32"},
        {"conv_allow_tf32": False},
        {},
        id="cudnn-off-conv-tf32",
    ),
    pytest.param(
        {"backends.cudnn.rnn.fp32_precision": "ieee"},
        {"conv_allow_tf32": True},
        {},
        id="cudnn-on-rnn-ieee",
    ),
    # Turning the switch off leaves "medium", and only setting "medium"
    # again brings it back, which writes oneDNN's setting for a moment.
    pytest.param(
        {"float32_matmul_precision": "medium", "backends.mkldnn.matmul.fp32_precision": "ieee"},
        {"matmul_allow_tf32": False},
        {"backends.mkldnn.matmul.fp32_precision": {"bf16"}},
        id="medium-onednn-ieee-off",
    ),
]


class TestLegacyTF32Flags:
    """The legacy TF32 switches next to PyTorch's fp32_precision API."""

    @pytest.mark.parametrize(
        "setup",
        [
            {"backends.cuda.matmul.fp32_precision": "tf32"},
            {"backends.cudnn.conv.fp32_precision": "ieee"},
            {"backends.fp32_precision": "tf32"},
            {"backends.cuda.matmul.fp32_precision": "ieee", "backends.cudnn.rnn.fp32_precision": "ieee"},
            {"backends.mkldnn.matmul.fp32_precision": "bf16"},
            {"float32_matmul_precision": "high", "backends.cuda.matmul.fp32_precision": "ieee"},
            {"float32_matmul_precision": "medium", "backends.mkldnn.matmul.fp32_precision": "tf32"},
            # cuDNN's legacy switch raises while both operators' settings differ from it.
            {"backends.cudnn.conv.fp32_precision": "ieee", "backends.cudnn.rnn.fp32_precision": "ieee"},
            {"backends.cudnn.allow_tf32": False, "backends.cudnn.fp32_precision": "tf32"},
            {"backends.cudnn.allow_tf32": False, "backends.cudnn.conv.fp32_precision": "tf32"},
            # The precision name can only be told from which reads refuse.
            {"float32_matmul_precision": "high", "backends.mkldnn.matmul.fp32_precision": "bf16"},
            {"float32_matmul_precision": "medium", "backends.cuda.matmul.fp32_precision": "ieee"},
        ],
    )
    @pytest.mark.parametrize("value", [True, False])
    def test_override_after_precision_api(self, setup, value):
        _set_up(setup)
        # Every read gives what it gave before, a legacy read that raises
        # included, and so do later reads that the values behind the
        # switches answer.
        before = torch_state()
        behind = _values_behind()
        call = with_override_torch_env(snapshot(None, conv_allow_tf32=value, matmul_allow_tf32=value))(
            lambda: _read("backends.cuda.matmul.allow_tf32")
        )
        for _ in range(2):
            assert call() is value
            assert torch_state() == before
            assert _values_behind() == behind

    @pytest.mark.parametrize("setup, overridden, passing", _SETTINGS_SEEN_BY_OTHER_THREADS)
    def test_other_threads_see_only_the_users_and_the_overrides_settings(self, setup, overridden, passing):
        _set_up(setup)
        before = torch_state()
        call = with_override_torch_env(snapshot(None, **overridden))(torch_state)
        inside = call()
        for key, value in overridden.items():
            assert inside[QUORLIN_TO_TORCH[key]] is value
        seen = {path: {before[path], inside[path], *passing.get(path, ())} for path in _PRECISION_PATHS}
        foreign = []
        done = threading.Event()

        def poll():
            while not done.is_set() and not foreign:
                for path in _PRECISION_PATHS:
                    value = _read(path)
                    if value not in seen[path]:
                        foreign.append((path, value))

        def calls():
            try:
                deadline = time.monotonic() + 0.25
                while time.monotonic() < deadline and not foreign:
                    call()
            finally:
                done.set()

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)  # hand the GIL over often, in the middle of a call too
        try:
            _run_threads(poll, calls)
        finally:
            sys.setswitchinterval(interval)
        assert foreign == []
        assert torch_state() == before

    @pytest.mark.parametrize("setup, overridden, passing", _SETTINGS_SEEN_BY_OTHER_THREADS)
    def test_every_write_leaves_only_the_users_and_the_overrides_settings(self, monkeypatch, setup, overridden,
                                                                         passing):
        # What other threads could see at any moment: the settings after each
        # of PyTorch's setters that a call runs.
        _set_up(setup)
        before = torch_state()
        call = with_override_torch_env(snapshot(None, **overridden))(torch_state)
        inside = call()
        after_writes = []

        def recording(setter):
            def record(*args):
                setter(*args)
                after_writes.append({path: _read(path) for path in _PRECISION_PATHS})

            return record

        for name in ("_set_fp32_precision_setter", "_set_cublas_allow_tf32", "_set_float32_matmul_precision"):
            monkeypatch.setattr(torch._C, name, recording(getattr(torch._C, name)))
        cudnn_switch = type(torch.backends.cudnn).__dict__["allow_tf32"]
        monkeypatch.setattr(cudnn_switch, "setter", recording(cudnn_switch.setter))
        monkeypatch.setattr(overrides, "_FLAGS", {})  # flags made afresh take the recording setters
        call = with_override_torch_env(snapshot(None, **overridden))(torch_state)
        assert call() == inside
        assert after_writes
        for path in _PRECISION_PATHS:
            seen = {before[path], inside[path], *passing.get(path, ())}
            assert [state[path] for state in after_writes if state[path] not in seen] == [], path
        assert torch_state() == before

    def test_read_error_is_handled(self):
        torch.backends.cuda.matmul.fp32_precision = "tf32"
        with pytest.raises(RuntimeError, match="legacy and new APIs"):
            get_torch_variable("backends.cuda.matmul.allow_tf32")
        with override_torch_env(snapshot(None, matmul_allow_tf32=False)):
            assert torch.backends.cuda.matmul.fp32_precision == "ieee"
        assert torch.backends.cuda.matmul.fp32_precision == "tf32"

    @pytest.mark.parametrize("precision", ["high", "medium"])
    @pytest.mark.parametrize("value", [True, False])
    def test_float32_matmul_precision_is_restored(self, precision, value):
        # The legacy switch only says on/off: "medium" must not come back as "high".
        torch.set_float32_matmul_precision(precision)
        before = torch_state()
        with override_torch_env(snapshot(None, matmul_allow_tf32=value)):
            assert torch.backends.cuda.matmul.allow_tf32 is value
        assert torch.get_float32_matmul_precision() == precision
        assert torch_state() == before

    def test_inherited_precision_stays_inherited(self):
        assert torch.backends.cuda.matmul.fp32_precision == "none"
        with override_torch_env(snapshot(None, matmul_allow_tf32=True)):
            assert torch.backends.cuda.matmul.fp32_precision == "tf32"
        assert torch.backends.cuda.matmul.fp32_precision == "none"

    def test_reduction_split_k_is_kept(self):
        m = torch.backends.cuda.matmul
        m.allow_bf16_reduced_precision_reduction = (False, False)
        with override_torch_env(snapshot(None, matmul_allow_bf16_reduction=True)):
            assert m.allow_bf16_reduced_precision_reduction is True
        assert (m.allow_bf16_reduced_precision_reduction, m.allow_bf16_reduced_precision_reduction_split_k) == (False, False)


class TestWithOverrideTorchEnv:
    def test_every_call_reenters(self):
        before = torch_state()
        seen = []

        def compiled(x, *, scale):
            """Doc of the compiled callable."""
            seen.append((flags()["conv_benchmark"], os.environ.get(ENV)))
            return x * scale

        wrapped = with_override_torch_env(snapshot(True, conv_benchmark=not before["backends.cudnn.benchmark"]))(compiled)
        assert (wrapped.__name__, wrapped.__doc__, wrapped.__wrapped__) == ("compiled", compiled.__doc__, compiled)
        for i in range(3):
            assert wrapped(2, scale=i) == 2 * i
            assert torch_state() == before
        assert seen == [(not before["backends.cudnn.benchmark"], "1")] * 3

    def test_snapshot_changed_after_wrapping_applies_to_next_call(self):
        snap = snapshot(None, conv_benchmark=True)
        wrapped = with_override_torch_env(snap)(lambda: (torch.backends.cudnn.benchmark, os.environ.get(ENV)))
        assert wrapped() == (True, None)
        snap["conv_benchmark"] = False
        snap["gemm_use_fast_accum"] = True
        assert wrapped() == (False, "1")

    def test_error_reaches_caller_after_restoring(self):
        before = torch_state()

        def failing():
            raise KeyError("inner")

        with pytest.raises(KeyError, match="inner"):
            with_override_torch_env(snapshot(True, **_flipped()))(failing)()
        assert torch_state() == before


class TestTorchVariables:
    def test_get_and_set_log(self, caplog):
        caplog.set_level(logging.DEBUG, logger="quorlin")
        value = torch.backends.cudnn.benchmark
        assert get_torch_variable("backends.cudnn.benchmark") is value
        assert get_torch_variable("backends.cudnn.no_such_flag") is None
        assert set_torch_variable("backends.cudnn.benchmark") is None
        assert torch.backends.cudnn.benchmark is value
        set_torch_variable("backends.cudnn.benchmark", not value)
        assert torch.backends.cudnn.benchmark is (not value)
        assert [r.getMessage() for r in caplog.records] == [
            f"torch.backends.cudnn.benchmark is {value}",
            "torch.backends.cudnn.no_such_flag does not exist",
            "Not setting torch.backends.cudnn.benchmark",
            f"Setting torch.backends.cudnn.benchmark to {not value}",
        ]

    def test_all_none_snapshot_logs_nothing_for_flags(self, caplog):
        caplog.set_level(logging.DEBUG, logger="quorlin")
        with override_torch_env(snapshot(True)):
            pass
        assert caplog.records == []


def _run_threads(*targets, timeout=10):
    errors = []

    def run(target):
        try:
            target()
        except BaseException as e:  # surfaced below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads) and errors == []


class TestConcurrentActivations:
    """Activations are process-wide: overlapping ones on several threads put
    the user's settings back once the last one ends."""

    @pytest.mark.parametrize("first_leaves_first", [True, False])
    def test_overlapping_activations_on_two_threads(self, first_leaves_first):
        before = torch_state()
        first = snapshot(True, **_flipped())
        second = snapshot(False, conv_benchmark=not before["backends.cudnn.benchmark"])
        first_in, second_in, one_out = threading.Event(), threading.Event(), threading.Event()
        seen = {}

        def leaves_first(snap, entered, wait_for):
            with override_torch_env(snap):
                entered.set()
                assert wait_for.wait(5)
            one_out.set()

        def leaves_last(snap, entered, name):
            with override_torch_env(snap):
                entered.set()
                assert one_out.wait(5)
                seen[name] = (flags(), os.environ.get(ENV))

        if first_leaves_first:
            # first enters, second enters, first leaves, second leaves
            def t1():
                leaves_first(first, first_in, second_in)

            def t2():
                assert first_in.wait(5)
                leaves_last(second, second_in, "second")
        else:
            # first enters, second enters, second leaves, first leaves
            def t1():
                leaves_last(first, first_in, "first")

            def t2():
                assert first_in.wait(5)
                leaves_first(second, second_in, second_in)

        _run_threads(t1, t2)
        # The activation left in force keeps its own values after the other one ends.
        (name, (inside, env)), = seen.items()
        snap = first if name == "first" else second
        for key in FLAG_KEYS:
            expected = before[QUORLIN_TO_TORCH[key]] if snap[key] is None else snap[key]
            assert inside[key] == expected, key
        assert env == {True: "1", False: "0"}[snap["gemm_use_fast_accum"]]
        assert torch_state() == before

    def test_many_threads_calling_wrapped_callables(self):
        before = torch_state()
        benchmark = before["backends.cudnn.benchmark"]
        wrapped = [
            with_override_torch_env(snap)(lambda: time.sleep(0))
            for snap in (
                snapshot(True, conv_benchmark=not benchmark),
                snapshot(False, conv_benchmark=benchmark, matmul_allow_tf32=True),
                snapshot(None),
                snapshot(True, **_flipped()),
            )
        ]

        def caller(fn):
            return lambda: [fn() for _ in range(300)]

        _run_threads(*(caller(fn) for fn in wrapped * 2))
        assert torch_state() == before

    def test_nested_call_of_a_wrapped_callable_inside_another_thread_s_activation(self):
        # A compiled callable called on one thread while a compilation runs
        # under other overrides on another, each nested in itself.
        before = torch_state()
        outer = snapshot(True, conv_benchmark=not before["backends.cudnn.benchmark"])
        inner = with_override_torch_env(snapshot(False, matmul_allow_fp16_reduction=False))(flags)
        started = threading.Event()
        done = threading.Event()

        def compiling():
            with override_torch_env(outer):
                started.set()
                assert done.wait(5)
                assert flags()["conv_benchmark"] is (not before["backends.cudnn.benchmark"])

        def calling():
            assert started.wait(5)
            with override_torch_env(snapshot(None)):
                assert inner()["matmul_allow_fp16_reduction"] is False
            done.set()

        _run_threads(compiling, calling)
        assert torch_state() == before

    def test_failed_entry_keeps_the_activation_in_force(self):
        before = torch_state()
        outer = snapshot(True, conv_benchmark=not before["backends.cudnn.benchmark"])
        with override_torch_env(outer):
            in_force = torch_state()
            with pytest.raises(TypeError):
                with override_torch_env(snapshot(False, conv_benchmark=before["backends.cudnn.benchmark"],
                                                 matmul_allow_fp16_reduction=1)):
                    pass
            assert torch_state() == in_force
        assert torch_state() == before


def _native_env(name):
    """The variable as native code reads it (``getenv`` of the C library)."""
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    value = libc.getenv(name.encode())
    return None if value is None else value.decode()


class TestPerCallWork:
    @pytest.mark.parametrize("env_before", [None, "custom"])
    @pytest.mark.parametrize("fast_accum, inside", [(True, "1"), (False, "0"), (None, None)])
    def test_variable_reaches_native_readers_and_comes_back(self, env_before, fast_accum, inside):
        states.set_env_var(ENV, env_before)
        call = with_override_torch_env(snapshot(fast_accum))(lambda: (_native_env(ENV), os.environ.get(ENV)))
        assert call() == (inside, inside)
        assert _native_env(ENV) == os.environ.get(ENV) == env_before

    def test_call_with_nothing_to_change_touches_nothing(self, monkeypatch):
        # All flags None and the variable already unset: no activation at all.
        monkeypatch.delenv(ENV, raising=False)
        monkeypatch.setattr(overrides, "_enter", lambda plan: pytest.fail("entered an activation"))
        assert with_override_torch_env(snapshot(None))(lambda x: x + 1)(1) == 2

    def test_flag_already_holding_the_value_is_not_written(self, caplog):
        # The variable changes, so the call takes an activation; the flag
        # that already holds its value is read, neither saved nor written.
        caplog.set_level(logging.DEBUG, logger="quorlin")
        value = torch.backends.cudnn.benchmark
        call = with_override_torch_env(snapshot(True, conv_benchmark=value))(lambda: torch.backends.cudnn.benchmark)
        assert call() is value
        messages = [r.getMessage() for r in caplog.records]
        assert f"torch.backends.cudnn.benchmark is {value}" in messages
        assert not any(m.startswith("Setting torch.backends.cudnn.benchmark") for m in messages)

    def test_frozen_flags_are_refused_as_pytorch_refuses_them(self):
        before = torch_state()
        snap = snapshot(None, conv_benchmark=not before["backends.cudnn.benchmark"])
        call = with_override_torch_env(snap)(lambda: torch.backends.cudnn.benchmark)
        assert call() is snap["conv_benchmark"]  # the plan is made, with its native writes
        torch.backends.disable_global_flags()
        try:
            with pytest.raises(RuntimeError, match="not allowed to set"):
                call()
        finally:
            torch.backends.flags_frozen.__globals__["__allow_nonbracketed_mutation_flag"] = True
        assert not torch.backends.flags_frozen()
        assert torch_state() == before


@pytest.mark.parametrize("path", list(QUORLIN_TO_TORCH.values()))
def test_native_flag_routes_act_as_getattr_and_setattr(path):
    from quorlin.utils.attributes import recursive_getattr
    from quorlin.utils.inductor_utils import native_backend_flag

    owner_path, _, name = path.rpartition(".")
    owner = recursive_getattr(torch, owner_path)
    flag = native_backend_flag(owner, path)
    assert flag is not None  # each overridable flag skips PyTorch's attribute machinery
    reader = flag.read
    before = getattr(owner, name)
    for value in (not before, before):
        setattr(owner, name, value)
        assert reader() is getattr(owner, name) is value
        flag.writer_of(not value)()
        assert getattr(owner, name) is (not value)
        flag.restore(value if flag.save is None else (value, True))
        assert getattr(owner, name) is value
    assert flag.writer_of(1) is None or flag.save is None  # values PyTorch parses take its own route
    if flag.save is not None:  # the split-K companion comes back too
        setattr(owner, name, (False, False))
        state = flag.save()
        flag.writer_of(True)()
        assert getattr(owner, name + "_split_k") is True
        flag.restore(state)
        assert (getattr(owner, name), getattr(owner, name + "_split_k")) == (False, False)


@pytest.mark.parametrize("path", [p for p in _PRECISION_PATHS if p.count(".") > 2])
def test_native_precision_settings_act_as_getattr_and_setattr(path):
    from quorlin.utils.attributes import recursive_getattr, recursive_setattr
    from quorlin.utils.inductor_utils import native_fp32_precision

    read, write = native_fp32_precision(path)
    before = recursive_getattr(torch, path)
    assert read() == before
    for precision in ("ieee", "tf32", before):
        write(precision)
        assert recursive_getattr(torch, path) == precision
        recursive_setattr(torch, path, before)
        assert read() == before


class TestValueBehindLegacySwitches:
    """PyTorch refuses to report the value behind a legacy TF32 switch while
    it disagrees with the fp32_precision settings; reading it must write
    nothing (other threads would see the writes)."""

    _SETTERS = ("_set_fp32_precision_setter", "_set_cublas_allow_tf32", "_set_cudnn_allow_tf32",
                "_set_float32_matmul_precision")

    def _read_without_writing(self, monkeypatch, read):
        def refuse(*args):
            raise AssertionError(f"wrote {args}")

        with monkeypatch.context() as m:
            for name in self._SETTERS:
                m.setattr(torch._C, name, refuse)
            return read()

    @pytest.mark.parametrize("name", ["highest", "high", "medium"])
    def test_float32_matmul_precision(self, monkeypatch, name):
        from quorlin.utils.inductor_utils import REFUSED, float32_matmul_precision_behind

        for cublas, onednn in itertools.product(("none", "ieee", "tf32"), ("none", "ieee", "tf32", "bf16")):
            torch.set_float32_matmul_precision(name)
            torch.backends.cuda.matmul.fp32_precision = cublas
            torch.backends.mkldnn.matmul.fp32_precision = onednn
            switch = _read("backends.cuda.matmul.allow_tf32")
            switch = REFUSED if switch == "<raises>" else switch
            for read in (float32_matmul_precision_behind, lambda: float32_matmul_precision_behind(switch)):
                assert self._read_without_writing(monkeypatch, read) == name, (cublas, onednn)

    @pytest.mark.parametrize("switch", [True, False])
    def test_cudnn_switch(self, monkeypatch, switch):
        from quorlin.utils.inductor_utils import CUDNN_TF32_SWITCH_PRECISIONS, REFUSED, cudnn_allow_tf32_behind

        cudnn = torch.backends.cudnn
        for conv, rnn in itertools.product(("none", "ieee", "tf32"), repeat=2):
            cudnn.allow_tf32 = switch
            cudnn.conv.fp32_precision, cudnn.rnn.fp32_precision = conv, rnn
            # Settings that disagree with each other hide the switch whatever it holds.
            expected = None if (conv == "tf32") != (rnn == "tf32") else switch
            read = _read("backends.cudnn.allow_tf32")
            read = REFUSED if read == "<raises>" else read
            for behind in (cudnn_allow_tf32_behind, lambda: cudnn_allow_tf32_behind(read)):
                assert self._read_without_writing(monkeypatch, behind) is expected, (conv, rnn)
        # What the switch's assignment writes into its settings, under a
        # cuDNN-wide setting too.
        for parent in ("none", "ieee", "tf32"):
            cudnn.fp32_precision = parent
            cudnn.allow_tf32 = switch
            state = torch_state()
            cudnn.conv.fp32_precision = cudnn.rnn.fp32_precision = "ieee"
            cudnn.conv.fp32_precision = cudnn.rnn.fp32_precision = CUDNN_TF32_SWITCH_PRECISIONS[switch]
            assert torch_state() == state, parent


class TestAlreadyHoldingFastPath:
    """A call whose settings already hold runs without an activation; what it
    reads must be the user's state, not that of an activation on its way out."""

    def test_call_overlapping_the_end_of_an_activation_keeps_its_settings(self, monkeypatch):
        before = torch_state()
        snap = snapshot(None, conv_benchmark=not before["backends.cudnn.benchmark"])
        removed, call_started, call_entered, settled = (threading.Event() for _ in range(4))
        real_settle, real_enter = overrides._settle, overrides._enter

        def settle(plan):
            # The other thread's activation has left the registry but not yet
            # put the user's settings back: the call looks at the settings now.
            removed.set()
            assert call_started.wait(5)
            call_entered.wait(5)
            real_settle(plan)
            settled.set()

        def enter(plan):
            call_entered.set()  # the call takes an activation of its own
            real_enter(plan)

        monkeypatch.setattr(overrides, "_settle", settle)
        monkeypatch.setattr(overrides, "_enter", enter)
        seen = []

        def body():
            call_entered.set()
            assert settled.wait(5)
            seen.append(torch.backends.cudnn.benchmark)

        def leaving():
            with override_torch_env(snap):
                pass

        def calling():
            assert removed.wait(5)
            call_started.set()
            with_override_torch_env(snap)(body)()

        _run_threads(leaving, calling)
        assert seen == [snap["conv_benchmark"]]
        assert torch_state() == before


class TestDynamoCompilesOnOtherThreads:
    """A TorchDynamo compile saves PyTorch's global state when it starts, puts
    the float32 matmul precision back when it ends and then checks that the
    rest did not change.  An activation on another thread must not change the
    flags in between."""

    @pytest.mark.parametrize(
        "overrides, during_compile",
        [
            # The compile starts while the activation is in force and would
            # write its TF32 value back after it ended (mixed legacy/new state).
            pytest.param({"matmul_allow_tf32": True}, "leaves", id="tf32-leaves"),
            pytest.param({"matmul_allow_tf32": True}, "enters", id="tf32-enters"),
            # A changed reduction switch fails the compile's own check.
            pytest.param({"matmul_allow_fp16_reduction": "flip"}, "enters", id="fp16-enters"),
            pytest.param({"matmul_allow_fp16_reduction": "flip"}, "leaves", id="fp16-leaves"),
        ],
    )
    def test_activation_changes_wait_for_a_compile_on_another_thread(self, overrides, during_compile):
        before = torch_state()
        values = {
            key: (not before[QUORLIN_TO_TORCH[key]]) if value == "flip" else value for key, value in overrides.items()
        }
        snap = snapshot(None, **values)
        in_force, compiling, changed, done = (threading.Event() for _ in range(4))
        seen = {}

        def backend(gm, example_inputs):
            compiling.set()
            # Before the fix the other thread's change happens here.
            seen["changed during compile"] = changed.wait(0.5)
            return gm.forward

        def activation():
            if during_compile == "leaves":
                with override_torch_env(snap):
                    in_force.set()
                    assert compiling.wait(5)
                changed.set()
            else:
                assert compiling.wait(5)
                with override_torch_env(snap):
                    changed.set()
                    assert done.wait(5)

        def compile_and_call():
            if during_compile == "leaves":
                assert in_force.wait(5)
            torch._dynamo.reset()
            compiled = torch.compile(lambda x: x + 1, backend=backend)
            try:
                compiled(torch.ones(2))
            finally:
                done.set()

        _run_threads(activation, compile_and_call)
        torch._dynamo.reset()
        assert seen == {"changed during compile": False}
        assert torch_state() == before

    @pytest.mark.parametrize("post_compiler", [{}, {"inductor.disable": True}], ids=["inductor", "none"])
    def test_threads_calling_functions_compiled_with_opposite_overrides(self, post_compiler):
        from torch._functorch import config as functorch_config
        from torch._inductor import config as inductor_config

        from quorlin.graph_compiler.graph_compiler import compile_fx
        from quorlin.utils.inductor_utils import fresh_inductor_cache

        before = torch_state()
        user = {key: before[path] for key, path in QUORLIN_TO_TORCH.items()}

        def backend(**flag_values):
            options = {**post_compiler, **{"overrides." + k: v for k, v in flag_values.items()}}
            return lambda gm, example_inputs: compile_fx(gm, example_inputs, options=options)

        def f(x):
            return (x @ x).relu()

        def g(x):
            return (x @ x).sigmoid()

        torch._dynamo.reset()
        compiled_f = torch.compile(f, backend=backend(
            matmul_allow_tf32=not user["matmul_allow_tf32"],
            matmul_allow_fp16_reduction=not user["matmul_allow_fp16_reduction"],
        ))
        compiled_g = torch.compile(g, backend=backend(
            matmul_allow_tf32=user["matmul_allow_tf32"],
            conv_allow_tf32=not user["conv_allow_tf32"],
            conv_benchmark=not user["conv_benchmark"],
        ))
        x = torch.randn(4, 4)

        def caller(compiled, eager):
            def run():
                for _ in range(300):
                    torch.testing.assert_close(compiled(x), eager(x))
            return run

        with (
            fresh_inductor_cache(),
            inductor_config.patch(fx_graph_cache=False),
            functorch_config.patch(enable_autograd_cache=False),
        ):
            try:
                _run_threads(*[caller(c, e) for c, e in [(compiled_f, f), (compiled_g, g)] * 3], timeout=300)
            finally:
                torch._dynamo.reset()
        # Every flag reads without error and is the user's.
        assert torch_state() == before
