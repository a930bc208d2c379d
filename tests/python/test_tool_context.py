"""What a Python tool sees of its call: `_native.ToolContext` and the live `_native.AgentContextHandle`."""

import asyncio
import inspect
import math

import pytest

import quorvantis._native as native
from quorvantis import errors
from quorvantis.resources import ResourceRegistry

probe = pytest.importorskip("_quorvantis_testing")

AGENT = {"agent_id": "agent-1", "session_id": "session-1", "metadata": {"seen": 1}}
RESOURCE = {"id": "r1", "uri": "file:///data/r1.txt", "metadata": {"kind": "text"}}


def test_neither_class_can_be_constructed_from_python():
    for cls in (native.ToolContext, native.AgentContextHandle, native.EnvironmentProvider):
        with pytest.raises(TypeError):
            cls()


def test_metadata_hides_the_call_identity_and_each_read_is_a_new_object():
    context = probe.tool_context(
        run_id="run-9",
        conversation_id="conv-9",
        run_step=3,
        retry=1,
        max_retries=4,
        metadata={"tool_call_id": "c1", "tool_name": "t", "trace": {"x": 1}},
        attachments={"file": "a.txt"},
        approval={"status": "denied", "reason": "no"},
        deferred_result={"answer": 42},
    )
    assert context.metadata == {"trace": {"x": 1}}
    assert context.run_attachments == {"file": "a.txt"}
    assert (context.run_id, context.conversation_id) == ("run-9", "conv-9")
    assert (context.run_step, context.retry, context.max_retries) == (3, 1, 4)
    assert context.approval == {"status": "denied", "reason": "no"}
    assert context.deferred_result == {"answer": 42}
    for name in ("metadata", "run_attachments", "approval", "deferred_result"):
        first, second = getattr(context, name), getattr(context, name)
        assert first == second and first is not second
    visible = context.metadata
    visible["trace"]["x"] = 2
    assert context.metadata == {"trace": {"x": 1}}


def test_a_kept_context_still_answers():
    kept = []

    def tool(context):
        kept.append(context)

    tool(probe.tool_context(run_id="r", metadata={"k": "v"}, agent=AGENT))
    (context,) = kept
    assert (context.run_id, context.metadata, context.agent_id) == ("r", {"k": "v"}, "agent-1")


def test_without_an_agent_context_the_shared_parts_are_none():
    context = probe.tool_context(run_id="r", conversation_id="c")
    assert (context.agent_id, context.session_id, context.raw_context, context.context_handle) == (None,) * 4
    assert (context.run_id, context.conversation_id) == ("r", "c")
    assert (context.approval, context.deferred_result, context.run_attachments) == (None, None, {})


def test_agent_and_session_ids_come_from_the_shared_context():
    context = probe.tool_context(agent=AGENT)
    assert (context.agent_id, context.session_id) == ("agent-1", "session-1")
    without_session = probe.tool_context(agent={"agent_id": "solo"})
    assert without_session.session_id is None and without_session.agent_id == "solo"
    raw = context.raw_context
    assert raw == context.context_handle.snapshot()
    assert raw is not context.raw_context
    assert raw["agent_id"] == "agent-1"


def test_without_an_environment():
    context = probe.tool_context()
    assert (context.environment, context.workspace_root) == (None, None)
    assert context.export_resources() is None


@pytest.mark.parametrize(
    "parts, expected_id",
    [
        ({"host_environment": {"id": "host", "workspace": "/host"}}, "host"),
        ({"store_environment": {"id": "store", "workspace": "/store"}}, "store"),
        ({"host_environment": {"id": "host", "workspace": "/host"},
          "store_environment": {"id": "store", "workspace": "/store"}}, "host"),
    ],
)
def test_the_environment_is_found_host_capabilities_first(parts, expected_id):
    context = probe.tool_context(**parts)
    environment = context.environment
    assert isinstance(environment, native.EnvironmentProvider)
    assert environment.id == expected_id
    assert context.environment is not environment
    assert context.workspace_root == f"/{expected_id}"


