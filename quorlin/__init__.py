"""quorlin: graph-compilation backend and CUDA operator library for PyTorch.

Importing the package loads the two native extension modules, whose load
registers the operator libraries ``torch.ops.quorlin_cuda`` and
``torch.ops.quorlin_inductor``, then registers the fake-tensor results that
depend on the device (:mod:`quorlin._fake_results`).  Nothing else is
imported here: the compile driver lives in
:mod:`quorlin.graph_compiler.graph_compiler`.
"""

import torch  # noqa: F401  (loads libtorch before the extensions)

from quorlin._build_check import check_build_info

check_build_info()

from quorlin import _ext_cuda, _ext_inductor  # noqa: E402,F401
from quorlin import _fake_results  # noqa: E402

_fake_results.register()

__version__ = "0.1.0"
