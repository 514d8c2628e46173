"""Talvix: video pictures as NumPy arrays, decoded by the Talvix engine (FFmpeg).

    import talvix

    with talvix.open("clip.mp4", size=(640, 360)) as player:
        print(player.duration, player.width, player.height)
        for picture in player:                 # every picture, in order
            bgr = picture.array                # 360 x 640 x 3 uint8, no copy
            print(picture.frame, picture.position, bgr.mean())

    camera = talvix.open("rtsp://127.0.0.1:8554/cam", mode="latest", reconnect=True)
    picture = camera.latest(timeout=1.0)       # the newest whole picture, a copy

Main names:
    open(source, ...) -> Player     open a file or URL and start playing it
    Player                          iterate, read(), latest(), seek(), pause()/resume(),
                                    loop, info, state, close()
    Picture                         .array (H x W x 3 uint8 BGR; open(format=) says), .frame, .position,
                                    .time, .index
    Reader(path, size, format)      exact pictures by number or time: reader[i], reader[i:j],
                                    get_batch(), at(), times, key_frames
    StreamInfo                      codec, fps, frames, duration, live, seekable, ...
    Error                           base of OpenError, StreamError, PlaybackError,
                                    PictureExpiredError (.method, .code, .reason)
    versions()                      the engine's and FFmpeg's versions

A synchronized picture's array views the player's buffer and is valid until
the next picture is asked for; picture.array.copy() keeps one. FFmpeg's log
lines go to the logging module, logger "talvix".
"""

from ._errors import Error, OpenError, PictureExpiredError, PlaybackError, StreamError
from ._info import Failure, StreamInfo
from ._player import Player, open
from ._reader import Reader
from ._talvix import Picture, _library_versions, _version
from .scan import scan

__version__: str = _version()

# help() and tracebacks name the public classes where users find them.
for _cls in (Error, OpenError, StreamError, PlaybackError, PictureExpiredError, StreamInfo,
             Failure, Player, Picture, Reader):
    _cls.__module__ = __name__
del _cls


def versions() -> str:
    """The versions of the engine library and of the FFmpeg libraries it runs
    with: "talvix 0.2.0; libavformat 59.27.100; libavcodec ...; ...".
    """
    return _library_versions()


__all__ = [
    "open",
    "scan",
    "versions",
    "Player",
    "Reader",
    "Picture",
    "StreamInfo",
    "Failure",
    "Error",
    "OpenError",
    "StreamError",
    "PlaybackError",
    "PictureExpiredError",
]
