#!/usr/bin/env bash
# Task intake with the journal: accepted POST /task per second and latency.
#
#   bench/http/intake.sh            # 10 s per run
#   DURATION=5s bench/http/intake.sh
#
# The agent (Release) runs with its journal in a directory on the disk that
# holds this checkout (STATE_DIR to choose another), 32 workers (WORKERS), and no
# libvirt daemon listening on LIBVIRT_URI, so each task (reboot_vm of a
# machine that does not exist) fails at once: the workers keep the queue
# from filling, and the figure is the intake's own rate. Each accepted task
# costs three journal writes (accept, running, done), shared with whatever
# else is committed meanwhile. Beside it, in the same run: POST /task with a
# type no handler takes (400, the journal is not touched) and the same valid
# body to the Go net/http peer of bench/http/run.sh. Prints the load average
# and the fdatasync latency of the state directory's disk, since the figure
# depends on both.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-bench-http"
duration="${DURATION:-10s}"
agent_port="${AGENT_PORT:-18092}"
go_port="${GO_PORT:-18093}"

source "$root/bench/http/common.sh"
bench_tools wrk golang-go

echo "== building the agent (Release) in $build"
bench_build_agent "$root" "$build"
bench_build_goserver "$root" "$build/go"

work="$(mktemp -d -p "$root" .bench-intake.XXXXXX)"
state="${STATE_DIR:-$work/state}"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/agent.yml" <<YML
listen: "127.0.0.1:$agent_port"
workers: ${WORKERS:-32}
panel_url: "http://127.0.0.1:9"
state_dir: "$state"
YML

(cd "$work" && exec "$build/agent" --config "$work/agent.yml" >"$work/agent.out" 2>&1) &
pids+=("$!")
"$build/go/goserver" "127.0.0.1:$go_port" >"$work/go.out" 2>&1 &
pids+=("$!")
for port in "$agent_port" "$go_port"; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/ping" && break; sleep 0.1; done
done

# fdatasync of a 4 KiB write on the state directory's file system.
python3 - "$work" <<'PY'
import os, sys, time
path = os.path.join(sys.argv[1], "sync-probe")
fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
lat = []
for i in range(200):
    os.pwrite(fd, b"x" * 4096, (i % 16) * 4096)
    t = time.perf_counter()
    os.fdatasync(fd)
    lat.append((time.perf_counter() - t) * 1000)
os.close(fd)
os.unlink(path)
lat.sort()
print("fdatasync 4 KiB: median %.2f ms, p90 %.2f ms, p99 %.2f ms" % (lat[100], lat[180], lat[198]))
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

curl -s -X POST -d @- "http://127.0.0.1:$agent_port/task" <<<'{"task_id":"probe","type":"reboot_vm","payload":{"name":"x"}}'; echo

run() {  # label port script
  wrk -t2 -c50 -d"$duration" --latency -s "$3" "http://127.0.0.1:$2/task" >"$work/wrk.out"
  awk -v label="$1" '
    /^Requests\/sec:/ {rps = $2}
    /^ +99%/ {p99 = $2}
    /^ +50%/ {p50 = $2}
    /Non-2xx or 3xx responses:/ {non2xx = $5}
    /requests in/ {total = $1}
    END {printf "%-44s %10s req/s  p50 %8s  p99 %8s  non-2xx %s of %s\n", label, rps, p50, p99, (non2xx == "" ? 0 : non2xx), total}
  ' "$work/wrk.out"
}

wrk -t2 -c50 -d2s -s "$root/bench/http/accept_task.lua" "http://127.0.0.1:$agent_port/task" >/dev/null  # warm-up
printf '\n-c50, %s per run\n' "$duration"
run "agent POST /task reboot_vm (202, journaled)" "$agent_port" "$root/bench/http/accept_task.lua"
run "agent POST /task unknown type (400, no journal)" "$agent_port" "$root/bench/http/post_task.lua"
run "Go net/http POST /task (same valid body)" "$go_port" "$root/bench/http/accept_task.lua"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
