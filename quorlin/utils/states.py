"""Process and per-thread state that Python code hands to native code.

Environment variables carry process-wide switches (read by the operator
libraries on each call); PyTorch's thread-local Python object map carries
per-thread values that native code reads with the GIL held.
"""

import os
import sys
from typing import Any, Dict, Optional

import torch


# The class of the process environment mapping; a replacement (a plain dict
# in a test, say) is used through its mapping methods.
_ENVIRON_TYPE = type(os.environ)
# How ``os.environ`` encodes the text it keeps (on POSIX systems; elsewhere
# its entries are text and the mapping methods are used).
_FS_ENCODING = sys.getfilesystemencoding() if os.name != "nt" else None
_ENCODED_NAMES: Dict[str, Any] = {}


def _encoded_name(environ: Any, name: str) -> Any:
    key = _ENCODED_NAMES.get(name)
    if key is None:
        key = _ENCODED_NAMES[name] = environ.encodekey(name)
    return key


# Reads and writes run around every call of a compiled callable, so the
# process environment is used through its encoded entries, the way
# ``os.environ`` itself keeps them, with the name encoded once and the value
# encoded as ``os.environ`` encodes it: going through its mapping methods
# costs microseconds (``get`` of an unset variable raises and catches a
# ``KeyError``, ``pop`` reads before it deletes, each step encodes the name
# again in a Python function of its own).


def get_env_var(name: str) -> Optional[str]:
    """The variable's text, or None when it is unset."""
    environ = os.environ
    if type(environ) is not _ENVIRON_TYPE or _FS_ENCODING is None:
        return environ.get(name)
    key = _ENCODED_NAMES.get(name)  # _encoded_name, inlined: this runs on every call
    if key is None:
        key = _encoded_name(environ, name)
    value = environ._data.get(key)
    return None if value is None else value.decode(_FS_ENCODING, "surrogateescape")


def env_text(value: Any) -> Optional[str]:
    """The text :func:`set_env_var` stores for ``value`` (None: unset)."""
    if value is None:
        return None
    if isinstance(value, str):
        return value
    return "1" if value else "0"


def set_env_var(name: str, value: Any) -> None:
    """Stores ``value`` as the variable's text; None unsets it.

    True stores "1" and False "0" (native readers take only "1" as true); a
    string is stored as is, so handing back what :func:`get_env_var`
    returned restores the earlier state, absence included.  Nothing is
    written when the text would not change, so steady-state calls never race
    native readers on other threads.
    """
    text = value if value is None or type(value) is str else env_text(value)
    environ = os.environ
    if type(environ) is not _ENVIRON_TYPE or _FS_ENCODING is None:
        if environ.get(name) != text:
            if text is None:
                environ.pop(name, None)
            else:
                environ[name] = text
        return
    key = _ENCODED_NAMES.get(name)
    if key is None:
        key = _encoded_name(environ, name)
    data = environ._data
    if text is None:
        if key in data:
            os.unsetenv(key)
            data.pop(key, None)
        return
    encoded = text.encode(_FS_ENCODING, "surrogateescape")
    if data.get(key) != encoded:
        os.putenv(key, encoded)
        data[key] = encoded


def set_obj_in_tls(key: str, obj: Any) -> None:
    """Stores ``obj`` under ``key`` in the calling thread's Python object map."""
    torch._C._stash_obj_in_tls(key, obj)


def remove_obj_in_tls(key: str) -> None:
    """Deletes ``key`` from the calling thread's Python object map, if present.

    A PyTorch without a removal entry gets None stored instead, which the
    native readers treat as absent, so no stale value is left behind.
    """
    if not torch._C._is_key_in_tls(key):
        return
    remove = getattr(torch._C, "_remove_obj_from_tls", None)
    if remove is not None:
        remove(key)
    else:
        torch._C._stash_obj_in_tls(key, None)


def get_obj_in_tls(key: str, default: Any = None) -> Any:
    """The calling thread's value under ``key``, or ``default`` when absent."""
    if torch._C._is_key_in_tls(key):
        return torch._C._get_obj_in_tls(key)
    return default
