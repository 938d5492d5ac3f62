"""Fast-math Triton code generation: code strings, override patching, the
platform gates, and the import line in TorchInductor's kernel headers."""

import importlib.util
import logging
import types

import pytest
import torch

from quorlin.inductor import utils as inductor_utils_public
from quorlin.inductor.codegen import triton as qt
from quorlin.utils import inductor_utils

from torch._inductor import select_algorithm
from torch._inductor.codegen import triton as codegen_triton
from torch._inductor.codegen.triton import TritonKernel, TritonKernelOverrides, TritonOverrides

IMPORT_LINE = "\nimport quorlin.inductor.runtime.triton_helpers as quorlin_triton_helpers\n"
FAST_MATH_REPLACEMENTS = {
    "tanh": qt.tanh_approx,
    "minimum": qt.minimum_ftz,
    "maximum": qt.maximum_ftz,
    "sqrt": qt.sqrt_approx_ftz,
    "rsqrt": qt.rsqrt_approx_ftz,
}
FAST_MATH_NAMES = list(FAST_MATH_REPLACEMENTS)
WARN_CODEGEN = (
    "Fast math is enabled but codegen_triton.gen_common_triton_imports is not available, "
    "consider switching to PyTorch>=2.3.0 for better performance"
)
WARN_SELECT = (
    "Fast math is enabled but select_algorithm.gen_common_triton_imports is not available, "
    "consider switching to PyTorch>=2.3.0 for better performance"
)


def _class_attrs(cls, names):
    return {name: vars(cls).get(name) for name in names}


def _header():
    return TritonKernel.gen_common_triton_imports()


# -- code strings ------------------------------------------------------------------

CODE_STRINGS = [
    ("neg_ftz", ("x",)),
    ("abs_ftz", ("x",)),
    ("add_ftz", ("a", "b")),
    ("sub_ftz", ("a", "b")),
    ("mul_ftz", ("a", "b")),
    ("truediv_approx_ftz", ("a", "b")),
    ("minimum_ftz", ("a", "b")),
    ("maximum_ftz", ("a", "b")),
    ("tanh_approx", ("x",)),
    ("sqrt_approx_ftz", ("x",)),
    ("rsqrt_approx_ftz", ("x",)),
    ("sin_approx_ftz", ("x",)),
    ("cos_approx_ftz", ("x",)),
]


@pytest.mark.parametrize("name,params", CODE_STRINGS)
def test_code_string(name, params):
    attr = getattr(qt, name)
    assert isinstance(attr, staticmethod)
    operands = ["tmp0 + 1", "tl.where(m, a, b)"][: len(params)]
    expected = f"quorlin_triton_helpers.{name}(" + ", ".join(operands) + ")"
    assert attr.__func__(*operands) == expected
    # keywords follow the parameter order, not the call's order
    assert attr.__func__(**dict(reversed(list(zip(params, operands))))) == expected
    with pytest.raises(TypeError):
        attr.__func__(*operands, "extra")
    with pytest.raises(TypeError):
        attr.__func__(*operands[:-1], bogus="x")


def test_code_string_operands_render_like_fstring_fields():
    class Var:
        def __format__(self, spec):
            return "tmp7"

    class Broken:
        def __format__(self, spec):
            raise ValueError("cannot render")

    assert qt.maximum_ftz.__func__("a", 0.0) == "quorlin_triton_helpers.maximum_ftz(a, 0.0)"
    assert qt.tanh_approx.__func__(3) == "quorlin_triton_helpers.tanh_approx(3)"
    assert qt.add_ftz.__func__(Var(), "b") == "quorlin_triton_helpers.add_ftz(tmp7, b)"
    with pytest.raises(ValueError, match="cannot render"):
        qt.neg_ftz.__func__(Broken())


def test_code_string_installed_on_a_class_is_called_without_receiver():
    class Holder:
        tanh = qt.tanh_approx

    assert Holder.tanh is qt.tanh_approx.__func__
    assert Holder().tanh("x") == "quorlin_triton_helpers.tanh_approx(x)"


# -- patch_triton_overrides / patch_multiple_triton_overrides ------------------------


def test_patch_evaluates_str_in_module_namespace_and_restores():
    before = vars(TritonOverrides)["maximum"]
    with qt.patch_triton_overrides("maximum", "maximum_ftz") as value:
        assert value is None
        assert vars(TritonOverrides)["maximum"] is qt.maximum_ftz
        assert TritonOverrides.maximum("a", "b") == "quorlin_triton_helpers.maximum_ftz(a, b)"
    assert vars(TritonOverrides)["maximum"] is before
    # the expression sees both parameters
    with qt.patch_triton_overrides("sqrt", "globals()[method_name + '_approx_ftz'] if replacement else None"):
        assert TritonOverrides.sqrt("x") == "quorlin_triton_helpers.sqrt_approx_ftz(x)"


