"""The resources an execution environment exports, as a tool sees them."""

from __future__ import annotations

from typing import Any, Iterator


class ResourceRegistry:
    """Resource records (dicts with "id", "uri" and optional "metadata"), in the order given and
    found by id."""

    def __init__(self, resources: list[dict[str, Any]]) -> None:
        self._resources = [dict(resource) for resource in resources]

    @property
    def resources(self) -> list[dict[str, Any]]:
        return [dict(resource) for resource in self._resources]

    def get(self, resource_id: str) -> dict[str, Any] | None:
        """The resource with this id, or None."""
        for resource in self._resources:
            if resource.get("id") == resource_id:
                return dict(resource)
        return None

    def __contains__(self, resource_id: object) -> bool:
        return any(resource.get("id") == resource_id for resource in self._resources)

    def __iter__(self) -> Iterator[dict[str, Any]]:
        return iter(self.resources)

    def __len__(self) -> int:
        return len(self._resources)

    def __repr__(self) -> str:
        return f"ResourceRegistry({self._resources!r})"
