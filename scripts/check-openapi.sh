#!/usr/bin/env bash
# Lints docs/openapi.yaml with Redocly's OpenAPI linter (an npm package).
#
# Usage: scripts/check-openapi.sh
#   AGENT_TOOLS_CACHE  where the npm tools are installed (default
#                      /var/cache/agent-tools), outside the checkout so that
#                      a fresh clone reuses them.
#
# Node.js and npm come from Debian's packages when the machine has none. The
# linter's version is pinned; its 1.x line runs on Debian 12's Node.js 18 as
# well as on newer ones.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

REDOCLY_VERSION=1.34.5
cache=${AGENT_TOOLS_CACHE:-/var/cache/agent-tools}
prefix="$cache/redocly-$REDOCLY_VERSION"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends nodejs npm
fi

redocly="$prefix/node_modules/.bin/redocly"
if [[ ! -x "$redocly" ]]; then
  mkdir -p "$prefix"
  npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error \
    --cache "$cache/npm-cache" "@redocly/cli@$REDOCLY_VERSION"
fi

# No telemetry and no update check from a CI run. Warnings fail the check as well as errors.
out=$(REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true "$redocly" lint --format=stylish docs/openapi.yaml 2>&1) || { echo "$out"; exit 1; }
echo "$out"
if grep -q 'warning' <<<"$out"; then
  echo "check-openapi: the linter warns" >&2
  exit 1
fi
