"""This folder is Talvix's source tree, not the talvix Python package (which is
python/talvix). A clone named talvix/ in the working folder would otherwise
import as an empty namespace package, hiding the installed module and failing
later with an AttributeError. Imported as "talvix", this file hands over to the
installed package wherever else it is on sys.path, or says how to install it.
"""
import importlib.machinery
import importlib.util
import os
import sys


def _installed_package():
    parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for entry in sys.path:
        if os.path.abspath(entry or os.curdir) == parent:
            continue
        spec = importlib.machinery.PathFinder.find_spec(__name__, [entry])
        if spec is not None and spec.loader is not None and spec.origin:
            return spec
    return None


_spec = _installed_package()
if _spec is None:
    raise ImportError(
        f"{os.path.dirname(os.path.abspath(__file__))} is Talvix's source tree, not the talvix "
        "package: install it (`pip install .` in that folder, or the python3-talvix Debian "
        "package), or use the build tree's (PYTHONPATH=build/python)", name=__name__)
_module = importlib.util.module_from_spec(_spec)
sys.modules[__name__] = _module
_spec.loader.exec_module(_module)
