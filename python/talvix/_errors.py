"""The exceptions of the talvix package: one hierarchy under talvix.Error."""

from __future__ import annotations

__all__ = ["Error", "OpenError", "StreamError", "PlaybackError", "PictureExpiredError"]


class Error(Exception):
    """A Talvix failure.

    Attributes:
        method: the engine method that failed ("OpenFile", "StartStreaming", ...).
        code: that method's result code (an int), or None for a failure that is
            not an engine result.
        reason: what went wrong, in words.
    """

    def __init__(self, method: str, code: int | None, reason: str) -> None:
        super().__init__(method, code, reason)
        self.method = method
        self.code = code
        self.reason = reason

    def __str__(self) -> str:
        if self.code is None:
            return f"{self.method}: {self.reason}"
        return f"{self.method} failed with code {self.code}: {self.reason}"

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.method!r}, {self.code!r}, {self.reason!r})"


class OpenError(Error):
    """The source could not be opened (a missing file, not a media file, a server
    that refuses or does not answer, ...)."""


class StreamError(Error):
    """The source opened but cannot be played: no video stream, no decoder, a
    picture size that is refused."""


class PlaybackError(Error):
    """The decoding thread did not start or stop, or a control failed."""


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
