"""A live source: the project's GStreamer RTSP test server on 127.0.0.1."""

import threading
import time

import numpy as np
import pytest

import talvix
from conftest import RtspServer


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


@pytest.mark.parametrize("policy, step_at_least, step_at_most",
                         [("every", 1, 1), ("newest", 3, 10)], ids=["every", "newest"])
def test_live_latency_with_a_slow_host(rtsp_server, policy, step_at_least, step_at_most):
    # The server sends 25 pictures a second: a picture's number is its time x 25.
    # A host spending 0.2 s per picture gets the next one each time, or the
    # newest, 5 pictures on.
    with talvix.open(rtsp_server.url("/live"), live_latency=policy) as player:
        numbers = []
        for _ in range(8):
            picture = player.read(timeout=10)
            assert picture is not None
            numbers.append(round(picture.time * 25))
            time.sleep(0.2)
        steps = [b - a for a, b in zip(numbers[2:], numbers[3:])]
        assert all(step_at_least <= s <= step_at_most for s in steps), numbers


def test_live_latency_is_checked(rtsp_server):
    with pytest.raises(ValueError, match="live_latency must be 'every' or 'newest'"):
        talvix.open(rtsp_server.url("/live"), live_latency="oldest")


def read_until_state(player, state, seconds):
    """Reads (and drops) pictures until the player's state is `state`."""
    deadline = time.monotonic() + seconds
    while player.state != state and time.monotonic() < deadline:
        try:
            player.read(timeout=0.2)
        except TimeoutError:
            pass
    return player.state


@pytest.mark.parametrize("mode", ["every", "latest"])
def test_reconnects_when_the_server_comes_back(rtsp_binary, mode):
    server = RtspServer(rtsp_binary)
    assert server.port > 0
    port = server.port
    try:
        with talvix.open(server.url("/live"), reconnect=True, max_backoff=0.5,
                         mode=mode) as player:
            assert player.read(timeout=10) is not None and player.reconnects == 0
            server.stop()
            assert read_until_state(player, "reconnecting", 30) == "reconnecting"
            server = RtspServer(rtsp_binary, port=port)
            assert server.port == port
            assert read_until_state(player, "playing", 30) == "playing"
            assert player.read(timeout=10) is not None
            assert player.reconnects >= 1
            assert f", playing, {player.reconnects} reconnects," in repr(player)
    finally:
        server.stop()


def test_without_reconnect_a_lost_server_ends_the_player(rtsp_server):
    with talvix.open(rtsp_server.url("/live"), mode="latest") as player:
        assert player.latest(timeout=10) is not None
        rtsp_server.stop()
        assert read_until_state(player, "ended", 30) == "ended"
        assert player.reconnects == 0
        # A picture that came just before the end is still handed out, then None.
        left = 0
        while player.read(timeout=5) is not None:
            left += 1
            assert left < 10
        assert player.read(timeout=5) is None


def test_reconnect_settings_are_checked(rtsp_server):
    for bad in (0, -1, 4000):
        with pytest.raises(ValueError):
            talvix.open(rtsp_server.url("/live"), reconnect=True, max_backoff=bad)


def test_wait_for_source_opens_a_camera_that_comes_up_later(rtsp_binary):
    first = RtspServer(rtsp_binary)
    port = first.port
    assert port > 0
    first.stop()
    started = []
    done = threading.Event()

    def bring_up():
        # The camera comes up while open() keeps trying (a refused attempt takes
        # no time: several have failed by then). The server ends with the thread
        # that started it, so this thread lives until the test is over.
        if not done.wait(1.0):
            started.append(RtspServer(rtsp_binary, port=port))
            done.wait(60)

    camera = threading.Thread(target=bring_up)
    camera.start()
    try:
        with talvix.open(f"rtsp://127.0.0.1:{port}/live", reconnect=True, max_backoff=0.2,
                         wait_for_source=60) as player:
            assert player.read(timeout=10) is not None
            assert player.state == "playing"
        assert started and started[0].port == port
    finally:
        done.set()
        camera.join()
        for server in started:
            server.stop()


def test_wait_for_source_gives_up_with_the_reason(rtsp_binary):
    server = RtspServer(rtsp_binary)
    port = server.port
    server.stop()
    with pytest.raises(talvix.OpenError, match=r"Connection refused.*gave up after \d+ attempts"):
        talvix.open(f"rtsp://127.0.0.1:{port}/live", reconnect=True, max_backoff=0.1,
                    wait_for_source=0.5)
    with pytest.raises(ValueError, match="reconnect=True"):
        talvix.open(f"rtsp://127.0.0.1:{port}/live", wait_for_source=1)
