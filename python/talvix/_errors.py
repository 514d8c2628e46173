"""The exceptions of the talvix package: one hierarchy under talvix.Error.

A failure whose cause the operating system has a name for is also an instance
of Python's own exception for it, so `except FileNotFoundError:` catches a
missing file as it does for open(). The causes are recognised in one table,
_CAUSES, from FFmpeg's error number when the engine reports one and from the
reason's words otherwise (the engine words FFmpeg's errors as strerror does).
"""

from __future__ import annotations

import errno as _errno
import io
import os
import re
import sys
from typing import Dict, Optional, Tuple, Type

__all__ = ["Error", "OpenError", "StreamError", "PlaybackError", "PictureExpiredError"]


class Error(Exception):
    """A Talvix failure.

    Attributes:
        method: the engine method that failed ("OpenFile", "StartStreaming", ...).
        code: that method's result code (an int), or None for a failure that is
            not an engine result.
        reason: what went wrong, in words.
        averror: FFmpeg's error number (negative, AVERROR(errno) for a system
            error: -2 for a missing file), or None when the cause has none.
        code_name: the code's name in the engine's header ("kOpenFailed" for
            OpenFile's -1), or None (no code, or one the engine does not list).
        kind: what kind of failure it is, whichever method failed: a name of the
            engine's FailureKind ("NotFound", "ConnectionRefused", "TimedOut",
            "LimitExceeded", ...), or None when the engine recorded none.

    Where the cause is a system one, the exception is also the builtin
    exception for it (FileNotFoundError, PermissionError, IsADirectoryError,
    ConnectionRefusedError, ConnectionResetError, TimeoutError,
    io.UnsupportedOperation), with .errno, .strerror and .filename set.
    """

    def __init__(self, method: str, code: Optional[int], reason: str,
                 averror: Optional[int] = None, kind: Optional[str] = None) -> None:
        if isinstance(self, OSError):
            err = -averror if averror is not None and averror < 0 else None
            OSError.__init__(self, err, os.strerror(err) if err else reason)
            self.filename = _source_in(reason)
        else:
            super().__init__(method, code, reason)
        self.method = method
        self.code = code
        self.reason = reason
        self.averror = averror
        self.kind = kind

    @property
    def code_name(self) -> Optional[str]:
        if self.code is None:
            return None
        from . import _talvix  # imported here: _talvix imports this module first
        return _talvix._code_name(self.method, self.code)

    def __reduce__(self):
        state = {k: v for k, v in self.__dict__.items()
                 if k not in ("method", "code", "reason", "averror", "kind")}
        return (_rebuild, (type(self).__name__, self.method, self.code, self.reason,
                           self.averror, self.kind), state or None)

    def __str__(self) -> str:
        if self.code is None:
            return f"{self.method}: {self.reason}"
        return f"{self.method} failed with code {self.code}: {self.reason}"

    def __repr__(self) -> str:
        return (f"{type(self).__name__}({self.method!r}, {self.code!r}, {self.reason!r}"
                f"{'' if self.averror is None else f', {self.averror!r}'})")


class OpenError(Error):
    """The source could not be opened (a missing file, not a media file, a server
    that refuses or does not answer, ...)."""


class StreamError(Error):
    """The source opened but cannot be played: no video stream, no decoder, a
    picture size that is refused."""


class PlaybackError(Error):
    """The decoding thread did not start or stop, a wait timed out, or a control
    failed (seek on a source that cannot seek)."""


class PictureExpiredError(Error):
    """A picture's array was read after the player moved on to a later picture.

    In synchronized mode a Picture views the player's buffer, which the next
    picture replaces: take picture.array.copy() to keep one.

    Attributes (besides Error's, with code None):
        index: the expired picture's index.
    """

    def __init__(self, method: str, index: int, reason: str) -> None:
        super().__init__(method, None, reason)
        self.index = index
        self.args = (method, index, reason)

    def __reduce__(self):
        return (PictureExpiredError, (self.method, self.index, self.reason))


def _tag(a: str, b: str, c: str, d: str) -> int:
    """FFmpeg's FFERRTAG: an error number of its own, outside errno's range."""
    return -(ord(a) | ord(b) << 8 | ord(c) << 16 | ord(d) << 24)


