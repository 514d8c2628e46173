"""Free-running players: latest(), read() and iteration hand out whole copies of
the newest picture, skipping those the host was too slow for."""

import time

import numpy as np
import pytest

import talvix
from conftest import md5_of


def test_every_copy_is_a_whole_picture_of_the_source(clip, reference):
    path = clip("bframes.mp4")
    ref = reference(path)
    got = []
    with talvix.open(path, mode="latest") as player:
        assert not player.synchronized
        for picture in player:
            assert not picture.is_view and picture.array.flags.owndata
            got.append(picture)
            time.sleep(0.002)  # slower than the engine: pictures are skipped
    indices = [p.index for p in got]
    assert indices == sorted(set(indices)) and indices[-1] == len(ref) - 1
    for p in got:  # never torn, never mixed: each is ffmpeg's picture of its index
        assert (round(p.time, 6), md5_of(p.array)) == (round(ref[p.index].time, 6), ref[p.index].md5)


def test_latest_from_a_live_camera_skips_what_the_host_missed(rtsp_server):
    with talvix.open(rtsp_server.url("/live"), mode="latest", size=(160, 120)) as camera:
        first = camera.latest(timeout=10)
        assert first.array.shape == (120, 160, 3)
        pictures = [first]
        for _ in range(4):
            time.sleep(0.2)  # 5 pictures at 25 fps
            pictures.append(camera.latest(timeout=5))
        indices = [p.index for p in pictures]
        assert indices == sorted(indices)
        assert max(b - a for a, b in zip(indices, indices[1:])) > 1
        assert all(not np.shares_memory(a.array, b.array) for a, b in zip(pictures, pictures[1:]))
        times = [p.time for p in pictures]
        assert times == sorted(times)


def test_latest_waits_for_a_newer_picture_and_times_out_when_paused(clip):
    with talvix.open(clip("clip10fps-60s.mp4"), mode="latest") as player:
        first = player.latest(timeout=10)
        player.pause()
        time.sleep(0.1)
        try:  # what came before the pause took effect, if anything
            player.latest(timeout=0)
        except TimeoutError:
            pass
        with pytest.raises(TimeoutError):
            player.latest(timeout=0.3)
        player.resume()
        assert player.latest(timeout=10).index > first.index


def test_seek_in_free_running_mode_hands_out_no_older_picture(clip):
    with talvix.open(clip("clip10fps.mp4"), mode="latest") as player:
        player.latest(timeout=10)
        player.seek(4.0)
        assert player.latest(timeout=10).time >= 4.0 - 1e-6


def test_latest_needs_a_free_running_player(clip):
    with talvix.open(clip("bframes.mp4")) as player:
        with pytest.raises(ValueError, match="free-running"):
            player.latest()
    with talvix.open(clip("bframes.mp4"), mode="latest") as player:
        assert not player.synchronized and player.latest(timeout=10) is not None
