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

if [[ -f "$STATE/libvirtd.pid" ]] && kill -0 "$(cat "$STATE/libvirtd.pid")" 2>/dev/null; then
  for dom in $(timeout 20 virsh -c "$URI" list --all --name 2>/dev/null | grep "^$SUITE_PREFIX"); do
    log "removing leftover domain $dom"
    timeout 20 virsh -c "$URI" destroy "$dom" >/dev/null 2>&1
    timeout 20 virsh -c "$URI" undefine "$dom" --snapshots-metadata --managed-save >/dev/null 2>&1
  done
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
