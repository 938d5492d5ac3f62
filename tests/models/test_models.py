"""The real-model checks of ``checks.py``, one process per model.

The runs start in the background once the session has collected its tests
(``runs.py``); each model's test here waits for its run.  A model passes
when its whole run does: a failing check, or an expected failure that now
passes, fails it, and its report shows which.
"""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from tests.models import zoo
from tests.models.runs import LONGEST_FIRST, MODELS, ROOT, RUNS, ModelRuns, longest_first


@pytest.fixture
def model_runs(request):
    """Waits for one model's (return code, output)."""
    return request.config.stash[RUNS].wait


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
    # Bytes that are no UTF-8, as a crash can leave in the output.
    "garbles": (
        "import os, sys; open(sys.argv[1], 'w').write(f'{os.getpid()}\\n');"
        "sys.stdout.buffer.write(b'\\xff\\xfe then text\\n')"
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


def _still_alive(pids, seconds=10):
    """Those of the processes in the file ``pids`` still running after a
    few seconds (a killed process may take a moment to end)."""
    deadline = time.monotonic() + seconds
    pids = [int(pid) for pid in pids.read_text().split()]
    while (alive := [pid for pid in pids if _alive(pid)]) and time.monotonic() < deadline:
        time.sleep(0.1)
    return alive


class _Waiter(threading.Thread):
    """``runs.wait(model)`` in the background; ``result()`` fails the test
    instead of hanging it when the wait does not end."""

    def __init__(self, runs, model):
        super().__init__(daemon=True)
        self.runs, self.model, self.outcome = runs, model, None
        self.start()

    def run(self):
        try:
            self.outcome = (True, self.runs.wait(self.model))
        except BaseException as error:
            self.outcome = (False, error)

    def result(self, seconds=60):
        self.join(seconds)
        assert self.outcome is not None, f"still waiting for {self.model!r} after {seconds} s"
        returned, value = self.outcome
        if not returned:
            raise value
        return value


@pytest.mark.parametrize(
    "case, returncode, says",
    [
        ("passes", 0, ["checked"]),
        ("crashes", -signal.SIGABRT, ["half-way"]),
        ("hangs", -signal.SIGKILL, ["compiling", "killed after 3 s"]),
        ("garbles", 0, ["\ufffd\ufffd then text"]),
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
        code, output = _Waiter(runs, "model").result()
        assert code == returncode, output
        for text in says:
            assert text in output
        assert _Waiter(runs, "neighbour").result() == (0, "fine\n")
        # Nothing the run started is left running.
        assert not _still_alive(pids)
    finally:
        runs.close()


def _until(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition()


def test_runs_go_on_in_the_background_and_take_one_more_slot_once_waited_for(tmp_path):
    # Each run says it started, then holds its slot until released.
    started, release = tmp_path / "started", tmp_path / "release"
    script = (
        "import os, sys, time\n"
        "open(sys.argv[1], 'a').write(sys.argv[3] + '\\n')\n"
        "while not os.path.exists(sys.argv[2]):\n"
        "    time.sleep(0.05)\n"
    )
    runs = ModelRuns(
        ["first", "second", "third"],
        lambda model: [sys.executable, "-c", script, str(started), str(release), model],
        tmp_path,
        dict(os.environ),
        slots=1,
        timeout=60,
    )

    def names():
        return started.read_text().split() if started.exists() else []

    try:
        runs.start()
        assert _until(lambda: names() == ["first"])
        time.sleep(1)
        assert names() == ["first"]
        waiter = threading.Thread(target=runs.wait, args=("third",))
        waiter.start()
        assert _until(lambda: names() == ["first", "second"])
        time.sleep(1)
        assert names() == ["first", "second"]
        release.touch()
        waiter.join(30)
        assert names() == ["first", "second", "third"]
        assert [runs.wait(model)[0] for model in ("first", "second", "third")] == [0, 0, 0]
    finally:
        runs.close()


def test_a_wait_refuses_an_unknown_model_and_finds_one_being_launched(tmp_path):
    launching, go = threading.Event(), threading.Event()

    def command(model):
        # The scheduler holds the model here: out of the pending ones, not
        # yet among the running.
        launching.set()
        assert go.wait(60)
        return [sys.executable, "-c", "print('checked')"]

    runs = ModelRuns(["model"], command, tmp_path, dict(os.environ), slots=1, timeout=60)
    try:
        runs.start()
        assert launching.wait(60)
        waiter = _Waiter(runs, "model")
        # A wait that took the model for unknown would end meanwhile.
        waiter.join(1)
        go.set()
        assert waiter.result() == (0, "checked\n")
        with pytest.raises(KeyError, match="'other' is not among the models"):
            _Waiter(runs, "other").result()
    finally:
        go.set()
        runs.close()


def test_a_failure_of_the_scheduling_reaches_the_waits_instead_of_hanging_them(tmp_path):
    commands = {
        "first": [sys.executable, "-c", "print('checked')"],
        "held": [sys.executable, "-c", "import time; time.sleep(600)"],
    }

    def command(model):
        if model == "broken":
            raise OSError("no such command")
        return commands[model]

    runs = ModelRuns(["first", "held", "broken"], command, tmp_path, dict(os.environ), slots=1, timeout=600)
    try:
        runs.start()
        assert _until(lambda: "first" in runs.done and "held" in runs.running)
        # The wait gives "broken" a slot, and is waiting when its launch fails.
        with pytest.raises(RuntimeError, match="failed before 'broken' ended") as raised:
            _Waiter(runs, "broken").result()
        assert str(raised.value.__cause__) == "no such command"
        with pytest.raises(RuntimeError, match="failed before 'held' ended"):
            _Waiter(runs, "held").result()
        assert _Waiter(runs, "first").result() == (0, "checked\n")
    finally:
        runs.close()


def test_close_ends_the_runs_and_wakes_their_waiters(tmp_path):
    pids = tmp_path / "pids"
    runs = ModelRuns(
        ["model"],
        lambda model: [sys.executable, "-c", _SCRIPTS["hangs"], str(pids)],
        tmp_path,
        dict(os.environ),
        slots=1,
        timeout=600,
    )
    try:
        waiter = _Waiter(runs, "model")
        # The run and its child are up.
        assert _until(lambda: pids.exists() and len(pids.read_text().split()) == 2)
    finally:
        runs.close()
    with pytest.raises(RuntimeError, match="closed before 'model' ended"):
        waiter.result()
    assert not runs._scheduler.is_alive()
    assert not _still_alive(pids)


def test_the_longest_runs_start_first_and_an_unmeasured_one_before_them_all():
    # A name of the list that is no model (renamed, misspelt) would leave
    # that model unmeasured.
    assert set(LONGEST_FIRST) <= set(zoo.MODELS)
    assert longest_first(["batchnorm_net", "new", "unet", "gpt2", "newer"]) == [
        "new",
        "newer",
        "unet",
        "gpt2",
        "batchnorm_net",
    ]


# An inner session over this suite whose model runs only say they ran (and
# fail for gpt2); it notes in the file $RUNS_NOTES the start of the runs
# and each run launched.
_SESSION = """
import os, sys
import pytest
from tests.models import runs

def note(line):
    with open(os.environ["RUNS_NOTES"], "a") as notes:
        notes.write(line + "\\n")

def command(model):
    note(model)
    return [sys.executable, "-c", f"print('checked {model}'); raise SystemExit({model!r} == 'gpt2')"]

def start(config, models, start=runs.start):
    note("start")
    start(config, models)

runs.command, runs.start = command, start
sys.exit(pytest.main(sys.argv[1:]))
"""


def _session(tmp_path, *args):
    """(return code, output, notes) of an inner session with ``args``; no log
    of the runs is left behind."""
    notes, temp = tmp_path / "notes", tmp_path / "temp"
    temp.mkdir()
    env = dict(os.environ, RUNS_NOTES=str(notes), TMPDIR=str(temp))
    done = subprocess.run(
        [sys.executable, "-c", _SESSION, "-p", "no:cacheprovider", *args],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert not list(temp.glob("quorlin-model-runs-*"))
    return done.returncode, done.stdout + done.stderr, notes.read_text().split() if notes.exists() else []


def test_a_session_collects_the_model_tests_last_and_starts_no_run_when_it_only_collects(tmp_path):
    returncode, output, notes = _session(tmp_path, "--collect-only", "-q", "tests/models/test_models.py")
    assert returncode == 0, output
    assert notes == []
    ids = [line for line in output.splitlines() if "::" in line]
    tests = [test_id.split("::")[1] for test_id in ids]
    models = [test for test in tests if test.startswith("test_model[")]
    # The other tests first, in the order of this file.
    others = list(dict.fromkeys(test.split("[")[0] for test in tests[: len(tests) - len(models)]))
    assert others == [name for name in globals() if name.startswith("test_") and name != "test_model"]
    assert models == [f"test_model[{model}]" for model in MODELS]


def test_a_session_runs_the_models_it_selected_and_reports_each(tmp_path):
    selected = ["bert", "gpt2", "unet"]
    returncode, output, notes = _session(
        tmp_path, "-q", "-rf", "tests/models/test_models.py::test_model", "-k", " or ".join(selected)
    )
    assert returncode == 1, output
    assert "1 failed, 2 passed" in output
    assert "gpt2: exit code 1" in output and "checked gpt2" in output
    assert notes == ["start"] + [model for model in MODELS if model in selected]
