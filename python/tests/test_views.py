"""Zero copy, and safe: arrays view the engine's buffer, expire when the next
picture is asked for, and never reach freed memory, whatever the player does."""

import gc
import threading

import numpy as np
import pytest

import talvix
from talvix import _talvix
from conftest import md5_of


def live_sessions():
    """Engine objects alive, once garbage from earlier tests (reference cycles
    through caught exceptions' frames) is collected."""
    gc.collect()
    return _talvix._live_sessions()


def buffer_address(array):
    return array.__array_interface__["data"][0]


def test_every_picture_views_one_of_the_two_engine_buffers(clip):
    # The next picture is converted into the second buffer while the loop holds
    # the first, and the two take turns: no picture is copied.
    with talvix.open(clip("bframes.mp4")) as player:
        addresses = []
        for picture in player:
            array = picture.array
            assert picture.is_view and not array.flags.owndata
            assert type(array.base).__name__ == "_PictureBuffer"
            addresses.append(buffer_address(array))
        assert len(set(addresses)) == 2
        assert all(a != b for a, b in zip(addresses, addresses[1:]))  # they alternate


def test_previous_picture_expires_and_a_copy_keeps_it(clip, reference):
    path = clip("bframes.mp4")
    ref = reference(path)
    with talvix.open(path) as player:
        first = player.read()
        kept = first.array.copy()
        second = player.read()
        assert first.expired and not second.expired
        with pytest.raises(talvix.PictureExpiredError) as caught:
            first.array
        assert caught.value.index == 0 and "copy()" in str(caught.value)
        assert isinstance(caught.value, talvix.Error)
        assert "expired" in repr(first)
        assert md5_of(kept) == ref[0].md5
        assert md5_of(second.array) == ref[1].md5
        assert md5_of(np.asarray(second)) == ref[1].md5


def test_last_picture_stays_valid_after_the_end(clip, reference):
    path = clip("bframes.mp4")
    with talvix.open(path) as player:
        for picture in player:
            pass
        assert not picture.expired
        assert md5_of(picture.array) == reference(path)[-1].md5


def test_seek_expires_the_held_picture(clip):
    with talvix.open(clip("bframes.mp4")) as player:
        picture = player.read()
        player.seek(1.0)
        assert picture.expired


def test_closing_while_viewed_keeps_the_views_valid(clip, reference):
    path = clip("bframes.mp4")
    ref = reference(path)
    before = live_sessions()
    player = talvix.open(path)
    for _ in range(7):
        picture = player.read()
    array = picture.array
    rows = array[10:20]              # a view of the view
    memory = memoryview(array)       # a buffer export of it
    transposed = np.ascontiguousarray(array[:, :, ::-1])  # a copy: not a view
    player.close()
    assert player.closed and live_sessions() == before + 1
    # Every byte is read after the close (ASan builds check each access).
    assert md5_of(array) == ref[6].md5
    assert md5_of(picture.array) == ref[6].md5
    del array, picture
    assert live_sessions() == before + 1
    assert np.array_equal(rows, np.asarray(memory)[10:20])
    del rows
    assert live_sessions() == before + 1
    memory.release()
    del memory
    assert live_sessions() == before  # the last view released the engine
    assert transposed.shape == (240, 320, 3)


def test_player_collected_while_viewed(clip, reference):
    path = clip("bframes.mp4")
    before = live_sessions()
    player = talvix.open(path)
    array = player.read().array
    del player
    assert live_sessions() == before + 1
    assert md5_of(array) == reference(path)[0].md5
    del array
    assert live_sessions() == before


def test_views_outliving_the_player_in_a_with_block(clip, reference):
    path = clip("bframes.mp4")
    ref = reference(path)
    with talvix.open(path) as player:
        arrays = [player.read().array for _ in range(3)]
    # The first and third view the buffer that holds the third picture; the second
    # views the other, which holds the second picture or the fourth (converted
    # ahead before the close), whole either way.
    assert buffer_address(arrays[0]) == buffer_address(arrays[2]) != buffer_address(arrays[1])
    assert md5_of(arrays[0]) == md5_of(arrays[2]) == ref[2].md5
    assert md5_of(arrays[1]) in (ref[1].md5, ref[3].md5)


def test_close_from_another_thread_ends_a_waiting_read(clip):
    player = talvix.open(clip("bframes.mp4"))
    player.read()
    player.pause()
    result = {}

    def reader():
        result["picture"] = player.read()

    thread = threading.Thread(target=reader)
    thread.start()
    thread.join(0.3)
    assert thread.is_alive()  # waiting: paused
    player.close()
    thread.join(10)
    assert not thread.is_alive()
    assert result["picture"] is None
    assert player.closed


def test_one_reader_at_a_time(clip):
    with talvix.open(clip("bframes.mp4")) as player:
        player.read()
        player.pause()
        thread = threading.Thread(target=lambda: player.read(timeout=2))
        thread.start()
        thread.join(0.2)
        with pytest.raises(RuntimeError, match="already reading"):
            player.read(timeout=0)
        player.resume()
        thread.join(10)
        assert not thread.is_alive()
