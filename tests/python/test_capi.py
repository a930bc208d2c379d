"""The argument parser and the type builder, through the test-only `_capi_probe` module."""

import inspect

import pytest

probe = pytest.importorskip("_capi_probe")


def test_arguments_in_signature_order_with_defaults():
    assert probe.parse("a", 2) == ("a", 2, 1.5, None, False)
    assert probe.parse(count=3, name="b", flag=True, tags=["x", "y"]) == ("b", 3, 1.5, ["x", "y"], True)
    assert probe.parse("c", 1, 2.0, None) == ("c", 1, 2.0, None, False)
    assert probe.parse("d", 2**64 - 1)[1] == 2**64 - 1
    assert str(inspect.signature(probe.parse)) == "(name, count, ratio=1.5, tags=None, flag=False)"


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "parse() missing 2 required arguments: 'name' and 'count'"),
        (("a",), {}, TypeError, "parse() missing 1 required argument: 'count'"),
        (("a", 1, 1.0, None, False, 9), {}, TypeError,
         "parse() takes from 2 to 5 positional arguments but 6 were given"),
        (("a", 1), {"colour": 1}, TypeError, "parse() got an unexpected keyword argument 'colour'"),
        (("a", 1), {"name": "b"}, TypeError, "parse() got multiple values for argument 'name'"),
        ((1, 1), {}, TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
        (("a", "1"), {}, TypeError, "argument 'count': 'str' object cannot be interpreted as an integer"),
        (("a", 1, 1.0, "xy"), {}, TypeError, "argument 'tags': Can't extract `str` to `Vec`"),
        (("a", 1, 1.0, [1]), {}, TypeError, "argument 'tags': 'int' object is not an instance of 'str'"),
        (("a", 1), {"flag": None}, TypeError, "argument 'flag': 'NoneType' object is not an instance of 'bool'"),
        (("a", -1), {}, OverflowError, "argument 'count': can't convert negative int to unsigned"),
        (("a", 2**64), {}, OverflowError, "argument 'count': int too big to convert"),
    ],
)
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        probe.parse(*args, **kwargs)
    assert type(caught.value) is error
    assert str(caught.value) == message


def test_note_style_keeps_the_conversion_message():
    with pytest.raises(TypeError) as caught:
        probe.parse_noted("a", 1, 1.0, "xy")
    assert str(caught.value) == "Can't extract `str` to `Vec`"
    assert caught.value.__notes__ == ["while processing 'tags'"]
    with pytest.raises(OverflowError) as caught:
        probe.parse_noted("a", -5)
    assert caught.value.__notes__ == ["while processing 'count'"]


def test_built_type():
    counter = probe.Counter(start=2)
    assert counter.add(3) == 5 and counter.value == 5
    assert type(counter).__name__ == "Counter"
    assert str(inspect.signature(probe.Counter)) == "(start=0)"
    assert str(inspect.signature(probe.Counter.add)) == "(self, /, amount)"
    with pytest.raises(OverflowError, match="argument 'start'"):
        probe.Counter(2**32)
    with pytest.raises(TypeError, match="'Counter' object is not an instance|not an acceptable base type"):
        class Sub(probe.Counter):  # noqa: F841
            pass
