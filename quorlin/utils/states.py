"""Process and per-thread state that Python code hands to native code.

Environment variables carry process-wide switches (read by the operator
libraries on each call); PyTorch's thread-local Python object map carries
per-thread values that native code reads with the GIL held.
"""

import os
from typing import Any, Optional

import torch


def get_env_var(name: str) -> Optional[str]:
    """The variable's text, or None when it is unset."""
    return os.environ.get(name)


def _env_text(value: Any) -> Optional[str]:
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
    text = _env_text(value)
    if os.environ.get(name) == text:
        return
    if text is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = text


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
