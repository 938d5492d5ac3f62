"""Drawing one fuzz call and judging its outcome.

A call passes when the operator returns the reference's result (same shape,
dtype, device and values) or raises one of the errors PyTorch operators
raise for bad input.  It fails when it returns something else, returns a
result where the reference raises, raises another kind of exception,
changes an input, returns an alias of an input, returns another result when
it runs again after the memory the allocators hold free was refilled (it
read memory it did not write), or when the same call on meta tensors
disagrees with it on validity, shape or dtype.  (Signals and hangs are
caught by the process running the call: runner.py.)
"""

import contextlib
import ctypes
import dataclasses
import functools
import math
import traceback

import torch

from tests.fuzz.operators import SPECS
from tests.fuzz.values import ALL_DTYPES, FLOAT8_DTYPES, QUANTIZED_DTYPES, Gen

ALLOWED_ERRORS = (RuntimeError, TypeError, IndexError, ValueError, NotImplementedError)


def allowed_error(e):
    """An error operators may raise for bad input.  PyTorch's argument
    parser rejects a Python int beyond 64 bits with OverflowError before any
    kernel runs: that counts as the TypeError it stands for."""
    return isinstance(e, ALLOWED_ERRORS) or (isinstance(e, OverflowError) and "too big to convert" in str(e))

# "inherited": the call on meta tensors disagrees with the real call exactly
# as ATen's own meta kernels do for the reference.
PASSES = ("ok", "error", "refused", "inherited")
# Failure kinds, most severe first.  "history": the result depends on what
# freed memory held before the call.
FAILURES = ("signal", "hang", "exception", "mutated", "alias", "history", "wrong", "accepted", "meta", "harness")


@dataclasses.dataclass
class Outcome:
    index: int
    op: str
    kind: str  # one of PASSES or FAILURES
    detail: str = ""
    call: str = ""

    @property
    def failed(self):
        return self.kind in FAILURES


def available_devices():
    return ["cpu", "cuda"] if torch.cuda.is_available() else ["cpu"]


def set_up_process():
    """The settings calls run under, in a worker and in a replay alike: one
    CPU thread, and none of PyTorch's reduced-precision shortcuts: no
    half-precision accumulation in cuBLAS (the GEMM operators then
    accumulate in float32, as ATen's references do), no TF32 in cuBLAS and
    cuDNN.  With them, an operator and its reference round differently on a
    GPU (fp16 sums of 32 terms are off by several units of the result's last
    place), beyond any tolerance that still sees a wrong value; their own
    accuracy is for the operators' tests to check."""
    torch.set_num_threads(1)
    torch.backends.cuda.matmul.allow_fp16_reduced_precision_reduction = False
    torch.backends.cuda.matmul.allow_bf16_reduced_precision_reduction = False
    torch.backends.cuda.matmul.allow_tf32 = False
    torch.backends.cudnn.allow_tf32 = False


# ---------------------------------------------------------------------------
# Drawing a call


def draw_call(seed, index, devices, specs=SPECS):
    """The spec and arguments of call `index` of the run `seed`: a plausible
    call of operator `index % len(specs)`, often with one or two arguments
    replaced by bad values of their schema type."""
    spec = specs[index % len(specs)]
    g = Gen(seed, index, devices)
    args = spec.build(g)
    missing = {a.name for a in spec.arguments} - set(args)
    if missing:
        raise AssertionError(f"{spec.name}: the builder left out {sorted(missing)}")
    for _ in range(g.pick([0, 0, 1, 1, 1, 2, 3]) if spec.mutate else 0):
        argument = g.pick(spec.arguments)
        args[argument.name] = mutate(g, argument.type, args[argument.name])
    return spec, args


