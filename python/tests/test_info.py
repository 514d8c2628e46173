"""Stream information, and FFmpeg's log lines through Python's logging."""

import io
import logging
import socket

import pytest

import talvix


def test_file_information(clip):
    with talvix.open(clip("bframes.mp4"), size=(160, 90)) as player:
        info = player.info
    assert isinstance(info, talvix.StreamInfo)
    assert "mp4" in info.container and info.codec == "h264" and info.pixel_format == "yuv420p"
    assert (info.width, info.height, info.output_width, info.output_height) == (320, 240, 160, 90)
    assert info.bit_depth == 8 and info.rotation == 0
    assert info.fps == pytest.approx(25.0) and info.average_fps == pytest.approx(25.0)
    assert info.frames == 50
    assert info.duration == pytest.approx(2.0, abs=0.05) and info.start_time == pytest.approx(0.0)
    assert info.seekable and not info.live
    assert player.info == info  # kept after close


def test_source_size_is_the_output_size(clip):
    with talvix.open(clip("mjpeg.avi")) as player:
        info = player.info
        assert (player.width, player.height) == (info.output_width, info.output_height) == (202, 114)
        assert player.read().array.shape == (114, 202, 3)


def test_live_information_and_no_seeking(rtsp_server):
    with talvix.open(rtsp_server.url("/live")) as player:
        info = player.info
        assert info.live and not info.seekable and info.duration == 0.0
        assert (info.width, info.height) == (320, 240)
        with pytest.raises(io.UnsupportedOperation, match="cannot seek"):
            player.seek(1.0)
        assert player.read(timeout=10) is not None


def test_ffmpeg_log_lines_go_to_the_talvix_logger(caplog):
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))  # refuses: never listening
    url = f"rtsp://127.0.0.1:{sock.getsockname()[1]}/x"
    try:
        with caplog.at_level(logging.DEBUG, logger="talvix"):
            with pytest.raises(talvix.OpenError):
                talvix.open(url)
    finally:
        sock.close()
    lines = [r for r in caplog.records if r.name == "talvix"]
    assert lines, "no FFmpeg log line reached the logger"
    assert any(r.levelno == logging.ERROR and "Connection refused" in r.getMessage()
               and r.getMessage().startswith(url + ": ") for r in lines)
