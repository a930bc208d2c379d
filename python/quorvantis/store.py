"""Helpers for session stores implemented in Python.

The native adapter over a Python store reads what the store's methods return through `_jsonify`,
the same conversion the environment adapter uses.
"""

from quorvantis.environment import _jsonify

__all__ = ["_jsonify"]
