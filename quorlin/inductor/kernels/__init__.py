"""quorlin's TorchInductor lowerings.

Each module of this package registers its lowerings with TorchInductor when
it is imported.  The compile driver imports this package before TorchInductor
compiles a graph, so importing the package must import every lowering module
it holds.  Importing ``quorlin`` first loads the operator libraries, whose
operators the modules look up once, at import.

Generated code that calls one of the extern kernels defined here imports
this package first, so that graphs loaded from TorchInductor's FX graph
cache find them in a fresh process.
"""

import quorlin  # noqa: F401  (loads the operator libraries)

from . import gated_gelu, scaled_matmul  # noqa: F401
