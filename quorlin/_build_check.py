"""Refuses to load native extensions built against another PyTorch.

An extension compiled for one PyTorch ABI can abort the process when loaded
into another, so the build records what it was built against and the import
compares that with what is running.
"""

import json
import os
from typing import Mapping, Optional

import torch

BUILD_INFO_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_build_info.json")

_REBUILD_HINT = "rebuild quorlin with: pip install --no-build-isolation -e ."


def mismatch_message(built: Mapping[str, Optional[str]], running: Mapping[str, Optional[str]]) -> Optional[str]:
    """Returns the error text when the two version records disagree, else None."""
    problems = []
    for key, label in (("torch", "PyTorch"), ("cuda", "CUDA"), ("cudnn", "cuDNN")):
        if built.get(key) != running.get(key):
            problems.append(f"{label} {built.get(key)} (you have {running.get(key)})")
    if not problems:
        return None
    return "quorlin's native extensions were built for " + ", ".join(problems) + "; " + _REBUILD_HINT


def running_versions() -> dict:
    # The cuDNN that PyTorch loads (None in a build without cuDNN); the
    # cuDNN operators are compiled against its headers.
    return {"torch": torch.__version__, "cuda": torch.version.cuda, "cudnn": torch.backends.cudnn.version()}


def check_build_info(path: str = BUILD_INFO_PATH) -> None:
    try:
        with open(path) as f:
            built = json.load(f)
    except FileNotFoundError:
        raise ImportError(f"quorlin's native extensions are not built ({path} is missing); {_REBUILD_HINT}") from None
    except (OSError, ValueError) as e:
        raise ImportError(f"cannot read quorlin's build record {path}: {e}; {_REBUILD_HINT}") from None
    message = mismatch_message(built, running_versions())
    if message is not None:
        raise ImportError(message)
