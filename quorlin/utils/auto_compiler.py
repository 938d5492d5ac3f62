"""What the auto compilers (TorchScript tracing, CUDA-graph capture) share.

An auto compiler follows one protocol: ``is_compiling()``,
``get_inputs_key(func, inputs, kwargs)``, ``get_outputs_key(func, outputs)``
and ``compile(func, inputs, kwargs)``.  The caller keeps the cache; the
compiler tells it, per thread, whether a compile is running.
"""

import contextlib
import threading
from typing import Iterator


class CompilingFlag:
    """Per-thread "a compile is running" flag of one auto compiler."""

    def __init__(self) -> None:
        self._local = threading.local()

    def get(self) -> bool:
        return getattr(self._local, "value", False)

    @contextlib.contextmanager
    def set(self) -> Iterator[None]:
        """Sets the flag for the block and restores the previous value after,
        so a compile nested in another on this thread leaves it set for the
        rest of the outer one."""
        previous = self.get()
        self._local.value = True
        try:
            yield
        finally:
            self._local.value = previous
