"""Building execution environments from Python: the factories of `_native.EnvironmentProvider`,
what each configures on the native provider, and the errors they raise before anything exists."""

import asyncio
import gc
import inspect
import sys
import time
import weakref

import pytest

from quorvantis import _native

probe = pytest.importorskip("_quorvantis_testing")
EP = _native.EnvironmentProvider


def ran(environment, operation, arguments=None):
    async def main():
        return await probe.native_environment_call(environment, operation, arguments)

    return asyncio.run(main())


class Wrapper:
    """An object that offers its provider through `to_native()`."""

    def __init__(self, native):
        self.native = native

    def to_native(self):
        return self.native


class Named:
    def __init__(self, id):
        self.id = id


SIGNATURES = {
    "local": "(root, id=None, allowed_paths=None, context_file_tree_roots=None, writable=False, "
    "allow_shell=False, allowed_programs=None, scratch_namespace=None)",
    "virtual_provider": "(id='virtual', files=None, resources=None, shell_outputs=None, scratch_namespace=None)",
    "composite": "(mount_ids, providers, id=None, modes=None, defaults=None, default_for_shell=None)",
    "envd_http": "(endpoint, environment_id=None, token=None, id=None)",
    "envd_local": "(environment, environment_id=None, id=None)",
    "envd_stdio": "(program, args=None, environment_id=None, id=None)",
    "python_provider": "(provider, event_loop, id=None)",
}


@pytest.mark.parametrize("name, text", SIGNATURES.items())
def test_each_factory_publishes_its_signature(name, text):
    assert str(inspect.signature(getattr(EP, name))) == text


def test_the_class_cannot_be_called():
    with pytest.raises(TypeError):
        EP()


V = EP.virtual_provider


def fails(call, exception, message, note=None):
    return (call, exception, message, note)


