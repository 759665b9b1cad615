#!/usr/bin/env bash
# Shows the agent's main job on this machine (as root): installs the packages,
# builds the agent in Release and runs it in the foreground with
# packaging/agent.yml.example (HTTP API on 127.0.0.1:8080, logs under ./logs),
# together with what a VM task needs:
#   - a libvirt daemon: the one that answers on qemu:///system, or, when none
#     does, a local one (and the bridge br0) started the way the end-to-end
#     suite starts it, scripts/libvirt-start.sh;
#   - the bridge br0 for the machine's network card, when the host has none
#     (a lone bridge: no address, no uplink);
#   - a demo panel on the example panel_url that prints each result the agent
#     posts (scripts/demo-panel.py);
#   - a small empty demo disk, /var/lib/libvirt/images/agent-demo.qcow2.
# Ctrl-C stops the agent and everything this script started, and nothing
# else: a libvirt daemon that was already there keeps running. None of this
# is part of the package; on a real host the agent runs from its unit.
#
# Usage: scripts/run.sh
#   AGENT_BIN  an agent binary that is already built (the build is skipped)
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run.sh: $*" >&2; }

if [[ $(id -u) -ne 0 ]]; then
  say "run it as root: it installs packages and drives qemu:///system"
  exit 1
fi

CONFIG=packaging/agent.yml.example
URI=qemu:///system
STATE=/run/agent-demo            # what libvirt-start.sh started for the demo
DEMO_VM=agent-demo
DEMO_DISK=/var/lib/libvirt/images/$DEMO_VM.qcow2

bash scripts/install-deps.sh --demo
if [[ -n "${AGENT_BIN:-}" ]]; then
  agent=$AGENT_BIN
else
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF
  cmake --build build-release -j"$(nproc)"
  agent=./build-release/agent
fi

# The two addresses of the example configuration.
listen=$(sed -n 's/^listen: *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' "$CONFIG")
panel=$(sed -n 's|^panel_url: *"\{0,1\}http://\([^"/]*\)"\{0,1\} *$|\1|p' "$CONFIG")

started_libvirt=0
created_br0=0
agent_pid=
panel_pid=
domains_before=

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for pid in $agent_pid $panel_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $agent_pid $panel_pid; do
    wait "$pid" 2>/dev/null || true
  done
  if ((started_libvirt)); then
    # Machines made during the demo would outlive the daemon (QEMU does not
    # stop with libvirtd): remove them first.
    local dom
    for dom in $(timeout 20 virsh -c "$URI" list --all --name 2>/dev/null); do
      grep -qxF "$dom" <<<"$domains_before" && continue
      say "removing the machine $dom made during the demo"
      timeout 20 virsh -c "$URI" destroy "$dom" >/dev/null 2>&1 || true
      timeout 20 virsh -c "$URI" undefine "$dom" --snapshots-metadata --managed-save >/dev/null 2>&1 || true
    done
    AGENT_E2E_STATE=$STATE bash scripts/libvirt-stop.sh
    say "stopped the libvirt daemon it had started"
  elif timeout 20 virsh -c "$URI" dominfo "$DEMO_VM" >/dev/null 2>&1; then
    say "the machine $DEMO_VM stays on this host's libvirt (and so does br0): remove it with the delete command above"
    created_br0=0
  fi
  if ((created_br0)); then
    ip link del br0 2>/dev/null && say "removed the bridge br0"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- libvirt -----------------------------------------------------------------
if timeout 30 virsh -c "$URI" version >/dev/null 2>&1; then
  say "a libvirt daemon answers on $URI: using it, starting none"
else
  say "no libvirt daemon answers on $URI: starting a local one and the bridge br0 for the demo (Ctrl-C stops them again)"
  started_libvirt=1
  # In a session of its own: the terminal's Ctrl-C goes to this script's
  # process group, and libvirtd would take it as an order to quit before
  # the machines of the demo are removed.
  AGENT_E2E_STATE=$STATE AGENT_E2E_PEER=0 setsid bash scripts/libvirt-start.sh
  domains_before=$(timeout 20 virsh -c "$URI" list --all --name 2>/dev/null || true)
fi

# The demo machine's network card needs the bridge br0: a lone bridge without
# address or uplink will do. libvirt-start.sh made one above where it ran.
if ! ip link show br0 >/dev/null 2>&1; then
  ip link add br0 type bridge
  ip link set br0 up
  created_br0=1
  say "created the bridge br0 (no address, no uplink) for the demo machine; Ctrl-C removes it"
fi
if timeout 20 virsh -c "$URI" dominfo "$DEMO_VM" >/dev/null 2>&1; then
  say "WARNING: a machine $DEMO_VM is already defined: create_vm will fail; remove it with the delete command below first"
fi

# --- demo disk ---------------------------------------------------------------
if [[ ! -e $DEMO_DISK ]]; then
  mkdir -p "$(dirname "$DEMO_DISK")"
  qemu-img create -q -f qcow2 "$DEMO_DISK" 64M
  say "prepared the demo disk $DEMO_DISK (64 MiB, empty: the machine runs its firmware, enough to see it run)"
fi

# --- demo panel and agent ----------------------------------------------------
python3 scripts/demo-panel.py "$panel" &
panel_pid=$!
"$agent" --config "$CONFIG" &
agent_pid=$!

for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://$listen/ping" && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
if curl -s -o /dev/null "http://$listen/ping"; then
  cat >&2 <<EOF

run.sh: the agent listens on http://$listen; results go to the demo panel at http://$panel.
run.sh: in another terminal, create a machine:

  curl -s -X POST http://$listen/task -d '{"task_id":"demo-1","type":"create_vm","vm_id":1,"payload":{"name":"$DEMO_VM","cpu":1,"cpu_weight":1024,"ram":128,"disk_path":"$DEMO_DISK","os_id":"demo","ip":"10.0.0.15","net_interface":"br0"}}'

run.sh: its result appears here as "==> demo panel: result of task demo-1: status: success ...",
run.sh: and "virsh -c $URI list" shows $DEMO_VM running. Delete it again:

  curl -s -X POST http://$listen/task -d '{"task_id":"demo-2","type":"delete_vm","vm_id":1,"payload":{"name":"$DEMO_VM","disk_path":"$DEMO_DISK","cloud_init_path":"/var/lib/libvirt/images/$DEMO_VM-seed.iso"}}'

run.sh: Ctrl-C stops the agent, the demo panel and what this script started.

EOF
fi
wait "$agent_pid"
