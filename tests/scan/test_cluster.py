"""The same scan on a real cluster: dask-scheduler and two dask-worker processes on
127.0.0.1, started here and stopped by pid; one of them killed during a scan."""

from __future__ import annotations

import time

import pytest

from conftest import (
    assert_pictures_match, finish_scan, make_clip, rows_of, run_scan, start_scan,
)  # fmt: skip


def worker_addresses(client) -> dict[str, str]:
    """Worker name ("w0") -> its address on the scheduler."""
    return {w["name"]: addr for addr, w in client.scheduler_info()["workers"].items()}


def test_cli_and_function_through_scheduler(loopback_cluster, media, reference, tmp_path):
    import talvix

    names = ["testsrc2", "smpte", "mandel", "cuts"]
    # Relative paths, as typed in the media folder: the workers run elsewhere.
    out = run_scan([*(media[n].name for n in names), "--scheduler", loopback_cluster.address,
                    "--no-progress"], tmp_path / "scan", cwd=media["testsrc2"].parent)
    assert out.returncode == 0, out.stderr
    assert [r["source"] for r in out.sources] == [media[n].name for n in names]
    from distributed import Client

    with Client(loopback_cluster.address) as client:
        cluster_workers = set(worker_addresses(client).values())
    for n, row in zip(names, out.sources):
        assert row["status"] == "ok"
        assert row["worker"] in cluster_workers
        assert_pictures_match(rows_of(out.pictures, media[n].name), reference(media[n]))

    # talvix.scan given the scheduler's address.
    results = talvix.scan([media["smpte"], media["cuts"]], lambda p: p.array.shape,
                          client=loopback_cluster.address, every=10)
    for name, r in zip(["smpte", "cuts"], results):
        assert r.ok and r.worker in cluster_workers
        assert r.indices == list(range(0, len(reference(media[name])), 10))
        assert set(r.values) == {(240, 320, 3)}


@pytest.fixture(scope="module")
def long_clips(tmp_path_factory):
    """Clips that keep a worker busy for a while, each a little different."""
    d = tmp_path_factory.mktemp("long")
    return [make_clip(d / f"long{i}.mp4", "testsrc2", 3 + i % 2, size=(640, 480))
            for i in range(6)]


def test_killed_worker_task_reruns_elsewhere(loopback_cluster, long_clips, reference, tmp_path):
    from distributed import Client

    with Client(loopback_cluster.address) as client:
        addresses = worker_addresses(client)
        victim, survivor = addresses["w0"], addresses["w1"]
        scan = start_scan([*long_clips, "--scheduler", loopback_cluster.address, "--no-progress"],
                          tmp_path / "scan")
        # Kill w0 while it is running one of the scan's tasks.
        deadline = time.monotonic() + 120
        while True:
            running = [k for k in client.processing().get(victim, ()) if k.startswith("talvix-scan-")]
            if running:
                break
            assert scan.poll() is None, "the scan ended before w0 ran a task"
            assert time.monotonic() < deadline, "w0 never ran a task of the scan"
            time.sleep(0.005)
        loopback_cluster.kill("w0")
        out = finish_scan(scan, tmp_path / "scan")

    assert out.returncode == 0, out.stderr
    # Every source exactly once, in order, complete and right.
    assert [r["source"] for r in out.sources] == [str(c) for c in long_clips]
    for clip, row in zip(long_clips, out.sources):
        ref = reference(clip)
        assert row["status"] == "ok" and int(row["pictures"]) == len(ref)
        assert_pictures_match(rows_of(out.pictures, clip), ref)
        # Whatever w0 had computed died with it: every result comes from w1.
        assert row["worker"] == survivor
    assert len(out.pictures) == sum(len(reference(c)) for c in long_clips)
    assert victim not in {r["worker"] for r in out.sources}
