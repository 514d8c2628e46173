"""The build backend of the Python package `talvix` (PEP 517): `pip install .`
and `python3 -m build --wheel` in the project folder come here.

It needs nothing beyond the standard library of the interpreter that runs it
(CPython 3.9 and later), so it works offline and in any venv, with or without
build isolation: no setuptools, no wheel. The extension talvix._talvix is built
by the project's own CMake build for that interpreter, together with the engine
library it links, and the library (libtalvix.so.0) goes into the package beside
the extension, which finds it there ($ORIGIN).

Building needs CMake, a C++20 compiler, FFmpeg's development packages, the
interpreter's headers and pybind11's (the pybind11 Python package, or Debian's
pybind11-dev): `scripts/setup-debian.sh --python` installs them. Environment:
    TALVIX_CMAKE_ARGS  further arguments for the CMake configure step
    TALVIX_JOBS        parallel build jobs (default: the CPU count)
"""

from __future__ import annotations

import base64
import hashlib
import os
import re
import shlex
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "talvix"

__all__ = ["build_wheel", "build_sdist", "prepare_metadata_for_build_wheel",
           "get_requires_for_build_wheel", "get_requires_for_build_sdist"]


# ---- pyproject.toml's [project] -------------------------------------------------

def _toml_value(text: str):
    """A TOML value of the kinds pyproject.toml uses here: a string, an array of
    strings, an inline table of strings."""
    text = text.strip()
    if text.startswith('"'):
        return text[1:-1].encode().decode("unicode_escape")
    if text.startswith("["):
        return [_toml_value(v) for v in re.findall(r'"(?:[^"\\]|\\.)*"', text)]
    if text.startswith("{"):
        return {k: _toml_value(v) for k, v in re.findall(r'(\w+)\s*=\s*("(?:[^"\\]|\\.)*")', text)}
    raise ValueError(f"pyproject.toml: unsupported value {text!r}")


def _pyproject() -> Dict[str, Dict[str, object]]:
    """pyproject.toml's tables (tomllib where the interpreter has it, 3.11+; a
    reader of the few forms this file uses otherwise)."""
    path = ROOT / "pyproject.toml"
    try:
        import tomllib
    except ImportError:
        tables: Dict[str, Dict[str, object]] = {}
        table: Dict[str, object] = {}
        pending = ""
        for line in path.read_text().splitlines():
            line = re.sub(r'\s+#[^"]*$|^\s*#.*$', "", line)
            if pending:
                pending += " " + line
                if pending.count("[") > pending.count("]"):
                    continue
                key, value = pending.split("=", 1)
                table[key.strip()] = _toml_value(value)
                pending = ""
            elif re.match(r"\s*\[[^\]]+\]\s*$", line):
                table = tables.setdefault(line.strip()[1:-1].strip(), {})
            elif "=" in line:
                key, value = line.split("=", 1)
                if value.strip().startswith("[") and value.count("[") > value.count("]"):
                    pending = line
                    continue
                table[key.strip().strip('"')] = _toml_value(value)
        return tables
    with path.open("rb") as f:
        data = tomllib.load(f)
    flat: Dict[str, Dict[str, object]] = {}

    def walk(prefix: str, node: dict) -> None:
        flat.setdefault(prefix, {})
        for k, v in node.items():
            if isinstance(v, dict) and k not in ("license",):
                walk(f"{prefix}.{k}" if prefix else k, v)
            else:
                flat[prefix][k] = v
    walk("", data)
    return flat


