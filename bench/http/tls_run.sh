#!/usr/bin/env bash
# HTTPS intake benchmark: the agent (Release build) with tls_cert_file and
# tls_key_file against the Go net/http server of goserver.go serving the same
# certificate, with wrk on loopback (keep-alive: one handshake per
# connection).
#
#   bench/http/tls_run.sh            # 10 s per run
#   DURATION=5s bench/http/tls_run.sh
#   GO_ACCESS_LOG=1 bench/http/tls_run.sh   # the Go server also writes an
#                                           # access line per request, as the agent does
#
# Runs GET /ping and POST /task (a type no handler takes) at -c50 on both
# servers, alternating agent and Go twice, and prints requests/s and the
# agent/Go ratio of each pair. Then it uploads a 1 GiB file part over HTTPS
# to POST /upload_os with the image name "..", which is refused only after
# the whole form has been read (the part is spilled to $UPLOAD_DIR, by
# default /dev/shm, so the disk does not count).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-bench-http"
duration="${DURATION:-10s}"
agent_port="${AGENT_PORT:-18092}"
go_port="${GO_PORT:-18093}"
upload_dir="${UPLOAD_DIR:-/dev/shm}"

source "$root/bench/http/common.sh"
bench_tools wrk golang-go openssl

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

echo "== certificates (EC P-256, a root CA and a server certificate for 127.0.0.1)"
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Bench CA' \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1' \
    -keyout server.key -out server.csr
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
  openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile server.ext \
    -out server.pem
  chmod 600 ./*.key
) >/dev/null 2>&1

cat >"$work/agent.yml" <<YML
listen: "127.0.0.1:$agent_port"
log_level: info
workers: 2
panel_url: "https://127.0.0.1:9"
tls_cert_file: $work/server.pem
tls_key_file: $work/server.key
YML

(cd "$work" && TMPDIR="$upload_dir" exec "$build/agent" --config "$work/agent.yml" >"$work/agent.out" 2>&1) &
pids+=("$!")
ACCESS_LOG="${GO_ACCESS_LOG:-0}" "$build/go/goserver" "127.0.0.1:$go_port" "$work/server.pem" "$work/server.key" \
  >"$work/go.out" 2>&1 &
pids+=("$!")

wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null --cacert "$work/ca.pem" "https://127.0.0.1:$1/ping" && return 0
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}
wait_port "$agent_port"
wait_port "$go_port"

# Sanity: both servers give the same answers, and which TLS they speak.
for port in "$agent_port" "$go_port"; do
  curl -s --cacert "$work/ca.pem" "https://127.0.0.1:$port/ping"; echo
  curl -s --cacert "$work/ca.pem" -X POST -d '{"type":"bench_noop"}' "https://127.0.0.1:$port/task"; echo
  openssl s_client -connect "127.0.0.1:$port" -CAfile "$work/ca.pem" </dev/null 2>/dev/null |
    awk '/^New, / {print "  " $0}'
done
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

rate() {  # port path -> requests/s
  local port=$1 path=$2 script=()
  [[ $path == /task ]] && script=(-s "$root/bench/http/post_task.lua")
  wrk -t2 -c50 -d"$duration" "${script[@]}" "https://127.0.0.1:$port$path" |
    awk '/^Requests\/sec:/ {print $2}'
}

printf '\n%-12s %-5s %14s %14s %8s\n' route round agent_req/s go_req/s ratio
for path in /ping /task; do
  rate "$agent_port" "$path" >/dev/null  # warm-up runs are discarded
  rate "$go_port" "$path" >/dev/null
  for round in 1 2; do
    a=$(rate "$agent_port" "$path")
    g=$(rate "$go_port" "$path")
    printf '%-12s %-5s %14s %14s %8s\n' "$( [[ $path == /ping ]] && echo "GET /ping" || echo "POST /task")" \
      "$round" "$a" "$g" "$(awk -v a="$a" -v g="$g" 'BEGIN {printf "%.2f", a / g}')"
  done
done
echo "load average at the end of the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

upload_file="$(mktemp -p "$upload_dir" agent-bench-upload.XXXXXX)"
head -c 1073741824 /dev/urandom >"$upload_file"
printf '\n1 GiB multipart upload over HTTPS (form read whole, then refused with 400):\n'
for run in 1 2 3; do
  curl -s --cacert "$work/ca.pem" -o "$work/upload.out" -w "  run $run: %{http_code} %{speed_upload} B/s\n" \
    -F os_name=.. -F "archive=@$upload_file;filename=image.tar.gz" "https://127.0.0.1:$agent_port/upload_os"
done
printf '  answer: %s\n' "$(cat "$work/upload.out")"
