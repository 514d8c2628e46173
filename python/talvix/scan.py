"""Per-picture analysis of many sources: one Dask task per source.

Each task plays its source with Talvix, synchronized (no picture is skipped by the
player), calls ``fn(picture)`` on every ``every``-th picture with the NumPy view, and
returns what ``fn`` gave, in picture order, together with the source's stream
information and, when the source could not be played, the reason in words.

The tasks are pure and keyed by their position and arguments, and they only read
their source, so Dask may run one again wherever it likes: when a worker dies, the
scheduler re-runs its tasks on another worker, and the scan's answer still holds
one result per source, in the order of ``sources``.
"""

from __future__ import annotations

import contextlib
import dataclasses
import logging
import numbers
import os
import time
from typing import Any, Callable, Iterable, Iterator, Sequence

# Dask (and cloudpickle, which comes with it) is imported where it is used:
# `import talvix` works without it, and only a scan needs it.

__all__ = [
    "IN_PROCESS_BELOW",
    "ScanFailure",
    "ScanResults",
    "SourceScan",
    "default_workers",
    "embedded_client",
    "scan",
    "scan_source",
    "submit_scan",
    "usable_cores",
    "collect_scan",
]

# Every task key starts with this, then the source's position, then a token of the
# task's arguments: the same scan submitted twice is computed once, and a re-run
# after a lost worker replaces the lost result instead of adding one.
TASK_KEY_PREFIX = "talvix-scan"

# A scan of fewer sources than this, with no cluster given, runs in threads of
# this process instead of starting the embedded cluster: the cluster's start-up
# (about 2 s for its worker processes) is more than such a scan gains from them
# (the crossover is measured in docs/scan.md). The decoding runs on the engine's
# own threads either way; only fn shares this interpreter's lock.
IN_PROCESS_BELOW = 8


@dataclasses.dataclass(frozen=True)
class ScanFailure:
    """Why a source was not played to its end."""

    method: str  # "OpenFile", "StartStreaming", ... or "worker" for a lost task
    code: int  # that method's result code (0 when there is none)
    reason: str  # in words: "No such file or directory (/srv/missing.mp4)"

    def __str__(self) -> str:
        return f"{self.method}: {self.reason}" if self.method else self.reason


@dataclasses.dataclass
class SourceScan:
    """The result of scanning one source.

    ``indices``, ``times`` and ``values`` run in parallel, one entry per picture
    ``fn`` was called on: the picture's index in the playback (0 for the first
    picture), its time in seconds and what ``fn`` returned.
    """

    source: str
    info: dict[str, Any] | None = None  # the player's StreamInfo as a dict; None: never opened
    indices: list[int] = dataclasses.field(default_factory=list)
    times: list[float] = dataclasses.field(default_factory=list)
    values: list[Any] = dataclasses.field(default_factory=list)
    decoded: int = 0  # pictures played, also those fn was not called on
    seconds: float = 0.0  # wall time from opening to closing the source
    failure: ScanFailure | None = None  # None: played to its end (or to the limit)
    worker: str = ""  # address of the Dask worker that produced this ("" in process)

    @property
    def ok(self) -> bool:
        return self.failure is None

    @property
    def rate(self) -> float:
        """Pictures played per second of the task's wall time."""
        return self.decoded / self.seconds if self.seconds > 0 else 0.0


# Columns of to_pandas()'s tables that hold integers: nullable (pandas' Int64),
# so a source with no information is <NA> and the column stays integer.
_INTEGER_COLUMNS = ("index", "decoded", "pictures", "failure_code", "bit_depth", "width",
                    "height", "output_width", "output_height", "frames", "rotation")
_BOOLEAN_COLUMNS = ("ok", "live", "seekable")