def mutate(g, type_text, value):
    """A bad value of the schema type `type_text`, often derived from the
    current `value`; rarely a value of another Python type altogether."""
    if g.chance(0.03) and type_text != "bool":
        # (Not None, a float or a dtype: PyTorch's argument parser takes
        # those for a bool or a Scalar, before any kernel runs.)
        return g.pick(["relu", [1, 2], object(), 2**70])
    optional = type_text.endswith("?")
    base = type_text.rstrip("?")
    if optional and value is not None and g.chance(0.25):
        return None
    if base == "Tensor":
        return perturb_tensor(g, value)
    if base in ("Tensor?[]", "Scalar?[]", "str[]", "int[]"):
        items = list(value) if isinstance(value, (list, tuple)) else []
        if items and g.chance(0.6):
            i = g.rng.randrange(len(items))
            items[i] = mutate(g, base[:-2], items[i])
        elif g.chance(0.5):
            items.append(mutate(g, base[:-2], items[-1] if items else None))
        elif items:
            items.pop()
        return items
    if base == "Scalar":
        return g.scalar(nice=0.0)
    if base == "int":
        return g.int_value()
    if base == "float":
        return g.pick([0.0, -1.0, math.nan, math.inf, -math.inf, 1e308, 1e-320, 2.0])
    if base == "bool":
        return not value
    if base == "str":
        return g.string()
    if base == "ScalarType":
        return g.pick(ALL_DTYPES)
    raise AssertionError(f"no values for schema type {type_text}")


def perturb_tensor(g, t):
    """A tensor close to `t` with one thing wrong: its dtype, rank, a size,
    its device, or an empty dimension."""
    if not isinstance(t, torch.Tensor):
        return g.tensor()
    shape, dtype, device = list(t.shape), t.dtype, t.device.type
    what = g.pick(["dtype", "rank", "size", "device", "empty", "fresh"])
    if what == "dtype":
        dtype = g.dtype()
    elif what == "rank":
        shape = shape[1:] if shape and g.chance(0.5) else [g.size()] + shape
    elif what == "size" and shape:
        shape[g.rng.randrange(len(shape))] = g.size()
    elif what == "device":
        device = g.other_device()
    elif what == "empty" and shape:
        shape[g.rng.randrange(len(shape))] = 0
    elif what == "fresh":
        return g.tensor()
    return g.tensor(shape, dtype, device=device)


# ---------------------------------------------------------------------------
# Describing a call


def describe_value(v):
    if isinstance(v, torch.Tensor):
        text = f"{str(v.dtype).replace('torch.', '')}{list(v.shape)}@{v.device}"
        if v.layout == torch.strided and not v.is_contiguous():
            text += f" strides={list(v.stride())}"
        if v.layout == torch.strided and v.storage_offset():
            text += f" offset={v.storage_offset()}"
        if v.is_conj():
            text += " conj"
        return text
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(describe_value(x) for x in v) + "]"
    if isinstance(v, str) and len(v) > 40:
        return f"<str of {len(v)} chars>"
    return repr(v)


def describe(spec, args):
    return f"{spec.name}(" + ", ".join(f"{k}={describe_value(v)}" for k, v in args.items()) + ")"


# ---------------------------------------------------------------------------
# Judging


def tensors_in(value):
    if isinstance(value, torch.Tensor):
        yield value
    elif isinstance(value, (list, tuple)):
        for item in value:
            yield from tensors_in(item)


def _storage_bytes(t):
    storage = t.untyped_storage()
    return torch.empty(0, dtype=torch.uint8, device=t.device).set_(storage).clone()


def _metadata(t):
    return (t.dtype, tuple(t.shape), tuple(t.stride()), t.storage_offset(), t.is_conj(), t.is_neg())


def snapshot(args, writable=()):
    """What every input tensor holds, except in the arguments the schema
    lets the operator write: its metadata and, off the meta device, the
    bytes of its whole storage (a write outside the view counts)."""
    return [(t, _metadata(t), None if t.is_meta else _storage_bytes(t))
            for name, v in args.items() if name not in writable for t in tensors_in(v)]


