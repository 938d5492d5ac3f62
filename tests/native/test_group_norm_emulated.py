"""The group-norm CUDA kernels and their host-side rules, run on the CPU.

The kernel headers under native/cuda/group_norm are compiled with g++
against the CUDA emulation (tests/native/cuda_emulation) into a driver
program, which runs the real launch sequences (launch plan, instance
choice, scratch buffers, every kernel) on host memory.  Results are compared
with float64 references; every kernel run happens in forward and reversed
thread order.
"""

import json
import math
import os
import re

import pytest
import torch
import torch.nn.functional as F

from tests.native import cuda_emulation as emu

pytestmark = pytest.mark.cpu_emulated

ORDERS = ["forward", "reverse"]
TYPE_NAMES = {torch.float32: "float", torch.float64: "double", torch.float16: "half", torch.bfloat16: "bfloat16"}
ACT_NONE, ACT_RELU, ACT_SILU, ACT_GELU, ACT_GELU_TANH = range(5)
ACTIVATIONS = {
    ACT_NONE: lambda t: t,
    ACT_RELU: torch.relu,
    ACT_SILU: F.silu,
    ACT_GELU: F.gelu,
    ACT_GELU_TANH: lambda t: F.gelu(t, approximate="tanh"),
}
# Error bound relative to the largest reference magnitude, per element type.
TOLERANCE = {torch.float64: 1e-6, torch.float32: 2e-5, torch.float16: 4e-3, torch.bfloat16: 3e-2}


DRIVER = os.path.join(emu.HERE, "gn_driver.cpp")


def _headers_without_stats_barrier():
    """Kernel headers in which compute_stats_pt1 lacks the barrier between
    storing the per-thread records and merging them: an include directory
    that shadows native/ for that one header."""
    relative = os.path.join("cuda", "group_norm", "gn_fwd_kernels.cuh")
    with open(os.path.join(emu.NATIVE, relative)) as f:
        text = f.read()
    barrier = text.index("__syncthreads();", text.index("__global__ void compute_stats_pt1("))
    mutated = text[:barrier] + "/* barrier removed */" + text[barrier + len("__syncthreads();"):]
    return emu.shadow_header(relative, mutated)


def _headers_with_a_scalar_grid_too_wide():
    """Kernel headers whose scalar elementwise launch has one block column
    more than the data: the extra blocks read and write past the buffers."""
    relative = os.path.join("cuda", "group_norm", "gn_plan.h")
    with open(os.path.join(emu.NATIVE, relative)) as f:
        text = f.read()
    grid = "launch(N * HW, p.blocks_per_row,"
    assert text.count(grid) == 1
    return emu.shadow_header(relative, text.replace(grid, "launch(N * HW + 1, p.blocks_per_row,"))


@pytest.fixture(scope="module")
def programs():
    """The driver, and test-only builds with one fault each (built in parallel)."""
    emu.skip_unless_available()
    return [emu.Program(p) for p in emu.build_all([
        DRIVER,
        (DRIVER, [_headers_without_stats_barrier()]),
        (DRIVER, [_headers_with_a_scalar_grid_too_wide()]),
    ])]


@pytest.fixture(scope="module")
def driver(programs):
    return programs[0]


@pytest.fixture(scope="module")
def driver_without_a_barrier(programs):
    return programs[1]


@pytest.fixture(scope="module")
def driver_with_a_grid_too_wide(programs):
    return programs[2]


# ---- host-side rules ---------------------------------------------------------------


def _params(driver, slab, row, split=-1):
    return tuple(int(v) for v in driver("block_params", slab, row, split).split())


@pytest.mark.parametrize(
    "slab, row, split, expected",
    [
        (64 * 64, 64, 32, (512, 8, 1)),  # C=64, G=32, W=64: 8 rows of 64 channels
        (64 * 320, 320, 32, (320, 1, 1)),  # C=320: one row per block
        (8 * 1024, 1024, 2, (512, 1, 2)),  # C=1024, G=2: one group per block
        (4 * 512, 512, 1, (512, 1, 1)),  # C=512 is not below the target of 512
        (640, 640, 32, (320, 1, 2)),  # W=1: split form
        (1536, 1536, 3, (512, 1, 3)),  # 512 channels per group
        (521, 521, -1, (1, 1, 521)),  # H prime above 512: one thread per block
        (1024, 1024, -1, (512, 1, 2)),
        (2 * 300, 2, -1, (512, 256, 1)),  # height launch: 2*min(H, 256) threads
        (2 * 100, 2, -1, (200, 100, 1)),
        (2 * 1, 2, -1, (2, 1, 1)),  # H=1
        (0, 8, -1, (8, 1, 1)),  # empty slab
        (4096, 1024, 1, (0, 0, 0)),  # no divisor of 1 brings 1024 down to 512: no plan
        (4096, 0, -1, (0, 0, 0)),  # no row: no plan (and no division by zero)
    ],
)
def test_calc_block_params(driver, slab, row, split, expected):
    assert _params(driver, slab, row, split) == expected


def _plan(driver, passname, N, H, W, C, G, elem=4, alignment=16):
    lines = [json.loads(line) for line in driver("plan", passname, N, H, W, C, G, elem, alignment).splitlines()]
    return lines[0]["valid"], {d["kernel"]: d for d in lines[1:-1]}, lines[-1]


