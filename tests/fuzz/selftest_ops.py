"""Faulty operators that prove the fuzz harness catches each kind of fault.

Each operator of the `quorlin_fuzz_selftest` namespace has one deliberate
fault; its spec's reference is the sound result.  `fire` crashes only after
`arm` ran in the same process, which exercises the bisection of crashes
that do not reproduce alone; `uninitialised` reads memory it did not write.
Two are sound and must pass: `sound`, and
`inplace`, whose schema declares that it writes its argument and returns
it; and two are sound while their reference is not: `bad_reference`, whose
reference crashes, and `uninitialised_reference`, whose reference reads
memory it did not write.
"""

import os
import signal
import time

import torch

from tests.fuzz.operators import OpSpec

NAMESPACE = "quorlin_fuzz_selftest"
_library = torch.library.Library(NAMESPACE, "DEF")
_armed = []


def _define(name, real, meta=None, schema="(Tensor x) -> Tensor"):
    _library.define(name + schema)
    _library.impl(name, real, "CPU")
    _library.impl(name, meta or (lambda x: torch.empty_like(x)), "Meta")


def _crash(x):
    os.kill(os.getpid(), signal.SIGSEGV)


def _hang(x):
    time.sleep(3600)


def _mutate(x):
    out = x.clone()
    x.add_(1)
    return out


def _refuse_empty(x):
    if x.numel() == 0:
        raise RuntimeError("no elements")
    return x.clone()


def _key_error(x):
    raise KeyError("a lookup that escaped")


def _arm(x):
    _armed.append(True)
    return x.clone()


def _fire(x):
    if _armed:
        _crash(x)
    return x.clone()


_define("sound", lambda x: x.clone())
_define("crash", _crash)
_define("hang", _hang)
_define("mutate", _mutate)
_define("alias", lambda x: x.view_as(x))
_define("wrong", lambda x: x + 1)
# Adds what an uninitialised buffer holds: its result depends on what freed
# memory held before the call.
_define("uninitialised", lambda x: x + torch.empty_like(x))
_define("refuse_empty", _refuse_empty)  # the meta kernel accepts what the real one refuses
_define("key_error", _key_error)
_define("arm", _arm)
_define("fire", _fire)
_define("inplace", lambda x: x.add_(1), lambda x: x, schema="(Tensor(a!) x) -> Tensor(a!)")
_define("bad_reference", lambda x: x.clone())
_define("uninitialised_reference", lambda x: x.clone())


def _builder(size):
    return lambda g: dict(x=g.tensor([size], torch.float32, device="cpu", layout=False, special=0.0))


# The kind each operator's call is judged as, in call order (`arm` runs
# right before `fire` in one worker).
EXPECTED = {
    "arm": "ok", "fire": "signal", "sound": "ok", "crash": "signal", "hang": "hang", "mutate": "mutated",
    "alias": "alias", "wrong": "wrong", "uninitialised": "history", "refuse_empty": "meta", "key_error": "exception", "inplace": "ok",
    "bad_reference": "signal", "uninitialised_reference": "harness",
}
REFERENCES = {"inplace": lambda x: x + 1, "bad_reference": _crash,
              "uninitialised_reference": lambda x: x + torch.empty_like(x)}
SPECS = [OpSpec(f"{NAMESPACE}::{name}", _builder(0 if name == "refuse_empty" else 3),
                REFERENCES.get(name, lambda x: x.clone()), mutate=False) for name in EXPECTED]