def test_workspace_root_is_none_without_a_working_directory():
    assert probe.tool_context(store_environment={"id": "bare"}).workspace_root is None


def test_export_resources_resolves_to_a_registry_of_the_provider_resources():
    context = probe.tool_context(store_environment={"id": "env", "resources": [RESOURCE]})

    async def main():
        awaitable = context.export_resources()
        assert inspect.isawaitable(awaitable)
        return await awaitable

    registry = asyncio.run(main())
    assert isinstance(registry, ResourceRegistry)
    assert registry.resources == [RESOURCE]
    assert registry.get("r1") == RESOURCE and "r1" in registry and len(registry) == 1


def test_a_failing_export_raises_the_package_error():
    context = probe.tool_context(store_environment={"id": "env", "export_error": "disk gone"})

    async def main():
        return await context.export_resources()

    with pytest.raises(errors.QuorvantisError, match="^environment provider failed: disk gone$"):
        asyncio.run(main())


def test_cancelled_resolves_when_the_native_side_cancels():
    context = probe.tool_context()

    async def main():
        waiting = asyncio.ensure_future(context.cancelled())
        await asyncio.sleep(0.05)
        assert not waiting.done() and context.is_cancelled() is False
        probe.cancel_tool_context(context)
        return await asyncio.wait_for(waiting, 2)

    assert asyncio.run(main()) is True
    assert context.is_cancelled() is True


def test_cancelled_resolves_at_once_when_already_cancelled():
    context = probe.tool_context()
    probe.cancel_tool_context(context)

    async def main():
        return await asyncio.wait_for(context.cancelled(), 1)

    assert asyncio.run(main()) is True


def test_cancelling_the_awaitable_leaves_the_token_alone():
    context = probe.tool_context()

    async def main():
        waiting = context.cancelled()
        waiting.cancel()
        await asyncio.sleep(0.05)
        assert context.is_cancelled() is False
        probe.cancel_tool_context(context)
        return await asyncio.wait_for(context.cancelled(), 1)

    assert asyncio.run(main()) is True


def test_cancelled_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        probe.tool_context().cancelled()
    with pytest.raises(RuntimeError):
        probe.tool_context(store_environment={"id": "env"}).export_resources()


def test_set_metadata_writes_the_live_context():
    context = probe.tool_context(agent=AGENT)
    writer, reader = context.context_handle, context.context_handle
    assert writer is not reader
    assert writer.set_metadata("plan", {"steps": [1, 2]}) is None
    assert reader.metadata == {"plan": {"steps": [1, 2]}, "seen": 1}
    assert reader.snapshot()["metadata"]["plan"] == {"steps": [1, 2]}
    writer.set_metadata(key="seen", value=2)
    assert context.context_handle.metadata["seen"] == 2


@pytest.mark.parametrize(
    "key, value, error, match",
    [
        ("bad", math.nan, ValueError, "^value is not JSON serializable: "),
        ("bad", {1, 2}, ValueError, "^value is not JSON serializable: Object of type set is not JSON serializable$"),
        ("bad", [object()], ValueError, "^value is not JSON serializable: Object of type object is not JSON serializable$"),
        (1, "value", TypeError, "key"),
    ],
)
def test_set_metadata_refuses_what_is_not_json_and_changes_nothing(key, value, error, match):
    handle = probe.tool_context(agent=AGENT).context_handle
    with pytest.raises(error, match=match):
        handle.set_metadata(key, value)
    assert handle.metadata == {"seen": 1}


def test_signatures_and_docs():
    assert str(inspect.signature(native.AgentContextHandle.set_metadata)) == "(self, /, key, value)"
    assert native.ToolContext.__doc__.endswith("Python projection of Quorvantis's tool execution context.")
    assert native.AgentContextHandle.__doc__.endswith("Python projection of a shared Quorvantis context snapshot handle.")
    assert native.ToolContext.__module__ == "quorvantis._native"
