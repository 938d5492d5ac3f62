"""Graph passes that route CUDA graphs to the quorlin_cuda operators.

They run on NVIDIA CUDA builds, for graphs that use a CUDA device.

The compile driver imports this module only when its device filter lets it
run, and replaces the graph module with what :func:`apply_fx_passes` returns.
No pass is defined yet: the graph module comes back unchanged.
"""

from typing import Any, List

import torch


def apply_fx_passes(gm: torch.fx.GraphModule, example_inputs: List[Any]) -> torch.fx.GraphModule:
    """Returns the graph module that replaces ``gm``; ``gm`` itself for now."""
    return gm
