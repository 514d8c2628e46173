"""Iteration, read(), seek, loop and pause, checked picture by picture against
ffmpeg's decode."""

import pytest

import talvix
from conftest import md5_of


def times_and_md5s(pictures):
    return [(round(p.time, 6), md5_of(p.array)) for p in pictures]


def expected_from(reference, start):
    return [(round(r.time, 6), r.md5) for r in reference[start:]]


def first_at_or_after(reference, seconds):
    return next(i for i, r in enumerate(reference) if r.time >= seconds - 1e-9)


def test_read_until_the_end_then_none(clip, reference):
    path = clip("bframes.mp4")
    with talvix.open(path) as player:
        got = []
        while (picture := player.read(timeout=10)) is not None:
            got.append((round(picture.time, 6), md5_of(picture.array)))
        assert got == expected_from(reference(path), 0)
        assert player.state == "ended"
        assert player.read() is None and player.read(timeout=0) is None
        assert player.pictures_read == len(got)
        assert player.time == pytest.approx(reference(path)[-1].time)
        assert player.duration == pytest.approx(2.0, abs=0.05)


# bframes.mp4: 25 fps, key frames every 12 pictures (0.48 s).
SEEKS = [0.0, 0.48, 1.0, 1.01, 1.5]


@pytest.mark.parametrize("target", SEEKS)
def test_seek_shows_the_target_then_plays_on_in_order(clip, reference, target):
    path = clip("bframes.mp4")
    ref = reference(path)
    with talvix.open(path) as player:
        for _ in range(5):
            player.read()
        player.seek(target)
        got = times_and_md5s(player)
    assert got == expected_from(ref, first_at_or_after(ref, target))


def test_seek_past_the_end_shows_nothing(clip):
    with talvix.open(clip("bframes.mp4")) as player:
        player.read()
        player.seek(60.0)
        assert player.read(timeout=10) is None
        assert player.state == "ended"


def test_seek_after_the_end_plays_again(clip, reference):
    path = clip("bframes.mp4")
    ref = reference(path)
    with talvix.open(path) as player:
        assert len(list(player)) == len(ref)
        player.seek(1.0)
        assert player.state == "playing"
        assert times_and_md5s(player) == expected_from(ref, first_at_or_after(ref, 1.0))


def decoding_threads():
    """Thread ids of this process's decoding threads (named by the engine)."""
    import os
    found = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() == "FFMpegVideoThre":
                    found.add(tid)
        except OSError:
            pass  # a thread that ended meanwhile
    return found


def test_random_seeks_reach_each_target_on_the_running_thread(clip, reference):
    # Seek-and-read, back and forth: each read is the target picture, and the
    # decoding thread that showed the first picture carries out every seek.
    path = clip("bframes.mp4")
    ref = reference(path)
    # Decoding threads of earlier tests' players may still be ending: only the
    # ones that appear with this player are its own.
    earlier = decoding_threads()
    with talvix.open(path) as player:
        player.read()
        mine = decoding_threads() - earlier
        assert len(mine) == 1
        for target in [1.5, 0.2, 1.9, 0.0, 1.01, 0.48, 1.0, 0.5]:
            player.seek(target)
            picture = player.read(timeout=10)
            assert (round(picture.time, 6), md5_of(picture.array)) == \
                expected_from(ref, first_at_or_after(ref, target))[0]
            # Checked after every seek, so a failure names the seek that restarted
            # the thread.
            assert decoding_threads() - earlier == mine, \
                f"seek({target}) ran on another decoding thread (state {player.state})"
        # And it plays on in order from the last target.
        assert times_and_md5s(player) == expected_from(ref, first_at_or_after(ref, 0.5) + 1)


def test_seek_rejects_bad_times(clip):
    with talvix.open(clip("bframes.mp4")) as player:
        for bad in (-1.0, float("nan"), float("inf")):
            with pytest.raises(ValueError):
                player.seek(bad)
        with pytest.raises(TypeError):
            player.seek("1.0")
        assert player.read().index == 0  # nothing moved


def test_loop_plays_every_pass_in_full(clip, reference):
    path = clip("clip10fps.mp4")
    ref = expected_from(reference(path), 0)
    with talvix.open(path, loop=True) as player:
        assert player.loop
        got = [(round(p.time, 6), md5_of(p.array)) for p in (player.read() for _ in range(2 * len(ref) + 10))]
        assert got == ref + ref + ref[:10]
        player.loop = False  # this pass is the last
        rest = times_and_md5s(player)
    assert rest == ref[10:]


def test_pause_holds_and_resume_plays_on(clip, reference):
    path = clip("clip10fps.mp4")
    ref = expected_from(reference(path), 0)
    with talvix.open(path) as player:
        got = times_and_md5s(player.read() for _ in range(3))
        player.pause()
        assert player.paused
        with pytest.raises(TimeoutError):
            player.read(timeout=0.3)
        player.resume()
        assert not player.paused
        got += times_and_md5s(player)
    assert got == ref


def test_seek_while_paused_shows_the_target_and_holds(clip, reference):
    path = clip("clip10fps.mp4")
    ref = expected_from(reference(path), 0)
    with talvix.open(path) as player:
        player.read()
        player.pause()
        player.seek(2.0)
        assert player.paused
        target = player.read(timeout=10)
        assert (round(target.time, 6), md5_of(target.array)) == ref[20]
        with pytest.raises(TimeoutError):
            player.read(timeout=0.3)
        player.resume()
        assert times_and_md5s(player) == ref[21:]


def test_closed_player_refuses_controls(clip):
    player = talvix.open(clip("bframes.mp4"))
    player.close()
    player.close()  # again: nothing
    assert player.closed and player.state == "stopped"
    for call in (player.read, lambda: next(player), lambda: player.seek(0.0), player.pause,
                 player.resume):
        with pytest.raises(ValueError, match="closed player"):
            call()
    with pytest.raises(ValueError):
        player.loop = True
