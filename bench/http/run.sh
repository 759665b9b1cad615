#!/usr/bin/env bash
# HTTP intake benchmark: the agent (Release build) against a minimal Go
# net/http server answering the same JSON, with wrk on loopback.
#
#   bench/http/run.sh            # 10 s per run
#   DURATION=5s bench/http/run.sh
#
# Runs GET /ping and POST /task (a type no handler takes, so the figure is
# the intake's own cost) at -c1 and -c50 on both servers, prints requests/s
# and the agent/Go ratio, and the agent's idle resident memory. Then it
# uploads a 1 GiB file part to POST /upload_os with the image name "..",
# which is refused only after the whole form has been read: the figure is the
# form reader's own speed (the part is spilled to $UPLOAD_DIR, by default
# /dev/shm, so the disk does not count), with the agent's peak memory.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-bench-http"
duration="${DURATION:-10s}"
agent_port="${AGENT_PORT:-18090}"
go_port="${GO_PORT:-18091}"
upload_dir="${UPLOAD_DIR:-/dev/shm}"

source "$root/bench/http/common.sh"
bench_tools wrk golang-go

echo "== building the agent (Release) in $build"
bench_build_agent "$root" "$build"

echo "== building the Go server"
bench_build_goserver "$root" "$build/go"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" "${upload_file:-}"
}
trap cleanup EXIT

cat >"$work/agent.yml" <<YML
listen: "127.0.0.1:$agent_port"
log_level: info
workers: 2
panel_url: "http://127.0.0.1:9"
YML

(cd "$work" && TMPDIR="$upload_dir" exec "$build/agent" --config "$work/agent.yml" >"$work/agent.out" 2>&1) &
agent_pid=$!
pids+=("$agent_pid")
"$build/go/goserver" "127.0.0.1:$go_port" >"$work/go.out" 2>&1 &
pids+=("$!")

wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/ping" && return 0
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}
wait_port "$agent_port"
wait_port "$go_port"

sleep 1
idle_rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")

# Sanity: both servers give the same answers.
for port in "$agent_port" "$go_port"; do
  curl -s "http://127.0.0.1:$port/ping"; echo
  curl -s -X POST -d '{"type":"bench_noop"}' "http://127.0.0.1:$port/task"; echo
done

rate() {  # port path conns -> requests/s
  local port=$1 path=$2 conns=$3 threads=1 script=()
  ((conns > 1)) && threads=2
  [[ $path == /task ]] && script=(-s "$root/bench/http/post_task.lua")
  wrk -t"$threads" -c"$conns" -d"$duration" "${script[@]}" "http://127.0.0.1:$port$path" |
    awk '/^Requests\/sec:/ {print $2}'
}

printf '\n%-12s %-4s %14s %14s %8s\n' route conns agent_req/s go_req/s ratio
for path in /ping /task; do
  for conns in 1 50; do
    rate "$agent_port" "$path" "$conns" >/dev/null  # warm-up runs are discarded
    a=$(rate "$agent_port" "$path" "$conns")
    g=$(rate "$go_port" "$path" "$conns")
    printf '%-12s %-4s %14s %14s %8s\n' "$( [[ $path == /ping ]] && echo "GET /ping" || echo "POST /task")" \
      "$conns" "$a" "$g" "$(awk -v a="$a" -v g="$g" 'BEGIN {printf "%.2f", a / g}')"
  done
done
loaded_rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
printf '\nagent idle RSS: %.1f MiB (after the runs: %.1f MiB)\n' \
  "$(awk -v k="$idle_rss_kib" 'BEGIN {print k / 1024}')" "$(awk -v k="$loaded_rss_kib" 'BEGIN {print k / 1024}')"

upload_file="$(mktemp -p "$upload_dir" agent-bench-upload.XXXXXX)"
head -c 1073741824 /dev/urandom >"$upload_file"
printf '\n1 GiB multipart upload (form read whole, then refused with 400):\n'
for run in 1 2 3; do
  curl -s -o "$work/upload.out" -w "  run $run: %{http_code} %{speed_upload} B/s\n" \
    -F os_name=.. -F "archive=@$upload_file;filename=image.tar.gz" "http://127.0.0.1:$agent_port/upload_os"
done
printf '  answer: %s\n' "$(cat "$work/upload.out")"
printf 'agent RSS after the uploads: %.1f MiB, peak over the whole run: %.1f MiB\n' \
  "$(awk '/^VmRSS:/ {print $2 / 1024}' "/proc/$agent_pid/status")" \
  "$(awk '/^VmHWM:/ {print $2 / 1024}' "/proc/$agent_pid/status")"
