"""Fast math on the kernels TorchInductor itself writes.

TorchInductor's Triton code generator is pointed at CPU tensors
(``cpu_backend="triton"``) with the fast-math gates stubbed, so it writes the
same Triton text it would write for a GPU.  Each kernel it writes must import
the helpers, call them where the patched operations occur, and compile: to PTX
with Triton for sm_80 and sm_90a, then assembled by the CUDA toolkit's ptxas.
The fp32 fast instructions must appear in the PTX of fp32, fp16 and bf16
graphs (TorchInductor computes 16-bit values in fp32) and never in fp64 ones.

A future TorchInductor that moves the import header, renames an operation or
adds an override class shadowing a patched name breaks these tests, not a
user's model.
"""

import ast
import functools
import importlib.util
import os
import re
import shutil
import subprocess
from unittest import mock

import pytest
import torch
import torch.nn.functional as F

triton = pytest.importorskip("triton")
from triton.backends.compiler import GPUTarget  # noqa: E402

from quorlin.inductor.codegen import triton as qt  # noqa: E402

IMPORT_LINE = "import quorlin.inductor.runtime.triton_helpers as quorlin_triton_helpers"
# helper -> the fp32 instruction it emits
FAST_INSTRUCTION = {
    "maximum_ftz": "max.ftz.f32",
    "minimum_ftz": "min.ftz.f32",
    "tanh_approx": "tanh.approx.f32",
    "sqrt_approx_ftz": "sqrt.approx.ftz.f32",
    "rsqrt_approx_ftz": "rsqrt.approx.ftz.f32",
}
ARCHS = [(80, "sm_80"), (90, "sm_90a")]

# name, graph, input shape, helpers its kernels call with static and with
# dynamic shapes.  A reduction over a few elements runs in one piece through
# TorchInductor's own reduction helpers, which fast math leaves alone; with a
# symbolic size (or a wide one) it loops, and the loop accumulates with the
# patched minimum/maximum.
GRAPHS = [
    ("relu", torch.relu, (8, 33), {"maximum_ftz"}, {"maximum_ftz"}),
    ("clamp", lambda x: x.clamp(-0.5, 0.5), (8, 33), {"maximum_ftz", "minimum_ftz"}, {"maximum_ftz", "minimum_ftz"}),
    ("gelu_tanh", lambda x: F.gelu(x, approximate="tanh"), (8, 33), {"tanh_approx"}, {"tanh_approx"}),
    ("softmax", lambda x: torch.softmax(x, -1), (8, 64), set(), {"maximum_ftz"}),
    ("layer_norm", lambda x: F.layer_norm(x, x.shape[-1:]), (8, 64), {"rsqrt_approx_ftz"}, {"rsqrt_approx_ftz"}),
    ("group_norm", lambda x: F.group_norm(x.reshape(2, 4, -1), 2), (8, 64), {"rsqrt_approx_ftz"},
     {"rsqrt_approx_ftz"}),
    ("hardtanh", F.hardtanh, (8, 33), {"maximum_ftz", "minimum_ftz"}, {"maximum_ftz", "minimum_ftz"}),
    ("amax_amin", lambda x: x.amax(-1) + x.amin(-1), (8, 64), set(), {"maximum_ftz", "minimum_ftz"}),
    # the unbiased variance divides by max(n - 1, 0), n symbolic
    ("var_rsqrt", lambda x: torch.rsqrt(x.var(-1) + 1e-5), (8, 64), {"rsqrt_approx_ftz"},
     {"maximum_ftz", "rsqrt_approx_ftz"}),
    ("sqrt", lambda x: torch.sqrt(x.abs()), (8, 33), {"sqrt_approx_ftz"}, {"sqrt_approx_ftz"}),
    ("looped_reduction", lambda x: torch.relu(x).sum(-1), (2, 16384), {"maximum_ftz"}, {"maximum_ftz"}),
]
DTYPES = [torch.float32, torch.float16, torch.bfloat16, torch.float64]

_KERNEL = re.compile(r"async_compile\.triton\('(?P<name>\w+)', '''(?P<source>.*?)''', device_str='cpu'\)", re.S)


class _CodeWritten(Exception):
    """Stops a compile once TorchInductor has written its code: without a
    GPU (or a CPU back end of Triton) the kernels cannot be built or run."""


