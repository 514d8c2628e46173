"""Sources that cannot be played are results of the scan, reported one by one;
the rest are scanned as usual."""

from __future__ import annotations

import os

from conftest import assert_pictures_match, closed_port, rows_of, run_scan


def test_bad_sources_reported_per_source_rest_scanned(media, reference, tmp_path):
    refused = closed_port()
    # (source, plays)
    cases = [
        (str(media["testsrc2"]), True),
        (str(tmp_path / "missing.mp4"), False),
        (str(media["garbage"]), False),
        (str(media["empty"]), False),
        (str(media["testsrc2"].parent), False),  # a directory
        (f"rtsp://127.0.0.1:{refused}/x", False),
        (f"http://127.0.0.1:{refused}/clip.mp4", False),
        (str(media["cuts"]), True),
    ]
    listing = tmp_path / "sources.txt"
    lines = ["# cameras and archive", ""]
    for source, _ in cases:
        lines += [f"  {source}  "]
    listing.write_text("\n".join(lines) + "\n")

    out = run_scan(["--from-file", listing, "--workers", "2", "--no-progress"], tmp_path / "scan")
    assert out.returncode == 1, out.stderr  # some sources failed; the scan itself did not
    assert "Traceback" not in out.stderr
    assert [r["source"] for r in out.sources] == [s for s, _ in cases]
    for (source, plays), row in zip(cases, out.sources):
        if plays:
            assert row["status"] == "ok", row
            assert_pictures_match(rows_of(out.pictures, source), reference(media_path(media, source)))
            assert f"ok      {source}:" in out.stdout
            continue
        assert row["status"] == "failed", row
        assert row["failure_method"] == "OpenFile", row
        assert int(row["failure_code"]) < 0, row
        assert row["failure_reason"], row
        assert int(row["pictures"]) == 0 and rows_of(out.pictures, source) == []
        assert f"failed  {source}: OpenFile: {row['failure_reason']}" in out.stdout
    assert f"{len(cases)} sources (6 failed)" in out.stdout


def media_path(media, source):
    return next(p for p in media.values() if str(p) == source)


def test_function_reports_unopenable_source(media, tmp_path):
    import talvix
    from talvix.scan import ScanFailure, embedded_client

    with embedded_client(1) as client:
        missing, good = tmp_path / "missing.mkv", media["smpte"]
        results = talvix.scan([missing, good], lambda p: p.index, client=client)
    assert [r.source for r in results] == [str(missing), str(good)]
    bad = results[0]
    assert not bad.ok and isinstance(bad.failure, ScanFailure)
    assert bad.failure.method == "OpenFile" and bad.failure.code < 0
    assert bad.failure.reason and str(bad.failure) == f"OpenFile: {bad.failure.reason}"
    assert bad.values == [] and bad.info is None
    assert results[1].ok and results[1].values == list(range(results[1].decoded))


def test_unreachable_scheduler_is_a_clear_error(media, tmp_path, monkeypatch):
    monkeypatch.setenv("DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT", "2s")
    out = run_scan([media["smpte"], "--scheduler", f"tcp://127.0.0.1:{closed_port()}",
                    "--no-progress"], tmp_path / "scan")
    assert out.returncode == 2
    assert "no Dask cluster at tcp://127.0.0.1:" in out.stderr
    assert "Traceback" not in out.stderr
    assert not (tmp_path / "scan-sources.csv").exists()


def test_list_from_stdin(media, tmp_path):
    import subprocess

    from conftest import PYTHON, SCAN_COMMAND, read_csv, scan_env

    every = 5

    listing = f"{media['smpte']}\n{media['mandel']}\n"
    proc = subprocess.run([PYTHON, SCAN_COMMAND, "--from-file", "-", "--every", str(every),
                           "--workers", "1", "--no-progress", "-o", str(tmp_path / "s")],
                          input=listing, capture_output=True, text=True, env=scan_env())
    assert proc.returncode == 0, proc.stderr
    rows = read_csv(tmp_path / "s-sources.csv")
    assert [r["source"] for r in rows] == [str(media["smpte"]), str(media["mandel"])]
    pictures = read_csv(tmp_path / "s-pictures.csv")
    for r in rows:
        assert int(r["pictures"]) == len(range(0, int(r["decoded"]), every))
        assert len(rows_of(pictures, r["source"])) == int(r["pictures"])


def test_source_that_kills_its_workers_is_a_failure_of_that_source(media, tmp_path):
    import dask

    import talvix
    from talvix.scan import embedded_client

    from conftest import make_clip

    red = make_clip(tmp_path / "red.mp4", "color=c=red", 1)

    def dies_on_red(picture):
        bgr = picture.array
        if bgr[..., 2].mean() > 200 and bgr[..., 1].mean() < 60:
            os._exit(3)  # as a crash in native code would: the worker process is gone
        return picture.index

    # The scheduler runs in this process: one lost worker is enough to give up.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        with embedded_client(2) as client:
            results = talvix.scan([media["smpte"], red, media["testsrc2"]], dies_on_red,
                                  client=client)
    assert [r.source for r in results] == [str(media["smpte"]), str(red), str(media["testsrc2"])]
    assert results[1].failure.method == "worker" and not results[1].ok
    assert "killed" in results[1].failure.reason
    assert results[0].ok and results[0].values == list(range(results[0].decoded))
    assert results[2].ok and results[2].values == list(range(results[2].decoded))
