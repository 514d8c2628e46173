"""talvix-scan and talvix.scan on the embedded LocalCluster (the default)."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys

import numpy as np
import pytest

from conftest import (
    CLIP_SIZE, assert_pictures_match, number, reference_stats, rows_of, run_scan,
)  # fmt: skip

CUT_THRESHOLD = 30.0


def test_cli_default_equals_statistics_from_ffmpeg_rawvideo(media, reference, tmp_path):
    names = ["testsrc2", "smpte", "mandel", "cuts"]
    sources = [media[n] for n in names]
    out = run_scan([*sources, "--no-progress"], tmp_path / "scan")
    assert out.returncode == 0, out.stderr

    assert [r["source"] for r in out.sources] == [str(s) for s in sources]
    assert len(out.pictures) == sum(len(reference(s)) for s in sources)
    for source, row in zip(sources, out.sources):
        ref = reference(source)
        assert_pictures_match(rows_of(out.pictures, source), ref)
        assert row["status"] == "ok" and row["failure_reason"] == ""
        assert int(row["pictures"]) == int(row["decoded"]) == len(ref)
        assert (int(row["width"]), int(row["height"])) == CLIP_SIZE and row["codec"] == "h264"
        assert number(row["duration"]) == pytest.approx(ref.times[-1] + 1 / 25, abs=0.05)
        assert number(row["rate"]) > 0 and row["worker"].startswith("tcp://127.0.0.1:")
        expected_cuts = [t for t, c in zip(ref.times, ref.change) if c > CUT_THRESHOLD]
        assert int(row["cuts"]) == len(expected_cuts)
        got_cuts = json.loads(row["cut_times"])
        assert got_cuts == pytest.approx(expected_cuts, abs=2e-6)

    # The clip made of three shots has its two cuts where the shots meet, and nothing else.
    cuts_row = out.sources[names.index("cuts")]
    assert json.loads(cuts_row["cut_times"]) == pytest.approx([1.0, 2.0])
    assert f"ok      {media['cuts']}: 75 pictures" in out.stdout
    assert "4 sources (0 failed)" in out.stdout


def test_cli_size_every_and_limit(media, tmp_path):
    source = media["mandel"]
    ref = reference_stats(source, size=(160, 90))
    out = run_scan([source, "--size", "160x90", "--every", "4", "--workers", "1", "--no-progress"],
                   tmp_path / "small")
    assert out.returncode == 0, out.stderr
    assert_pictures_match(out.pictures, ref, every=4)
    # The change is measured between the pictures scanned: 4 apart here.
    assert all(number(r["change"]) > 0 for r in out.pictures[1:])
    assert int(out.sources[0]["decoded"]) == len(ref)
    # The source's own size, not the one measured at.
    assert (int(out.sources[0]["width"]), int(out.sources[0]["height"])) == CLIP_SIZE

    out = run_scan([source, "--limit", "7", "--workers", "1", "--no-progress"], tmp_path / "limit")
    assert out.returncode == 0, out.stderr
    assert [int(r["index"]) for r in out.pictures] == list(range(7))
    assert int(out.sources[0]["decoded"]) == 7


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "no sources"),
        (["--from-file", "/nonexistent/list.txt"], "cannot read source list"),
        (["x.mp4", "--size", "640"], "WIDTHxHEIGHT"),
        (["x.mp4", "--size", "0x10"], "positive"),
        (["x.mp4", "--every", "0"], "at least 1"),
        (["x.mp4", "--cut-threshold", "nan"], "0 to 255"),
        (["x.mp4", "--scheduler", "tcp://127.0.0.1:1", "--workers", "2"], "not allowed with"),
        # Arguments fine, but the tables could not be written: found before the scan.
        (["x.mp4"], "is not a writable directory"),
    ],
)
def test_cli_refuses_bad_arguments(args, message, tmp_path):
    out = run_scan(args, tmp_path / "no-such-folder" / "bad")
    assert out.returncode == 2
    assert message in out.stderr and "Traceback" not in out.stderr
    assert out.stdout == ""


# ---- the Python function --------------------------------------------------------


@pytest.fixture(scope="module")
def one_worker():
    from talvix.scan import embedded_client

    with embedded_client(1) as client:
        yield client


class CountingFn:
    """Counts the pictures it was called on: shows whether state leaks between sources."""

    def __init__(self):
        self.calls = 0

    def __call__(self, picture):
        self.calls += 1
        return self.calls, int(picture.array[..., 2].sum(dtype=np.uint64))


@pytest.mark.parametrize("in_process, ran_in", [(None, "threads"), (False, "cluster")])
def test_scan_every_third_picture_in_threads_and_on_the_cluster(media, reference, in_process,
                                                                  ran_in):
    import talvix

    # Three sources: by default fewer than the cluster is worth starting for.
    sources = [media["testsrc2"], media["smpte"], media["mandel"]]
    results = talvix.scan(sources, lambda p: float(p.array[..., 1].mean()), every=3,
                          in_process=in_process)
    assert results.ran_in == ran_in
    assert all(r.worker.startswith("tcp://127.0.0.1:") == (ran_in == "cluster") for r in results)
    assert [r.source for r in results] == [str(s) for s in sources]
    for source, r in zip(sources, results):
        ref = reference(source)
        assert r.ok and r.failure is None
        assert r.indices == list(range(0, len(ref), 3))
        assert r.times == pytest.approx([ref.times[i] for i in r.indices], abs=1e-9)
        assert r.values == pytest.approx([ref.mean_bgr[i][1] for i in r.indices], abs=1e-9)
        assert r.decoded == len(ref) and r.rate > 0
        assert r.info["width"] == CLIP_SIZE[0] and r.info["height"] == CLIP_SIZE[1]
        assert r.info["codec"] == "h264" and r.info["pixel_format"] == "yuv420p"


def test_scan_gives_each_source_a_fresh_fn(media, reference, one_worker):
    import talvix

    sources = [media["smpte"], media["mandel"], media["smpte"]]
    fn = CountingFn()
    results = talvix.scan(sources, fn, client=one_worker)
    workers = {r.worker for r in results}
    assert len(workers) == 1  # one worker ran all three, one after the other
    pixels = CLIP_SIZE[0] * CLIP_SIZE[1]
    for source, r in zip(sources, results):
        ref = reference(source)
        assert [v[0] for v in r.values] == list(range(1, len(ref) + 1))
        assert [v[1] / pixels for v in r.values] == pytest.approx(ref.mean_bgr[:, 2], abs=1e-9)
    assert fn.calls == 0  # the caller's object is never called: the tasks get copies


def test_scan_raises_what_fn_raises(media, one_worker):
    import talvix

    def fails_on_third(picture):
        if picture.index == 2:
            raise ValueError(f"no good at {picture.time:.2f}")
        return 0

    with pytest.raises(ValueError, match="no good at 0.08"):
        talvix.scan([media["smpte"], media["testsrc2"]], fails_on_third, client=one_worker)
    # The client is fine afterwards.
    again = talvix.scan([media["smpte"]], lambda p: p.index, client=one_worker, limit=3)
    assert again[0].values == [0, 1, 2]


@pytest.mark.parametrize(
    "sources, kwargs, error",
    [
        ("clip.mp4", {}, TypeError),
        ([42], {}, TypeError),
        (["clip.mp4"], {"every": 0}, ValueError),
        (["clip.mp4"], {"every": 1.5}, ValueError),
        (["clip.mp4"], {"size": (0, 10)}, ValueError),
        (["clip.mp4"], {"size": "640x360"}, TypeError),
        (["clip.mp4"], {"limit": 0}, ValueError),
        (["clip.mp4"], {"fn": None}, TypeError),
    ],
)
def test_scan_refuses_bad_arguments(sources, kwargs, error, one_worker):
    import talvix

    fn = kwargs.pop("fn", lambda p: 0)
    with pytest.raises(error):
        talvix.scan(sources, fn, client=one_worker, **kwargs)


def test_scan_of_no_sources_is_empty(one_worker):
    import talvix

    assert talvix.scan([], lambda p: 0, client=one_worker) == []


def listening_addresses(pids: list[int]) -> list[str]:
    """Local addresses of the TCP sockets these processes listen on, from /proc."""
    listening = {}
    for table, family in (("/proc/net/tcp", 4), ("/proc/net/tcp6", 6)):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] != "0A":  # LISTEN
                    continue
                address, port = fields[1].split(":")
                raw = bytes.fromhex(address)
                if family == 4:
                    host = ".".join(str(b) for b in raw[::-1])
                else:  # four little-endian 32-bit words
                    words = [raw[i:i + 4][::-1] for i in range(0, 16, 4)]
                    host = socket.inet_ntop(socket.AF_INET6, b"".join(words))
                listening[fields[9]] = f"{host}:{int(port, 16)}"
    found = []
    for pid in pids:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in listening:
                found.append(listening[target[8:-1]])
    return found


def test_embedded_cluster_listens_on_loopback_only(one_worker):
    pids = [os.getpid(), *one_worker.run(os.getpid).values()]
    addresses = listening_addresses(pids)
    # The scheduler, its dashboard, the worker and the worker's HTTP server at least.
    assert len(addresses) >= 4, addresses
    assert all(a.startswith("127.0.0.1:") for a in addresses), addresses
    assert one_worker.dashboard_link.startswith("http://127.0.0.1:")


def test_progress_bar_on_a_terminal_only(media, tmp_path):
    import pty
    import subprocess

    from conftest import PYTHON, SCAN_COMMAND, scan_env

    # stderr a terminal: Dask's bar is drawn there, stdout keeps the summary alone.
    controller, terminal = pty.openpty()
    proc = subprocess.Popen([PYTHON, SCAN_COMMAND, media["smpte"], "--workers", "1",
                             "-o", tmp_path / "tty"], stdout=subprocess.PIPE, stderr=terminal,
                            text=True, env=scan_env())
    os.close(terminal)
    drawn = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # EIO: every writer of the terminal has gone
            break
        if not chunk:
            break
        drawn += chunk
    os.close(controller)
    stdout, _ = proc.communicate(timeout=120)
    assert proc.returncode == 0
    assert b"100% Completed" in drawn
    assert "Completed" not in stdout and f"ok      {media['smpte']}" in stdout

    # Not a terminal: no bar.
    out = run_scan([media["smpte"], "--workers", "1"], tmp_path / "pipe")
    assert out.returncode == 0 and "Completed" not in out.stderr + out.stdout


def marked_pids(mark: str) -> set[int]:
    """Every process whose environment holds TALVIX_SCAN_TEST_MARK=mark."""
    needle = f"TALVIX_SCAN_TEST_MARK={mark}".encode()
    found = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if needle in f.read().split(b"\0"):
                        found.add(int(entry))
            except OSError:
                continue
    return found


def child_pids(pid: int) -> set[int]:
    """Every process below pid, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
    found, frontier = set(), {pid}
    while frontier:
        frontier = {p for p, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


@pytest.mark.parametrize("when", ["starting", "scanning"])
def test_interrupt_stops_the_scan_and_its_workers(media, tmp_path, when):
    import signal
    import subprocess
    import time

    from conftest import PYTHON, SCAN_COMMAND, scan_env

    # Enough work to be interrupted in the middle: every clip four times, scaled up.
    sources = [media[n] for n in ("testsrc2", "smpte", "mandel", "cuts")] * 4
    mark = f"{os.getpid()}-{when}"
    proc = subprocess.Popen(
        [PYTHON, SCAN_COMMAND, *sources, "--size", "1920x1080", "--workers", "2",
         "--no-progress", "-o", tmp_path / "int"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**scan_env(), "TALVIX_SCAN_TEST_MARK": mark},
        # A shell's background job would have SIGINT ignored; a user's Ctrl-C does not.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # "starting": as the embedded cluster's first process appears; "scanning": its
    # two workers up and a second later.
    deadline = time.monotonic() + 60
    while len(child_pids(proc.pid)) < (1 if when == "starting" else 2):
        assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
        time.sleep(0.01)
    if when == "scanning":
        time.sleep(1.0)
    assert proc.poll() is None, "the scan ended before it could be interrupted"
    proc.send_signal(signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 130, stderr
    assert "interrupted" in stderr and "Traceback" not in stderr
    assert not list(tmp_path.glob("int-*"))
    # The embedded cluster went with it: no process it started is left (they all
    # carry the command's environment).
    deadline = time.monotonic() + 30
    while (left := marked_pids(mark)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not left


def test_scan_tables_as_pandas_and_progress(media, reference, tmp_path):
    import pandas

    import talvix

    sources = [media["smpte"], tmp_path / "missing.mp4", media["mandel"]]
    seen = []
    results = talvix.scan(sources, lambda p: {"green": float(p.array[..., 1].mean())},
                          every=5, progress=lambda done, total: seen.append((done, total)))
    assert seen[0] == (0, 3) and seen[-1] == (3, 3) and len(seen) == 4
    pictures, per_source = results.to_pandas()
    assert list(pictures.columns) == ["source", "index", "time", "green"]
    assert str(pictures["index"].dtype) == "Int64"
    ref = reference(media["smpte"])
    smpte = pictures[pictures["source"] == str(media["smpte"])]
    assert list(smpte["index"]) == list(range(0, len(ref), 5))
    assert list(smpte["green"]) == pytest.approx([ref.mean_bgr[i][1] for i in smpte["index"]])
    assert len(per_source) == 3 and list(per_source["ok"]) == [True, False, True]
    for column in ("decoded", "pictures", "failure_code", "width", "height", "frames"):
        assert str(per_source[column].dtype) == "Int64", column
    missing = per_source.iloc[1]
    assert missing["failure_method"] == "OpenFile" and missing["failure_code"] < 0
    assert missing["width"] is pandas.NA  # never opened: no information
    assert int(per_source.iloc[0]["width"]) == CLIP_SIZE[0]


def test_cli_tables_load_with_integer_columns(media, tmp_path):
    import pandas

    out = run_scan([media["cuts"], tmp_path / "missing.mp4", "--no-progress"], tmp_path / "t")
    assert out.returncode == 1, out.stderr
    sources = pandas.read_csv(tmp_path / "t-sources.csv")
    for column in ("pictures", "decoded", "cuts", "width", "height", "failure_code"):
        assert pandas.api.types.is_integer_dtype(sources[column]), column
    assert sources["cut_times"].map(json.loads).tolist() == [pytest.approx([1.0, 2.0]), []]
    pictures = pandas.read_csv(tmp_path / "t-pictures.csv")
    assert pandas.api.types.is_integer_dtype(pictures["index"])


QUIET_SCAN = """
import sys, talvix
if __name__ == "__main__":
    for _ in range(int(sys.argv[2])):
        results = talvix.scan([sys.argv[1]] * 2, lambda p: p.index, limit=10, in_process=False)
        assert results.ran_in == "cluster" and all(r.values == list(range(10)) for r in results)
    print("scanned")
"""


def test_embedded_cluster_closes_quietly(media, tmp_path):
    script = tmp_path / "quiet.py"
    script.write_text(QUIET_SCAN)
    out = subprocess.run([sys.executable, str(script), str(media["smpte"]), "6"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=240)
    assert out.returncode == 0 and out.stdout.strip() == "scanned", out.stderr
    assert "Traceback" not in out.stderr and "ERROR" not in out.stderr, out.stderr
