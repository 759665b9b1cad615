#!/usr/bin/env python3
"""Upload throughput against archive size: GNU tar -xzf, bsdtar -xzf,
igzip -dc | tar -x, ExtractTarGz alone (the targz_extract CLI) and the whole
POST /upload_os (curl -F on loopback, until the answer), on archives of
several sizes cut from the rootfs benchmark archive; draws one PNG with
gnuplot (Debian package gnuplot-nox).

  bench/targz/plot.py --build BUILD [--archive /var/tmp/targz-bench/rootfs.tar.gz]
                      [--work /var/tmp/targz-bench/plot] [--rounds 3]
                      [--fractions 0.08,0.25,0.45,0.7,1] [--png docs/upload-throughput.png]
  bench/targz/plot.py --replot [--work ...] [--png ...]   # redraw from WORK/results.tsv

BUILD is a build directory configured with -DAGENT_BUILD_BENCH=ON. The
smaller archives keep the make-up of the full one: every k-th file of the
root file system (all directories kept) plus the same fraction of the qcow2
disk image (a prefix of the file), packed with `tar -czf` like the original.
They are built once and kept in WORK (not committed) with the unpacked source
tree; delete WORK to start afresh.

Throughput is in MB/s of the packed archive (10^6 bytes of .tar.gz per
second of wall time), the median over the rounds. Rounds are interleaved
(every size and tool once per round, tool order rotated) so that load from
elsewhere on a shared machine hits all alike; the destination is removed and
the file system synced before every run, and the archives sit in the page
cache.

Needs libarchive-tools (bsdtar), isal (igzip), curl and gnuplot-nox.
"""
import argparse
import os
import shutil
import signal
import socket
import stat
import statistics
import subprocess
import time

