"""The compaction state of an agent context: the count of summary calls in progress and the flag
that the history was restored, through compaction, the handoff filter, a new run, a subagent
derivation and an export followed by an import."""

import asyncio

import pytest

probe = pytest.importorskip("_quorvantis_testing")

MAX = 2**32 - 1


@pytest.mark.parametrize(
    "operation, depth, restored, expected",
    [
        # The summary call runs at one depth more, with the marker set; the depth comes back down after it.
        ("summary", 0, False, {"compact_call_depth": 0, "context_restored": True,
                               "during": {"depth": 1, "marker": 1}}),
        ("summary", MAX, False, {"compact_call_depth": MAX - 1, "context_restored": True,
                                 "during": {"depth": MAX, "marker": 1}}),
        # A failed summary leaves the history, so the flag stays as it was.
        ("failed_summary", 0, False, {"compact_call_depth": 0, "context_restored": False,
                                      "during": {"depth": 1, "marker": 1}}),
        ("failed_summary", 0, True, {"compact_call_depth": 0, "context_restored": True,
                                     "during": {"depth": 1, "marker": 1}}),
        # The handoff filter clears the flag at its start and sets it when it injected anything.
        ("handoff_summary", 0, False, {"compact_call_depth": 0, "context_restored": True}),
        ("handoff_block", 0, False, {"compact_call_depth": 0, "context_restored": True}),
        ("handoff_none", 0, True, {"compact_call_depth": 0, "context_restored": False}),
        ("new_run", 3, True, {"compact_call_depth": 0, "context_restored": False}),
        # A derived subagent context is a copy; an exported state holds neither, so an import starts afresh.
        ("subagent", 3, True, {"compact_call_depth": 3, "context_restored": True}),
        ("import", 3, True, {"compact_call_depth": 0, "context_restored": False}),
    ],
)
def test_the_compaction_state_of_a_context(operation, depth, restored, expected):
    async def main():
        return await probe.context_flags(operation, depth, restored)

    assert asyncio.run(main()) == expected
