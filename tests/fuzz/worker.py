"""A fuzz worker process: reads call indices from stdin, one per line, runs
each call (oracle.run_call) and writes its outcome to stdout as one JSON
line.  It prints "ready" once PyTorch and quorlin are loaded.  Standard error
carries the operators' warnings and, on a crash, the last words of the
process, whose tail the parent reports.

A call that kills the process (a signal, an abort) or never returns is
caught by the parent (runner.py), which knows the index in flight.
"""

import argparse
import dataclasses
import importlib
import json
import resource
import sys
import warnings


def load_specs(path):
    """The spec list `module:attribute` (the operators' by default)."""
    module, _, attribute = path.partition(":")
    return getattr(importlib.import_module(module), attribute)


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
    import torch

    from tests.fuzz.oracle import run_call
    from tests.fuzz.operators import select_specs

    torch.set_num_threads(1)
    specs = select_specs(load_specs(args.specs), args.ops)
    out = sys.stdout
    out.write("ready\n")
    out.flush()
    for line in sys.stdin:
        index = int(line)
        outcome = run_call(args.seed, index, specs=specs)
        out.write(json.dumps(dataclasses.asdict(outcome)) + "\n")
        out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
