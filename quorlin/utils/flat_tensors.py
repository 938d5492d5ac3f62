"""Flat tensor sequences: nested structures as a tuple of tensors and back.

TorchScript tracing only passes tensors in and out of a graph.  ``flattern``
turns a nested object, such as an argument pair ``(args, kwargs)`` or a
callable's outputs, into a tuple ``(header, t0, t1, ...)``: the tensors of the
object in a fixed order, preceded by one ``uint8`` tensor that describes
everything else (nesting, container kinds, dictionary keys and the non-tensor
values).  ``unflattern`` rebuilds the object from that tuple alone.

The header is JSON text behind a magic prefix, so it is plain data: decoding
it never imports, evaluates or unpickles anything, and a traced module whose
graph carries headers as constants can be saved and loaded safely.

What can be carried:

* tensors (any tensor object, passed through as is),
* ``None``, ``bool``, ``int`` (of any length), ``float``, ``str``,
* ``torch.dtype``, ``torch.device``, ``torch.layout``, ``torch.memory_format``,
* ``tuple``, ``list`` and ``dict`` with ``str`` keys, nested up to
  :data:`MAX_DEPTH` levels deep.

Containers must be of exactly these types (a named tuple or an ordered dict
would come back as a plain one); anything else makes ``flattern`` raise
``TypeError``, and ``can_be_perfectly_flattened`` answers False for it.

Two objects of the same shape give sequences of the same length and order: a
list and a tuple with the same items place their tensors alike, and the
tensors of a dict are placed in the sorted order of its keys, so dicts that
differ only in insertion order (keyword arguments given in another order)
line up too.  The header still records the exact container kinds and key
order, so ``unflattern`` gives back the object that was flattened.

While ``torch.jit.trace`` runs, headers are read and made without being
recorded: a header read from a graph input bakes the example's structure into
the graph, and a header produced for the outputs becomes a graph constant.
"""

import contextlib
import json
from typing import Any, Dict, Iterator, List, Tuple

import torch

__all__ = ["flattern", "unflattern", "can_be_perfectly_flattened", "tracer_paused", "MAX_DEPTH"]

_MAGIC = b"QFT1"

# Tags of the JSON nodes.  Scalars (None, bool, int, float, str) are JSON
# values of their own; every other node is a one-entry JSON object.
_TENSOR = "T"
_TUPLE = "t"
_LIST = "l"
_DICT = "d"
# An int too long for JSON's decimal text (Python refuses to convert ints of
# more than ``sys.get_int_max_str_digits()`` digits), as hexadecimal text,
# which has no such limit.
_BIG_INT = "x"
# Ints of up to this many bits stay JSON numbers: fewer digits than the
# smallest limit Python allows (640).
_MAX_DECIMAL_INT_BITS = 2000

# Containers nest at most this deep; deeper structures are refused (and so
# are headers that claim them) instead of exhausting the interpreter's stack.
MAX_DEPTH = 200
_ENUM_TAGS = {
    torch.dtype: "dtype",
    torch.device: "device",
    torch.layout: "layout",
    torch.memory_format: "memory_format",
}

_SCALAR_TYPES = (type(None), bool, int, float, str)


def _named_torch_values(kind: type) -> Dict[str, Any]:
    # Read from the module's own namespace: no lazy attribute lookup runs.
    return {str(v): v for v in vars(torch).values() if isinstance(v, kind)}


_ENUM_VALUES: Dict[str, Dict[str, Any]] = {}


def _enum_value(tag: str, text: Any) -> Any:
    if not isinstance(text, str):
        raise ValueError(f"unflattern: malformed {tag} entry {text!r} in the header")
    if tag == "device":
        try:
            return torch.device(text)
        except RuntimeError as e:
            raise ValueError(f"unflattern: malformed device {text!r} in the header") from e
    kind = {"dtype": torch.dtype, "layout": torch.layout, "memory_format": torch.memory_format}[tag]
    table = _ENUM_VALUES.get(tag)
    if table is None:
        table = _ENUM_VALUES[tag] = _named_torch_values(kind)
    try:
        return table[text]
    except KeyError:
        raise ValueError(f"unflattern: unknown {tag} {text!r} in the header") from None