def test_patch_installs_objects_unchanged_and_creates_missing_attribute():
    marker = object()
    with qt.patch_triton_overrides("minimum", marker):
        assert vars(TritonOverrides)["minimum"] is marker
    assert not hasattr(TritonOverrides, "quorlin_no_such_op")
    with qt.patch_triton_overrides("quorlin_no_such_op", qt.abs_ftz):
        assert TritonOverrides.quorlin_no_such_op("x") == "quorlin_triton_helpers.abs_ftz(x)"
    assert not hasattr(TritonOverrides, "quorlin_no_such_op")


def test_patch_reaches_kernel_overrides_that_shadow_the_method():
    # TorchInductor copies sqrt onto TritonKernelOverrides (fp64 routing); a
    # patch of TritonOverrides alone would not reach generated kernels, and
    # the copy must not keep the replacement after the context.
    inductor_utils.prepare_triton_overrides_for_patching()
    shadow = vars(TritonKernelOverrides).get("sqrt")
    assert shadow is not None, "installed TorchInductor no longer shadows sqrt; revisit the test"
    with qt.patch_triton_overrides("sqrt", "sqrt_approx_ftz"):
        assert TritonKernelOverrides().sqrt("x") == "quorlin_triton_helpers.sqrt_approx_ftz(x)"
    assert vars(TritonKernelOverrides)["sqrt"] is shadow


def test_patch_restores_on_error_in_body():
    before = _class_attrs(TritonOverrides, ["tanh"])
    with pytest.raises(KeyError, match="boom"):
        with qt.patch_triton_overrides("tanh", "tanh_approx"):
            raise KeyError("boom")
    assert _class_attrs(TritonOverrides, ["tanh"]) == before


def test_patch_multiple_applies_in_order_and_sees_earlier_pairs():
    before = _class_attrs(TritonOverrides, ["sqrt", "rsqrt"])
    with qt.patch_multiple_triton_overrides({"sqrt": "sqrt_approx_ftz", "rsqrt": "TritonOverrides.sqrt"}):
        assert TritonOverrides.rsqrt is qt.sqrt_approx_ftz.__func__
    assert _class_attrs(TritonOverrides, ["sqrt", "rsqrt"]) == before
    with qt.patch_multiple_triton_overrides({}) as value:
        assert value is None


@pytest.mark.parametrize(
    "replacements,error",
    [
        ({"sqrt": "sqrt_approx_ftz", "exp": "no_such_name_anywhere"}, NameError),
        ({"sqrt": "sqrt_approx_ftz", "exp": "1 +"}, SyntaxError),
    ],
)
def test_patch_multiple_failure_unwinds_earlier_pairs(replacements, error):
    before = _class_attrs(TritonOverrides, ["sqrt", "exp"])
    with pytest.raises(error):
        with qt.patch_multiple_triton_overrides(replacements):
            pytest.fail("body must not run")
    assert _class_attrs(TritonOverrides, ["sqrt", "exp"]) == before


def test_nested_patches_restore_outer_state():
    with qt.patch_triton_overrides("tanh", "tanh_approx"):
        with qt.patch_triton_overrides("tanh", "neg_ftz"):
            assert TritonOverrides.tanh("x") == "quorlin_triton_helpers.neg_ftz(x)"
        assert TritonOverrides.tanh("x") == "quorlin_triton_helpers.tanh_approx(x)"


# -- patch_fast_math_triton_overrides: gates and table ---------------------------------


@pytest.mark.parametrize(
    "false_gate,expected_names,expected_calls",
    [
        (None, FAST_MATH_NAMES, ["lang", "nvidia", "capability", "cuda_version"]),
        ("lang", [], ["lang"]),
        ("nvidia", [], ["lang", "nvidia"]),
        ("capability", FAST_MATH_NAMES[1:], ["lang", "nvidia", "capability"]),
        ("cuda_version", FAST_MATH_NAMES[1:], ["lang", "nvidia", "capability", "cuda_version"]),
    ],
)
def test_fast_math_table_by_gate(gates, false_gate, expected_names, expected_calls):
    if false_gate:
        gates.values[false_gate] = False
    before = _class_attrs(TritonOverrides, FAST_MATH_NAMES)
    with qt.patch_fast_math_triton_overrides(enabled=True):
        inside = _class_attrs(TritonOverrides, FAST_MATH_NAMES)
        assert _header().startswith(IMPORT_LINE)
    assert [key for key, _ in gates.calls] == expected_calls
    expected_args = {
        "lang": ("inline_asm_elementwise",),
        "nvidia": (),
        "capability": ("ge", 7, 5),
        "cuda_version": ("ge", 11, 0),
    }
    assert all(args == expected_args[key] for key, args in gates.calls)
    replaced = {name: inside[name] for name in FAST_MATH_NAMES if inside[name] is not before[name]}
    assert replaced == {name: FAST_MATH_REPLACEMENTS[name] for name in expected_names}
    assert _class_attrs(TritonOverrides, FAST_MATH_NAMES) == before


