"""Final outputs checked against output schemas: an independent validator (jsonschema) must reach
the same accept/reject decision as ours on every case of the table."""

import json

import jsonschema
import pytest

probe = pytest.importorskip("_quorvantis_testing")

PERSON = {
    "type": "object",
    "properties": {"name": {"type": "string", "minLength": 1}, "age": {"type": "integer", "minimum": 0}},
    "required": ["name"],
    "additionalProperties": False,
}
PAIR = {"type": "array", "prefixItems": [{"type": "string"}, {"type": "number"}], "items": False}
DEFS = {
    "$defs": {"id": {"type": "string", "pattern": "^[a-z]+-[0-9]+$"}},
    "type": "object",
    "properties": {"ids": {"type": "array", "items": {"$ref": "#/$defs/id"}, "uniqueItems": True}},
}
CHOICE = {"oneOf": [{"type": "string", "maxLength": 3}, {"type": "integer", "multipleOf": 5}]}
CONDITIONAL = {
    "type": "object",
    "if": {"properties": {"kind": {"const": "card"}}},
    "then": {"required": ["number"]},
    "else": {"not": {"required": ["number"]}},
    "dependentRequired": {"number": ["expiry"]},
}
DRAFT7 = {
    "$schema": "http://json-schema.org/draft-07/schema#",
    "type": "object",
    "properties": {"tags": {"type": "array", "items": {"enum": ["a", "b"]}, "minItems": 1}},
    "propertyNames": {"maxLength": 4},
}
DRAFT4 = {
    "$schema": "http://json-schema.org/draft-04/schema#",
    "type": "number",
    "maximum": 10,
    "exclusiveMaximum": True,
}

CASES = [
    (PERSON, {"name": "Ada"}),
    (PERSON, {"name": "Ada", "age": 36}),
    (PERSON, {"name": "Ada", "age": 36.0}),
    (PERSON, {"name": ""}),
    (PERSON, {"name": "Ada", "age": -1}),
    (PERSON, {"name": "Ada", "age": 1.5}),
    (PERSON, {"name": "Ada", "extra": True}),
    (PERSON, {"age": 3}),
    (PERSON, ["Ada"]),
    (PAIR, ["a", 1.5]),
    (PAIR, ["a"]),
    (PAIR, ["a", "b"]),
    (PAIR, ["a", 1, 2]),
    (DEFS, {"ids": ["ab-1", "cd-22"]}),
    (DEFS, {"ids": ["ab-1", "ab-1"]}),
    (DEFS, {"ids": ["AB-1"]}),
    (DEFS, {}),
    (CHOICE, "abc"),
    (CHOICE, "abcd"),
    (CHOICE, 10),
    (CHOICE, 12),
    (CHOICE, None),
    (CONDITIONAL, {"kind": "card", "number": "4", "expiry": "12/30"}),
    (CONDITIONAL, {"kind": "card", "number": "4"}),
    (CONDITIONAL, {"kind": "card"}),
    (CONDITIONAL, {"kind": "cash"}),
    (CONDITIONAL, {"kind": "cash", "number": "4", "expiry": "x"}),
    (DRAFT7, {"tags": ["a", "b"]}),
    (DRAFT7, {"tags": []}),
    (DRAFT7, {"tags": ["c"]}),
    (DRAFT7, {"toolong": 1}),
    (DRAFT4, 9.5),
    (DRAFT4, 10),
    (DRAFT4, "9"),
    (True, {"anything": [1, 2]}),
    (False, 1),
]


@pytest.mark.parametrize("schema,instance", CASES)
def test_decision_agrees_with_jsonschema(schema, instance):
    validator = jsonschema.validators.validator_for(schema)
    expected = validator(schema).is_valid(instance)
    result = probe.parse_output(json.dumps(instance), schema)
    assert ("value" in result) == expected, result
    if expected:
        assert result["value"] == instance
    else:
        assert result["kind"] == "schema_violation"


def test_messages_locate_the_violation_without_the_value():
    result = probe.parse_output(json.dumps({"name": "Ada", "age": "secret-42"}), PERSON)
    assert result["kind"] == "schema_violation"
    assert result["message"].startswith("/age: ")
    assert "secret-42" not in result["message"]
    assert probe.parse_output("```json\n{}\n```", PERSON)["kind"] == "invalid_json"
    assert probe.parse_output('{"name": "x"}', None) == {"value": '{"name": "x"}'}