@contextlib.contextmanager
def tracer_paused() -> Iterator[bool]:
    """Runs the block unrecorded by an active TorchScript tracer.

    Yields whether a tracer was active.
    """
    state = torch._C._get_tracing_state()
    if state is None:
        yield False
        return
    torch._C._set_tracing_state(None)
    try:
        yield True
    finally:
        torch._C._set_tracing_state(state)


class _Encoder:
    def __init__(self) -> None:
        self.tensors: List[torch.Tensor] = []
        self._active: set = set()

    def encode(self, obj: Any) -> Any:
        if isinstance(obj, torch.Tensor):
            self.tensors.append(obj)
            return {_TENSOR: len(self.tensors) - 1}
        kind = type(obj)
        if kind in _SCALAR_TYPES:
            if kind is int and obj.bit_length() > _MAX_DECIMAL_INT_BITS:
                return {_BIG_INT: hex(obj)}
            return obj
        if kind in _ENUM_TAGS:
            return {_ENUM_TAGS[kind]: str(obj)}
        if kind in (tuple, list, dict):
            if id(obj) in self._active:
                raise ValueError("flattern: cannot flatten a structure that contains itself")
            # Containers on the way down are the ones being encoded.
            if len(self._active) >= MAX_DEPTH:
                raise ValueError(f"flattern: containers nest deeper than {MAX_DEPTH} levels")
            self._active.add(id(obj))
            try:
                if kind is dict:
                    return {_DICT: self._encode_dict(obj)}
                return {_TUPLE if kind is tuple else _LIST: [self.encode(x) for x in obj]}
            finally:
                self._active.discard(id(obj))
        raise TypeError(
            f"flattern: cannot carry a value of type {kind.__module__}.{kind.__qualname__}; "
            "supported are tensors, None, bool, int, float, str, torch.dtype, torch.device, "
            "torch.layout, torch.memory_format, and tuple, list and dict (with str keys) of them"
        )

    def _encode_dict(self, obj: dict) -> List[List[Any]]:
        for key in obj:
            if type(key) is not str:
                raise TypeError(
                    f"flattern: dictionary keys must be str, got a key of type {type(key).__qualname__}"
                )
        # Values are visited in sorted key order so that the tensor order
        # does not depend on insertion order; the pairs keep insertion order.
        encoded = {key: self.encode(obj[key]) for key in sorted(obj)}
        return [[key, encoded[key]] for key in obj]


def _encode(encoder: _Encoder, obj: Any) -> Any:
    try:
        return encoder.encode(obj)
    except RecursionError as e:  # the caller's own stack was already deep
        raise ValueError("flattern: the structure nests too deeply for the interpreter's stack") from e


def flattern(obj: Any) -> Tuple[torch.Tensor, ...]:
    """The flat tensor sequence ``(header, *tensors)`` that stands for ``obj``.

    Raises ``TypeError`` for a value it cannot carry and ``ValueError`` for a
    structure that contains itself or nests containers deeper than
    :data:`MAX_DEPTH` levels.
    """
    encoder = _Encoder()
    tree = _encode(encoder, obj)
    text = json.dumps(tree, ensure_ascii=True, allow_nan=True, separators=(",", ":"))
    with tracer_paused() as tracing:
        header = torch.frombuffer(bytearray(_MAGIC + text.encode("ascii")), dtype=torch.uint8)
    if tracing:
        # A tensor the tracer has not seen cannot be a graph output; a copy
        # made while recording turns the header into a graph constant.
        header = header.clone()
    return (header, *encoder.tensors)


def _big_int(text: Any) -> int:
    if type(text) is str and text.lstrip("-").startswith("0x"):
        try:
            return int(text, 16)
        except ValueError:
            pass
    raise ValueError(f"unflattern: malformed int entry {text!r} in the header")