def test_fast_math_replacements_generate_helper_calls_and_restore(gates):
    original = (TritonOverrides.tanh, TritonOverrides.minimum)
    with qt.patch_fast_math_triton_overrides():
        assert TritonOverrides.tanh("tmp0") == "quorlin_triton_helpers.tanh_approx(tmp0)"
        assert TritonOverrides.minimum("tmp0", "tmp1") == "quorlin_triton_helpers.minimum_ftz(tmp0, tmp1)"
        assert TritonKernelOverrides().sqrt("tmp2") == "quorlin_triton_helpers.sqrt_approx_ftz(tmp2)"
    assert (TritonOverrides.tanh, TritonOverrides.minimum) == original
    assert TritonOverrides.minimum("a", "b") == "tl.minimum(a, b, tl.PropagateNan.ALL)"


@pytest.mark.parametrize("enabled", [False, 0, None, ""])
def test_fast_math_disabled_changes_and_reads_nothing(gates, monkeypatch, caplog, enabled):
    def fail(*args):
        raise AssertionError("must not look for the import function when disabled")

    monkeypatch.setattr(inductor_utils, "find_triton_imports_owners", fail)
    header = _header()
    before = _class_attrs(TritonOverrides, FAST_MATH_NAMES)
    with caplog.at_level(logging.WARNING, logger="quorlin"):
        with qt.patch_fast_math_triton_overrides(enabled=enabled) as value:
            assert value is None
            assert _header() == header
            assert _class_attrs(TritonOverrides, FAST_MATH_NAMES) == before
    assert gates.calls == []
    assert caplog.records == []


# -- import line in the kernel headers --------------------------------------------------


def test_import_line_heads_both_headers_nested_and_is_removed(gates):
    header = _header()
    assert IMPORT_LINE not in header
    template_cls = select_algorithm.TritonTemplateKernel
    with qt.patch_fast_math_triton_overrides():
        assert _header() == IMPORT_LINE + header
        assert template_cls.gen_common_triton_imports() == IMPORT_LINE + header
        with qt.patch_fast_math_triton_overrides():
            assert _header() == IMPORT_LINE + IMPORT_LINE + header
        assert _header() == IMPORT_LINE + header
    assert _header() == header
    assert type(vars(TritonKernel)["gen_common_triton_imports"]) is classmethod


def test_fx_graph_cache_is_off_only_while_fast_math_is_active(gates):
    # The graph cache key does not cover the fast-math patches, so a cached
    # graph must never cross the boundary in either direction.
    from torch._inductor import config as inductor_config

    before = (inductor_config.fx_graph_cache, inductor_config.fx_graph_remote_cache)
    with qt.patch_fast_math_triton_overrides(enabled=False):
        assert (inductor_config.fx_graph_cache, inductor_config.fx_graph_remote_cache) == before
    with pytest.raises(RuntimeError):
        with qt.patch_fast_math_triton_overrides():
            assert inductor_config.fx_graph_cache is False
            assert inductor_config.fx_graph_remote_cache is False
            raise RuntimeError("compile failed")
    assert (inductor_config.fx_graph_cache, inductor_config.fx_graph_remote_cache) == before


def test_fast_math_error_in_body_restores_everything(gates):
    header = _header()
    imports_attr = vars(TritonKernel)["gen_common_triton_imports"]
    before = _class_attrs(TritonOverrides, FAST_MATH_NAMES)
    error = RuntimeError("compile failed")
    with pytest.raises(RuntimeError) as caught:
        with qt.patch_fast_math_triton_overrides():
            raise error
    assert caught.value is error
    assert vars(TritonKernel)["gen_common_triton_imports"] is imports_attr
    assert _class_attrs(TritonOverrides, FAST_MATH_NAMES) == before
    assert _header() == header


def test_fast_math_gate_error_propagates_with_nothing_patched(gates, monkeypatch):
    def broken(*args):
        raise RuntimeError("no device")

    monkeypatch.setattr(qt.checks, "cuda_capability_compare", broken)
    header = _header()
    with pytest.raises(RuntimeError, match="no device"):
        with qt.patch_fast_math_triton_overrides():
            pytest.fail("body must not run")
    assert _header() == header


