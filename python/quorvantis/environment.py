"""Helpers for execution environments implemented in Python.

The native adapter over a Python environment provider passes what the provider's methods return
through `_jsonify` before reading it as JSON, so methods may return records of their own kind.
"""

from __future__ import annotations

import dataclasses
from typing import Any


def _jsonify(value: Any) -> Any:
    """Plain values of `value`: objects with `to_dict()` or `model_dump()`, dataclasses, and dicts,
    lists and tuples holding them become plain values, recursively; anything else is unchanged."""
    if isinstance(value, dict):
        return {key: _jsonify(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonify(item) for item in value]
    to_dict = getattr(value, "to_dict", None)
    if callable(to_dict):
        return _jsonify(to_dict())
    model_dump = getattr(value, "model_dump", None)
    if callable(model_dump):
        return _jsonify(model_dump())
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return _jsonify({field.name: getattr(value, field.name) for field in dataclasses.fields(value)})
    return value
