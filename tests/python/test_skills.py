"""Skills from Python: `_native.SkillPackage`, `_native.SkillRegistry`, parsing, scanning and
activation through an environment provider."""

import asyncio
import time

import pytest

import quorvantis._native as native
from quorvantis.errors import StateError

probe = pytest.importorskip("_quorvantis_testing")

MISSING_FRONTMATTER = "invalid skill markdown: expected frontmatter delimited by ---"


def skill_md(name, description, extra=""):
    return f"---\nname: {name}\ndescription: {description}\n{extra}---\n# {name}\nDo the thing.\n"


def run(operation, *args):
    """Awaits the operation's future inside a running loop, as its callers do."""

    async def main():
        return await operation(*args)

    return asyncio.run(main())


def package(name, description="d", path=None, **kwargs):
    return native.SkillPackage(name, description, path or f"skills/{name}/SKILL.md", **kwargs)


@pytest.mark.parametrize("registry", [native.SkillRegistry(), native.SkillRegistry(None)])
def test_empty_registries(registry):
    assert registry.is_empty
    assert registry.packages == []
    assert registry.to_dict() == {"packages": {}}


def test_registry_keeps_copies_in_name_order():
    registry = native.SkillRegistry([package("b", "first"), package("a"), package("b", "second")])
    assert [p.name for p in registry.packages] == ["a", "b"]
    kept = registry.get("b")
    assert kept.description == "second"
    registry.insert(package("b", "third"))
    assert registry.get("b").description == "third"
    assert kept.description == "second"
    assert registry.get("missing") is None
    assert not registry.is_empty


@pytest.mark.parametrize("packages", ["ab", [1], {"a": 1}])
def test_registry_refuses_other_packages(packages):
    with pytest.raises(TypeError, match="packages"):
        native.SkillRegistry(packages)


def test_packages():
    bare = package("a", "b", "c")
    assert bare.body is None
    assert bare.metadata == {}
    assert bare.to_dict() == {"name": "a", "description": "b", "path": "c"}
    assert package("a", "b", "c", metadata={}).to_dict() == {"name": "a", "description": "b", "path": "c"}
    assert bare.summary_line() == "- a: b (c)"
    full = package("a", "b", "c", body="", metadata={"tier": 2})
    assert full.to_dict() == {"name": "a", "description": "b", "path": "c", "body": "", "metadata": {"tier": 2}}
    full.metadata["tier"] = 3
    assert full.metadata == {"tier": 2}
    with pytest.raises(ValueError, match="metadata must be a mapping"):
        package("a", metadata=[1, 2])


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ("name: a\n", MISSING_FRONTMATTER),
        ("---\ndescription: d\n---\n", "missing required skill field: name"),
        ("---\nname: a\n---\n", "missing required skill field: description"),
    ],
)
def test_parse_errors(content, message):
    with pytest.raises(ValueError) as raised:
        native.SkillRegistry.parse("SKILL.md", content)
    assert str(raised.value) == message


def test_parse_reports_bad_yaml():
    with pytest.raises(ValueError, match="^invalid skill frontmatter: "):
        native.SkillRegistry.parse("SKILL.md", "---\nname: [a\ndescription: d\n---\n")


def test_activate():
    environment = probe.skill_environment(
        {"s/a/SKILL.md": skill_md("a", "Alpha", "tier: 1\n"), "s/bad/SKILL.md": "no front matter"}
    )
    activated = run(native.SkillRegistry.activate, environment, "s/a/SKILL.md")
    assert activated.to_dict() == {
        "name": "a",
        "description": "Alpha",
        "path": "s/a/SKILL.md",
        "body": "# a\nDo the thing.",
        "metadata": {"tier": 1},
    }
    with pytest.raises(StateError) as raised:
        run(native.SkillRegistry.activate, environment, "s/bad/SKILL.md")
    assert str(raised.value) == MISSING_FRONTMATTER
    with pytest.raises(StateError):
        run(native.SkillRegistry.activate, environment, "s/none/SKILL.md")


SCOPE_FILES = {
    "SKILL_ROOT/skills/rooted/SKILL.md": skill_md("rooted", "R"),
    ".agents/skills/default/SKILL.md": skill_md("default", "D"),
    "other/x/SKILL.md": skill_md("other", "O"),
}


@pytest.mark.parametrize(
    ("scopes", "names"),
    [
        (None, ["default"]),
        ("SKILL_ROOT", ["rooted"]),
        ({"root": "", "directories": ["other", 1, None, "skills"]}, ["other"]),
        ([{"directories": [1]}], []),
        ([], []),
    ],
)
def test_scopes(scopes, names):
    registry = run(native.SkillRegistry.scan, probe.skill_environment(SCOPE_FILES), scopes)
    assert [p.name for p in registry.packages] == names