# (factory call, exception class, exact message, note)
FAILURES = [
    fails(lambda tmp: V(id=None), TypeError, None, "while processing 'id'"),
    fails(lambda tmp: EP.python_provider(Named("   "), None), ValueError, "environment provider id must not be empty"),
    fails(lambda tmp: EP.python_provider(object(), None), AttributeError, None),
    fails(lambda tmp: EP.python_provider(Named(3), None), TypeError, None),
    fails(lambda tmp: EP.local(str(tmp), allowed_paths=str(tmp)), TypeError, "Can't extract `str` to `Vec`",
          "while processing 'allowed_paths'"),
    fails(lambda tmp: EP.local(tmp), TypeError, None, "while processing 'root'"),
    fails(lambda tmp: V(files={"a": 1}), ValueError, "invalid files: *"),
    fails(lambda tmp: V(resources="x"), ValueError,
          "resources must be a resource mapping or a list of resource mappings"),
    fails(lambda tmp: V(resources=[5]), ValueError, "resource must be a mapping"),
    fails(lambda tmp: V(resources=[{"id": "r"}]), ValueError, "invalid resource: *"),
    fails(lambda tmp: V(shell_outputs=["ls"]), ValueError, "shell_outputs must be a mapping"),
    fails(lambda tmp: V(shell_outputs={"ls": 1}), ValueError, "shell output values must be strings or mappings"),
    fails(lambda tmp: V(shell_outputs={"ls": {"stdout": ""}}), ValueError, "invalid shell output for ls: *"),
    fails(lambda tmp: EP.composite([], []), ValueError,
          "invalid environment request: composite environment requires at least one mount"),
    fails(lambda tmp: EP.composite(["a", "b"], [V()]), ValueError, "mount_ids and providers must have the same length"),
    fails(lambda tmp: EP.composite(["a"], [V(), 5]), ValueError,
          "composite providers must be EnvironmentProvider instances"),
    fails(lambda tmp: EP.composite(["a"], [V()], modes=["ro", "rw"]), ValueError,
          "modes must have the same length as mount_ids"),
    fails(lambda tmp: EP.composite(["a"], [V()], defaults=[]), ValueError,
          "defaults must have the same length as mount_ids"),
    fails(lambda tmp: EP.composite(["a"], [V()], default_for_shell=[True, False]), ValueError,
          "default_for_shell must have the same length as mount_ids"),
    fails(lambda tmp: EP.composite(["a"], [V()], modes=["RO"]), ValueError, "unsupported mount mode: RO"),
    fails(lambda tmp: EP.composite(["a b"], [V()], modes=["RO"]), ValueError, "unsupported mount mode: RO"),
    fails(lambda tmp: EP.composite(["a b"], [V()]), ValueError,
          "invalid environment request: invalid environment mount id: a b"),
    fails(lambda tmp: EP.composite(["a"], 5), TypeError, "'int' object is not iterable"),
    fails(lambda tmp: EP.composite(["a"], [Wrapper(5)]), TypeError, None),
    fails(lambda tmp: EP.envd_http("https://h"), ValueError, "envd HTTP endpoint must start with http://"),
    fails(lambda tmp: EP.envd_http("http:///rpc"), ValueError, "envd HTTP endpoint host is empty"),
    fails(lambda tmp: EP.envd_http("http://h", token=" "), ValueError, "envd HTTP auth token cannot be empty"),
    fails(lambda tmp: EP.envd_http("http://h", token="a\nb"), ValueError,
          "envd HTTP auth token cannot contain newlines"),
    fails(lambda tmp: EP.envd_local(None), ValueError, "environment must be an EnvironmentProvider"),
    fails(lambda tmp: EP.envd_local(object()), ValueError, "environment must be an EnvironmentProvider"),
    fails(lambda tmp: EP.local(f"{tmp}\0x"), ValueError, "embedded null byte", "while processing 'root'"),
    fails(lambda tmp: EP.local(str(tmp), allowed_paths=["a\0"]), ValueError, "embedded null byte",
          "while processing 'allowed_paths'"),
    fails(lambda tmp: EP.local(str(tmp), context_file_tree_roots=["\0"]), ValueError, "embedded null byte",
          "while processing 'context_file_tree_roots'"),
    fails(lambda tmp: EP.envd_stdio("python\0"), ValueError, "embedded null byte", "while processing 'program'"),
    fails(lambda tmp: EP.envd_stdio(sys.executable, ["-c", "\0"]), ValueError, "embedded null byte",
          "while processing 'args'"),
]


@pytest.mark.parametrize("call, exception, message, note", FAILURES)
def test_factory_failures(tmp_path, call, exception, message, note):
    with pytest.raises(exception) as raised:
        call(tmp_path)
    if message is not None:
        text = str(raised.value)
        assert text == message if not message.endswith("*") else text.startswith(message[:-1]), text
    if note is not None:
        assert getattr(raised.value, "__notes__", []) == [note]
    else:
        assert not getattr(raised.value, "__notes__", None)


def test_ids_of_each_factory(tmp_path):
    v = V()
    assert v.id == "virtual"
    assert EP.local(str(tmp_path), id="").id == ""
    assert EP.local(str(tmp_path)).id == "local"
    assert EP.python_provider(Named("py"), None, id=" p ").id == " p "
    assert EP.python_provider(Named("py"), None).id == "py"
    assert EP.composite(["a"], [v]).id == "composite"
    assert EP.composite(["a"], [v], id="c").id == "c"
    assert EP.envd_local(v).id == "envd:env_cli_default"
    assert EP.envd_local(v, environment_id="x").id == "envd:x"
    assert EP.envd_http("http://h", environment_id="x", id="mine").id == "mine"
    assert EP.envd_http("http://h").id == "envd:env_cli_default"


