"""Every picture is ffmpeg's own decode, byte for byte, at the source size and scaled."""

import subprocess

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


def ffmpeg_converted(path, pix_fmt, channels, size=None, scaler="bicubic"):
    """Every picture as ffmpeg's CLI converts it to `pix_fmt` (scaled with `scaler`
    to `size`), as H x W x channels arrays."""
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-map", "0:v:0",
           "-fps_mode", "passthrough"]
    if size:
        cmd += ["-vf", f"scale={size[0]}:{size[1]}:flags={scaler}"]
    cmd += ["-pix_fmt", pix_fmt, "-f", "rawvideo", "-"]
    raw = subprocess.run(cmd, check=True, capture_output=True).stdout
    return cmd, raw, channels


# format=, ffmpeg's name of the same layout, the array's channels, size, scaler=
FORMAT_CASES = [
    ("bgr24", "bgr24", 3, None, "bicubic"),
    ("rgb24", "rgb24", 3, None, "bicubic"),
    ("gray8", "gray", 1, None, "bicubic"),
    ("bgra", "bgra", 4, None, "bicubic"),
    ("rgba", "rgba", 4, None, "bicubic"),
    ("rgb24", "rgb24", 3, (854, 480), "bilinear"),
]


@pytest.mark.parametrize("fmt,pix_fmt,channels,size,scaler", FORMAT_CASES,
                         ids=[f"{c[0]}-{c[4]}-{c[3]}" for c in FORMAT_CASES])
def test_formats_and_scalers_match_ffmpeg(clip, fmt, pix_fmt, channels, size, scaler):
    path = clip("bframes.mp4")
    cmd, raw, _ = ffmpeg_converted(path, pix_fmt, channels, size, scaler)
    got = []
    with talvix.open(path, size=size, format=fmt, scaler=scaler) as player:
        for picture in player:
            array = picture.array
            assert array.shape == (player.height, player.width, channels)
            assert array.dtype == np.uint8 and array.flags.c_contiguous
            assert repr(picture).endswith(f" {player.width}x{player.height} {pix_fmt.upper().rstrip('24')}>")
            got.append(array.tobytes())
    assert got, "no picture"
    expected = np.frombuffer(raw, np.uint8).reshape((len(got), player.height, player.width, channels))
    for i, picture in enumerate(got):
        assert picture == expected[i].tobytes(), f"picture {i} differs from {' '.join(cmd)}"


@pytest.mark.parametrize("option,value", [("format", "yuv420p"), ("scaler", "nearest")])
def test_unknown_format_or_scaler_is_refused(clip, option, value):
    with pytest.raises(ValueError, match=f"{option} must be one of"):
        talvix.open(clip("bframes.mp4"), **{option: value})
