"""The benchmark scripts stay importable: their runs need a GPU, their imports do not."""

import pathlib
import subprocess
import sys

BENCHMARKS = pathlib.Path(__file__).parents[1] / "benchmarks"


def test_benchmark_scripts_import():
    names = sorted(path.stem for path in BENCHMARKS.glob("*.py"))
    code = "import importlib, sys\nfor name in sys.argv[1:]:\n    importlib.import_module(name)\n"
    proc = subprocess.run(
        [sys.executable, "-c", code, *names], cwd=BENCHMARKS, capture_output=True, text=True, timeout=600
    )
    assert names and proc.returncode == 0, proc.stderr[-3000:]
