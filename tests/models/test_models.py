"""The real-model checks of ``checks.py``, one process per model family.

A family runs in a process of its own so that a crash in one (a fault in
generated C++ code, the recompile limit, Dynamo state left behind) cannot
take the others, or the rest of the test session, down; the families run
side by side when the machine has the cores, each on two intra-op threads.
A family passes when its whole run does: a failing check, or an expected
failure that now passes, fails it, and its report shows which.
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
FAMILIES = sorted({entry.family for entry in zoo.MODELS.values()})
THREADS = 2
TIMEOUT = 3600


def _command(family):
    return [
        sys.executable,
        "-m",
        "pytest",
        str(HERE / "checks.py"),
        f"--model-family={family}",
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
def family_runs(tmp_path_factory):
    """Starts every family's run, at most one per two usable cores at a time, and
    returns a function that waits for one family's (return code, output)."""
    slots = max(1, len(os.sched_getaffinity(0)) // THREADS)
    logs = tmp_path_factory.mktemp("model-families")
    env = dict(os.environ)
    env.update(
        HF_HUB_OFFLINE="1",
        OMP_NUM_THREADS=str(THREADS),
        TORCHINDUCTOR_FX_GRAPH_CACHE="0",
        TORCHINDUCTOR_AUTOGRAD_CACHE="0",
    )
    pending, running, done = list(FAMILIES), {}, {}

    def start(family):
        log = open(logs / f"{family}.log", "w+")
        family_env = dict(env, TORCHINDUCTOR_CACHE_DIR=tempfile.mkdtemp(prefix=f"inductor-{family}-", dir=logs))
        proc = subprocess.Popen(
            _command(family), cwd=ROOT, env=family_env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL
        )
        running[family] = (proc, log, time.monotonic())

    def collect(family):
        proc, log, _ = running.pop(family)
        log.seek(0)
        done[family] = (proc.returncode, log.read())
        log.close()

    def wait(family):
        while family not in done:
            while pending and len(running) < slots:
                start(pending.pop(0))
            for name, (proc, _, started) in list(running.items()):
                if proc.poll() is None and time.monotonic() - started > TIMEOUT:
                    proc.kill()
                    proc.wait()
                if proc.poll() is not None:
                    collect(name)
            if family not in done:
                time.sleep(0.5)
        return done[family]

    yield wait
    for proc, log, _ in running.values():
        proc.kill()
        proc.wait()
        log.close()


@pytest.mark.parametrize("family", FAMILIES)
def test_family(family_runs, family):
    returncode, output = family_runs(family)
    # The closing lines name every failure, error and unexpected pass.
    assert returncode == 0, f"{family} models: exit code {returncode}\n{output[-15000:]}"
