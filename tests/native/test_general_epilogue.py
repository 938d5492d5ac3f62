"""The epilogue interpreter: every step name in its in-place, out and new forms.

``general_epilogue`` is a header-only C++ function.  A small test library,
compiled once per machine with ``torch.utils.cpp_extension``, exposes it as
``torch.ops.quorlin_test_epilogue.general_epilogue`` so that the tests can see
whether a step wrote into its input or made a new tensor.  The same programs
also run through ``quorlin_inductor::linear_epilogue`` (no weight), which must
give the same values without touching its input.
"""

import os

import pytest
import torch
import torch.nn.functional as F

import quorlin  # noqa: F401  (registers torch.ops.quorlin_inductor)

NATIVE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "native")

TEST_LIBRARY_SOURCE = r"""
#include <torch/library.h>
#include "common/general_epilogue.h"

namespace {
at::Tensor run_general_epilogue(
    const at::Tensor& input,
    std::vector<std::string> ops,
    std::vector<std::optional<at::Tensor>> tensor_args,
    std::vector<std::optional<at::Scalar>> scalar_args) {
  return quorlin::utils::general_epilogue(input, ops, tensor_args, scalar_args);
}
}  // namespace

TORCH_LIBRARY(quorlin_test_epilogue, m) {
  m.def("general_epilogue(Tensor(a!) input, str[] ops, Tensor?[] tensor_args, Scalar?[] scalar_args) -> Tensor");
  m.impl("general_epilogue", c10::DispatchKey::CPU, TORCH_FN(run_general_epilogue));
}
"""


@pytest.fixture(scope="module")
def general_epilogue():
    if not hasattr(torch.ops.quorlin_test_epilogue, "general_epilogue"):
        from torch.utils.cpp_extension import load_inline

        load_inline(
            "quorlin_test_general_epilogue",
            cpp_sources=[TEST_LIBRARY_SOURCE],
            extra_include_paths=[NATIVE_DIR],
            is_python_module=False,
        )
    return torch.ops.quorlin_test_epilogue.general_epilogue


S = 1.5
UNARY = {
    "relu": torch.relu,
    "sigmoid": torch.sigmoid,
    "silu": F.silu,
    "tanh": torch.tanh,
    "gelu": lambda x: F.gelu(x, approximate="tanh"),
    "neg": torch.neg,
    "abs": torch.abs,
    "log": torch.log,
}
BINARY = {
    "add": lambda x, y: x + y,
    "sub": lambda x, y: x - y,
    "rsub": lambda x, y: y - x,
    "mul": lambda x, y: x * y,
    "div": lambda x, y: x / y,
    "rdiv": lambda x, y: y / x,
    "clamp_min": torch.clamp_min,
    "rclamp_min": torch.clamp_min,
    "clamp_max": torch.clamp_max,
    "rclamp_max": torch.clamp_max,
    "maximum": torch.maximum,
    "minimum": torch.minimum,
    "pow": torch.pow,
    "rpow": lambda x, y: torch.pow(y, x),
}
# How each two-operand step treats its result, per operand kind:
# (tensor of out's dtype, tensor of another dtype, scalar).  "in place" covers
# both the in-place operator and the out variant that writes into `out`.
FORMS = {name: ("in place", "new", "in place") for name in BINARY}
FORMS.update({"rclamp_min": ("in place", "new", "new"), "rclamp_max": ("in place", "new", "new")})
FORMS.update({"maximum": ("new", "new", None), "minimum": ("new", "new", None)})

CASES = [(name, "none") for name in UNARY]
CASES += [(name, kind) for name in BINARY for kind, form in zip(("same", "other", "scalar"), FORMS[name]) if form]
assert len(UNARY) + len(BINARY) + 1 == 23  # + "to_dtype"


def make_case(name, kind):
    """(input, program lists, reference result, expected form)."""
    torch.manual_seed(0)
    x = torch.rand(3, 4) * 1.5 + 0.5  # positive: log, pow and division stay finite
    if kind == "none":
        if name != "log":
            x = x - 1.0  # relu, abs and neg see both signs
        return x, ([name], [None], [None]), UNARY[name](x), "in place"
    if kind == "scalar":
        ref = BINARY[name](x, torch.tensor(S, dtype=x.dtype))
        return x, ([name], [None], [S]), ref, FORMS[name][2]
    t = torch.rand(4, dtype=torch.float32 if kind == "same" else torch.float64) * 1.5 + 0.5
    form = FORMS[name][0 if kind == "same" else 1]
    return x, ([name], [t], [None]), BINARY[name](x, t), form


@pytest.mark.parametrize("name, kind", CASES, ids=[f"{n}-{k}" for n, k in CASES])
def test_step_forms(general_epilogue, name, kind):
    x, lists, ref, form = make_case(name, kind)
    ptr = x.data_ptr()
    out = general_epilogue(x, *lists)
    assert out.dtype == ref.dtype and out.shape == ref.shape
    torch.testing.assert_close(out, ref)
    if form == "in place":
        assert out.data_ptr() == ptr
        torch.testing.assert_close(x, ref)
    else:
        assert out.data_ptr() != ptr


@pytest.mark.parametrize("name, kind", CASES, ids=[f"{n}-{k}" for n, k in CASES])
def test_linear_epilogue_runs_steps_on_a_copy(name, kind):
    x, lists, ref, _ = make_case(name, kind)
    before = x.clone()
    out = torch.ops.quorlin_inductor.linear_epilogue(x, None, None, *lists)
    assert out.dtype == ref.dtype
    torch.testing.assert_close(out, ref)
    torch.testing.assert_close(x, before)