# FFmpeg's own error numbers and the words av_strerror gives them, which begin a
# reason that reports one. A system error's words are strerror's (os.strerror).
_FFMPEG_ERRORS: Tuple[Tuple[int, str], ...] = (
    (_tag("I", "N", "D", "A"), "Invalid data found when processing input"),
    (_tag("E", "O", "F", " "), "End of file"),
    (_tag("E", "X", "I", "T"), "Immediate exit requested"),
    (_tag("\xf8", "P", "R", "O"), "Protocol not found"),
    (_tag("\xf8", "D", "E", "M"), "Demuxer not found"),
    (_tag("\xf8", "D", "E", "C"), "Decoder not found"),
    (_tag("\xf8", "S", "T", "R"), "Stream not found"),
    (_tag("\xf8", "4", "0", "0"), "Server returned 400 Bad Request"),
    (_tag("\xf8", "4", "0", "1"), "Server returned 401 Unauthorized"),
    (_tag("\xf8", "4", "0", "3"), "Server returned 403 Forbidden"),
    (_tag("\xf8", "4", "0", "4"), "Server returned 404 Not Found"),
    (_tag("\xf8", "4", "X", "X"), "Server returned 4XX Client Error"),
    (_tag("\xf8", "5", "X", "X"), "Server returned 5XX Server Error"),
    (_tag("P", "A", "W", "E"), "Not yet implemented in FFmpeg"),
    (_tag("U", "N", "K", "N"), "Unknown error occurred"),
)

# The causes with a builtin exception: errno (None: none) -> the builtin. The
# engine's own checks word a few of them without an error number; _WORDS
# recognises those and gives them the errno the system would have used.
_BUILTINS: Dict[Optional[int], Type[BaseException]] = {
    _errno.ENOENT: FileNotFoundError,
    _errno.EACCES: PermissionError,
    _errno.EPERM: PermissionError,
    _errno.EISDIR: IsADirectoryError,
    _errno.ECONNREFUSED: ConnectionRefusedError,
    _errno.ECONNRESET: ConnectionResetError,
    _errno.ETIMEDOUT: TimeoutError,
    None: io.UnsupportedOperation,
}
_WORDS: Tuple[Tuple[str, Optional[int]], ...] = (
    ("is a directory", _errno.EISDIR),
    ("time-out|timed out|timeout", _errno.ETIMEDOUT),
    ("cannot seek", None),
)

_KINDS: Dict[str, Type[Error]] = {
    "open": OpenError, "stream": StreamError, "playback": PlaybackError,
}

# (kind, builtin) -> the class that is both, made once.
_classes: Dict[Tuple[Type[Error], Type[BaseException]], Type[Error]] = {}


def _class_for(kind: Type[Error], builtin: Type[BaseException]) -> Type[Error]:
    """OpenError + FileNotFoundError -> OpenError_FileNotFoundError, a module
    attribute so that pickle finds it again."""
    cls = _classes.get((kind, builtin))
    if cls is None:
        name = f"{kind.__name__}_{builtin.__name__}"
        cls = type(name, (kind, builtin), {
            "__module__": __name__,
            "__doc__": f"{kind.__name__} that is also a {builtin.__name__}.",
        })
        _classes[(kind, builtin)] = cls
        setattr(sys.modules[__name__], name, cls)
    return cls


def _averror_in(reason: str) -> Optional[int]:
    """FFmpeg's error number from the words a reason begins with, as av_strerror
    gave them (strerror's for a system error)."""
    for averror, words in _FFMPEG_ERRORS:
        if reason.startswith(words):
            return averror
    for err in sorted(_errno.errorcode):
        if reason.startswith(os.strerror(err)):
            return -err
    return None


def _cause(averror: Optional[int], reason: str) -> Tuple[Optional[int], Optional[Type[BaseException]]]:
    """FFmpeg's error number (from the reason when none is given) and the builtin
    exception for it, else for the engine's words."""
    if averror is None:
        averror = _averror_in(reason)
    if averror is not None and -averror in _BUILTINS:
        return averror, _BUILTINS[-averror]
    words = reason.lower()
    for pattern, err in _WORDS:
        if re.search(pattern, words):
            return (averror if averror is not None else (-err if err else None)), _BUILTINS[err]
    return averror, None


def make_error(kind: str, method: str, code: Optional[int], reason: str,
               averror: Optional[int] = None, failure_kind: Optional[str] = None) -> Error:
    """The exception for a failure of `kind` ("open", "stream", "playback"):
    the kind's class, joined with the builtin its cause has. `averror` is the
    engine's recorded FFmpeg error (parsed from the reason when None);
    `failure_kind` its FailureKind name, the exception's .kind."""
    base = _KINDS[kind]
    averror, builtin = _cause(averror, reason)
    cls = _class_for(base, builtin) if builtin is not None else base
    return cls(method, code, reason, averror, failure_kind)


def _rebuild(name: str, method: str, code: Optional[int], reason: str,
             averror: Optional[int], failure_kind: Optional[str] = None) -> Error:
    cls = globals().get(name)
    if cls is None:  # a joined class not made yet in this process
        kind, _, builtin = name.partition("_")
        return make_error(kind[:-len("Error")].lower(), method, code, reason, averror,
                          failure_kind)
    return cls(method, code, reason, averror, failure_kind)


def _source_in(reason: str) -> Optional[str]:
    """The source a reason names: "No such file or directory (/x.mp4)" -> "/x.mp4"."""
    m = re.search(r"\(([^()]*)\)\s*$", reason)
    return m.group(1) if m else None
