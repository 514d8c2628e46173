#!/usr/bin/python3
"""talvix.Reader against the loops PyAV and cv2 users write for random access,
side by side in one run (contenders alternate within each round; ratios are
taken per round, then their median):

  random    100 seeded random pictures of a 1080p30 H.264 clip (key frame every
            2 s, B-frames): talvix reader[n] against PyAV's seek-to-the-key-frame-
            and-decode-forward loop and cv2's CAP_PROP_POS_FRAMES (whose pictures
            are also checked against its own sequential decode: wrong ones counted)
  batches   a sorted batch of 64 pictures spread over the clip, and 64 consecutive
            ones, with get_batch, against a plain sequential decode (PyAV) of the
            same span converting the same pictures
  files     F files x one 16-picture clip each, from 8 threads (one reader per
            file) against 8 worker processes doing the same
  index     the index build (len() of a fresh reader) in multiples of real time

    /usr/bin/python3 bench/python/reader_bench.py --build build-bench [--rounds 3] [--files 64]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import hashlib
import multiprocessing
import os
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def make(path: Path, args: str) -> Path:
    if not path.exists():
        tmp = path.with_name(f".{path.name}.{os.getpid()}{path.suffix}")
        subprocess.run(f"ffmpeg -nostdin -y -loglevel error {args} '{tmp}'", shell=True, check=True)
        os.replace(tmp, path)
    return path


def talvix_random(path, numbers):
    import talvix
    with talvix.Reader(path, format="rgb24") as r:
        len(r)  # the index, built once per reader, is measured apart
        t = time.perf_counter()
        for n in numbers:
            r[n].flat[0]
        return time.perf_counter() - t


def pyav_random(path, numbers, pts):
    import av
    with av.open(str(path)) as c:
        s = c.streams.video[0]
        s.thread_type = "AUTO"
        t = time.perf_counter()
        for n in numbers:
            target = pts[n]
            c.seek(target, stream=s, backward=True, any_frame=False)
            for f in c.decode(s):
                if f.pts is not None and f.pts >= target:
                    f.to_ndarray(format="rgb24").flat[0]
                    break
        return time.perf_counter() - t


def cv2_random(path, numbers, sums):
    import cv2
    cap = cv2.VideoCapture(str(path))
    wrong = 0
    t = time.perf_counter()
    for n in numbers:
        cap.set(cv2.CAP_PROP_POS_FRAMES, n)
        ok, img = cap.read()
        if not ok or hashlib.md5(img).hexdigest() != sums[n]:
            wrong += 1
    elapsed = time.perf_counter() - t
    cap.release()
    return elapsed, wrong


def cv2_sums(path):
    import cv2
    cap = cv2.VideoCapture(str(path))
    sums = []
    while True:
        ok, img = cap.read()
        if not ok:
            break
        sums.append(hashlib.md5(img).hexdigest())
    return sums


def talvix_batch(path, numbers):
    import talvix
    with talvix.Reader(path, format="rgb24") as r:
        len(r)
        t = time.perf_counter()
        r.get_batch(numbers).flat[0]
        return time.perf_counter() - t


def pyav_span(path, numbers, pts):
    """Sequential decode from the key frame before the first picture to the
    last one, converting the pictures asked for."""
    import av
    wanted = {pts[n] for n in numbers}
    last = max(wanted)
    with av.open(str(path)) as c:
        s = c.streams.video[0]
        s.thread_type = "AUTO"
        t = time.perf_counter()
        c.seek(min(wanted), stream=s, backward=True, any_frame=False)
        for f in c.decode(s):
            if f.pts in wanted:
                f.to_ndarray(format="rgb24").flat[0]
            if f.pts is not None and f.pts >= last:
                break
        return time.perf_counter() - t


def clip16(path):
    import talvix
    with talvix.Reader(path, format="rgb24") as r:
        start = random.Random(str(path)).randrange(len(r) - 16)
        return r[start:start + 16].shape[0]


def files_threads(paths):
    t = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert sum(pool.map(clip16, paths)) == 16 * len(paths)
    return time.perf_counter() - t


def files_processes(paths):
    t = time.perf_counter()
    with multiprocessing.get_context("spawn").Pool(8) as pool:
        assert sum(pool.map(clip16, paths)) == 16 * len(paths)
    return time.perf_counter() - t


def index_build(path):
    import talvix
    with talvix.Reader(path) as r:
        t = time.perf_counter()
        n = len(r)
        elapsed = time.perf_counter() - t
        return elapsed, n, float(r.times[-1] - r.times[0])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-bench", help="build folder holding python/talvix")
    ap.add_argument("--media", default=None, help="folder for the clips (default: BUILD/bench/reader-media)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--files", type=int, default=64, help="files for the threads/processes row")
    a = ap.parse_args()
    build = Path(a.build).resolve()
    sys.path.insert(0, str(build / "python"))
    os.environ["PYTHONPATH"] = str(build / "python") + os.pathsep + os.environ.get("PYTHONPATH", "")
    media = Path(a.media or build / "bench" / "reader-media")
    media.mkdir(parents=True, exist_ok=True)
    hd = make(media / "reader-1080p.mp4", "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 "
              "-c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 2 -g 60 -keyint_min 60 -sc_threshold 0")
    small = make(media / "reader-480p.mp4", "-f lavfi -i testsrc2=size=854x480:rate=30:duration=4 "
                 "-c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 2 -g 60")
    paths = []
    for i in range(a.files):  # distinct files, so no reader shares another's page cache entry
        p = media / f"reader-480p-{i:04d}.mp4"
        if not p.exists():
            os.link(small, p)
        paths.append(p)

    import talvix
    with talvix.Reader(hd) as r:
        count = len(r)
        tick_pts = None
    import av
    with av.open(str(hd)) as c:
        pts = sorted(f.pts for f in c.decode(c.streams.video[0]))
    assert len(pts) == count, (len(pts), count)
    sums = cv2_sums(hd)
    rng = random.Random(26)
    numbers = [rng.randrange(count) for _ in range(100)]
    spread = sorted({round(i * (count - 1) / 63) for i in range(64)})
    start = rng.randrange(count - 64)
    consecutive = list(range(start, start + 64))

    rows = {k: [] for k in ("talvix", "pyav", "cv2", "cv2_wrong", "spread", "spread_seq", "run", "run_seq",
                            "threads", "procs", "index")}
    for rnd in range(a.rounds):
        order = ["talvix", "pyav", "cv2"]
        order = order[rnd % 3:] + order[:rnd % 3]
        for who in order:
            if who == "talvix":
                rows["talvix"].append(talvix_random(hd, numbers))
            elif who == "pyav":
                rows["pyav"].append(pyav_random(hd, numbers, pts))
            else:
                t, wrong = cv2_random(hd, numbers, sums)
                rows["cv2"].append(t)
                rows["cv2_wrong"].append(wrong)
        rows["spread"].append(talvix_batch(hd, spread))
        rows["spread_seq"].append(pyav_span(hd, spread, pts))
        rows["run"].append(talvix_batch(hd, consecutive))
        rows["run_seq"].append(pyav_span(hd, consecutive, pts))
        if rnd % 2:
            rows["procs"].append(files_processes(paths))
            rows["threads"].append(files_threads(paths))
        else:
            rows["threads"].append(files_threads(paths))
            rows["procs"].append(files_processes(paths))
        rows["index"].append(index_build(hd))

    def ratio(slow, fast):
        return statistics.median(s / f for s, f in zip(rows[slow], rows[fast]))

    med = {k: statistics.median(v) for k, v in rows.items() if k != "index"}
    idx_t = statistics.median(t for t, _, _ in rows["index"])
    _, n, span = rows["index"][0]
    print(f"clip: {hd.name}, {count} pictures, 1080p30, key frame every 2 s; {a.rounds} rounds")
    print("| row | talvix | contender | talvix speed-up |")
    print("|---|---|---|---|")
    print(f"| 100 random pictures vs PyAV seek+decode | {med['talvix']*1000/100:.1f} ms/picture | "
          f"{med['pyav']*1000/100:.1f} ms/picture | {ratio('pyav', 'talvix'):.2f}x |")
    print(f"| 100 random pictures vs cv2 POS_FRAMES | {med['talvix']*1000/100:.1f} ms/picture | "
          f"{med['cv2']*1000/100:.1f} ms/picture ({max(rows['cv2_wrong'])} wrong of 100) | "
          f"{ratio('cv2', 'talvix'):.2f}x |")
    print(f"| 64 spread pictures (sorted batch) vs sequential span | {med['spread']*1000:.0f} ms | "
          f"{med['spread_seq']*1000:.0f} ms | {ratio('spread_seq', 'spread'):.2f}x |")
    print(f"| 64 consecutive pictures (batch) vs sequential span | {med['run']*1000:.0f} ms | "
          f"{med['run_seq']*1000:.0f} ms | {ratio('run_seq', 'run'):.2f}x |")
    print(f"| {a.files} files x 16 pictures, 8 threads vs 8 processes | {med['threads']:.2f} s | "
          f"{med['procs']:.2f} s | {ratio('procs', 'threads'):.2f}x |")
    print(f"| index of {n} pictures ({span:.1f} s) | {idx_t*1000:.1f} ms | | {span/idx_t:.0f}x real time |")


if __name__ == "__main__":
    main()
