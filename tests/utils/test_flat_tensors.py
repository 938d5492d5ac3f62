import collections
import enum
import json
import math
import pickle

import pytest
import torch

from quorlin.utils.flat_tensors import MAX_DEPTH, can_be_perfectly_flattened, flattern, unflattern

A = torch.arange(6.0).reshape(2, 3)
B = torch.ones(4, dtype=torch.int64)
C = torch.zeros(1, 2, 2, 2).to(memory_format=torch.channels_last)


def _nested(depth, leaf):
    """``leaf`` inside ``depth`` containers, alternating lists, tuples and dicts."""
    obj = leaf
    for i in range(depth):
        obj = ([obj], (obj,), {"k": obj})[i % 3]
    return obj


def assert_same(got, expected):
    """Exact structural equality: container and scalar types must match, tensors by identity."""
    assert type(got) is type(expected), (got, expected)
    if isinstance(expected, torch.Tensor):
        assert got is expected
    elif isinstance(expected, (tuple, list)):
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            assert_same(g, e)
    elif isinstance(expected, dict):
        assert list(got) == list(expected)  # insertion order kept
        for key in expected:
            assert_same(got[key], expected[key])
    elif isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(got)
    elif isinstance(expected, float):
        assert got == expected and math.copysign(1.0, got) == math.copysign(1.0, expected)
    else:
        assert got == expected


ROUND_TRIPS = {
    "empty pair": ((), {}),
    "list inputs pair": ([A, B], {}),
    "tensor alone": A,
    "scalars": (None, True, False, 0, -7, 2**70, 1.5, -0.0, float("inf"), float("nan"), "", "héllo ✓", "\ud800"),
    # too long for decimal text (4300 digits by default)
    "long ints": [10**5000, -(10**5000), 2**2000, 2**2001],
    "deepest nesting": _nested(MAX_DEPTH, A),
    "bool and int stay apart": [True, 1, 1.0],
    "nested containers": ((A, [B, (C, [])], {"x": A, "y": [None, B]}), {"k": {"deep": ((C,),)}}),
    "dict order": {"z": A, "a": B, "m": 3},
    "same tensor twice": (A, A, {"again": A}),
    "torch enums": {
        "dtype": torch.bfloat16,
        "device": torch.device("cuda", 1),
        "cpu": torch.device("cpu"),
        "layout": torch.sparse_coo,
        "memory_format": torch.channels_last,
    },
    "parameter leaf": (torch.nn.Parameter(torch.ones(2)),),
}


@pytest.mark.parametrize("obj", list(ROUND_TRIPS.values()), ids=list(ROUND_TRIPS))
def test_round_trip(obj):
    flat = flattern(obj)
    assert type(flat) is tuple and all(isinstance(t, torch.Tensor) for t in flat)
    assert flat[0].dtype == torch.uint8 and flat[0].dim() == 1
    assert can_be_perfectly_flattened(obj)
    assert_same(unflattern(flat), obj)
    # Rebuilding needs nothing but the sequence (also as a list).
    assert_same(unflattern(list(flat)), obj)


def test_tensors_follow_the_header_in_order():
    flat = flattern(((A, B), {"c": C}))
    assert flat[1] is A and flat[2] is B and flat[3] is C


@pytest.mark.parametrize(
    "first, second",
    [
        (([A, B], {}), ((A, B), {})),  # list and tuple place their tensors alike
        ({"a": A, "b": B}, {"b": B, "a": A}),  # insertion order does not move tensors
        (((A,), {"x": B, "y": C}), ((A,), {"y": C, "x": B})),
    ],
)
def test_same_shape_gives_same_tensor_positions(first, second):
    f1, f2 = flattern(first), flattern(second)
    assert len(f1) == len(f2)
    assert all(a is b for a, b in zip(f1[1:], f2[1:]))
    # ... while each still rebuilds its own container kinds and key order.
    assert_same(unflattern(f2), second)


class Color(enum.IntEnum):
    RED = 1


Point = collections.namedtuple("Point", "x y")


class Opaque:
    pass


def _cyclic():
    items = [A]
    items.append(items)
    return items


