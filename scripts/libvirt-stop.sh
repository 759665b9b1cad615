#!/usr/bin/env bash
# Stops what scripts/libvirt-start.sh started, by the PIDs it recorded, and
# removes br0 only if that script created it. Safe to run twice, and after a
# start that failed half-way.
#
# Usage: scripts/libvirt-stop.sh
#   AGENT_E2E_STATE  state directory of the start script (default /run/agent-e2e)
set -uo pipefail

STATE=${AGENT_E2E_STATE:-/run/agent-e2e}
URI=qemu:///system
# Domains of the end-to-end suite carry this prefix; a suite that died before
# its own clean-up may have left some running.
SUITE_PREFIX=agente2e-

log() { echo "libvirt-stop: $*" >&2; }

[[ -d "$STATE" ]] || { log "nothing to stop ($STATE missing)"; exit 0; }

# stop_pid FILE NAME: SIGTERM, up to 15 s, then SIGKILL; only if the recorded
# process still runs the expected program (a PID may have been reused).
stop_pid() {
  local file=$1 name=$2 pid
  [[ -f "$file" ]] || return 0
  pid=$(cat "$file")
  if kill -0 "$pid" 2>/dev/null && [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == "$name"* ]]; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 150); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      log "$name $pid did not stop, killing it"
      kill -KILL "$pid" 2>/dev/null
    fi
    log "stopped $name $pid"
  fi
  rm -f "$file"
}

remove_suite_domains() { # remove_suite_domains URI
  local dom
  for dom in $(timeout 20 virsh -c "$1" list --all --name 2>/dev/null | grep "^$SUITE_PREFIX"); do
    log "removing leftover domain $dom on $1"
    timeout 20 virsh -c "$1" destroy "$dom" >/dev/null 2>&1
    timeout 20 virsh -c "$1" undefine "$dom" --snapshots-metadata --managed-save >/dev/null 2>&1
  done
}

# The migration peer first: its domains' disks live on the shared mount.
if [[ -f "$STATE/peer-libvirtd.pid" ]] && kill -0 "$(cat "$STATE/peer-libvirtd.pid")" 2>/dev/null; then
  remove_suite_domains "$(cat "$STATE/peer-uri" 2>/dev/null || echo qemu+tcp://10.199.37.2/system)"
fi
stop_pid "$STATE/peer-libvirtd.pid" libvirtd
if [[ -e /run/netns/agente2e-peer ]]; then
  ip netns del agente2e-peer && log "removed network namespace agente2e-peer"
fi
# Deleting one end of the veth pair deletes both.
ip link del agente2e-h 2>/dev/null
if mountpoint -q /run/agent-e2e-shared && [[ -f "$STATE/bindfs.pid" ]]; then
  umount /run/agent-e2e-shared || umount -l /run/agent-e2e-shared
  log "unmounted /run/agent-e2e-shared"
fi
stop_pid "$STATE/bindfs.pid" bindfs
rmdir /run/agent-e2e-shared 2>/dev/null
rm -rf "$STATE/shared-backing" "$STATE/peer-etc"
rm -f "$STATE/peer-uri" "$STATE/shared-dir" "$STATE/peer-libvirtd.out" "$STATE/bindfs.out"

if [[ -f "$STATE/libvirtd.pid" ]] && kill -0 "$(cat "$STATE/libvirtd.pid")" 2>/dev/null; then
  remove_suite_domains "$URI"
fi
stop_pid "$STATE/libvirtd.pid" libvirtd
stop_pid "$STATE/virtlogd.pid" virtlogd

if [[ -f "$STATE/created-br0" ]]; then
  ip link del br0 2>/dev/null && log "removed bridge br0"
  rm -f "$STATE/created-br0"
fi

if [[ -f "$STATE/kvm-mode" ]]; then
  read -r mode owner group <"$STATE/kvm-mode"
  chown "$owner:$group" /dev/kvm && chmod "$mode" /dev/kvm && log "restored /dev/kvm to $mode $owner:$group"
  rm -f "$STATE/kvm-mode"
fi

rm -rf "$STATE/tc-wrapper"
rm -f "$STATE/libvirtd.out" "$STATE/virtlogd.out"
rmdir "$STATE" 2>/dev/null || true
exit 0
