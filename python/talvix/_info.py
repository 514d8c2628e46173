"""Plain records the package returns: stream information and failures."""

from __future__ import annotations

import dataclasses

__all__ = ["StreamInfo", "Failure"]


@dataclasses.dataclass(frozen=True)
class StreamInfo:
    """What is known about the source and its first video stream.

    Attributes:
        container: the demuxer's short name ("mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", ...).
        codec: the video codec's name ("h264").
        pixel_format: the decoder's pixel format ("yuv420p").
        bit_depth: bits per component.
        width, height: the stream's own picture size.
        output_width, output_height: the size of the pictures the player hands out.
        fps: the nominal frame rate (0.0 when unknown).
        average_fps: the average frame rate (0.0 when unknown).
        frames: the number of pictures: the count the container states, else
            the duration (the stream's own, else the container's) times the
            rate Picture.frame counts by, so the last picture's frame is
            frames - 1 on a constant frame rate; 0 for a live source or one
            with no rate.
        start_time: time of the first picture, on the clock of Picture.time.
        duration: the container's duration in seconds (0.0 for a live source).
        stream_duration: the video stream's own duration (0.0 when absent).
        rotation: display rotation in degrees clockwise (0, 90, 180, 270).
        live: a live network source (no duration, cannot seek).
        seekable: seek() and loop take effect.
    """

    container: str
    codec: str
    pixel_format: str
    bit_depth: int
    width: int
    height: int
    output_width: int
    output_height: int
    fps: float
    average_fps: float
    frames: int
    start_time: float
    duration: float
    stream_duration: float
    rotation: int
    live: bool
    seekable: bool

    @classmethod
    def from_engine(cls, fields: "dict", start: float, rate: float) -> "StreamInfo":
        """From the engine's fields and the rate pictures are numbered by."""
        if fields["frames"] <= 0 and not fields["live"] and rate > 0:
            duration = fields["stream_duration"] or fields["duration"]
            fields = dict(fields, frames=max(0, round(duration * rate)))
        return cls(**fields)


@dataclasses.dataclass(frozen=True)
class Failure:
    """The player's most recent failure: the engine method, its result code and
    the reason in words. code 0 means no failure was recorded."""

    method: str
    code: int
    reason: str

    def __bool__(self) -> bool:
        return self.code != 0

    def __str__(self) -> str:
        return f"{self.method}: {self.reason}" if self.code else "no failure"
