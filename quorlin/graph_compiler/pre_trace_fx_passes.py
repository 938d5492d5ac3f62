"""Graph passes run on the captured FX graph before it is traced to ATen.

These passes see the graph as the frontend captured it (torch-level calls,
modules and methods), before decompositions apply: a rewrite that must
happen above ATen level belongs here.  There is none yet, so the graph
comes back unchanged.
"""

from typing import Any, List

import torch


def apply_fx_passes(gm: torch.fx.GraphModule, example_inputs: List[Any]) -> torch.fx.GraphModule:
    """Returns the graph module that replaces ``gm``; ``gm`` itself for now."""
    return gm
