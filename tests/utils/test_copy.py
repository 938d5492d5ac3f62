import collections
import dataclasses

import pytest
import torch

from quorlin.utils.copy import (
    can_be_perfectly_copied,
    tree_copy,
    tree_copy_,
    tree_empty_strided_like,
    tree_shadow_copy,
)

Pair = collections.namedtuple("Pair", "a b")


@dataclasses.dataclass(frozen=True)
class Frozen:
    x: torch.Tensor
    n: int = 3


def _tree():
    t = torch.arange(6.0).reshape(2, 3)
    nc = torch.arange(12.0).reshape(3, 4).t()  # non-contiguous
    return [
        t,
        (nc, 5, "s"),
        Pair(torch.tensor(7), None),
        {"k": torch.ones(2, dtype=torch.int64), "o": collections.OrderedDict(z=torch.zeros(1))},
        Frozen(torch.full((2,), 4.0)),
    ]


def _tensors(tree):
    out = []

    def visit(x):
        if isinstance(x, torch.Tensor):
            out.append(x)
        elif isinstance(x, (list, tuple)):
            for y in x:
                visit(y)
        elif isinstance(x, dict):
            for y in x.values():
                visit(y)
        elif dataclasses.is_dataclass(x):
            for f in dataclasses.fields(x):
                visit(getattr(x, f.name))

    visit(tree)
    return out


def test_empty_strided_like_keeps_structure_and_layout():
    tree = _tree()
    new = tree_empty_strided_like(tree)
    assert type(new[1]) is tuple and type(new[2]) is Pair and type(new[3]["o"]) is collections.OrderedDict
    assert type(new[4]) is Frozen and new[4].n == 3 and new[1][1:] == (5, "s")
    for a, b in zip(_tensors(tree), _tensors(new)):
        assert b is not a and b.data_ptr() != a.data_ptr()
        assert (b.shape, b.stride(), b.dtype, b.device) == (a.shape, a.stride(), a.dtype, a.device)


@pytest.mark.parametrize(
    "make, stride, elements",
    [
        (lambda: torch.arange(3.0).expand(4, 3), (0, 1), 3),  # stride 0: one element per place of the base
        (lambda: torch.arange(120.0).reshape(2, 3, 4, 5).to(memory_format=torch.channels_last)[:, :, ::2],
         (60, 1, 30, 3), 105),
        (lambda: torch.arange(10.0)[2:5], (1,), 3),  # the offset is not kept
        (lambda: torch.arange(12.0).reshape(3, 4)[:, 1:3], (4, 1), 10),
    ],
    ids=["expanded", "gappy-channels-last", "offset", "gappy"],
)
def test_empty_strided_like_keeps_the_strides_on_a_compact_base(make, stride, elements):
    x = make()
    buffer = tree_empty_strided_like(x)
    assert buffer.stride() == stride and buffer.storage_offset() == 0
    assert buffer.untyped_storage().nbytes() == elements * x.element_size()
    tree_copy_(buffer, x)
    torch.testing.assert_close(buffer, x)


def test_empty_strided_like_makes_dense_buffers_for_other_overlapping_layouts():
    x = torch.arange(6.0).as_strided((3, 3), (1, 1))  # overlapping windows
    buffer = tree_empty_strided_like(x)
    assert buffer.stride() == (3, 1)
    tree_copy_(buffer, x)
    torch.testing.assert_close(buffer, x)


def test_keep_shares_the_chosen_tensors():
    kept, other = torch.ones(2), torch.ones(2)
    tree = {"kept": kept, "other": [other]}
    for new in (tree_empty_strided_like(tree, keep=lambda t: t is kept),
                tree_shadow_copy(tree, keep=lambda t: t is kept)):
        assert new["kept"] is kept and new["other"][0] is not other


def test_shadow_copy_aliases_memory_and_keeps_it_alive():
    t = torch.randn(3, requires_grad=True) * 2  # has autograd history
    shadow = tree_shadow_copy({"t": t})["t"]
    assert shadow is not t and shadow.data_ptr() == t.data_ptr()
    assert shadow.grad_fn is None and not shadow.requires_grad
    expected = t.detach().clone()
    del t
    torch.testing.assert_close(shadow, expected)


def test_copy_into_fills_every_tensor_and_accepts_reordered_dicts_and_tuples():
    dst = tree_empty_strided_like(_tree())
    src = _tree()
    src[3] = {"o": src[3]["o"], "k": src[3]["k"]}  # other key order
    src[1] = list(src[1])  # list where dst has a tuple
    assert tree_copy_(dst, src) is dst
    for a, b in zip(_tensors(dst), _tensors(_tree())):
        torch.testing.assert_close(a, b)


