"""Shared fixtures: media made by the ffmpeg CLI, ffmpeg's own pictures to compare
with, and the project's RTSP test server on 127.0.0.1."""

from __future__ import annotations

import hashlib
import os
import re
import select
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import pytest

# Sanitizer builds preload their runtime into this interpreter (tests/python.cmake);
# the programs the tests start (ffmpeg, the servers) are not built for it. A child
# interpreter that imports talvix gets it back (SANITIZER_PRELOAD).
SANITIZER_PRELOAD = os.environ.pop("LD_PRELOAD", None)
SANITIZED = bool(os.environ.get("TALVIX_TEST_SANITIZED"))


def python_child_env() -> Dict[str, str]:
    """The environment of a child interpreter that imports talvix."""
    env = dict(os.environ)
    if SANITIZER_PRELOAD:
        env["LD_PRELOAD"] = SANITIZER_PRELOAD
    return env

# Clips the tests play: name -> ffmpeg arguments (inputs and encoder).
CLIPS: Dict[str, str] = {
    # H.264 with B-frames, 50 pictures at 25 fps, a key frame every 12.
    "bframes.mp4": "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 "
                   "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 12",
    # 4:4:4 FFV1 in Matroska: red above blue, so swapped channels show.
    "redblue.mkv": "-f lavfi -i color=c=red:size=64x24:rate=10:duration=1 "
                   "-f lavfi -i color=c=blue:size=64x24:rate=10:duration=1 "
                   "-filter_complex vstack -c:v ffv1 -pix_fmt yuv444p",
    # MJPEG in AVI, odd size.
    "mjpeg.avi": "-f lavfi -i testsrc2=size=202x114:rate=10 -frames:v 20 -c:v mjpeg -q:v 3",
    # 10 fps, 5 s, a key frame every second: seek and loop targets fall on exact ticks.
    "clip10fps.mp4": "-f lavfi -i testsrc2=size=320x240:rate=10:duration=5 -c:v libx264 "
                     "-pix_fmt yuv420p -bf 0 -g 10 -video_track_timescale 10",
    # The same for 60 s: a free-running pause reads on (a packet per 10 ms) and must
    # not reach the end while a test watches it.
    "clip10fps-60s.mp4": "-f lavfi -i testsrc2=size=320x240:rate=10:duration=60 -c:v libx264 "
                         "-pix_fmt yuv420p -bf 0 -g 10 -video_track_timescale 10",
    # clip10fps.mp4 with a display matrix, as phones write: the mp4 muxer's rotate
    # tag of 90 (FFmpeg 5.1 reads it as a quarter turn counter-clockwise, so the
    # clockwise turn that makes it upright is 270).
    "rotated.mp4": "-i {clip10fps.mp4} -c copy -metadata:s:v rotate=90",
    # clip10fps.mp4's pictures in MPEG-TS (its clock starts at 1.4 s) and in
    # Matroska (which states no frame count).
    "clip10fps.ts": "-i {clip10fps.mp4} -c copy -f mpegts",
    "clip10fps.mkv": "-i {clip10fps.mp4} -c copy",
    # Sound only.
    "tone.m4a": "-f lavfi -i sine=frequency=440:duration=1 -c:a aac",
}


def media_dir() -> Path:
    d = Path(os.environ.get("TALVIX_TEST_MEDIA_DIR") or Path(tempfile.gettempdir()) / "talvix-py-media")
    d.mkdir(parents=True, exist_ok=True)
    return d


def make_clip(name: str) -> Path:
    """The clip `name` of CLIPS, made once (test processes may race: each writes a
    file of its own and renames it into place)."""
    # Named after its arguments too, so a changed recipe never reuses an old file.
    recipe = hashlib.md5(CLIPS[name].encode()).hexdigest()[:8]
    path = media_dir() / f"py-{recipe}-{name}"
    if not path.exists():
        tmp = path.with_name(f".{path.name}.{os.getpid()}{path.suffix}")
        # "{other.mp4}" in the arguments names another clip of CLIPS.
        args = re.sub(r"\{([^}]+)\}", lambda m: f"'{make_clip(m.group(1))}'", CLIPS[name])
        subprocess.run(f"ffmpeg -nostdin -y -loglevel error {args} '{tmp}'", shell=True, check=True)
        os.replace(tmp, path)
    return path


