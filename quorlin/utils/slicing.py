"""Views that take a broadcast operand back out of its expanded tensor.

TorchInductor hands extern kernels their extra operands expanded to the
output's size (stride 0 along the broadcast dimensions).  These functions
return the operand's own values as a view, without copying, also when a
broadcast dimension has size 0.
"""

import torch


def _last_along_leading(tensor: torch.Tensor, keep: int, what: str) -> torch.Tensor:
    """A view of ``tensor`` at the last index of every dimension but the
    trailing ``keep`` ones.

    A leading dimension of size 0 has no last index: it is dropped when it is
    a broadcast dimension (stride 0, the values live at the same place for
    every index), and is an error otherwise.
    """
    lead = tensor.dim() - keep
    if lead < 0:
        raise ValueError(f"{what}: expected a tensor with at least {keep} dimension(s), got a {tensor.dim()}-D tensor")
    offset = tensor.storage_offset()
    for dim in range(lead):
        size, stride = tensor.size(dim), tensor.stride(dim)
        if size > 0:
            offset += (size - 1) * stride
        elif stride != 0:
            raise ValueError(
                f"{what}: dimension {dim} of a tensor of shape {list(tensor.shape)} is empty and not a "
                "broadcast dimension, so it holds no values to keep"
            )
    return tensor.as_strided(tensor.shape[lead:], tensor.stride()[lead:], offset)


def only_keep_last_element(tensor: torch.Tensor) -> torch.Tensor:
    """The last element of ``tensor`` as a one-element 1-D view (shape [1]).

    For a scalar broadcast over an output, this is the scalar.
    """
    last = _last_along_leading(tensor, 0, "only_keep_last_element")
    return last.reshape(1)


def only_keep_last_dim(tensor: torch.Tensor) -> torch.Tensor:
    """The last row of ``tensor`` along its last dimension: a 1-D view of
    length ``tensor.size(-1)``.

    For a bias of N features broadcast over an [..., N] output, this is the
    bias.
    """
    return _last_along_leading(tensor, 1, "only_keep_last_dim")
