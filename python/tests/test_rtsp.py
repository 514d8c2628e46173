"""A live source: the project's GStreamer RTSP test server on 127.0.0.1."""

import numpy as np

import talvix


def test_live_pictures_in_order(rtsp_server):
    with talvix.open(rtsp_server.url("/live"), size=(160, 120)) as player:
        assert player.duration == 0.0
        pictures = [player.read(timeout=10) for _ in range(10)]
        assert all(p is not None for p in pictures)
        times = [p.time for p in pictures]
        assert times == sorted(times) and times[-1] > times[0]
        assert [p.index for p in pictures] == list(range(10))
        assert pictures[-1].array.shape == (120, 160, 3)
        assert pictures[-1].array.std() > 1  # a test pattern, not a blank picture
        assert player.state == "playing"
    assert player.state == "stopped"


def test_server_gone_ends_the_iteration(rtsp_server):
    player = talvix.open(rtsp_server.url("/live"))
    try:
        assert player.read(timeout=10) is not None
        rtsp_server.stop()
        # The remaining pictures, then the end: no hang, no exception.
        count = 0
        while player.read(timeout=30) is not None:
            count += 1
            assert count < 10000
        assert player.state == "ended"
    finally:
        player.close()


def test_copy_of_a_live_picture_is_its_own(rtsp_server):
    with talvix.open(rtsp_server.url("/live")) as player:
        first = player.read(timeout=10).array.copy()
        later = player.read(timeout=10)
        assert first.flags.owndata and not np.shares_memory(first, later.array)
