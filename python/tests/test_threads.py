"""The GIL is released while the player waits, and Ctrl-C ends a wait promptly,
leaving the player closed."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import talvix
from talvix import _talvix
from conftest import md5_of, python_child_env


class Counter(threading.Thread):
    """Counts in pure Python: it only advances while it holds the GIL."""

    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.running = True

    def run(self):
        while self.running:
            self.count += 1


def test_other_threads_run_while_a_read_waits(clip):
    with talvix.open(clip("bframes.mp4")) as player:
        player.read()
        player.pause()
        counter = Counter()
        counter.start()
        time.sleep(0.05)
        # Interpreter thread switches alone give the counter only a share of the
        # wait; a wait that held the GIL would leave it (nearly) still.
        sys.setswitchinterval(1.0)
        try:
            start = counter.count
            with pytest.raises(TimeoutError):
                player.read(timeout=0.5)
            advanced = counter.count - start
        finally:
            sys.setswitchinterval(0.005)
            counter.running = False
            counter.join()
        assert advanced > 10000


def test_two_players_in_two_threads(clip, reference):
    paths = [clip("bframes.mp4"), clip("mjpeg.avi")]
    results = {}

    def play(path):
        with talvix.open(path) as player:
            results[path] = [md5_of(p.array) for p in player]

    threads = [threading.Thread(target=play, args=(p,)) for p in paths]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    for path in paths:
        assert results[path] == [r.md5 for r in reference(path)]


def test_ctrl_c_during_a_wait_raises_and_closes(clip):
    gc_before = _talvix._live_sessions()
    player = talvix.open(clip("bframes.mp4"))
    player.read()
    player.pause()  # the next read waits for ever
    main = threading.get_ident()
    timer = threading.Timer(0.3, lambda: signal.pthread_kill(main, signal.SIGINT))
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        player.read()
    # A bound against a hang, not a measurement.
    assert time.monotonic() - started < 10
    timer.join()
    assert player.closed and player.state == "stopped"
    del player
    assert _talvix._live_sessions() == gc_before


CHILD = textwrap.dedent(
    """
    import sys, talvix
    player = talvix.open(sys.argv[1], loop=True)
    try:
        with player:
            for picture in player:
                if picture.index == 5:
                    print("PLAYING", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", player.closed, player.state, flush=True)
    """
)


def test_ctrl_c_stops_an_iteration_in_a_real_process(clip):
    env = python_child_env()
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(clip("clip10fps.mp4"))],
        stdout=subprocess.PIPE, text=True, env=env,
    )
    try:
        assert child.stdout.readline().strip() == "PLAYING"
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out.split() == ["INTERRUPTED", "True", "stopped"]
    assert child.returncode == 0
