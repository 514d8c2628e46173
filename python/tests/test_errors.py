"""Failures raise talvix.Error subclasses with the method, the code and the reason;
bad arguments raise TypeError or ValueError before the engine sees them."""

import errno
import io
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
        # source, exception, method, code, the code's name
        (tmp_path / "missing.mp4", talvix.OpenError, "OpenFile", -1, "kOpenFailed"),
        (tmp_path, talvix.OpenError, "OpenFile", -1, "kOpenFailed"),
        (text, talvix.OpenError, "OpenFile", None, None),
        (f"rtsp://127.0.0.1:{port}/none", talvix.OpenError, "OpenFile", -1, "kOpenFailed"),
        (clip("tone.m4a"), talvix.StreamError, "StartStreaming", -1, "kNoVideoStream"),
    ]


def test_failures_name_method_code_and_source(tmp_path, clip, refusing_port):
    for source, error, method, code, name in failing_sources(tmp_path, clip, refusing_port):
        with pytest.raises(error) as caught:
            talvix.open(source)
        e = caught.value
        assert isinstance(e, talvix.Error)
        assert e.method == method
        assert isinstance(e.code, int) and e.code < 0
        if code is not None:
            assert e.code == code
        # The name comes from the engine's table of codes, whatever the code is.
        assert e.code_name in ({name} if name else {"kOpenFailed", "kStreamInfoFailed"})
        assert e.reason and os.fspath(source) in e.reason
        assert str(e).startswith(f"{method} failed with code {e.code}: ")


def test_code_names_are_the_engines_table():
    """The table the exceptions name codes from is the header's: OpenFile's -1 is
    not StartThread's -1, and a code no row gives the method has no name."""
    rows = talvix._talvix._result_codes()
    assert ("kOpenFailed", -1) in {(name, code) for code, name, _, _ in rows}
    assert all(words for _, _, _, words in rows)
    assert talvix._talvix._code_name("OpenFile", -1) == "kOpenFailed"
    assert talvix._talvix._code_name("StartStreaming", -1) == "kNoVideoStream"
    assert talvix._talvix._code_name("StartThread", -1) == "kTimedOut"
    assert talvix._talvix._code_name("SetReconnect", -12) == "kInvalidArgument"
    assert talvix._talvix._code_name("GetStreamInfo", -2) is None
    assert talvix._talvix._code_name("OpenFile", -3) is None
    # FrameReader's methods, named as its exceptions name them.
    assert talvix._talvix._code_name("FrameReader.Open", -1) == "kOpenFailed"
    assert talvix._talvix._code_name("FrameReader.Read", -21) == "kPictureOutOfRange"
    assert talvix._talvix._code_name("FrameReader.Open", -21) is None
    assert talvix.Error("read", None, "no picture").code_name is None


def test_no_video_stream_says_so(clip):
    with pytest.raises(talvix.StreamError, match="no video stream"):
        talvix.open(clip("tone.m4a"))


def test_errors_survive_pickling(clip):
    with pytest.raises(talvix.StreamError) as caught:
        talvix.open(clip("tone.m4a"))
    assert caught.value.kind == "NoVideo" and caught.value.averror is None
    copy = pickle.loads(pickle.dumps(caught.value))
    assert copy.kind == "NoVideo"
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


@pytest.fixture
def resetting_port():
    """A TCP server on 127.0.0.1 that accepts, reads the request and resets the
    connection (SO_LINGER 0), for a bounded number of connections."""
    import struct
    import threading

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    server.settimeout(10)

    def serve():
        for _ in range(4):
            try:
                conn, _ = server.accept()
            except OSError:
                return
            conn.settimeout(5)
            try:
                conn.recv(4096)
            except OSError:
                pass
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield server.getsockname()[1]
    server.shutdown(socket.SHUT_RDWR)  # wakes the accept
    server.close()
    thread.join(10)


