"""The signature declarations, the type builder and the exception barrier, through the test-only
module `_quorvantis_testing`."""

import gc
import inspect
import weakref

import pytest

probe = pytest.importorskip("_quorvantis_testing")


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
    assert counter.same_class() is True
    made = probe.Counter.starting_at(start=7)
    assert type(made) is probe.Counter and made.value == 7 and made.same_class() is True
    assert isinstance(vars(probe.Counter)["starting_at"], staticmethod)
    assert str(inspect.signature(probe.Counter.starting_at)) == "(start)"
    assert repr(probe.Counter) == "<class '_quorvantis_testing.Counter'>"
    with pytest.raises(TypeError, match="not an acceptable base type"):
        class Sub(probe.Counter):  # noqa: F841
            pass


def test_positional_only_and_keyword_only_parameters():
    assert probe.kinds.__text_signature__ == "(a, /, b, *, c=0, d, e=1.0, f='it\\'s')"
    assert str(inspect.signature(probe.kinds)) == "(a, /, b, *, c=0, d, e=1.0, f=\"it's\")"
    assert probe.kinds(1, 2, d=4) == (1, 2, 0, 4, 1.0, "it's")
    assert probe.kinds(1, b=2, c=3, d=4, e=0.5, f="g") == (1, 2, 3, 4, 0.5, "g")


def test_bound_values_gathered_into_a_record():
    # The record of b, c and the last value f takes b's place; d and e follow in order.
    assert probe.gathered(1, 2, d=4) == (1, (2, 0, ""), 4, 1.0)
    assert probe.gathered(1, b=2, f="g", e=0.5, d=4, c=3) == (1, (2, 3, "g"), 4, 0.5)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {"a": 1, "b": 2, "d": 4}, "kinds() got some positional-only arguments passed as keyword arguments: 'a'"),
        ((1, 2, 3), {"d": 4}, "kinds() takes 2 positional arguments but 3 were given"),
        ((1, 2), {}, "kinds() missing 1 required keyword-only argument: 'd'"),
        ((), {"d": 4}, "kinds() missing 2 required arguments: 'a' and 'b'"),
    ],
)
def test_parameter_kind_errors(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        probe.kinds(*args, **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "how, error, message",
    [
        ("memory", MemoryError, ""),
        ("runtime", RuntimeError, "engine fault: invariant broken"),
        ("invalid utf-8", RuntimeError, "bad byte \ufffd here"),
        ("anything else", RuntimeError, "unknown native error"),
    ],
)
def test_native_exceptions_surface_as_python_exceptions(how, error, message):
    with pytest.raises(error) as caught:
        probe.fail_natively(how)
    assert type(caught.value) is error and str(caught.value) == message
    counter = probe.Counter(1)
    with pytest.raises(error) as caught:
        counter.fail(how)
    assert type(caught.value) is error and str(caught.value) == message
    assert counter.add(1) == 2  # the process and the object carry on


class Marker:
    pass


def held_in_a_cycle():
    """A Holder whose callable refers back to it, and a weak reference that sees the cycle go."""
    marker = Marker()
    holder = None

    def callback():
        return holder, marker

    holder = probe.Holder(callback)
    assert holder.call()[0] is holder
    return holder, weakref.ref(marker)


def test_a_cycle_through_a_held_callable_is_collected():
    gc.collect()
    holder, gone = held_in_a_cycle()
    del holder
    gc.collect()
    assert gone() is None


def test_a_natively_shared_object_keeps_its_callable_until_released():
    gc.collect()
    holder, gone = held_in_a_cycle()
    holder.share()  # a second, native owner: the collector must not free what it still uses
    del holder
    gc.collect()
    assert gone() is not None
    probe.drop_shared()
    gc.collect()
    assert gone() is None
