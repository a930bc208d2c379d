"""The delegation tools' parameter schemas, checked by an outside validator (jsonschema): each is a
valid Draft 2020-12 schema, and on every argument sample it reaches the decision our decoder reaches
(the C++ tests hold the decoder to the same samples). The one difference is pinned: the decoder
takes the second spelling "name" of "subagent_name", which the schemas, allowing no additional
properties, refuse."""

import json
from pathlib import Path

import jsonschema
import pytest

DATA = Path(__file__).resolve().parents[1] / "data" / "subagent"
RECORDS = ["BlockingDelegateArgs", "DelegateArgs", "WaitSubagentArgs", "SteerSubagentArgs", "CancelSubagentArgs"]
SAMPLES = json.loads((DATA / "argument_samples.json").read_text(encoding="utf-8"))


def schema_of(record):
    return json.loads((DATA / f"{record}.schema.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize("record", RECORDS)
def test_schema_is_valid_draft_2020_12(record):
    schema = schema_of(record)
    jsonschema.Draft202012Validator.check_schema(schema)
    assert schema["title"] == record
    assert schema["additionalProperties"] is False
    assert "$defs" not in schema


@pytest.mark.parametrize("sample", SAMPLES, ids=lambda s: f"{s['record']}:{json.dumps(s['arguments'])}")
def test_schema_decides_like_the_decoder(sample):
    validator = jsonschema.Draft202012Validator(schema_of(sample["record"]))
    assert validator.is_valid(sample["arguments"]) == sample["schema"]
    if "name" in sample["arguments"] and "subagent_name" not in sample["arguments"]:
        assert (sample["decoder"], sample["schema"]) == (True, False)
    else:
        assert sample["decoder"] == sample["schema"]


def test_every_record_has_accepted_and_refused_samples():
    for record in RECORDS:
        decisions = {s["schema"] for s in SAMPLES if s["record"] == record}
        assert decisions == {True, False}, record
