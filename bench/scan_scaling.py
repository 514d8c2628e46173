#!/usr/bin/python3
"""Measures talvix.scan: scaling with the number of workers, and the cost of Dask.

A scan of the same clips (talvix-scan's statistics on every picture) runs on an
embedded LocalCluster of 1, 2 and 4 workers, and as a plain loop over the clips
in this one Python process. All runs happen side by side in this one run, round
by round (each way once per round), the best round of each kept; the figures are
ratios between them:
speed-up against 1 worker, and the scan's picture rate against the loop's.

    PYTHONPATH=build/python bench/scan_scaling.py [--clips 16] [--workers 1,2,4]
"""

from __future__ import annotations

import argparse
import contextlib
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def make_clips(directory: Path, count: int, seconds: float, size: str, rate: int) -> list[Path]:
    sources = ["testsrc2", "smptehdbars", "mandelbrot", "life=mold=10:ratio=0.5"]
    clips = []
    for i in range(count):
        path = directory / f"clip{i:02d}-{size}-{seconds:g}s.mp4"
        if not path.exists():
            kind = sources[i % len(sources)]
            sep = ":" if "=" in kind else "="
            subprocess.run(
                ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                 f"{kind}{sep}size={size}:rate={rate}", "-t", str(seconds), "-c:v", "libx264",
                 "-preset", "veryfast", "-pix_fmt", "yuv420p", str(path)], check=True)
        clips.append(path)
    return clips


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clips", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=8.0, help="length of each clip")
    parser.add_argument("--size", default="1280x720", help="picture size of the clips")
    parser.add_argument("--rate", type=int, default=25)
    parser.add_argument("--workers", default="1,2,4", help="embedded cluster sizes to compare")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--media-dir", type=Path, help="keep the generated clips here (reused)")
    parser.add_argument("--json", type=Path, help="also write the figures here")
    args = parser.parse_args()

    import talvix
    from talvix.scan import default_workers, embedded_client, scan_source, usable_cores
    from talvix.scan_stats import PictureStatisticsFn

    tmp = None
    if args.media_dir:
        args.media_dir.mkdir(parents=True, exist_ok=True)
        media = args.media_dir
    else:
        tmp = tempfile.TemporaryDirectory(prefix="talvix-scan-bench-")
        media = Path(tmp.name)
    clips = [str(c) for c in make_clips(media, args.clips, args.seconds, args.size, args.rate)]
    sizes = [int(n) for n in args.workers.split(",")]
    fn = PictureStatisticsFn()

    def check(results) -> int:
        bad = [r for r in results if not r.ok]
        if bad:
            raise SystemExit(f"scan failed: {bad[0].source}: {bad[0].failure}")
        return sum(r.decoded for r in results)

    def timed(run) -> tuple[float, object]:
        start = time.perf_counter()
        out = run()
        return time.perf_counter() - start, out

    figures = {"clips": len(clips), "size": args.size, "cores": usable_cores(),
               "repeat": args.repeat, "loop": {}, "workers": {}, "default": {}}
    with contextlib.ExitStack() as stack:
        clients = {}
        for n in sizes:
            start = time.perf_counter()
            clients[n] = stack.enter_context(embedded_client(n))
            clients[n].wait_for_workers(n)
            # Every worker imports the package before the clock runs.
            clients[n].run(lambda: __import__("talvix.scan_stats") and None)
            figures["workers"][n] = {"startup": time.perf_counter() - start, "times": []}
        figures["loop"]["times"] = []
        figures["default"]["times"] = []
        # Round by round, every way once, so a change in the machine's load shows
        # in all of them alike; the best round of each is kept.
        pictures = None
        for _ in range(args.repeat):
            # The plain loop: the same work, one source after the other, no Dask.
            t, results = timed(lambda: [scan_source(c, PictureStatisticsFn()) for c in clips])
            pictures = check(results)
            figures["loop"]["times"].append(t)
            for n, client in clients.items():
                t, results = timed(lambda: talvix.scan(clips, fn, client=client))
                if check(results) != pictures:
                    raise SystemExit("a scan played another number of pictures than the loop")
                figures["workers"][n]["times"].append(t)
                figures["workers"][n]["used"] = len({r.worker for r in results})
            # What a user of the default gets: talvix.scan(clips, fn), start-up included.
            t, results = timed(lambda: talvix.scan(clips, fn))
            check(results)
            figures["default"]["times"].append(t)
    figures["pictures"] = pictures
    figures["default"]["workers"] = default_workers(len(clips))
    for f in (figures["loop"], figures["default"], *figures["workers"].values()):
        f["seconds"] = min(f["times"])
        f["rate"] = pictures / f["seconds"]
    loop_time = figures["loop"]["seconds"]

    base = figures["workers"][sizes[0]]["seconds"]
    print(f"talvix.scan of {len(clips)} clips ({args.size}, {pictures} pictures, statistics on "
          f"every picture), {usable_cores()} cores; best of {args.repeat}")
    print(f"{'run':<22}{'seconds':>9}{'pictures/s':>12}{'vs ' + str(sizes[0]) + ' worker':>14}"
          f"{'vs loop':>9}")
    print(f"{'plain loop, 1 process':<22}{loop_time:>9.2f}{pictures / loop_time:>12.0f}"
          f"{base / loop_time:>13.2f}x{1:>8.2f}x")
    for n, f in figures["workers"].items():
        print(f"{f'{n} worker' + ('s' if n > 1 else ''):<22}{f['seconds']:>9.2f}{f['rate']:>12.0f}"
              f"{base / f['seconds']:>13.2f}x{loop_time / f['seconds']:>8.2f}x"
              f"   (start-up {f['startup']:.2f} s, {f['used']} used)")
    d = figures["default"]
    print(f"{'default (' + str(d['workers']) + ' workers)':<22}{d['seconds']:>9.2f}"
          f"{pictures / d['seconds']:>12.0f}{base / d['seconds']:>13.2f}x"
          f"{loop_time / d['seconds']:>8.2f}x   (cluster start-up included)")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=2) + "\n")
    if tmp:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