@pytest.mark.parametrize(
    ("scopes", "error", "message"),
    [
        ({"source": "workspace"}, ValueError, "unsupported skill source kind: workspace"),
        ({"source": 5}, ValueError, "skill scope source must be a string"),
        (["ok", 7], ValueError, "skill scope entries must be strings or mappings"),
        (3, ValueError, "skill scopes must be a string, mapping, or list"),
    ],
)
def test_bad_scopes_raise_at_the_call(scopes, error, message):
    environment = probe.skill_environment({})
    # Raised before any future exists: there is no running loop here to make one.
    for operation in (native.SkillRegistry.scan, native.SkillRegistry.scan_with_report):
        with pytest.raises(error) as raised:
            operation(environment, scopes)
        assert str(raised.value) == message


def test_environment_must_be_a_provider():
    with pytest.raises(TypeError, match="environment"):
        native.SkillRegistry.scan({"files": {}})


PRECEDENCE_FILES = {
    "ws/skills/a/SKILL.md": skill_md("a", "workspace"),
    "builtin/skills/a/SKILL.md": skill_md("a", "built in"),
    "builtin/skills/b/SKILL.md": skill_md("b", "only built in"),
}
PRECEDENCE_SCOPES = [
    {"root": "ws", "source": "workspace_shared", "directories": ["skills"]},
    {"root": "builtin", "source": "built_in", "directories": ["skills"]},
]


def test_scan_keeps_the_higher_precedence_kind():
    environment = probe.skill_environment(PRECEDENCE_FILES)
    registry = run(native.SkillRegistry.scan, environment, PRECEDENCE_SCOPES)
    assert registry.get("a").description == "workspace"
    assert registry.get("b").description == "only built in"

    report = run(native.SkillRegistry.scan_with_report, environment, PRECEDENCE_SCOPES)
    assert report["diagnostics"] == [
        {
            "kind": "duplicate_overridden",
            "source": "workspace_shared",
            "name": "a",
            "path": "ws/skills/a/SKILL.md",
            "previous_path": "builtin/skills/a/SKILL.md",
            "message": "higher-precedence skill replaced an earlier skill with the same name",
        }
    ]
    assert set(report["registry"]["packages"]) == {"a", "b"}
    clean = run(native.SkillRegistry.scan_with_report, environment, PRECEDENCE_SCOPES[1:])
    assert "diagnostics" not in clean


def test_scan_errors():
    environment = probe.skill_environment({"skills/bad/SKILL.md": "---\nname: bad\n---\n"})
    with pytest.raises(StateError, match="^missing required skill field: description$"):
        run(native.SkillRegistry.scan, environment)
    report = run(native.SkillRegistry.scan_with_report, environment)
    assert [d["kind"] for d in report["diagnostics"]] == ["invalid_skill"]


def test_cancelling_a_scan_stops_it():
    environment = probe.skill_environment({"skills/a/SKILL.md": skill_md("a", "A")}, glob_delay_ms=300)
    before = probe.skill_globs_finished()

    async def cancel():
        future = native.SkillRegistry.scan(environment)
        await asyncio.sleep(0.05)
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future

    asyncio.run(cancel())
    time.sleep(0.6)
    assert probe.skill_globs_finished() == before
    # Without the cancel the same scan ends: the delay is what the cancel cut short.
    assert [p.name for p in run(native.SkillRegistry.scan, environment).packages] == ["a"]
    assert probe.skill_globs_finished() > before


class Wrapper:
    def __init__(self, value):
        self.value = value

    def to_native(self):
        return self.value


def test_extract_skill_registry():
    registry = native.SkillRegistry([package("a", "A")])
    expected = registry.to_dict()
    assert probe.extract_skill_registry(None) is None
    assert probe.extract_skill_registry(registry) == expected
    assert probe.extract_skill_registry(Wrapper(registry)) == expected
    with pytest.raises(ValueError, match="^skills must be a SkillRegistry$"):
        probe.extract_skill_registry({"packages": {}})
    with pytest.raises(TypeError):
        probe.extract_skill_registry(Wrapper({"packages": {}}))


def test_toolset_lists_the_summary_lines():
    registry = native.SkillRegistry([package("zeta", "Z"), package("alpha", "A")])
    toolset = registry.toolset()
    assert isinstance(toolset, native.Toolset)
    assert toolset.name == "skills"
    [instruction] = toolset.instructions()
    content = instruction["content"]
    assert instruction["group"] == "skills"
    lines = [registry.get(name).summary_line() for name in ("alpha", "zeta")]
    assert "\n".join(lines) in content
    assert content.index(lines[0]) < content.index(lines[1])
    registry.insert(package("beta", "B"))
    assert "beta" not in toolset.instructions()[0]["content"]


def test_signatures():
    assert native.SkillRegistry.get.__text_signature__ == "($self, name)"
    assert native.SkillRegistry.scan.__text_signature__ == "(environment, scopes=None)"
    assert native.SkillPackage.__text_signature__ == "(name, description, path, body=None, metadata=None)"
