"""talvix.Player and talvix.open()."""

from __future__ import annotations

import atexit
import inspect
import weakref
from typing import Any

from . import _options, _talvix
from ._info import Failure, StreamInfo
from ._options import Source

__all__ = ["Player", "open"]

# Every player still open, closed at interpreter exit so no decoding thread
# outlives the interpreter.
_open_players: "weakref.WeakSet[Player]" = weakref.WeakSet()


@atexit.register
def _close_open_players() -> None:
    for player in list(_open_players):
        player.close()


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

    Latest (mode="latest"): the engine decodes at its own pace; read(),
    latest(timeout) and iteration hand out copies of the newest whole picture,
    skipping those the host was too slow for:

        camera = talvix.open("rtsp://127.0.0.1:8554/cam", mode="latest", reconnect=True)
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

    def __init__(self, source: Source, **options: Any) -> None:
        super().__init__(_options.engine_options(source, options))
        _open_players.add(self)

    @property
    def mode(self) -> str:
        """"every" (every picture in order, viewed in place) or "latest"."""
        return "every" if self.synchronized else "latest"

    def seek(self, seconds: float, *, from_start: bool = False) -> None:
        """Plays on from the first picture at or after `seconds`: on the stream's
        clock (Picture.time), or with from_start=True counted from the stream's
        first picture (Picture.position), which is the same unless the stream
        starts late (MPEG-TS: often 1.4 s). The next picture read is that one.
        Also after the end of the source, and while paused (the target is shown,
        then playback holds). The picture held before is given back. A source
        that cannot seek (info.seekable False: a live stream, a raw elementary
        stream) raises io.UnsupportedOperation (also a talvix.PlaybackError)."""
        if from_start and isinstance(seconds, (int, float)) and not isinstance(seconds, bool):
            seconds = seconds + self._timeline()[0]
        super().seek(seconds)

    @property
    def info(self) -> StreamInfo:
        """What is known about the source and its video stream (talvix.StreamInfo):
        codec, frame rate, frame count, duration, size, rotation, live, seekable, ..."""
        return StreamInfo.from_engine(self._stream_info(), *self._timeline())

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


def open(source: Source, **options: Any) -> Player:  # noqa: A001 - as av.open
    return Player(source, **options)


open.__doc__ = f"""Opens a video source and starts playing it.

    Args:
        source: a path (str, bytes or os.PathLike) or a URL ("rtsp://...",
            "http://...").
{_options.arguments_doc()}
        sync, latest: the names before mode= (deprecated: sync=False or
            latest=True is mode="latest").

    Returns:
        A Player (also a context manager).

    Raises:
        talvix.OpenError: the source cannot be opened (also FileNotFoundError,
            PermissionError, IsADirectoryError, ConnectionRefusedError,
            TimeoutError, ... where the cause has such a name).
        talvix.StreamError: it has no video stream that can be played, or the
            size is refused.
        talvix.PlaybackError: the decoding thread did not start.
        TypeError, ValueError: a bad argument.
    """
_SOURCE = inspect.Parameter("source", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation="Source")
open.__signature__ = _options.signature((_SOURCE,), "Player")  # type: ignore[attr-defined]
Player.__init__.__signature__ = _options.signature(  # type: ignore[attr-defined]
    (inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD), _SOURCE), None)
