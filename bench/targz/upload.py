#!/usr/bin/env python3
"""Upload benchmark: the whole POST /upload_os (curl -F on loopback, until the
answer) against ExtractTarGz alone on the same archive, interleaved rounds;
then the agent's peak RSS (VmHWM) during one large upload.

  bench/targz/upload.py --build BUILD [--archive A] [--work DIR] [--rounds 5]
                        [--big-archive B]   # e.g. a 2 GiB .tar.gz for the RSS figure

BUILD is a build directory configured with -DAGENT_BUILD_BENCH=ON.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def timed(cmd, env=None):
    start = time.monotonic()
    out = subprocess.run(cmd, check=True, capture_output=True, env=env).stdout
    return time.monotonic() - start, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--archive", default="/var/tmp/targz-bench/rootfs.tar.gz")
    ap.add_argument("--work", default="/var/tmp/targz-bench/upload")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--big-archive", default="")
    args = ap.parse_args()

    extract = os.path.join(args.build, "bench/targz/targz_extract")
    server_bin = os.path.join(args.build, "bench/targz/targz_upload_server")
    archive = os.path.realpath(args.archive)
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work + "/tmp")
    port = free_port()
    env = dict(os.environ, TMPDIR=work + "/tmp")  # spilled parts next to the archive copies
    server = subprocess.Popen([server_bin, str(port), work], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    url = f"http://127.0.0.1:{port}/upload_os"

    def upload(path):
        return ["curl", "-sS", "--noproxy", "*", "-F", "os_name=img", "-F", f"archive=@{path}", url]

    try:
        with open(archive, "rb") as f:
            while f.read(1 << 24):
                pass
        print(f"archive {archive}: {os.path.getsize(archive) / 1e6:.0f} MB; "
              f"load average {os.getloadavg()[0]:.2f}")
        times = {"ExtractTarGz": [], "POST /upload_os": []}
        for r in range(args.rounds + 1):
            order = ["ExtractTarGz", "POST /upload_os"] if r % 2 else ["POST /upload_os", "ExtractTarGz"]
            for name in order:
                shutil.rmtree(work + "/store", ignore_errors=True)
                shutil.rmtree(work + "/alone", ignore_errors=True)
                os.sync()
                if name == "ExtractTarGz":
                    t, _ = timed([extract, archive, work + "/alone/img"])
                else:
                    t, out = timed(upload(archive))
                    assert "ОС загружена".encode() in out, out
                if r > 0:
                    times[name].append(t)
        base = statistics.median(times["ExtractTarGz"])
        print(f"load average at the end {os.getloadavg()[0]:.2f}")
        print("| run | median s | best s | vs ExtractTarGz |")
        print("|---|---|---|---|")
        for name, ts in times.items():
            med = statistics.median(ts)
            print(f"| {name} | {med:.2f} | {min(ts):.2f} | {med / base:.2f}x |")
        print(f"agent VmHWM after the uploads: {vm_hwm_kib(server.pid) / 1024:.1f} MiB")

        if args.big_archive:
            # A fresh server, so that the peak belongs to the big upload alone.
            server.send_signal(signal.SIGKILL)
            server.wait()
            shutil.rmtree(work + "/store", ignore_errors=True)
            server = subprocess.Popen([server_bin, str(port), work], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            big = os.path.realpath(args.big_archive)
            t, out = timed(upload(big))
            print(f"upload of {os.path.getsize(big) / 2**30:.2f} GiB: {t:.1f} s, answer {out.decode()}; "
                  f"agent VmHWM {vm_hwm_kib(server.pid) / 1024:.1f} MiB")
    finally:
        server.send_signal(signal.SIGKILL)
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