def _version() -> str:
    """The version the build calls itself, decided by cmake/TalvixBuildVersion.cmake:
    the project's version for a release, 0.3.0.dev0+g<commit> otherwise. An
    unpacked sdist has no git history: its PKG-INFO says what it was made from."""
    pkg_info = ROOT / "PKG-INFO"
    if pkg_info.exists():
        return re.search(r"^Version: (\S+)$", pkg_info.read_text(), re.M).group(1)
    out = subprocess.run(["cmake", "-P", str(ROOT / "cmake" / "TalvixBuildVersion.cmake")],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


def _metadata(version: str) -> str:
    """The core metadata (METADATA, version 2.1) from [project]."""
    tables = _pyproject()
    project = tables["project"]
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {version}",
             f"Summary: {project['description']}",
             f"Requires-Python: {project['requires-python']}"]
    license_ = project.get("license")
    if isinstance(license_, dict) and "text" in license_:
        lines.append(f"License: {license_['text']}")
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    lines += [f"Requires-Dist: {d}" for d in project.get("dependencies", [])]
    for extra, deps in tables.get("project.optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {d}; extra == "{extra}"' for d in deps]
    readme = project.get("readme")
    body = ""
    if isinstance(readme, str):
        lines.append("Description-Content-Type: text/markdown")
        body = "\n" + (ROOT / readme).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n" + body


def _entry_points() -> str:
    scripts = _pyproject().get("project.scripts", {})
    if not scripts:
        return ""
    return "[console_scripts]\n" + "".join(f"{k} = {v}\n" for k, v in scripts.items())


# ---- the wheel -----------------------------------------------------------------

def _tag() -> str:
    """This interpreter's wheel tag: cp311-cp311-linux_x86_64."""
    impl = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    abi = impl + (sys.abiflags if hasattr(sys, "abiflags") else "")
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{impl}-{abi}-{platform}"


def _build_extension(tag: str) -> Tuple[Path, Path]:
    """Builds talvix._talvix and libtalvix with CMake (in build-pip/<tag>/, kept
    between builds so a second one is quick); the extension's and the library's
    files."""
    build = ROOT / "build-pip" / tag
    args = [f"-DPython3_EXECUTABLE={sys.executable}", "-DTALVIX_PYTHON_WHEEL=ON",
            "-DTALVIX_BUILD_TOOLS=OFF", "-DTALVIX_BUILD_TESTS=OFF", "-DTALVIX_BUILD_BENCH=OFF",
            "-DCMAKE_BUILD_TYPE=Release"]
    try:  # pybind11 of this environment; without it CMake finds Debian's pybind11-dev
        import pybind11

        args.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
    except ImportError:
        pass
    args += shlex.split(os.environ.get("TALVIX_CMAKE_ARGS", ""))
    jobs = os.environ.get("TALVIX_JOBS") or str(os.cpu_count() or 1)
    # pip shows a build's output only when it fails (or with -v).
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *args], check=True,
                   stdout=sys.stderr)
    subprocess.run(["cmake", "--build", str(build), "--target", "talvix_python", "-j", jobs],
                   check=True, stdout=sys.stderr)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    extension = build / "python" / "talvix" / f"_talvix{suffix}"
    if not extension.exists():
        raise RuntimeError(f"the build made no {extension}")
    return extension, (build / "libtalvix.so.0").resolve()


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _zip_time() -> Tuple[int, int, int, int, int, int]:
    """Every member's time: SOURCE_DATE_EPOCH's when set (rebuilds are the same
    file), else the zip format's earliest."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        import time

        t = time.gmtime(max(int(epoch), 315532800))
        return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)
    return (1980, 1, 1, 0, 0, 0)


def _package_files() -> List[Path]:
    return sorted(p for p in PACKAGE.iterdir()
                  if p.is_file() and (p.suffix in (".py", ".pyi") or p.name == "py.typed"))


def _dist_info_files(version: str) -> Dict[str, bytes]:
    files = {
        "METADATA": _metadata(version).encode(),
        "WHEEL": (f"Wheel-Version: 1.0\nGenerator: talvix_build\nRoot-Is-Purelib: false\n"
                  f"Tag: {_tag()}\n").encode(),
        "LICENSE": (ROOT / "LICENSE").read_bytes(),
    }
    entry_points = _entry_points()
    if entry_points:
        files["entry_points.txt"] = entry_points.encode()
    return files


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    version = _version()
    tag = _tag()
    extension, library = _build_extension(tag)
    name = f"talvix-{version}-{tag}.whl"
    dist_info = f"talvix-{version}.dist-info"
    members: List[Tuple[str, bytes, int]] = []
    for path in _package_files():
        members.append((f"talvix/{path.name}", path.read_bytes(), 0o644))
    members.append((f"talvix/{extension.name}", extension.read_bytes(), 0o755))
    members.append(("talvix/libtalvix.so.0", library.read_bytes(), 0o755))
    for file, data in _dist_info_files(version).items():
        members.append((f"{dist_info}/{file}", data, 0o644))
    record = [_record_line(n, d) for n, d, _ in members] + [f"{dist_info}/RECORD,,"]
    members.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode(), 0o644))
    when = _zip_time()
    Path(wheel_directory).mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(Path(wheel_directory) / name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for member, data, mode in members:
            info = zipfile.ZipInfo(member, when)
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return name


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[dict] = None) -> str:
    version = _version()
    dist_info = Path(metadata_directory) / f"talvix-{version}.dist-info"
    dist_info.mkdir(parents=True, exist_ok=True)
    for file, data in _dist_info_files(version).items():
        (dist_info / file).write_bytes(data)
    return dist_info.name


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    """The tracked files of the source tree (git ls-files), with PKG-INFO."""
    version = _version()
    base = f"talvix-{version}"
    tracked = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], check=True,
                             capture_output=True).stdout.decode().split("\0")
    name = f"{base}.tar.gz"
    mtime = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    Path(sdist_directory).mkdir(parents=True, exist_ok=True)
    with tarfile.open(Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        def add(arcname: str, data: bytes, mode: int = 0o644) -> None:
            import io

            info = tarfile.TarInfo(f"{base}/{arcname}")
            info.size, info.mtime, info.mode = len(data), mtime, mode
            tar.addfile(info, io.BytesIO(data))
        for f in sorted(t for t in tracked if t and (ROOT / t).is_file()):
            add(f, (ROOT / f).read_bytes(), 0o755 if os.access(ROOT / f, os.X_OK) else 0o644)
        add("PKG-INFO", _metadata(version).encode())
    return name
