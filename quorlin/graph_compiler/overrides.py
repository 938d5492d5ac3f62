"""Scoped overrides of PyTorch's process-wide backend flags.

The compile driver snapshots the configured overrides once per compile
request (:func:`save_overrides`) and runs the compilation, and every later
call of the compiled callable, under them (:func:`with_override_torch_env`),
together with the environment variable ``QUORLIN_GEMM_USE_FAST_ACCUM`` that
carries ``gemm_use_fast_accum`` to the FP8 GEMM operators.

A snapshot entry of None leaves that flag alone (an identity test: False is
applied).  The flags and the variable are process-wide, so activations are
too: they are kept in one registry under a lock, and their overlap, on one
thread (a compiled callable called while a compilation runs) or on several
(serving code calling compiled models from many threads), follows one rule.
The first activation that changes a flag saves the user's state of that
flag, the most recent activation still in force decides the value while
any is, and the user's state comes back when the last activation that set
the flag ends.  So nested activations see their own values and, after the
inner one ends, the outer one's again; and however activations on different
threads interleave, the user's settings are back once all have ended.
While activations with different values overlap, the most recent one's
values hold for all of them.  Entering and leaving wait while TorchDynamo
compiles on another thread (see ``_enter``).
"""

import contextlib
import functools
import logging
import operator
import threading

import torch

from quorlin.utils import states
from quorlin.utils.attributes import recursive_getattr, recursive_setattr
from quorlin.utils.inductor_utils import (
    CUDNN_TF32_SWITCH_PRECISIONS,
    REFUSED,
    backend_flags_frozen_reader,
    cudnn_allow_tf32_behind,
    dynamo_compile_lock,
    float32_matmul_precision_behind,
    float32_matmul_precision_native,
    native_backend_flag,
    native_fp32_precision,
)
from quorlin.utils.logging import logger

from . import config as fx_config

# Override key -> attribute path below ``torch``.  The order is the order of
# a snapshot's keys, of applying and of restoring.
QUORLIN_TO_TORCH = {
    "conv_benchmark": "backends.cudnn.benchmark",
    "conv_allow_tf32": "backends.cudnn.allow_tf32",
    "matmul_allow_tf32": "backends.cuda.matmul.allow_tf32",
    "matmul_allow_fp16_reduction": "backends.cuda.matmul.allow_fp16_reduced_precision_reduction",
    "matmul_allow_bf16_reduction": "backends.cuda.matmul.allow_bf16_reduced_precision_reduction",
}

_FAST_ACCUM_ENV = "QUORLIN_GEMM_USE_FAST_ACCUM"

# The legacy TF32 switches and their own settings of PyTorch's precision API
# (``fp32_precision``), which assigning a switch overwrites ("none", inherit,
# becomes "tf32"/"ieee").  Each switch also keeps a value of its own behind
# those settings (cuBLAS's: the float32 matmul precision name, "highest",
# "high" or "medium"; cuDNN's: a bool), and once the precision API has been
# used, reading a switch can raise RuntimeError ("mix of the legacy and new
# APIs") while that value disagrees with the settings.  So for these rows an
# activation saves the value behind the switch and the settings, and puts
# back each that differs (see ``_Flag._restore_tf32``).  No other setting,
# such as oneDNN's, is written, not even for a moment: other threads'
# operators would run under a value nobody set (the one exception:
# ``_Flag._restore_medium``).
_TF32_PRECISION_PATHS = {
    "backends.cudnn.allow_tf32": (
        "backends.cudnn.conv.fp32_precision",
        "backends.cudnn.rnn.fp32_precision",
    ),
    "backends.cuda.matmul.allow_tf32": ("backends.cuda.matmul.fp32_precision",),
}

