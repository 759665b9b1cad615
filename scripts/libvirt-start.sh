#!/usr/bin/env bash
# Starts a local libvirt daemon (virtlogd, then libvirtd) and the bridge br0 for
# the end-to-end suite, as root on a machine without systemd (CI, containers).
#
# Usage: scripts/libvirt-start.sh
#   AGENT_E2E_STATE  state directory (default /run/agent-e2e); it records what
#                    this script started, so that scripts/libvirt-stop.sh ends
#                    exactly that and nothing else.
#
# Nothing is started when a daemon already answers on qemu:///system (for
# example one run by systemd): the suite then uses that daemon, and the stop
# script leaves it alone. Guests use plain QEMU emulation, so no /dev/kvm is
# needed. The packages come from `scripts/install-deps.sh --e2e`.
set -euo pipefail

STATE=${AGENT_E2E_STATE:-/run/agent-e2e}
URI=qemu:///system

log() { echo "libvirt-start: $*" >&2; }

if [[ $(id -u) -ne 0 ]]; then
  log "must run as root"
  exit 1
fi
for tool in virtlogd libvirtd virsh qemu-system-x86_64 qemu-img cloud-localds ip tc; do
  command -v "$tool" >/dev/null || { log "missing $tool (run scripts/install-deps.sh --e2e)"; exit 1; }
done

mkdir -p "$STATE"
chmod 0700 "$STATE"

answers() { timeout 30 virsh -c "$URI" version >/dev/null 2>&1; }

pid_alive() { [[ -f "$1" ]] && kill -0 "$(cat "$1")" 2>/dev/null; }

# --- bridge ------------------------------------------------------------------
if ! ip link show br0 >/dev/null 2>&1; then
  ip link add br0 type bridge
  touch "$STATE/created-br0"
  log "created bridge br0"
fi
ip link set br0 up

# --- traffic control ---------------------------------------------------------
# libvirt turns a domain's <bandwidth> into tc commands on the guest's tap
# device: an htb tree with an sfq leaf and an fw filter for inbound traffic, an
# ingress qdisc with a u32 filter and a police action for outbound traffic.
# Some kernels (minimal cloud and CI kernels) are built without sfq, fw or
# police; libvirt then fails to start any domain with a <bandwidth> element.
# Probe the three on a throw-away tap device; only where one is missing, put a
# small tc wrapper first on libvirtd's PATH that replaces the missing piece by
# a harmless equivalent (sfq -> pfifo; the fw filter and the police action are
# skipped: htb's "default 1" already sends all traffic to the limited class).
# The limits are then not enforced on such a host, but the domains start and
# libvirt keeps the <bandwidth> element in their definition.
probe_tc() {
  local dev=e2etcprobe$$ ok=1
  ip tuntap add dev "$dev" mode tap || return 2
  ip link set "$dev" up
  tc qdisc add dev "$dev" root handle 1: htb default 1 2>/dev/null &&
    tc class add dev "$dev" parent 1: classid 1:1 htb rate 1000kbps 2>/dev/null || ok=0
  tc qdisc add dev "$dev" parent 1:1 handle 2: sfq perturb 10 2>/dev/null || { log "kernel lacks the sfq qdisc"; ok=0; }
  tc filter add dev "$dev" parent 1:0 protocol all prio 1 handle 1 fw flowid 1 2>/dev/null || { log "kernel lacks the fw classifier"; ok=0; }
  tc qdisc add dev "$dev" ingress 2>/dev/null || ok=0
  tc filter add dev "$dev" parent ffff: protocol all u32 match u32 0 0 \
    police rate 1000kbps burst 3000kb mtu 64kb drop flowid :1 2>/dev/null || { log "kernel lacks the police action"; ok=0; }
  ip link del "$dev"
  [[ $ok -eq 1 ]]
}

daemon_path=$PATH
if probe_tc; then
  rm -rf "$STATE/tc-wrapper"