def test_local_installs_the_policy_and_roots(tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    facts = probe.environment_facts(EP.local(str(tmp_path), allowed_programs=["git"], writable=True))
    assert (facts["allow_shell"], facts["allowed_programs"], facts["allow_write"], facts["allow_read"]) == (
        False, [], True, True)
    assert facts["policy_paths"] == [] and facts["context_file_tree_roots"] is None
    facts = probe.environment_facts(EP.local(str(tmp_path), allow_shell=True))
    assert (facts["allow_shell"], facts["allowed_programs"], facts["allow_write"]) == (True, [], False)
    facts = probe.environment_facts(EP.local(str(tmp_path), allow_shell=True, allowed_programs=["git"],
                                             allowed_paths=[str(other)], context_file_tree_roots=[str(other)],
                                             scratch_namespace="ns"))
    assert facts["allowed_programs"] == ["git"]
    assert facts["effective_allowed_paths"][:2] == [str(other), facts["root"]]
    assert len(facts["effective_allowed_paths"]) == 3
    assert facts["context_file_tree_roots"] == [str(other)] and facts["scratch_namespace"] == "ns"


def test_virtual_provider_files_resources_and_outputs():
    v = V("vp", files={"b.txt": "B", "a.txt": "A"}, resources={"uri": "mem://x"},
          shell_outputs={"ls": "a\n", "false": {"status": 1, "stdout": "", "stderr": "no"}})
    assert ran(v, "read_text", {"path": "a.txt"}) == {"ok": "A"}
    state = ran(v, "export_state")["ok"]
    assert state["resources"] == [{"id": "mem://x", "uri": "mem://x"}]
    assert ran(v, "run_shell", {"command": "ls"}) == {"ok": {"status": 0, "stdout": "a\n", "stderr": ""}}
    assert ran(v, "run_shell", {"command": "false"})["ok"]["status"] == 1
    listed = V(resources=[{"id": "r1", "uri": "u1", "metadata": {"k": 1}}, {"uri": "u2"}])
    assert ran(listed, "export_state")["ok"]["resources"] == [
        {"id": "r1", "uri": "u1", "metadata": {"k": 1}}, {"id": "u2", "uri": "u2"}]


def test_composite_modes_defaults_and_to_native():
    a, b = V("a", files={"f": "x"}), V("b")
    c = EP.composite(["a", "b"], (p for p in [a, Wrapper(b)]), modes=["ro", "read-write"], defaults=[False, True])
    mounts = probe.environment_facts(c)["mounts"]
    assert [(m["id"], m["provider_id"], m["read_only"], m["default"]) for m in mounts] == [
        ("a", "a", True, False), ("b", "b", False, True)]
    assert ran(c, "write_text", {"path": "/environment/a/g", "content": "y"})["error"]["kind"] == "access_denied"


def test_envd_local_serves_the_wrapped_provider_as_a_snapshot():
    inner = V(files={"a.txt": "A"})
    served = EP.envd_local(Wrapper(inner), environment_id="e1")
    assert ran(served, "read_text", {"path": "a.txt"}) == {"ok": "A"}


def test_envd_stdio_returns_with_the_child_running_and_nothing_sent(tmp_path):
    marker = tmp_path / "stdin.txt"
    # Records whether anything (a request, or the end of its input) reached the child in half a second.
    script = (
        "import select, sys\n"
        "ready, _, _ = select.select([sys.stdin], [], [], 0.5)\n"
        f"open({str(marker)!r}, 'w').write('sent' if ready else 'nothing')\n"
    )
    provider = EP.envd_stdio(sys.executable, ["-c", script], environment_id="s")
    assert provider.id == "envd:s"
    deadline = time.monotonic() + 10
    while not (marker.exists() and marker.read_text()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert marker.read_text() == "nothing"
    del provider


def test_envd_stdio_with_a_missing_program_gives_the_system_text(tmp_path):
    with pytest.raises(ValueError, match="(?i)no such file"):
        EP.envd_stdio(str(tmp_path / "missing"))


def test_a_wrapper_holding_its_python_provider_is_collected():
    class Holder:
        id = "held"

        def __init__(self, loop):
            self.native = EP.python_provider(self, loop)

    loop = asyncio.new_event_loop()
    try:
        holder = Holder(loop)
        ref = weakref.ref(holder)
        del holder
        gc.collect()
        assert ref() is None
    finally:
        loop.close()