_MATMUL_TF32_PATH = "backends.cuda.matmul.allow_tf32"
# Setting the float32 matmul precision to "medium", the only way to it, also
# sets oneDNN's matmul setting to "bf16" (see ``_Flag._restore_medium``).
_ONEDNN_MATMUL_PATH = "backends.mkldnn.matmul.fp32_precision"


# Writing a bool to these switches also turns their split-K companion
# (``<path>_split_k``) back on: an activation saves both and puts both back
# (without PyTorch's native route, a False companion is written back with the
# flag as the pair (value, False)).
_REDUCTION_PATHS = (
    "backends.cuda.matmul.allow_fp16_reduced_precision_reduction",
    "backends.cuda.matmul.allow_bf16_reduced_precision_reduction",
)


def _log_read(name, value):
    if logger.isEnabledFor(logging.DEBUG):  # messages are built only when wanted
        if value is None:
            logger.debug("torch." + str(name) + " does not exist")
        else:
            logger.debug("torch." + str(name) + " is " + str(value))


def _log_write(name, value):
    if logger.isEnabledFor(logging.DEBUG):
        if value is None:
            logger.debug("Not setting torch." + str(name))
        else:
            logger.debug("Setting torch." + str(name) + " to " + str(value))


def get_torch_variable(name):
    """The value at the dotted path ``name`` below ``torch``, or None when it does not exist."""
    result = recursive_getattr(torch, name)
    _log_read(name, result)
    return result


def set_torch_variable(name, value=None):
    """Assigns ``value`` at the dotted path ``name`` below ``torch``; None writes nothing."""
    _log_write(name, value)
    if value is not None:
        recursive_setattr(torch, name, value)
    return None


def save_overrides():
    """A new override snapshot of the configuration as it reads now (active patches included)."""
    section = fx_config.overrides
    snapshot = {}
    for key in QUORLIN_TO_TORCH:
        snapshot[key] = getattr(section, key)
    snapshot["gemm_use_fast_accum"] = fx_config.gemm_use_fast_accum
    return snapshot


def _none():
    return None


class _Setting:
    """Read and write of one float32 precision setting that an activation of
    a TF32 switch saves and puts back."""

    __slots__ = ("path", "read", "write")

    def __init__(self, path):
        native = native_fp32_precision(path)
        self.path = path
        if native is not None:
            self.read, self.write = native
        else:
            self.read = functools.partial(recursive_getattr, torch, path)
            self.write = functools.partial(recursive_setattr, torch, path)


