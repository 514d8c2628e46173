"""200 open/close cycles: resident memory, descriptors and threads stay flat."""

import ctypes
import gc
import os

import talvix
from talvix import _talvix
from conftest import SANITIZED, md5_of


def resident_kib():
    # Free heap pages go back to the kernel first: the decoder's worker threads
    # leave glibc arenas behind that otherwise make resident memory swing by
    # several MiB from one measurement to the next.
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def threads():
    return len(os.listdir("/proc/self/task"))


def cycle(path, i, kept):
    with talvix.open(path, size=(160, 120) if i % 2 else None) as player:
        for _ in range(3):
            picture = player.read()
        md5_of(picture.array)
        if i % 10 == 0:
            kept.append(picture.array)  # outlives the player for a while
        if i % 7 == 0:
            player.seek(1.0)
            player.read()
    if len(kept) > 3:
        kept.pop(0)


def test_open_close_cycles_stay_flat(clip):
    path = clip("bframes.mp4")
    kept = []
    # Warm-up with the same pattern (three engines kept alive by views at times):
    # allocator arenas, decoder tables and imports reach their plateau.
    for i in range(50):
        cycle(path, i, kept)
    kept.clear()
    gc.collect()
    rss, fds, tasks = resident_kib(), descriptors(), threads()
    for i in range(200):
        cycle(path, i, kept)
    kept.clear()
    gc.collect()
    assert _talvix._live_sessions() == 0
    assert descriptors() == fds
    assert threads() == tasks
    if not SANITIZED:  # their allocators make resident memory no leak measure
        # One leaked engine would be several MiB per cycle (decoder, frames, buffer).
        grown = resident_kib() - rss
        assert grown < 8 * 1024, f"resident memory grew by {grown} KiB over 200 cycles"
