"""open()'s settings: the open time-out, the picture size limit, auto-rotation."""

import socket
import time

import pytest

import talvix
import numpy as np

from conftest import ffmpeg_pictures, ffmpeg_raw_pictures, md5_of


@pytest.fixture
def silent_listener():
    """A TCP listener on 127.0.0.1 that never accepts and never answers."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    yield sock.getsockname()[1]
    sock.close()


def test_open_timeout_bounds_a_silent_server(silent_listener):
    started = time.monotonic()
    with pytest.raises(talvix.OpenError) as caught:
        talvix.open(f"rtsp://127.0.0.1:{silent_listener}/cam", open_timeout=0.5)
    # The default would wait 7.7 s (two attempts, their socket time-outs).
    assert time.monotonic() - started < 4.0
    assert caught.value.method == "OpenFile"


def test_pictures_beyond_max_size_are_refused(clip):
    with pytest.raises(talvix.StreamError) as caught:
        talvix.open(clip("bframes.mp4"), max_size=(200, 200))
    assert caught.value.code == -11 and caught.value.method == "StartStreaming"
    with pytest.raises(talvix.StreamError):
        talvix.open(clip("mjpeg.avi"), size=(640, 480), max_size=(320, 320))
    with talvix.open(clip("bframes.mp4"), max_size=(320, 240)) as player:
        assert player.read() is not None


def test_rotated_stream_plays_as_stored_by_default(clip):
    path = clip("rotated.mp4")
    with talvix.open(path) as player:
        assert player.info.rotation == 270
        assert (player.width, player.height) == (320, 240)
        assert [md5_of(p.array) for p in player] == [e.md5 for e in ffmpeg_pictures(path)]


def test_auto_rotate_turns_pictures_upright_as_ffmpeg_does(clip):
    path = clip("rotated.mp4")
    expected = ffmpeg_raw_pictures(path, (320, 240, 3), autorotate=True)
    with talvix.open(path, auto_rotate=True) as player:
        assert (player.width, player.height) == (240, 320)
        got = [p.array.astype(np.int16) for p in player]
    assert len(got) == len(expected) == 50
    # The same conversion, turned: equal but for rounding in the colour conversion.
    for g, e in zip(got, expected):
        assert np.abs(g - e).mean() < 1.0


BAD = [
    (dict(open_timeout=-1), ValueError),
    (dict(open_timeout=float("nan")), ValueError),
    (dict(open_timeout="5"), TypeError),
    (dict(max_size=(0, 10)), ValueError),
    (dict(max_size=640), TypeError),
    (dict(size=(1 << 21, 10)), ValueError),
]


@pytest.mark.parametrize("kwargs,error", BAD, ids=[str(k) for k, _ in BAD])
def test_bad_settings(clip, kwargs, error):
    with pytest.raises(error):
        talvix.open(clip("bframes.mp4"), **kwargs)


def test_no_total_open_timeout_still_plays_files(clip):
    for value in (None, 0, float("inf")):
        with talvix.open(clip("bframes.mp4"), open_timeout=value) as player:
            assert player.read() is not None
