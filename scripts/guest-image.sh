#!/usr/bin/env bash
# Builds, once, a small bootable Debian 12 guest with cloud-init for the
# end-to-end suite, and prints the path of its qcow2 image on standard output.
#
# Usage: scripts/guest-image.sh
#   AGENT_GUEST_CACHE  cache directory (default /var/cache/agent-guest)
#
# The image is cached under $AGENT_GUEST_CACHE/<hash>/, keyed by a hash of this
# script and of scripts/guest/, so later runs reuse it and a changed recipe
# builds a new one (older ones are then removed). Next to guest.qcow2 the
# directory holds "root-offset", the byte offset of the root file system.
#
# What is in the guest: debootstrap of bookworm from the host's Debian mirror
# with the cloud kernel, cloud-init (NoCloud finds the seed by its label),
# openssh-server, ifupdown and resolvconf (cloud-init's renderer on Debian),
# dbus and so systemd-logind (the power button), and
# the report unit of scripts/guest/, which writes what each boot saw to
# /var/log/agent-report and powers the guest off on its second boot. Stock
# kernel arguments, as cloud images have: the NIC gets a predictable name
# unless the network configuration renames it.
#
# Nothing is mounted but /proc, /dev and /sys in the root file system while
# packages are configured in it; the disk (a FAT partition with SYSLINUX, the
# kernel and the initrd, then an ext4 root made by mke2fs -d) is written as a
# plain file. The packages come from `scripts/install-deps.sh --e2e`.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${AGENT_GUEST_CACHE:-/var/cache/agent-guest}

log() { echo "guest-image: $*" >&2; }

[[ $(id -u) -eq 0 ]] || { log "must run as root"; exit 1; }
for tool in debootstrap sfdisk mkfs.fat syslinux mcopy mke2fs qemu-img chroot; do
  command -v "$tool" >/dev/null || { log "missing $tool (run scripts/install-deps.sh --e2e)"; exit 1; }
done