@pytest.fixture
def silent_port():
    """A TCP listener on 127.0.0.1 that never accepts and never answers."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    yield sock.getsockname()[1]
    sock.close()


# cause -> the engine's FailureKind for it
KINDS = {"missing": "NotFound", "directory": "InvalidData", "permission": "PermissionDenied",
         "refused": "ConnectionRefused", "reset": "ConnectionLost", "open time-out": "TimedOut"}

CAUSES = [
    # cause, the builtin it is, errno
    ("missing", FileNotFoundError, errno.ENOENT),
    ("directory", IsADirectoryError, errno.EISDIR),
    ("permission", PermissionError, errno.EACCES),
    ("refused", ConnectionRefusedError, errno.ECONNREFUSED),
    ("reset", ConnectionResetError, errno.ECONNRESET),
    ("open time-out", TimeoutError, errno.ETIMEDOUT),
]


@pytest.mark.parametrize("cause,builtin,err", CAUSES, ids=[c for c, _, _ in CAUSES])
def test_open_failures_are_builtin_exceptions_too(request, tmp_path, clip, cause, builtin, err):
    options = {}
    if cause == "missing":
        source = tmp_path / "missing.mp4"
    elif cause == "directory":
        source = tmp_path
    elif cause == "permission":
        if os.geteuid() == 0:
            pytest.skip("root reads any file: test_permission_denied_as_another_user")
        source = tmp_path / "locked.mp4"
        shutil.copy(clip("bframes.mp4"), source)
        source.chmod(0)
    elif cause == "refused":
        source = f"rtsp://127.0.0.1:{request.getfixturevalue('refusing_port')}/cam"
    elif cause == "reset":
        source = f"http://127.0.0.1:{request.getfixturevalue('resetting_port')}/clip.mp4"
    else:
        source = f"rtsp://127.0.0.1:{request.getfixturevalue('silent_port')}/cam"
        options = dict(open_timeout=0.5)
    with pytest.raises(builtin) as caught:
        talvix.open(source, **options)
    e = caught.value
    assert isinstance(e, talvix.OpenError) and isinstance(e, OSError)
    assert e.method == "OpenFile" and e.code < 0 and os.fspath(source) in e.reason
    assert e.errno == err and e.averror == -err
    assert e.kind == KINDS[cause]
    assert e.filename == os.fspath(source)
    assert str(e).startswith(f"OpenFile failed with code {e.code}: ")
    copy = pickle.loads(pickle.dumps(e))
    assert type(copy) is type(e) and copy.errno == err and copy.reason == e.reason


def test_a_file_that_is_no_media_has_no_builtin_cause(tmp_path):
    text = tmp_path / "notes.mp4"
    text.write_text("this is not a video\n" * 50)
    with pytest.raises(talvix.OpenError) as caught:
        talvix.open(text)
    assert not isinstance(caught.value, OSError)
    assert caught.value.averror == -0x41444E49  # AVERROR_INVALIDDATA
    assert caught.value.kind == "InvalidData"


def test_ffmpeg_error_numbers_are_ffmpegs_words():
    """The table of FFmpeg's own errors agrees with av_strerror of the loaded libavutil."""
    import ctypes
    import ctypes.util

    from talvix import _errors

    avutil = ctypes.CDLL(ctypes.util.find_library("avutil") or "libavutil.so.57")
    text = ctypes.create_string_buffer(128)
    for averror, words in _errors._FFMPEG_ERRORS:
        assert avutil.av_strerror(averror, text, len(text)) == 0
        assert text.value.decode().startswith(words), (averror, text.value)
    assert _errors.make_error("open", "OpenFile", -1, "Permission denied (x)").errno == errno.EACCES


def test_playback_time_outs_and_seeks_that_cannot_be(clip, rtsp_server):
    # A paused player's read runs out of time (after the pictures decoded ahead).
    with talvix.open(clip("clip10fps-60s.mp4")) as player:
        player.pause()
        with pytest.raises(TimeoutError) as caught:
            for _ in range(20):
                player.read(timeout=0.2)
        assert isinstance(caught.value, talvix.PlaybackError)
        assert caught.value.method == "read" and caught.value.code is None
        assert caught.value.errno == errno.ETIMEDOUT
    with talvix.open(rtsp_server.url("/live")) as camera:
        with pytest.raises(io.UnsupportedOperation) as caught:
            camera.seek(1.0)
        assert isinstance(caught.value, talvix.PlaybackError) and caught.value.method == "seek"


PERMISSION_CHILD = """
import errno, sys, talvix
try:
    talvix.open(sys.argv[1])
except PermissionError as e:
    assert isinstance(e, talvix.OpenError) and e.errno == errno.EACCES and e.averror == -13
    assert e.filename == sys.argv[1] and e.method == "OpenFile", repr(e)
    print("PermissionError")
"""


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"),
                    reason="needs root to run the child as another user")
def test_permission_denied_as_another_user(tmp_path, clip):
    """As root every file is readable: the open runs in a child as nobody."""
    import subprocess
    import sys

    from conftest import python_child_env

    locked = tmp_path / "locked.mp4"
    shutil.copy(clip("bframes.mp4"), locked)
    locked.chmod(0)
    tmp_path.chmod(0o755)
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          sys.executable, "-c", PERMISSION_CHILD, str(locked)],
                         env=python_child_env(), capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() == "PermissionError", out.stderr
