"""Graph passes that apply to every traced graph, whatever its devices.

They run first, on the ATen-level graph, before any device-specific backend.

The compile driver imports this module only when its device filter lets it
run, and replaces the graph module with what :func:`apply_fx_passes` returns.
No pass is defined yet: the graph module comes back unchanged.
"""

from typing import Any, List

import torch


def apply_fx_passes(gm: torch.fx.GraphModule, example_inputs: List[Any]) -> torch.fx.GraphModule:
    """Returns the graph module that replaces ``gm``; ``gm`` itself for now."""
    return gm
