"""The local tool registry: registries made with ToolRegistry() and the
process-wide one behind register_tool, get_registered_tools and clear_tools."""

from __future__ import annotations

import pytest

from conftest import core


def defs(tools):
    return sorted((t.name, t.description, t.input_schema, t.output_schema) for t in tools)


@pytest.fixture
def process_registry():
    core.clear_tools()
    yield
    core.clear_tools()


def test_first_registration_of_a_name_wins():
    r = core.ToolRegistry()
    assert r.list() == []
    assert r.register("search", "A", '{"type": "object"}', None) is None
    assert r.register("search", "B", None, "{}") is None
    assert r.register("", None, None, None) is None  # any name, also empty
    assert r.register(name="calc", description=None, input_schema="not json {", output_schema="]") is None
    assert defs(r.list()) == [("", None, None, None), ("calc", None, "not json {", "]"),
                              ("search", "A", '{"type": "object"}', None)]


def test_clear_empties_and_allows_registering_again():
    r = core.ToolRegistry()
    r.register("search", "A", None, None)
    assert r.clear() is None
    assert r.list() == []
    r.register("search", "B", None, None)
    assert defs(r.list()) == [("search", "B", None, None)]


def test_registries_are_separate(process_registry):
    a, b = core.ToolRegistry(), core.ToolRegistry()
    a.register("only-a", None, None, None)
    core.register_tool("only-process", None, None, None)
    assert defs(b.list()) == []
    assert [t.name for t in a.list()] == ["only-a"]
    assert [t.name for t in core.get_registered_tools()] == ["only-process"]
    core.clear_tools()
    assert core.get_registered_tools() == [] and [t.name for t in a.list()] == ["only-a"]


def test_process_registry_keeps_the_first_definition(process_registry):
    core.register_tool("t", None, None, None)
    core.register_tool("t", "described", "{}", "{}")
    (tool,) = core.get_registered_tools()
    assert (tool.name, tool.description, tool.input_schema, tool.output_schema) == ("t", None, None, None)


def test_definitions_are_read_only_copies():
    r = core.ToolRegistry()
    r.register("x", "d", None, None)
    (tool,) = r.list()
    with pytest.raises(AttributeError):
        tool.name = "y"
    r.clear()
    assert tool.name == "x" and tool.description == "d"  # the copy outlives the entry


@pytest.mark.parametrize("args", [("x", None, None), ("x", 1, None, None), (None, None, None, None)])
def test_arguments_are_checked(args):
    with pytest.raises(TypeError):
        core.ToolRegistry().register(*args)
    with pytest.raises(TypeError):
        core.register_tool(*args)
