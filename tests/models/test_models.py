"""The real-model checks of ``checks.py``, one process per model.

A model runs in a process of its own so that a crash in one (a fault in
generated C++ code, the recompile limit, Dynamo state left behind) cannot
take the others, or the rest of the test session, down; the models run side
by side when the machine has the cores, each on two intra-op threads, the
longest first.  A model passes when its whole run does: a failing check, or
an expected failure that now passes, fails it, and its report shows which.
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

import pytest

from tests.models import zoo

HERE = pathlib.Path(__file__).parent
ROOT = HERE.parents[1]
# The longest runs start first, so that the last to finish is a short one.
FAMILY_ORDER = ("diffusers", "vision", "text", "plain")
MODELS = sorted(zoo.MODELS, key=lambda name: FAMILY_ORDER.index(zoo.MODELS[name].family))
THREADS = 2
TIMEOUT = 3600


def _command(model):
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


@pytest.fixture(scope="module")
def model_runs(tmp_path_factory):
    """Starts every model's run, at most one per two usable cores at a time, and
    returns a function that waits for one model's (return code, output)."""
    slots = max(1, len(os.sched_getaffinity(0)) // THREADS)
    logs = tmp_path_factory.mktemp("models")
    env = dict(os.environ)
    env.update(
        HF_HUB_OFFLINE="1",
        OMP_NUM_THREADS=str(THREADS),
        TORCHINDUCTOR_FX_GRAPH_CACHE="0",
        TORCHINDUCTOR_AUTOGRAD_CACHE="0",
    )
    pending, running, done = list(MODELS), {}, {}

    def start(model):
        log = open(logs / f"{model}.log", "w+")
        model_env = dict(env, TORCHINDUCTOR_CACHE_DIR=tempfile.mkdtemp(prefix=f"inductor-{model}-", dir=logs))
        proc = subprocess.Popen(
            _command(model), cwd=ROOT, env=model_env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL
        )
        running[model] = (proc, log, time.monotonic())

    def collect(model):
        proc, log, _ = running.pop(model)
        log.seek(0)
        done[model] = (proc.returncode, log.read())
        log.close()

    def wait(model):
        while model not in done:
            while pending and len(running) < slots:
                start(pending.pop(0))
            for name, (proc, _, started) in list(running.items()):
                if proc.poll() is None and time.monotonic() - started > TIMEOUT:
                    proc.kill()
                    proc.wait()
                if proc.poll() is not None:
                    collect(name)
            if model not in done:
                time.sleep(0.5)
        return done[model]

    yield wait
    for proc, log, _ in running.values():
        proc.kill()
        proc.wait()
        log.close()


@pytest.mark.parametrize("model", MODELS)
def test_model(model_runs, model):
    returncode, output = model_runs(model)
    # The closing lines name every failure, error and unexpected pass.
    assert returncode == 0, f"{model}: exit code {returncode}\n{output[-15000:]}"