def _value_columns(value: Any) -> dict[str, Any]:
    """What fn returned as columns: a dataclass's or a mapping's fields, else
    one column, "value"."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return dataclasses.asdict(value)
    if isinstance(value, dict):
        return dict(value)
    return {"value": value}


class ScanResults(list):
    """The SourceScan of every source, in the order of the sources (a list), and
    where they were made: ``ran_in`` is "cluster" (Dask workers) or "threads"
    (threads of this process: a small scan without a cluster, see scan())."""

    def __init__(self, results: Iterable["SourceScan"] = (), ran_in: str = "cluster") -> None:
        super().__init__(results)
        self.ran_in = ran_in

    def picture_rows(self) -> list[dict[str, Any]]:
        """One row per picture fn was called on: source, index, time and what fn
        returned (a dataclass's or mapping's fields as columns, else "value")."""
        return [{"source": r.source, "index": i, "time": t, **_value_columns(v)}
                for r in self for i, t, v in zip(r.indices, r.times, r.values)]

    def source_rows(self) -> list[dict[str, Any]]:
        """One row per source: its result, its failure and its stream information."""
        rows = []
        for r in self:
            f = r.failure
            rows.append({
                "source": r.source, "ok": r.ok, "pictures": len(r.values), "decoded": r.decoded,
                "seconds": r.seconds, "rate": r.rate, "worker": r.worker,
                "failure_method": f.method if f else "", "failure_code": f.code if f else 0,
                "failure_reason": f.reason if f else "", **(r.info or {}),
            })  # fmt: skip
        return rows

    def to_pandas(self) -> tuple[Any, Any]:
        """(pictures, sources): the two tables as pandas DataFrames, integer
        columns as nullable integers (Int64). Needs pandas (Debian: python3-pandas)."""
        try:
            import pandas
        except ImportError:
            raise ImportError("ScanResults.to_pandas() needs pandas "
                              "(Debian: apt-get install python3-pandas)") from None
        tables = []
        for rows, first in ((self.picture_rows(), ("source", "index", "time")),
                            (self.source_rows(), ("source", "ok", "pictures", "decoded"))):
            frame = pandas.DataFrame(rows, columns=None if rows else list(first))
            for column in frame.columns:
                if column in _INTEGER_COLUMNS:
                    frame[column] = frame[column].astype("Int64")
                elif column in _BOOLEAN_COLUMNS:
                    frame[column] = frame[column].astype("boolean")
            tables.append(frame)
        return tables[0], tables[1]


class _TextProgress:
    """progress=True: "talvix.scan: 3/40 sources" on stderr, rewritten in place
    (a terminal's line or a notebook cell's output), and a newline at the end."""

    def __init__(self, stream: Any = None) -> None:
        import sys

        self.stream = stream or sys.stderr

    def __call__(self, done: int, total: int) -> None:
        end = "\n" if done == total else ""
        self.stream.write(f"\rtalvix.scan: {done}/{total} sources{end}")
        self.stream.flush()


def _progress_of(progress: Any) -> Callable[[int, int], None] | None:
    if progress is None or progress is False:
        return None
    if progress is True:
        return _TextProgress()
    if not callable(progress):
        raise TypeError(f"progress must be None, True or a callable(done, total), not {progress!r}")
    return progress


def _info_dict(info: Any) -> dict[str, Any]:
    # A plain dict: it crosses process and machine boundaries, and reads the same
    # whatever package version made it.
    return dataclasses.asdict(info)


def _failure_of(error: BaseException) -> ScanFailure:
    return ScanFailure(
        method=str(getattr(error, "method", "") or ""),
        code=int(getattr(error, "code", 0) or 0),
        reason=str(getattr(error, "reason", "") or error),
    )


def usable_cores() -> int:
    """The cores this process may run on (its affinity mask: taskset, cpusets)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def default_workers(sources: int) -> int:
    """The embedded cluster's size for a scan of that many sources."""
    return max(1, min(usable_cores(), sources))


def _check_size(size: Any) -> tuple[int, int] | None:
    if size is None:
        return None
    try:
        width, height = size
    except (TypeError, ValueError):
        raise TypeError(f"size must be None or (width, height), not {size!r}") from None
    for v in (width, height):
        if isinstance(v, bool) or not isinstance(v, numbers.Integral) or v <= 0:
            raise ValueError(f"size must be two positive integers, not {size!r}")
    return int(width), int(height)


