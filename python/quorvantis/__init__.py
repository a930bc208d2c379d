"""quorvantis: an agent framework for large language models with a native engine."""

from quorvantis import errors

__all__ = ["errors"]
