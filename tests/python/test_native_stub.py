"""The type information of the package: `py.typed`, and the stub `_native.pyi` the build writes beside
the module from the declarations that parse each callable's arguments. The stub names every class,
function, method and property the built module has, each callable with the signature `inspect`
reads from the module itself; with it `mypy --strict` accepts the README's code and the examples."""

import ast
import inspect
import os
import pathlib
import subprocess
import sys
import types

import pytest

import quorvantis
import quorvantis._native as native
import test_readme

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = pathlib.Path(quorvantis.__file__).parent
STUB = PACKAGE / "_native.pyi"
Parameter = inspect.Parameter


def signature_of(function, drop_first=False):
    """The signature a stub's `def` declares, without its annotations (the module's have none)."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    params = []
    for index, (arg, default) in enumerate(zip(positional, defaults)):
        kind = Parameter.POSITIONAL_ONLY if index < len(args.posonlyargs) else Parameter.POSITIONAL_OR_KEYWORD
        params.append((arg.arg, kind, default))
    if args.vararg:
        params.append((args.vararg.arg, Parameter.VAR_POSITIONAL, None))
    params += [(arg.arg, Parameter.KEYWORD_ONLY, default) for arg, default in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        params.append((args.kwarg.arg, Parameter.VAR_KEYWORD, None))
    if drop_first:
        params = params[1:]
    return inspect.Signature([Parameter(name, kind, default=Parameter.empty if default is None else ast.literal_eval(default))
                              for name, kind, default in params])


def without_first(signature):
    return signature.replace(parameters=list(signature.parameters.values())[1:])


def stub_entries():
    """The stub's functions and classes by name; a class as its members by name."""
    entries = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            entries[node.name] = node
        elif isinstance(node, ast.ClassDef):
            entries[node.name] = {member.name: member for member in node.body if isinstance(member, ast.FunctionDef)}
    return entries


def decorators(function):
    return [decorator.id for decorator in function.decorator_list if isinstance(decorator, ast.Name)]


def test_the_package_says_it_is_typed():
    assert (PACKAGE / "py.typed").is_file()
    assert STUB.is_file(), "the build writes the stub beside the module"


def test_every_callable_of_the_stub_has_the_modules_own_signature():
    stub = stub_entries()
    public = {name: value for name, value in vars(native).items() if not name.startswith("_")}
    assert set(stub) == set(public)
    for name, value in public.items():
        if isinstance(value, types.BuiltinFunctionType):
            assert signature_of(stub[name]) == inspect.signature(value), name
            continue
        members = stub[name]
        constructor = members.pop("__new__", None)
        if value.__text_signature__ != "()" or constructor is not None:
            assert signature_of(constructor, drop_first=True) == inspect.signature(value), name
        declared = {member: item for member, item in vars(value).items() if not member.startswith("__")}
        assert set(members) == set(declared), name
        for member, item in declared.items():
            function = members[member]
            if isinstance(item, types.GetSetDescriptorType):
                assert decorators(function) == ["property"], (name, member)
            elif isinstance(item, staticmethod):
                assert decorators(function) == ["staticmethod"], (name, member)
                assert signature_of(function) == inspect.signature(getattr(value, member)), (name, member)
            else:
                assert decorators(function) == [], (name, member)
                # The module writes `$self` (positional-only), the stub a plain `self`.
                assert signature_of(function, drop_first=True) == without_first(inspect.signature(item)), (name, member)


@pytest.mark.parametrize("owner, member, parameter, annotation", [
    (None, "version", None, "str"),
    ("Agent", "run", "prompt", "str"),
    ("Agent", "run", None, "asyncio.Future[RunResult]"),
    ("Agent", "__new__", "tools", "Sequence[PythonTool] | None"),
    ("Agent", "__new__", "model", "Any"),
    ("PythonTool", "__new__", "max_retries", "int | None"),
    ("ProviderModel", "openai_chat", None, "ProviderModel"),
    ("SqliteSessionStore", "load_approvals", None, "asyncio.Future[list[dict[str, Any]]]"),
    ("SqliteSessionStore", "load_checkpoints", None, "asyncio.Future[list[dict[str, Any]]]"),
    ("PythonSessionStore", "replay_stream_records", None, "asyncio.Future[list[dict[str, Any]]]"),
    ("AgentStream", "recv", None, "asyncio.Future[StreamEvent | None]"),
    ("RunResult", "status", None, "str"),
    ("EnvironmentProvider", "local", None, "EnvironmentProvider"),
    ("EnvironmentProvider", "local", "allowed_paths", "Sequence[str] | None"),
    ("AgentSession", "resume_after_hitl_stream", None, "asyncio.Future[AgentStream]"),
])
def test_the_stub_types_what_the_declarations_convert(owner, member, parameter, annotation):
    # A parameter's type is the one its conversion takes; a result's, the one its declaration names.
    entries = stub_entries()
    function = entries[member] if owner is None else entries[owner][member]
    if parameter is None:
        assert ast.unparse(function.returns) == annotation
    else:
        arguments = function.args.posonlyargs + function.args.args + function.args.kwonlyargs
        assert ast.unparse(next(arg for arg in arguments if arg.arg == parameter).annotation) == annotation


def test_mypy_strict_accepts_the_readme_and_the_examples(tmp_path):
    source = tmp_path / "readme_blocks.py"
    source.write_text(test_readme.program())
    examples = sorted(str(path) for path in (ROOT / "examples").glob("*.py"))
    assert examples
    environment = {**os.environ, "MYPYPATH": str(PACKAGE.parent)}
    completed = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                                str(source), *examples], cwd=tmp_path, env=environment, capture_output=True, text=True)
    assert completed.returncode == 0, completed.stdout + completed.stderr
