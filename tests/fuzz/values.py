"""Random argument values for operator fuzzing.

One `Gen` draws every value of one call.  It is seeded from the run's seed
and the call's index only, so any process can rebuild the same call from
those two numbers (that is how worker processes receive their calls, and how
a failure is reproduced).
"""

import math
import random

import torch

# Every dtype PyTorch has, grouped by how the values are made.
FLOAT_DTYPES = [torch.float32, torch.float64, torch.float16, torch.bfloat16]
COMPLEX_DTYPES = [torch.complex64, torch.complex128, torch.complex32]
INT_DTYPES = [torch.int8, torch.uint8, torch.int16, torch.int32, torch.int64, torch.uint16, torch.uint32, torch.uint64]
FLOAT8_DTYPES = [torch.float8_e4m3fn, torch.float8_e5m2, torch.float8_e4m3fnuz, torch.float8_e5m2fnuz]
QUANTIZED_DTYPES = [torch.qint8, torch.quint8, torch.qint32, torch.quint4x2, torch.quint2x4]
# Dtypes made from raw bytes: bit containers, packed and sub-byte types.
RAW_DTYPES = [
    d
    for d in (getattr(torch, name, None) for name in (
        "float8_e8m0fnu", "float4_e2m1fn_x2", "bits8", "bits16", "bits1x8", "bits2x4", "bits4x2",
        "bcomplex32",
        *(f"int{n}" for n in range(1, 8)), *(f"uint{n}" for n in range(1, 8)),
    ))
    if isinstance(d, torch.dtype)
]
ALL_DTYPES = [
    *FLOAT_DTYPES, *COMPLEX_DTYPES, *INT_DTYPES, torch.bool, *FLOAT8_DTYPES, *QUANTIZED_DTYPES, *RAW_DTYPES
]

# Scalars that break arithmetic: zero, signs, NaN, infinities, values beyond
# float32 and int64, subnormals, complex and boolean values.
SPECIAL_SCALARS = [
    0, 1, -1, 2, 0.0, -0.0, 1.0, 0.5, -2.5, math.nan, math.inf, -math.inf, 1e30, -1e30, 1e308, 1e-45,
    2**31, 2**63 - 1, -(2**63), True, False, 1 + 2j, complex(math.nan, 0),
]
NICE_SCALARS = [0, 1, -1, 2, 0.5, 1.0, 2.0, -0.5]
SPECIAL_INTS = [0, 1, -1, 2, 3, -2, 7, 64, 2**31 - 1, 2**31, 2**32 + 1, 2**62, 2**63 - 1, -(2**63)]
# Strings that no operator should take, or only exactly.
BAD_STRINGS = [
    "", " ", "relu ", "RELU", "Relu", "relu\0", "gelu\0tanh", "\0", "none", "None", "identity\n",
    "x" * 10000, "gelü", "silu" * 3, "to_dtype", "%s%n", "../../etc/passwd",
]

SIZES = [0, 1, 1, 2, 2, 3, 3, 4, 5, 8, 16, 16, 32]
HUGE_SIZES = [2**31 - 1, 2**31, 2**32 + 16, 2**40, 2**62, 2**63 - 1]


