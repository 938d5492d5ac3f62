"""Which device types a graph module computes on.

The compile driver chooses the backend passes to run (and whether CUDA graphs
apply) from the device types of a graph: "cpu", "cuda", "npu", ...
"""

from typing import Any, Iterable, List

import torch
import torch.utils._pytree as pytree


def _device_type(device: Any) -> str:
    if isinstance(device, torch.device):
        return device.type
    return torch.device(device).type


def _tensor_device_types(values: Iterable[Any]) -> Iterable[str]:
    for value in values:
        if isinstance(value, torch.Tensor):
            yield value.device.type


def get_devices_from_graph_module(gm: torch.fx.GraphModule, example_inputs: List[Any]) -> List[str]:
    """Device types of the example inputs, the module's parameters and buffers,
    the values recorded on the graph's nodes (``node.meta["val"]``, set by
    tracing) and explicit ``device=`` arguments of its calls.

    Returns each type once, in the order first seen; an empty list when the
    graph touches no tensor.
    """
    found = {}

    def add(device_type: str) -> None:
        found.setdefault(device_type, None)

    for device_type in _tensor_device_types(example_inputs):
        add(device_type)
    for device_type in _tensor_device_types(gm.parameters()):
        add(device_type)
    for device_type in _tensor_device_types(gm.buffers()):
        add(device_type)
    for node in gm.graph.nodes:
        for device_type in _tensor_device_types(pytree.tree_leaves(node.meta.get("val"))):
            add(device_type)
        device = node.kwargs.get("device")
        if isinstance(device, (torch.device, str)):
            add(_device_type(device))
    return list(found)