class _Flag:
    """How activations read, change and put back one flag below ``torch``.

    Made once per path, its owner object looked up once.  Reads and writes
    take the native route behind PyTorch's Python attribute machinery where
    there is one (:func:`native_backend_flag`): the machinery would cost
    every call of a compiled callable more than the change itself.

    * ``read()``: the value, None when the flag does not exist;
    * ``current()``: the value before a change, also None when PyTorch
      refuses to read a TF32 switch (see ``_TF32_PRECISION_PATHS``);
    * ``writer(value, frozen)``: a function of no arguments that assigns
      ``value`` as ``setattr`` does (with ``frozen``, PyTorch's own assignment,
      which refuses);
    * ``state_of``: None when the value is the flag's whole state, else a
      function of the current value and the value about to be assigned
      giving the flag's whole state;
    * ``restore(saved, frozen, debug)``: puts back what ``current()`` and
      ``state_of`` gave.
    """

    __slots__ = (
        "path",
        "owner",
        "name",
        "native",
        "read",
        "current",
        "state_of",
        "restore",
        "_precisions",
        "_behind",
        "_matmul_precision",
        "_onednn",
    )

    def __init__(self, path):
        parent, _, self.name = path.rpartition(".")
        self.owner = recursive_getattr(torch, parent) if parent else torch
        self.path = path
        self.native = native_backend_flag(self.owner, path) if self.owner is not None else None
        if self.native is not None:
            self.read = self.native.read
        elif self.owner is not None:
            self.read = functools.partial(getattr, self.owner, self.name, None)
        else:
            self.read = _none
        precision_paths = _TF32_PRECISION_PATHS.get(path)
        self._precisions = None if precision_paths is None else tuple(_Setting(p) for p in precision_paths)
        matmul = path == _MATMUL_TF32_PATH
        self._behind = None
        if self._precisions is not None:
            self._behind = float32_matmul_precision_behind if matmul else cudnn_allow_tf32_behind
        self._matmul_precision = float32_matmul_precision_native() if matmul else None
        self._onednn = _Setting(_ONEDNN_MATMUL_PATH) if matmul else None
        self.current = self.read
        self.state_of = None
        self.restore = self._restore_value
        if self._precisions is not None:
            self.current = self._current_tf32
            self.state_of = self._state_tf32
            self.restore = self._restore_tf32
        elif self.native is not None and self.native.save is not None:
            self.state_of = self._native_state
        elif path in _REDUCTION_PATHS:
            self.state_of = self._reduction_state

    def saved_value(self, saved):
        """The value ``current()`` gave when ``state_of`` made ``saved``."""
        if self.state_of is None or type(saved) is not tuple:
            return saved
        return saved[0]

    def writer(self, value, frozen=False):
        if value is True and self._matmul_precision is not None:
            return functools.partial(self._switch_matmul_tf32_on, self._assignment(True, frozen))
        return self._assignment(value, frozen)

    def _assignment(self, value, frozen):
        native = self.native
        if native is not None and not (frozen and native.unfrozen_only):
            write = native.writer_of(value)
            if write is not None:
                return write
        if self.owner is None:
            return functools.partial(recursive_setattr, torch, self.path, value)  # raises, naming what is missing
        return functools.partial(setattr, self.owner, self.name, value)

    def _switch_matmul_tf32_on(self, assign):
        """Turns the cuBLAS switch on as ``assign`` does, except that a float32
        matmul precision of "medium" stays: the assignment would make it
        "high", and only ``set_float32_matmul_precision``, which also writes
        oneDNN's setting, gives "medium" back.  With "medium" the switch reads
        as on once cuBLAS's own setting is "tf32"."""
        if float32_matmul_precision_behind() == "medium":
            self._precisions[0].write("tf32")
        else:
            assign()

    def _current_tf32(self):
        try:
            return self.read()
        except RuntimeError:
            logger.debug("torch." + self.path + " cannot be read after the fp32_precision API was used")
            return None

    def _state_tf32(self, value, target):
        # (value, value behind the switch, the switch's own precision
        # settings); the value behind is None when unreadable.  No
        # comprehension: this runs on every call.
        precisions = []
        for setting in self._precisions:
            precisions.append(setting.read())
        behind = self._behind(REFUSED if value is None else value)
        if behind is None and self._matmul_precision is None:
            behind = self._read_cudnn_behind(target)
        if behind is None:
            logger.debug("torch." + self.path + ": the value behind the fp32_precision settings cannot be read")
        return (value, behind, precisions)

    def _read_cudnn_behind(self, target):
        """cuDNN's switch while its conv and rnn settings disagree with each
        other, when PyTorch refuses to report it whatever it holds.

        No read answers without a write.  The settings take the values that
        assigning ``target`` is about to give them (a moment before the
        assignment, which follows at once), so that other threads see no
        value but the user's and the activation's, and the switch is read
        next to them.  None, with nothing written, for a value that is not a
        bool (PyTorch's assignment refuses it).
        """
        precision = CUDNN_TF32_SWITCH_PRECISIONS.get(target) if type(target) is bool else None
        if precision is None:
            return None
        for setting in self._precisions:
            setting.write(precision)
        return cudnn_allow_tf32_behind()

    def _native_state(self, value, target):
        return None if value is None else self.native.save()

    def _reduction_state(self, value, target):
        if value is not None and _flag(self.path + "_split_k").read() is False:
            return (value, False)
        return value

    def _restore_tf32(self, saved, frozen, debug):
        """Puts back the value behind the switch, then each of its settings,
        each only when it differs from what was saved.

        The value behind a switch is set only by assigning the switch, which
        also writes the switch's own settings: when the user's settings
        disagreed with it, they hold the assignment's values for a moment,
        until they are put back right after.  No other setting is written,
        apart from oneDNN's after "medium" (see ``_restore_medium``).
        """
        value, behind, precisions = saved
        if behind is None:  # unreadable: the legacy value, when it was read
            self._restore_value(value, frozen, debug)
        elif self._behind_differs(behind):
            if self._matmul_precision is None:
                self._restore_value(behind, frozen, debug)
            elif behind == "medium":
                self._restore_medium(debug)
            else:
                self._restore_value(behind != "highest", frozen, debug)
        for setting, precision in zip(self._precisions, precisions):
            if precision is not None and setting.read() != precision:
                if debug:
                    _log_write(setting.path, precision)
                setting.write(precision)

    def _behind_differs(self, behind):
        current = self._current_tf32()
        if current is not None and behind == "highest":
            return current  # the cuBLAS switch answered: on means another name
        return self._behind(REFUSED if current is None else current) != behind

    def _restore_medium(self, debug):
        """Sets the float32 matmul precision back to "medium".

        ``set_float32_matmul_precision`` is the only way to it, and it also
        sets oneDNN's matmul setting to "bf16", which "medium" normally goes
        with: a user who gave oneDNN another setting afterwards has it put
        back at once.  An activation that turns the switch on keeps
        "medium" (``_switch_matmul_tf32_on``); only one that turns it off
        changes it.
        """
        onednn = self._onednn.read()
        if debug:
            logger.debug("Setting torch.float32_matmul_precision to medium")
        self._matmul_precision[1]("medium")
        if self._onednn.read() != onednn:
            if debug:
                _log_write(self._onednn.path, onednn)
            self._onednn.write(onednn)

    def _restore_value(self, saved, frozen, debug):
        if debug:
            _log_write(self.path, saved)
        if saved is None:  # the flag did not exist, or its value could not be read
            return
        native = self.native
        if native is not None and not (frozen and native.unfrozen_only):
            native.restore(saved)
        else:
            self._assignment(saved, frozen)()