TOOLS = ["GNU tar -xzf", "bsdtar -xzf", "igzip -dc | tar -x", "ExtractTarGz", "POST /upload_os (curl -F)"]
DISK = "var/lib/images/disk.qcow2"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_through(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def source_tree(archive, work):
    """Unpacks the full archive once into WORK/src; returns its path."""
    src = os.path.join(work, "src")
    done = os.path.join(work, "src.done")
    if not os.path.exists(done):
        shutil.rmtree(src, ignore_errors=True)
        os.makedirs(src)
        subprocess.run(["tar", "-xzf", archive, "-C", src], check=True)
        open(done, "w").close()
    return src


def tree_entries(src):
    """Directories and other entries (files, links, devices) of the tree as
    (relative name, lstat) in a stable order, parents first, the disk image
    left out."""
    dirs, others = [], []
    for root, dnames, fnames in os.walk(src):
        dnames.sort()
        rel = os.path.relpath(root, src)
        for name in sorted(dnames + fnames):
            name = os.path.normpath(os.path.join(rel, name))
            st = os.lstat(os.path.join(src, name))
            if stat.S_ISDIR(st.st_mode):
                dirs.append((name, st))
            elif name != DISK:
                others.append((name, st))
    return dirs, others


def content_bytes(entries):
    return sum(st.st_size for _, st in entries if stat.S_ISREG(st.st_mode))


def build_archive(src, work, frac, dirs, others):
    """Every k-th entry plus a prefix of the disk image; returns (path, unpacked bytes, entries)."""
    picked = [(n, st) for i, (n, st) in enumerate(others) if int((i + 1) * frac) > int(i * frac)]
    disk_size = os.path.getsize(os.path.join(src, DISK))
    prefix = int(disk_size * frac) // 4096 * 4096
    unpacked = prefix + content_bytes(picked)
    entries = len(dirs) + len(picked) + 1
    path = os.path.join(work, f"part-{frac:g}.tar.gz")
    if not os.path.exists(path):
        stage = os.path.join(work, "stage")
        shutil.rmtree(stage, ignore_errors=True)
        os.makedirs(os.path.join(stage, os.path.dirname(DISK)))
        with open(os.path.join(src, DISK), "rb") as fin, open(os.path.join(stage, DISK), "wb") as fout:
            left = prefix
            while left:
                chunk = fin.read(min(left, 1 << 24))
                fout.write(chunk)
                left -= len(chunk)
        listing = os.path.join(work, "list")
        with open(listing, "wb") as f:
            for n, _ in dirs + picked:
                f.write(n.encode() + b"\0")
        print(f"packing {path} ({entries} entries, {unpacked / 1e6:.0f} MB) ...", flush=True)
        subprocess.run(["tar", "-czf", path + ".tmp", "--no-recursion", "-C", src, "--null", "-T", listing,
                        "-C", stage, DISK], check=True)
        os.rename(path + ".tmp", path)
        shutil.rmtree(stage)
        os.remove(listing)
    return path, unpacked, entries


def full_archive_stats(src, dirs, others):
    return os.path.getsize(os.path.join(src, DISK)) + content_bytes(others), len(dirs) + len(others) + 1


def draw(tsv, png, note):
    script = f"""
set terminal pngcairo size 1100,680 font "DejaVu Sans,12" enhanced
set output "{png}"
set title "Upload throughput against archive size\\n{{/*0.8 {note}}}"
set xlabel "archive size, MB packed (.tar.gz, 10^6 bytes)"
set ylabel "throughput, MB/s of packed archive (median)"
set datafile separator "\\t"
set key below horizontal maxrows 2 width 2 noenhanced
set grid
set xrange [0:*]
set yrange [0:*]
set xtics nomirror
set ytics nomirror
set style line 1 lc rgb "#555555" lw 2 pt 1 ps 1.4
set style line 2 lc rgb "#1b9e77" lw 2 pt 2 ps 1.4
set style line 3 lc rgb "#1f78b4" lw 2 pt 6 ps 1.4
set style line 4 lc rgb "#e66101" lw 3 pt 7 ps 1.4
set style line 5 lc rgb "#b2182b" lw 3 pt 5 ps 1.4 dt 2
plot for [c=4:8] "{tsv}" using 1:c with linespoints ls (c-3) title columnheader(c)
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


def main():
    here = os.path.dirname(os.path.realpath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="")
    ap.add_argument("--archive", default="/var/tmp/targz-bench/rootfs.tar.gz")
    ap.add_argument("--work", default="/var/tmp/targz-bench/plot")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--fractions", default="0.08,0.25,0.45,0.7,1")
    ap.add_argument("--png", default=os.path.join(here, "..", "..", "docs", "upload-throughput.png"))
    ap.add_argument("--replot", action="store_true", help="only redraw from WORK/results.tsv")
    args = ap.parse_args()
    work = os.path.realpath(args.work)
    tsv = os.path.join(work, "results.tsv")
    png = os.path.realpath(args.png)
    if args.replot:
        with open(os.path.join(work, "note.txt")) as f:
            draw(tsv, png, f.read().strip())
        return
    if not args.build:
        ap.error("--build is required")

    extract = os.path.realpath(os.path.join(args.build, "bench/targz/targz_extract"))
    server_bin = os.path.realpath(os.path.join(args.build, "bench/targz/targz_upload_server"))
    archive = os.path.realpath(args.archive)
    os.makedirs(work, exist_ok=True)
    t0 = time.monotonic()

    src = source_tree(archive, work)
    dirs, others = tree_entries(src)
    sizes = []  # (archive path, packed bytes, unpacked bytes, entries)
    for frac in sorted(float(x) for x in args.fractions.split(",")):
        if frac >= 1:
            unpacked, entries = full_archive_stats(src, dirs, others)
            sizes.append((archive, os.path.getsize(archive), unpacked, entries))
        else:
            path, unpacked, entries = build_archive(src, work, frac, dirs, others)
            sizes.append((path, os.path.getsize(path), unpacked, entries))
    print(f"archives ready after {time.monotonic() - t0:.0f} s", flush=True)
    for path, *_ in sizes:
        read_through(path)

    out = os.path.join(work, "out")
    srv = os.path.join(work, "srv")
    shutil.rmtree(srv, ignore_errors=True)
    os.makedirs(srv + "/tmp")
    port = free_port()
    env = dict(os.environ, TMPDIR=srv + "/tmp")  # spilled form parts on the same file system
    server = subprocess.Popen([server_bin, str(port), srv], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/upload_os"
    for _ in range(50):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                break
        time.sleep(0.1)

    def command(tool, a):
        if tool == TOOLS[0]:
            return f"tar -xzf '{a}' -C '{out}'"
        if tool == TOOLS[1]:
            return f"bsdtar -xzf '{a}' -C '{out}'"
        if tool == TOOLS[2]:
            return f"igzip -dc '{a}' | tar -x -C '{out}'"
        if tool == TOOLS[3]:
            return f"'{extract}' '{a}' '{out}/img'"
        return f"curl -sS --noproxy '*' -F os_name=img -F 'archive=@{a}' {url}"

    loads = [os.getloadavg()[0]]
    times = {(i, t): [] for i in range(len(sizes)) for t in TOOLS}
    try:
        for r in range(args.rounds + 1):  # round 0 warms up on the smallest archive and is not counted
            for i, (path, *_) in enumerate(sizes if r else sizes[:1]):
                k = (r + i) % len(TOOLS)
                for tool in TOOLS[k:] + TOOLS[:k]:
                    shutil.rmtree(out, ignore_errors=True)
                    shutil.rmtree(srv + "/store", ignore_errors=True)
                    os.makedirs(out)
                    os.sync()
                    start = time.monotonic()
                    res = subprocess.run(command(tool, path), shell=True, check=True, capture_output=True)
                    wall = time.monotonic() - start
                    if tool == TOOLS[4]:
                        assert "ОС загружена".encode() in res.stdout, res.stdout
                    if r:
                        times[(i, tool)].append(wall)
                loads.append(os.getloadavg()[0])
            print(f"round {r} done after {time.monotonic() - t0:.0f} s, load average {loads[-1]:.2f}", flush=True)
    finally:
        server.send_signal(signal.SIGKILL)
        server.wait()
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(srv, ignore_errors=True)

    note = (f"{args.rounds} interleaved rounds on a shared 2-vCPU VM, 1-min load average "
            f"{min(loads):.1f}-{max(loads):.1f} (other builds running): compare the relative positions")
    with open(os.path.join(work, "note.txt"), "w") as f:
        f.write(note + "\n")
    with open(tsv, "w") as f:
        f.write("\t".join(["packed MB", "unpacked MB", "entries"] + TOOLS) + "\n")
        for i, (_, packed, unpacked, entries) in enumerate(sizes):
            mbs = [packed / 1e6 / statistics.median(times[(i, t)]) for t in TOOLS]
            f.write("\t".join([f"{packed / 1e6:.1f}", f"{unpacked / 1e6:.0f}", str(entries)] +
                              [f"{x:.1f}" for x in mbs]) + "\n")
    with open(os.path.join(work, "times.tsv"), "w") as f:  # every counted wall time, for a closer look
        for (i, t), ts in times.items():
            f.write(f"{sizes[i][1] / 1e6:.1f}\t{t}\t" + "\t".join(f"{x:.3f}" for x in ts) + "\n")
    draw(tsv, png, note)

    print(f"total {time.monotonic() - t0:.0f} s; {note}")
    print("MB/s of packed archive, median of wall times:")
    print("| packed MB | unpacked MB | entries | " + " | ".join(t.replace("|", "\\|") for t in TOOLS) + " |")
    print("|" + "---:|" * (3 + len(TOOLS)))
    for i, (_, packed, unpacked, entries) in enumerate(sizes):
        cells = [f"{packed / 1e6 / statistics.median(times[(i, t)]):.0f}" for t in TOOLS]
        print(f"| {packed / 1e6:.0f} | {unpacked / 1e6:.0f} | {entries} | " + " | ".join(cells) + " |")
    print(f"wrote {png}")


if __name__ == "__main__":
    main()
