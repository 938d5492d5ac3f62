"""Copies of nested structures of tensors."""

from typing import Any

import torch
from torch.utils._pytree import tree_map


def tree_copy(tree: Any) -> Any:
    """Same structure and values; every tensor is a new tensor holding a copy."""
    return tree_map(lambda x: x.clone() if isinstance(x, torch.Tensor) else x, tree)
