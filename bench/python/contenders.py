#!/usr/bin/python3
"""Python loops over every picture of a clip, side by side in one run:

  talvix-python   for picture in talvix.open(clip, size=...): picture.array (a view)
  pyav            for frame in container.decode(stream): frame.to_ndarray(format="bgr24")
  cv2             while cap.read() ...: (cv2.resize for the downscale)
  talvix-c++      the engine's synchronized C++ host (talvix-bench --contender talvix-sync)
  talvix-c++-free the engine free-running, its C++ host reading each picture once
                  (talvix-bench --contender talvix-free): the engine's own rate
  ffmpeg-pipe     the ffmpeg CLI writing rawvideo bgr24 into a pipe, read picture by picture
                  into a NumPy array (-vf scale for the downscale)

Every contender scales to 640x360 with the same kind of filter, --scaler (default
bicubic, the engine's default): the engine, PyAV (to_ndarray's interpolation; its
own default is bilinear) and the ffmpeg CLI with libswscale's, cv2.resize with
OpenCV's of the same name (INTER_CUBIC for bicubic: the same kind of filter, not
libswscale's coefficients; its own default is INTER_LINEAR).

and a random fetch on the 1080p clip (seek, then one picture: talvix against PyAV
with frame threads). Besides the in-loop rate, each child is measured as a whole
process (spawn to exit) and by its CPU time per picture (wait4).

Every loop touches each picture's array (one pixel read). Each measurement runs in
a child process of its own; contenders take turns, starting one further each
round; rates are medians over the rounds, and ratios are taken between
contenders of the same round, then their median (the machine is shared: paired
ratios hold better than absolute figures).

The clips are talvix-bench's (same files, same folder by default), made once by
the ffmpeg CLI from testsrc2: 1080p30 H.264 with B-frames, 480p30 H.264
(854x480) and 2160p30 H.264, and 1080p30 HEVC and VP9 made here the same way, each
played at its own size and at 640x360.

    bench/python/contenders.py --build build-bench            # 5 rounds
    bench/python/contenders.py --build build-bench --quick    # short clips, 2 rounds
    bench/python/contenders.py --build build-bench --json out.json

Use Debian's /usr/bin/python3 (python3-av, python3-opencv, python3-numpy).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

REPO = Path(__file__).resolve().parents[2]

CONTENDERS = ["talvix-python", "talvix-c++", "talvix-c++-free", "pyav", "cv2", "ffmpeg-pipe"]
# Run by talvix-bench rather than by this script's child.
BENCH_CONTENDERS = {"talvix-c++": "talvix-sync", "talvix-c++-free": "talvix-free"}
# Longest a child may run (the longest loop takes well under a minute on a busy machine).
CHILD_TIMEOUT_S = 300
# The same-round ratios reported per row.
RATIOS = [("talvix-python", b) for b in CONTENDERS if b != "talvix-python"]
# Random fetch (seek + read one picture), 1080p clip: ms per seek.
SEEK_CONTENDERS = ["talvix-python-seek", "pyav-seek"]
# The downscale's filter: each contender's name for it (--scaler). The engine and the
# ffmpeg CLI take libswscale's names; PyAV its Interpolation; cv2 its own filters.
SCALERS = ("bicubic", "bilinear", "area", "fast-bilinear", "lanczos")
PYAV_INTERPOLATION = {"bicubic": "BICUBIC", "bilinear": "BILINEAR", "area": "AREA",
                      "fast-bilinear": "FAST_BILINEAR", "lanczos": "LANCZOS"}
CV2_INTERPOLATION = {"bicubic": "INTER_CUBIC", "bilinear": "INTER_LINEAR", "area": "INTER_AREA",
                     "fast-bilinear": "INTER_LINEAR", "lanczos": "INTER_LANCZOS4"}
SWS_FLAGS = {"bicubic": "bicubic", "bilinear": "bilinear", "area": "area",
             "fast-bilinear": "fast_bilinear", "lanczos": "lanczos"}

# key -> (label, file, lavfi source size, seconds, seconds in --quick, encoder options)
H264 = "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 90"
HEVC = "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=error:keyint=90:bframes=3"
VP9 = "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 90 -b:v 4M -pix_fmt yuv420p -row-mt 1"
CLIPS = {
    "1080p": ("1080p30 H.264 (B-frames)", "h264-1080p30-bf-{d}s.mp4", "1920x1080", 20, 3, H264),
    "480p": ("480p30 H.264", "h264-480p30-{d}s.mp4", "854x480", 60, 8, H264),
    # The same names as talvix-bench's 2160p clip: one file for both benchmarks.
    "2160p": ("2160p30 H.264", "h264-2160p30-{d}s.mp4", "3840x2160", 5, 1, H264),
    "1080p-hevc": ("1080p30 HEVC (B-frames)", "hevc-1080p30-{d}s.mp4", "1920x1080", 10, 2, HEVC),
    "1080p-vp9": ("1080p30 VP9", "vp9-1080p30-{d}s.webm", "1920x1080", 10, 2, VP9),
}


def clip_path(media: Path, key: str, quick: bool) -> Tuple[Path, int]:
    label, pattern, size, seconds, quick_seconds, codec = CLIPS[key]
    d = quick_seconds if quick else seconds
    path = media / pattern.format(d=d)
    if not path.exists():
        media.mkdir(parents=True, exist_ok=True)
        tmp = media / f".tmp-{path.name}"
        print(f"making {path} ...", file=sys.stderr)
        subprocess.run(
            f"ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size={size}:rate=30:duration={d} "
            f"{codec} '{tmp}'", shell=True, check=True)
        os.replace(tmp, path)
    return path, 30 * d


# ---- one measurement (child process) ------------------------------------------------

def run_talvix(clip: str, size: Optional[Tuple[int, int]], scaler: str) -> Tuple[int, float]:
    import talvix
    n = 0
    t0 = time.perf_counter()
    with talvix.open(clip, size=size, scaler=scaler) as player:
        for picture in player:
            picture.array[0, 0, 0]
            n += 1
    return n, time.perf_counter() - t0


def run_pyav(clip: str, size: Optional[Tuple[int, int]], scaler: str) -> Tuple[int, float]:
    import av
    n = 0
    t0 = time.perf_counter()
    with av.open(clip) as container:
        stream = container.streams.video[0]
        stream.thread_type = "AUTO"  # frame and slice threads, as the engine decodes files
        options = {"width": size[0], "height": size[1],
                   "interpolation": PYAV_INTERPOLATION[scaler]} if size else {}
        for frame in container.decode(stream):
            frame.to_ndarray(format="bgr24", **options)[0, 0, 0]
            n += 1
    return n, time.perf_counter() - t0


def run_cv2(clip: str, size: Optional[Tuple[int, int]], scaler: str) -> Tuple[int, float]:
    import cv2
    interpolation = getattr(cv2, CV2_INTERPOLATION[scaler])
    n = 0
    t0 = time.perf_counter()
    cap = cv2.VideoCapture(clip)
    while True:
        ok, array = cap.read()
        if not ok:
            break
        if size:
            array = cv2.resize(array, size, interpolation=interpolation)
        array[0, 0, 0]
        n += 1
    cap.release()
    return n, time.perf_counter() - t0


# ---- random fetch: seek, then read one picture ----------------------------------------

SEEKS = 20


def seek_targets(duration: float) -> List[float]:
    """The same pseudo-random targets for every contender (a fixed LCG)."""
    x, out = 12345, []
    for _ in range(SEEKS):
        x = (1103515245 * x + 12345) % (1 << 31)
        out.append(round(x / (1 << 31) * duration * 0.95, 3))
    return out


def seek_talvix(clip: str, size: Optional[Tuple[int, int]]) -> Tuple[int, float, List[float]]:
    import talvix
    with talvix.open(clip, size=size) as player:
        player.read()  # playing, a picture held: what a host seeks from
        targets = seek_targets(player.duration)
        shown = []
        t0 = time.perf_counter()
        for t in targets:
            player.seek(t)
            picture = player.read()
            picture.array[0, 0, 0]
            shown.append(picture.time)
        return len(targets), time.perf_counter() - t0, shown


def seek_pyav(clip: str, size: Optional[Tuple[int, int]]) -> Tuple[int, float, List[float]]:
    import av
    with av.open(clip) as container:
        stream = container.streams.video[0]
        stream.thread_type = "AUTO"
        options = {"width": size[0], "height": size[1]} if size else {}
        tb = stream.time_base
        next(container.decode(stream)).to_ndarray(format="bgr24", **options)
        targets = seek_targets(float(container.duration) / av.time_base)
        shown = []
        t0 = time.perf_counter()
        for t in targets:
            # The key frame at or before the target, then decode up to the first
            # picture at or after it (the target truncated to the time base, as the
            # engine takes it).
            target = int(t / tb)
            container.seek(target, stream=stream, backward=True)
            last = None
            for frame in container.decode(stream):
                last = frame
                if frame.pts is not None and frame.pts >= target:
                    break
            last.to_ndarray(format="bgr24", **options)[0, 0, 0]
            shown.append(float(last.pts * tb))
        return len(targets), time.perf_counter() - t0, shown


def run_ffmpeg_pipe(clip: str, size: Optional[Tuple[int, int]], scaler: str) -> Tuple[int, float]:
    """The ffmpeg CLI decoding and converting into a pipe; the loop reads each
    picture into an array (what a host without bindings does)."""
    import numpy
    t0 = time.perf_counter()
    if size:
        w, h = size
        scale = ["-vf", f"scale={w}:{h}", "-sws_flags", SWS_FLAGS[scaler]]
    else:
        import av  # only for the size; the CLI does the work
        with av.open(clip) as c:
            w, h = c.streams.video[0].width, c.streams.video[0].height
        scale = []
    cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", clip] + scale + \
          ["-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"]
    n = 0
    frame_bytes = w * h * 3
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, bufsize=0) as proc:
        buf = bytearray(frame_bytes)
        view = memoryview(buf)
        while True:
            got = 0
            while got < frame_bytes:
                k = proc.stdout.readinto(view[got:])
                if not k:
                    break
                got += k
            if got < frame_bytes:
                break
            numpy.frombuffer(buf, dtype=numpy.uint8).reshape(h, w, 3)[0, 0, 0]
            n += 1
    return n, time.perf_counter() - t0


def child_main(args: argparse.Namespace) -> int:
    size = parse_size(args.size)
    if args.child in SEEK_CONTENDERS:
        run_seeks = {"talvix-python-seek": seek_talvix, "pyav-seek": seek_pyav}[args.child]
        seeks, seconds, shown = run_seeks(args.clip_path, size)
        print("result " + json.dumps({"pictures": seeks, "seconds": seconds, "shown": shown}))
        return 0
    run = {"talvix-python": run_talvix, "pyav": run_pyav, "cv2": run_cv2,
           "ffmpeg-pipe": run_ffmpeg_pipe}[args.child]
    pictures, seconds = run(args.clip_path, size, args.scaler)
    print("result " + json.dumps({"pictures": pictures, "seconds": seconds}))
    return 0


# ---- the run (parent) --------------------------------------------------------------

def parse_size(text: Optional[str]) -> Optional[Tuple[int, int]]:
    if not text or text == "source":
        return None
    w, h = text.split("x")
    return int(w), int(h)


def measure(contender: str, clip: Path, size: Optional[Tuple[int, int]], build: Path,
            bench_exe: Optional[Path], expect: int, scaler: str = "bicubic") -> Optional[Dict[str, float]]:
    env = dict(os.environ)
    if contender in BENCH_CONTENDERS:
        if not bench_exe:
            return None
        w, h = size or (0, 0)
        cmd = [str(bench_exe), "--contender", BENCH_CONTENDERS[contender], "--clip", str(clip), "--width", str(w),
               "--height", str(h), "--threads", "0", "--expect", str(expect), "--seeks", "0",
               "--scaler", scaler]
    else:
        env["PYTHONPATH"] = str(build / "python") + os.pathsep + env.get("PYTHONPATH", "")
        cmd = [sys.executable, __file__, "--child", contender, "--clip-path", str(clip),
               "--size", f"{size[0]}x{size[1]}" if size else "source", "--scaler", scaler]
    # The whole process too: spawn to exit (interpreter start and imports included)
    # and its CPU time, children included (the ffmpeg CLI of the pipe).
    t0 = time.perf_counter()
    with tempfile.TemporaryFile(mode="w+") as err:
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=err, text=True)
        # A child that hangs (PyAV's seek with frame threads did once) is killed, and
        # the round goes on without its figure.
        timer = threading.Timer(CHILD_TIMEOUT_S, proc.kill)
        timer.start()
        stdout = proc.stdout.read()
        proc.stdout.close()
        _, status, usage = os.wait4(proc.pid, 0)
        timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        wall = time.perf_counter() - t0
        err.seek(0)
        stderr = err.read()
    cpu = usage.ru_utime + usage.ru_stime
    line = next((l for l in stdout.splitlines() if l.startswith("result ")), None)
    if proc.returncode != 0 or not line:
        why = (f"killed after {CHILD_TIMEOUT_S} s" if proc.returncode == -9 else
               f"exit status {proc.returncode}")
        print(f"{contender} failed on {clip.name} ({why}): {stderr.strip()[-500:]}", file=sys.stderr)
        return None
    body = line[len("result "):]
    if body.startswith("{"):
        values = json.loads(body)
    else:  # talvix-bench: key=value pairs
        values = {k: float(v) for k, v in (kv.split("=", 1) for kv in body.split())}
    return {"pictures": values["pictures"], "seconds": values["seconds"],
            "fps": values["pictures"] / values["seconds"], "shown": values.get("shown"),
            "process_seconds": wall, "cpu_ms_per_picture": 1000.0 * cpu / max(values["pictures"], 1)}


def find_bench(build: Path, given: Optional[str]) -> Optional[Path]:
    for candidate in ([Path(given)] if given else [build / "bench" / "talvix-bench"]):
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build-bench"),
                        help="build folder with python/talvix and bench/talvix-bench (default: build-bench)")
    parser.add_argument("--talvix-bench", help="talvix-bench executable (default: BUILD/bench/talvix-bench)")
    parser.add_argument("--media", help="clip folder (default: BUILD/bench/bench-media, talvix-bench's)")
    parser.add_argument("--runs", type=int, help="rounds (default 5, --quick 2)")
    parser.add_argument("--quick", action="store_true", help="short clips, 2 rounds")
    parser.add_argument("--clip", action="append", choices=list(CLIPS), help="only these clips")
    parser.add_argument("--json", metavar="FILE", help="also write the results as JSON ('-': stdout only)")
    parser.add_argument("--contender", action="append", choices=CONTENDERS, dest="contenders",
                        help="only these contenders (default: all)")
    parser.add_argument("--no-seeks", action="store_true", help="skip the random-fetch rows")
    parser.add_argument("--scaler", choices=SCALERS, default="bicubic",
                        help="every contender's filter for the 640x360 rows (default bicubic)")
    parser.add_argument("--seeks-only", action="store_true", help="only the random-fetch rows")
    parser.add_argument("--child", choices=[c for c in CONTENDERS + SEEK_CONTENDERS if c not in BENCH_CONTENDERS],
                        help=argparse.SUPPRESS)
    parser.add_argument("--size", help=argparse.SUPPRESS)
    parser.add_argument("--clip-path", dest="clip_path", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child_main(args)

    build = Path(args.build).resolve()
    if not (build / "python" / "talvix").is_dir():
        print(f"no Python package in {build}/python: build it (cmake -S . -B {build} "
              "-DCMAKE_BUILD_TYPE=Release -DTALVIX_BUILD_BENCH=ON; cmake --build ...)", file=sys.stderr)
        return 1
    bench_exe = find_bench(build, args.talvix_bench)
    if not bench_exe:
        print("talvix-bench not found: the C++ column stays empty (--talvix-bench PATH)", file=sys.stderr)
    media = Path(args.media) if args.media else build / "bench" / "bench-media"
    runs = args.runs or (2 if args.quick else 5)
    configs = []
    for key in [] if args.seeks_only else args.clip or list(CLIPS):
        path, expect = clip_path(media, key, args.quick)
        for size in (None, (640, 360)):
            configs.append((key, path, expect, size))

    chosen = [c for c in CONTENDERS if not args.contenders or c in args.contenders]
    samples: Dict[Tuple[str, str], Dict[str, List[float]]] = {}
    ratios: Dict[Tuple[str, str], Dict[str, List[float]]] = {}
    counts: Dict[Tuple[str, str, str], float] = {}
    process_fps: Dict[Tuple[str, str], Dict[str, List[float]]] = {}
    cpu_ms: Dict[Tuple[str, str], Dict[str, List[float]]] = {}
    seek_clip = None
    if args.seeks_only or (not args.no_seeks and "1080p" in (args.clip or list(CLIPS))):
        seek_clip = clip_path(media, "1080p", args.quick)[0]
    seek_ms: Dict[str, List[float]] = {}
    seek_ratio: List[float] = []
    seek_disagree = 0
    loads: List[float] = []  # the 1-minute load average at the end of each round
    started = time.monotonic()
    for r in range(runs):
        for key, path, expect, size in configs:
            cfg = (key, "source" if size is None else f"{size[0]}x{size[1]}")
            order = chosen[r % len(chosen):] + chosen[:r % len(chosen)]
            got: Dict[str, float] = {}
            for c in order:
                m = measure(c, path, size, build, bench_exe, expect, args.scaler)
                if m:
                    got[c] = m["fps"]
                    samples.setdefault(cfg, {}).setdefault(c, []).append(m["fps"])
                    process_fps.setdefault(cfg, {}).setdefault(c, []).append(
                        m["pictures"] / m["process_seconds"])
                    cpu_ms.setdefault(cfg, {}).setdefault(c, []).append(m["cpu_ms_per_picture"])
                    counts[(cfg[0], cfg[1], c)] = m["pictures"]
            for a, b in RATIOS:
                if a in got and b in got:
                    ratios.setdefault(cfg, {}).setdefault(f"{a} / {b}", []).append(got[a] / got[b])
        if seek_clip:
            order = SEEK_CONTENDERS[r % 2:] + SEEK_CONTENDERS[:r % 2]
            got = {}
            for c in order:
                m = measure(c, seek_clip, None, build, bench_exe, 0)
                if m:
                    got[c] = m
                    seek_ms.setdefault(c, []).append(1000.0 * m["seconds"] / m["pictures"])
            if len(got) == 2:
                a, b = (got[c]["shown"] for c in SEEK_CONTENDERS)
                seek_ratio.append(seek_ms["talvix-python-seek"][-1] / seek_ms["pyav-seek"][-1])
                seek_disagree += sum(1 for x, y in zip(a, b) if abs(x - y) > 1e-6)
        loads.append(os.getloadavg()[0])
        print(f"round {r + 1}/{runs} done ({time.monotonic() - started:.0f} s, load average "
              f"{loads[-1]:.1f})", file=sys.stderr)

    results = []
    for key, path, expect, size in configs:
        cfg = (key, "source" if size is None else f"{size[0]}x{size[1]}")
        row = {"clip": CLIPS[key][0], "output": cfg[1], "pictures": expect,
               "fps": {c: statistics.median(v) for c, v in samples.get(cfg, {}).items()},
               "ratios": {k: statistics.median(v) for k, v in ratios.get(cfg, {}).items()},
               "process_fps": {c: statistics.median(v) for c, v in process_fps.get(cfg, {}).items()},
               "cpu_ms_per_picture": {c: statistics.median(v) for c, v in cpu_ms.get(cfg, {}).items()},
               "rounds": runs}
        short = [c for c in CONTENDERS if counts.get((cfg[0], cfg[1], c), expect) != expect]
        if short:
            row["wrong_picture_count"] = {c: counts[(cfg[0], cfg[1], c)] for c in short}
        results.append(row)

    print(f"{runs} rounds, load average {min(loads):.0f}-{max(loads):.0f} at the rounds' ends; "
          f"640x360 scaled with {args.scaler} by every contender\n")
    headers = ["clip", "output"] + CONTENDERS + [f"py / {b.replace('talvix-', '')}" for _, b in RATIOS]
    print("| " + " | ".join(headers) + " |")
    print("|---|---|" + "---:|" * (len(headers) - 2))
    for row in results:
        fps = [f"{row['fps'][c]:.0f}" if c in row["fps"] else "–" for c in CONTENDERS]
        rat = [f"{row['ratios'][k]:.2f}" if k in row["ratios"] else "–"
               for k in (f"{a} / {b}" for a, b in RATIOS)]
        print("| " + " | ".join([row["clip"], row["output"]] + fps + rat) + " |")
        if "wrong_picture_count" in row:
            print(f"  pictures other than {row['pictures']}: {row['wrong_picture_count']}")
    for title, field, digits in (
            ("Whole processes, spawn to exit (interpreter start, imports and open included), pictures/s",
             "process_fps", 0),
            ("CPU time per picture of the whole process (user + system, ms, the pipe's ffmpeg included)",
             "cpu_ms_per_picture", 2)):
        print(f"\n{title}:")
        print("| clip | output | " + " | ".join(CONTENDERS) + " |")
        print("|---|---|" + "---:|" * len(CONTENDERS))
        for row in results:
            cells = [f"{row[field][c]:.{digits}f}" if c in row[field] else "–" for c in CONTENDERS]
            print("| " + " | ".join([row["clip"], row["output"]] + cells) + " |")
    seeks = {}
    if seek_ms:
        seeks = {"clip": CLIPS["1080p"][0], "seeks_per_round": SEEKS,
                 "ms_per_seek": {c: statistics.median(v) for c, v in seek_ms.items()},
                 "ratio": statistics.median(seek_ratio) if seek_ratio else None,
                 "pictures_that_differ": seek_disagree}
        print(f"\nRandom fetch, {seeks['clip']} at source size ({SEEKS} seeks + one picture each per "
              "round, ms per seek, medians of the rounds):")
        print("| talvix (seek, read) | PyAV with frame threads (seek, decode to the target) | talvix / PyAV |")
        print("|---:|---:|---:|")
        ms = seeks["ms_per_seek"]
        print(f"| {ms.get('talvix-python-seek', float('nan')):.1f} | {ms.get('pyav-seek', float('nan')):.1f} | "
              f"{seeks['ratio'] if seeks['ratio'] is not None else float('nan'):.2f} |")
        if seek_disagree:
            print(f"  {seek_disagree} seeks showed a picture of another time than PyAV's")
    if args.json:
        text = json.dumps({"runs": runs, "load_averages": loads, "scaler": args.scaler, "results": results,
                           "random_fetch": seeks}, indent=2)
        if args.json == "-":
            print(text)
        else:
            Path(args.json).write_text(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
