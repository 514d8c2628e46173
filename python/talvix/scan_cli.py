"""talvix-scan: per-picture statistics of many sources, on a Dask cluster.

Per picture: time, mean B/G/R, luma and the change from the previous picture
(the scene-cut score). Per source: pictures, duration, decode rate and the cuts
above a threshold. Written as CSV, and as Parquet too when pyarrow is installed.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import json
import importlib.util
import math
import os
import signal
import sys
import time
from typing import Any, Iterable, Sequence

EXIT_OK = 0
EXIT_SOURCE_FAILED = 1  # every source has its row; at least one could not be played
EXIT_USAGE = 2  # bad arguments, unreadable list, unwritable output, unreachable scheduler
EXIT_INTERRUPTED = 130  # Ctrl-C, as a shell reports SIGINT

DEFAULT_CUT_THRESHOLD = 30.0

PICTURE_COLUMNS = ("source", "index", "time", "mean_b", "mean_g", "mean_r", "luma", "change")
SOURCE_COLUMNS = (
    "source", "status", "pictures", "decoded", "duration", "seconds", "rate", "cuts", "cut_times",
    "width", "height", "codec", "failure_method", "failure_code", "failure_reason", "worker",
)  # fmt: skip


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def _size(text: str) -> tuple[int, int]:
    parts = text.lower().split("x")
    try:
        width, height = (int(p) for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"size is WIDTHxHEIGHT, e.g. 640x360: {text!r}") from None
    if width < 1 or height < 1:
        raise argparse.ArgumentTypeError(f"size must be positive: {text!r}")
    return width, height


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be a number from 0 to 255: {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    import talvix

    parser = argparse.ArgumentParser(
        prog="talvix-scan",
        description="Per-picture statistics (mean B/G/R, luma, change from the previous "
        "picture) of many video sources, one Dask task per source.",
        epilog="Exit status: 0 every source scanned, 1 some source could not be played "
        "(it has its row, with the reason), 2 bad arguments, unwritable output or no "
        "cluster, 130 interrupted.",
    )
    parser.add_argument("sources", nargs="*", metavar="SOURCE", help="file path or URL")
    parser.add_argument("--from-file", metavar="LIST", action="append", default=[],
                        help="read sources from LIST, one a line ('#' comments; '-': stdin)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="use this Dask cluster (tcp://HOST:PORT) instead of an embedded one")
    where.add_argument("--workers", type=_positive_int, metavar="N",
                       help="worker processes of the embedded cluster (default: one per core, "
                       "at most one per source)")
    parser.add_argument("--size", type=_size, metavar="WxH",
                        help="scale pictures to this size before measuring (default: the source's)")
    parser.add_argument("--every", type=_positive_int, default=1, metavar="N",
                        help="measure every N-th picture (default 1: all)")
    parser.add_argument("--limit", type=_positive_int, metavar="N",
                        help="stop each source after N pictures (a live source needs it)")
    parser.add_argument("--cut-threshold", type=_threshold, default=DEFAULT_CUT_THRESHOLD,
                        metavar="T", help="a change above T (0..255) is a cut (default %(default)g)")
    parser.add_argument("-o", "--output", default="talvix-scan", metavar="PREFIX",
                        help="write PREFIX-pictures.csv and PREFIX-sources.csv (and .parquet "
                        "with pyarrow); default %(default)s")
    progress = parser.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="show the progress bar (default: when stderr is a terminal)")
    progress.add_argument("--no-progress", dest="progress", action="store_false")
    parser.add_argument("--version", action="version", version=f"talvix-scan {talvix.__version__}")
    return parser


def read_source_list(path: str) -> list[str]:
    """Sources from a list file: one a line, blank lines and '#' comments skipped."""
    if path == "-":
        lines = sys.stdin.read().splitlines()
    else:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    return [s for s in (line.strip() for line in lines) if s and not s.startswith("#")]


def _number(value: float | None) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return ""
    return f"{value:.6f}"


def picture_rows(results: Iterable[Any]) -> list[dict[str, Any]]:
    rows = []
    for r in results:
        for index, t, v in zip(r.indices, r.times, r.values):
            rows.append({
                "source": r.source, "index": index, "time": t, "mean_b": v.mean_b,
                "mean_g": v.mean_g, "mean_r": v.mean_r, "luma": v.luma, "change": v.change,
            })  # fmt: skip
    return rows


def source_rows(results: Iterable[Any], threshold: float) -> list[dict[str, Any]]:
    from talvix.scan_stats import scene_cuts

    rows = []
    for r in results:
        info = r.info or {}
        cuts = scene_cuts(r.times, r.values, threshold)
        f = r.failure
        rows.append({
            "source": r.source,
            "status": "ok" if f is None else "failed",
            "pictures": len(r.values),
            "decoded": r.decoded,
            "duration": info.get("duration"),
            "seconds": r.seconds,
            "rate": r.rate,
            "cuts": len(cuts),
            # A JSON list in one cell: json.loads() (or pandas' .map(json.loads)) reads it.
            "cut_times": json.dumps([round(t, 6) for t in cuts]),
            # Integers in every row (0: unknown, none), so a table reader keeps
            # these columns integer instead of reading empty cells as NaN floats.
            "width": info.get("width", 0),
            "height": info.get("height", 0),
            "codec": info.get("codec", ""),
            "failure_method": f.method if f else "",
            "failure_code": f.code if f else 0,
            "failure_reason": f.reason if f else "",
            "worker": r.worker,
        })  # fmt: skip
    return rows


def _csv_cell(value: Any) -> Any:
    if isinstance(value, float):
        return _number(value)
    return "" if value is None else value


def write_csv(path: str, columns: Sequence[str], rows: list[dict[str, Any]]) -> None:
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(columns)
        for row in rows:
            writer.writerow([_csv_cell(row[c]) for c in columns])


def write_parquet(path: str, columns: Sequence[str], rows: list[dict[str, Any]]) -> bool:
    """Writes a Parquet file when pyarrow is importable; False otherwise."""
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        return False
    table = pyarrow.Table.from_pydict({c: [row[c] for row in rows] for c in columns})
    pyarrow.parquet.write_table(table, path)
    return True


@contextlib.contextmanager
def _client(args: argparse.Namespace, sources: Sequence[str]):
    from distributed import Client

    from talvix.scan import default_workers, embedded_client

    if args.scheduler:
        with Client(args.scheduler) as client:
            yield client
    else:
        workers = args.workers or default_workers(len(sources))
        with embedded_client(workers) as client:
            yield client


def _show_progress(futures: list[Any]) -> None:
    from distributed import progress

    # Dask draws on stdout; the summary owns stdout, so the bar goes to stderr.
    with contextlib.redirect_stdout(sys.stderr):
        progress(futures, notebook=False)


def _summary_line(row: dict[str, Any]) -> str:
    if row["status"] == "ok":
        return (f"ok      {row['source']}: {row['pictures']} pictures, "
                f"{_number(row['duration']) or '?'} s, {row['rate']:.1f} pictures/s, "
                f"{row['cuts']} cuts")
    method = f"{row['failure_method']}: " if row["failure_method"] else ""
    return f"failed  {row['source']}: {method}{row['failure_reason']}"


class _Interrupts:
    """Ctrl-C, taken only where it can be: while waiting for the scan.

    A KeyboardInterrupt in the middle of starting or closing the embedded cluster
    would leave it half made, with its processes behind; there the request is
    noted and acted on once the cluster is up (or is ignored while it closes).
    """

    def __init__(self) -> None:
        self.requested = False
        self._now = False

    def install(self) -> None:
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, self._handle)

    def _handle(self, signum: int, frame: Any) -> None:
        self.requested = True
        if self._now:
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def allowed(self):
        if self.requested:
            raise KeyboardInterrupt
        self._now = True
        try:
            yield
        finally:
            self._now = False


def main(argv: Sequence[str] | None = None) -> int:
    interrupts = _Interrupts()
    interrupts.install()
    try:
        return _main(argv, interrupts)
    except KeyboardInterrupt:
        print("talvix-scan: interrupted; nothing written", file=sys.stderr)
        return EXIT_INTERRUPTED


def _main(argv: Sequence[str] | None, interrupts: _Interrupts) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    sources = list(args.sources)
    for path in args.from_file:
        try:
            sources += read_source_list(path)
        except (OSError, UnicodeDecodeError) as error:
            print(f"talvix-scan: cannot read source list {path}: {error}", file=sys.stderr)
            return EXIT_USAGE
    if not sources:
        parser.print_usage(sys.stderr)
        print("talvix-scan: no sources (give SOURCE... or --from-file LIST)", file=sys.stderr)
        return EXIT_USAGE
    # Found out now, not after the scan: where the tables go.
    directory = os.path.dirname(args.output) or "."
    if not os.path.isdir(directory) or not os.access(directory, os.W_OK | os.X_OK):
        print(f"talvix-scan: cannot write {args.output}-*.csv: {directory} is not a writable "
              "directory", file=sys.stderr)
        return EXIT_USAGE
    show_progress = sys.stderr.isatty() if args.progress is None else args.progress
    if importlib.util.find_spec("distributed") is None:
        print("talvix-scan: needs Dask distributed (Debian: apt-get install python3-distributed)",
              file=sys.stderr)
        return EXIT_USAGE

    from talvix.scan import collect_scan, submit_scan
    from talvix.scan_stats import PictureStatisticsFn

    started = time.perf_counter()
    with contextlib.ExitStack() as stack:
        try:
            client = stack.enter_context(_client(args, sources))
        except (OSError, TimeoutError) as error:
            where = args.scheduler or "the embedded cluster"
            print(f"talvix-scan: no Dask cluster at {where}: {error}", file=sys.stderr)
            return EXIT_USAGE
        # A relative path means this directory, wherever the worker's is.
        opened = [os.path.abspath(s) if os.path.exists(s) else s for s in sources]
        try:
            with interrupts.allowed():
                futures = submit_scan(client, opened, PictureStatisticsFn(), size=args.size,
                                      every=args.every, limit=args.limit)
                if show_progress:
                    _show_progress(futures)
                results = collect_scan(futures, opened)
        except KeyboardInterrupt:
            results = None  # the cluster closes below, in one piece
    if results is None or interrupts.requested:
        raise KeyboardInterrupt
    for result, given in zip(results, sources):
        result.source = given  # the rows name a source as the user did
    elapsed = time.perf_counter() - started

    pictures = picture_rows(results)
    per_source = source_rows(results, args.cut_threshold)
    written = []
    for name, columns, rows in (("pictures", PICTURE_COLUMNS, pictures),
                                ("sources", SOURCE_COLUMNS, per_source)):
        write_csv(f"{args.output}-{name}.csv", columns, rows)
        written.append(f"{args.output}-{name}.csv")
        if write_parquet(f"{args.output}-{name}.parquet", columns, rows):
            written.append(f"{args.output}-{name}.parquet")

    for row in per_source:
        print(_summary_line(row))
    failed = sum(1 for row in per_source if row["status"] != "ok")
    decoded = sum(r.decoded for r in results)
    print(f"{len(sources)} sources ({failed} failed), {decoded} pictures in {elapsed:.2f} s "
          f"({decoded / elapsed if elapsed > 0 else 0:.1f} pictures/s); wrote {', '.join(written)}")
    return EXIT_SOURCE_FAILED if failed else EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
