"""Helpers for TorchInductor and Triton integration."""
