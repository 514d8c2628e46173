"""talvix.open's options, defined once: each row of OPTIONS gives an option's
name, default, its words for help(), and how it becomes engine settings (the
fields of _talvix._OpenOptions). talvix.open and talvix.Player take them from
here, as do their signatures and docstrings; an option added here is added
everywhere.
"""

from __future__ import annotations

import inspect
import math
import os
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Dict, Mapping, Optional, Tuple, Union

from . import _talvix

__all__ = ["OPTIONS", "MODES", "engine_options", "signature", "arguments_doc"]

Source = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# How a player hands out pictures: "every" picture in order, viewed in place
# (the engine's synchronized mode), or the "latest" one as a copy, skipping those
# the host was too slow for (free-running).
MODES = ("every", "latest")


def _shown(source: str) -> str:
    """The source as messages and repr show it: a URL's password hidden."""
    scheme, sep, rest = source.partition("://")
    if not sep:
        return source
    end = min((i for i in (rest.find(c) for c in "/?#") if i >= 0), default=len(rest))
    authority = rest[:end]
    user, at, host = authority.rpartition("@")
    if not at or ":" not in user:
        return source
    return f"{scheme}://{user.split(':', 1)[0]}:***@{host}{rest[end:]}"


def source_arguments(source: Source) -> Tuple[bytes, str]:
    """The source as the engine takes it (bytes) and as it is shown (str, with a
    URL's password hidden)."""
    if not isinstance(source, (str, bytes, os.PathLike)):
        raise TypeError(f"source must be a str, bytes or os.PathLike, not {type(source).__name__}")
    path = os.fspath(source)
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("source contains a null byte")
    if not raw:
        raise ValueError("source is empty")
    return raw, _shown(os.fsdecode(path))


def _size(size: Any, name: str) -> Tuple[int, int]:
    if size is None:
        return 0, 0
    try:
        width, height = size
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a (width, height) pair or None, not {size!r}") from None
    if not all(isinstance(v, int) and not isinstance(v, bool) for v in (width, height)):
        raise TypeError(f"{name} must be two ints, not {size!r}")
    if width <= 0 or height <= 0:
        raise ValueError(f"{name} {width}x{height} is not valid: both must be above 0")
    if width > 1 << 20 or height > 1 << 20:
        raise ValueError(f"{name} {width}x{height} is not valid: at most 1048576 each")
    return width, height


def _milliseconds(seconds: Any, name: str) -> int:
    """A time-out in seconds as the engine's milliseconds (0: none)."""
    if seconds is None:
        return 0
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{name} must be a number of seconds or None, not {seconds!r}")
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"{name} must be >= 0 seconds or None, not {seconds!r}")
    if math.isinf(seconds) or seconds == 0:
        return 0
    return max(1, min(round(seconds * 1000), 2**31 - 1))


def _mode(value: Any, name: str) -> bool:
    if value not in MODES:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, MODES))}, not {value!r}")
    return value == "every"


def _live_latency(value: Any) -> bool:
    if value not in ("every", "newest"):
        raise ValueError(f"live_latency must be 'every' or 'newest', not {value!r}")
    return value == "newest"


# The engine's OutputFormat and Scaler, in the enumerations' order.
FORMATS = ("bgr24", "rgb24", "gray8", "bgra", "rgba")
SCALERS = ("bicubic", "bilinear", "area", "fast-bilinear", "lanczos")


def _choice(value: Any, name: str, names: Tuple[str, ...]) -> int:
    if value not in names:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, names))}, not {value!r}")
    return names.index(value)


def _reconnect_backoff(options: Mapping[str, Any]) -> int:
    backoff_ms = _milliseconds(options["max_backoff"], "max_backoff")
    if not options["reconnect"]:
        return 0
    if not 0 < backoff_ms <= 3_600_000:
        raise ValueError("max_backoff must be above 0 and at most 3600 seconds, "
                         f"not {options['max_backoff']!r}")
    return backoff_ms


def _wait_for_source(options: Mapping[str, Any]) -> int:
    """wait_for_source as the engine's milliseconds: -1 without a limit, 0 not at all."""
    wait = options["wait_for_source"]
    if wait is None or (isinstance(wait, float) and math.isinf(wait) and wait > 0):
        wait_ms = -1
    else:
        wait_ms = _milliseconds(wait, "wait_for_source")
    if wait_ms != 0 and not options["reconnect"]:
        raise ValueError("wait_for_source needs reconnect=True: the open is tried again as a "
                         "reconnection is")
    return wait_ms


# Engine settings: option values -> {field of _OpenOptions: value}.
Settings = Callable[[Mapping[str, Any]], Dict[str, Any]]


@dataclass(frozen=True)
class Option:
    name: str
    default: Any
    annotation: str
    doc: str
    # The engine fields it sets, from all option values (None: another row's
    # settings read it, as max_backoff's are reconnect's).
    settings: Optional[Settings]


def _pair(fields: Tuple[str, str], name: str) -> Settings:
    return lambda o: dict(zip(fields, _size(o[name], name)))