def _check_plan(plan, expected):
    """`expected` maps kernel names to (grid, block, shared bytes), and
    "instance" to (items_per_thread, vec_size) of the elementwise kernel."""
    valid, launches, instance = plan
    assert valid
    for name, launch in expected.items():
        if name == "instance":
            assert (instance["items_per_thread"], instance["vec_size"]) == launch
        else:
            entry = launches[name]
            assert (tuple(entry["grid"]), tuple(entry["block"]), entry["shared"]) == launch


@pytest.mark.parametrize(
    "N, H, W, C, G, elem, alignment, expected",
    [
        # C=320, G=32, H=W=64: vec 2, 8 vectors per thread
        (1, 64, 64, 320, 32, 4, 16, {"scale_shift": ((256, 1, 1), (320, 1, 1), 0), "instance": (8, 2)}),
        (2, 64, 64, 320, 32, 4, 16, {"scale_shift": ((512, 1, 1), (320, 1, 1), 0), "instance": (8, 2)}),
        # H=W=1, C=8, G=4: the scalar instance, one block per pixel
        (3, 1, 1, 8, 4, 4, 16, {"scale_shift": ((3, 1, 1), (8, 1, 1), 0), "instance": (1, 1)}),
        # statistics: C=64, G=32, W=64 -> block (64, 8); H=1024 -> 512 threads per (n, g)
        (1, 1024, 64, 64, 32, 2, 16, {"compute_stats_pt1": ((1, 1024, 1), (64, 8, 1), 0),
                                      "compute_stats_pt2": ((1, 32, 1), (512, 1, 1), 0)}),
        # C=1024, G=2: one group per block
        (2, 4, 8, 1024, 2, 4, 16, {"compute_stats_pt1": ((2, 4, 2), (512, 1, 1), 0)}),
        # channels per group 12 -> vec 4; misaligned by 4 bytes -> scalar
        (1, 8, 8, 48, 4, 4, 16, {"instance": (8, 4)}),
        (1, 8, 8, 48, 4, 4, 4, {"instance": (1, 1)}),
        # float16 with vec 4 needs 8-byte alignment only
        (1, 8, 8, 48, 4, 2, 8, {"instance": (8, 4)}),
    ],
)
def test_forward_plan(driver, N, H, W, C, G, elem, alignment, expected):
    _check_plan(_plan(driver, "fwd", N, H, W, C, G, elem, alignment), expected)


@pytest.mark.parametrize(
    "N, H, W, C, G, alignment, expected",
    [
        # C=320, G=32: width blocks of 320 x 1 threads, vec 2
        (1, 4, 4, 320, 32, 16, {"width_reduce": ((1, 4, 1), (320, 1, 1), 320 * 2 * 4)}),
        # C=64: 8 rows of 64 channels per width block
        (2, 3, 16, 64, 32, 16, {"width_reduce": ((2, 3, 1), (64, 8, 1), 512 * 2 * 4)}),
        # C=640, G=32: 2 blocks of 320 channels in launches 1, 3, 4; dx vectorised when H*W is a multiple of 32
        (2, 4, 8, 640, 32, 16, {"width_reduce": ((2, 4, 2), (320, 1, 1), 320 * 2 * 4),
                                "compute_dweight_dbias": ((2, 1, 1), (320, 1, 1), 0),
                                "compute_bwd_scale_biases": ((2, 2, 1), (320, 1, 1), 2 * 4 * 320),
                                "dx_elem_kernel": ((2, 2, 1), (320, 1, 1), 0), "instance": (8, 4)}),
        (2, 4, 4, 640, 32, 16, {"dx_elem_kernel": ((32, 2, 1), (320, 1, 1), 0), "instance": (1, 1)}),
        # C=1536, G=3 (512 channels per group): 3 blocks
        (1, 2, 2, 1536, 3, 16, {"compute_dweight_dbias": ((3, 1, 1), (512, 1, 1), 0)}),
        # W=1: width launch in split form; H=300: 512 threads fold from 256 rows
        (1, 300, 1, 8, 2, 16, {"width_reduce": ((1, 300, 1), (8, 1, 1), 8 * 2 * 4),
                               "height_reduce": ((1, 8, 1), (512, 1, 1), 512 * 4)}),
        (1, 1, 4, 8, 2, 16, {"height_reduce": ((1, 8, 1), (2, 1, 1), 2 * 4)}),
        # misaligned dy or X: scalar
        (2, 4, 8, 640, 32, 4, {"instance": (1, 1)}),
    ],
)
def test_backward_plan(driver, N, H, W, C, G, alignment, expected):
    _check_plan(_plan(driver, "bwd", N, H, W, C, G, 4, alignment), expected)


@pytest.mark.parametrize("passname", ["fwd", "bwd"])
@pytest.mark.parametrize("N, H, W, C, G", [(1, 4, 4, 1024, 1), (1, 4, 4, 10, 3), (0, 4, 4, 8, 2), (1, 4, 4, 8, 0)])
def test_plan_refuses_unsupported_sizes(driver, passname, N, H, W, C, G):
    # More than 512 channels per group, C not divisible by G, no elements, no groups.
    valid, _, _ = _plan(driver, passname, N, H, W, C, G)
    assert not valid