@pytest.mark.parametrize(
    "dst, src, error, match",
    [
        ((torch.zeros(2),), (torch.zeros(3),), RuntimeError, r"shape \[2\].*at input\[0\], got .*shape \[3\]"),
        ((torch.zeros(2),), (torch.zeros(2, dtype=torch.int32),), RuntimeError, "dtype torch.int32"),
        ((torch.zeros(2),), (torch.zeros(1),), RuntimeError, "shape"),  # would broadcast silently
        ((torch.zeros(2),), (3,), TypeError, "got int"),
        ((torch.zeros(2),), (), TypeError, "expected 1 elements at input, got 0"),
        ({"a": torch.zeros(1)}, {"b": torch.zeros(1)}, TypeError, r"missing \['a'\], unexpected \['b'\]"),
        ((torch.zeros(1), 2), (torch.zeros(1), 3), RuntimeError, r"expected 2 at input\[1\], got 3"),
        ((torch.float32,), (torch.float16,), RuntimeError, "expected torch.float32"),
        ((None,), (torch.zeros(1),), RuntimeError, "expected None"),
        ((torch.Size([2]),), (torch.Size([3]),), RuntimeError, r"expected 2 at input\[0\]\[0\], got 3"),
        # leaves compared as the cache keys compare them: same type, same value, zeros by sign
        ((1,), (True,), RuntimeError, r"expected 1 at input\[0\], got True"),
        ((True,), (1,), RuntimeError, "expected True"),
        ((1,), (1.0,), RuntimeError, "got 1.0"),
        ((0.0,), (-0.0,), RuntimeError, "got -0.0"),
        ((complex(1, 0.0),), (complex(1, -0.0),), RuntimeError, "expected"),
        ((torch.zeros(4, 3).expand(2, 4, 3),), (torch.zeros(2, 4, 3),), RuntimeError, "expanded"),
    ],
)
def test_copy_into_refuses_what_a_static_buffer_cannot_take(dst, src, error, match):
    with pytest.raises(error, match=match):
        tree_copy_(dst, src)


@pytest.mark.parametrize(
    "dst, src",
    [
        ((1, True, 1.0), (1, True, 1.0)),
        ((float("nan"),), (float("nan"),)),
        ((-0.0, complex(float("nan"), 1)), (-0.0, complex(float("nan"), 1))),
        ((torch.float16, None, "a"), (torch.float16, None, "a")),
    ],
)
def test_copy_into_accepts_equal_leaf_values(dst, src):
    tree_copy_(dst, src)


def test_copy_into_copies_values_without_autograd_history():
    dst = (torch.zeros(2),)
    for value in (2.0, 3.0):
        tree_copy_(dst, (torch.full((2,), value, requires_grad=True) * 1,))
    assert not dst[0].requires_grad and dst[0].grad_fn is None
    assert dst[0].tolist() == [3.0, 3.0]


def test_copy_into_skips_and_guards_tensors_used_in_place_and_lists_the_pairs():
    shared, copied = torch.zeros(2), torch.zeros(2)
    dst = [shared, {"b": copied, "a": 1}]
    version = shared._version
    pairs = []
    tree_copy_(dst, (shared, {"a": 1, "b": torch.ones(2)}), shared={id(shared)}, pairs=pairs)
    assert shared._version == version  # not copied onto itself
    assert copied.tolist() == [1.0, 1.0]
    assert [(d is shared, d is copied) for d, _ in pairs] == [(True, False), (False, True)]
    with pytest.raises(RuntimeError, match=r"at input\[0\] the very tensor that is used in place"):
        tree_copy_(dst, (torch.ones(2), {"a": 1, "b": torch.ones(2)}), shared={id(shared)})
    assert shared.tolist() == [0.0, 0.0]


def test_tree_copy_clones_tensors_and_shares_other_leaves():
    obj = object()
    tree = {"t": torch.arange(3), "l": [obj, 1]}
    new = tree_copy(tree)
    assert new["t"] is not tree["t"] and new["t"].data_ptr() != tree["t"].data_ptr()
    assert torch.equal(new["t"], tree["t"]) and new["l"][0] is obj


@pytest.mark.parametrize(
    "obj, expected",
    [
        ((torch.zeros(2), {"a": torch.ones(1), "b": [1, 2.0, None, "s"]}), True),
        (((), {}), True),
        (Pair(torch.zeros(1), torch.float16), True),
        ((torch.device("cpu"), torch.Size([2, 3])), True),
        (torch.zeros(2, requires_grad=True), False),
        (torch.nn.Parameter(torch.zeros(2), requires_grad=False), False),
        (torch.zeros(2, 2).to_sparse(), False),
        ([object()], False),
        ({torch.zeros(1)}, False),
        (Frozen(torch.zeros(1)), False),
        (collections.OrderedDict(a=torch.zeros(1)), False),
    ],
)
def test_can_be_perfectly_copied(obj, expected):
    assert can_be_perfectly_copied(obj) is expected