def _generated_kernels(fn, x, dynamic):
    """{kernel name: Triton source} that TorchInductor writes for ``fn(x)``
    under fast math, compiled for the CPU with its Triton back end."""
    from torch._inductor import config as inductor_config
    from torch._inductor.graph import GraphLowering

    written = []

    def write_code_and_stop(graph):
        wrapper_code, _ = graph.codegen()
        written.append(wrapper_code.value)
        raise _CodeWritten

    torch._dynamo.reset()
    with (
        mock.patch.object(GraphLowering, "compile_to_module", write_code_and_stop),
        # Kernel metadata asks Triton's active driver for a hash; there is
        # none without a GPU.
        mock.patch("torch.utils._triton.triton_hash_with_backend", lambda: "no-gpu"),
        inductor_config.patch(cpu_backend="triton", fx_graph_cache=False),
        qt.patch_fast_math_triton_overrides(),
    ):
        try:
            torch.compile(fn, backend="inductor", dynamic=dynamic)(x)
        except Exception:  # the stop above, as Dynamo wraps it
            if not written:
                raise
    torch._dynamo.reset()
    kernels = {m["name"]: m["source"] for m in _KERNEL.finditer(written[0])}
    assert kernels, "TorchInductor wrote no Triton kernel"
    return kernels


def _jit_function(name, source, tmp_path):
    """The kernel's ``triton.jit`` function, without TorchInductor's launch
    heuristics (which need a device), imported from a file as TorchInductor
    imports its kernels."""
    plain = re.sub(r"@triton_heuristics\.\w+\(.*?\)\n@triton\.jit", "@triton.jit", source, count=1, flags=re.S)
    path = tmp_path / f"{name}.py"
    path.write_text(plain)
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return getattr(module, name)


def _ptx(fn, source, arch):
    signature = ast.literal_eval(re.search(r"'signature': (\{.*?\})", source).group(1))
    constexprs = {arg: 16 for arg, kind in signature.items() if kind == "constexpr"}
    src = triton.compiler.ASTSource(fn=fn, signature=signature, constexprs=constexprs)
    return triton.compile(src, target=GPUTarget("cuda", arch, 32)).asm["ptx"]


def _has_instruction(ptx, instruction):
    # "sqrt.approx.ftz.f32" must not match inside "rsqrt.approx.ftz.f32"
    return re.search(r"(?<![\w.])" + re.escape(instruction) + r"\b", ptx) is not None


@functools.lru_cache(maxsize=None)
def _ptxas():
    found = os.path.join(os.environ.get("CUDA_HOME", "/usr/local/cuda"), "bin", "ptxas")
    return found if os.path.exists(found) else shutil.which("ptxas")


def _assemble(ptx, arch_name, tmp_path):
    path = tmp_path / f"kernel_{arch_name}.ptx"
    path.write_text(ptx)
    result = subprocess.run(
        [_ptxas(), f"-arch={arch_name}", str(path), "-o", str(tmp_path / f"kernel_{arch_name}.cubin")],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr


@pytest.mark.filterwarnings("ignore:Could not find an active CPU backend")
@pytest.mark.parametrize("dynamic", [False, True], ids=["static", "dynamic"])
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: str(d).removeprefix("torch."))
@pytest.mark.parametrize("name,fn,shape,static_helpers,dynamic_helpers", GRAPHS, ids=[g[0] for g in GRAPHS])
def test_generated_kernels_import_call_and_assemble_the_helpers(gates, tmp_path, name, fn, shape, static_helpers,
                                                               dynamic_helpers, dtype, dynamic):
    if _ptxas() is None:
        pytest.skip("needs the CUDA toolkit's ptxas")
    x = torch.randn(shape, generator=torch.Generator().manual_seed(0)).to(dtype)
    kernels = _generated_kernels(fn, x, dynamic)
    if name == "looped_reduction":
        assert any("for r0_offset in" in source for source in kernels.values())

    called, instructions = set(), set()
    for kernel_name, source in kernels.items():
        header = source[: source.index("@triton")]
        assert IMPORT_LINE in header.splitlines(), f"{kernel_name}: no helper import in its header"
        called |= set(re.findall(r"quorlin_triton_helpers\.(\w+)\(", source))
        fn_ = _jit_function(kernel_name, source, tmp_path)
        for arch, arch_name in ARCHS:
            ptx = _ptx(fn_, source, arch)
            _assemble(ptx, arch_name, tmp_path)
            instructions |= {instr for instr in FAST_INSTRUCTION.values() if _has_instruction(ptx, instr)}
    helpers = dynamic_helpers if dynamic else static_helpers
    assert called == helpers
    expected = {FAST_INSTRUCTION[h] for h in helpers} if dtype != torch.float64 else set()
    assert instructions == expected
