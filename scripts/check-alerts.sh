#!/usr/bin/env bash
# Checks the Prometheus alert rules of the operations guide: the rule file is
# valid (promtool check rules), its alerts fire and stay silent as the unit
# tests in tests/alerts expect (promtool test rules), and docs/operations.md
# shows the file's text unchanged.
#
# Usage: scripts/check-alerts.sh   (promtool: the Debian package prometheus,
#                                   scripts/install-deps.sh --test)
set -euo pipefail
cd "$(dirname "$0")/.."

promtool check rules docs/agent-alerts.yml
(cd tests/alerts && promtool test rules agent_alerts_test.yml)

# The guide indents the file by four spaces between two marker lines.
shown=$(sed -n '/^<!-- agent-alerts.yml begins -->$/,/^<!-- agent-alerts.yml ends -->$/p' docs/operations.md |
  sed '1d;$d' | sed 's/^    //')
if [[ "$shown" != "$(cat docs/agent-alerts.yml)" ]]; then
  echo "check-alerts: docs/operations.md does not show docs/agent-alerts.yml as it is:" >&2
  diff <(echo "$shown") docs/agent-alerts.yml >&2 || true
  exit 1
fi
echo "check-alerts: operations guide shows the rule file unchanged"
