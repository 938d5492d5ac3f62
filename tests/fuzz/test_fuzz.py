"""The operator fuzzer in the test suite: every registered operator is
covered, a short seeded run finds no fault, and the harness itself catches
each kind of fault (on deliberately faulty operators)."""

import collections

import pytest
import torch

import quorlin  # noqa: F401  (registers the operators)
from tests.fuzz import runner
from tests.fuzz.operators import SPECS_BY_NAME, check_coverage, registered_operators
from tests.fuzz.oracle import judge

# A run of this many calls (100 per operator) takes about 15 s on 4 workers.
SHORT_RUN_CALLS = 2200
SHORT_RUN_SEED = 20


def test_every_registered_operator_has_a_fuzz_entry():
    assert len(registered_operators()) >= 22
    check_coverage()


def test_short_seeded_run_finds_no_fault():
    options = runner.Options(seed=SHORT_RUN_SEED, timeout=60.0, memory_limit_gb=runner.default_memory_limit_gb())
    report = runner.run(SHORT_RUN_CALLS, options, jobs=4)
    assert len(report.outcomes) == SHORT_RUN_CALLS
    assert not report.failures, runner.format_table(report) + "\n\n" + runner.format_failures(report)
    # The run reaches every operator and gets results out of each one, not
    # only argument errors.
    ok = collections.Counter(o.op for o in report.outcomes if o.kind == "ok")
    assert set(ok) == set(registered_operators())


def test_harness_catches_every_kind_of_fault():
    from tests.fuzz.selftest_ops import EXPECTED

    options = runner.Options(seed=1, timeout=3.0, specs="tests.fuzz.selftest_ops:SPECS")
    # One call of each faulty operator, in order, on one worker.
    report = runner.run(len(EXPECTED), options, jobs=1)
    judged = {o.op.split("::")[1]: o for o in report.outcomes}
    assert {name: judged[name].kind for name in EXPECTED} == EXPECTED
    assert judged["crash"].detail.startswith("reproduces alone; worker killed by SIGSEGV")
    # `fire` crashes only after `arm` (call 0) ran in the same process.
    assert judged["fire"].detail.startswith("reproduces only after call 0")
    assert "quorlin_fuzz_selftest::hang" in runner.format_table(report)
    assert "reproduce: python -m tests.fuzz --seed 1 --index 4 --specs tests.fuzz.selftest_ops:SPECS" in (
        runner.format_failures(report))


@pytest.mark.parametrize(
    "op, args",
    [
        # An empty inner dimension: the product of zeros plus the bias (the
        # reshape to [-1, 0] used to fail, eagerly and on meta tensors).
        ("quorlin_inductor::scaled_matmul",
         dict(input=torch.zeros(2, 3, 0, dtype=torch.float8_e4m3fn), weight=torch.zeros(16, 0, dtype=torch.float8_e4m3fn),
              bias=torch.ones(16, dtype=torch.bfloat16), out_dtype=torch.float32, scale_a=None, scale_b=None,
              scale_result=None, use_fast_accum=False)),
        ("quorlin_inductor::scaled_matmul_add_activation",
         dict(input=torch.zeros(4, 0, dtype=torch.float8_e4m3fn), weight=torch.zeros(16, 0, dtype=torch.float8_e4m3fn),
              bias=None, other=torch.full((4, 16), -1.0), activation="relu", out_dtype=torch.float32, scale_a=None,
              scale_b=None, scale_result=None, use_fast_accum=False)),
    ],
)
def test_regression_calls(op, args):
    outcome = judge(SPECS_BY_NAME[op], args)
    assert outcome.kind == "ok", outcome
