#!/usr/bin/env bash
# Drives scripts/run.sh as a newcomer would, with the README's own commands:
# run.sh starts, the README's create command makes a machine, the demo panel
# prints "status: success" and libvirt shows the machine running, the delete
# command removes it, and Ctrl-C (SIGINT) stops run.sh. Then it checks that
# run.sh stopped exactly what it had started: its libvirt daemon and br0 when
# there were none before, nothing when a daemon already answered. Where run.sh
# started the daemon, a second run is interrupted while the machine still runs,
# which must remove the machine too. Every wait is bounded.
#
# Usage: scripts/check-demo.sh AGENT_BINARY   (as root; holds ports 8080, 9000)
set -euo pipefail
cd "$(dirname "$0")/.."

agent_bin=$(realpath "${1:?usage: check-demo.sh AGENT_BINARY}")
URI=qemu:///system
work=$(mktemp -d)
run_pid=

log() { echo "check-demo: $*" >&2; }
fail() {
  log "FAIL: $*"
  [[ -f $work/run.out ]] && { log "run.sh said:"; tail -n 60 "$work/run.out" >&2; }
  exit 1
}

stop_run() {  # the terminal's Ctrl-C: SIGINT to run.sh's process group
  [[ -n $run_pid ]] || return 0
  kill -INT -- "-$run_pid" 2>/dev/null || true
  for _ in $(seq 1 600); do
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$run_pid" 2>/dev/null; then
    # Still running: TERM lets run.sh clean up all the same; KILL is the end.
    kill -TERM "$run_pid" 2>/dev/null || true
    for _ in $(seq 1 600); do
      kill -0 "$run_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
    run_pid=
    return 1
  fi
  wait "$run_pid" 2>/dev/null || true
  run_pid=
}
trap 'stop_run || true; rm -rf "$work"' EXIT

# wait_for SECONDS DESCRIPTION COMMAND...
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || fail "no $what within $limit s"
    kill -0 "$run_pid" 2>/dev/null || fail "run.sh ended while waiting for $what"
    sleep 0.5
  done
}

# The README's create and delete commands, byte for byte.
create_cmd=$(grep -m1 -E "^    curl .*\"task_id\":\"demo-1\"" README.md | sed 's/^    //')
delete_cmd=$(grep -m1 -E "^    curl .*\"task_id\":\"demo-2\"" README.md | sed 's/^    //')
[[ -n $create_cmd && -n $delete_cmd ]] || fail "README has no demo-1/demo-2 commands"

daemon_before=0
timeout 30 virsh -c "$URI" version >/dev/null 2>&1 && daemon_before=1
br0_before=0
ip link show br0 >/dev/null 2>&1 && br0_before=1
log "before: libvirt daemon answering=$daemon_before, br0 present=$br0_before"

start_run() {
  : >"$work/run.out"
  # As from a terminal: a process group of its own, and SIGINT not ignored
  # (a shell ignores it in the commands it starts in the background).
  AGENT_BIN=$agent_bin setsid env --default-signal=INT bash scripts/run.sh >"$work/run.out" 2>&1 </dev/null &
  run_pid=$!
  wait_for 600 "agent answering /ping" curl -s -o /dev/null http://127.0.0.1:8080/ping
  wait_for 30 "demo panel" grep -q "^==> demo panel: listening" "$work/run.out"
}

create_machine() {
  local answer
  answer=$(bash -c "$create_cmd")
  [[ $answer == '{"status":"queued"}' ]] || fail "create answered $answer"
  wait_for 180 "result of demo-1" grep -q "^==> demo panel: result of task demo-1: " "$work/run.out"
  grep -q "^==> demo panel: result of task demo-1: status: success, message: root=\*\{16\} vnc_pass=\*\{8\} vnc_port=[0-9]" \
    "$work/run.out" || fail "result of demo-1 is not a success: $(grep '^==> demo panel: result of task demo-1' "$work/run.out")"
  [[ $(timeout 20 virsh -c "$URI" domstate agent-demo 2>&1) == running* ]] || fail "agent-demo is not running"
  timeout 20 virsh -c "$URI" list --name | grep -qx agent-demo || fail "virsh list does not show agent-demo"
}

# --- the README's path ---------------------------------------------------------
start_run
if ((daemon_before)); then
  grep -q "run.sh: a libvirt daemon answers on $URI: using it, starting none" "$work/run.out" ||
    fail "run.sh did not say that it uses the running daemon"
else
  grep -q "run.sh: no libvirt daemon answers on $URI: starting a local one" "$work/run.out" ||
    fail "run.sh did not say that it starts a daemon"
fi
create_machine
log "demo-1: success printed by the demo panel, agent-demo running"

answer=$(bash -c "$delete_cmd")
[[ $answer == '{"status":"queued"}' ]] || fail "delete answered $answer"
gone() { ! timeout 20 virsh -c "$URI" dominfo agent-demo >/dev/null 2>&1; }
wait_for 120 "agent-demo removed" gone
[[ ! -e /var/lib/libvirt/images/agent-demo.qcow2 ]] || fail "delete_vm left the demo disk"
log "demo-2: agent-demo deleted"

stop_run || fail "run.sh did not stop within 60 s of SIGINT"
! curl -s -o /dev/null --max-time 2 http://127.0.0.1:8080/ping || fail "the agent still answers after Ctrl-C"
! curl -s -o /dev/null --max-time 2 -X POST http://127.0.0.1:9000/agent/result || fail "the demo panel still answers"

if ((daemon_before)); then
  timeout 30 virsh -c "$URI" version >/dev/null 2>&1 || fail "run.sh stopped a daemon it had not started"
else
  ! timeout 10 virsh -c "$URI" version >/dev/null 2>&1 || fail "the daemon that run.sh started still answers"
  grep -q "run.sh: stopped the libvirt daemon it had started" "$work/run.out" || fail "run.sh did not say it stopped the daemon"
fi
if ((br0_before)); then
  ip link show br0 >/dev/null 2>&1 || fail "run.sh removed a br0 it had not made"
else
  ! ip link show br0 >/dev/null 2>&1 || fail "run.sh left br0 behind"
fi
log "Ctrl-C stopped the agent, the demo panel and only what run.sh had started"

# --- Ctrl-C while the machine runs ---------------------------------------------
if ((!daemon_before)); then
  start_run
  create_machine
  stop_run || fail "run.sh did not stop within 60 s of SIGINT"
  grep -q "run.sh: removing the machine agent-demo made during the demo" "$work/run.out" ||
    fail "run.sh did not remove the running machine"
  ! pgrep -f 'guest=agent-demo' >/dev/null || fail "a QEMU process of agent-demo outlived run.sh"
  ! timeout 10 virsh -c "$URI" version >/dev/null 2>&1 || fail "the daemon that run.sh started still answers"
  rm -f /var/lib/libvirt/images/agent-demo.qcow2 /var/lib/libvirt/images/agent-demo-seed.iso
  log "Ctrl-C with a running machine removed it and stopped the daemon"
fi
echo "check-demo: passed"
