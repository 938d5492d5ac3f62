"""Runs fuzz calls in worker processes and attributes every crash or hang to
one call.

Each worker (worker.py) runs one call at a time, so the call in flight when
a worker dies or stops answering is the one that killed it.  A crash is then
replayed alone in a fresh worker; when it does not reproduce alone, the
calls the dead worker ran before it are bisected for the shortest run of
preceding calls that still ends in the crash, which the report names.
"""

import collections
import dataclasses
import json
import re
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import time

from tests.fuzz.oracle import FAILURES, PASSES, Outcome

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_SPECS = "tests.fuzz.operators:SPECS"
# Calls a worker runs before it is replaced, which bounds how much state
# (and how long a history to bisect) one process accumulates.
CALLS_PER_WORKER = 400
STARTUP_TIMEOUT = 120.0


@dataclasses.dataclass
class Options:
    seed: int = 0
    timeout: float = 30.0
    specs: str = DEFAULT_SPECS
    ops: str = ""
    memory_limit_gb: float = 0.0


def default_memory_limit_gb():
    """An address-space limit for workers on machines without CUDA."""
    try:
        import torch

        if torch.cuda.is_available():
            return 0.0
    except ImportError:
        pass
    return 8.0


class WorkerDied(Exception):
    def __init__(self, how, stderr_tail):
        super().__init__(how)
        self.how = how
        self.stderr_tail = stderr_tail


class Worker:
    """One worker process, with the indices it ran since it started."""

    def __init__(self, options):
        self.options = options
        self.stderr = tempfile.TemporaryFile()
        command = [sys.executable, "-m", "tests.fuzz.worker", "--seed", str(options.seed), "--specs", options.specs,
                   "--ops", options.ops, "--memory-limit-gb", str(options.memory_limit_gb)]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [REPO_ROOT, os.environ.get("PYTHONPATH")])))
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     cwd=REPO_ROOT, env=env, text=True, bufsize=1)
        self.history = []
        self.in_flight = None
        self.phase = None  # the step of the call in flight (worker.py)
        self.unread = b""  # output after the last complete line
        self.sent_at = None
        self.ready = False
        self.started_at = time.monotonic()

    def send(self, index):
        self.proc.stdin.write(f"{index}\n")
        self.proc.stdin.flush()
        self.in_flight = index
        self.phase = None
        self.sent_at = time.monotonic()

    def during(self):
        return f" during the {self.phase}" if self.phase else ""

    def read_lines(self):
        """The complete lines the worker has written since the last call
        (read from the pipe itself: a buffered reader could hold lines back
        from the selector), or raises WorkerDied when the process ended."""
        data = os.read(self.proc.stdout.fileno(), 1 << 16)
        if not data:
            self.proc.wait()
            raise WorkerDied(self.death_reason(), self.stderr_tail())
        *lines, self.unread = (self.unread + data).split(b"\n")
        return [line.decode() for line in lines]

    def death_reason(self):
        code = self.proc.returncode
        if code is not None and code < 0:
            return f"killed by {signal.Signals(-code).name}"
        return f"exited with status {code}"

    def stderr_tail(self, limit=1200):
        self.stderr.seek(0)
        text = self.stderr.read().decode(errors="replace")
        lines = [line for line in text.splitlines()
                 if "Warning" not in line and not line.startswith("Extension modules:")]
        return "\n".join(lines)[-limit:]

    def overdue(self, now):
        if not self.ready:
            return now - self.started_at > STARTUP_TIMEOUT
        return self.in_flight is not None and now - self.sent_at > self.options.timeout

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()
        self.stderr.close()


def _lost_call(index, options, kind, detail):
    """The outcome of a call whose worker died or hung, the call drawn again
    here to name it."""
    from tests.fuzz.oracle import available_devices, describe, draw_call
    from tests.fuzz.worker import load_specs

    spec, args = draw_call(options.seed, index, available_devices(), load_specs(options.specs, options.ops))
    return Outcome(index, spec.qualname, kind, detail, describe(spec, args))


def run_indices(indices, options, jobs=1):
    """Runs the calls `indices` on up to `jobs` workers.  Returns the
    outcomes, and for each crash the history of the worker it killed."""
    pending = collections.deque(indices)
    outcomes, crash_histories = {}, {}
    workers = []
    selector = selectors.DefaultSelector()

    def start():
        worker = Worker(options)
        workers.append(worker)
        selector.register(worker.proc.stdout, selectors.EVENT_READ, worker)

    def retire(worker, kill=False):
        selector.unregister(worker.proc.stdout)
        workers.remove(worker)
        worker.kill() if kill else None
        worker.close()

    def feed(worker):
        if pending and len(worker.history) < CALLS_PER_WORKER:
            worker.send(pending.popleft())
        else:
            worker.in_flight = None
            retire(worker)
            if pending and len(workers) < jobs:
                start()

    for _ in range(min(jobs, len(pending))):
        start()
    try:
        while workers:
            for key, _ in selector.select(timeout=0.5):
                worker = key.data
                try:
                    lines = worker.read_lines()
                except WorkerDied as died:
                    index = worker.in_flight
                    if index is not None:
                        outcomes[index] = _lost_call(index, options, "signal",
                                                     f"worker {died.how}{worker.during()}\n{died.stderr_tail}")
                        crash_histories[index] = list(worker.history)
                    elif not worker.ready:
                        raise RuntimeError(f"a fuzz worker failed to start ({died.how}):\n{died.stderr_tail}")
                    retire(worker)
                    if pending:
                        start()
                    continue
                for line in lines:
                    if line.startswith("phase "):
                        worker.phase = line[len("phase "):]
                    elif not worker.ready:
                        if line != "ready":
                            raise RuntimeError(f"unexpected line from a fuzz worker: {line!r}")
                        worker.ready = True
                        feed(worker)
                    else:
                        # The last line until the worker gets its next call.
                        outcome = Outcome(**json.loads(line))
                        outcomes[outcome.index] = outcome
                        worker.history.append(outcome.index)
                        feed(worker)
            now = time.monotonic()
            for worker in [w for w in workers if w.overdue(now)]:
                index = worker.in_flight
                if index is None:
                    raise RuntimeError(f"a fuzz worker did not start within {STARTUP_TIMEOUT} s:\n"
                                       + worker.stderr_tail())
                outcomes[index] = _lost_call(index, options, "hang",
                                             f"no result within {options.timeout:g} s{worker.during()}")
                retire(worker, kill=True)
                if pending:
                    start()
    finally:
        for worker in list(workers):
            retire(worker, kill=True)
        selector.close()
    return outcomes, crash_histories


