"""The real-model checks of ``checks.py``, one process per model.

The runs start in the background once the session has collected its tests
(``runs.py``); each model's test here waits for its run.  A model passes
when its whole run does: a failing check, or an expected failure that now
passes, fails it, and its report shows which.
"""

import os
import signal
import sys
import threading
import time

import pytest

from tests.models.runs import MODELS, RUNS, ModelRuns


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
