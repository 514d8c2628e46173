"""`cmake --install` puts a working package into PREFIX/lib/python3/dist-packages,
which finds PREFIX's libtalvix wherever the tree is moved."""

import os
import subprocess
import sys

import pytest

CHILD = """
import sys, talvix
print(talvix.__file__)
with talvix.open(sys.argv[1]) as player:
    print(sum(1 for _ in player))
print(next(l.split()[-1] for l in open("/proc/self/maps") if "libtalvix.so" in l))
"""


def test_installed_and_moved_tree_imports_and_plays(tmp_path, clip):
    build = os.environ.get("TALVIX_BUILD_DIR")
    if not build:
        pytest.skip("TALVIX_BUILD_DIR not set (sanitizer builds are not installed)")
    prefix, moved = tmp_path / "prefix", tmp_path / "moved"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    prefix.rename(moved)
    site = moved / "lib" / "python3" / "dist-packages"
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH")}
    env["PYTHONPATH"] = str(site)
    out = subprocess.run([sys.executable, "-c", CHILD, str(clip("bframes.mp4"))], env=env,
                         check=True, capture_output=True, text=True).stdout.split()
    assert out[0] == str(site / "talvix" / "__init__.py")
    assert out[1] == "50"
    assert out[2].startswith(str(moved) + "/")
