#!/usr/bin/env bash
# Builds the Debian package from a Release build and checks what an operator
# gets from it: control fields and dependencies, the file list and modes,
# conffiles, maintainer scripts, a staged `cmake --install`, the packaged
# binary's start-up, and `systemd-analyze verify` of the unit.
# Nothing is installed on this machine: everything is unpacked into a
# temporary directory.
#
# Usage: scripts/check-package.sh [build-dir]     (default: build-pkg)
# Takes about half a minute beyond compiling the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-build-pkg}

pkg=olvane-agent
home=usr/local/agent
unit=lib/systemd/system/$pkg.service

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- build ---------------------------------------------------------------
# A new build directory is configured for Release without tests; an existing
# one keeps its settings (pass the test build's directory to skip a compile).
if [[ -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF >/dev/null
fi
echo "build: $build ($(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt"))"
cmake --build "$build" -j"$(nproc)" --target agent
rm -f "$build"/${pkg}_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
debs=("$build"/${pkg}_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: expected one $pkg .deb in $build" >&2; exit 1; }
deb=${debs[0]}
echo "package: $deb"

# --- control fields ------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^project(agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

[[ $(field Package) == "$pkg" ]] && pass "Package $pkg" || fail "Package is '$(field Package)'"
[[ -n $version && $(field Version) == "$version" ]] && pass "Version $version" ||
  fail "Version is '$(field Version)', project says '$version'"
[[ $(field Architecture) == amd64 ]] && pass "Architecture amd64" || fail "Architecture is '$(field Architecture)'"
[[ -n $(field Maintainer) ]] && pass "Maintainer set" || fail "Maintainer missing"
[[ -n $(field Description) ]] && pass "Description set" || fail "Description missing"

# Depends must name each runtime package as a whole entry ("name" or
# "name (>= ...)"): the libraries the binary links and the seed-image tool.
depends=$(field Depends)
echo "Depends: $depends"
has_entry() {  # list name
  tr ',|' '\n\n' <<<"$1" | sed 's/^ *//; s/ *(.*//; s/ *$//' | grep -qxF "$2"
}
for dep in libvirt0 libmicrohttpd12 libgnutls30 libcurl4 libarchive13 libisal2 libyaml-cpp0.7 libpugixml1v5 \
           zlib1g libcrypt1 libc6 libstdc++6 cloud-image-utils; do
  has_entry "$depends" "$dep" && pass "Depends $dep" || fail "Depends lacks $dep"
done
has_entry "$(field Recommends)" libvirt-daemon-system && pass "Recommends libvirt-daemon-system" ||
  fail "Recommends lacks libvirt-daemon-system"

# Every shared library the binary needs must come from a declared package.
mkdir -p "$work/root"
dpkg-deb -x "$deb" "$work/root"
bin=$work/root/$home/agent
# The libraries the binary names itself (DT_NEEDED), resolved by ldd.
needed_paths() {
  local resolved
  resolved=$(ldd "$1")
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r soname; do
    awk -v n="$soname" '$1 == n && $2 == "=>" {print $3}' <<<"$resolved"
  done
}
missing_libs=0
while read -r lib; do
  # dpkg records a library under /lib or /usr/lib (merged /usr): try both.
  owner=
  for path in "$lib" "$(readlink -f "$lib")"; do
    for cand in "$path" "/usr${path#/usr}" "${path#/usr}"; do
      owner=$(dpkg -S "$cand" 2>/dev/null | grep -v '^diversion' | head -n1 | cut -d: -f1) || true
      [[ -n $owner ]] && break 2
    done
  done
  if [[ -z $owner ]]; then
    fail "no Debian package owns $lib"
    missing_libs=1
  elif ! has_entry "$depends" "$owner"; then
    fail "$lib comes from $owner, which Depends does not name"
    missing_libs=1
  fi
done < <(needed_paths "$bin")
((missing_libs == 0)) && pass "every linked library's package is in Depends"

# --- file list -----------------------------------------------------------
dpkg-deb -c "$deb" >"$work/contents"
# "mode owner path" per entry, directories without their trailing slash.
awk '{p=$6; sub(/^\.\//, "", p); sub(/\/$/, "", p); print $1, $2, p}' "$work/contents" >"$work/entries"

expect_entry() {  # mode path
  grep -qxF -e "$1 root/root $2" "$work/entries" && pass "$1 $2" ||
    fail "missing '$1 root/root $2'; have: $(grep -F -e " $2" "$work/entries" | tr "\n" ";" || echo none)"
}
expect_entry -rwxr-xr-x "$home/agent"
expect_entry -rw------- "$home/agent.yml"
expect_entry -rw-r--r-- "$home/agent.yml.example"
expect_entry drwxr-xr-x "$home/logs"
expect_entry drwx------ "$home/state"
expect_entry -rw-r--r-- "$unit"

# Nothing else outside the agent's home, the unit and the documentation, and
# everything owned by root.
stray=$(awk '$3 != "" && $1 !~ /^d/ {print $3}' "$work/entries" |
  grep -vE "^($home/|$unit\$|usr/share/doc/$pkg/)" || true)
[[ -z $stray ]] && pass "no stray files" || fail "unexpected files: $stray"
notroot=$(awk '$2 != "root/root"' "$work/entries")
[[ -z $notroot ]] && pass "all entries root/root" || fail "not owned by root: $notroot"

cmp -s "$work/root/$home/agent.yml" packaging/agent.yml.example && pass "agent.yml is the example" ||
  fail "packaged agent.yml differs from packaging/agent.yml.example"
cmp -s "$work/root/$unit" packaging/agent.service && pass "unit is packaging/agent.service" ||
  fail "packaged unit differs from packaging/agent.service"

# --- control archive: conffiles and maintainer scripts --------------------
dpkg-deb -e "$deb" "$work/DEBIAN"
[[ $(cat "$work/DEBIAN/conffiles") == "/$home/agent.yml" ]] && pass "conffiles: /$home/agent.yml" ||
  fail "conffiles is '$(cat "$work/DEBIAN/conffiles" 2>/dev/null)'"
[[ $(stat -c %a "$work/DEBIAN/conffiles") == 644 ]] || fail "conffiles mode $(stat -c %a "$work/DEBIAN/conffiles")"
grep -q " $home/agent.yml\$" "$work/DEBIAN/md5sums" && pass "md5sums lists agent.yml" || fail "md5sums lacks agent.yml"
for s in postinst prerm postrm; do
  f=$work/DEBIAN/$s
  if [[ -f $f && $(stat -c %a "$f") == 755 ]] && sh -n "$f"; then pass "$s present, 0755, parses"; else fail "$s missing, not 0755 or not valid sh"; fi
done

# The scripts must succeed without a running systemd (chroots, image builds)
# and call systemctl only as intended. A stand-in systemctl records the calls.
mkdir -p "$work/fakebin"
cat >"$work/fakebin/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>"$work/systemctl.calls"
EOF
chmod 0755 "$work/fakebin/systemctl"
run_script() {  # expected-calls script args...
  local expected=$1 script=$2
  shift 2
  : >"$work/systemctl.calls"
  if ! PATH="$work/fakebin:$PATH" sh -e "$work/DEBIAN/$script" "$@" >/dev/null; then
    fail "$script $* failed"
    return
  fi
  [[ $(cat "$work/systemctl.calls") == "$expected" ]] && pass "$script $*" ||
    fail "$script $*: systemctl calls '$(tr '\n' ';' <"$work/systemctl.calls")', expected '$(tr '\n' ';' <<<"$expected")'"
}
if [[ -d /run/systemd/system ]]; then
  reload=$'--system daemon-reload'
  run_script "$reload" postinst configure
  run_script "$reload"$'\n'"try-restart $pkg.service" postinst configure 0.0.1
  run_script "stop $pkg.service"$'\n'"disable $pkg.service" prerm remove
  run_script "$reload" postrm remove
else
  run_script "" postinst configure
  run_script "" postinst configure 0.0.1
  run_script "disable $pkg.service" prerm remove
  run_script "" postrm remove
fi
run_script "" prerm upgrade 0.0.2
# (postrm purge deletes /usr/local/agent/logs on this machine: not run here.)

# --- the packaged binary starts and reports a missing configuration --------
set +e
out=$("$bin" --config "$work/absent.yml" 2>"$work/stderr")
rc=$?
set -e
if [[ $rc -eq 1 && -z $out ]] && grep -q "cannot read config: .*$work/absent.yml" "$work/stderr"; then
  pass "packaged binary runs (missing config: exit 1, message on stderr)"
else
  fail "packaged binary: exit $rc, stdout '$out', stderr '$(cat "$work/stderr")'"
fi

# --- the packaged binary serves GET /ping and logs under ./logs ------------
# Run as the unit runs it (the configuration file, the working directory),
# but in a temporary directory on a free loopback port.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/run"
sed "s|^listen:.*|listen: \"127.0.0.1:$port\"|" packaging/agent.yml.example >"$work/run/agent.yml"
(cd "$work/run" && exec "$bin" --config agent.yml >"$work/run/stdout" 2>"$work/run/stderr") &
agent_pid=$!
pong=
for _ in $(seq 50); do
  pong=$(curl -s --max-time 2 "http://127.0.0.1:$port/ping" || true)
  [[ -n $pong ]] && break
  sleep 0.1
done
kill "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
[[ $pong == '{"status":"pong"}' ]] && pass "packaged binary answers GET /ping" ||
  fail "GET /ping answered '$pong'; agent stderr: $(cat "$work/run/stderr")"
grep -q "Агент запущен на 127.0.0.1:$port" "$work/run/logs/agent.log" 2>/dev/null &&
  pass "log written to ./logs/agent.log of the working directory" ||
  fail "no start line in $work/run/logs/agent.log"

# --- systemd-analyze verify --------------------------------------------------
# The unit names /usr/local/agent/agent, which is not installed here: verify a
# copy whose ExecStart points at the unpacked binary; every other line as
# shipped. Warnings do not change the exit status, so any output fails.
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/unit"
  sed "s|^ExecStart=/usr/local/agent/agent|ExecStart=$bin|" "$work/root/$unit" >"$work/unit/$pkg.service"
  if verify=$(systemd-analyze verify --man=no "$work/unit/$pkg.service" 2>&1) && [[ -z $verify ]]; then
    pass "systemd-analyze verify"
  else
    fail "systemd-analyze verify: $verify"
  fi
else
  fail "systemd-analyze not found (install the systemd package)"
fi

# --- staged cmake --install keeps an edited configuration -------------------
stage=$work/stage
DESTDIR=$stage cmake --install "$build" >/dev/null
for f in "$home/agent" "$home/agent.yml" "$home/agent.yml.example" "$unit"; do
  [[ -f $stage/$f ]] || fail "cmake --install did not create /$f"
done
[[ -d $stage/$home/logs ]] || fail "cmake --install did not create /$home/logs"
[[ -d $stage/$home/state ]] || fail "cmake --install did not create /$home/state"
echo "# edited" >>"$stage/$home/agent.yml"
edited=$(cat "$stage/$home/agent.yml")
DESTDIR=$stage cmake --install "$build" >/dev/null
[[ $(cat "$stage/$home/agent.yml") == "$edited" ]] && pass "cmake --install keeps an edited agent.yml" ||
  fail "cmake --install overwrote an edited agent.yml"
extra=$(cd "$stage" && find . -type f | sed 's|^\./||' | grep -vE "^($home/|$unit\$|usr/share/doc/$pkg/)" || true)
[[ -z $extra ]] && pass "cmake --install writes only the agent's paths" || fail "cmake --install wrote: $extra"

if ((failures)); then
  echo "check-package: $failures check(s) failed" >&2
  exit 1
fi
echo "check-package: all checks passed ($deb)"
