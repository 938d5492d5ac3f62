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


def _import_models_benchmark(monkeypatch):
    """``benchmarks/models.py`` as a module, the environment and the module
    search path it changes at import put back afterwards."""
    import importlib.util
    import os

    for name in ("TORCHINDUCTOR_FX_GRAPH_CACHE", "TORCHINDUCTOR_AUTOGRAD_CACHE", "HF_HUB_OFFLINE"):
        monkeypatch.setenv(name, os.environ.get(name, ""))
        if not os.environ[name]:
            monkeypatch.delenv(name)
    monkeypatch.setattr(sys, "path", list(sys.path))
    spec = importlib.util.spec_from_file_location("benchmarks_models", BENCHMARKS / "models.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_models_benchmark_times_a_new_compile_of_each_variant(monkeypatch):
    import pytest
    import torch
    from torch._functorch import config as functorch_config
    from torch._inductor import config as inductor_config

    models = _import_models_benchmark(monkeypatch)
    entry = models.zoo.MODELS["batchnorm_net"]
    monkeypatch.setattr(inductor_config, "fx_graph_cache", False)
    monkeypatch.setattr(functorch_config, "enable_autograd_cache", False)
    variants = models.compiled_variants()

    def runner(name):
        return models.Runner(entry, lambda model: torch.compile(model, **variants[name]), False)

    torch._dynamo.reset()
    try:
        # Stock compiling after the control is not served the control's
        # compiled entry (nor the control stock's, the other way round).
        for name in ("stock_control", "stock"):
            assert models._first_step_seconds(name, runner(name)) > 0
        # A second stock compile is served the first one's: refused, not timed.
        with pytest.raises(RuntimeError, match="stock's first step compiled no new graph"):
            models._first_step_seconds("stock", runner("stock"))
    finally:
        torch._dynamo.reset()
