"""talvix.Reader: pictures by number, slice, batch and time, each the same as
ffmpeg's own uninterrupted decode of that picture (framemd5, every picture
passed through), in every output format and scaler; its errors; readers in
threads."""

from __future__ import annotations

import hashlib
import math
import random
import subprocess
import threading
from pathlib import Path
from typing import List, Tuple

import numpy as np
import pytest

import talvix
from conftest import CLIPS, make_clip

CLIPS.update({
    "reader-h264.mkv": "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
                       "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 25",
    "reader-mpeg4.avi": "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
                        "-c:v mpeg4 -q:v 4 -bf 2 -g 25",
    "reader-mpeg2.ts": "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
                       "-c:v mpeg2video -q:v 4 -bf 2 -g 12",
    # 25 pictures/s, then 10/s.
    "reader-vfr.mp4": "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
                      "-vf setpts='if(lt(N\\,30)\\,N/25\\,1.2+(N-30)/10)/TB' -fps_mode vfr "
                      "-enc_time_base 1/1000 -c:v libx264 -pix_fmt yuv420p -bf 2 -g 30",
    # Tagged as phones and cameras tag theirs: BT.709, full range.
    "reader-bt709-full.mp4": "-f lavfi -i testsrc2=size=640x360:rate=25:duration=2 "
                             "-vf scale=out_color_matrix=bt709:out_range=full -c:v libx264 "
                             "-pix_fmt yuv420p -color_range pc -colorspace bt709 -color_primaries bt709 "
                             "-color_trc bt709 -bf 2 -g 25",
})

FILES = ["bframes.mp4", "reader-h264.mkv", "reader-mpeg4.avi", "reader-mpeg2.ts", "reader-vfr.mp4"]


def full_decode(path: Path, pix_fmt: str, size: Tuple[int, int] | None = None,
                flags: str = "bicubic") -> List[str]:
    """md5 of every picture of ffmpeg's decode, in output order, none dropped."""
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-map", "0:v:0",
           "-fps_mode", "passthrough"]
    if size:
        cmd += ["-vf", f"scale={size[0]}:{size[1]}:flags={flags}"]
    cmd += ["-pix_fmt", pix_fmt, "-f", "framemd5", "-"]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return [line.rsplit(",", 1)[1].strip() for line in out.splitlines() if line and line[0] != "#"]


def probe_times(path: Path) -> List[float | None]:
    def probe(entries: str) -> List[str]:
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              entries, "-of", "csv=p=0", str(path)],
                             check=True, capture_output=True, text=True).stdout
        return [v.strip(", ") for v in out.splitlines() if v.strip(", ")]

    num, den = (int(x) for x in probe("stream=time_base")[0].split("/"))
    return [None if v == "N/A" else int(v) * num / den for v in probe("frame=best_effort_timestamp")]


def md5(a: np.ndarray) -> str:
    return hashlib.md5(np.ascontiguousarray(a)).hexdigest()


@pytest.mark.parametrize("name", FILES)
@pytest.mark.parametrize("fmt", ["rgb24", "bgr24"])
def test_pictures_by_number_slice_and_batch_are_ffmpegs(name, fmt):
    path = make_clip(name)
    ref = full_decode(path, fmt)
    rng = random.Random(name)
    with talvix.Reader(path, format=fmt) as reader:
        assert len(reader) == len(ref)
        for i in [rng.randrange(len(ref)) for _ in range(8)] + [0, -1]:
            picture = reader[i]
            assert picture.shape == (240, 320, 3) and picture.dtype == np.uint8
            assert md5(picture) == ref[i], f"picture {i}"
        run = reader[5:40:7]
        assert run.shape == (5, 240, 320, 3)
        assert [md5(p) for p in run] == ref[5:40:7]
        want = [rng.randrange(len(ref)) for _ in range(10)] + [3, 3, len(ref) - 1]
        batch = reader.get_batch(want)
        assert batch.shape == (len(want), 240, 320, 3) and batch.flags.c_contiguous
        assert [md5(p) for p in batch] == [ref[i] for i in want]