_FLAGS = {}
_flags_frozen = backend_flags_frozen_reader()


def _flag(path):
    flag = _FLAGS.get(path)
    if flag is None:
        flag = _FLAGS[path] = _Flag(path)
    return flag


# --- activations -----------------------------------------------------------

_SNAPSHOT_KEYS = (*QUORLIN_TO_TORCH, "gemm_use_fast_accum")
_read_snapshot = operator.itemgetter(*_SNAPSHOT_KEYS)


class _Plan:
    """What one snapshot applies: the flags it sets in table order, each as
    (path, flag, value, write, write while flags are frozen), and the
    variable's text.  ``values`` are the snapshot's six entries it was made
    from.  A plan is also the token of an activation in the registry:
    activations of one plan are interchangeable."""

    __slots__ = ("values", "flag_values", "steps", "readers", "env_text", "checks_frozen")

    def __init__(self, values):
        self.values = values
        steps = []
        for path, value in zip(QUORLIN_TO_TORCH.values(), values):
            if value is not None:
                flag = _flag(path)
                steps.append((path, flag, value, flag.writer(value), flag.writer(value, frozen=True)))
        self.steps = tuple(steps)
        self.flag_values = {path: value for path, _, value, _, _ in steps}
        self.readers = tuple((flag.read, value) for _, flag, value, _, _ in steps)
        self.checks_frozen = any(flag.native is not None and flag.native.unfrozen_only for _, flag, _, _, _ in steps)
        self.env_text = states.env_text(values[-1])


