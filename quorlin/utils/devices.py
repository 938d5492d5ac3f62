"""Which device types a graph module computes on.

The compile driver chooses the backend passes to run (and whether CUDA graphs
apply) from the device types of a graph: "cpu", "cuda", "npu", ...
"""

from typing import Any, Dict, Iterable, List, Optional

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


def _node_values(gm: torch.fx.GraphModule, node: torch.fx.Node) -> List[Any]:
    meta = node.meta
    if "val" in meta or "example_value" in meta:
        return pytree.tree_leaves(meta["val"] if "val" in meta else meta["example_value"])
    if node.op == "get_attr":  # a weight or a constant the tracer folded in
        from quorlin.utils.attributes import recursive_getattr

        return [recursive_getattr(gm, node.target)]
    return []


def _is_empty(t: torch.Tensor) -> bool:
    numel = t.numel()
    return isinstance(numel, int) and numel == 0


def _current_cuda_device() -> torch.device:
    """The device an index-less ``"cuda"`` names, as fake tensors resolve it:
    the current device once CUDA is initialised, else device 0 (which is
    what initialising it makes current).  Never initialises CUDA."""
    if torch.cuda.is_initialized():
        return torch.device("cuda", torch.cuda.current_device())
    return torch.device("cuda", 0)


def _argument_device(device: Any, recorded: List[torch.device]) -> Optional[torch.device]:
    """The device that an explicit ``device=`` argument names, with an
    index-less CUDA device resolved to the CUDA device of the node's
    recorded values, or else to the current CUDA device; None for a value
    that names no device."""
    if not isinstance(device, (torch.device, str)):
        return None
    device = torch.device(device)
    if device.type == "cuda" and device.index is None:
        return next((d for d in recorded if d.type == "cuda"), None) or _current_cuda_device()
    return device


def get_device_node_mapping(gm: torch.fx.GraphModule) -> Dict[torch.device, torch.fx.Node]:
    """The first node of ``gm`` that computes on each device, as TorchInductor
    counts them for CUDA graphs: inputs only when something uses them,
    tensors recorded on the nodes (``val``, or ``example_value`` as Dynamo
    records it), the tensors that ``get_attr`` nodes fetch and explicit
    ``device=`` arguments (an index-less ``"cuda"`` as the device it names:
    that of the node's recorded value, or else the current one); empty CPU
    tensors and the meta device do not count."""
    found: Dict[torch.device, torch.fx.Node] = {}
    for node in gm.graph.nodes:
        if node.op == "output" or (node.op == "placeholder" and not node.users):
            continue
        tensors = [value for value in _node_values(gm, node) if isinstance(value, torch.Tensor)]
        devices = [t.device for t in tensors if not (t.device.type == "cpu" and _is_empty(t))]
        device = _argument_device(node.kwargs.get("device"), [t.device for t in tensors])
        if device is not None:
            devices.append(device)
        for device in devices:
            if device.type != "meta":
                found.setdefault(device, node)
    return found


def cudagraph_skip_reason(gm: torch.fx.GraphModule) -> Optional[str]:
    """Why replays of a CUDA graph captured from ``gm`` would not compute what
    ``gm`` computes, or None.

    Work on the CPU runs once, while the graph is captured, and a replay
    repeats only the kernels of the capture's device: a graph with a node on
    the CPU, or with nodes on more than one device, must run uncaptured (the
    rules of TorchInductor's own CUDA graphs).  A graph without any tensor
    gives None: the call decides.
    """
    mapping = get_device_node_mapping(gm)
    cpu_node = mapping.get(torch.device("cpu"))
    if cpu_node is not None:
        return f"a CPU tensor in the graph ({cpu_node.name})"
    if len(mapping) > 1 or any(device.type != "cuda" for device in mapping):
        return "the graph runs on " + ", ".join(str(device) for device in mapping)
    return None
