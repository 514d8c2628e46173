"""The package as a user meets it: names, docstrings, help(), reprs and stubs."""

import ast
import inspect
import pathlib
import pydoc
import re
import subprocess
import sys

import pytest

import talvix
from talvix import _talvix

from conftest import python_child_env

PACKAGE_DIR = pathlib.Path(talvix.__file__).parent
SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]


def public_members(cls):
    return [n for n, _ in inspect.getmembers(cls) if not n.startswith("_")]


def test_version_and_library_versions():
    assert re.fullmatch(r"\d+\.\d+\.\d+", talvix.__version__)
    text = talvix.versions()
    assert text.startswith(f"talvix {talvix.__version__}; libavformat ")
    assert "libswscale" in text


def test_every_public_name_is_documented():
    for name in talvix.__all__:
        obj = getattr(talvix, name)
        assert inspect.getdoc(obj), name
    for cls in (talvix.Player, talvix.Picture):
        for member in public_members(cls):
            assert inspect.getdoc(getattr(cls, member)), f"{cls.__name__}.{member}"


def test_help_reads_well():
    text = pydoc.render_doc(talvix, renderer=pydoc.plaintext)
    for words in ("talvix.open(", "for picture in player", "PictureExpiredError",
                  "picture.array.copy()", "class Player", "class Picture", "versions()"):
        assert words in text, words
    player_help = pydoc.render_doc(talvix.Player, renderer=pydoc.plaintext)
    assert "read(timeout=None) -> Picture | None" in player_help
    assert "KeyboardInterrupt" in player_help


def test_reprs_say_what_the_object_is(clip):
    player = talvix.open(clip("bframes.mp4"), size=(160, 120), loop=True)
    picture = player.read()
    assert re.fullmatch(
        r"<talvix\.Player '.*bframes\.mp4' 160x120 synchronized, playing, loop, 1 pictures read, at 0\.000 s>",
        repr(player))
    assert repr(picture) == "<talvix.Picture index=0 frame=0 time=0.000000 160x120 BGR>"
    player.pause()
    assert ", paused, loop," in repr(player)
    player.close()
    assert re.fullmatch(r"<talvix\.Player '.*bframes\.mp4' closed>", repr(player))
    assert repr(talvix.OpenError("OpenFile", -1, "No such file")) == \
        "OpenError('OpenFile', -1, 'No such file')"


def stub_names(path, class_name):
    tree = ast.parse(path.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == class_name)
    names = set()
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names


def test_stubs_cover_the_extension():
    stub = PACKAGE_DIR / "_talvix.pyi"
    assert (PACKAGE_DIR / "py.typed").exists()
    for cls in (_talvix.Player, _talvix.Picture, _talvix._Reader):
        missing = set(public_members(cls)) - stub_names(stub, cls.__name__)
        assert not missing, f"{cls.__name__}: {missing} not in {stub.name}"
    module_functions = {n.name for n in ast.parse(stub.read_text()).body
                        if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    assert {n for n in dir(_talvix) if n.startswith("_") and not n.startswith("__")
            and callable(getattr(_talvix, n))
            and not isinstance(getattr(_talvix, n), type)} <= module_functions
    fields = {n for n in dir(_talvix._OpenOptions) if not n.startswith("_")}
    assert fields == stub_names(stub, "_OpenOptions")


@pytest.mark.parametrize("installed", [True, False], ids=["package elsewhere", "none"])
def test_a_clone_named_talvix_is_not_an_empty_package(tmp_path, installed):
    """The source tree checked out as ./talvix hands over to the real package,
    or says what it is, instead of importing as an empty namespace package."""
    (tmp_path / "talvix").symlink_to(SOURCE_ROOT)
    env = {k: v for k, v in python_child_env().items() if k != "PYTHONPATH"}
    if installed:
        env["PYTHONPATH"] = str(PACKAGE_DIR.parent)
    if not installed:
        elsewhere = subprocess.run([sys.executable, "-c", "import talvix"], cwd=SOURCE_ROOT / "docs",
                                   env=env, capture_output=True)
        if elsewhere.returncode == 0:
            pytest.skip("a talvix package is installed for this interpreter")
    out = subprocess.run([sys.executable, "-c",
                          "import talvix; print(talvix.__file__, talvix.open.__name__)"],
                         cwd=tmp_path, env=env, capture_output=True, text=True)
    if installed:
        assert out.returncode == 0, out.stderr
        assert out.stdout.split() == [str(PACKAGE_DIR / "__init__.py"), "open"]
    else:
        assert out.returncode == 1
        assert "ImportError" in out.stderr and "source tree, not the talvix package" in out.stderr
