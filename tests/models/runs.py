"""The real-model checks of ``checks.py`` as background processes, one per
model, started as soon as the test session has collected its tests.

A model runs in a process of its own so that a crash in one (a fault in
generated C++ code, the recompile limit, Dynamo state left behind) cannot
take the others, or the rest of the test session, down.  Its run is mostly
one Python thread compiling, so it leaves much of its two cores idle: the
runs go on while the session runs its other tests, and their tests come
last (``tests/models/conftest.py``), where they only collect the results.
"""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from tests.models import zoo

HERE = pathlib.Path(__file__).parent
ROOT = HERE.parents[1]
# The longest runs (as measured on two cores) start first, so that the last
# to finish are short ones; a model not listed here starts before them all.
LONGEST_FIRST = (
    "unet",
    "t5",
    "mobilenet_v3_small",
    "autoencoder_kl",
    "resnet18",
    "gpt2",
    "llama",
    "convnext_tiny",
    "bert",
    "vit",
    "transformer_encoder",
    "conv_bn_net",
    "batchnorm_net",
)


def longest_first(models):
    """``models`` in the order their runs start."""
    return sorted(models, key=lambda name: LONGEST_FIRST.index(name) + 1 if name in LONGEST_FIRST else 0)


MODELS = longest_first(zoo.MODELS)
THREADS = 2
# The longest run (unet) takes some three and a half minutes alone on two
# cores here, and about twice that next to the rest of the session; a hung
# one is reported well before CI's own limit ends the whole run without a
# report.
TIMEOUT = 1200

RUNS = pytest.StashKey()


def model_of(item):
    """The model a collected test item waits for, or None."""
    if "model_runs" in getattr(item, "fixturenames", ()):
        return item.callspec.params["model"]
    return None


def command(model):
    return [
        sys.executable,
        "-m",
        "pytest",
        str(HERE / "checks.py"),
        f"--model={model}",
        "-q",
        "-rfEX",
        "--tb=short",
        # Tracebacks and messages only: the logs and output of a failing
        # compile run to megabytes.
        "--show-capture=no",
        "-p",
        "no:logging",
        "-p",
        "no:cacheprovider",
        "-W",
        "ignore::DeprecationWarning",
        "-W",
        "ignore::FutureWarning",
    ]


class ModelRuns:
    """Runs ``command(model)`` for each of ``models`` in a process of its own,
    in the given order and in the background from ``start()`` on, each with
    its output in ``logs/<model>.log``; ``wait(model)`` returns its (return
    code, output).

    At most ``slots`` run at a time, and ``slots + 1`` once a caller waits
    for one: the caller then has nothing else to do, and its core is free.
    A run still going after ``timeout`` seconds is killed with every process
    it started (TorchInductor's compile workers), and its output says so.
    Should the scheduling itself fail (the logs gone, say), every wait for a
    run not yet ended raises that failure.
    """

    def __init__(self, models, command, logs, env, slots, timeout):
        self.models = frozenset(models)
        self.pending, self.running, self.done = list(models), {}, {}
        self.command, self.logs, self.env, self.slots, self.timeout = command, logs, env, slots, timeout
        self.waiting_slots = slots + 1
        self._changed = threading.Condition()
        self._scheduler = None
        self._closed = False
        self._failure = None

    def start(self):
        """Starts the runs in the background (again a no-op)."""
        with self._changed:
            if self._scheduler is None and not self._closed:
                self._scheduler = threading.Thread(target=self._schedule, name="model-runs", daemon=True)
                self._scheduler.start()

    def _launch(self, model):
        # A crash can leave any bytes in the output; they read as U+FFFD.
        log = open(self.logs / f"{model}.log", "w+", encoding="utf-8", errors="replace")
        env = dict(self.env, TORCHINDUCTOR_CACHE_DIR=tempfile.mkdtemp(prefix=f"inductor-{model}-", dir=self.logs))
        proc = subprocess.Popen(
            self.command(model),
            cwd=ROOT,
            env=env,
            stdout=log,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            start_new_session=True,
        )
        self.running[model] = (proc, log, time.monotonic())

    @staticmethod
    def _kill(proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()

    def _collect(self, model, note=""):
        proc, log, _ = self.running.pop(model)
        log.seek(0)
        self.done[model] = (proc.returncode, log.read() + note)
        log.close()

    def _schedule(self):
        with self._changed:
            try:
                while not self._closed and (self.pending or self.running):
                    for name, (proc, _, started) in list(self.running.items()):
                        if proc.poll() is None and time.monotonic() - started > self.timeout:
                            self._kill(proc)
                            self._collect(name, f"\n{name}: killed after {self.timeout} s, still running\n")
                        elif proc.poll() is not None:
                            self._collect(name)
                    while self.pending and len(self.running) < self.slots:
                        self._launch(self.pending.pop(0))
                    self._changed.notify_all()
                    self._changed.wait(0.5)
            except BaseException as failure:
                # Its waiters raise it: they would otherwise wait forever.
                self._failure = failure
                self._changed.notify_all()

    def wait(self, model):
        # Not whether it is pending, running or done: a run being launched
        # or collected is for a moment in none of the three.
        if model not in self.models:
            raise KeyError(f"{model!r} is not among the models of this run")
        self.start()
        with self._changed:
            if self.slots < self.waiting_slots:
                self.slots = self.waiting_slots
                self._changed.notify_all()
            while model not in self.done:
                if self._closed:
                    raise RuntimeError(f"the model runs were closed before {model!r} ended")
                if self._failure is not None:
                    raise RuntimeError(f"the model runs failed before {model!r} ended") from self._failure
                self._changed.wait()
            return self.done[model]

    def close(self):
        with self._changed:
            self._closed = True
            for proc, log, _ in self.running.values():
                self._kill(proc)
                log.close()
            self.running.clear()
            self._changed.notify_all()
        if self._scheduler is not None:
            self._scheduler.join()


def start(config, models):
    """Starts the runs of ``models`` (in ``MODELS`` order) for this session,
    one per ``THREADS`` usable cores, and keeps them in ``config.stash``."""
    env = dict(os.environ)
    env.update(
        HF_HUB_OFFLINE="1",
        OMP_NUM_THREADS=str(THREADS),
        TORCHINDUCTOR_FX_GRAPH_CACHE="0",
        TORCHINDUCTOR_AUTOGRAD_CACHE="0",
    )
    runs = ModelRuns(
        [model for model in MODELS if model in models],
        command,
        pathlib.Path(tempfile.mkdtemp(prefix="quorlin-model-runs-")),
        env,
        slots=max(1, len(os.sched_getaffinity(0)) // THREADS),
        timeout=TIMEOUT,
    )
    config.stash[RUNS] = runs
    runs.start()


def finish(config):
    """Ends whatever is still running and removes the logs."""
    runs = config.stash.get(RUNS, None)
    if runs is not None:
        runs.close()
        shutil.rmtree(runs.logs, ignore_errors=True)
        del config.stash[RUNS]