def changed_inputs(snap):
    changed = []
    for t, metadata, data in snap:
        if _metadata(t) != metadata:
            changed.append(f"metadata of {describe_value(t)} (was {metadata[1]} strides {metadata[2]})")
        elif data is not None and not torch.equal(_storage_bytes(t), data):
            changed.append(f"values of {describe_value(t)}")
    return changed


def aliased_inputs(out, args, aliasable=()):
    """The input tensors `out` shares memory with, among the arguments
    the schema does not alias with the result."""
    if not isinstance(out, torch.Tensor):
        return []
    return [describe_value(t) for name, v in args.items() if name not in aliasable for t in tensors_in(v)
            if out is t or torch._C._is_alias_of(out, t)]


def schema_aliasing(schema):
    """The arguments a schema lets the operator write (`Tensor(a!)`), and
    those it lets the result alias (an alias set shared with a return)."""
    returned = set()
    for r in schema.returns:
        if r.alias_info is not None:
            returned |= set(r.alias_info.before_set)
    writable, aliasable = set(), set()
    for a in schema.arguments:
        if a.alias_info is not None:
            if a.alias_info.is_write:
                writable.add(a.name)
            if returned & set(a.alias_info.before_set):
                aliasable.add(a.name)
    return writable, aliasable


# Dtypes whose values torch.testing compares arithmetically.
_ARITHMETIC = {torch.float32, torch.float64, torch.complex64, torch.complex128, torch.bool, torch.int8, torch.uint8,
               torch.int16, torch.int32, torch.int64, torch.uint16, torch.uint32, torch.uint64}


def _comparable(t):
    if t.is_quantized:
        return t.int_repr()
    if t.dtype in FLOAT8_DTYPES or t.dtype in (torch.float16, torch.bfloat16):
        return t.float()
    if t.dtype == torch.complex32:
        return t.to(torch.complex64)
    if t.dtype not in _ARITHMETIC:
        # Bit containers, sub-byte and scale formats: bitwise.  A contiguous
        # tensor's elements are dense from its offset; flattened by strides
        # (a size-1 dimension may keep any stride, which view refuses).
        dense = t.contiguous()
        return dense.as_strided([dense.numel()], [1]).view(torch.uint8)
    return t


# rtol, atol per result dtype: the references run the same ATen kernels,
# often in another order.
TOLERANCES = {
    torch.float64: (1e-7, 1e-7), torch.float32: (1e-4, 1e-5), torch.complex64: (1e-4, 1e-5),
    torch.complex128: (1e-7, 1e-7), torch.float16: (2e-3, 1e-3), torch.bfloat16: (1.6e-2, 1e-2),
    torch.complex32: (2e-3, 1e-3),
}


def mismatch(out, ref, compare_values=True, bound=None):
    """Why `out` is not the reference result `ref`, or None.  `bound`, when
    given, is how far (elementwise, beyond the dtype's tolerance) the
    operator may be documented to round away from the reference."""
    if not isinstance(out, torch.Tensor):
        return f"returned {type(out).__name__}, expected a tensor"
    for what in ("shape", "dtype", "device"):
        if getattr(out, what) != getattr(ref, what):
            return f"{what} {getattr(out, what)}, expected {getattr(ref, what)}"
    if out.is_meta or not compare_values or out.numel() == 0:
        return None
    a, b = _comparable(out), _comparable(ref)
    if a.dtype.is_floating_point or a.dtype.is_complex:
        rtol, atol = TOLERANCES.get(out.dtype, (0.13, 1e-3))  # float8: a fraction of one step
        if bound is not None:
            return _beyond_bound(a, b, rtol, atol + bound.to(a.device, torch.float64))
        try:
            torch.testing.assert_close(a, b, rtol=rtol, atol=atol, equal_nan=True)
        except AssertionError as e:
            return "values differ: " + " ".join(str(e).split())[:400]
        return None
    return None if torch.equal(a, b) else "values differ"