def _guard(driver, passname, dim=4, N=2, C=64, H=8, W=8, G=32, weight=None, bias=None, weight_dim=1, bias_dim=1,
           same_device=1, half=0, eps=1e-5):
    weight = C if weight is None else weight
    bias = C if bias is None else bias
    out = driver("guard", passname, dim, N, C, H, W, G, weight_dim, weight, bias_dim, bias, same_device, half, eps)
    return out.splitlines()


@pytest.mark.parametrize(
    "passname, case, reason",
    [
        ("fwd", {}, None),
        ("bwd", {}, None),
        ("fwd", {"dim": 5}, "expected a 4-D input, got 5 dimensions"),
        ("fwd", {"N": 0}, "expected an input with elements, got sizes N=0, C=64, H=8, W=8"),
        ("bwd", {"W": 0}, "expected an input with elements"),
        ("fwd", {"G": 0}, "expected num_groups to be at least 1, got 0"),
        ("fwd", {"G": -2}, "expected num_groups to be at least 1, got -2"),
        ("fwd", {"G": 3}, "expected the 64 channels to be divisible by num_groups=3"),
        ("fwd", {"C": 2048, "G": 2}, "expected at most 512 channels per group, got 1024"),
        ("fwd", {"C": 1024, "G": 2}, None),
        ("fwd", {"weight": 63}, "expected weight of shape [64], got 1 dimensions with 63 elements"),
        ("fwd", {"bias": 128}, "expected bias of shape [64], got 1 dimensions with 128 elements"),
        # C elements in another shape: ATen (and with it the meta result) refuses it
        ("fwd", {"weight_dim": 2}, "expected weight of shape [64], got 2 dimensions with 64 elements"),
        ("bwd", {"bias_dim": 0, "bias": 1, "C": 1, "G": 1}, "expected bias of shape [1], got 0 dimensions"),
        ("fwd", {"same_device": 0}, "expected every tensor on the input's CUDA device"),
        ("fwd", {"N": 2 ** 15, "H": 2 ** 8, "W": 2 ** 8}, "expected N*H*W*C within the kernels' 32-bit indices"),
        ("fwd", {"N": 2 ** 31, "H": 1, "W": 1, "C": 2 ** 31, "G": 2 ** 31},
         "expected N*H*W*C within the kernels' 32-bit indices"),
        ("fwd", {"N": 1, "H": 1, "W": 2 ** 31 - 1, "C": 1, "G": 1}, None),
        ("fwd", {"N": 1, "H": 65536, "W": 1, "C": 1, "G": 1}, "expected H at most 65535 (grid limit), got 65536"),
        ("fwd", {"N": 1, "H": 1, "W": 1, "C": 65536, "G": 65536}, "expected num_groups at most 65535"),
        ("bwd", {"N": 1, "H": 1, "W": 1, "C": 65536, "G": 128}, "expected C at most 65535 (grid limit), got 65536"),
        ("fwd", {"N": 1, "H": 1, "W": 1, "C": 65536, "G": 128}, None),
        ("bwd", {"N": 2 ** 13, "H": 2 ** 9, "W": 1, "C": 256, "G": 1}, "expected 2*N*C*H within the kernels' 32-bit"),
        ("fwd", {"N": 2 ** 13, "H": 2 ** 9, "W": 1, "C": 256, "G": 1}, None),
        # float16 statistics: 1/sqrt(eps) must fit float16
        ("fwd", {"half": 1, "eps": 1e-5}, None),
        ("fwd", {"half": 1, "eps": 1e-10}, "expected eps of at least 2.33"),
        ("fwd", {"half": 1, "eps": float("nan")}, "expected eps of at least"),
        ("fwd", {"half": 0, "eps": 1e-10}, None),
    ],
)
def test_guard(driver, passname, case, reason):
    reasons = _guard(driver, passname, **case)
    if reason is None:
        assert reasons == []
    else:
        assert any(r.startswith(reason) for r in reasons), reasons


def test_guard_lists_every_reason(driver):
    assert _guard(driver, "fwd", G=3, weight=1, bias=2, same_device=0) == [
        "expected the 64 channels to be divisible by num_groups=3",
        "expected weight of shape [64], got 1 dimensions with 1 elements",
        "expected bias of shape [64], got 1 dimensions with 2 elements",
        "expected every tensor on the input's CUDA device",
    ]


def _write(path, tensor):
    with open(path, "wb") as f:
        f.write(tensor.contiguous().view(torch.uint8).numpy().tobytes())


def _read(path, dtype, shape):
    with open(path, "rb") as f:
        return torch.frombuffer(bytearray(f.read()), dtype=dtype).view(shape)


@pytest.mark.parametrize("acc", ["float", "double"])
@pytest.mark.parametrize("chunks", [1, 3, 7])
def test_welford_update_and_combine(driver, tmp_path, acc, chunks):
    # A large offset against a small spread: the naive one-pass formula fails here.
    torch.manual_seed(chunks)
    values = 1000.0 + torch.randn(1001, dtype=torch.float64)
    if acc == "float":
        values = values.float().double()
    _write(tmp_path / "v", values)
    mean, m2, merged_mean, merged_m2, count = map(float, driver("welford", acc, chunks, tmp_path / "v").split())
    ref_mean = values.mean().item()
    ref_m2 = ((values - ref_mean) ** 2).sum().item()
    mean_tol, m2_tol = (1e-6, 5e-4) if acc == "float" else (1e-14, 1e-10)
    assert count == len(values)
    for got_mean, got_m2 in [(mean, m2), (merged_mean, merged_m2)]:
        assert abs(got_mean - ref_mean) <= mean_tol * abs(ref_mean)
        assert abs(got_m2 - ref_m2) <= m2_tol * ref_m2


