"""The package logger.

Callers pass one fully built message string.  The logger propagates to the
root logger, so applications configure output the usual way
(``logging.basicConfig``, ``logging.getLogger("quorlin").setLevel(...)``).
"""

import logging

logger = logging.getLogger("quorlin")
