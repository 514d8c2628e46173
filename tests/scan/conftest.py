"""Shared fixtures of the scan tests: clips made by the ffmpeg CLI, the statistics
computed directly from ffmpeg's rawvideo output, a real Dask cluster on loopback,
and a runner for the talvix-scan command."""

from __future__ import annotations

import csv
import json
import math
import os
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent.parent
# CTest passes the command to run; by hand, the script in the source tree.
SCAN_COMMAND = os.environ.get("TALVIX_SCAN_COMMAND", str(SOURCE_DIR / "tools" / "talvix-scan"))
PYTHON = "/usr/bin/python3"  # Debian's, the one python3-talvix is built for
CLIP_SIZE = (320, 240)
RATE = 25


def run_ffmpeg(*args: str) -> None:
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", *args], check=True)


def make_clip(path: Path, lavfi: str, seconds: float, size=CLIP_SIZE, extra=()) -> Path:
    w, h = size
    sep = ":" if "=" in lavfi else "="  # "testsrc2" or "color=c=red"
    run_ffmpeg("-f", "lavfi", "-i", f"{lavfi}{sep}size={w}x{h}:rate={RATE}", "-t", str(seconds),
               "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", *extra, str(path))
    return path


def make_cut_clip(path: Path) -> Path:
    """Three shots of one second each: cuts at 1.0 s and 2.0 s."""
    w, h = CLIP_SIZE
    shots = [f"testsrc2=size={w}x{h}:rate={RATE}:duration=1",
             f"color=c=0x2040c0:size={w}x{h}:rate={RATE}:duration=1",
             f"smptebars=size={w}x{h}:rate={RATE}:duration=1"]
    args = []
    for s in shots:
        args += ["-f", "lavfi", "-i", s]
    run_ffmpeg(*args, "-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1[v]", "-map", "[v]",
               "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", str(path))
    return path


@dataclass
class ReferenceStats:
    """Per-picture statistics computed here from ffmpeg's BGR24 rawvideo output."""

    times: list[float]
    mean_bgr: np.ndarray  # N x 3
    luma: np.ndarray  # N
    change: np.ndarray  # N, NaN first

    def __len__(self) -> int:
        return len(self.times)


LUMA = np.array([0.114, 0.587, 0.299])


def reference_stats(path: Path, size=None) -> ReferenceStats:
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=width,height", "-show_entries", "frame=pts_time", "-of", "json", str(path)],
        check=True, capture_output=True, text=True)
    info = json.loads(probe.stdout)
    w, h = size or (info["streams"][0]["width"], info["streams"][0]["height"])
    times = [float(f["pts_time"]) for f in info["frames"]]
    with tempfile.TemporaryFile() as raw:
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(path), "-s", f"{w}x{h}",
                        "-f", "rawvideo", "-pix_fmt", "bgr24", "-"], check=True, stdout=raw)
        raw.seek(0)
        frames = np.fromfile(raw, dtype=np.uint8).reshape(-1, h, w, 3)
    assert len(frames) == len(times), "ffmpeg and ffprobe disagree on the pictures"
    mean_bgr = np.stack([frames[..., c].sum(axis=(1, 2), dtype=np.uint64) for c in range(3)],
                        axis=1) / (w * h)
    luma = np.empty(len(frames))
    change = np.full(len(frames), math.nan)
    previous = None
    for i, frame in enumerate(frames):
        plane = frame.astype(np.float64) @ LUMA
        luma[i] = plane.mean()
        if previous is not None:
            change[i] = np.abs(plane - previous).mean()
        previous = plane
    return ReferenceStats(times, mean_bgr, luma, change)


@pytest.fixture(scope="session")
def media(tmp_path_factory) -> dict[str, Path]:
    d = tmp_path_factory.mktemp("media")
    clips = {
        "testsrc2": make_clip(d / "testsrc2.mp4", "testsrc2", 2),
        "smpte": make_clip(d / "smpte.mkv", "smptebars", 1.6),
        # B-frames: the pictures come out of the decoder in another order than in.
        "mandel": make_clip(d / "mandel.mp4", "mandelbrot", 1.2, extra=("-bf", "2")),
        "cuts": make_cut_clip(d / "cuts.mp4"),
    }
    garbage = d / "garbage.mp4"
    garbage.write_bytes(np.random.default_rng(7).integers(0, 256, 64 * 1024, dtype=np.uint8).tobytes())
    clips["garbage"] = garbage
    (d / "empty.mp4").write_bytes(b"")
    clips["empty"] = d / "empty.mp4"
    return clips


@pytest.fixture(scope="session")
def reference(media):
    cache: dict[tuple, ReferenceStats] = {}

    def get(path: Path, size=None) -> ReferenceStats:
        key = (str(path), size)
        if key not in cache:
            cache[key] = reference_stats(path, size)
        return cache[key]

    return get