class Gen:
    """Draws the values of one call: tensors with random layouts, scalars,
    strings, dtypes.  `devices` are the real devices tensors may live on
    (CPU, and CUDA where present); `meta` makes meta tensors, used for
    huge sizes and for mixing devices."""

    def __init__(self, seed, index, devices=("cpu",)):
        self.rng = random.Random(f"quorlin-fuzz:{seed}:{index}")
        self.torch_gen = torch.Generator().manual_seed(self.rng.getrandbits(62))
        self.devices = list(devices)
        # The device most tensors of this call live on.
        self.device = self.pick(self.devices + ["meta"], weights=[8] * len(self.devices) + [2])
        # A meta call may use huge sizes (nothing is allocated).
        self.huge = self.device == "meta" and self.chance(0.5)
        # Self-overlapping views (elements sharing memory) are drawn from a
        # stream of their own: a call draws the same arguments as without
        # them, some of its tensors then replaced by overlapping views of
        # the same values.  One call in eight makes every tensor argument
        # overlap (each that can: two dimensions of more than one element);
        # the others now and then one.
        self.overlap_rng = random.Random(f"quorlin-fuzz-overlap:{seed}:{index}")
        self.overlap_rate = 1.0 if self.overlap_rng.random() < 0.125 else 0.04

    # -- plain draws -----------------------------------------------------

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, seq, weights=None):
        return self.rng.choices(list(seq), weights=weights)[0]

    def size(self):
        if self.huge and self.chance(0.3):
            return self.pick(HUGE_SIZES)
        return self.pick(SIZES)

    def mult(self, base):
        """A size that is mostly a multiple of `base` (0 included)."""
        if self.chance(0.8):
            return base * self.pick([0, 1, 1, 2, 2, 3])
        return self.size()

    def shape(self, rank=None):
        rank = self.pick([0, 1, 2, 2, 3, 3, 4, 5]) if rank is None else rank
        return [self.size() for _ in range(rank)]

    def scalar(self, nice=0.7):
        return self.pick(NICE_SCALARS) if self.chance(nice) else self.pick(SPECIAL_SCALARS)

    def int_value(self):
        return self.pick(SPECIAL_INTS)

    def dtype(self, likely=None, p=0.8):
        if likely and self.chance(p):
            return self.pick(likely)
        return self.pick(ALL_DTYPES)

    def string(self, good=()):
        if good and self.chance(0.6):
            return self.pick(good)
        return self.pick(BAD_STRINGS)

    def other_device(self):
        """A device other than the call's own (mixed-device calls)."""
        choices = [d for d in self.devices + ["meta"] if d != self.device]
        return self.pick(choices) if choices else self.device

    # -- tensors -----------------------------------------------------------

    def tensor(self, shape=None, dtype=None, device=None, layout=True, special=0.15):
        """A tensor of `shape` and `dtype` (random when None) on `device`
        (the call's device when None).  With `layout`, its memory may be a
        non-contiguous, offset, expanded (stride 0), overlapping, channels-last
        or conjugated view of a larger buffer.  Any tensor, with or without
        `layout`, may come as a self-overlapping view (`_maybe_overlapping`)."""
        shape = self.shape() if shape is None else list(shape)
        dtype = self.dtype() if dtype is None else dtype
        device = self.device if device is None else device
        if device == "meta" or any(s > 2**20 for s in shape):
            device = "meta"
        variant = self.pick(
            ["contiguous", "transposed", "strided", "offset", "expanded", "overlapping", "channels_last", "conj"],
            weights=[10, 2, 2, 2, 1, 1, 1, 1],
        ) if layout else "contiguous"
        return self._maybe_overlapping(self._drawn(shape, dtype, device, variant, special))

    def _drawn(self, shape, dtype, device, variant, special):
        try:
            return self._view(shape, dtype, device, variant, special)
        except (RuntimeError, TypeError, NotImplementedError):
            # A layout the dtype has no kernels for (copies of sub-byte
            # types), or sizes whose storage size overflows: plainer.
            pass
        try:
            return self._buffer(shape, dtype, device, special)
        except (RuntimeError, TypeError, NotImplementedError):
            return self._buffer([max(0, min(s, 16)) for s in shape], dtype, device, special)

    def _maybe_overlapping(self, t):
        """`t`, or (at the call's overlap rate) a view of its values in
        which elements share memory: strides no larger than the extent of
        the dimensions inside them, in a random order of dimensions.  Such a
        view holds some of `t`'s values more than once and others not at
        all; the call's reference sees its values as they are."""
        rng = self.overlap_rng
        if not (rng.random() < self.overlap_rate and t.layout == torch.strided and t.numel() > 1):
            return t
        shape = list(t.shape)
        order = [d for d in range(len(shape)) if shape[d] > 1]
        rng.shuffle(order)  # innermost first
        # One dimension (not the innermost) surely steps inside the ones
        # before it; the others may or may not.
        overlapping = rng.randrange(1, len(order)) if len(order) > 1 else None
        strides, extent = [rng.choice([0, 1]) if n == 1 else 1 for n in shape], 1
        for i, d in enumerate(order):
            strides[d] = rng.randint(1, extent - 1 if i == overlapping else extent)
            extent += (shape[d] - 1) * strides[d]
        if extent >= 2**24 and not t.is_meta:
            return t
        try:
            values = t.resolve_conj().reshape(-1)
            if not t.is_meta:
                values = values.repeat(-(-extent // values.numel()))
            buffer = values[:extent] if not t.is_meta else torch.empty(extent, dtype=t.dtype, device="meta")
            return buffer.clone().as_strided(shape, strides)
        except (RuntimeError, TypeError, NotImplementedError):
            return t

    def _view(self, shape, dtype, device, variant, special):
        rank = len(shape)
        if variant == "transposed" and rank >= 2:
            perm = list(range(rank))
            self.rng.shuffle(perm)
            base = self._buffer([shape[p] for p in perm], dtype, device, special)
            return base.permute([perm.index(i) for i in range(rank)])
        if variant == "strided" and rank >= 1:
            steps = [self.pick([1, 2, 3]) for _ in shape]
            base = self._buffer([s * st for s, st in zip(shape, steps)], dtype, device, special)
            return base[tuple(slice(None, None, st) for st in steps)]
        if variant == "offset":
            count = max(1, math.prod(shape)) + 3
            base = self._buffer([count], dtype, device, special)
            return base.as_strided(shape, _contiguous_strides(shape), self.pick([1, 2, 3]))
        if variant == "expanded" and rank >= 1:
            small = [1 if self.chance(0.5) else s for s in shape]
            return self._buffer(small, dtype, device, special).expand(shape)
        if variant == "overlapping" and rank >= 1 and all(s > 0 for s in shape):
            strides = [self.pick([0, 1, 1, 2]) for _ in shape]
            extent = 1 + sum((s - 1) * st for s, st in zip(shape, strides))
            return self._buffer([extent], dtype, device, special).as_strided(shape, strides)
        if variant == "channels_last" and rank in (4, 5):
            fmt = torch.channels_last if rank == 4 else torch.channels_last_3d
            return self._buffer(shape, dtype, device, special).contiguous(memory_format=fmt)
        if variant == "conj" and dtype.is_complex and dtype != torch.complex32:
            return self._buffer(shape, dtype, device, special).conj()
        return self._buffer(shape, dtype, device, special)

    def _buffer(self, shape, dtype, device, special):
        """A new contiguous tensor with random values of `dtype`."""
        if device == "meta":
            return torch.empty(shape, dtype=dtype, device="meta")
        values = _random_values(shape, dtype, self.torch_gen, special if self.chance(0.5) else 0.0)
        return values.to(device) if device != "cpu" else values


def _contiguous_strides(shape):
    strides, acc = [], 1
    for s in reversed(shape):
        strides.append(acc)
        acc *= max(s, 1)
    return list(reversed(strides))


def _random_values(shape, dtype, gen, special):
    if dtype in QUANTIZED_DTYPES:
        base = torch.randn(shape, generator=gen)
        return torch.quantize_per_tensor(base, 0.25, 128 if dtype == torch.quint8 else 0, dtype)
    if dtype in RAW_DTYPES:
        elem = torch.empty((), dtype=dtype).element_size()
        raw = torch.randint(0, 256, (math.prod(shape) * elem,), generator=gen, dtype=torch.uint8)
        return raw.view(dtype).reshape(shape)
    if dtype == torch.bool:
        return torch.randint(0, 2, shape, generator=gen).bool()
    if dtype in INT_DTYPES:
        info = torch.iinfo(dtype)
        low, high = (max(info.min, -100), min(info.max, 100)) if not special else (info.min, info.max)
        if dtype in (torch.uint16, torch.uint32, torch.uint64):
            return torch.randint(0, 100, shape, generator=gen).to(dtype)
        return torch.randint(low, high, shape, generator=gen, dtype=torch.int64).to(dtype)
    real = torch.randn(shape, generator=gen, dtype=torch.float64)
    if special and real.numel():
        marks = torch.rand(shape, generator=gen) < special
        picks = torch.tensor([math.nan, math.inf, -math.inf, 1e30, -0.0, 1e-40, 65504.0, 448.0], dtype=torch.float64)
        chosen = picks[torch.randint(0, len(picks), shape, generator=gen)]
        real = torch.where(marks, chosen, real)
    if dtype.is_complex:
        imag = torch.randn(shape, generator=gen, dtype=torch.float64)
        full = torch.complex(real, imag)
        return full.to(torch.complex64).to(dtype) if dtype == torch.complex32 else full.to(dtype)
    return real.to(dtype)