OPTIONS: Tuple[Option, ...] = (
    Option("size", None, "Optional[Tuple[int, int]]",
           "(width, height) of the pictures handed out, stretched; None: the source's own size.",
           _pair(("width", "height"), "size")),
    Option("mode", "every", "str",
           '"every": every picture in order, each viewed in place (see Player). '
           '"latest": the engine decodes at the source\'s own pace and read(), latest() and '
           "iteration hand out copies of the newest picture, skipping those the host was too "
           "slow for (a camera).",
           lambda o: {"sync": _mode(o["mode"], "mode")}),
    Option("loop", False, "bool", "play again from the start at the end of the source.",
           lambda o: {"loop": bool(o["loop"])}),
    Option("open_timeout", 15.0, "Optional[float]",
           "total seconds a network open may take (None or 0: only the per-read time-outs). "
           "Local files have none.",
           lambda o: {"open_timeout_ms": _milliseconds(o["open_timeout"], "open_timeout")}),
    Option("auto_rotate", False, "bool",
           "turn pictures upright by the stream's display rotation (with 90 or 270 degrees, a "
           "source-size output swaps width and height).",
           lambda o: {"auto_rotate": bool(o["auto_rotate"])}),
    Option("max_size", None, "Optional[Tuple[int, int]]",
           "(width, height) of the largest source or output picture accepted (None: the "
           "engine's default, 8192 x 8192); a bigger one raises StreamError instead of taking "
           "gigabytes.",
           _pair(("max_width", "max_height"), "max_size")),
    Option("reconnect", False, "bool",
           "a live network source that fails (server gone, connection reset, read time-out) is "
           "reopened by itself, waiting 0.1 s, then twice as long each time up to `max_backoff` "
           'seconds; pictures come again by themselves (state "reconnecting" meanwhile). Files '
           "and seekable sources are never reopened.",
           lambda o: {"reconnect_max_backoff_ms": _reconnect_backoff(o)}),
    Option("max_backoff", 5.0, "float",
           "the longest wait between two reopening attempts (seconds).", None),
    Option("wait_for_source", 0.0, "Optional[float]",
           "with reconnect=True: a network source that cannot be reached yet (a camera that is "
           "down, a server not up yet) is tried again, with the same growing waits, for up to "
           "this many seconds before OpenError is raised (None: until it answers; Ctrl-C ends "
           "the wait). 0: a single open.",
           lambda o: {"wait_for_source_ms": _wait_for_source(o)}),
    Option("live_latency", "every", "str",
           'which pictures mode="every" gives from a live source: "every" (each picture in '
           'order; a host slower than the camera falls behind it) or "newest" (the newest '
           "picture each time; those the host was too slow for are dropped, and what piled up "
           "while opening is never shown). Files play every picture either way.",
           lambda o: {"newest_live": _live_latency(o["live_latency"])}),
    Option("format", "bgr24", "str",
           'the pictures\' pixel format, and so the array\'s shape: "bgr24" (the default) or '
           '"rgb24", H x W x 3; "bgra" or "rgba", H x W x 4 (alpha 255); "gray8", H x W x 1 '
           "(full-range luma).",
           lambda o: {"format": _choice(o["format"], "format", FORMATS)}),
    Option("scaler", "bicubic", "str",
           'the scaling algorithm when `size` differs from the source\'s: "bicubic" (the '
           'default), "bilinear", "area", "fast-bilinear" or "lanczos" (libswscale\'s).',
           lambda o: {"scaler": _choice(o["scaler"], "scaler", SCALERS)}),
)

_BY_NAME = {o.name: o for o in OPTIONS}

# Old names kept for one release, replaced by mode=: with them, a player was
# synchronized ("every") when sync was true and latest false.
DEPRECATED = ("sync", "latest")


def _caller_level() -> int:
    """The stack level of the first caller outside this package (talvix.open or
    talvix.Player called by the user), for warnings."""
    here = os.path.dirname(__file__)
    frame, level = inspect.currentframe(), 0
    while frame is not None and os.path.dirname(frame.f_code.co_filename) == here:
        frame, level = frame.f_back, level + 1
    return level


def _resolve_mode(given: Dict[str, Any]) -> None:
    """Turns sync= / latest= into mode= (with a DeprecationWarning); a mode= that
    contradicts them raises TypeError."""
    old = {name: given.pop(name) for name in DEPRECATED if name in given}
    if not old:
        return
    mode = "every" if old.get("sync", True) and not old.get("latest", False) else "latest"
    warnings.warn(f"talvix.open({', '.join(f'{k}=' for k in old)}...) is deprecated: use "
                  f"mode={mode!r}", DeprecationWarning, stacklevel=_caller_level())
    if "mode" in given and given["mode"] != mode:
        shown = ", ".join(f"{k}={v!r}" for k, v in old.items())
        raise TypeError(f"mode={given['mode']!r} contradicts {shown} (mode= replaces them)")
    given["mode"] = mode


def engine_options(source: Source, given: Mapping[str, Any]) -> "_talvix._OpenOptions":
    """The engine's settings for `source` and the options given (names of
    OPTIONS; unknown ones raise TypeError, bad values TypeError or ValueError)."""
    given = dict(given)
    _resolve_mode(given)
    unknown = sorted(set(given) - set(_BY_NAME))
    if unknown:
        raise TypeError(f"talvix.open() got unexpected keyword argument(s): {', '.join(unknown)}")
    values = {o.name: given.get(o.name, o.default) for o in OPTIONS}
    engine = _talvix._OpenOptions()
    engine.source, engine.display = source_arguments(source)
    for option in OPTIONS:
        if option.settings is not None:
            for field, value in option.settings(values).items():
                setattr(engine, field, value)
    return engine


def signature(first: Tuple[inspect.Parameter, ...], returns: Any) -> inspect.Signature:
    """The signature help() shows: the leading parameters, then every option as a
    keyword with its default."""
    keywords = [inspect.Parameter(o.name, inspect.Parameter.KEYWORD_ONLY, default=o.default,
                                  annotation=o.annotation) for o in OPTIONS]
    return inspect.Signature([*first, *keywords], return_annotation=returns)


def arguments_doc(indent: str = "        ") -> str:
    """The options' lines of an Args section."""
    import textwrap
    lines = []
    for o in OPTIONS:
        lines += textwrap.wrap(f"{o.name}: {o.doc}", 80 - len(indent), initial_indent=indent,
                               subsequent_indent=indent + "    ")
    return "\n".join(lines)
