"""quorlin's TorchInductor lowerings.

Each module of this package registers its lowerings with TorchInductor when
it is imported.  The compile driver imports this package before TorchInductor
compiles a graph, so importing the package must import every lowering module
it holds.
"""
