"""talvix.Player and talvix.open()."""

from __future__ import annotations

import atexit
import os
import weakref
from typing import Optional, Tuple, Union

from . import _talvix
from ._info import Failure, StreamInfo

__all__ = ["Player", "open"]

Source = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Every player still open, closed at interpreter exit so no decoding thread
# outlives the interpreter.
_open_players: "weakref.WeakSet[Player]" = weakref.WeakSet()


@atexit.register
def _close_open_players() -> None:
    for player in list(_open_players):
        player.close()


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


def _source_arguments(source: Source) -> Tuple[bytes, str]:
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


def _size_arguments(size: Optional[Tuple[int, int]]) -> Tuple[int, int]:
    if size is None:
        return 0, 0
    try:
        width, height = size
    except (TypeError, ValueError):
        raise TypeError(f"size must be a (width, height) pair or None, not {size!r}") from None
    if not all(isinstance(v, int) and not isinstance(v, bool) for v in (width, height)):
        raise TypeError(f"size must be two ints, not {size!r}")
    if width <= 0 or height <= 0:
        raise ValueError(f"size {width}x{height} is not valid: both must be above 0")
    return width, height


class Player(_talvix.Player):
    """A video source played picture by picture.

    talvix.open(source, ...) makes one; see there for the arguments. The decoding
    thread starts at once and decodes a few pictures ahead.

    Synchronized (the default): every picture of the source in order, none
    skipped. Each picture's array views the player's own buffer, no copy: it is
    valid until the next picture is asked for (picture.array.copy() keeps one).

        with talvix.open("clip.mp4", size=(640, 360)) as player:
            for picture in player:          # talvix.Picture
                process(picture.array)      # 360 x 640 x 3 uint8, BGR
            player.seek(12.5)               # plays on from 12.5 s
            picture = player.read()         # the picture at 12.5 s (None at the end)

    Controls: seek(seconds), pause(), resume(), .paused, .loop (read or set).
    Stream information: .info (talvix.StreamInfo).
    State: .time (latest picture's time), .duration, .state ("playing",
    "ended", "stopped"), .width and .height (output size), .closed,
    .last_failure.

    Waits release the GIL, so other Python threads run meanwhile; Ctrl-C during
    a wait raises KeyboardInterrupt promptly and leaves the player closed.

    A player is also a context manager: leaving the with block closes it.
    Closing while arrays still view its last picture is safe: they stay valid,
    and the buffer is released with the last of them.
    """

    def __init__(
        self,
        source: Source,
        *,
        size: Optional[Tuple[int, int]] = None,
        sync: bool = True,
        loop: bool = False,
    ) -> None:
        raw, display = _source_arguments(source)
        width, height = _size_arguments(size)
        if not sync:
            raise ValueError("free-running playback is not available in this build")
        super().__init__(raw, display, width, height, bool(sync), bool(loop))
        _open_players.add(self)

    @property
    def info(self) -> StreamInfo:
        """What is known about the source and its video stream (talvix.StreamInfo):
        codec, frame rate, frame count, duration, size, rotation, live, seekable, ..."""
        return StreamInfo(**self._stream_info())

    @property
    def last_failure(self) -> Failure:
        """The engine's most recent failure on this player (also one it recovered
        from, and also after close()); falsy (code 0) when there was none."""
        return Failure(*self._last_failure())

    def __enter__(self) -> "Player":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self.closed:
            return f"<talvix.Player {self.source!r} closed>"
        mode = "synchronized" if self.synchronized else "free-running"
        extras = "".join(
            f", {word}" for word, on in (("paused", self.paused), ("loop", self.loop)) if on
        )
        return (
            f"<talvix.Player {self.source!r} {self.width}x{self.height} {mode}, "
            f"{self.state}{extras}, {self.pictures_read} pictures read, at {self.time:.3f} s>"
        )


def open(  # noqa: A001 - the package's entry point, as in av.open
    source: Source,
    *,
    size: Optional[Tuple[int, int]] = None,
    sync: bool = True,
    loop: bool = False,
) -> Player:
    """Opens a video source and starts playing it.

    Args:
        source: a path (str, bytes or os.PathLike) or a URL ("rtsp://...",
            "http://...").
        size: (width, height) of the pictures handed out, stretched; None: the
            source's own size.
        sync: True: every picture in order, viewed in place (see Player).
        loop: play again from the start at the end of the source.

    Returns:
        A Player (also a context manager).

    Raises:
        talvix.OpenError: the source cannot be opened.
        talvix.StreamError: it has no video stream that can be played, or the
            size is refused.
        talvix.PlaybackError: the decoding thread did not start.
        TypeError, ValueError: a bad argument.
    """
    return Player(source, size=size, sync=sync, loop=loop)