def crashes_after(sequence, options):
    """True when running `sequence` in one fresh worker kills it on its last
    call."""
    outcomes, _ = run_indices(sequence, options, jobs=1)
    last = outcomes.get(sequence[-1])
    return last is not None and last.kind in ("signal", "hang")


def attribute_crash(index, history, options):
    """Replays a crash alone; when it needs predecessors, bisects the
    worker's history for the shortest suffix that still crashes.  Returns a
    note for the report."""
    if crashes_after([index], options):
        return "reproduces alone"
    if not history or not crashes_after(history + [index], options):
        return "does not reproduce (alone or after the same calls)"
    lo, hi = 0, len(history)  # history[lo:] + [index] crashes; history[hi:] does not
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if crashes_after(history[mid:] + [index], options):
            lo = mid
        else:
            hi = mid
    needed = history[lo:]
    return f"reproduces only after call {needed[0]} (+{len(needed) - 1} calls between)"


@dataclasses.dataclass
class Report:
    options: Options
    outcomes: list
    seconds: float

    @property
    def failures(self):
        return [o for o in self.outcomes if o.failed]


def run(calls, options, jobs=None, start=0, attribute=True):
    """Runs calls start .. start+calls-1 and returns the Report."""
    jobs = jobs or max(1, min(4, os.cpu_count() or 1))
    began = time.monotonic()
    outcomes, histories = run_indices(range(start, start + calls), options, jobs)
    if attribute:
        for index, history in sorted(histories.items()):
            outcome = outcomes[index]
            outcome.detail = attribute_crash(index, history, options) + "; " + outcome.detail
    return Report(options, [outcomes[i] for i in sorted(outcomes)], time.monotonic() - began)


# ---------------------------------------------------------------------------
# Reporting

SHORT = {"ok": "ok", "error": "error", "refused": "refused", "inherited": "aten", "signal": "SIGNAL",
         "hang": "HANG", "exception": "EXCEPT", "mutated": "MUTATE", "alias": "ALIAS", "history": "HISTORY", "wrong": "WRONG",
         "accepted": "ACCEPT", "meta": "META", "harness": "HARNESS"}


def format_table(report):
    """One row per operator: calls and outcome counts (failure kinds in
    capitals)."""
    counts = collections.defaultdict(collections.Counter)
    for o in report.outcomes:
        counts[o.op][o.kind] += 1
    kinds = list(PASSES) + [k for k in FAILURES if any(c[k] for c in counts.values())]
    name_width = max([len(op) for op in counts] + [8])
    header = f"{'operator':<{name_width}} {'calls':>6} " + " ".join(f"{SHORT[k]:>7}" for k in kinds)
    lines = [header, "-" * len(header)]
    for op in sorted(counts):
        c = counts[op]
        lines.append(f"{op:<{name_width}} {sum(c.values()):>6} " + " ".join(f"{c[k]:>7}" for k in kinds))
    total = collections.Counter(o.kind for o in report.outcomes)
    lines.append("-" * len(header))
    lines.append(f"{'total':<{name_width}} {len(report.outcomes):>6} " + " ".join(f"{total[k]:>7}" for k in kinds))
    return "\n".join(lines)


def repro_command(index, options):
    command = f"python -m tests.fuzz --seed {options.seed} --index {index}"
    if options.ops:
        command += f" --ops {options.ops}"
    if options.specs != DEFAULT_SPECS:
        command += f" --specs {options.specs}"
    return command


def format_failures(report, limit=50):
    lines = []
    for o in report.failures[:limit]:
        lines.append(f"[{o.kind}] call {o.index} {o.op}: {o.call}")
        lines.extend("    " + line for line in o.detail.strip().splitlines()[:12])
        lines.append(f"    reproduce: {repro_command(o.index, report.options)}")
    if len(report.failures) > limit:
        lines.append(f"... and {len(report.failures) - limit} more failures")
    return "\n".join(lines)


def format_refusals(report, per_op=6):
    """The commonest messages of calls an operator refused while the
    reference computed them, per operator (for review: a refusal passes,
    but it may hide a missing feature)."""

    messages = collections.defaultdict(collections.Counter)
    examples = {}
    for o in report.outcomes:
        if o.kind == "refused":
            key = re.sub(r"\d+", "N", o.detail)[:160]
            messages[o.op][key] += 1
            examples.setdefault((o.op, key), o.index)
    lines = []
    for op in sorted(messages):
        lines.append(op)
        for key, count in messages[op].most_common(per_op):
            lines.append(f"  {count:>5}  {key}  (e.g. call {examples[(op, key)]})")
    return "\n".join(lines)
