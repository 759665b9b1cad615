#!/usr/bin/env bash
# What the metrics cost: the HTTP intake benchmark (POST /task with a type no
# handler takes, wrk -c50, as bench/http/run.sh) on
#   go       the minimal Go net/http peer (bench/http/goserver.go)
#   base     the agent built from BASE_REV, before the metrics existed
#   agent    the agent of this checkout (every request counted)
#   scraped  the same agent while GET /metrics is fetched 10 times a second
# in alternating rounds on loopback, then the time one scrape takes (wrk -c1
# on GET /metrics after the rounds, with every series the runs made).
#
#   bench/http/metrics.sh                # BASE_REV=2fd40ae, 5 rounds of 10 s
#   ROUNDS=3 DURATION=5s BASE_REV=<rev> bench/http/metrics.sh
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-bench-metrics"
duration="${DURATION:-10s}"
rounds="${ROUNDS:-5}"
base_rev="${BASE_REV:-2fd40ae}"

source "$root/bench/http/common.sh"
bench_tools wrk golang-go

echo "== building the agent (Release) of this checkout and of $base_rev"
bench_build_agent "$root" "$build/agent"
if [[ ! -x "$build/base/agent" ]]; then
  rm -rf "$build/base-src"
  mkdir -p "$build/base-src"
  git -C "$root" archive "$base_rev" | tar -x -C "$build/base-src"
  bench_build_agent "$build/base-src" "$build/base"
fi
echo "== building the Go server"
bench_build_goserver "$root" "$build/go"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_agent() {  # start_agent NAME BINARY PORT
  mkdir -p "$work/$1"
  cat >"$work/$1/agent.yml" <<YML
listen: "127.0.0.1:$3"
workers: 2
panel_url: "http://127.0.0.1:9"
YML
  (cd "$work/$1" && exec "$2" --config "$work/$1/agent.yml" >"$work/$1/out" 2>&1) &
  pids+=("$!")
}
start_agent base "$build/base/agent" 18190
start_agent agent "$build/agent/agent" 18191
"$build/go/goserver" 127.0.0.1:18192 >"$work/go.out" 2>&1 &
pids+=("$!")
for port in 18190 18191 18192; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/ping" && break; sleep 0.1; done
done

rate() {  # rate PORT -> requests/s of POST /task at -c50
  wrk -t2 -c50 -d"$duration" -s "$root/bench/http/post_task.lua" "http://127.0.0.1:$1/task" |
    awk '/^Requests\/sec:/ {print $2}'
}
scraper() {  # GET /metrics ten times a second on one connection until killed
  exec python3 -c '
import http.client, time
c = http.client.HTTPConnection("127.0.0.1", 18191)
while True:
    c.request("GET", "/metrics")
    c.getresponse().read()
    time.sleep(0.1)'
}

declare -A runs
for name in go base agent scraped; do runs[$name]=""; done
rate 18191 >/dev/null  # warm-up
for r in $(seq 1 "$rounds"); do
  # Rotate the order so that no server always runs first or last.
  order=(go base agent scraped)
  order=("${order[@]:$((r % 4))}" "${order[@]:0:$((r % 4))}")
  for name in "${order[@]}"; do
    case $name in
      go) v=$(rate 18192) ;;
      base) v=$(rate 18190) ;;
      agent) v=$(rate 18191) ;;
      scraped)
        scraper &
        sp=$!
        v=$(rate 18191)
        kill "$sp"
        wait "$sp" 2>/dev/null || true
        ;;
    esac
    runs[$name]+="$v "
    echo "round $r $name $v"
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
go_med=$(median <<<"${runs[go]}")
printf '\n%-8s %12s %10s   %s\n' server "median r/s" "vs go" "runs"
for name in go base agent scraped; do
  m=$(median <<<"${runs[$name]}")
  printf '%-8s %12.0f %10.2f   %s\n' "$name" "$m" "$(awk -v a="$m" -v g="$go_med" 'BEGIN {print a / g}')" "${runs[$name]}"
done

echo
echo "== one scrape (wrk -c1 on GET /metrics, 10 s)"
curl -s "http://127.0.0.1:18191/metrics" >"$work/metrics.txt"
printf 'exposition: %d lines, %d bytes\n' "$(wc -l <"$work/metrics.txt")" "$(wc -c <"$work/metrics.txt")"
wrk -t1 -c1 -d10s --latency "http://127.0.0.1:18191/metrics" | sed -n '/Latency Distribution/,/99%/p;/Requests\/sec/p'
