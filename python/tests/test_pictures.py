"""Every picture is ffmpeg's own decode, byte for byte, at the source size and scaled."""

import numpy as np
import pytest

import talvix
from conftest import md5_of

CASES = [
    ("bframes.mp4", None),
    ("bframes.mp4", (160, 90)),
    ("redblue.mkv", None),
    ("mjpeg.avi", None),
    ("mjpeg.avi", (99, 61)),
]


@pytest.mark.parametrize("name,size", CASES, ids=[f"{n}-{s}" for n, s in CASES])
def test_pictures_match_ffmpeg(clip, reference, name, size):
    path = clip(name)
    expected = reference(path, size)
    got = []
    with talvix.open(path, size=size) as player:
        for picture in player:
            array = picture.array
            assert array.dtype == np.uint8 and array.flags.c_contiguous
            assert array.shape == (player.height, player.width, 3)
            got.append((picture.index, round(picture.time, 6), md5_of(array)))
    assert [g[0] for g in got] == list(range(len(expected)))
    assert [g[1] for g in got] == [round(e.time, 6) for e in expected]
    assert [g[2] for g in got] == [e.md5 for e in expected]


def test_channels_are_bgr(clip):
    with talvix.open(clip("redblue.mkv")) as player:
        array = player.read().array
        top, bottom = array[0, 0], array[-1, -1]
        # red on top, blue below, in B, G, R order
        assert top[2] > 200 and top[0] < 50
        assert bottom[0] > 200 and bottom[2] < 50
