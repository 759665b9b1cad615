#!/usr/bin/env bash
# Starts a local libvirt daemon (virtlogd, then libvirtd) and the bridge br0 for
# the end-to-end suite, as root on a machine without systemd (CI, containers).
#
# Usage: scripts/libvirt-start.sh
#   AGENT_E2E_STATE  state directory (default /run/agent-e2e); it records what
#                    this script started, so that scripts/libvirt-stop.sh ends
#                    exactly that and nothing else.
#
#   AGENT_E2E_PEER   0 to skip the migration peer below (default 1)
#
# Nothing is started when a daemon already answers on qemu:///system (for
# example one run by systemd): the suite then uses that daemon, and the stop
# script leaves it alone. Guests use plain QEMU emulation, so no /dev/kvm is
# needed. The packages come from `scripts/install-deps.sh --e2e`.
#
# A second libvirtd, the migration peer, runs in a network and mount namespace
# of its own and answers on qemu+tcp://10.199.37.2/system over a veth pair. The
# two daemons share /run/agent-e2e-shared, a bindfs mount whose file system
# type libvirt counts as shared (fuse.glusterfs), so that a domain whose disk
# lives there can migrate live from one to the other. The peer's URI is written
# to $AGENT_E2E_STATE/peer-uri; without it the suite skips the live migration.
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
else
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
fi

# The first start on a new machine probes QEMU's capabilities, about 5-10 s.
wait_for() { # wait_for URI PIDFILE OUTFILE
  local deadline=$((SECONDS + 90))
  while ((SECONDS < deadline)); do
    if timeout 30 virsh -c "$1" version >/dev/null 2>&1; then
      log "libvirtd $(cat "$2" 2>/dev/null || echo "(not started here)") answers on $1"
      return 0
    fi
    if ! pid_alive "$2"; then
      log "libvirtd for $1 exited; its output:"
      tail -n 20 "$3" >&2 || true
      return 1
    fi
    sleep 0.5
  done
  log "libvirtd did not answer on $1 within 90 s"
  return 1
}
wait_for "$URI" "$STATE/libvirtd.pid" "$STATE/libvirtd.out"

# --- migration peer ----------------------------------------------------------
PEER_NS=agente2e-peer
PEER_ADDR=10.199.37.2
PEER_URI=qemu+tcp://$PEER_ADDR/system
SHARED=/run/agent-e2e-shared

start_peer() {
  command -v bindfs >/dev/null || { log "bindfs missing"; return 1; }

  # Shared storage first: the peer's mount namespace is a copy of this one
  # taken when it starts, so the mount has to exist by then.
  if ! mountpoint -q "$SHARED"; then
    mkdir -p "$STATE/shared-backing" "$SHARED"
    chmod 0711 "$STATE/shared-backing"
    bindfs -f -o subtype=glusterfs,allow_other "$STATE/shared-backing" "$SHARED" \
      >>"$STATE/bindfs.out" 2>&1 &
    echo $! >"$STATE/bindfs.pid"
    for _ in $(seq 1 50); do
      mountpoint -q "$SHARED" && break
      sleep 0.1
    done
    mountpoint -q "$SHARED" || { log "bindfs did not mount $SHARED"; return 1; }
  fi

  if [[ ! -e /run/netns/$PEER_NS ]]; then
    ip netns add "$PEER_NS"
    ip link add agente2e-h type veth peer name agente2e-p
    ip link set agente2e-p netns "$PEER_NS"
    ip addr add 10.199.37.1/30 dev agente2e-h
    ip link set agente2e-h up
    ip -n "$PEER_NS" addr add "$PEER_ADDR/30" dev agente2e-p
    ip -n "$PEER_NS" link set agente2e-p up
    ip -n "$PEER_NS" link set lo up
    # Test domains attach to br0 on whichever host they run.
    ip -n "$PEER_NS" link add br0 type bridge
    ip -n "$PEER_NS" link set br0 up
  fi

  # Own configuration: TCP without authentication on the namespace address
  # only, a host UUID of its own (libvirt refuses to migrate to "the same
  # host"), the migration stream to the namespace address, and QEMU's output in
  # plain files (no virtlogd in there).
  rm -rf "$STATE/peer-etc"
  cp -a /etc/libvirt "$STATE/peer-etc"
  cat >>"$STATE/peer-etc/libvirtd.conf" <<EOC
listen_tls = 0
listen_tcp = 1
listen_addr = "$PEER_ADDR"
auth_tcp = "none"
host_uuid = "7d3b5f0e-2a4c-4c1e-9d55-0a1b2c3d4e5f"
EOC
  cat >>"$STATE/peer-etc/qemu.conf" <<EOC
migration_host = "$PEER_ADDR"
stdio_handler = "file"
EOC

  # Its own run, state and log directories on tmpfs inside its mount namespace;
  # the image directory and the capability cache stay shared with the host.
  # Every step execs the next, so the recorded PID is libvirtd's own.
  ip netns exec "$PEER_NS" unshare --mount --propagation private sh -c "
    mount --bind '$STATE/peer-etc' /etc/libvirt &&
    mount -t tmpfs tmpfs /run/libvirt &&
    mount -t tmpfs tmpfs /var/lib/libvirt/qemu &&
    mount -t tmpfs tmpfs /var/log/libvirt &&
    PATH='$daemon_path' exec libvirtd --listen --pid-file /run/libvirt/libvirtd.pid" \
    >>"$STATE/peer-libvirtd.out" 2>&1 &
  echo $! >"$STATE/peer-libvirtd.pid"
  wait_for "$PEER_URI" "$STATE/peer-libvirtd.pid" "$STATE/peer-libvirtd.out" || return 1
  echo "$PEER_URI" >"$STATE/peer-uri"
  echo "$SHARED" >"$STATE/shared-dir"
}

if [[ "${AGENT_E2E_PEER:-1}" != 0 ]] && ! pid_alive "$STATE/peer-libvirtd.pid"; then
  rm -f "$STATE/peer-uri" "$STATE/shared-dir"
  # The peer is optional: without it only the live migration is skipped.
  start_peer || log "WARNING: no migration peer; the live migration test will be skipped"
fi
exit 0