def _beyond_bound(a, b, rtol, atol):
    """`mismatch` for a real `a` within `atol` (a tensor) + rtol * |b| of
    `b`: equal infinities and NaN where both have NaN count as close."""
    a, b = a.double(), b.double()
    close = (a == b) | (a.isnan() & b.isnan()) | ((a - b).abs() <= atol + rtol * b.abs())
    if bool(close.all()):
        return None
    where = (~close).nonzero()[0].tolist()
    return (f"values differ: {int((~close).sum())} of {close.numel()} elements beyond the bound, e.g. at {where}: "
            f"{a[tuple(where)].item()} vs {b[tuple(where)].item()} (allowed {torch.broadcast_to(atol, a.shape)[tuple(where)].item():.3g} "
            f"+ {rtol} * |expected|)")


def _run(fn):
    try:
        return fn(), None
    except BaseException as e:  # noqa: BLE001  (judged by the caller)
        if isinstance(e, KeyboardInterrupt):
            raise
        return None, e


def _error_text(e):
    return f"{type(e).__name__}: {' '.join(str(e).split())[:300]}"


def to_meta(value):
    """The same argument on the meta device (same sizes, strides and offset
    into a storage of the same size)."""
    if isinstance(value, torch.Tensor):
        count = value.untyped_storage().nbytes() // max(value.element_size(), 1)
        meta = torch.empty(count, dtype=value.dtype, device="meta").as_strided(
            value.shape, value.stride(), value.storage_offset())
        return meta.conj() if value.is_conj() else meta
    if isinstance(value, list):
        return [to_meta(v) for v in value]
    return value


def meta_twin(spec, args):
    """The call on meta tensors, when it stands for this real call: all
    tensors on one real device the operator serves."""
    devices = {t.device for v in args.values() for t in tensors_in(v)}
    if len(devices) != 1:
        return None
    (device,) = devices
    if device.type == "meta" or not spec.meta_mirrors(device.type):
        return None
    if any(t.dtype in QUANTIZED_DTYPES for v in args.values() for t in tensors_in(v)):
        return None
    return {k: to_meta(v) for k, v in args.items()}


# ---------------------------------------------------------------------------
# Reads of memory a call did not write

# The byte patterns freed memory is refilled with before a call runs again:
# all ones is NaN in every floating-point format (-1 in the integers); 0xBE
# is finite in all of them (-0.37 as float32, -1.69 as float16).  A value
# read from memory the call did not write then differs between the runs.
# (On the CPU heap glibc hands blocks out holding the complement of the
# pattern, 0x00 and 0x41 bytes: only memory read in place while free holds
# the pattern itself.)
REFILLS = {"NaN": 0xFF, "0xBE bytes": 0xBE}

# Block sizes (bytes) to refill on the CPU heap: geometric, 16 B to 1 MiB.
# The small ones many times over: glibc keeps the first few freed blocks of
# each size in a per-thread cache, which PyTorch's aligned allocations may
# bypass; the blocks beyond it go to the bins those allocations draw from.
_CPU_REFILL_SIZES = sorted({int(16 * 1.5**i) for i in range(35) if 16 * 1.5**i <= 1 << 20})


def _copies(size):
    return 16 if size <= 4096 else 2


