"""Compile side of quorlin: configuration, overrides, decompositions, driver.

``apply_mode`` and ``apply_options`` turn ``compile_fx``'s ``mode`` and
``options`` arguments into configuration patches (dotted keys, see
:mod:`quorlin.graph_compiler.config`).
"""

from typing import Any, Dict, Optional

# TorchInductor's modes; ``compile_fx(mode=...)`` selects one of them.
INDUCTOR_MODES = ("default", "reduce-overhead", "max-autotune", "max-autotune-no-cudagraphs")


def apply_mode(config_patches: Dict[str, Any], mode: Optional[str], model: Any = None) -> None:
    """Adds the configuration patches of ``mode`` to ``config_patches`` in place."""
    if mode is None:
        return
    if mode not in INDUCTOR_MODES:
        raise ValueError(f"Unknown compile mode {mode!r}; expected one of {', '.join(INDUCTOR_MODES)}")
    config_patches["inductor.mode"] = None if mode == "default" else mode


def apply_options(config_patches: Dict[str, Any], options: Optional[Dict[str, Any]]) -> None:
    """Merges ``options`` into ``config_patches`` in place; None adds nothing."""
    if options:
        config_patches.update(options)
