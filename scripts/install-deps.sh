#!/usr/bin/env bash
# Installs every Debian 12 package the agent needs to build, run and test.
# Usage: scripts/install-deps.sh [--test] [--e2e] [--demo]
#   --test adds what the test suites need; --e2e adds a local libvirt daemon and
#   QEMU for the end-to-end suite (scripts/libvirt-start.sh, tests/e2e); --demo
#   what scripts/run.sh needs to create a machine.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

build_pkgs=(
  build-essential cmake pkg-config
  libvirt-dev libmicrohttpd-dev libgnutls28-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libcurl4-openssl-dev libarchive-dev libisal-dev zlib1g-dev libpugixml-dev libcrypt-dev
  libsystemd-dev
  libsqlite3-dev
)
runtime_pkgs=(cloud-image-utils)
test_pkgs=(googletest libgtest-dev libgmock-dev libbenchmark-dev curl python3 tar gzip
           python3-yaml  # cloud-init's YAML reader, for the seed documents' tests
           util-linux    # unshare and findmnt: mount namespaces of the tests and scripts/unit-sandbox.sh
           openssl    # certificates made by the security tests
           systemd    # systemd-analyze for scripts/check-package.sh
           clang libclang-rt-14-dev   # libFuzzer targets (scripts/fuzz.sh)
           prometheus)                # promtool and a server for the metrics tests
e2e_pkgs=(libvirt-daemon-system qemu-system-x86 qemu-utils cloud-image-utils iproute2 bindfs
          # the test guest (scripts/guest-image.sh) and reading its disk
          debootstrap syslinux syslinux-common mtools dosfstools fdisk e2fsprogs genisoimage)
demo_pkgs=(libvirt-daemon-system qemu-system-x86 qemu-utils iproute2 python3 curl)  # scripts/run.sh

pkgs=("${build_pkgs[@]}" "${runtime_pkgs[@]}")
for arg in "$@"; do
  case "$arg" in
    --test) pkgs+=("${test_pkgs[@]}") ;;
    --e2e) pkgs+=("${e2e_pkgs[@]}") ;;
    --demo) pkgs+=("${demo_pkgs[@]}") ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  # Wait for another package run (unattended upgrades, a second build) rather
  # than fail at once on the dpkg lock.
  apt_opts=(-o DPkg::Lock::Timeout=600)
  apt-get "${apt_opts[@]}" update -qq
  apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