hash=$(cat "$0" "$here"/guest/* | sha256sum | cut -c1-16)
out="$cache/$hash"
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

if [[ -f "$out/guest.qcow2" && -f "$out/root-offset" ]]; then
  echo "$out/guest.qcow2"
  exit 0
fi

# The first Debian mirror the host's own apt sources name.
mirror() {
  local f=/etc/apt/sources.list.d/debian.sources
  if [[ -f $f ]]; then
    awk '$1 == "URIs:" { print $2; exit }' "$f"
  else
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }' /etc/apt/sources.list
  fi
}
mirror=$(mirror)
[[ -n $mirror ]] || { log "no Debian mirror found in the host's apt sources"; exit 1; }

work="$cache/build-$hash-$$"
R="$work/rootfs"
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  # Never remove through a mount that is still there (the host's /dev).
  for m in "${mounted[@]}"; do
    if mountpoint -q "$m"; then log "still mounted: $m; leaving $work"; return; fi
  done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
mkdir -p "$work"
start=$SECONDS

# python3-cffi-backend provides a virtual package that python3-cryptography
# (cloud-init) needs and that debootstrap does not resolve by itself;
# resolvconf carries cloud-init's DNS servers into resolv.conf; dbus lets
# systemd-logind run, which turns the ACPI power button (shutdown and reboot
# requests from the host) into a power-off, as on cloud images.
log "debootstrap bookworm from $mirror into $R"
if ! debootstrap --include=linux-image-cloud-amd64,cloud-init,openssh-server,ifupdown,isc-dhcp-client,iproute2,initramfs-tools,systemd-sysv,udev,netbase,sudo,cloud-guest-utils,python3-cffi-backend,resolvconf,locales,dbus \
  bookworm "$R" "$mirror" >"$work/debootstrap.log" 2>&1; then
  # Packages left unconfigured are finished in the chroot below; a run that
  # did not even unpack the base system is a failure.
  tail -n 20 "$work/debootstrap.log" >&2
  [[ -x "$R/usr/bin/apt-get" ]] || { log "debootstrap failed"; exit 1; }
  log "debootstrap left packages unconfigured; finishing them in the chroot"
fi
log "debootstrap done after $((SECONDS - start)) s"

# Finish what debootstrap left unconfigured, with services kept from starting.
printf '#!/bin/sh\nexit 101\n' >"$R/usr/sbin/policy-rc.d"
chmod 755 "$R/usr/sbin/policy-rc.d"
mount -t proc proc "$R/proc"
mounted+=("$R/proc")
mount --bind /dev "$R/dev"
mounted+=("$R/dev")
mount -t sysfs sys "$R/sys"
mounted+=("$R/sys")
chroot "$R" sh -c 'export DEBIAN_FRONTEND=noninteractive
  dpkg --configure -a; apt-get update -qq &&
  apt-get install -y -qq python3-cffi-backend resolvconf &&
  apt-get -f install -y -qq && dpkg --configure -a' >"$work/chroot.log" 2>&1 || {
  tail -n 30 "$work/chroot.log" >&2
  exit 1
}
# cloud-init's locale module fails unless the locale exists.
sed -i 's/^# *en_US.UTF-8 UTF-8/en_US.UTF-8 UTF-8/' "$R/etc/locale.gen"
chroot "$R" locale-gen >>"$work/chroot.log" 2>&1
for m in "${mounted[@]}"; do umount "$m"; done
mounted=()
rm -f "$R/usr/sbin/policy-rc.d"
chroot "$R" dpkg-query -W -f='${Status} ${Package}\n' cloud-init openssh-server resolvconf dbus |
  grep -v '^install ok installed' >&2 && { log "packages left unconfigured"; exit 1; }
log "packages configured after $((SECONDS - start)) s"

# The report unit.
install -m 0755 "$here/guest/agent-report" "$R/usr/local/sbin/agent-report"
install -m 0644 "$here/guest/agent-report.service" "$R/etc/systemd/system/agent-report.service"
mkdir -p "$R/etc/systemd/system/cloud-init.target.wants"
ln -sf /etc/systemd/system/agent-report.service "$R/etc/systemd/system/cloud-init.target.wants/agent-report.service"

# Final touches: a fresh machine id on first boot, no cloud-init state, no
# package lists.
uuid=$(cat /proc/sys/kernel/random/uuid)
printf 'UUID=%s / ext4 errors=remount-ro 0 1\n' "$uuid" >"$R/etc/fstab"
echo debian >"$R/etc/hostname"
: >"$R/etc/machine-id"
mkdir -p "$R/var/log/journal"
rm -rf "$R"/var/lib/cloud/* "$R"/var/lib/apt/lists/* "$R/debootstrap"

# Disk: MBR, FAT16 boot partition (SYSLINUX, kernel, initrd) at sector 2048,
# ext4 root from sector 264192 to the end of 4 GiB.
disk="$work/disk.raw"
root_start=264192
truncate -s 4G "$disk"
sfdisk -q "$disk" <<EOF
label: dos
start=2048, size=262144, type=e, bootable
start=$root_start, type=83
EOF
mkfs.fat -F 16 -n BOOT --offset 2048 "$disk" 131072 >/dev/null
syslinux --install --offset $((2048 * 512)) "$disk"
dd if=/usr/lib/syslinux/mbr/mbr.bin of="$disk" bs=440 count=1 conv=notrunc status=none
kver=$(ls "$R/boot" | sed -n 's/^vmlinuz-//p' | sort -V | tail -n 1)
export MTOOLS_SKIP_CHECK=1
mcopy -i "$disk@@1M" "$R/boot/vmlinuz-$kver" ::vmlinuz
mcopy -i "$disk@@1M" "$R/boot/initrd.img-$kver" ::initrd.img
cat >"$work/syslinux.cfg" <<EOF
DEFAULT linux
PROMPT 0
TIMEOUT 0
LABEL linux
  LINUX /vmlinuz
  INITRD /initrd.img
  APPEND root=UUID=$uuid ro console=tty0 console=ttyS0,115200 consoleblank=0
EOF
mcopy -o -i "$disk@@1M" "$work/syslinux.cfg" ::syslinux.cfg
mke2fs -q -F -t ext4 -L rootfs -U "$uuid" -d "$R" -E offset=$((root_start * 512)) "$disk" \
  $(((8388608 - root_start) / 2))k
mkdir -p "$work/out"
qemu-img convert -f raw -O qcow2 "$disk" "$work/out/guest.qcow2"
echo $((root_start * 512)) >"$work/out/root-offset"
chmod 0644 "$work/out/guest.qcow2" "$work/out/root-offset"

rm -rf "$out"
mv "$work/out" "$out"
for old in "$cache"/*/; do
  old=${old%/}
  [[ $old == "$out" || $old == "$cache"/build-* ]] || rm -rf --one-file-system "$old"
done
log "built $out/guest.qcow2 in $((SECONDS - start)) s"
echo "$out/guest.qcow2"