UNCARRIED = {
    "object": (Opaque(), TypeError),
    "named tuple": (Point(A, B), TypeError),
    "ordered dict": (collections.OrderedDict(a=A), TypeError),
    "int dict key": ({1: A}, TypeError),
    "bytes": (b"raw", TypeError),
    "int enum": (Color.RED, TypeError),
    "set": ({1, 2}, TypeError),
    "torch.Size": (torch.Size([2, 3]), TypeError),
    "nested deep inside": (((), {"k": [1, {"x": Opaque()}]}), TypeError),
    "cycle": (_cyclic(), ValueError),
    "too deep": (_nested(MAX_DEPTH + 1, A), ValueError),
    "far too deep": (_nested(100_000, 1), ValueError),
}


@pytest.mark.parametrize("obj, error", list(UNCARRIED.values()), ids=list(UNCARRIED))
def test_what_cannot_be_carried_is_reported(obj, error):
    assert can_be_perfectly_flattened(obj) is False
    with pytest.raises(error, match="flattern"):
        flattern(obj)


def _header(text: bytes) -> torch.Tensor:
    return torch.frombuffer(bytearray(text), dtype=torch.uint8)


def _valid_header():
    return flattern((A,))[0]


BAD_SEQUENCES = {
    "not a sequence": (A, TypeError, "expected the tuple"),
    "empty": ((), ValueError, "empty"),
    "first is no tensor": ((1, A), ValueError, "header tensor"),
    "header of wrong dtype": ((torch.zeros(4), A), ValueError, "header tensor"),
    "bad magic": ((_header(b'XXXX{"T":0}'), A), ValueError, "bad magic"),
    "corrupt json": ((_header(b"QFT1{not json"), A), ValueError, "corrupt"),
    "too few tensors": ((_valid_header(),), ValueError, "refers to tensor 0"),
    "too many tensors": ((_valid_header(), A, B), ValueError, "places only 1"),
    "tensor used twice": ((_header(b'QFT1{"t":[{"T":0},{"T":0}]}'), A), ValueError, "refers to tensor 0"),
    "unknown tag": ((_header(b'QFT1{"eval":"1+1"}'),), ValueError, "unknown header tag"),
    "unknown dtype": ((_header(b'QFT1{"dtype":"os.system"}'),), ValueError, "unknown dtype"),
    "bad device": ((_header(b'QFT1{"device":"nowhere:9"}'),), ValueError, "malformed device"),
    "duplicate dict key": ((_header(b'QFT1{"d":[["a",1],["a",2]]}'),), ValueError, "malformed dict entry"),
    "too deep": ((_header(b"QFT1" + b'{"l":[' * (MAX_DEPTH + 1) + b"1" + b"]}" * (MAX_DEPTH + 1)),), ValueError, "deeper than"),
    "deeper than the stack": ((_header(b"QFT1" + b"[" * 100_000 + b"]" * 100_000),), ValueError, "corrupt"),
    "overlong decimal int": ((_header(b"QFT1" + b"1" * 5000),), ValueError, "corrupt"),
    "malformed long int": ((_header(b'QFT1{"x":"12"}'),), ValueError, "malformed int"),
}


@pytest.mark.parametrize("flat, error, message", list(BAD_SEQUENCES.values()), ids=list(BAD_SEQUENCES))
def test_malformed_sequences_are_refused(flat, error, message):
    with pytest.raises(error, match=message):
        unflattern(flat)


class _Payload:
    ran = False

    def __reduce__(self):
        return (_mark_ran, ())


def _mark_ran():
    _Payload.ran = True


def test_pickle_payload_in_a_header_never_runs():
    # A header that a pickle-based decoder would execute.
    payload = pickle.dumps(_Payload())
    for data in (payload, b"QFT1" + payload):
        with pytest.raises(ValueError):
            unflattern((_header(data),))
    assert _Payload.ran is False


def test_header_is_plain_json():
    header = flattern(((A,), {"dtype": torch.float16, "n": None}))[0]
    data = bytes(header.numpy())
    assert data.startswith(b"QFT1")
    json.loads(data[4:].decode("ascii"))


def test_header_is_a_fresh_tensor_each_call():
    obj = ((A,), {"k": 1})
    h1, h2 = flattern(obj)[0], flattern(obj)[0]
    assert h1.data_ptr() != h2.data_ptr()
    h1.zero_()
    assert_same(unflattern((h2, A)), obj)
