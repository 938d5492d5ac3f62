"""Every use of TorchInductor/functorch private APIs goes through this module.

Private APIs move between PyTorch releases: keep each use here, detect the
feature rather than comparing version strings, and give each shim a test.
"""
