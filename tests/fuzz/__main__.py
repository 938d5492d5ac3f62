"""Command line of the operator fuzzer.

    python -m tests.fuzz --calls 20000 --seed 7          # a long run: a table per operator
    python -m tests.fuzz --seed 7 --index 1234          # one call, in this process, explained

A run is deterministic for a seed: call i is drawn from (seed, i) alone, so
`--index` replays any reported call.
"""

import argparse
import sys
import warnings

from tests.fuzz import runner


def _printable(value):
    """The value's repr, or its summary where PyTorch cannot print it
    (tensors of bit containers and sub-byte types)."""
    from tests.fuzz.oracle import describe_value

    try:
        return repr(value)
    except (RuntimeError, NotImplementedError):
        return describe_value(value)


def replay(options, index):
    """Runs one call in this process and prints it in full."""
    warnings.simplefilter("ignore")
    import quorlin  # noqa: F401
    from tests.fuzz.oracle import available_devices, draw_call, judge, set_up_process
    from tests.fuzz.worker import load_specs

    set_up_process()
    spec, args = draw_call(options.seed, index, available_devices(), load_specs(options.specs, options.ops))
    for name, value in args.items():
        print(f"{name} = {_printable(value)}"[:2000])
    outcome = judge(spec, args, index)
    print(f"\n[{outcome.kind}] {outcome.call}\n{outcome.detail}")
    return 1 if outcome.failed else 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m tests.fuzz", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=2000, help="number of calls (default 2000)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the run (default 0)")
    parser.add_argument("--start", type=int, default=0, help="index of the first call (default 0)")
    parser.add_argument("--jobs", type=int, default=None, help="worker processes (default: up to 4)")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds before a call counts as hung")
    parser.add_argument("--ops", default="", help="comma-separated substrings of the operators to fuzz")
    parser.add_argument("--specs", default=runner.DEFAULT_SPECS, help=argparse.SUPPRESS)
    parser.add_argument("--index", type=int, action="append", help="replay this call in-process and explain it")
    parser.add_argument("--show", type=int, default=50, help="failures to list (default 50)")
    parser.add_argument("--refusals", action="store_true",
                        help="also list the commonest errors of calls the reference computes")
    args = parser.parse_args(argv)

    options = runner.Options(seed=args.seed, timeout=args.timeout, specs=args.specs, ops=args.ops,
                             memory_limit_gb=runner.default_memory_limit_gb())
    if args.index:
        return max(replay(options, index) for index in args.index)
    report = runner.run(args.calls, options, jobs=args.jobs, start=args.start)
    print(f"seed {args.seed}, calls {args.start} to {args.start + args.calls - 1}, "
          f"{report.seconds:.1f} s\n")
    print(runner.format_table(report))
    if args.refusals:
        print("\nrefused calls (the reference computes them):\n")
        print(runner.format_refusals(report))
    if report.failures:
        print(f"\n{len(report.failures)} failing calls:\n")
        print(runner.format_failures(report, args.show))
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