def _plan_of(overrides):
    """The plan of the snapshot ``overrides``.

    Every entry is read here, before anything changes: a snapshot missing a
    key raises ``KeyError``, one that cannot be subscripted ``TypeError``.
    """
    return _Plan(_read_snapshot(overrides))


_NOT_SAVED = object()
# Guards the registry below and every write of the flags and the variable.
_lock = threading.Lock()
# Plans of the activations in force, in order of entry.
_active = []
# Path -> the user's state of that flag, saved before the first write while
# any activation sets it.  A flag that already held an activation's value is
# neither written nor saved.
_saved_flags = {}
# The user's state of the variable, or _NOT_SAVED; saved the same way.
_saved_env = _NOT_SAVED
# Counts the activations that entered, so that a look at the settings taken
# without the lock can tell whether one came (and maybe went) meanwhile.
_entries = 0
# Activations whose changes may be in force: counted from the start of their
# entry to the end of their leaving, when their changes have been undone
# (``_active`` no longer lists one while it puts the settings back).
_in_force = 0


def _holds(plan):
    """Whether no activation is in force and everything ``plan`` sets already
    holds, so that a call under it needs no activation at all.

    Read without the lock: an answer of True stands only when no activation
    was in force at any moment of the reading, so what was read is the
    user's state.  One that enters afterwards restores that state when it
    ends, as it would with this call's activation in the registry.  (The
    count of entries is read first: an activation that enters after it, even
    one that has left again by the end, changes it.)
    """
    entries = _entries
    if _in_force:
        return False
    for read, value in plan.readers:
        try:
            if read() is not value:
                return False
        except RuntimeError:  # an unreadable TF32 switch: let an activation sort it out
            return False
    return states.get_env_var(_FAST_ACCUM_ENV) == plan.env_text and not _in_force and _entries == entries


def _apply(plan):
    global _saved_env
    frozen = plan.checks_frozen and _flags_frozen()
    debug = logger.isEnabledFor(logging.DEBUG)
    for path, flag, value, write, write_frozen in plan.steps:
        if path not in _saved_flags:
            current = flag.current()
            if debug:
                _log_read(path, current)
            if current is value:
                continue
            _saved_flags[path] = current if flag.state_of is None else flag.state_of(current, value)
        if debug:
            _log_write(path, value)
        if frozen:
            write_frozen()
        else:
            write()
    if _saved_env is _NOT_SAVED:
        current = states.get_env_var(_FAST_ACCUM_ENV)
        if current == plan.env_text:
            return
        _saved_env = current
    states.set_env_var(_FAST_ACCUM_ENV, plan.env_text)


def _settle(plan):
    """Puts the flags and the variable that ``plan`` set back to what the
    activations still in force ask for (the user's state where that gives
    it), or to the user's state when none does.  A failure does not stop the
    others; the first one is raised."""
    global _saved_env
    error = None
    frozen = plan.checks_frozen and _flags_frozen()
    debug = logger.isEnabledFor(logging.DEBUG)
    for path, flag, _, _, _ in plan.steps:
        try:
            for other in reversed(_active):
                value = other.flag_values.get(path)
                if value is not None:
                    saved = _saved_flags.get(path, _NOT_SAVED)
                    if saved is _NOT_SAVED:
                        pass
                    elif flag.saved_value(saved) is value:
                        # The user's state gives that value: an activation
                        # that finds it changes nothing (a float32 matmul
                        # precision of "medium", a split-K switch turned off).
                        flag.restore(saved, frozen, debug)
                    else:
                        if debug:
                            _log_write(path, value)
                        flag.writer(value, frozen)()
                    break
            else:
                saved = _saved_flags.pop(path, _NOT_SAVED)
                if saved is not _NOT_SAVED:
                    flag.restore(saved, frozen, debug)
        except Exception as e:
            error = error or e
    if _saved_env is not _NOT_SAVED:
        try:
            if _active:
                states.set_env_var(_FAST_ACCUM_ENV, _active[-1].env_text)
            else:
                saved, _saved_env = _saved_env, _NOT_SAVED
                states.set_env_var(_FAST_ACCUM_ENV, saved)
        except Exception as e:
            error = error or e
    if error is not None:
        raise error


