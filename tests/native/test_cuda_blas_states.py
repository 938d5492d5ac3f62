"""Native readers of per-thread Python values and environment settings, and
the PyTorch flag shims, exercised for real through a test-only extension.

Per-thread values are stored with quorlin.utils.states (PyTorch's
thread-local Python object map), exactly as the scaled-matmul kernels do.
"""

import os
import threading

import pytest
import torch

from quorlin.utils import states

HERE = os.path.dirname(os.path.abspath(__file__))
NATIVE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "native")
KEY = "quorlin_test_tls_value"


@pytest.fixture(scope="module")
def ext():
    from torch.utils.cpp_extension import load

    return load(
        name="quorlin_test_states_reader",
        sources=[os.path.join(HERE, "test_cuda_blas_states_ext.cpp")],
        extra_include_paths=[NATIVE],
        extra_cflags=["-std=c++20", "-O0", "-g0"],
        verbose=False,
    )


@pytest.fixture
def tls_key():
    states.remove_obj_in_tls(KEY)
    yield KEY
    states.remove_obj_in_tls(KEY)


class _IntLike:
    def __index__(self):
        return 5


@pytest.mark.parametrize("release_gil", [False, True])
@pytest.mark.parametrize(
    "stored, default, accept_none, expected",
    [
        ("<absent>", 0, False, 0),
        (None, 0, False, 0),  # a stored None reads as the default
        (None, 0, True, None),  # ... unless None is acceptable
        (None, None, True, None),
        (3, 0, False, 3),
        (-7, 0, False, -7),
        (True, 0, False, 1),
        (2147483647, 0, False, 2147483647),
        (_IntLike(), 0, False, 5),
    ],
)
def test_tls_int_values(ext, tls_key, release_gil, stored, default, accept_none, expected):
    if stored != "<absent>":
        states.set_obj_in_tls(tls_key, stored)
    assert ext.tls_int(tls_key, default, accept_none, release_gil) == expected


@pytest.mark.parametrize(
    "stored, default, accept_none, message",
    [
        ("<absent>", None, False, f"TLS object {KEY} value is not set"),
        (None, None, False, f"TLS object {KEY} is None"),
        # pybind11's conversion refuses these
        (2147483648, 0, False, "Unable to cast"),
        (-2147483649, 0, False, "Unable to cast"),
        (1.5, 0, False, "Unable to cast"),
        ("3", 0, False, "Unable to cast"),
    ],
)
def test_tls_int_errors(ext, tls_key, stored, default, accept_none, message):
    if stored != "<absent>":
        states.set_obj_in_tls(tls_key, stored)
    with pytest.raises(RuntimeError, match=message):
        ext.tls_int(tls_key, default, accept_none)


@pytest.mark.parametrize(
    "stored, expected",
    [("<absent>", False), (None, False), (True, True), (False, False), (0, False), (2, True), (0.5, True)],
)
def test_tls_bool_values(ext, tls_key, stored, expected):
    if stored != "<absent>":
        states.set_obj_in_tls(tls_key, stored)
    assert ext.tls_bool(tls_key, False, False) is expected


@pytest.mark.parametrize("stored", ["yes", [1]])
def test_tls_bool_rejects_objects_without_truth_value(ext, tls_key, stored):
    states.set_obj_in_tls(tls_key, stored)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        ext.tls_bool(tls_key, False, False)


def test_tls_values_are_per_thread(ext, tls_key):
    states.set_obj_in_tls(tls_key, 4)
    seen = {}

    def worker():
        seen["before"] = ext.tls_int(tls_key, 0, False, True)
        states.set_obj_in_tls(tls_key, 9)
        seen["own"] = ext.tls_int(tls_key, 0, False, True)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert seen == {"before": 0, "own": 9}
    assert ext.tls_int(tls_key, 0, False) == 4


def test_tls_entry_with_empty_pointer(ext, tls_key):
    assert ext.tls_int_empty_entry(tls_key, 0) == 0
    with pytest.raises(RuntimeError, match=f"TLS object {KEY} value is not set"):
        ext.tls_int_empty_entry(tls_key, None)
    assert not torch._C._is_key_in_tls(tls_key)


