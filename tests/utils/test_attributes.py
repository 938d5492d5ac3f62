from types import SimpleNamespace

import pytest

from quorlin.utils.attributes import recursive_getattr, recursive_setattr


@pytest.fixture
def root():
    return SimpleNamespace(a=SimpleNamespace(b=SimpleNamespace(c=0)), flag=False)


def test_get_and_set_by_path(root):
    recursive_setattr(root, "a.b.c", 5)
    recursive_setattr(root, "flag", True)
    assert recursive_getattr(root, "a.b.c") == 5 and recursive_getattr(root, "flag") is True
    assert recursive_getattr(root, "a.b") is root.a.b


@pytest.mark.parametrize("path", ["missing", "a.missing", "a.b.c.missing", "flag.missing"])
def test_get_missing_is_none(root, path):
    assert recursive_getattr(root, path) is None


def test_get_propagates_other_errors():
    class Raising:
        @property
        def value(self):
            raise RuntimeError("cannot read")

    with pytest.raises(RuntimeError, match="cannot read"):
        recursive_getattr(SimpleNamespace(x=Raising()), "x.value")


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda r: recursive_setattr(r, "a.missing.c", 1), AttributeError, "cannot set 'a.missing.c': 'a.missing' does not exist"),
        (lambda r: recursive_getattr(r, "a..b"), ValueError, "empty component"),
        (lambda r: recursive_setattr(r, "", 1), ValueError, "empty component"),
        (lambda r: recursive_getattr(r, 3), TypeError, "must be a str, got int"),
    ],
)
def test_bad_paths(root, call, error, match):
    with pytest.raises(error, match=match):
        call(root)
    assert root.a.b.c == 0
