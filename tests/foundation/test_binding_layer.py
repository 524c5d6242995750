"""The binding layer seen from Python: classes as tables, argument parsing,
conversions and the guard around every entry (through _kavro_testing)."""

import inspect

import pytest

t = pytest.importorskip("_kavro_testing")


def test_class_names_docs_and_signatures():
    assert t.Sample.__name__ == "Sample"
    assert t.Sample.__qualname__ == "Sample"
    assert t.Sample.__module__ == "_kavro_testing"
    assert t.Sample.__doc__ == "A sample value class."
    assert t.Sample.__text_signature__ == "(name, count=1, tags=None, labels=None)"
    assert str(inspect.signature(t.Sample)) == "(name, count=1, tags=None, labels=None)"
    # A signature without documentation: __doc__ is None, not "".
    assert t.Bare.__doc__ is None
    assert t.Bare.__text_signature__ == "()"
    # Documentation without a signature.
    assert t.Opaque.__doc__ == "Made only by make_opaque."
    assert t.Opaque.__text_signature__ is None
    assert t.Sample.__bases__ == (object,)


def test_method_and_function_signatures():
    assert str(inspect.signature(t.Sample.take)) == (
        "(self, /, small, byte, text, maybe=None, mapping=Ellipsis, flag=False, ratio=0.5)")
    assert t.Sample.describe.__doc__ == "Name and count."
    assert t.Sample.take.__doc__ is None
    assert str(inspect.signature(t.sleep_value)) == "(ms, value)"
    assert t.sleep_value.__doc__ == "Resolves to value after ms milliseconds."
    assert t.sleep_value.__module__ == "_kavro_testing"


def test_class_properties():
    s = t.Sample("a")
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (t.Sample,), {})
    with pytest.raises(AttributeError):
        s.unknown = 1
    with pytest.raises(AttributeError):
        s.name = "b"  # read-only property
    with pytest.raises(AttributeError, match="can't delete attribute 'count'"):
        del s.count
    assert not hasattr(s, "__dict__")
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(s)
    with pytest.raises(TypeError, match=r"cannot create '_kavro_testing\.Opaque' instances"):
        t.Opaque()
    assert t.make_opaque(-7).value == -7


def test_getters_return_copies():
    s = t.Sample("a", 2, ["x"], {"k": "v"})
    tags = s.tags
    tags.append("y")
    labels = s.labels
    labels["k"] = "changed"
    assert s.tags == ["x"] and s.labels == {"k": "v"}
    assert s.tags is not s.tags
    s.count = 9
    assert s.describe() == "a x9"


def test_arguments_by_position_keyword_and_default():
    s = t.Sample(name="n")
    assert (s.name, s.count, s.tags, s.labels) == ("n", 1, [], {})
    assert s.take(1, 2, "z") == (1, 2, "z", None, {}, False, 0.5)
    assert s.take(text="t", byte=255, small=-2**31, maybe="m", mapping={"a": "b"}, flag=True, ratio=2) == (
        -2**31, 255, "t", "m", {"a": "b"}, True, 2.0)
    assert s.take(True, 0, "")[0] == 1  # bool is an int, as in CPython
    assert s.collect("p", a=1, b=None) == ("p", {"a": 1, "b": None})
    assert s.collect(prompt="q") == ("q", {})


ERRORS = [
    # (call, exception, exact text)
    (lambda s: s.take(2**31, 0, ""), OverflowError, "out of range integral type conversion attempted"),
    (lambda s: s.take(0, 256, ""), OverflowError, "out of range integral type conversion attempted"),
    (lambda s: s.take(0, -1, ""), OverflowError, "can't convert negative int to unsigned"),
    (lambda s: s.take(2**70, 0, ""), OverflowError, "int too big to convert"),
    (lambda s: s.take(0, 0, 5), TypeError, "argument 'text': 'int' object cannot be converted to 'str'"),
    (lambda s: s.take("1", 0, ""), TypeError, "argument 'small': 'str' object cannot be interpreted as an integer"),
    (lambda s: s.take(1.0, 0, ""), TypeError, "argument 'small': 'float' object cannot be interpreted as an integer"),
    (lambda s: s.take(0, 0, "", flag=1), TypeError, "argument 'flag': 'int' object cannot be converted to 'bool'"),
    (lambda s: s.take(0, 0, "", ratio="x"), TypeError, "argument 'ratio': must be real number, not str"),
    (lambda s: s.take(0, 0, "", maybe=b"x"), TypeError,
     "argument 'maybe': 'bytes' object cannot be converted to 'str'"),
    (lambda s: s.take(0, 0, "", mapping=[]), TypeError,
     "argument 'mapping': 'list' object cannot be converted to 'dict'"),
    (lambda s: s.take(0, 0, "", mapping={"a": 1}), TypeError,
     "argument 'mapping': 'int' object cannot be converted to 'str'"),
    (lambda s: s.take(0, 0), TypeError, "Sample.take() missing 1 required positional argument: 'text'"),
    (lambda s: s.take(), TypeError,
     "Sample.take() missing 3 required positional arguments: 'small', 'byte', and 'text'"),
    (lambda s: s.take(0, 0, "", zz=1), TypeError, "Sample.take() got an unexpected keyword argument 'zz'"),
    (lambda s: s.take(0, 0, "", small=1), TypeError, "Sample.take() got multiple values for argument 'small'"),
    (lambda s: s.take(*range(8)), TypeError, "Sample.take() takes from 3 to 7 positional arguments but 8 were given"),
    (lambda s: t.Sample(), TypeError, "Sample() missing 1 required positional argument: 'name'"),
    (lambda s: t.Sample("a", tags=["x", 1]), TypeError, "argument 'tags': 'int' object cannot be converted to 'str'"),
    (lambda s: t.Sample("a", tags="xy"), TypeError, "argument 'tags': 'str' object cannot be converted to 'list'"),
    (lambda s: setattr(s, "count", "3"), TypeError, "argument 'count': 'str' object cannot be interpreted as an integer"),
    # An escaping C++ exception becomes RuntimeError with its text.
    (lambda s: s.fail(), RuntimeError, "deliberate internal fault"),
]


@pytest.mark.parametrize("call,exc,text", ERRORS)
def test_argument_and_internal_errors(call, exc, text):
    s = t.Sample("a", 5)
    with pytest.raises(exc) as info:
        call(s)
    assert type(info.value) is exc
    assert str(info.value) == text
    assert s.count == 5  # nothing ran


@pytest.mark.parametrize("text", [
    "plain ascii",
    "token 5 \u00fcn\u00efc\u00f6d\u00e9",       # Latin-1 range, built without the UTF-8 decoder
    "\u0080\u00ff" + "x" * 300,                  # past the narrowing buffer: the decoder
    "\u00e9" * 128,                               # the buffer's size exactly (256 bytes)
    "caf\u00e9 \u0100",                          # a character past Latin-1 after Latin-1 ones
    "\u00e9\u65e5\u672c\U0001f389",
    "",
])
def test_texts_come_back_as_sent(text):
    assert t.Sample("a").take(0, 0, text)[2] == text


def test_non_utf8_strings_are_refused_not_mangled():
    s = t.Sample("a")
    with pytest.raises(ValueError, match=r"in position 0: surrogates not allowed$"):
        s.take(0, 0, "\ud800")