else
  real_tc=$(command -v tc)
  mkdir -p "$STATE/tc-wrapper"
  cat >"$STATE/tc-wrapper/tc" <<EOF
#!/usr/bin/env bash
# Written by scripts/libvirt-start.sh: this kernel lacks sfq, fw or police, which
# libvirt uses for <bandwidth>. Replace them by harmless equivalents so that
# test domains with bandwidth limits still start; everything else goes to tc.
args=("\$@")
joined=" \$* "
if [[ "\$joined" == *" sfq "* ]]; then
  # sfq leaf under the htb class -> plain pfifo leaf
  out=()
  skip=0
  for a in "\${args[@]}"; do
    if [[ \$skip -gt 0 ]]; then skip=\$((skip-1)); continue; fi
    case "\$a" in
      sfq) out+=(pfifo) ;;
      perturb) skip=1 ;;
      *) out+=("\$a") ;;
    esac
  done
  exec $real_tc "\${out[@]}"
fi
if [[ "\$joined" == *" filter "* && ( "\$joined" == *" fw "* || "\$joined" == *" police "* ) ]]; then
  exit 0
fi
exec $real_tc "\$@"
EOF
  chmod 0755 "$STATE/tc-wrapper/tc"
  daemon_path="$STATE/tc-wrapper:$PATH"
  log "using the tc wrapper in $STATE/tc-wrapper"
fi

# --- /dev/kvm ----------------------------------------------------------------
# Without udev, /dev/kvm can be root-only (0600). The QEMU probe of libvirtd
# then finds KVM usable, while its later check as the QEMU user finds it not
# usable: libvirt drops its capability cache on every lookup and probes QEMU
# again, 5-15 s per call (virsh version, every domain start). Give /dev/kvm the
# group and mode that the udev rule gives it on a normal host; the stop script
# puts the original ones back. Test domains are of type 'qemu' and never use it.
if [[ -c /dev/kvm ]] && getent group kvm >/dev/null && [[ ! -f "$STATE/kvm-mode" ]]; then
  if [[ "$(stat -c %G /dev/kvm)" != kvm || $((0$(stat -c %a /dev/kvm) & 060)) -ne 060 ]]; then
    stat -c '%a %U %G' /dev/kvm >"$STATE/kvm-mode"
    chgrp kvm /dev/kvm
    chmod g+rw /dev/kvm
    log "gave /dev/kvm to group kvm (was $(cat "$STATE/kvm-mode"))"
  fi
fi

# --- daemons -----------------------------------------------------------------
if answers; then
  log "a libvirt daemon already answers on $URI; using it"
  exit 0
fi

if ! pid_alive "$STATE/virtlogd.pid" && [[ ! -S /run/libvirt/virtlogd-sock ]]; then
  virtlogd >>"$STATE/virtlogd.out" 2>&1 &
  echo $! >"$STATE/virtlogd.pid"
  for _ in $(seq 1 50); do
    [[ -S /run/libvirt/virtlogd-sock ]] && break
    sleep 0.1
  done
fi

if ! pid_alive "$STATE/libvirtd.pid"; then
  PATH="$daemon_path" libvirtd >>"$STATE/libvirtd.out" 2>&1 &
  echo $! >"$STATE/libvirtd.pid"
fi

# The first start on a new machine probes QEMU's capabilities, about 5-10 s.
deadline=$((SECONDS + 90))
while ((SECONDS < deadline)); do
  if answers; then
    log "libvirtd $(cat "$STATE/libvirtd.pid") answers on $URI"
    exit 0
  fi
  if ! pid_alive "$STATE/libvirtd.pid"; then
    log "libvirtd exited; its output:"
    tail -n 20 "$STATE/libvirtd.out" >&2 || true
    exit 1
  fi
  sleep 0.5
done
log "libvirtd did not answer on $URI within 90 s"
exit 1