@pytest.mark.parametrize("dtype, code", [(torch.float16, 5), (torch.bfloat16, 15), (torch.int32, 3)])
def test_to_dtype(general_epilogue, dtype, code):
    x = torch.randn(3, 4)
    out = general_epilogue(x, ["to_dtype"], [None], [code])
    assert out.dtype == dtype
    torch.testing.assert_close(out, x.to(dtype))
    same = general_epilogue(x, ["to_dtype"], [None], [6])  # float32: nothing to convert
    assert same.data_ptr() == x.data_ptr()


@pytest.mark.parametrize(
    "name, scalar, expected",
    [("rsub", 1, lambda x: 1 - x), ("rdiv", 2, lambda x: 2 / x), ("rpow", 2, lambda x: 2**x)],
)
def test_reversed_scalar_steps_keep_dtype(general_epilogue, name, scalar, expected):
    # The scalar promotes like a Python number: a float16 result stays float16.
    x = torch.rand(8, dtype=torch.float16) + 0.5
    ref = expected(x.clone())
    out = general_epilogue(x, [name], [None], [scalar])
    assert out.dtype == torch.float16 and out.data_ptr() == x.data_ptr()
    torch.testing.assert_close(out, ref)


def test_program_runs_in_order(general_epilogue):
    x = torch.randn(4, 5)
    t = torch.randn(5)
    out = general_epilogue(
        x.clone(), ["mul", "add", "relu", "to_dtype", "rsub"], [t, None, None, None, None], [None, 1.0, None, 15, 2]
    )
    ref = 2 - F.relu(x * t + 1.0).to(torch.bfloat16)
    assert out.dtype == torch.bfloat16
    torch.testing.assert_close(out, ref)


def test_empty_program_returns_input_itself(general_epilogue):
    x = torch.randn(3)
    assert general_epilogue(x, [], [], []).data_ptr() == x.data_ptr()


def test_unsupported_operation_after_applied_steps(general_epilogue):
    x = torch.randn(3, 4)
    ref = x.neg()
    with pytest.raises(RuntimeError, match="^Unsupported operation: exp"):
        general_epilogue(x, ["neg", "exp"], [None, None], [None, None])
    torch.testing.assert_close(x, ref)  # the step before it already ran in place


@pytest.mark.parametrize(
    "lists, match",
    [
        ((["relu"], [None, None], [None]), "expected epilogue_ops, epilogue_tensor_args and epilogue_scalar_args"),
        ((["relu"], [None], [None, None]), "expected epilogue_ops, epilogue_tensor_args and epilogue_scalar_args"),
        ((["to_dtype"], [None], [-1]), r"expected step 0 \(\"to_dtype\"\) to carry the code of a dtype, got -1"),
        ((["relu", "maximum"], [None, None], [None, None]), r"expected step 1 \(\"maximum\"\) to carry a tensor"),
        ((["pow"], [None], [None]), r"expected step 0 \(\"pow\"\) to carry a tensor or a scalar operand"),
    ],
)
def test_malformed_steps_raise(general_epilogue, lists, match):
    with pytest.raises(RuntimeError, match="quorlin::utils::general_epilogue: " + match):
        general_epilogue(torch.randn(3), *lists)


@pytest.mark.parametrize("name", [name for name in BINARY if FORMS[name][0] == "in place"])
def test_steps_writing_into_out_cannot_grow_it(general_epilogue, name):
    # An operand of out's dtype that broadcasts to a larger shape: the in-place
    # operator or out variant fails, it never resizes `out`.
    x = torch.rand(3) + 0.5
    before = x.clone()
    with pytest.raises(RuntimeError, match=r"output with shape \[3\] doesn't match the broadcast shape \[2, 3\]"):
        general_epilogue(x, [name], [torch.rand(2, 3) + 0.5], [None])
    assert x.shape == (3,)
    torch.testing.assert_close(x, before)


def _shape_or_error(x, lists):
    try:
        out = torch.ops.quorlin_inductor.linear_epilogue(x, None, None, *lists)
    except RuntimeError as e:
        return "error" if "doesn't match the broadcast shape" in str(e) else str(e)
    return tuple(out.shape), out.dtype


@pytest.mark.parametrize("name", list(BINARY))
@pytest.mark.parametrize("out_shape, operand_shape", [((3,), (2, 3)), ((1, 3), (2, 1)), ((2, 3), (3,))])
@pytest.mark.parametrize("operand_dtype", [torch.float32, torch.float64], ids=str)
def test_meta_agrees_with_cpu_for_broadcasting_operands(name, out_shape, operand_shape, operand_dtype):
    # The out variants of the reversed steps used to resize `out` on meta
    # tensors where the CPU call fails.
    x = torch.rand(out_shape) + 0.5
    t = (torch.rand(operand_shape) + 0.5).to(operand_dtype)
    cpu = _shape_or_error(x, ([name], [t], [None]))
    meta = _shape_or_error(x.to("meta"), ([name], [t.to("meta")], [None]))
    assert meta == cpu


@pytest.mark.parametrize(
    "lists, error",
    [
        # An out-variant step cannot store a float result into an integer `out`.
        ((["rdiv"], [None], [2.5]), "can't be cast"),
    ],
)
def test_aten_errors_propagate(general_epilogue, lists, error):
    x = torch.ones(3, dtype=torch.int64) if lists[0] == ["rdiv"] else torch.randn(3)
    with pytest.raises(RuntimeError, match=error):
        general_epilogue(x, *lists)
