#!/usr/bin/env python3
"""Builds of talvix-bench side by side: the same contenders on the same clips,
alternated round by round, so that each round's ratios pair runs of one moment.

    python3 bench/compare_builds.py --build before=OLD/talvix-bench \
        --build after=NEW/talvix-bench --clip 480p=clip480.mp4 --clip 1080p=clip1080.mp4

Each build runs its own children (talvix-bench --contender ...), so a commit is
measured against another without either knowing of the other. Per clip, output
size and contender: pictures/s and CPU per picture (the child's user + system
time) as medians, and each build against the first as the median of the
same-round ratios. The table is markdown, for docs/performance.md.
"""
import argparse
import resource
import statistics
import subprocess
import sys

SIZES = {"source": (0, 0), "640x360": (640, 360)}


def run_child(binary, contender, clip, width, height, expect):
    """One child; (pictures/s, its result values) or None when it failed."""
    args = [binary, "--contender", contender, "--clip", clip, "--width", str(width),
            "--height", str(height), "--threads", "0", "--expect", str(expect)]
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                          timeout=600)
    out = proc.stdout
    if proc.returncode != 0 or "result " not in out:
        return None
    line = out[out.rfind("result "):].split()[1:]
    values = {k: float(v) for k, v in (kv.split("=", 1) for kv in line if "=" in kv)}
    if values.get("seconds", 0) <= 0 or values.get("pictures", 0) <= 0:
        return None
    return values["pictures"] / values["seconds"], values


def child_cpu_ms(before_usage, after_usage, pictures):
    cpu = (after_usage.ru_utime - before_usage.ru_utime) + (after_usage.ru_stime - before_usage.ru_stime)
    return 1000.0 * cpu / pictures


def measure(binary, contender, clip, width, height, expect):
    """Pictures/s and CPU ms per picture of one child (None when it failed)."""
    u0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = run_child(binary, contender, clip, width, height, expect)
    u1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r is None:
        return None
    fps, values = r
    return fps, child_cpu_ms(u0, u1, values["pictures"])


def count_pictures(binary, clip):
    r = run_child(binary, "decode", clip, 0, 0, 0)
    if r is None:
        sys.exit(f"could not decode {clip}")
    return int(r[1]["pictures"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", action="append", required=True, metavar="LABEL=PATH",
                    help="a talvix-bench binary; the first is the one measured against")
    ap.add_argument("--clip", action="append", required=True, metavar="LABEL=PATH")
    ap.add_argument("--size", action="append", choices=sorted(SIZES), help="default: both")
    ap.add_argument("--contender", action="append",
                    help="default: talvix-free, talvix-sync-sleep")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--against", metavar="CONTENDER",
                    help="also each contender against this one (e.g. floor), same build and round")
    a = ap.parse_args()
    clips = [c.split("=", 1) for c in a.clip]
    builds = dict(b.split("=", 1) for b in a.build)
    names = list(builds)
    if len(names) < 2:
        sys.exit("give at least two builds")
    sizes = a.size or ["source", "640x360"]
    contenders = a.contender or ["talvix-free", "talvix-sync-sleep"]
    if a.against and a.against not in contenders:
        contenders.append(a.against)
    counts = {path: count_pictures(builds[names[0]], path) for _, path in clips}
    # samples[(label, size, contender, build)] = [(fps, cpu_ms) or None per round]
    samples = {}
    for rnd in range(a.rounds):
        for label, path in clips:
            for size in sizes:
                w, h = SIZES[size]
                for contender in contenders:
                    # The builds take turns going first, round by round.
                    order = names[rnd % len(names):] + names[:rnd % len(names)]
                    got = {b: measure(builds[b], contender, path, w, h, counts[path]) for b in order}
                    for b, r in got.items():
                        samples.setdefault((label, size, contender, b), []).append(r)
                    print(f"[{rnd + 1}/{a.rounds}] {label} {size} {contender}: " +
                          ", ".join(f"{b} {r[0]:.0f}/s" if r else f"{b} FAILED" for b, r in got.items()),
                          file=sys.stderr, flush=True)

    def paired(key_base, key, i):
        ratios = [y[i] / x[i] for x, y in zip(samples[key_base], samples[key])
                  if x is not None and y is not None and x[i] > 0]
        return statistics.median(ratios) if ratios else float("nan")

    def med(key, i):
        v = [r[i] for r in samples[key] if r is not None]
        return statistics.median(v) if v else float("nan")

    base = names[0]
    head = ["clip", "output", "contender"]
    head += [f"{b} pictures/s" for b in names] + [f"{b} / {base}" for b in names[1:]]
    head += [f"{b} CPU ms/picture" for b in names] + [f"{b} / {base} CPU" for b in names[1:]]
    print("| " + " | ".join(head) + " |")
    print("|---|---|---|" + "---:|" * (len(head) - 3))
    for label, _ in clips:
        for size in sizes:
            for contender in contenders:
                k = {b: (label, size, contender, b) for b in names}
                cells = [label, size, contender]
                cells += [f"{med(k[b], 0):.0f}" for b in names]
                cells += [f"{paired(k[base], k[b], 0):.3f}" for b in names[1:]]
                cells += [f"{med(k[b], 1):.3f}" for b in names]
                cells += [f"{paired(k[base], k[b], 1):.3f}" for b in names[1:]]
                print("| " + " | ".join(cells) + " |")
    if a.against:
        # Against the reference contender of the same build and round (with each
        # build's own run of it: the reference may differ between builds).
        head = ["clip", "output", "contender"]
        head += [f"{b}: / {a.against} pictures/s" for b in names]
        head += [f"{b}: / {a.against} CPU" for b in names]
        print("\n| " + " | ".join(head) + " |")
        print("|---|---|---|" + "---:|" * (len(head) - 3))
        for label, _ in clips:
            for size in sizes:
                for contender in contenders:
                    if contender == a.against:
                        continue
                    cells = [label, size, contender]
                    for i in (0, 1):
                        cells += [f"{paired((label, size, a.against, b), (label, size, contender, b), i):.3f}"
                                  for b in names]
                    print("| " + " | ".join(cells) + " |")
    print(f"\n{a.rounds} rounds, medians; ratios are medians of the same-round ratios.")


if __name__ == "__main__":
    main()
