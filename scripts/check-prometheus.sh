#!/usr/bin/env bash
# A real Prometheus server scrapes a real agent on loopback:
#   - the agent's GET /metrics passes `promtool check metrics`;
#   - after a few tasks, a query returns the task counters;
#   - every metric that the alert rules (docs/agent-alerts.yml, loaded into
#     this server) name has a series, and every rule evaluates without error.
# Both processes are started here on free loopback ports, in a scratch
# directory, and stopped at the end; every wait is bounded.
#
# Usage: scripts/check-prometheus.sh AGENT_BINARY
#   (prometheus and promtool: the Debian package prometheus, install-deps.sh --test)
set -euo pipefail
cd "$(dirname "$0")/.."

agent_bin=$(realpath "${1:?usage: check-prometheus.sh AGENT_BINARY}")
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

log() { echo "check-prometheus: $*" >&2; }
fail() {
  log "FAIL: $*"
  for f in agent.out prometheus.out; do
    [[ -f $work/$f ]] && { log "--- $f"; tail -n 30 "$work/$f" >&2; }
  done
  exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

agent_port=$(free_port)
prom_port=$(free_port)
prom="http://127.0.0.1:$prom_port"

# The agent: one worker, no panel, and no libvirt needed: the tasks below fail
# fast, which counts them just the same.
cat >"$work/agent.yml" <<EOF
listen: "127.0.0.1:$agent_port"
workers: 1
panel_url: "http://127.0.0.1:9"
EOF
(cd "$work" && exec "$agent_bin" --config "$work/agent.yml" >"$work/agent.out" 2>&1) &
pids+=("$!")

cp docs/agent-alerts.yml "$work/agent-alerts.yml"
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - agent-alerts.yml
scrape_configs:
  - job_name: olvane-agent
    static_configs:
      - targets: ['127.0.0.1:$agent_port']
EOF
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.out" 2>&1 &
pids+=("$!")

wait_for() {  # wait_for SECONDS WHAT COMMAND...
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || fail "no $what within $limit s"
    sleep 0.5
  done
}
wait_for 30 "agent" curl -sf -o /dev/null "http://127.0.0.1:$agent_port/ping"
wait_for 60 "Prometheus" curl -sf -o /dev/null "$prom/-/ready"

curl -sf "http://127.0.0.1:$agent_port/metrics" >"$work/metrics.txt" || fail "GET /metrics failed"
promtool check metrics <"$work/metrics.txt" || fail "promtool refuses the agent's metrics"

for i in 1 2 3; do
  answer=$(curl -s -X POST "http://127.0.0.1:$agent_port/task" \
    -d "{\"task_id\":\"p-$i\",\"type\":\"reboot_vm\",\"payload\":{\"name\":\"prometheus-check-$i\"}}")
  [[ $answer == '{"status":"queued"}' ]] || fail "POST /task answered $answer"
done

# query EXPR: the value of the first series of an instant query, or "".
query() {
  curl -s --get "$prom/api/v1/query" --data-urlencode "query=$1" | python3 -c '
import json, sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "")'
}
equals() { [[ "$(query "$1")" == "$2" ]]; }
wait_for 60 "up == 1" equals 'up{job="olvane-agent"}' 1
wait_for 60 "3 accepted reboot_vm tasks in Prometheus" equals 'agent_tasks_accepted_total{type="reboot_vm"}' 3
wait_for 60 "3 finished reboot_vm tasks in Prometheus" equals 'sum(agent_tasks_finished_total{type="reboot_vm"})' 3
log "Prometheus scraped the agent: 3 tasks accepted and finished"

# Every metric the alert rules name exists, and every rule evaluates.
for name in $(grep -oE '\b(agent|process)_[a-z_]+' docs/agent-alerts.yml | sort -u); do
  [[ -n "$(query "count($name)")" ]] || fail "the alert rules use $name, which the agent does not export"
done
rule_health() {
  health=$(curl -s "$prom/api/v1/rules" | python3 -c '
import json, sys
rules = [r for g in json.load(sys.stdin)["data"]["groups"] for r in g["rules"]]
bad = [r["name"] + ": " + r["health"] + " " + r.get("lastError", "") for r in rules if r["health"] != "ok"]
print(len(rules), "rules;", "; ".join(bad) if bad else "all ok")')
  [[ $health == *"all ok" ]]
}
wait_for 30 "alert rules evaluated without error (${health:-})" rule_health
log "alert rules: $health; every metric they name is exported"
echo "check-prometheus: passed"
