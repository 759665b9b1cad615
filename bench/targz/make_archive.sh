#!/bin/sh
# Builds the rootfs-like benchmark archive (not committed): a debootstrap
# --variant=minbase Debian bookworm root file system plus a partly filled
# qcow2 disk holding an ext4 file system, packed with `tar -czf`.
#
#   bench/targz/make_archive.sh [WORKDIR]     (default /var/tmp/targz-bench)
#
# Leaves WORKDIR/rootfs.tar.gz (about 1 GB unpacked, about 330 MB packed).
# Needs root, debootstrap, e2fsprogs and qemu-utils; uses the mirror that
# apt is configured with.
set -eu

work=${1:-/var/tmp/targz-bench}
mirror=${MIRROR:-$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)}
mirror=${mirror:-http://deb.debian.org/debian}
mkdir -p "$work"
cd "$work"

if [ ! -x rootfs/bin/sh ]; then
  rm -rf rootfs
  debootstrap --variant=minbase bookworm rootfs "$mirror"
fi

rm -rf tree disk.raw
mkdir -p tree
cp -a rootfs/. tree/

# The disk: an ext4 file system with copies of the root file system, some
# incompressible data and a half-empty data file (each 4 KiB page holds 256
# random bytes, the rest zeros), in a 4 GiB qcow2 that is partly allocated.
mkdir -p disk-content
rm -rf disk-content/*
cp -a rootfs disk-content/copy1
cp -a rootfs/usr disk-content/copy2
cp -a rootfs/usr disk-content/copy3
head -c $((15 * 1024 * 1024)) /dev/urandom > disk-content/random.bin
python3 -c '
import os, sys
page = 4096
out = sys.stdout.buffer
for _ in range(340 * 1024 * 1024 // page):
    out.write(os.urandom(256) + bytes(page - 256))
' > disk-content/pages.bin
truncate -s 4G disk.raw
mkfs.ext4 -q -F -d disk-content disk.raw
mkdir -p tree/var/lib/images
qemu-img convert -O qcow2 disk.raw tree/var/lib/images/disk.qcow2
rm -rf disk.raw disk-content

# Top-level names rather than "." (both unpack alike); the figures in
# docs/benchmarks.md were taken with this form.
tar -czf rootfs.tar.gz -C tree $(ls -A tree)
du -sb tree rootfs.tar.gz
find tree | wc -l
