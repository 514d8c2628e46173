#!/usr/bin/python3
"""How old the pictures a camera host gets are, side by side in one run, against
the test suite's GStreamer RTSP server (tests/support/rtsp_server.cpp, /live:
320x240 at 25 fps, x264 zerolatency, a key frame a second, RTSP over TCP):

  talvix-every    synchronized, LiveLatency::EveryPicture (the default)
  talvix-newest   synchronized, LiveLatency::Newest
  talvix-latest   free-running, the newest copy (latest=True, read())
  gst-appsink     rtspsrc latency=0 ! ... ! appsink drop=true max-buffers=1
  cv2             cv2.VideoCapture(url, CAP_FFMPEG).read()

Each host spends 0, 50, 100 or 300 ms on every picture. The server sends picture
n of its session n / 25 s after the session's first: a picture's age is its
arrival minus n / 25, less the smallest such difference of the session (the
freshest picture the host got), so it counts what the host's library held back,
not a delay common to every picture of the session. Also: the time from the open
call to the first picture (cold open: each a fresh session), and the burst after
an open (pictures within 100 ms of the first, and the first's age then).

    bench/python/live_latency.py --build build          # 4 s per row
    bench/python/live_latency.py --build build --json out.json

Use Debian's /usr/bin/python3 (python3-opencv, python3-gi with GStreamer's
introspection data).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

RATE = 25.0
HOST_MS = (0, 50, 100, 300)


class Server:
    def __init__(self, binary: Path) -> None:
        self.proc = subprocess.Popen([str(binary), "--protocols", "tcp"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "READY":
            raise RuntimeError("the RTSP server did not start")
        self.url = f"rtsp://127.0.0.1:{line[1]}/live"

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait(timeout=5)


def talvix_source(url: str, policy: str):
    import talvix
    if policy == "latest":
        player = talvix.open(url, latest=True)
    else:
        player = talvix.open(url, live_latency=policy)

    def take():
        picture = player.read(timeout=5)
        return None if picture is None else picture.time
    return take, player.close


def gst_source(url: str):
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstApp", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    pipeline = Gst.parse_launch(
        f"rtspsrc location={url} latency=0 protocols=tcp ! rtph264depay ! h264parse ! "
        "avdec_h264 ! videoconvert ! video/x-raw,format=BGR ! "
        "appsink name=sink drop=true max-buffers=1 sync=false")
    sink = pipeline.get_by_name("sink")
    pipeline.set_state(Gst.State.PLAYING)

    def take():
        sample = sink.emit("try-pull-sample", 5 * Gst.SECOND)
        if sample is None:
            return None
        buf = sample.get_buffer()
        ok, info = buf.map(Gst.MapFlags.READ)  # the host reads the picture
        if ok:
            buf.unmap(info)
        return buf.pts / Gst.SECOND

    def close():
        pipeline.set_state(Gst.State.NULL)
    return take, close


def cv2_source(url: str):
    # OpenCV's FFmpeg back end tries RTP over UDP first; the server is TCP-only.
    os.environ["OPENCV_FFMPEG_CAPTURE_OPTIONS"] = "rtsp_transport;tcp"
    import cv2
    cap = cv2.VideoCapture(url, cv2.CAP_FFMPEG)

    def take():
        ok, _ = cap.read()
        return cap.get(cv2.CAP_PROP_POS_MSEC) / 1000.0 if ok else None
    return take, cap.release


CONTENDERS = {
    "talvix-every": lambda url: talvix_source(url, "every"),
    "talvix-newest": lambda url: talvix_source(url, "newest"),
    "talvix-latest": lambda url: talvix_source(url, "latest"),
    "gst-appsink": gst_source,
    "cv2": cv2_source,
}


def run(name: str, url: str, host_ms: int, seconds: float) -> dict:
    """One session: the open, then pictures for `seconds` with `host_ms` each."""
    t0 = time.monotonic()
    take, close = CONTENDERS[name](url)
    got = []  # (arrival since t0, picture number)
    try:
        last_n = None
        while time.monotonic() - t0 < seconds:
            ts = take()
            if ts is None:
                break
            n = round(ts * RATE)
            if n == last_n:  # free-running copies: the same picture again
                time.sleep(0.002)
                continue
            last_n = n
            got.append((time.monotonic() - t0, n))
            if host_ms:
                time.sleep(host_ms / 1000.0)
    finally:
        close()
    if not got:
        return {"error": "no picture"}
    base = min(a - n / RATE for a, n in got)
    ages = [1000.0 * (a - n / RATE - base) for a, n in got]
    steady = [age for (a, _), age in zip(got, ages) if a >= seconds / 2]
    first_at = got[0][0]
    return {
        "first_picture_s": first_at,
        "burst": sum(1 for a, _ in got if a - first_at <= 0.1),
        "first_age_ms": ages[0],
        "age_ms": statistics.median(steady) if steady else float("nan"),
        "pictures": len(got),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, default=Path("build"))
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    build = args.build.resolve()
    sys.path.insert(0, str(build / "python"))
    server_bin = build / "tests" / "talvix_rtsp_server"
    if not server_bin.exists():
        server_bin = build / "bench" / "talvix-bench-rtsp-server"
    server = Server(server_bin)
    results: dict = {}
    try:
        for host_ms in HOST_MS:
            for name in CONTENDERS:
                r = run(name, server.url, host_ms, args.seconds)
                results[f"{name}@{host_ms}"] = r
                print(f"{name:14s} host {host_ms:3d} ms: " +
                      ", ".join(f"{k} {v:.3f}" if isinstance(v, float) else f"{k} {v}"
                                for k, v in r.items()), flush=True)
    finally:
        server.close()
    print("\n| host ms per picture | " + " | ".join(CONTENDERS) + " |")
    print("|---|" + "---|" * len(CONTENDERS))
    for host_ms in HOST_MS:
        cells = [f"{results[f'{n}@{host_ms}'].get('age_ms', float('nan')):.0f}" for n in CONTENDERS]
        print(f"| {host_ms} | " + " | ".join(cells) + " |")
    print("\n| open to first picture, s (burst within 100 ms; first picture's age, ms) | " +
          " | ".join(CONTENDERS) + " |")
    print("|---|" + "---|" * len(CONTENDERS))
    cells = [f"{r['first_picture_s']:.2f} ({r['burst']}; {r['first_age_ms']:.0f})"
             if "error" not in r else r["error"]
             for r in (results[f"{n}@0"] for n in CONTENDERS)]
    print("| cold open, host 0 ms | " + " | ".join(cells) + " |")
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