# TorchDynamo's compile lock, looked up at the first activation.
_compile_lock = None


def _dynamo_compile_lock():
    global _compile_lock
    if _compile_lock is None:
        _compile_lock = dynamo_compile_lock()
    return _compile_lock


def _enter(plan):
    """Puts ``plan`` in force; all or nothing: a failure part-way puts back
    what this entry changed before it propagates.

    Entering and leaving hold TorchDynamo's compile lock (before ``_lock``,
    always in that order).  A Dynamo compile saves PyTorch's global state when
    it starts and writes part of it back when it ends (the float32 matmul
    precision), then checks that the rest (TF32 and reduced precision
    reduction switches among them) is unchanged.  A change of ours on
    another thread in between would be written over by a stale value after
    the activation that made it has ended, or fail that check; so changes
    wait until no other thread compiles.  The compiling thread itself holds
    the lock already and goes on (the lock is re-entrant).
    """
    global _entries, _in_force
    compile_lock = _compile_lock or _dynamo_compile_lock()
    compile_lock.acquire()  # not ``with``: this runs on every call, and is cheaper so
    _lock.acquire()
    try:
        _entries += 1
        _in_force += 1
        _active.append(plan)
        try:
            _apply(plan)
        except BaseException:
            _remove(plan)
            try:
                _settle(plan)
            except Exception:
                pass  # the entry's own error is the one to report
            finally:
                _in_force -= 1
            raise
    finally:
        _lock.release()
        compile_lock.release()


def _remove(plan):
    if _active and _active[-1] is plan:  # the usual case: the latest activation ends first
        del _active[-1]
        return
    for i in range(len(_active) - 2, -1, -1):
        if _active[i] is plan:
            del _active[i]
            return


def _leave(plan):
    global _in_force
    compile_lock = _compile_lock or _dynamo_compile_lock()
    compile_lock.acquire()
    _lock.acquire()
    try:
        _remove(plan)
        _settle(plan)
    finally:
        _in_force -= 1
        _lock.release()
        compile_lock.release()


@contextlib.contextmanager
def override_torch_env(overrides):
    """Applies the override snapshot ``overrides`` for the duration of the block.

    Flags are applied in table order, then the environment variable is set
    (unset for None); when the block ends, also by an exception, they go back
    in the same order to what the activations still in force ask for, or to
    the user's state when none is left (see the module's documentation).
    Entering is all-or-nothing: a snapshot that lacks a key or a flag that
    refuses its value leaves everything as it was.
    """
    plan = _plan_of(overrides)
    _enter(plan)
    try:
        yield
    finally:
        _leave(plan)


def with_override_torch_env(overrides):
    """Decorator factory: every call of the decorated callable runs under ``overrides``.

    The snapshot is held by reference, so a change its owner makes takes
    effect from the next call on.  The plan of what to apply is kept between
    calls while the snapshot reads the same, and a call that has nothing to
    change (every flag and the variable already as asked, no other
    activation in force) runs the callable directly.
    """

    def decorator(func):
        cached = None

        def wrapper(*args, **kwargs):
            nonlocal cached
            # ``plan`` stays this call's own: other threads may replace ``cached``.
            # (The snapshot is read here rather than through ``_plan_of``: this
            # runs on every call.)
            values = _read_snapshot(overrides)
            plan = cached
            if plan is None or values != plan.values:
                plan = cached = _Plan(values)
            if _holds(plan):
                return func(*args, **kwargs)
            _enter(plan)
            try:
                return func(*args, **kwargs)
            finally:
                _leave(plan)

        return functools.wraps(func)(wrapper)

    return decorator
