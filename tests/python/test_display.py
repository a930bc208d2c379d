import inspect
import json
from pathlib import Path

import pytest

import quorvantis._native as native

DATA = Path(__file__).resolve().parents[1] / "data" / "stream"


def own_golden_messages():
    """The golden projection's first half: the run's own messages, before the forwarded ones."""
    lines = (DATA / "display_projection.jsonl").read_text().splitlines()
    own = [json.loads(line) for line in lines if '"source_task_id"' not in line]
    assert 0 < len(own) < len(lines)
    return own


def without_timestamps(messages):
    return [{key: value for key, value in message.items() if key != "timestamp"} for message in messages]


def test_projection_of_every_event_kind_matches_the_golden():
    records = json.loads((DATA / "every_kind_records.json").read_text())
    got = native.project_stream_records_to_display(records, "s1", "r1")
    assert without_timestamps(got) == without_timestamps(own_golden_messages())
    assert all(list(message) == sorted(message) for message in got)
    assert native.project_stream_records_to_display([], session_id="s1", run_id="r1") == []


def test_agui_event_as_dict_and_as_lines():
    messages = own_golden_messages()
    event = native.display_to_agui(messages[0])
    assert list(event) == sorted(event)
    assert event["type"] == messages[0]["type"] and event["id"] == str(messages[0]["sequence"])

    no_payload = dict(messages[0], payload=None)
    no_payload.pop("preview", None)
    bare = native.display_to_agui(no_payload)
    assert "timestamp" in bare["payload"]

    text = native.display_to_agui_jsonl(messages[:2])
    lines = text.split("\n")
    assert len(lines) == 3 and lines[2] == "" and text.endswith("\n")
    for line, message in zip(lines[:2], messages):
        pairs = json.loads(line, object_pairs_hook=lambda items: items)
        assert [key for key, _ in pairs] == ["type", "id", "sequence", "session_id", "run_id", "payload"]
        assert json.loads(line) == native.display_to_agui(message)
        assert line == json.dumps(json.loads(line, object_pairs_hook=dict), separators=(",", ":"), ensure_ascii=False)
    assert native.display_to_agui_jsonl([]) == ""


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: native.display_to_agui_jsonl(m), ValueError, "invalid display messages: "),
        (lambda m: native.project_stream_records_to_display({"sequence": 1}, "s", "r"), ValueError,
         "invalid stream records: "),
        (lambda m: native.display_to_agui({"type": "TEXT"}), ValueError, "invalid display message: "),
        (lambda m: native.display_to_agui({1, 2}), TypeError, "Object of type set is not JSON serializable"),
    ],
)
def test_errors(call, error, message):
    with pytest.raises(error) as raised:
        call(own_golden_messages()[0])
    assert str(raised.value).startswith(message)
    assert not getattr(raised.value, "__notes__", None)


def test_a_non_str_id_names_the_argument():
    with pytest.raises(TypeError) as raised:
        native.project_stream_records_to_display([], 1, "r")
    assert raised.value.__notes__ == ["while processing 'session_id'"]


@pytest.mark.parametrize(
    "function, signature, doc",
    [
        (native.project_stream_records_to_display, "(records, session_id, run_id)",
         "Project canonical raw stream records into canonical display messages."),
        (native.display_to_agui, "(message)", "Convert one canonical display message into an AGUI event."),
        (native.display_to_agui_jsonl, "(messages)", "Convert canonical display messages into AGUI JSONL."),
    ],
)
def test_signatures_and_docs(function, signature, doc):
    assert str(inspect.signature(function)) == signature
    assert function.__doc__.endswith(doc)
