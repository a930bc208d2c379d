"""The wait tool's answers as the golden the C++ tests hold it to: every `completed_at` is one that
Python's own parser reads as a UTC time, written with "+00:00" and 0, 3, 6 or 9 fraction digits."""

import datetime
import json
import re
from pathlib import Path

GOLDEN = Path(__file__).resolve().parents[1] / "data" / "subagent" / "wait_subagent_shapes.json"
DIGIT_RULE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")


def completion_times(value):
    if isinstance(value, dict):
        for key, item in value.items():
            if key == "completed_at":
                yield item
            else:
                yield from completion_times(item)
    elif isinstance(value, list):
        for item in value:
            yield from completion_times(item)


def test_completion_times_parse_as_utc_and_keep_the_digit_rule():
    times = list(completion_times(json.loads(GOLDEN.read_text(encoding="utf-8"))))
    assert {len(t.split("+")[0].partition(".")[2]) for t in times} == {0, 3, 6, 9}
    for text in times:
        assert DIGIT_RULE.fullmatch(text), text
        parsed = datetime.datetime.fromisoformat(text)
        assert parsed.utcoffset() == datetime.timedelta(0)
