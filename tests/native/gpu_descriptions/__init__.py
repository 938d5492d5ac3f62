"""Descriptions of real GPUs for cuDNN's engine search on a machine without one.

cuDNN reads a device's properties from a JSON document (the fields of its
device-properties descriptor); the heuristics then list the engine
configurations they would offer that device for an operation graph built
with a null handle.  The values are the vendor's published figures for each
part.  engine_search.h beside this file is the C++ side that test-only
modules include.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))

# name -> path of the description
GPUS = {name: os.path.join(HERE, f"{name}.json") for name in ("a100", "h100")}
