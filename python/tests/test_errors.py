"""Failures raise talvix.Error subclasses with the method, the code and the reason;
bad arguments raise TypeError or ValueError before the engine sees them."""

import os
import pathlib
import pickle
import shutil
import socket

import pytest

import talvix


@pytest.fixture
def refusing_port():
    """A TCP port on 127.0.0.1 that refuses connections (bound, never listening)."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    yield sock.getsockname()[1]
    sock.close()


def failing_sources(tmp_path, clip, port):
    text = tmp_path / "notes.mp4"
    text.write_text("this is not a video\n" * 50)
    return [
        # source, exception, method, code
        (tmp_path / "missing.mp4", talvix.OpenError, "OpenFile", -1),
        (tmp_path, talvix.OpenError, "OpenFile", -1),
        (text, talvix.OpenError, "OpenFile", None),
        (f"rtsp://127.0.0.1:{port}/none", talvix.OpenError, "OpenFile", -1),
        (clip("tone.m4a"), talvix.StreamError, "StartStreaming", -1),
    ]


def test_failures_name_method_code_and_source(tmp_path, clip, refusing_port):
    for source, error, method, code in failing_sources(tmp_path, clip, refusing_port):
        with pytest.raises(error) as caught:
            talvix.open(source)
        e = caught.value
        assert isinstance(e, talvix.Error)
        assert e.method == method
        assert isinstance(e.code, int) and e.code < 0
        if code is not None:
            assert e.code == code
        assert e.reason and os.fspath(source) in e.reason
        assert str(e).startswith(f"{method} failed with code {e.code}: ")


def test_no_video_stream_says_so(clip):
    with pytest.raises(talvix.StreamError, match="no video stream"):
        talvix.open(clip("tone.m4a"))


def test_errors_survive_pickling(clip):
    with pytest.raises(talvix.StreamError) as caught:
        talvix.open(clip("tone.m4a"))
    copy = pickle.loads(pickle.dumps(caught.value))
    assert type(copy) is talvix.StreamError
    assert (copy.method, copy.code, copy.reason) == (caught.value.method, caught.value.code,
                                                     caught.value.reason)
    expired = pickle.loads(pickle.dumps(talvix.PictureExpiredError("Picture.array", 4, "gone")))
    assert expired.index == 4 and expired.code is None


BAD_ARGUMENTS = [
    (dict(source=None), TypeError),
    (dict(source=42), TypeError),
    (dict(source=""), ValueError),
    (dict(source="a\0b.mp4"), ValueError),
    (dict(size=(0, 360)), ValueError),
    (dict(size=(640, -1)), ValueError),
    (dict(size="640x360"), TypeError),
    (dict(size=(640.0, 360)), TypeError),
    (dict(size=(640, 360, 3)), TypeError),
    (dict(size=(True, 2)), TypeError),
    (dict(bogus=1), TypeError),
]


@pytest.mark.parametrize("kwargs,error", BAD_ARGUMENTS, ids=[str(a) for a, _ in BAD_ARGUMENTS])
def test_bad_arguments(clip, kwargs, error):
    kwargs = dict(kwargs)
    source = kwargs.pop("source", clip("bframes.mp4"))
    with pytest.raises(error):
        talvix.open(source, **kwargs)


@pytest.mark.parametrize("timeout", [-1.0, float("nan"), "1"])
def test_bad_read_timeouts(clip, timeout):
    with talvix.open(clip("bframes.mp4")) as player:
        with pytest.raises((ValueError, TypeError)):
            player.read(timeout=timeout)
        assert player.read().index == 0


def test_path_like_bytes_and_unicode_sources(tmp_path, clip):
    named = tmp_path / "vidéo ünïcode.mp4"
    shutil.copy(clip("bframes.mp4"), named)
    for source in (named, str(named), os.fsencode(named), pathlib.PurePath(named)):
        with talvix.open(source) as player:
            assert player.source == str(named)
            assert player.read().index == 0


def test_passwords_stay_out_of_messages(refusing_port):
    url = f"rtsp://viewer:s3cret@127.0.0.1:{refusing_port}/cam?x=1"
    with pytest.raises(talvix.OpenError) as caught:
        talvix.open(url)
    assert "s3cret" not in str(caught.value)
    assert f"viewer:***@127.0.0.1:{refusing_port}/cam" in str(caught.value)


def test_last_failure_is_recorded(clip):
    with talvix.open(clip("bframes.mp4")) as player:
        assert not player.last_failure
        assert player.last_failure.code == 0
    assert not player.last_failure  # also after close