def closed_port() -> int:
    """A loopback port nobody listens on (just released by us)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scan_env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


@dataclass
class ScanOutput:
    returncode: int
    stdout: str
    stderr: str
    pictures: list[dict[str, str]]
    sources: list[dict[str, str]]


def read_csv(path: Path) -> list[dict[str, str]]:
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def start_scan(args, out_prefix: Path, cwd=None) -> subprocess.Popen:
    return subprocess.Popen([PYTHON, SCAN_COMMAND, *map(str, args), "-o", str(out_prefix)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=scan_env(), cwd=cwd)


def finish_scan(proc: subprocess.Popen, out_prefix: Path, timeout=240) -> ScanOutput:
    stdout, stderr = proc.communicate(timeout=timeout)
    pictures = Path(f"{out_prefix}-pictures.csv")
    sources = Path(f"{out_prefix}-sources.csv")
    return ScanOutput(proc.returncode, stdout, stderr,
                      read_csv(pictures) if pictures.exists() else [],
                      read_csv(sources) if sources.exists() else [])


def run_scan(args, out_prefix: Path, cwd=None) -> ScanOutput:
    return finish_scan(start_scan(args, out_prefix, cwd), out_prefix)


def number(cell: str) -> float:
    return math.nan if cell == "" else float(cell)


def assert_pictures_match(rows: list[dict[str, str]], ref: ReferenceStats, every: int = 1) -> None:
    """The CSV rows of one source against the reference, picture by picture."""
    expected = list(range(0, len(ref), every))
    assert [int(r["index"]) for r in rows] == expected
    for r in rows:
        i = int(r["index"])
        assert number(r["time"]) == pytest.approx(ref.times[i], abs=2e-6), f"picture {i}"
        got_bgr = [number(r["mean_b"]), number(r["mean_g"]), number(r["mean_r"])]
        assert got_bgr == pytest.approx(list(ref.mean_bgr[i]), abs=2e-6), f"picture {i}"
        assert number(r["luma"]) == pytest.approx(ref.luma[i], abs=2e-6), f"picture {i}"
        if i == 0:
            assert r["change"] == ""
        elif every == 1:
            assert number(r["change"]) == pytest.approx(ref.change[i], abs=1e-3), f"picture {i}"


def rows_of(rows: list[dict[str, str]], source) -> list[dict[str, str]]:
    return [r for r in rows if r["source"] == str(source)]


# ---- a real Dask cluster on loopback ---------------------------------------------


class LoopbackCluster:
    """dask-scheduler and dask-worker processes on 127.0.0.1, stopped by pid."""

    def __init__(self, directory: Path, workers: int):
        self.directory = directory
        self.scheduler_file = directory / "scheduler.json"
        self.procs: dict[str, subprocess.Popen] = {}
        self._logs = []
        self._start("scheduler", ["dask-scheduler", "--host", "127.0.0.1", "--port", "0",
                                  "--no-dashboard", "--scheduler-file", str(self.scheduler_file)])
        deadline = time.monotonic() + 60
        while not self.scheduler_file.exists() or not self.scheduler_file.read_text().strip():
            if time.monotonic() > deadline or self.procs["scheduler"].poll() is not None:
                raise RuntimeError("dask-scheduler did not start: " + self.log("scheduler"))
            time.sleep(0.05)
        self.address = json.loads(self.scheduler_file.read_text())["address"]
        for i in range(workers):
            name = f"w{i}"
            # No nanny: the pid is the worker itself, and a killed worker stays dead.
            self._start(name, ["dask-worker", self.address, "--host", "127.0.0.1", "--nthreads",
                               "1", "--no-nanny", "--no-dashboard", "--name", name])
        from distributed import Client

        with Client(self.address, timeout=60) as client:
            client.wait_for_workers(workers, timeout=60)

    def _start(self, name: str, cmd: list[str]) -> None:
        log = open(self.directory / f"{name}.log", "w")
        self._logs.append(log)
        self.procs[name] = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT,
                                            cwd=self.directory, env=scan_env())

    def log(self, name: str) -> str:
        path = self.directory / f"{name}.log"
        return path.read_text() if path.exists() else ""

    def kill(self, name: str) -> None:
        proc = self.procs[name]
        proc.kill()  # SIGKILL to this pid: no goodbye to the scheduler
        proc.wait(timeout=30)

    def stop(self) -> None:
        for name, proc in reversed(list(self.procs.items())):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for log in self._logs:
            log.close()


@pytest.fixture
def loopback_cluster(tmp_path):
    cluster = LoopbackCluster(tmp_path, workers=2)
    yield cluster
    cluster.stop()
