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


def _read_in_fresh_interpreter(env_updates):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORLIN_FX_")}
    env.update(env_updates)
    code = (
        "import logging; logging.basicConfig();"
        "from quorlin.graph_compiler import config as c; print(c.pre_dispatch, c.cudagraphs)"
    )
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return out.stdout.split(), out.stderr


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, ["True", "False"]),
        ({"QUORLIN_FX_PRE_DISPATCH": "0", "QUORLIN_FX_CUDAGRAPHS": "1"}, ["False", "True"]),
        ({"QUORLIN_FX_PRE_DISPATCH": "1", "QUORLIN_FX_CUDAGRAPHS": "0"}, ["True", "False"]),
    ],
)
def test_environment_switches(env, expected):
    assert _read_in_fresh_interpreter(env)[0] == expected


def test_bad_environment_switch_warns_and_keeps_default():
    values, stderr = _read_in_fresh_interpreter({"QUORLIN_FX_CUDAGRAPHS": "yes"})
    assert values == ["True", "False"]
    assert "QUORLIN_FX_CUDAGRAPHS='yes'" in stderr
