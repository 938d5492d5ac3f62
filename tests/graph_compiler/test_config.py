import json
import os
import subprocess
import sys

import pytest

from quorlin.graph_compiler import config as fx_config


def test_defaults_cover_every_key_readers_use():
    keys = fx_config.to_dict()
    for key in (
        "disable_custom_passes", "dump_graph", "pre_dispatch", "ignore_warnings", "cudagraphs",
        "gemm_use_fast_accum",
        "overrides.conv_benchmark", "overrides.conv_allow_tf32", "overrides.matmul_allow_tf32",
        "overrides.matmul_allow_fp16_reduction", "overrides.matmul_allow_bf16_reduction",
        "inductor.disable", "inductor.options", "inductor.mode", "inductor.dynamic",
        "inductor.max_autotune_cublaslt_algos", "inductor.fp8_linear_use_triton_template",
        "jit.disable", "jit.check_trace", "jit.strict", "jit.freezing", "jit.disable_optimized_execution",
        "triton.enable_fast_math",
        "cuda.disable", "cuda.optimize_lowp_gemm", "cuda.optimize_scaled_gemm",
    ):
        assert key in keys
    # Overrides default to "leave PyTorch alone"; exactly one post-compiler is on.
    assert all(keys[k] is None for k in keys if k.startswith("overrides."))
    assert keys["inductor.disable"] is False and keys["jit.disable"] is True


def test_patch_sets_and_restores_nested_and_top_level_keys():
    before = fx_config.to_dict()
    with fx_config.patch({"inductor.mode": "max-autotune", "dump_graph": True}):
        assert fx_config.inductor.mode == "max-autotune"
        assert fx_config.dump_graph is True
        with fx_config.patch(dump_graph=False):
            assert fx_config.dump_graph is False
        assert fx_config.dump_graph is True
    assert fx_config.to_dict() == before


def test_patch_restores_on_error():
    before = fx_config.to_dict()
    with pytest.raises(ZeroDivisionError):
        with fx_config.patch({"jit.strict": True, "cuda.disable": True}):
            1 / 0
    assert fx_config.to_dict() == before


@pytest.mark.parametrize("key", ["no_such_key", "inductor.no_such_key", "nosection.mode", "inductor"])
def test_patch_rejects_unknown_keys_before_changing_anything(key):
    before = fx_config.to_dict()
    with pytest.raises(KeyError, match="Unknown quorlin config key"):
        with fx_config.patch({"dump_graph": True, key: 1}):
            pass
    assert fx_config.to_dict() == before


def test_section_rejects_unknown_attribute():
    with pytest.raises(AttributeError, match="has no key 'mdoe'"):
        fx_config.inductor.mdoe = "typo"


_ENV_CASES = [
    # (environment, (pre_dispatch, cudagraphs), warning expected)
    ({}, (True, False), None),
    ({"QUORLIN_FX_PRE_DISPATCH": "0", "QUORLIN_FX_CUDAGRAPHS": "1"}, (False, True), None),
    ({"QUORLIN_FX_PRE_DISPATCH": "1", "QUORLIN_FX_CUDAGRAPHS": "0"}, (True, False), None),
    ({"QUORLIN_FX_CUDAGRAPHS": "yes"}, (True, False), "QUORLIN_FX_CUDAGRAPHS='yes'"),
]

# The switches are read when the module is imported: one fresh interpreter
# imports it once per environment (by reloading it), which keeps the test to
# a single interpreter start.
_READ_SWITCHES = """
import importlib, json, logging, os, sys
messages = []
class Collect(logging.Handler):
    def emit(self, record):
        messages.append(record.getMessage())
logging.getLogger("quorlin").addHandler(Collect())
from quorlin.graph_compiler import config
results = []
for env in json.loads(sys.argv[1]):
    for name in ("QUORLIN_FX_PRE_DISPATCH", "QUORLIN_FX_CUDAGRAPHS"):
        os.environ.pop(name, None)
    os.environ.update(env)
    messages.clear()
    importlib.reload(config)
    results.append([config.pre_dispatch, config.cudagraphs, list(messages)])
print(json.dumps(results))
"""


def test_environment_switches():
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORLIN_FX_")}
    cases = json.dumps([case_env for case_env, _, _ in _ENV_CASES])
    out = subprocess.run([sys.executable, "-c", _READ_SWITCHES, cases], env=env, capture_output=True, text=True, check=True)
    for (case_env, expected, warning), (pre_dispatch, cudagraphs, logged) in zip(_ENV_CASES, json.loads(out.stdout)):
        assert (pre_dispatch, cudagraphs) == expected, case_env
        if warning is None:
            assert logged == [], case_env
        else:
            assert len(logged) == 1 and warning in logged[0], case_env
