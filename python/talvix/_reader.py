"""talvix.Reader: exact pictures of a file by number or by time."""

from __future__ import annotations

import math
import operator
from typing import Iterable, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _talvix
from ._info import StreamInfo
from ._options import FORMATS as _FORMATS
from ._options import SCALERS as _SCALERS
from ._options import Source
from ._options import _choice
from ._options import _size as _size_arguments
from ._options import source_arguments as _source_arguments

__all__ = ["Reader"]

# Time rules of Reader.at: the picture on screen, or the picture a seek shows.
_RULES = ("shown", "seek")


class Reader:
    """Random access to the pictures of a file: by number, by slice, by time, in
    batches. A picture's number is its place in presentation order (0 is the
    first picture a full decode shows); each picture is byte for byte that
    picture of an uninterrupted decode.

        reader = talvix.Reader("clip.mp4", size=(640, 360))
        len(reader)                  # exact: from an index of the packets, built once
        reader[500]                  # 360 x 640 x 3 uint8 (RGB by default)
        talvix.Reader("clip.mp4", size=(640, 360), format="gray8")[0]   # 360 x 640 x 1
        reader[10:100:10]            # 9 x 360 x 640 x 3
        reader.get_batch([9000, 10, 500, 10])   # in the order asked, 10 decoded once
        reader.at(12.345)            # the picture shown at 12.345 s
        reader.times, reader.key_frames

    Batches are decoded in file order, each picture once, seeking only where
    that is cheaper than decoding on. Decoding runs without the GIL: readers used
    from several threads decode in parallel (one reader serializes its calls).

    Args:
        path: a local file or a seekable URL.
        size: (width, height) of the pictures; None keeps the stream's size.
        format: the pixel format, and so the arrays' last dimension: "rgb24" (the
            default) or "bgr24", 3; "rgba" or "bgra", 4 (alpha 255); "gray8", 1
            (full-range luma). Converted by the engine, as ffmpeg's -pix_fmt.
        scaler: the scaling algorithm when `size` differs from the stream's:
            "bicubic" (the default), "bilinear", "area", "fast-bilinear" or
            "lanczos" (libswscale's, as ffmpeg's scale=flags=).

    Raises ValueError for an unknown format or scaler, OpenError when the file
    cannot be opened, StreamError when it has no decodable video; reads raise
    IndexError for a number out of range and ValueError for a NaN time.
    """

    def __init__(self, path: Source, size: Optional[Tuple[int, int]] = None,
                 format: str = "rgb24", scaler: str = "bicubic") -> None:
        source, display = _source_arguments(path)
        width, height = _size_arguments(size, "size")
        fmt = _choice(format, "format", _FORMATS)
        how = _choice(scaler, "scaler", _SCALERS)
        self._display = display
        self._format = format
        self._scaler = scaler
        self._engine = _talvix._Reader(source, display, width, height, fmt, how)

    # ---- numbers -------------------------------------------------------------
    def __len__(self) -> int:
        return self._engine.count()

    def _number(self, index: int) -> int:
        n = len(self)
        i = operator.index(index)
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError(f"picture {index} is out of range (the file has {n})")
        return i

    def __getitem__(self, key: Union[int, slice]) -> npt.NDArray[np.uint8]:
        """reader[i]: one H x W x C picture (negative numbers count from the end);
        reader[i:j:k]: N x H x W x C."""
        if isinstance(key, slice):
            return self.get_batch(range(*key.indices(len(self))))
        return self._engine.get(self._number(key))

    def get_batch(self, indices: Iterable[int]) -> npt.NDArray[np.uint8]:
        """The pictures `indices` (any order, repeats allowed) as one contiguous
        (N, H, W, C) uint8 array, in the order asked."""
        numbers = [self._number(i) for i in indices]
        return self._engine.batch(numbers)

    def __iter__(self):
        for i in range(len(self)):
            yield self[i]

    # ---- times ---------------------------------------------------------------
    def at(self, seconds: float, rule: str = "shown") -> npt.NDArray[np.uint8]:
        """The picture for a time in seconds (the stream's clock, as `times`).

        rule "shown": the picture on screen at that time, the last one whose time
        is <= seconds. rule "seek": the first picture at or after it (the time
        truncated to a tick of the stream), the one Player.seek shows first.
        IndexError when there is none, ValueError for NaN or infinity."""
        return self.at_number(seconds, rule)[1]

    def at_number(self, seconds: float, rule: str = "shown") -> Tuple[int, npt.NDArray[np.uint8]]:
        """(number, picture) for a time: as at(), with the picture's number."""
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
            raise TypeError(f"seconds must be a number, not {seconds!r}")
        if not math.isfinite(seconds):
            raise ValueError(f"seconds must be a finite number, not {seconds!r}")
        if rule not in _RULES:
            raise ValueError(f"rule must be 'shown' or 'seek', not {rule!r}")
        return self._engine.at(float(seconds), rule)

    @property
    def times(self) -> npt.NDArray[np.float64]:
        """Every picture's time in seconds, in order (float64 array)."""
        return self._engine.times()

    @property
    def key_frames(self) -> npt.NDArray[np.int64]:
        """The numbers of the pictures a decode can start from (int64 array)."""
        return self._engine.key_pictures()

    # ---- the rest ------------------------------------------------------------
    @property
    def width(self) -> int:
        return self._engine.width

    @property
    def height(self) -> int:
        return self._engine.height

    @property
    def format(self) -> str:
        return self._format

    @property
    def scaler(self) -> str:
        return self._scaler

    @property
    def info(self) -> StreamInfo:
        """The stream information (frames: the exact count once len() was asked)."""
        return StreamInfo(**self._engine._stream_info())

    @property
    def closed(self) -> bool:
        return self._engine.closed

    def close(self) -> None:
        """Releases the file; calling it again does nothing."""
        self._engine.close()

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self.width}x{self.height} {self._format}"
        return f"<talvix.Reader {self._display!r} {state}>"