@functools.lru_cache(maxsize=None)
def _mallopt():
    """glibc's mallopt, or None (another C library)."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return None
    mallopt.argtypes, mallopt.restype = [ctypes.c_int, ctypes.c_int], ctypes.c_int
    return mallopt


_M_PERTURB = -6


# cudaMalloc'd segments of PyTorch's caching allocator serve requests of at
# most this many bytes from its small pool, larger ones from its large pool
# (c10/core/AllocatorConfig.h: kSmallSize).
_CUDA_SMALL_SIZE = 1 << 20


def cuda_refill_requests(segments, current_streams):
    """The allocations, as (device, bytes), that take every free block of
    PyTorch's CUDA caching allocator which the current streams can be given
    (`segments`: torch.cuda.memory_snapshot(); `current_streams`: device ->
    the current stream's handle).  Blocks of another stream or of a private
    pool (CUDA graphs) are left alone: a request for them would be served
    with newly reserved memory.  A free block of a small-pool segment is
    requested in pieces of at most the small pool's largest request, since a
    larger request goes to the large pool.  Largest first: a block is then
    taken by a request of its own size, not split to serve a smaller one."""
    requests = []
    for segment in segments:
        device = segment["device"]
        if tuple(segment.get("segment_pool_id", (0, 0))) != (0, 0):
            continue
        if segment["stream"] != current_streams.get(device):
            continue
        small = segment["segment_type"] == "small"
        for block in segment["blocks"]:
            if block["state"] != "inactive":
                continue
            size = block["size"]
            if small:
                while size > _CUDA_SMALL_SIZE:
                    requests.append((device, _CUDA_SMALL_SIZE))
                    size -= _CUDA_SMALL_SIZE
            elif size <= _CUDA_SMALL_SIZE:
                continue  # (a large-pool block keeps more than that)
            requests.append((device, size))
    return sorted(requests, key=lambda request: -request[1])


@contextlib.contextmanager
def freed_memory_holding(byte):
    """While active, memory the allocators hold free holds `byte`.  On the
    CPU heap, blocks of a range of sizes are allocated, filled and freed,
    and glibc's malloc fills every block freed meanwhile with `byte` (and
    every block it hands out with its complement); on each CUDA device in
    use, every cached block the current stream can be given is filled once
    (cuda_refill_requests)."""
    mallopt = _mallopt()
    perturbing = mallopt is not None and mallopt(_M_PERTURB, byte) == 1
    try:
        blocks = [torch.full((n,), byte, dtype=torch.uint8) for n in _CPU_REFILL_SIZES for _ in range(_copies(n))]
        if torch.cuda.is_available() and torch.cuda.is_initialized():
            segments = torch.cuda.memory_snapshot()
            streams = {d: torch.cuda.current_stream(d).cuda_stream for d in {s["device"] for s in segments}}
            for device, size in cuda_refill_requests(segments, streams):
                blocks.append(torch.full((size,), byte, dtype=torch.uint8, device=device))
        del blocks
        yield
    finally:
        if perturbing:
            mallopt(_M_PERTURB, 0)


def history_problem(fn, first, phase, step):
    """Runs `fn` again after each refill of freed memory and says how a run
    differs from the first one, which returned `first`; or returns None."""
    for name, byte in REFILLS.items():
        phase(f"{step} again, freed memory holding {name}")
        with freed_memory_holding(byte):
            out, error = _run(fn)
        if error is not None:
            return f"first returned a result; with freed memory holding {name} it raised {_error_text(error)}"
        problem = mismatch(out, first)
        if problem:
            return f"with freed memory holding {name}, against the first run: {problem}"
    return None


def _no_phase(name):
    pass


def judge(spec, args, index=0, phase=_no_phase):
    """Runs one call with its checks and returns its Outcome.  `phase(name)`
    is told before each step runs, so that whoever watches the process knows
    which one a crash or hang happened in."""
    call = describe(spec, args)
    names = [a.name for a in spec.arguments]
    writable, aliasable = schema_aliasing(spec.op._schema)
    twin = meta_twin(spec, args)

    phase("ATen reference")
    ref, ref_error = _run(lambda: spec.reference(**args))
    snap = snapshot(args, writable)
    phase("operator")
    out, error = _run(lambda: spec.op(*[args[n] for n in names]))

    def outcome(kind, detail=""):
        return Outcome(index, spec.qualname, kind, detail, call)

    if error is not None and not allowed_error(error):
        if type(ref_error) is type(error):
            return outcome("inherited", "ATen raises it too: " + _error_text(error))
        return outcome("exception", _error_text(error) + "\n" + "".join(traceback.format_exception(error))[-1500:])
    changed = changed_inputs(snap)
    if changed:
        return outcome("mutated", "changed: " + "; ".join(changed))
    aliased = aliased_inputs(out, args, aliasable)
    if aliased:
        return outcome("alias", "result aliases " + "; ".join(aliased))

    compare = not spec.nondeterministic(args)
    if error is None and ref_error is None:
        problem = mismatch(out, ref, compare, spec.rounding_bound(args) if compare else None)
        kind = "wrong" if problem else "ok"
        detail = problem or ""
    elif error is None:
        kind, detail = "accepted", "the reference raised " + _error_text(ref_error)
    elif ref_error is None:
        kind, detail = "refused", _error_text(error)
    else:
        kind, detail = "error", _error_text(error)

    # The same call again, twice, with freed memory refilled before each run:
    # a result that changes read memory the call did not write.  (Not for
    # calls whose values cannot be compared, nor for an operator that writes
    # its arguments: a second run would start from its own writes.)  The
    # reference is checked where its values are compared: both returned.
    if compare and not writable and error is None:
        history = history_problem(lambda: spec.op(*[args[n] for n in names]), out, phase, "operator")
        if history:
            return outcome("history", history + (f"\n(first run: {kind}{': ' + detail if detail else ''})"))
    if compare and not writable and error is None and ref_error is None:
        history = history_problem(lambda: spec.reference(**args), ref, phase, "ATen reference")
        if history:
            return outcome("harness", "the reference's result depends on freed memory: " + history)
    if kind not in ("ok", "error", "refused") or twin is None:
        return outcome(kind, detail)

    phase("operator on meta tensors")
    meta_out, meta_error = _run(lambda: spec.op(*[twin[n] for n in names]))
    phase("ATen reference on meta tensors")
    if meta_error is not None and not allowed_error(meta_error):
        _, ref_meta_error = _run(lambda: spec.reference(**twin))
        if type(ref_meta_error) is type(meta_error):
            return outcome("inherited", "ATen raises it too on meta tensors: " + _error_text(meta_error))
        return outcome("exception", "on meta tensors: " + _error_text(meta_error))
    disagreement = _meta_disagreement(out, error, meta_out, meta_error)
    if disagreement is None:
        return outcome(kind, detail)
    if isinstance(error, NotImplementedError) and "not implemented for" in str(error):
        # A kernel this device lacks for the dtype: meta kernels check
        # shapes and dtype rules, not which devices have kernels.
        return outcome("inherited", disagreement[1])
    ref_meta, ref_meta_error = _run(lambda: spec.reference(**twin))
    same_in_aten = _meta_disagreement(ref, ref_error, ref_meta, ref_meta_error)
    if same_in_aten is not None and same_in_aten[0] == disagreement[0]:
        return outcome("inherited", disagreement[1])
    return outcome("meta", disagreement[1])


def _meta_disagreement(out, error, meta_out, meta_error):
    """How a call on meta tensors disagrees with the real call: a key (which
    side raised, or the differing property) and a message; or None."""
    if (error is None) != (meta_error is None):
        real = "raised " + _error_text(error) if error is not None else "returned a result"
        meta = "raised " + _error_text(meta_error) if meta_error is not None else "returned a result"
        return ("real raised" if error is not None else "meta raised"), f"the real call {real}; on meta tensors it {meta}"
    if error is None:
        problem = mismatch(meta_out, out.to("meta") if out.device.type != "meta" else out, compare_values=False)
        if problem:
            return problem, "on meta tensors: " + problem
    return None


def run_call(seed, index, devices=None, specs=SPECS, phase=_no_phase):
    """Draws and judges call `index` of run `seed`; never raises."""
    devices = devices or available_devices()
    spec = specs[index % len(specs)]
    try:
        spec, args = draw_call(seed, index, devices, specs)
    except Exception as e:  # noqa: BLE001
        return Outcome(index, spec.qualname, "harness", "drawing the call: " + _error_text(e))
    try:
        return judge(spec, args, index, phase)
    except Exception as e:  # noqa: BLE001
        return Outcome(index, spec.qualname, "harness", "judging the call: " + _error_text(e) + "\n"
                       + traceback.format_exc()[-1500:], describe(spec, args))