def _check_positive(name: str, value: Any, allow_none: bool = False) -> int | None:
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError(f"{name} must be a positive integer, not {value!r}")
    return int(value)


def _source_list(sources: Iterable[Any]) -> list[str]:
    if isinstance(sources, (str, bytes, os.PathLike)):
        raise TypeError("sources must be a list of paths or URLs, not a single one")
    out = []
    for s in sources:
        if not isinstance(s, (str, os.PathLike)):
            raise TypeError(f"a source is a path or URL string, not {s!r}")
        out.append(os.fspath(s))
    return out


def scan_source(
    source: str | os.PathLike,
    fn: Callable[[Any], Any],
    *,
    size: tuple[int, int] | None = None,
    every: int = 1,
    limit: int | None = None,
) -> SourceScan:
    """Scans one source in this process (what each Dask task runs).

    A source Talvix cannot open or play is reported in ``failure``, with the
    pictures scanned before the failure kept; an exception raised by ``fn`` is
    not caught. ``limit`` stops after that many pictures have been played, which
    a live source needs to end at all.
    """
    import talvix  # at call time: this module is imported by the package itself

    size = _check_size(size)
    every = _check_positive("every", every)
    limit = _check_positive("limit", limit, allow_none=True)
    result = SourceScan(source=os.fspath(source))
    start = time.perf_counter()
    try:
        with talvix.open(result.source, size=size, mode="every") as player:
            result.info = _info_dict(player.info)
            for picture in player:
                index = picture.index
                if index % every == 0:
                    result.indices.append(index)
                    result.times.append(picture.time)
                    result.values.append(fn(picture))
                result.decoded += 1
                if limit is not None and result.decoded >= limit:
                    break
            last = getattr(player, "last_failure", None)
            if last is not None and getattr(last, "code", 0) and result.decoded == 0:
                # Opened, but not one picture came: say why instead of "0 pictures".
                result.failure = _failure_of(last)
    except talvix.Error as error:
        result.failure = _failure_of(error)
    result.seconds = time.perf_counter() - start
    return result


def _scan_task(source: str, fn_pickled: bytes, size, every, limit) -> SourceScan:
    # fn travels pickled and is unpickled here, once per task: a callable object
    # that keeps state from one picture to the next (the previous picture, a
    # counter) starts afresh on every source, even when one worker runs many.
    import cloudpickle

    fn = cloudpickle.loads(fn_pickled)
    result = scan_source(source, fn, size=size, every=every, limit=limit)
    try:
        from distributed import get_worker

        result.worker = get_worker().address
    except (ImportError, ValueError):
        pass
    return result


@contextlib.contextmanager
def embedded_client(workers: int | None = None) -> Iterator[Any]:
    """A Dask client on a LocalCluster of this machine, closed on exit.

    Worker processes (not threads: ``fn`` runs Python and holds the GIL), one
    thread each, everything on 127.0.0.1, the dashboard on 127.0.0.1 at a port the
    kernel picks. ``workers=None``: one per core.
    """
    from distributed import Client, LocalCluster

    workers = _check_positive("workers", workers, allow_none=True) or usable_cores()
    # The loggers are restored only after the cluster's own close, outside it.
    with _quiet_when_closing() as closing, LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        worker_dashboard_address="127.0.0.1:0",
        silence_logs=logging.ERROR,
    ) as cluster:
        client = Client(cluster)
        try:
            yield client
        finally:
            closing()
            _close_quietly(cluster, client)


# The loggers of this process that the embedded cluster's scheduler writes to.
_CLUSTER_LOGGERS = ("distributed", "tornado.application")


