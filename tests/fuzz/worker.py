"""A fuzz worker process: reads call indices from stdin, one per line, runs
each call (oracle.run_call) and writes its outcome to stdout as one JSON
line.  It prints "ready" once PyTorch and quorlin are loaded.  Standard error
carries the operators' warnings and, on a crash, the last words of the
process, whose tail the parent reports.

Before each step of a call (the ATen reference, the operator, their meta
twins) it prints "phase <step>", so that a call that kills the process (a
signal, an abort) or never returns is caught by the parent (runner.py) with
the index in flight and the step it died in.
"""

import argparse
import dataclasses
import faulthandler
import importlib
import json
import resource
import sys
import warnings


def load_specs(path, ops=""):
    """The specs of the list `module:attribute` whose operators `ops`
    selects (operators.select_specs)."""
    from tests.fuzz.operators import select_specs

    module, _, attribute = path.partition(":")
    return select_specs(getattr(importlib.import_module(module), attribute), ops)


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--specs", default="tests.fuzz.operators:SPECS")
    parser.add_argument("--ops", default="")
    parser.add_argument("--memory-limit-gb", type=float, default=0)
    args = parser.parse_args(argv)

    if args.memory_limit_gb:
        # A runaway allocation raises MemoryError instead of exhausting the
        # machine (address space: only without CUDA, which reserves a lot).
        limit = int(args.memory_limit_gb * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    warnings.simplefilter("ignore")
    # A fatal signal prints the Python stack to standard error (the tail of
    # which the parent reports).
    faulthandler.enable()
    from tests.fuzz.oracle import run_call, set_up_process

    set_up_process()
    specs = load_specs(args.specs, args.ops)
    out = sys.stdout

    def phase(name):
        out.write(f"phase {name}\n")
        out.flush()

    out.write("ready\n")
    out.flush()
    for line in sys.stdin:
        index = int(line)
        outcome = run_call(args.seed, index, specs=specs, phase=phase)
        out.write(json.dumps(dataclasses.asdict(outcome)) + "\n")
        out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