def test_welford_combine_with_empty_records(driver, tmp_path):
    # More chunks than values: empty records merge as the identity.
    _write(tmp_path / "v", torch.tensor([1.0, 2.0, 4.0], dtype=torch.float64))
    out = [float(v) for v in driver("welford", "double", 7, tmp_path / "v").split()]
    assert out == pytest.approx([7 / 3, 14 / 3, 7 / 3, 14 / 3, 3.0], rel=1e-15)


def _elementwise(driver, tmp_path, command, dtype, act, values):
    _write(tmp_path / "in", values.double())
    driver(command, TYPE_NAMES[dtype], act, tmp_path / "in", tmp_path / "out")
    return _read(tmp_path / "out", torch.float64, values.shape)


GRID = torch.linspace(-6, 6, 241, dtype=torch.float64)


@pytest.mark.parametrize("act", list(ACTIVATIONS))
@pytest.mark.parametrize("dtype", list(TYPE_NAMES))
def test_activation_values(driver, tmp_path, dtype, act):
    got = _elementwise(driver, tmp_path, "activation", dtype, act, GRID)
    x = GRID.to(dtype).double()  # the kernels see values of the element type
    ref = ACTIVATIONS[act](x)
    if dtype in (torch.float16, torch.bfloat16):
        ref = ref.to(dtype).double()
    assert torch.allclose(got, ref, rtol=TOLERANCE[dtype], atol=TOLERANCE[dtype]), (got - ref).abs().max()


@pytest.mark.parametrize("act", list(ACTIVATIONS))
@pytest.mark.parametrize("dtype", list(TYPE_NAMES))
def test_act_derivative_matches_finite_differences(driver, tmp_path, dtype, act):
    z = GRID[(GRID.abs() > 1e-3)]  # relu's derivative jumps at 0
    z = z.to(dtype).double()
    got = _elementwise(driver, tmp_path, "derivative", dtype, act, z)
    h = 1e-6
    fd = (ACTIVATIONS[act](z + h) - ACTIVATIONS[act](z - h)) / (2 * h)
    tol = {torch.float64: 1e-6, torch.float32: 1e-4, torch.float16: 1e-2, torch.bfloat16: 4e-2}[dtype]
    assert torch.allclose(got, fd, rtol=tol, atol=tol), (got - fd).abs().max()


@pytest.mark.parametrize(
    "command, act, dtype, z, expected",
    [
        # The double instances use the single-precision constants.
        ("activation", ACT_GELU, torch.float64, 1.0, 0.5 * (1 + math.erf(0.7071067690849304))),
        ("activation", ACT_GELU_TANH, torch.float64, 1.0, 0.84119199660649),
        ("derivative", ACT_GELU, torch.float64, 1.0, 1.0833154733),
        # 0 maps to 0, and the smooth derivatives are exactly 0.5 there.
        *[("activation", a, d, 0.0, 0.0) for a in ACTIVATIONS for d in TYPE_NAMES],
        *[("derivative", a, d, 0.0, 0.5) for a in (ACT_SILU, ACT_GELU, ACT_GELU_TANH) for d in TYPE_NAMES],
        ("derivative", ACT_RELU, torch.float32, 0.0, 0.0),
        # relu keeps NaN (as ATen's relu does); its derivative there is 0.
        *[("activation", ACT_RELU, d, float("nan"), float("nan")) for d in TYPE_NAMES],
        ("activation", ACT_RELU, torch.float16, -3.0, 0.0),
        ("derivative", ACT_RELU, torch.float32, float("nan"), 0.0),
        # silu: e^-z overflows -> derivative 0; large z -> 1
        ("derivative", ACT_SILU, torch.float32, -200.0, 0.0),
        ("derivative", ACT_SILU, torch.float32, 200.0, 1.0),
        # gelu_tanh where z*z overflows the type holding it: the limit, not NaN
        ("derivative", ACT_GELU_TANH, torch.float16, 300.0, 1.0),
        ("derivative", ACT_GELU_TANH, torch.float16, -300.0, 0.0),
        ("derivative", ACT_GELU_TANH, torch.bfloat16, 3e19, 1.0),
        ("derivative", ACT_GELU_TANH, torch.float32, -3e19, 0.0),
        ("derivative", ACT_GELU_TANH, torch.float64, 1e160, 1.0),
        ("derivative", ACT_GELU_TANH, torch.float32, float("inf"), 1.0),
        ("derivative", ACT_GELU_TANH, torch.float16, 20.0, 1.0),
    ],
)
def test_activation_special_values(driver, tmp_path, command, act, dtype, z, expected):
    got = _elementwise(driver, tmp_path, command, dtype, act, torch.tensor([z], dtype=torch.float64)).item()
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected, rel=1e-10, abs=0)


# ---- kernels under the emulation ---------------------------------------------------


