"""The statistics talvix-scan computes for each picture.

For a BGR24 picture: the mean of each channel, the mean luma (BT.601 weights on
the full-range values, Y = 0.114 B + 0.587 G + 0.299 R) and the change from the
previous picture scanned: the mean absolute difference of their luma, 0 to 255.
A scene cut shows as a change far above the picture-to-picture motion around it.
"""

from __future__ import annotations

import math
from typing import Any, NamedTuple

import numpy as np

LUMA_WEIGHTS_BGR = (0.114, 0.587, 0.299)


class PictureStatistics(NamedTuple):
    mean_b: float
    mean_g: float
    mean_r: float
    luma: float
    change: float  # NaN for the first picture of a source


class PictureStatisticsFn:
    """fn for talvix.scan: returns a PictureStatistics for each picture.

    It keeps the previous picture's luma, so one instance serves one source at a
    time (talvix.scan gives every source a fresh copy). The work buffers are made
    on the first picture and reused for every further one of the same size.
    """

    def __init__(self) -> None:
        self._shape: tuple[int, ...] | None = None

    def _allocate(self, shape: tuple[int, ...]) -> None:
        height, width = shape[0], shape[1]
        self._shape = shape
        self._column_sums = np.empty(width * 3, dtype=np.uint32)
        self._luma = np.empty((height, width), dtype=np.float32)
        self._previous = np.empty((height, width), dtype=np.float32)
        self._scratch = np.empty((height, width), dtype=np.float32)
        self._has_previous = False

    def __getstate__(self) -> dict[str, Any]:
        # The buffers belong to one source: a copy starts without them. (A non-empty
        # state, as pickle skips __setstate__ for an empty one.)
        return {"fresh": True}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._shape = None

    def __call__(self, picture: Any) -> PictureStatistics:
        bgr = np.asarray(picture.array)
        if bgr.ndim != 3 or bgr.shape[2] != 3 or bgr.dtype != np.uint8:
            raise ValueError(f"expected an H x W x 3 uint8 picture, got {bgr.shape} {bgr.dtype}")
        if bgr.shape != self._shape:
            self._allocate(bgr.shape)
        height, width = bgr.shape[0], bgr.shape[1]
        pixels = height * width

        # Exact channel sums: rows added into per-column uint32 sums (255 * rows
        # fits up to 16 million rows), then the columns of each channel.
        np.add.reduce(bgr.reshape(height, width * 3), axis=0, dtype=np.uint32, out=self._column_sums)
        sums = self._column_sums.reshape(width, 3).sum(axis=0, dtype=np.uint64)
        mean_b, mean_g, mean_r = (int(s) / pixels for s in sums)
        wb, wg, wr = LUMA_WEIGHTS_BGR
        luma = wb * mean_b + wg * mean_g + wr * mean_r

        y, scratch = self._luma, self._scratch
        np.multiply(bgr[..., 0], np.float32(wb), out=y)
        np.multiply(bgr[..., 1], np.float32(wg), out=scratch)
        y += scratch
        np.multiply(bgr[..., 2], np.float32(wr), out=scratch)
        y += scratch
        if self._has_previous:
            np.subtract(y, self._previous, out=scratch)
            np.abs(scratch, out=scratch)
            change = float(scratch.mean(dtype=np.float64))
        else:
            change = math.nan
        self._luma, self._previous = self._previous, y
        self._has_previous = True
        return PictureStatistics(mean_b, mean_g, mean_r, luma, change)


def scene_cuts(times: list[float], values: list[PictureStatistics], threshold: float) -> list[float]:
    """Times of the pictures whose change from the previous one exceeds threshold."""
    return [t for t, v in zip(times, values) if v.change > threshold]
