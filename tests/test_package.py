"""The installable package: native module entries, build record, logger."""

import logging
import os
import shutil
import subprocess
import sys
import textwrap

import pytest
import torch

import quorlin
from quorlin import _build_check

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_fresh_interpreter_imports_package_and_op_libraries():
    code = textwrap.dedent(
        """
        import torch, quorlin
        from torch._C import _dispatch_has_kernel_for_dispatch_key  # noqa: F401
        print(type(torch.ops.quorlin_cuda).__name__, type(torch.ops.quorlin_inductor).__name__)
        print('torch._inductor' in __import__('sys').modules)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    namespaces, inductor_loaded = out.stdout.split("\n")[:2]
    assert namespaces == "_OpNamespace _OpNamespace"
    # The package stays light: no TorchInductor at import.
    assert inductor_loaded == "False"


@pytest.mark.parametrize("name", ["_ext_cuda", "_ext_inductor"])
def test_extension_modules_are_empty(name):
    module = getattr(quorlin, name)
    assert module.__name__ == f"quorlin.{name}"
    public = {a for a in dir(module) if not a.startswith("__")}
    assert public == set()


def test_build_record_matches_running_torch():
    import json

    with open(_build_check.BUILD_INFO_PATH) as f:
        info = json.load(f)
    assert info["torch"] == torch.__version__
    assert info["cuda"] == torch.version.cuda
    assert info["python"] == "%d.%d" % sys.version_info[:2]
    # Compiled against the headers of the cuDNN that PyTorch loads.
    assert info["cudnn"] == torch.backends.cudnn.version()


@pytest.mark.parametrize(
    "built, expected",
    [
        ({"torch": "2.14.1+cu130", "cuda": "13.0"}, None),
        ({"torch": "2.13.0+cu130", "cuda": "13.0"}, "built for PyTorch 2.13.0+cu130 (you have 2.14.1+cu130)"),
        ({"torch": "2.14.1+cu130", "cuda": "12.8"}, "built for CUDA 12.8 (you have 13.0)"),
        ({"torch": "2.14.1+cu130", "cuda": "13.0", "cudnn": 91900}, "built for cuDNN 91900 (you have 92400)"),
    ],
)
def test_mismatch_message(built, expected):
    running = {"torch": "2.14.1+cu130", "cuda": "13.0", "cudnn": 92400}
    if expected is None:
        built = dict(built, cudnn=92400)
    message = _build_check.mismatch_message(built, running)
    if expected is None:
        assert message is None
    else:
        assert expected in message and "pip install --no-build-isolation -e ." in message


def test_missing_or_mismatched_build_record_raises_import_error(tmp_path, monkeypatch):
    with pytest.raises(ImportError, match="not built"):
        _build_check.check_build_info(str(tmp_path / "missing.json"))
    record = tmp_path / "info.json"
    record.write_text('{"torch": "0.0.1", "cuda": "13.0"}')
    with pytest.raises(ImportError, match=r"built for PyTorch 0\.0\.1 \(you have "):
        _build_check.check_build_info(str(record))


VERSION_TEST = r"""
#include <cstdio>
#include "common/python_version.h"
using quorlin::utils::isCompatiblePythonVersion;
int main() {
  struct { const char* running; const char* compiled; bool ok; } cases[] = {
    {"3.9.18 (main, Jan 1 2024)", "3.9", true},
    {"3.9", "3.9", true},
    {"3.10.2 (main)", "3.9", false},
    {"3.91", "3.9", false},
    {"3.8.10", "3.9", false},
    {"3.11.7 (main)", "3.11", true},
    {"3.1.0", "3.11", false},
    {"3.111", "3.11", false},
    {"", "3.11", false},
  };
  int failures = 0;
  for (auto& c : cases) {
    if (isCompatiblePythonVersion(c.running, c.compiled) != c.ok) {
      std::printf("FAIL %s vs %s\n", c.running, c.compiled);
      ++failures;
    }
  }
  return failures;
}
"""


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_python_version_check(tmp_path):
    source = tmp_path / "version_test.cpp"
    source.write_text(VERSION_TEST)
    binary = tmp_path / "version_test"
    subprocess.run(
        ["g++", "-std=c++17", "-I", os.path.join(ROOT, "native"), str(source), "-o", str(binary)], check=True
    )
    result = subprocess.run([str(binary)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
@pytest.mark.parametrize("compiled_for, loads", [("3.9", False), ("%d.%d" % sys.version_info[:2], True)])
def test_module_entry_refuses_other_interpreter(tmp_path, compiled_for, loads):
    import sysconfig

    import pybind11

    source = tmp_path / "entry.cpp"
    source.write_text('#include "common/module_entry.h"\nQUORLIN_DEFINE_EMPTY_MODULE(_probe)\n')
    target = tmp_path / ("_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(
        ["g++", "-std=c++17", "-shared", "-fPIC", f'-DQUORLIN_COMPILED_PYTHON_VERSION="{compiled_for}"',
         "-I", os.path.join(ROOT, "native"), "-I", sysconfig.get_paths()["include"], "-I", pybind11.get_include(),
         str(source), "-o", str(target)],
        check=True,
    )
    code = "import _probe; print(sorted(a for a in dir(_probe) if not a.startswith('__')))"
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    if loads:
        assert result.returncode == 0 and result.stdout.strip() == "[]", result.stderr
    else:
        assert (
            f"ImportError: Python version mismatch: module was compiled for Python 3.9, but the interpreter "
            f"version is incompatible: {sys.version}." in result.stderr
        )


def test_logger_propagates_and_accepts_any_message(caplog):
    from quorlin.utils.logging import logger

    assert logger.name == "quorlin" and logger.propagate
    with caplog.at_level(logging.DEBUG, logger="quorlin"):
        logger.debug("100% {not a format}")
        try:
            raise ValueError("boom")
        except ValueError:
            logger.exception("failed %s")
    assert [r.getMessage() for r in caplog.records] == ["100% {not a format}", "failed %s"]
    assert caplog.records[1].exc_info is not None