def _inputs(dtype, N, C, H, W, seed):
    g = torch.Generator().manual_seed(seed)
    x = (torch.randn(N, H, W, C, generator=g, dtype=torch.float64) * 2 + 0.5).to(dtype)
    weight = (1 + 0.3 * torch.randn(C, generator=g, dtype=torch.float64)).to(dtype)
    bias = (0.2 * torch.randn(C, generator=g, dtype=torch.float64)).to(dtype)
    return x, weight, bias


def _reference_forward(x, weight, bias, G, eps, act):
    """float64 group norm + activation of NHWC x; also mean and rstd [N, G]."""
    N, H, W, C = x.shape
    xd = x.double()
    grouped = xd.reshape(N, H * W, G, C // G).permute(0, 2, 1, 3).reshape(N, G, -1)
    mean = grouped.mean(-1)
    rstd = (grouped.var(-1, unbiased=False) + eps).rsqrt()
    y = F.group_norm(xd.permute(0, 3, 1, 2), G, weight.double(), bias.double(), eps)
    return ACTIVATIONS[act](y).permute(0, 2, 3, 1), mean, rstd


def _assert_close(got, ref, dtype, what, scale=None):
    """Elementwise error within the type's tolerance of max(|ref|) (or of
    `scale`, the magnitude of the terms that formed ref) plus |ref|."""
    got, ref = got.double(), ref.double()
    assert torch.isfinite(got).all(), f"{what}: non-finite values (unwritten elements?)"
    scale = max(ref.abs().max().item(), scale or 0.0)
    err = (got - ref).abs()
    bound = TOLERANCE[dtype] * (scale + ref.abs())
    worst = (err - bound).argmax()
    assert (err <= bound).all(), f"{what}: error {err.flatten()[worst]:.3g} at {worst.item()} (scale {scale:.3g})"


def _affine_scale(x, weight, rstd):
    """Largest |x * rstd * weight|: y = x * scale + shift cancels terms of this size."""
    N, H, W, C = x.shape
    G = rstd.shape[1]
    r = rstd.repeat_interleave(C // G, dim=1).view(N, 1, 1, C)
    return (x.double().abs() * r * weight.double().abs()).max().item()


def _run_forward(driver, tmp_path, dtype, N, C, H, W, G, act, order, eps=1e-5, offset=0, seed=0):
    x, weight, bias = _inputs(dtype, N, C, H, W, seed)
    for name, t in [("x", x), ("weight", weight), ("bias", bias)]:
        _write(tmp_path / name, t)
    out = driver("forward", TYPE_NAMES[dtype], order, N, C, H, W, G, act, eps, offset, tmp_path)
    instance = json.loads(out.splitlines()[0])
    y = _read(tmp_path / "y", dtype, (N, H, W, C))
    mean = _read(tmp_path / "mean", dtype, (N, G))
    rstd = _read(tmp_path / "rstd", dtype, (N, G))
    return (x, weight, bias), (y, mean, rstd), (instance["items_per_thread"], instance["vec_size"])


FORWARD_CASES = [
    # dtype, (N, C, H, W, G), act, instance
    (torch.float32, (2, 64, 8, 8, 32), ACT_SILU, (8, 2)),
    (torch.float16, (2, 64, 8, 8, 32), ACT_GELU, (8, 2)),
    (torch.bfloat16, (1, 32, 4, 8, 8), ACT_RELU, (8, 4)),
    (torch.float64, (1, 32, 4, 8, 8), ACT_GELU_TANH, (8, 4)),
    (torch.float32, (1, 320, 4, 5, 32), ACT_GELU, (1, 1)),  # odd width, 10 channels per group
    (torch.float16, (2, 96, 3, 7, 8), ACT_NONE, (1, 1)),  # 12 channels per group, tail
    (torch.float32, (1, 1024, 2, 3, 2), ACT_SILU, (1, 1)),  # 512 channels per group, 2 blocks per row
    (torch.bfloat16, (3, 12, 5, 1, 4), ACT_GELU_TANH, (1, 1)),  # W=1, 3 channels per group
    (torch.float32, (2, 8, 1, 1, 8), ACT_RELU, (1, 1)),  # one element per group: variance 0
    (torch.float64, (1, 512, 2, 2, 1), ACT_NONE, (1, 1)),  # one group of 512 channels
    (torch.float32, (1, 4, 521, 1, 2), ACT_NONE, (1, 1)),  # H prime above 512
    (torch.float16, (1, 2, 1024, 1, 1), ACT_SILU, (8, 2)),  # H=1024: 512 statistics threads
    (torch.float32, (2, 7, 3, 3, 7), ACT_GELU, (1, 1)),  # one channel per group
    (torch.float32, (2, 24, 8, 8, 8), ACT_GELU_TANH, (8, 1)),  # 3 channels per group, vectorised
    (torch.bfloat16, (1, 24, 8, 8, 8), ACT_SILU, (8, 1)),
]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("dtype, shape, act, instance", FORWARD_CASES,
                         ids=[f"{TYPE_NAMES[c[0]]}-{'x'.join(map(str, c[1]))}-act{c[2]}" for c in FORWARD_CASES])
def test_forward_matches_reference(driver, tmp_path, dtype, shape, act, instance, order):
    N, C, H, W, G = shape
    (x, weight, bias), (y, mean, rstd), used = _run_forward(driver, tmp_path, dtype, N, C, H, W, G, act, order)
    assert used == instance
    ref_y, ref_mean, ref_rstd = _reference_forward(x, weight, bias, G, 1e-5, act)
    _assert_close(mean, ref_mean, dtype, "mean")
    _assert_close(rstd, ref_rstd, dtype, "rstd")
    _assert_close(y, ref_y, dtype, "y", scale=_affine_scale(x, weight, ref_rstd))


# Every activation runs in every elementwise instance (items_per_thread,
# vec_size) of each element type, in both thread orders: against the float64
# reference in the scalar instance and in <8, 1> (single elements are always
# aligned, so no input falls back from it), bitwise against the scalar
# instance in <8, 4> and <8, 2>.  Shapes are (N, C, H, W, G).


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("dtype", list(TYPE_NAMES))
@pytest.mark.parametrize("shape, instance", [((1, 24, 2, 4, 6), (1, 1)), ((2, 24, 8, 8, 8), (8, 1))],
                         ids=["scalar", "vec1"])
def test_forward_activations(driver, tmp_path, shape, instance, dtype, order):
    N, C, H, W, G = shape
    for act in ACTIVATIONS:
        (x, weight, bias), (y, _, _), used = _run_forward(driver, tmp_path, dtype, N, C, H, W, G, act, order)
        assert used == instance
        ref_y, _, ref_rstd = _reference_forward(x, weight, bias, G, 1e-5, act)
        _assert_close(y, ref_y, dtype, f"act {act}", scale=_affine_scale(x, weight, ref_rstd))


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("dtype", list(TYPE_NAMES))
@pytest.mark.parametrize("shape, instance", [((2, 64, 8, 8, 32), (8, 2)), ((1, 32, 4, 8, 8), (8, 4))],
                         ids=["vec2", "vec4"])
def test_forward_vectorised_and_scalar_instances_agree_bitwise(driver, tmp_path, dtype, shape, instance, order):
    N, C, H, W, G = shape
    for act in ACTIVATIONS:
        _, (y_vec, _, _), used_vec = _run_forward(driver, tmp_path, dtype, N, C, H, W, G, act, order)
        # Inputs one element off their alignment: the vector accesses would fault, so the scalar instance runs.
        _, (y_scalar, _, _), used_scalar = _run_forward(driver, tmp_path, dtype, N, C, H, W, G, act, order,
                                                        offset=1)
        assert used_vec == instance and used_scalar == (1, 1)
        assert torch.equal(y_vec.view(torch.uint8), y_scalar.view(torch.uint8)), f"act {act}"


@pytest.mark.parametrize("order", ORDERS)
def test_forward_constant_group_gets_rstd_of_eps(driver, tmp_path, order):
    N, C, H, W, G = 1, 4, 2, 2, 2
    _write(tmp_path / "x", torch.full((N, H, W, C), 3.0))
    _write(tmp_path / "weight", torch.ones(C))
    _write(tmp_path / "bias", torch.zeros(C))
    driver("forward", "float", order, N, C, H, W, G, ACT_NONE, 1e-4, 0, tmp_path)
    assert _read(tmp_path / "mean", torch.float32, (N, G)).tolist() == [[3.0, 3.0]]
    assert _read(tmp_path / "rstd", torch.float32, (N, G)).tolist() == [[pytest.approx(100.0, rel=1e-6)] * 2]
    assert (_read(tmp_path / "y", torch.float32, (N, H, W, C)) == 0).all()


@pytest.mark.parametrize("order", ORDERS)
def test_forward_eps_below_float16_resolution_stays_finite(driver, tmp_path, order):
    # 3e-8 rounds to 0 in float16 but is added in float: a constant group keeps a finite rstd.
    N, C, H, W, G = 1, 4, 2, 2, 1
    _write(tmp_path / "x", torch.full((N, H, W, C), 1.5, dtype=torch.float16))
    _write(tmp_path / "weight", torch.ones(C, dtype=torch.float16))
    _write(tmp_path / "bias", torch.zeros(C, dtype=torch.float16))
    driver("forward", "half", order, N, C, H, W, G, ACT_NONE, 3e-8, 0, tmp_path)
    rstd = _read(tmp_path / "rstd", torch.float16, (N, G))
    assert rstd.item() == torch.tensor(3e-8, dtype=torch.float32).rsqrt().half().item()
    assert torch.isfinite(_read(tmp_path / "y", torch.float16, (N, H, W, C))).all()


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
@pytest.mark.parametrize(
    "value, weight, shape",
    [
        # |mean * weight| above about 207: mean * rstd * weight (rstd ~ 316
        # at eps 1e-5) passes float16's largest value, 65504.
        (300.0, 1.0, (1, 4, 2, 2, 2)),  # scalar instance
        (-250.0, 2.0, (1, 4, 2, 2, 2)),
        (30.0, -10.0, (2, 16, 4, 4, 4)),  # vectorised instance
        (208.0, 1.0, (2, 16, 4, 4, 4)),
    ],
)
def test_forward_constant_group_far_from_zero_gives_the_bias(driver, tmp_path, order, dtype, value, weight, shape):
    # Scale and shift are formed in the accumulation type: in float16 the
    # shift bias - mean * scale overflowed and the output was -inf or NaN,
    # where group norm gives the bias.
    N, C, H, W, G = shape
    bias = torch.linspace(-1.0, 1.0, C, dtype=torch.float64).to(dtype)
    _write(tmp_path / "x", torch.full((N, H, W, C), value, dtype=dtype))
    _write(tmp_path / "weight", torch.full((C,), weight, dtype=dtype))
    _write(tmp_path / "bias", bias)
    driver("forward", TYPE_NAMES[dtype], order, N, C, H, W, G, ACT_NONE, 1e-5, 0, tmp_path)
    y = _read(tmp_path / "y", dtype, (N, H, W, C))
    reference = F.group_norm(torch.full((N, C, H, W), value), G, torch.full((C,), weight), bias.float())
    assert torch.isfinite(y).all()
    torch.testing.assert_close(y.float(), reference.permute(0, 2, 3, 1), rtol=0, atol=TOLERANCE[dtype] * 2)


def _reference_backward(x, weight, bias, dy, G, eps, act):
    xd = x.double().permute(0, 3, 1, 2).requires_grad_()
    wd = weight.double().requires_grad_()
    bd = bias.double().requires_grad_()
    y = ACTIVATIONS[act](F.group_norm(xd, G, wd, bd, eps))
    y.backward(dy.double().permute(0, 3, 1, 2))
    return xd.grad.permute(0, 2, 3, 1), wd.grad, bd.grad


def _run_backward(driver, tmp_path, dtype, N, C, H, W, G, act, order, offset=0, seed=0):
    x, weight, bias = _inputs(dtype, N, C, H, W, seed)
    dy = torch.randn(N, H, W, C, generator=torch.Generator().manual_seed(seed + 1), dtype=torch.float64).to(dtype)
    _, mean, rstd = _reference_forward(x, weight, bias, G, 1e-5, act)
    for name, t in [("x", x), ("weight", weight), ("bias", bias), ("dy", dy), ("mean", mean.to(dtype)),
                    ("rstd", rstd.to(dtype))]:
        _write(tmp_path / name, t)
    out = driver("backward", TYPE_NAMES[dtype], order, N, C, H, W, G, act, offset, tmp_path)
    instance = json.loads(out.splitlines()[0])
    grads = (_read(tmp_path / "dx", dtype, (N, H, W, C)), _read(tmp_path / "dweight", dtype, (C,)),
             _read(tmp_path / "dbias", dtype, (C,)))
    return (x, weight, bias, dy), grads, (instance["items_per_thread"], instance["vec_size"])


BACKWARD_CASES = [
    (torch.float32, (2, 64, 8, 16, 32), ACT_SILU, (8, 2)),  # 8 rows of 64 channels per width block
    (torch.float16, (1, 640, 4, 8, 32), ACT_GELU, (8, 4)),  # 2 blocks per row, vectorised dx
    (torch.bfloat16, (2, 640, 2, 2, 32), ACT_RELU, (1, 1)),  # 2 blocks per row, scalar dx
    (torch.float64, (1, 320, 3, 5, 32), ACT_GELU_TANH, (1, 1)),  # 10 channels per group, odd width
    (torch.float32, (1, 8, 300, 1, 2), ACT_NONE, (1, 1)),  # H=300 fold from 256 rows; W=1
    (torch.float32, (2, 6, 100, 2, 2), ACT_GELU, (1, 1)),  # H=100: 100 -> 25 rows, then serial
    (torch.float16, (1, 48, 2, 3, 1), ACT_SILU, (1, 1)),  # one group: the coefficient fold has 48 rows
    (torch.float32, (2, 12, 2, 3, 12), ACT_RELU, (1, 1)),  # one channel per group: no fold
    (torch.float32, (1, 4, 1, 5, 2), ACT_GELU_TANH, (1, 1)),  # H=1: 2 height threads
    (torch.bfloat16, (1, 1536, 1, 2, 3), ACT_NONE, (1, 1)),  # 512 channels per group: 3 blocks
    (torch.float32, (1, 24, 12, 14, 8), ACT_GELU, (8, 1)),  # 3 channels per group, vectorised dx
    (torch.float16, (2, 16, 16, 16, 16), ACT_RELU, (8, 1)),  # one channel per group, vectorised dx
]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("dtype, shape, act, instance", BACKWARD_CASES,
                         ids=[f"{TYPE_NAMES[c[0]]}-{'x'.join(map(str, c[1]))}-act{c[2]}" for c in BACKWARD_CASES])
def test_backward_matches_reference(driver, tmp_path, dtype, shape, act, instance, order):
    N, C, H, W, G = shape
    (x, weight, bias, dy), (dx, dweight, dbias), used = _run_backward(
        driver, tmp_path, dtype, N, C, H, W, G, act, order)
    assert used == instance
    ref_dx, ref_dw, ref_db = _reference_backward(x, weight, bias, dy, G, 1e-5, act)
    _assert_close(dx, ref_dx, dtype, "dx")
    _assert_close(dweight, ref_dw, dtype, "dweight")
    _assert_close(dbias, ref_db, dtype, "dbias")


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("dtype", list(TYPE_NAMES))
@pytest.mark.parametrize("shape, instance", [((1, 24, 2, 4, 6), (1, 1)), ((1, 24, 12, 14, 8), (8, 1))],
                         ids=["scalar", "vec1"])
def test_backward_activations(driver, tmp_path, shape, instance, dtype, order):
    N, C, H, W, G = shape
    for act in ACTIVATIONS:
        (x, weight, bias, dy), grads, used = _run_backward(driver, tmp_path, dtype, N, C, H, W, G, act, order)
        assert used == instance
        for got, ref, what in zip(grads, _reference_backward(x, weight, bias, dy, G, 1e-5, act),
                                  ["dx", "dweight", "dbias"]):
            _assert_close(got, ref, dtype, f"{what}, act {act}")


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("dtype", list(TYPE_NAMES))
@pytest.mark.parametrize("shape, instance", [((2, 64, 8, 16, 32), (8, 2)), ((1, 640, 4, 8, 32), (8, 4))],
                         ids=["vec2", "vec4"])
def test_backward_vectorised_and_scalar_instances_agree_bitwise(driver, tmp_path, dtype, shape, instance, order):
    N, C, H, W, G = shape
    for act in ACTIVATIONS:
        _, grads_vec, used_vec = _run_backward(driver, tmp_path, dtype, N, C, H, W, G, act, order)
        _, grads_scalar, used_scalar = _run_backward(driver, tmp_path, dtype, N, C, H, W, G, act, order, offset=1)
        assert used_vec == instance and used_scalar == (1, 1)
        for a, b in zip(grads_vec, grads_scalar):
            assert torch.equal(a.view(torch.uint8), b.view(torch.uint8)), f"act {act}"


@pytest.mark.parametrize("order", ORDERS)
def test_backward_without_activation_sums_dy(driver, tmp_path, order):
    # dz = dy: dbias is the plain sum of dy.
    N, C, H, W, G = 2, 8, 3, 3, 4
    (_, _, _, dy), (_, _, dbias), _ = _run_backward(driver, tmp_path, torch.float64, N, C, H, W, G, ACT_NONE,
                                                    order)
    assert torch.allclose(dbias, dy.sum((0, 1, 2)), rtol=1e-12, atol=1e-12)


# ---- the harness catches faults of the kernels and their launches --------------------


def test_missing_barrier_fails_in_at_least_one_order(driver_without_a_barrier, tmp_path):
    N, C, H, W, G = 2, 64, 4, 8, 32
    failures = []
    for order in ORDERS:
        (x, weight, bias), (_, mean, rstd), _ = _run_forward(
            driver_without_a_barrier, tmp_path, torch.float32, N, C, H, W, G, ACT_NONE, order)
        _, ref_mean, ref_rstd = _reference_forward(x, weight, bias, G, 1e-5, ACT_NONE)
        ok = torch.allclose(mean.double(), ref_mean, rtol=1e-4, atol=1e-4) and torch.allclose(
            rstd.double(), ref_rstd, rtol=1e-4, atol=1e-4)
        if not ok:
            failures.append(order)
    assert failures, "removing the barrier went unnoticed in both thread orders"


def _launch_lines(function):
    """Line numbers of the kernel launches (where each names its site) in
    the body of `function` in gn_launch.cuh, in source order."""
    with open(os.path.join(emu.NATIVE, "cuda", "group_norm", "gn_launch.cuh")) as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"void {function}("))
    end = next(i for i in range(start, len(lines)) if lines[i] == "}")
    return [i + 1 for i in range(start, end) if "QUORLIN_GN_LAUNCH_SITE" in lines[i]]