def test_fast_math_header_and_code_strings_compile_to_ptx(gates, tmp_path):
    """The patched header imports the helpers under the name the code strings
    use, and every installed text compiles (to PTX, no GPU needed)."""
    triton = pytest.importorskip("triton")
    from triton.backends.compiler import GPUTarget

    with qt.patch_fast_math_triton_overrides():
        ops = TritonKernelOverrides()
        body = [
            f"tmp2 = {ops.tanh('tmp0')}",
            f"tmp3 = {ops.maximum('tmp2', 'tmp1')}",
            f"tmp4 = {ops.minimum('tmp3', 'tmp1')}",
            f"tmp5 = {ops.sqrt(ops.maximum('tmp4', 'tmp1'))}",
            f"tmp6 = {ops.rsqrt('tmp5 + 1.0')}",
        ]
        source = _header() + "\n".join(
            [
                "",
                "@triton.jit",
                "def kernel(x_ptr, y_ptr, out_ptr, n, BLOCK: tl.constexpr):",
                "    offs = tl.arange(0, BLOCK)",
                "    mask = offs < n",
                "    tmp0 = tl.load(x_ptr + offs, mask=mask)",
                "    tmp1 = tl.load(y_ptr + offs, mask=mask)",
                *("    " + line for line in body),
                "    tl.store(out_ptr + offs, tmp6, mask=mask)",
                "",
            ]
        )
    assert source.startswith(IMPORT_LINE)
    path = tmp_path / "generated_kernel.py"
    path.write_text(source)
    spec = importlib.util.spec_from_file_location("generated_kernel", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    signature = {"x_ptr": "*fp32", "y_ptr": "*fp32", "out_ptr": "*fp32", "n": "i32", "BLOCK": "constexpr"}
    src = triton.compiler.ASTSource(fn=module.kernel, signature=signature, constexprs={"BLOCK": 128})
    ptx = triton.compile(src, target=GPUTarget("cuda", 80, 32)).asm["ptx"]
    for instruction in ["tanh.approx.f32", "max.ftz.f32", "min.ftz.f32", "sqrt.approx.ftz.f32", "rsqrt.approx.ftz.f32"]:
        assert instruction in ptx


# -- where the import function lives ------------------------------------------------


def _imports_fn(tag):
    def gen_common_triton_imports():
        return f"import {tag}\n"

    return gen_common_triton_imports


def _fake_inductor(monkeypatch, codegen_attrs, select_attrs):
    codegen = types.ModuleType("fake_codegen_triton")
    select = types.ModuleType("fake_select_algorithm")
    for module, attrs in ((codegen, codegen_attrs), (select, select_attrs)):
        for name, value in attrs.items():
            setattr(module, name, value)
    monkeypatch.setattr(torch._inductor.codegen, "triton", codegen, raising=False)
    monkeypatch.setattr(torch._inductor, "select_algorithm", select, raising=False)
    return codegen, select


def test_module_level_import_functions_get_one_wrapper_over_codegen(gates, monkeypatch):
    codegen, select = _fake_inductor(
        monkeypatch,
        {"gen_common_triton_imports": _imports_fn("codegen")},
        {"gen_common_triton_imports": _imports_fn("select")},
    )
    originals = codegen.gen_common_triton_imports, select.gen_common_triton_imports
    with qt.patch_fast_math_triton_overrides():
        assert codegen.gen_common_triton_imports is select.gen_common_triton_imports
        assert select.gen_common_triton_imports() == IMPORT_LINE + "import codegen\n"
        with qt.patch_fast_math_triton_overrides():
            assert codegen.gen_common_triton_imports() == IMPORT_LINE * 2 + "import codegen\n"
    assert (codegen.gen_common_triton_imports, select.gen_common_triton_imports) == originals


def test_template_class_with_its_own_import_method_is_patched_separately(gates, monkeypatch):
    class Kernel:
        @classmethod
        def gen_common_triton_imports(cls):
            return f"import {cls.__name__}\n"

    class Template(Kernel):
        @classmethod
        def gen_common_triton_imports(cls):
            return "import template\n"

    class SubKernel(Kernel):
        pass

    _fake_inductor(monkeypatch, {"TritonKernel": Kernel}, {"TritonTemplateKernel": Template})
    with qt.patch_fast_math_triton_overrides():
        assert Kernel.gen_common_triton_imports() == IMPORT_LINE + "import Kernel\n"
        assert SubKernel().gen_common_triton_imports() == IMPORT_LINE + "import SubKernel\n"
        assert Template.gen_common_triton_imports() == IMPORT_LINE + "import template\n"
    assert Template.gen_common_triton_imports() == "import template\n"
    assert type(vars(Kernel)["gen_common_triton_imports"]) is classmethod


@pytest.mark.parametrize(
    "codegen_attrs,select_attrs,warning",
    [
        ({}, {"gen_common_triton_imports": _imports_fn("select")}, WARN_CODEGEN),
        ({"TritonKernel": object}, {}, WARN_CODEGEN),
        ({"gen_common_triton_imports": _imports_fn("codegen")}, {}, WARN_SELECT),
        ({"gen_common_triton_imports": None}, {"gen_common_triton_imports": _imports_fn("s")}, WARN_CODEGEN),
    ],
)
def test_missing_import_function_warns_once_and_changes_nothing(
    gates, monkeypatch, caplog, codegen_attrs, select_attrs, warning
):
    codegen, select = _fake_inductor(monkeypatch, codegen_attrs, select_attrs)
    before = _class_attrs(TritonOverrides, FAST_MATH_NAMES)
    with caplog.at_level(logging.WARNING, logger="quorlin"):
        with qt.patch_fast_math_triton_overrides():
            assert _class_attrs(TritonOverrides, FAST_MATH_NAMES) == before
            assert vars(codegen).get("gen_common_triton_imports") is codegen_attrs.get("gen_common_triton_imports")
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.WARNING, warning)]
    if warning == WARN_CODEGEN:
        assert gates.calls == []