@contextlib.contextmanager
def _quiet_when_closing() -> Iterator[Callable[[], None]]:
    """Yields a function that, once called, silences the cluster's loggers in this
    process until the cluster is gone. A cluster closed right after it started (the
    user's Ctrl-C while it came up) stops its scheduler's listener while a worker's
    connection is still arriving; tornado then logs the refused stream with a
    traceback, although nothing was lost."""
    loggers = [logging.getLogger(name) for name in _CLUSTER_LOGGERS]
    levels = [logger.level for logger in loggers]

    def silence() -> None:
        for logger in loggers:
            logger.setLevel(logging.CRITICAL + 1)

    try:
        yield silence
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)


def _silence_logging() -> None:
    """Run on each worker as the embedded cluster closes."""
    logging.disable(logging.CRITICAL)


def _close_quietly(cluster: Any, client: Any) -> None:
    """The workers first, retired through the scheduler and closed (their nannies
    with them), then the client; the cluster closes the scheduler after. Closed
    the other way, a worker still running sent its next heartbeat to a scheduler
    that was gone, or one the scheduler had dropped was told it was unknown, and
    either logged an ERROR with a traceback, although every result was in; and
    a worker's own close can still log a closed connection, so the workers'
    logging is switched off first."""
    try:
        # Every result is in: what a worker logs while it goes (a comm closed under
        # its last message) is noise, and it would print on the user's stderr.
        client.run(_silence_logging)
        client.retire_workers(close_workers=True)
    except Exception:  # noqa: BLE001 - the cluster's own close still runs
        logging.getLogger("talvix").debug("retiring the embedded cluster's workers failed",
                                          exc_info=True)
    client.close()


@contextlib.contextmanager
def _client_for(client: Any, workers: int | None) -> Iterator[Any]:
    if client is None:
        with embedded_client(workers) as c:
            yield c
    elif isinstance(client, str):
        from distributed import Client

        with Client(client) as c:
            yield c
    else:
        yield client  # the caller's Client: theirs to close


def submit_scan(
    client: Any,
    sources: Iterable[str | os.PathLike],
    fn: Callable[[Any], Any],
    *,
    size: tuple[int, int] | None = None,
    every: int = 1,
    limit: int | None = None,
) -> list[Any]:
    """Submits one task per source to ``client``; returns their futures in order."""
    import cloudpickle
    from dask.base import tokenize

    if not callable(fn):
        raise TypeError(f"fn must be callable, not {fn!r}")
    sources = _source_list(sources)
    size = _check_size(size)
    every = _check_positive("every", every)
    limit = _check_positive("limit", limit, allow_none=True)
    fn_pickled = cloudpickle.dumps(fn)
    futures = []
    for position, source in enumerate(sources):
        token = tokenize(source, fn_pickled, size, every, limit)
        futures.append(
            client.submit(
                _scan_task,
                source,
                fn_pickled,
                size,
                every,
                limit,
                key=f"{TASK_KEY_PREFIX}-{position}-{token}",
                pure=True,
            )
        )
    return futures


def collect_scan(futures: Sequence[Any], sources: Sequence[str],
                 progress: Callable[[int, int], None] | None = None) -> list[SourceScan]:
    """Waits for the futures of ``submit_scan`` and returns their results in order.

    A source whose task kept killing its workers (the scheduler gives up after
    ``distributed.scheduler.allowed-failures`` tries) is reported as a failure of
    that source. Any other error, one raised by ``fn`` included, is raised here as
    soon as its task ends, without waiting for the others. ``progress(done,
    total)`` is called as tasks end (first with 0).
    """
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    def killed(future: Any) -> bool:
        return future.status == "error" and isinstance(future.exception(), KilledWorker)

    if not futures:
        return []
    if progress:
        progress(0, len(futures))
    for done, future in enumerate(as_completed(futures), 1):
        if future.status == "error" and not killed(future):
            future.result()  # raises the task's exception with its traceback
        if progress:
            progress(done, len(futures))
    lost = [killed(f) for f in futures]
    # A result on a worker that has died since is computed again; gather waits.
    gathered = iter(futures[0].client.gather([f for f, k in zip(futures, lost) if not k]))
    results = []
    for future, source, k in zip(futures, sources, lost):
        if k:
            reason = f"its task killed every worker it ran on ({future.exception()})"
            results.append(SourceScan(source=os.fspath(source),
                                      failure=ScanFailure("worker", 0, reason)))
        else:
            results.append(next(gathered))
    return results


