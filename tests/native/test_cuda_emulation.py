"""The CUDA emulation harness itself: scheduling, barriers, shared memory,
warp collectives, atomics and the faults it must report.

Expected values follow the CUDA programming guide's definitions (for the
shuffles: PTX shfl.sync with the clamp word the CUDA intrinsics pass).
"""

import os
import re

import pytest

from tests.native import cuda_emulation as emu

pytestmark = pytest.mark.cpu_emulated

ORDERS = ["forward", "reverse"]


@pytest.fixture(scope="module")
def selftest():
    emu.skip_unless_available()
    return emu.Program(emu.build(os.path.join(emu.HERE, "harness_selftest.cpp")))


def ints(text):
    return [int(v) for v in text.split()]


def _inputs(n):
    return [(i * 7) % 13 for i in range(n)]


@pytest.mark.parametrize("order", ORDERS)
def test_barrier_separates_block_phases(selftest, order):
    values = _inputs(3 * 64)
    assert ints(selftest("block_sum", order)) == [sum(values[b * 64:(b + 1) * 64]) for b in range(3)]


def test_missing_barrier_shows_in_one_order(selftest):
    values = _inputs(3 * 64)
    expected = [sum(values[b * 64:(b + 1) * 64]) for b in range(3)]
    results = {order: ints(selftest("block_sum_missing_barrier", order)) for order in ORDERS}
    # Thread 0 runs first and reads slots nobody has written yet.
    assert results["forward"] != expected
    assert results["reverse"] == expected


@pytest.mark.parametrize("order", ORDERS)
def test_static_shared_memory_is_per_block(selftest, order):
    values = _inputs(2 * 64)
    expected = [v for b in range(2) for v in reversed(values[b * 64:(b + 1) * 64])]
    assert ints(selftest("reverse_in_block", order)) == expected


def test_dynamic_shared_memory_starts_poisoned(selftest):
    assert ints(selftest("read_before_write", "forward")) == [-1] * 4


@pytest.mark.parametrize("order", ORDERS)
def test_static_shared_memory_is_poisoned_before_every_block(selftest, order):
    # Neither zeros nor the values the other block left behind.
    assert ints(selftest("static_read_before_write", order)) == [-1] * 16