@pytest.mark.parametrize(
    "stored, propagate_state, wait_ms, expected",
    [
        # Nothing stored on the reading thread: answered without the GIL,
        # although the caller holds it the whole time.
        ("<absent>", False, 10000, (True, 0)),
        (4, False, 10000, (True, 0)),  # the caller's value is not the thread's
        # A stored value needs the GIL: the read waits while the caller holds
        # it and completes once it is released (no deadlock).
        (4, True, 200, (False, 4)),
    ],
)
def test_tls_read_on_native_thread_takes_the_gil_only_for_a_stored_value(
    ext, tls_key, stored, propagate_state, wait_ms, expected
):
    if stored != "<absent>":
        states.set_obj_in_tls(tls_key, stored)
    assert ext.tls_int_on_native_thread(tls_key, 0, propagate_state, wait_ms) == expected


def test_removed_value_reads_as_default(ext, tls_key):
    states.set_obj_in_tls(tls_key, 3)
    states.remove_obj_in_tls(tls_key)
    assert ext.tls_int(tls_key, 0, False) == 0
    assert states.get_obj_in_tls(tls_key) is None
    states.remove_obj_in_tls(tls_key)  # removing twice is harmless


def test_remove_without_pytorch_removal_leaves_no_stale_value(ext, tls_key, monkeypatch):
    states.set_obj_in_tls(tls_key, 3)
    monkeypatch.delattr(torch._C, "_remove_obj_from_tls")
    states.remove_obj_in_tls(tls_key)
    assert ext.tls_int(tls_key, 0, False) == 0
    monkeypatch.undo()


ENV = "QUORLIN_TEST_STATES_FLAG"


@pytest.mark.parametrize(
    "value, default, expected",
    [
        (None, False, False),
        (None, True, True),
        (None, None, None),
        ("1", False, True),
        ("1", None, True),
        ("0", True, False),
        ("true", None, False),
        ("TRUE", None, False),
        ("", True, False),
        (" 1", None, False),
        ("1 ", None, False),
    ],
)
def test_env_bool(ext, monkeypatch, value, default, expected):
    if value is None:
        monkeypatch.delenv(ENV, raising=False)
    else:
        monkeypatch.setenv(ENV, value)
    assert ext.env_bool(ENV, default) is expected


def test_env_bool_reads_on_every_call(ext, monkeypatch):
    monkeypatch.setenv(ENV, "1")
    assert ext.env_bool(ENV, False) is True
    monkeypatch.setenv(ENV, "0")
    assert ext.env_bool(ENV, False) is False


@pytest.fixture
def restore_reduction_flags():
    fp16 = torch._C._get_cublas_allow_fp16_reduced_precision_reduction()
    bf16 = torch._C._get_cublas_allow_bf16_reduced_precision_reduction()
    yield
    torch._C._set_cublas_allow_fp16_reduced_precision_reduction(*fp16)
    torch._C._set_cublas_allow_bf16_reduced_precision_reduction(*bf16)


@pytest.mark.parametrize(
    "allow_reduced_precision, allow_splitk, expected",
    [(True, True, True), (False, True, False), (False, False, False)],
)
@pytest.mark.parametrize("which", ["fp16", "bf16"])
def test_reduction_flag_shims_map_by_meaning(
    ext, restore_reduction_flags, which, allow_reduced_precision, allow_splitk, expected
):
    setter = getattr(torch._C, f"_set_cublas_allow_{which}_reduced_precision_reduction")
    setter(allow_reduced_precision, allow_splitk)
    assert getattr(ext, f"allow_{which}_reduction")() is expected


@pytest.mark.parametrize("allow", [True, False])
def test_tf32_shim(ext, allow):
    before = torch._C._get_cublas_allow_tf32()
    try:
        torch._C._set_cublas_allow_tf32(allow)
        assert ext.allow_tf32_cublas() is allow
    finally:
        torch._C._set_cublas_allow_tf32(before)


def test_no_tf32_guard_shim(ext):
    assert ext.should_disable_tf32(False) is False
    assert ext.should_disable_tf32(True) is True


def test_cublas_determinism_alert_passes_when_not_deterministic(ext):
    ext.alert_cublas_config()