def _scan_in_threads(sources: list[str], fn: Callable[[Any], Any], size, every, limit,
                     progress: Callable[[int, int], None] | None) -> list[SourceScan]:
    """Every source in a thread of this process, as many at once as there are
    cores; fn is copied for each source (by pickling, as a task's is), so a
    stateful fn starts afresh on each, as on the cluster."""
    import concurrent.futures
    import pickle

    try:
        import cloudpickle as pickler
    except ImportError:
        pickler = pickle
    fn_pickled = pickler.dumps(fn)

    def one(source: str) -> SourceScan:
        return scan_source(source, pickle.loads(fn_pickled), size=size, every=every, limit=limit)

    total = len(sources)
    if progress:
        progress(0, total)
    workers = max(1, min(usable_cores(), total))
    with concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="talvix-scan") as pool:
        futures = [pool.submit(one, s) for s in sources]
        try:
            for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
                future.result()  # fn's exception, at once
                if progress:
                    progress(done, total)
        finally:
            for future in futures:
                future.cancel()
    return [f.result() for f in futures]


def scan(
    sources: Iterable[str | os.PathLike],
    fn: Callable[[Any], Any],
    *,
    size: tuple[int, int] | None = None,
    every: int = 1,
    client: Any = None,
    limit: int | None = None,
    progress: Any = None,
    in_process: bool | None = None,
) -> ScanResults:
    """Scans every source; one ``SourceScan`` per source, in order (a ScanResults,
    with .to_pandas()).

    ``client``: None starts an embedded LocalCluster on this machine for the scan
    (one worker process per core, at most one per source); a scheduler address
    ("tcp://10.0.0.5:8786") connects to that cluster; a ``distributed.Client`` is
    used as it is. Workers need the ``talvix`` package, and ``fn`` must be
    picklable (cloudpickle: lambdas and closures are fine). Paths are opened by
    the workers, in their working directory: on a cluster, give paths every
    worker can read.

    ``in_process``: True scans in threads of this process, without Dask; None
    (the default) does so for a scan of fewer than IN_PROCESS_BELOW sources with
    no client given, where starting the cluster costs more than it gains; False
    always uses a cluster. The results are the same; ``results.ran_in`` says
    which it was ("threads" or "cluster").

    ``progress``: True writes "talvix.scan: 3/40 sources" to stderr as sources
    finish (in place: fine in a notebook); a callable is called as
    ``progress(done, total)``.
    """
    sources = _source_list(sources)
    if not callable(fn):
        raise TypeError(f"fn must be callable, not {fn!r}")
    size = _check_size(size)
    every = _check_positive("every", every)
    limit = _check_positive("limit", limit, allow_none=True)
    report = _progress_of(progress)
    if in_process not in (None, True, False):
        raise TypeError(f"in_process must be None, True or False, not {in_process!r}")
    if in_process and client is not None:
        raise ValueError("in_process=True scans without Dask: give no client")
    if in_process is None:
        in_process = client is None and len(sources) < IN_PROCESS_BELOW
    if not sources:
        return ScanResults([], "threads" if in_process else "cluster")
    if in_process:
        logging.getLogger("talvix").info(
            "talvix.scan: %d sources in threads of this process (fewer than %d: no cluster)",
            len(sources), IN_PROCESS_BELOW)
        return ScanResults(_scan_in_threads(sources, fn, size, every, limit, report), "threads")
    workers = default_workers(len(sources))
    with _client_for(client, workers) as c:
        futures = submit_scan(c, sources, fn, size=size, every=every, limit=limit)
        try:
            return ScanResults(collect_scan(futures, sources, report), "cluster")
        finally:
            c.cancel(futures)