def test_select_algorithm_is_not_examined_without_codegen_import_function(gates, monkeypatch, caplog):
    read = []

    class Recording(types.ModuleType):
        def __getattribute__(self, name):
            read.append(name)
            return super().__getattribute__(name)

    _fake_inductor(monkeypatch, {}, {})
    select = Recording("fake_select_algorithm")
    select.gen_common_triton_imports = _imports_fn("select")
    monkeypatch.setattr(torch._inductor, "select_algorithm", select)
    read.clear()
    with caplog.at_level(logging.WARNING, logger="quorlin"):
        with qt.patch_fast_math_triton_overrides():
            pass
    assert [r.getMessage() for r in caplog.records] == [WARN_CODEGEN]
    assert [name for name in read if "triton" in name.lower()] == []


def test_find_triton_imports_owners_in_installed_torch():
    codegen_owner, template_owner = inductor_utils.find_triton_imports_owners(codegen_triton, select_algorithm)
    if hasattr(codegen_triton, "gen_common_triton_imports"):
        assert codegen_owner is codegen_triton
    else:
        assert isinstance(codegen_owner, type) and issubclass(TritonKernel, codegen_owner)
        assert issubclass(select_algorithm.TritonTemplateKernel, template_owner)


def test_find_triton_imports_owner_treats_unreadable_attribute_as_absent():
    class Unreadable(types.ModuleType):
        def __getattr__(self, name):
            raise RuntimeError("lazy import failed")

    assert inductor_utils.find_triton_imports_owner(Unreadable("m"), "TritonKernel") is None


# -- has_triton_language -----------------------------------------------------------------


def test_has_triton_language(monkeypatch):
    pytest.importorskip("triton")
    assert inductor_utils_public.has_triton_language("inline_asm_elementwise")
    assert not inductor_utils_public.has_triton_language("quorlin_no_such_feature")
    monkeypatch.setitem(__import__("sys").modules, "triton.language", None)
    assert not inductor_utils_public.has_triton_language("inline_asm_elementwise")


# -- on a GPU: a compiled graph uses the helpers ------------------------------------------


@pytest.mark.requires_cuda
def test_compiled_cuda_graph_uses_fast_math_helpers():
    from torch._inductor import config as inductor_config
    from torch._inductor.utils import run_and_get_code

    def f(x, y):
        return torch.sqrt(torch.maximum(torch.tanh(x), y).abs()) + torch.minimum(x, y)

    x = torch.randn(1024, device="cuda")
    y = torch.randn(1024, device="cuda")
    torch._dynamo.reset()
    with inductor_config.patch(fx_graph_cache=False), qt.patch_fast_math_triton_overrides():
        out, code = run_and_get_code(torch.compile(f, backend="inductor"), x, y)
    source = "\n".join(code)
    assert "import quorlin.inductor.runtime.triton_helpers as quorlin_triton_helpers" in source
    assert "quorlin_triton_helpers.maximum_ftz(" in source
    torch.testing.assert_close(out, f(x, y), rtol=2e-3, atol=2e-3)
    torch._dynamo.reset()
