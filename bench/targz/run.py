#!/usr/bin/env python3
"""Extraction benchmark: ExtractTarGz (the targz_extract CLI) against GNU tar,
bsdtar and igzip | tar, on the same archive into the same file system.

Rounds are interleaved (every tool once per round, in rotating order) so that
load from elsewhere on a shared machine hits all tools alike; the output
directory is removed and the file system synced before every run. Reports
the median and best wall time, CPU time (user+sys) and the throughput ratio
against GNU tar.

  bench/targz/run.py --bin BUILD/bench/targz/targz_extract \
      [--archive /var/tmp/targz-bench/rootfs.tar.gz] [--out DIR] [--rounds 5]

Needs libarchive-tools (bsdtar) and isal (igzip).
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import time


def run_once(cmd, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    os.sync()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(cmd, shell=True, check=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--archive", default="/var/tmp/targz-bench/rootfs.tar.gz")
    ap.add_argument("--out", default="/var/tmp/targz-bench/out")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", default="", help="comma-separated tool names to run")
    args = ap.parse_args()

    a, o, b = os.path.realpath(args.archive), args.out, os.path.realpath(args.bin)
    tools = [
        ("GNU tar -xzf", f"tar -xzf '{a}' -C '{o}'"),
        ("bsdtar -xzf", f"bsdtar -xzf '{a}' -C '{o}'"),
        ("igzip -dc | tar -x", f"igzip -dc '{a}' | tar -x -C '{o}'"),
        ("ExtractTarGz", f"'{b}' '{a}' '{o}/img'"),
    ]
    if args.only:
        keep = args.only.split(",")
        tools = [t for t in tools if t[0] in keep]

    with open(a, "rb") as f:  # the archive sits in the page cache, as a fresh upload would
        while f.read(1 << 24):
            pass
    size = os.path.getsize(a)
    print(f"archive {a}: {size / 1e6:.0f} MB; load average {os.getloadavg()[0]:.2f}")

    walls = {n: [] for n, _ in tools}
    cpus = {n: [] for n, _ in tools}
    for r in range(args.rounds + 1):  # round 0 warms up and is not counted
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for name, cmd in order:
            wall, cpu = run_once(cmd, o)
            if r > 0:
                walls[name].append(wall)
                cpus[name].append(cpu)
    shutil.rmtree(o, ignore_errors=True)

    base = statistics.median(walls[tools[0][0]])
    print(f"load average at the end {os.getloadavg()[0]:.2f}")
    print("| tool | median wall s | best wall s | CPU s (user+sys) | MB/s (packed) | throughput vs GNU tar |")
    print("|---|---|---|---|---|---|")
    for name, _ in tools:
        med = statistics.median(walls[name])
        print(f"| {name} | {med:.2f} | {min(walls[name]):.2f} | {statistics.median(cpus[name]):.2f} | "
              f"{size / 1e6 / med:.0f} | {base / med:.2f}x |")


if __name__ == "__main__":
    main()