@pytest.fixture(scope="session")
def clip():
    return make_clip


@dataclass(frozen=True)
class RefPicture:
    time: float
    md5: str


def ffmpeg_pictures(path: Path, size: Optional[Tuple[int, int]] = None,
                    autorotate: bool = False) -> List[RefPicture]:
    """ffmpeg's decode of every picture as BGR24 (its time and md5), scaled with
    the engine's filter when `size` is given, turned upright with `autorotate`."""
    cmd = ["ffmpeg", "-nostdin", "-v", "error"] + ([] if autorotate else ["-noautorotate"])
    cmd += ["-i", str(path), "-map", "0:v:0"]
    if size:
        cmd += ["-vf", f"scale={size[0]}:{size[1]}:flags=bicubic"]
    cmd += ["-pix_fmt", "bgr24", "-f", "framemd5", "-"]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    tb = 1.0
    pictures = []
    for line in out.splitlines():
        if line.startswith("#tb 0:"):
            num, den = line.split(":", 1)[1].strip().split("/")
            tb = int(num) / int(den)
        if not line or line.startswith("#"):
            continue
        fields = [f.strip() for f in line.split(",")]
        pictures.append(RefPicture(int(fields[2]) * tb, fields[5]))
    return pictures


@pytest.fixture(scope="session")
def reference():
    cache: Dict[Tuple[Path, Optional[Tuple[int, int]]], List[RefPicture]] = {}

    def get(path: Path, size: Optional[Tuple[int, int]] = None) -> List[RefPicture]:
        key = (path, size)
        if key not in cache:
            cache[key] = ffmpeg_pictures(path, size)
        return cache[key]

    return get


def md5_of(array) -> str:
    return hashlib.md5(array).hexdigest()


def ffmpeg_raw_pictures(path: Path, shape: Tuple[int, int, int], autorotate: bool):
    """Every picture as ffmpeg's CLI decodes it to BGR24 (turned upright unless
    autorotate is False), as arrays of `shape`."""
    import numpy as np

    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error"]
                         + ([] if autorotate else ["-noautorotate"])
                         + ["-i", str(path), "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
                         check=True, capture_output=True).stdout
    return list(np.frombuffer(raw, np.uint8).reshape((-1,) + tuple(shape)))


class RtspServer:
    """tests/support/rtsp_server.cpp as a child process: /live (a live 320x240
    pattern at 25 fps) and, with `file`, /file. Stopped by its pid."""

    def __init__(self, binary: str, file: Optional[Path] = None, port: int = 0) -> None:
        args = [binary, "--protocols", "tcp", "--port", str(port)]
        if file:
            args += ["--file", str(file)]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = 0
        line = self._line("READY ", 15.0)
        if line:
            self.port = int(line.split()[1])

    def _line(self, prefix: str, timeout: float) -> str:
        deadline = time.monotonic() + timeout
        assert self.process.stdout is not None
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], deadline - time.monotonic())
            if not ready:
                break
            line = self.process.stdout.readline().decode()
            if not line:
                break
            if line.startswith(prefix):
                return line.strip()
        return ""

    def url(self, path: str) -> str:
        return f"rtsp://127.0.0.1:{self.port}{path}"

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(2)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            if stream:
                stream.close()


@pytest.fixture
def rtsp_binary():
    """The RTSP test server's executable."""
    binary = os.environ.get("TALVIX_RTSP_SERVER", "")
    if not binary or not os.access(binary, os.X_OK):
        if os.environ.get("CI"):
            pytest.fail("TALVIX_RTSP_SERVER is not set: the RTSP test server was not built")
        pytest.skip("the RTSP test server was not built (gstreamer-rtsp-server-1.0 missing)")
    return binary


@pytest.fixture
def rtsp_server(rtsp_binary):
    server = RtspServer(rtsp_binary)
    try:
        assert server.port > 0, "the RTSP test server did not report its port"
        yield server
    finally:
        server.stop()