@pytest.mark.parametrize("passname, function, count", [("forward", "run_gn_fwd_kernels_with", 3),
                                                       ("backward", "run_gn_bwd_kernels_with", 5)])
def test_every_launch_is_checked_at_its_own_site(driver, tmp_path, passname, function, count):
    # A failed launch is reported with the line that launched it (the CUDA
    # launcher hands the site to PyTorch's launch check beside the launcher's
    # name), not with one line inside the launcher shared by all launches.
    N, C, H, W, G = 1, 8, 2, 2, 2
    x, weight, bias = _inputs(torch.float32, N, C, H, W, 0)
    for name, t in [("x", x), ("dy", x), ("weight", weight), ("bias", bias), ("mean", torch.zeros(N, G)),
                    ("rstd", torch.ones(N, G))]:
        _write(tmp_path / name, t)
    args = [N, C, H, W, G, ACT_SILU] + ([1e-5] if passname == "forward" else []) + [0, tmp_path]
    out = driver(passname, "float", "forward", *args)
    sites = [json.loads(line)["site"] for line in out.splitlines() if line.startswith('{"launch"')]
    expected = _launch_lines(function)
    assert len(expected) == count
    assert sites == [{"file": "gn_launch.cuh", "line": line} for line in expected]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("passname", ["forward", "backward"])
def test_launch_past_the_data_is_caught(driver_with_a_grid_too_wide, tmp_path, passname, order):
    # The in-range results stay right; only the writes past the buffers show.
    N, C, H, W, G = 2, 7, 3, 3, 7
    x, weight, bias = _inputs(torch.float32, N, C, H, W, 0)
    for name, t in [("x", x), ("dy", x), ("weight", weight), ("bias", bias), ("mean", torch.zeros(N, G)),
                    ("rstd", torch.ones(N, G))]:
        _write(tmp_path / name, t)
    args = [N, C, H, W, G, ACT_SILU] + ([1e-5] if passname == "forward" else []) + [0, tmp_path]
    result = driver_with_a_grid_too_wide.run(passname, "float", order, *args, check=False)
    assert result.returncode != 0
    assert re.search(r"a kernel wrote outside (y|dx)|invalid memory access", result.stderr), result.stderr
