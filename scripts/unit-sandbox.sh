#!/usr/bin/env bash
# Runs a command inside the file-system sandbox of a systemd unit, for hosts
# where systemd is not PID 1 (containers, CI) and `systemd-run -p ... --wait`
# cannot be used. A private mount namespace gets what the unit's [Service]
# section asks for:
#   ProtectSystem=yes|full|strict  /usr, /boot, /efi read-only; full adds /etc;
#                                  strict makes every mount read-only except
#                                  /dev, /proc and /sys
#   ProtectHome=read-only|yes      /home, /root, /run/user read-only (yes: empty)
#   ReadWritePaths=                writable again ("-" prefix: may be missing)
#   StateDirectory=                /var/lib/<dir>, created and writable
#   PrivateTmp=yes                 empty /tmp and /var/tmp
#   UMask=                         the command's umask
# Nothing else of the unit is emulated. The mounts live and die with the
# namespace: the host's mounts are never changed.
#
# Usage: scripts/unit-sandbox.sh [--home DIR] UNIT-FILE -- COMMAND [ARGS...]
#   --home DIR  DIR stands for the unit's WorkingDirectory: paths of the unit
#               under it are taken under DIR instead, and the command runs in DIR.
# Needs root (or CAP_SYS_ADMIN) and util-linux's unshare.
set -euo pipefail

home=
if [[ ${1:-} == --home ]]; then
  home=$2
  shift 2
fi
unit=${1:?usage: unit-sandbox.sh [--home DIR] UNIT-FILE -- COMMAND...}
shift
[[ ${1:-} == -- ]] && shift
(($#)) || { echo "unit-sandbox.sh: no command" >&2; exit 2; }

# The last value of a [Service] setting; for ReadWritePaths every value.
setting() {
  awk -v key="$1" '
    /^\[/ { in_service = ($0 == "[Service]") }
    in_service && index($0, key "=") == 1 { print substr($0, length(key) + 2) }
  ' "$unit"
}
protect_system=$(setting ProtectSystem | tail -n1)
protect_home=$(setting ProtectHome | tail -n1)
private_tmp=$(setting PrivateTmp | tail -n1)
umask_value=$(setting UMask | tail -n1)
workdir=$(setting WorkingDirectory | tail -n1)
rw_paths=$(setting ReadWritePaths | tr ' ' '\n' | sed '/^$/d')
state_dirs=$(setting StateDirectory | tr ' ' '\n' | sed '/^$/d')

# A unit path under the unit's working directory, taken under --home.
mapped() {
  local p=$1
  if [[ -n $home && -n $workdir && ( $p == "$workdir" || $p == "$workdir"/* ) ]]; then
    p=$home${p#"$workdir"}
  fi
  printf '%s\n' "$p"
}

export SANDBOX_PROTECT_SYSTEM=$protect_system SANDBOX_PROTECT_HOME=$protect_home
export SANDBOX_PRIVATE_TMP=$private_tmp SANDBOX_UMASK=$umask_value SANDBOX_HOME=$home
export SANDBOX_RW=$(for p in $rw_paths; do opt=; [[ $p == -* ]] && { opt=-; p=${p#-}; }; echo "$opt$(mapped "$p")"; done)
export SANDBOX_STATE=$state_dirs

exec unshare --mount --propagation private -- bash -euo pipefail -c '
  readonly_mount() {  # path: a read-only view of it, its submounts stay as they are
    [[ -e $1 ]] || return 0
    mount --bind "$1" "$1"
    mount -o remount,bind,ro "$1"
  }
  # A checkout or working directory under /tmp (a CI clone, a test) must stay
  # reachable through a private /tmp: held aside here, while / is writable.
  keep=()
  for p in "$1" "$SANDBOX_HOME"; do
    case $p in /tmp/*|/var/tmp/*) keep+=("$p") ;; esac
  done
  hold=$(mktemp -d /run/unit-sandbox.XXXXXX)
  for i in "${!keep[@]}"; do
    if [[ -d ${keep[$i]} ]]; then mkdir "$hold/$i"; else touch "$hold/$i"; fi
    mount --bind "${keep[$i]}" "$hold/$i"
  done
  # systemd creates state directories before it sets up the sandbox.
  for d in $SANDBOX_STATE; do mkdir -p "/var/lib/$d"; done
  case $SANDBOX_PROTECT_SYSTEM in
    yes|true|full|strict)
      for p in /usr /boot /efi; do readonly_mount "$p"; done
      [[ $SANDBOX_PROTECT_SYSTEM == full || $SANDBOX_PROTECT_SYSTEM == strict ]] && readonly_mount /etc
      if [[ $SANDBOX_PROTECT_SYSTEM == strict ]]; then
        findmnt -rn -o TARGET,OPTIONS | while read -r target options; do
          case $target in /proc|/proc/*|/sys|/sys/*|/dev|/dev/*) continue ;; esac
          [[ ,$options, == *,ro,* ]] && continue
          mount -o remount,bind,ro "$target"
        done
      fi
      ;;
  esac
  case $SANDBOX_PROTECT_HOME in
    read-only) for p in /home /root /run/user; do readonly_mount "$p"; done ;;
    yes|true) for p in /home /root /run/user; do [[ -d $p ]] && mount -t tmpfs -o mode=0755 tmpfs "$p"; done ;;
  esac
  if [[ $SANDBOX_PRIVATE_TMP == yes || $SANDBOX_PRIVATE_TMP == true ]]; then
    # What was held aside comes back at its own path.
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=1777 tmpfs /var/tmp
    for i in "${!keep[@]}"; do
      if [[ -d $hold/$i ]]; then mkdir -p "${keep[$i]}"; else mkdir -p "$(dirname "${keep[$i]}")"; touch "${keep[$i]}"; fi
      mount --bind "$hold/$i" "${keep[$i]}"
    done
  fi
  writable_mount() {  # path: a writable view of it (a bind copies the read-only flag)
    mount --bind "$1" "$1"
    mount -o remount,bind,rw "$1"
  }
  for d in $SANDBOX_STATE; do writable_mount "/var/lib/$d"; done
  for p in $SANDBOX_RW; do
    optional=
    [[ $p == -* ]] && { optional=1; p=${p#-}; }
    if [[ ! -e $p ]]; then
      [[ -n $optional ]] && continue
      echo "unit-sandbox.sh: ReadWritePaths $p does not exist" >&2
      exit 1
    fi
    writable_mount "$p"
  done
  [[ -n $SANDBOX_UMASK ]] && umask "$SANDBOX_UMASK"
  [[ -n $SANDBOX_HOME ]] && cd "$SANDBOX_HOME"
  exec "$@"
' unit-sandbox "$@"
