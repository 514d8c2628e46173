"""talvix.Player and talvix.open()."""

from __future__ import annotations

import atexit
import math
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


def _size_arguments(size: Optional[Tuple[int, int]], name: str) -> Tuple[int, int]:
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


def _milliseconds(seconds: Optional[float], name: str) -> int:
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

    Free-running (latest=True): the engine decodes at its own pace; read(),
    latest(timeout) and iteration hand out copies of the newest whole picture,
    skipping those the host was too slow for:

        camera = talvix.open("rtsp://127.0.0.1:8554/cam", latest=True, reconnect=True)
        picture = camera.latest(timeout=1.0)  # its own array

    Controls: seek(seconds), pause(), resume(), .paused, .loop (read or set).
    Stream information: .info (talvix.StreamInfo).
    State: .time (latest picture's time), .duration, .state ("playing",
    "reconnecting", "ended", "stopped"), .reconnects, .width and .height
    (output size), .closed, .last_failure.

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
        latest: bool = False,
        loop: bool = False,
        open_timeout: Optional[float] = 15.0,
        auto_rotate: bool = False,
        max_size: Optional[Tuple[int, int]] = None,
        reconnect: bool = False,
        max_backoff: float = 5.0,
    ) -> None:
        raw, display = _source_arguments(source)
        width, height = _size_arguments(size, "size")
        max_width, max_height = _size_arguments(max_size, "max_size")
        backoff_ms = _milliseconds(max_backoff, "max_backoff")
        if reconnect and not 0 < backoff_ms <= 3_600_000:
            raise ValueError(f"max_backoff must be above 0 and at most 3600 seconds, not {max_backoff!r}")
        super().__init__(raw, display, width, height, bool(sync) and not latest, bool(loop),
                         _milliseconds(open_timeout, "open_timeout"), bool(auto_rotate),
                         max_width, max_height, backoff_ms if reconnect else 0)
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
        if self.reconnects:
            extras += f", {self.reconnects} reconnects"
        return (
            f"<talvix.Player {self.source!r} {self.width}x{self.height} {mode}, "
            f"{self.state}{extras}, {self.pictures_read} pictures read, at {self.time:.3f} s>"
        )


def open(  # noqa: A001 - the package's entry point, as in av.open
    source: Source,
    *,
    size: Optional[Tuple[int, int]] = None,
    sync: bool = True,
    latest: bool = False,
    loop: bool = False,
    open_timeout: Optional[float] = 15.0,
    auto_rotate: bool = False,
    max_size: Optional[Tuple[int, int]] = None,
    reconnect: bool = False,
    max_backoff: float = 5.0,
) -> Player:
    """Opens a video source and starts playing it.

    Args:
        source: a path (str, bytes or os.PathLike) or a URL ("rtsp://...",
            "http://...").
        size: (width, height) of the pictures handed out, stretched; None: the
            source's own size.
        sync: True: synchronized, every picture in order, viewed in place (see
            Player). False: free-running, as latest=True.
        latest: free-running: the engine decodes at the source's own pace and
            read(), latest() and iteration hand out copies of the newest
            picture, skipping those the host was too slow for (a camera).
        loop: play again from the start at the end of the source.
        open_timeout: total seconds a network open may take (None or 0: only
            the per-read time-outs). Local files have none.
        auto_rotate: turn pictures upright by the stream's display rotation
            (with 90 or 270 degrees, a source-size output swaps width and height).
        max_size: (width, height) of the largest source or output picture
            accepted (None: the engine's default, 8192 x 8192); a bigger one
            raises StreamError instead of taking gigabytes.
        reconnect: a live network source that fails (server gone, connection
            reset, read time-out) is reopened by itself, waiting 0.1 s, then
            twice as long each time up to `max_backoff` seconds; pictures come
            again by themselves (state "reconnecting" meanwhile). Files and
            seekable sources are never reopened.
        max_backoff: the longest wait between two reopening attempts (seconds).

    Returns:
        A Player (also a context manager).

    Raises:
        talvix.OpenError: the source cannot be opened.
        talvix.StreamError: it has no video stream that can be played, or the
            size is refused.
        talvix.PlaybackError: the decoding thread did not start.
        TypeError, ValueError: a bad argument.
    """
    return Player(source, size=size, sync=sync, latest=latest, loop=loop,
                  open_timeout=open_timeout, auto_rotate=auto_rotate, max_size=max_size,
                  reconnect=reconnect, max_backoff=max_backoff)
