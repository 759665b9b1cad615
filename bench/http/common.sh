# Shared steps of the HTTP benchmarks; sourced, not run.
#
#   source "$root/bench/http/common.sh"
#   bench_tools wrk golang-go                  # apt-get what is missing
#   bench_build_agent "$root" "$build"         # Release agent in $build/agent
#   bench_build_goserver "$root" "$build/go"   # Go peer in $build/go/goserver

# Installs the Debian packages whose command is missing (package names; the
# command of golang-go is go).
bench_tools() {
  local need=() pkg cmd
  for pkg in "$@"; do
    cmd="$pkg"
    [[ $pkg == golang-go ]] && cmd=go
    command -v "$cmd" >/dev/null || need+=("$pkg")
  done
  if ((${#need[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
  fi
}

# bench_build_agent SOURCE BUILD: the agent of SOURCE, Release, without tests.
bench_build_agent() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF >/dev/null
  cmake --build "$2" -j2 --target agent >/dev/null
}

# bench_build_goserver ROOT DIR: the Go net/http peer as DIR/goserver.
bench_build_goserver() {
  mkdir -p "$2"
  GOCACHE="$2/cache" GOPATH="$2/path" GO111MODULE=off go build -o "$2/goserver" "$1/bench/http/goserver.go"
}