@pytest.mark.parametrize("name", ["bframes.mp4", "reader-vfr.mp4", "reader-mpeg2.ts"])
def test_times_and_both_time_rules(name):
    path = make_clip(name)
    ref = full_decode(path, "rgb24")
    probed = probe_times(path)
    with talvix.Reader(path) as reader:
        times = reader.times
        assert times.dtype == np.float64 and len(times) == len(ref)
        for t, p in zip(times, probed):
            if p is not None:
                assert t == pytest.approx(p, abs=1e-6)
        keys = reader.key_frames
        assert keys[0] == 0 and list(keys) == sorted(keys)
        rng = random.Random(name)
        for t in [times[len(times) // 2]] + [rng.uniform(times[0], times[-1]) for _ in range(6)]:
            shown = max(i for i, x in enumerate(times) if x <= t)
            n, picture = reader.at_number(t)
            assert n == shown and md5(picture) == ref[shown], t
            assert md5(reader.at(t, rule="shown")) == ref[shown]
            # The seek's picture: the first at or after t (t itself or later).
            n, picture = reader.at_number(t, rule="seek")
            assert times[n] >= t - 1e-3 and (n == 0 or times[n - 1] < t)
            assert md5(picture) == ref[n]


def test_other_size_is_ffmpegs_bicubic_scale():
    path = make_clip("bframes.mp4")
    ref = full_decode(path, "bgr24", (854, 480))
    with talvix.Reader(path, size=(854, 480), format="bgr24") as reader:
        assert (reader.width, reader.height) == (854, 480)
        batch = reader.get_batch([40, 2, 17])
        assert batch.shape == (3, 480, 854, 3)
        assert [md5(p) for p in batch] == [ref[40], ref[2], ref[17]]
        assert reader.info.frames == len(ref)


# format, scaler, size; ffmpeg's pixel format and scale flags for the same; channels.
@pytest.mark.parametrize("fmt, scaler, size, pix_fmt, flags, channels", [
    ("rgb24", "bicubic", None, "rgb24", "bicubic", 3),
    ("gray8", "area", (854, 480), "gray", "area", 1),
    ("rgba", "lanczos", (1366, 768), "rgba", "lanczos", 4),
    ("bgra", "fast-bilinear", (854, 480), "bgra", "fast_bilinear", 4),
], ids=["rgb24", "gray8-area-854x480", "rgba-lanczos-1366x768", "bgra-fast-bilinear-854x480"])
def test_formats_and_scalers_are_ffmpegs_conversion(fmt, scaler, size, pix_fmt, flags, channels):
    path = make_clip("reader-bt709-full.mp4")
    ref = full_decode(path, pix_fmt, size, flags)
    w, h = size or (640, 360)
    with talvix.Reader(path, size=size, format=fmt, scaler=scaler) as reader:
        assert (reader.format, reader.scaler) == (fmt, scaler)
        batch = reader.get_batch([38, 3, 20, 3])
        assert batch.shape == (4, h, w, channels) and batch.flags.c_contiguous
        assert [md5(p) for p in batch] == [ref[38], ref[3], ref[20], ref[3]]
        picture = reader[11]
        assert picture.shape == (h, w, channels)
        assert md5(picture) == ref[11]


def test_large_batches_reuse_only_dropped_memory():
    """Batches of 32 MB and more reuse the memory of one dropped before: never that
    of a batch still held."""
    path = make_clip("reader-bt709-full.mp4")
    ref = full_decode(path, "rgb24", (854, 480))
    want = [list(range(0, 30)), list(range(20, 50)), list(range(49, 19, -1))]
    with talvix.Reader(path, size=(854, 480)) as reader:
        held = reader.get_batch(want[0])
        assert held.nbytes >= 32 << 20
        second = reader.get_batch(want[1])
        assert not np.shares_memory(held, second)
        assert [md5(p) for p in held] == [ref[i] for i in want[0]]
        del held  # its memory may serve the next batch
        third = reader.get_batch(want[2])
        assert not np.shares_memory(second, third)
        assert [md5(p) for p in second] == [ref[i] for i in want[1]]
        assert [md5(p) for p in third] == [ref[i] for i in want[2]]


@pytest.mark.parametrize("call, error", [
    (lambda r: r[len(r)], IndexError),
    (lambda r: r[-len(r) - 1], IndexError),
    (lambda r: r.get_batch([1, 10**9]), IndexError),
    (lambda r: r["1"], TypeError),
    (lambda r: r.at(math.nan), ValueError),
    (lambda r: r.at(math.inf), ValueError),
    (lambda r: r.at(-10.0), IndexError),
    (lambda r: r.at(1e9, rule="seek"), IndexError),
    (lambda r: r.at(1.0, rule="nearest"), ValueError),
], ids=["past-the-end", "before-the-start", "batch-with-a-bad-number", "not-a-number",
        "nan-time", "infinite-time", "before-the-first-picture", "after-the-last-picture",
        "unknown-rule"])
def test_bad_reads_raise_and_the_reader_goes_on(call, error):
    path = make_clip("bframes.mp4")
    ref = full_decode(path, "rgb24")
    with talvix.Reader(path) as reader:
        with pytest.raises(error):
            call(reader)
        assert md5(reader[7]) == ref[7]


def test_bad_opens_and_closed_reader(tmp_path):
    with pytest.raises(talvix.OpenError):
        talvix.Reader(tmp_path / "missing.mp4")
    with pytest.raises(talvix.StreamError):
        talvix.Reader(make_clip("tone.m4a"))
    with pytest.raises(ValueError):
        talvix.Reader(make_clip("bframes.mp4"), format="yuv420p")
    with pytest.raises(ValueError):
        talvix.Reader(make_clip("bframes.mp4"), scaler="nearest")
    reader = talvix.Reader(make_clip("bframes.mp4"))
    reader.close()
    reader.close()
    assert reader.closed
    with pytest.raises(ValueError):
        reader[0]


def test_readers_in_threads_give_the_same_pictures():
    paths = [make_clip(n) for n in FILES]
    refs = {p: full_decode(p, "rgb24") for p in paths}
    results = {}
    errors = []

    def work(k: int, path: Path) -> None:
        try:
            with talvix.Reader(path) as reader:
                start = (7 * k) % (len(reader) - 16)
                results[k] = (path, start, [md5(p) for p in reader[start:start + 16]])
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k, paths[k % len(paths)])) for k in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 12
    for path, start, got in results.values():
        assert got == refs[path][start:start + 16]
