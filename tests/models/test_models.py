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
import signal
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
# A model's run takes a few minutes here and about twice that on two cores;
# a hung one is reported well before CI's own limit ends the whole run
# without a report.
TIMEOUT = 1200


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


class ModelRuns:
    """Runs ``command(model)`` for each of ``models`` in a process of its own,
    at most ``slots`` at a time and in the given order, each with its output
    in ``logs/<model>.log``; ``wait(model)`` returns its (return code,
    output).

    A run still going after ``timeout`` seconds is killed with every process
    it started (TorchInductor's compile workers), and its output says so.
    """

    def __init__(self, models, command, logs, env, slots, timeout):
        self.pending, self.running, self.done = list(models), {}, {}
        self.command, self.logs, self.env, self.slots, self.timeout = command, logs, env, slots, timeout

    def _start(self, model):
        log = open(self.logs / f"{model}.log", "w+")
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

    def wait(self, model):
        if model not in self.done and model not in self.running and model not in self.pending:
            raise KeyError(f"{model!r} is not among the models of this run")
        while model not in self.done:
            while self.pending and len(self.running) < self.slots:
                self._start(self.pending.pop(0))
            for name, (proc, _, started) in list(self.running.items()):
                if proc.poll() is None and time.monotonic() - started > self.timeout:
                    self._kill(proc)
                    self._collect(name, f"\n{name}: killed after {self.timeout} s, still running\n")
                elif proc.poll() is not None:
                    self._collect(name)
            if model not in self.done:
                time.sleep(0.5)
        return self.done[model]

    def close(self):
        for proc, log, _ in self.running.values():
            self._kill(proc)
            log.close()
        self.running.clear()


@pytest.fixture(scope="module")
def model_runs(request, tmp_path_factory):
    """Starts the run of every model selected in this session, at most one per
    two usable cores at a time, and returns a function that waits for one
    model's (return code, output)."""
    selected = {
        item.callspec.params["model"]
        for item in request.session.items
        if item.originalname == "test_model" and hasattr(item, "callspec")
    }
    env = dict(os.environ)
    env.update(
        HF_HUB_OFFLINE="1",
        OMP_NUM_THREADS=str(THREADS),
        TORCHINDUCTOR_FX_GRAPH_CACHE="0",
        TORCHINDUCTOR_AUTOGRAD_CACHE="0",
    )
    runs = ModelRuns(
        [model for model in MODELS if model in selected],
        _command,
        tmp_path_factory.mktemp("models"),
        env,
        slots=max(1, len(os.sched_getaffinity(0)) // THREADS),
        timeout=TIMEOUT,
    )
    yield runs.wait
    runs.close()


@pytest.mark.parametrize("model", MODELS)
def test_model(model_runs, model):
    returncode, output = model_runs(model)
    # The closing lines name every failure, error and unexpected pass.
    assert returncode == 0, f"{model}: exit code {returncode}\n{output[-15000:]}"


# Each script writes its pid, and that of any child it starts, to the file
# named by its first argument.
_SCRIPTS = {
    "passes": "import os, sys; open(sys.argv[1], 'w').write(f'{os.getpid()}\\n'); print('checked')",
    "crashes": (
        "import os, sys; open(sys.argv[1], 'w').write(f'{os.getpid()}\\n');"
        "print('half-way', flush=True); os.abort()"
    ),
    # A hang, with a child (a compile worker, say) that would outlive it.
    "hangs": (
        "import os, subprocess, sys, time;"
        "child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)']);"
        "open(sys.argv[1], 'w').write(f'{os.getpid()}\\n{child.pid}\\n');"
        "print('compiling', flush=True); time.sleep(600)"
    ),
}


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent has not collected it yet.
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] != "Z"


@pytest.mark.parametrize(
    "case, returncode, says",
    [
        ("passes", 0, ["checked"]),
        ("crashes", -signal.SIGABRT, ["half-way"]),
        ("hangs", -signal.SIGKILL, ["compiling", "killed after 3 s"]),
    ],
)
def test_each_run_reports_its_own_end_and_output(tmp_path, case, returncode, says):
    pids = tmp_path / "pids"
    runs = ModelRuns(
        ["model", "neighbour"],
        lambda model: [sys.executable, "-c", _SCRIPTS[case] if model == "model" else "print('fine')", str(pids)],
        tmp_path,
        dict(os.environ),
        slots=2,
        timeout=3,
    )
    try:
        code, output = runs.wait("model")
        assert code == returncode, output
        for text in says:
            assert text in output
        assert runs.wait("neighbour") == (0, "fine\n")
        # Nothing the run started is left running (a killed process may take
        # a moment to end).
        deadline = time.monotonic() + 10
        pids = [int(pid) for pid in pids.read_text().split()]
        while (alive := [pid for pid in pids if _alive(pid)]) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not alive
    finally:
        runs.close()