@pytest.mark.parametrize("grid, block", [((2, 3, 1), (4, 2, 3)), ((1, 1, 2), (33, 1, 1))])
def test_thread_and_block_indices(selftest, grid, block):
    out = ints(selftest("indices", "forward", *grid, *block))
    threads = block[0] * block[1] * block[2]
    rows = [out[i:i + 12] for i in range(0, len(out), 12)]
    for b in range(grid[0] * grid[1] * grid[2]):
        bidx = (b % grid[0], b // grid[0] % grid[1], b // grid[0] // grid[1])
        for t in range(threads):
            tidx = (t % block[0], t // block[0] % block[1], t // block[0] // block[1])
            assert rows[b * threads + t] == [*tidx, *bidx, *block, *grid]


@pytest.mark.parametrize("order, expected", [("forward", list(range(16))), ("reverse", list(range(15, -1, -1)))])
def test_thread_order(selftest, order, expected):
    # Reversed order runs the last block first and, in it, the last thread first.
    assert ints(selftest("tickets", order)) == expected


@pytest.mark.parametrize(
    "case, message",
    [
        ("skipped_barrier", "__syncthreads at .*harness_selftest.cpp:\\d+ reached by 16 of 32 threads"),
        ("divergent_barriers", "threads wait at different barriers"),
        ("exited_lane", "waits in __shfl_sync with mask 0xffffffff for lanes that never arrive"),
        ("lane_outside_mask", "__shfl_sync: lane 1 is not in its mask 0x00000001"),
        ("source_outside_mask", "reads lane 2, which is not in the mask 0x00000003"),
        ("misaligned_vector", "misaligned 16-byte vector access"),
        ("past_dynamic_shared_memory", r"invalid memory access .* \[block \(0, 0, 0\), thread \((0|1), 0, 0\)\]"),
        ("invalid_access", r"invalid memory access at address (0x4|\(nil\)) .* \[block \(0, 0, 0\), thread"),
        ("too_much_shared_memory", "static \\(40960 bytes\\) and dynamic \\(16384 bytes\\) shared memory exceed 49152"),
    ],
)
@pytest.mark.parametrize("order", ORDERS)
def test_faults_end_the_program_with_a_message(selftest, case, message, order):
    result = selftest.run(case, order, check=False)
    assert result.returncode == emu.EMULATION_FAILURE
    assert result.stderr.startswith("cuda_emulation: ")
    assert re.search(message, result.stderr), result.stderr


def test_a_kernel_that_never_ends_fails_the_run(selftest):
    # In reversed order the waiting thread runs first and never yields.
    selftest("spin_wait", "forward")
    with pytest.raises(AssertionError, match="did not finish within 1 s"):
        selftest.run("spin_wait", "reverse", timeout=1)


def _shuffle_expected(operand, width, threads=64):
    def value(t):
        return 100 * (t // 32) + t % 32

    out = {name: [] for name in ("idx", "up", "down", "xor")}
    for t in range(threads):
        warp, lane = t // 32 * 32, t % 32
        start = lane // width * width
        src = start + ((lane + operand) % 32) % width
        out["idx"].append(value(warp + src))
        out["up"].append(value(t - operand) if lane - operand >= start else value(t))
        out["down"].append(value(t + operand) if lane + operand <= start + width - 1 else value(t))
        # Earlier groups may be read, later ones give the own value.
        j = lane ^ operand
        out["xor"].append(value(warp + j) if j <= start + width - 1 else value(t))
    return out["idx"] + out["up"] + out["down"] + out["xor"]


@pytest.mark.parametrize("operand, width", [(1, 32), (3, 32), (31, 32), (5, 16), (2, 8), (9, 8), (1, 2)])
def test_shuffles(selftest, operand, width):
    assert ints(selftest("shuffles", "forward", operand, width)) == _shuffle_expected(operand, width)


def test_shuffles_of_64_bit_and_floating_values(selftest):
    d, ll = selftest("warp_sums", "reverse").split()
    assert float(d) == sum(0.5 * lane for lane in range(32))
    assert int(ll) == 32 * (1 << 40) + sum(range(32))


@pytest.mark.parametrize("order", ORDERS)
def test_disjoint_masks_in_one_warp(selftest, order):
    assert ints(selftest("half_warps", order)) == [lane ^ 1 for lane in range(32)]


def test_votes(selftest):
    every_third = sum(1 << t for t in range(32) if t % 3 == 0)
    assert ints(selftest("votes", "forward")) == [every_third - (1 << 32) if every_third >= 1 << 31 else every_third,
                                                  1, 1] * 32


@pytest.mark.parametrize("order", ORDERS)
def test_atomics(selftest, order):
    n = 3 * 40
    assert ints(selftest("atomics", order)) == [n * (n - 1) // 2, n - 1, -(n - 1), n, n]


def test_invalid_configurations_are_refused(selftest):
    a, b, c, last, cleared, invalid = ints(selftest("configuration", "forward"))
    assert (a, b, c, last) == (invalid,) * 4
    assert cleared == 0


@pytest.mark.parametrize("mode", [0o777, 0o775])
def test_build_refuses_a_cache_others_can_write(tmp_path, monkeypatch, mode):
    # The cached programs are run: a directory others can write to could hold anyone's.
    shared = tmp_path / "cache"
    shared.mkdir()
    shared.chmod(mode)
    monkeypatch.setattr(emu, "CACHE_DIR", str(shared))
    with pytest.raises(RuntimeError, match="is not private to this user"):
        emu.build(os.path.join(emu.HERE, "harness_selftest.cpp"))