class _Decoder:
    def __init__(self, tensors: Tuple[torch.Tensor, ...]) -> None:
        self.tensors = tensors
        self.used = [False] * len(tensors)
        self.depth = 0

    def decode(self, node: Any) -> Any:
        if node is None or type(node) in (bool, int, float, str):
            return node
        if type(node) is not dict or len(node) != 1:
            raise ValueError(f"unflattern: malformed header node {node!r}")
        ((tag, value),) = node.items()
        if tag == _TENSOR:
            return self._tensor(value)
        if tag in (_TUPLE, _LIST, _DICT):
            if self.depth >= MAX_DEPTH:
                raise ValueError(f"unflattern: the header nests containers deeper than {MAX_DEPTH} levels")
            self.depth += 1
            try:
                if tag == _DICT:
                    return self._dict(value)
                if type(value) is not list:
                    raise ValueError(f"unflattern: malformed sequence node {node!r}")
                items = [self.decode(x) for x in value]
                return tuple(items) if tag == _TUPLE else items
            finally:
                self.depth -= 1
        if tag == _BIG_INT:
            return _big_int(value)
        if tag in _ENUM_TAGS.values():
            return _enum_value(tag, value)
        raise ValueError(f"unflattern: unknown header tag {tag!r}")

    def _tensor(self, index: Any) -> torch.Tensor:
        if type(index) is not int or not 0 <= index < len(self.tensors) or self.used[index]:
            raise ValueError(
                f"unflattern: header refers to tensor {index!r}, but the sequence holds "
                f"{len(self.tensors)} tensors after the header (each used once)"
            )
        self.used[index] = True
        return self.tensors[index]

    def _dict(self, pairs: Any) -> dict:
        if type(pairs) is not list:
            raise ValueError(f"unflattern: malformed dict node {pairs!r}")
        result = {}
        for pair in pairs:
            if type(pair) is not list or len(pair) != 2 or type(pair[0]) is not str or pair[0] in result:
                raise ValueError(f"unflattern: malformed dict entry {pair!r}")
            result[pair[0]] = None  # keeps insertion order; filled below
        # Decode values in sorted key order, as flattern visited them, so that
        # each {"T": i} meets the index it was given.
        decoded = {key: self.decode(value) for key, value in sorted(pairs, key=lambda p: p[0])}
        for key in result:
            result[key] = decoded[key]
        return result


def _read_header(header: Any) -> Any:
    if not isinstance(header, torch.Tensor) or header.dtype != torch.uint8 or header.dim() != 1:
        raise ValueError(
            "unflattern: the first element must be the uint8 header tensor made by flattern, got "
            + (f"a {header.dtype} tensor of shape {tuple(header.shape)}"
               if isinstance(header, torch.Tensor) else f"a {type(header).__qualname__}")
        )
    with tracer_paused():
        data = bytes(header.detach().cpu().contiguous().numpy())
    if not data.startswith(_MAGIC):
        raise ValueError("unflattern: the header tensor was not made by flattern (bad magic)")
    try:
        return json.loads(data[len(_MAGIC):].decode("ascii"))
    except (ValueError, RecursionError) as e:  # bad text, an overlong number, too deep
        raise ValueError(f"unflattern: the header tensor is corrupt ({e})") from e


def unflattern(flat: Any) -> Any:
    """Rebuilds the object that ``flattern`` turned into ``flat``.

    ``flat`` is a tuple or list ``(header, *tensors)``; the tensors are put in
    place as they are.  A sequence that was not made by ``flattern``, or whose
    tensor count does not match its header, raises ``ValueError``.
    """
    if not isinstance(flat, (tuple, list)):
        raise TypeError(
            f"unflattern: expected the tuple of tensors made by flattern, got {type(flat).__qualname__}"
        )
    if len(flat) == 0:
        raise ValueError("unflattern: empty sequence; expected at least the header tensor")
    tree = _read_header(flat[0])
    decoder = _Decoder(tuple(flat[1:]))
    try:
        obj = decoder.decode(tree)
    except RecursionError as e:
        raise ValueError("unflattern: the header nests too deeply for the interpreter's stack") from e
    if not all(decoder.used):
        raise ValueError(
            f"unflattern: the sequence holds {len(decoder.used)} tensors after the header, "
            f"but the header places only {sum(decoder.used)}"
        )
    return obj


def can_be_perfectly_flattened(obj: Any) -> bool:
    """Whether ``flattern(obj)`` succeeds, so that ``unflattern`` rebuilds ``obj`` exactly."""
    try:
        _encode(_Encoder(), obj)
    except (TypeError, ValueError):
        return False
    return True
