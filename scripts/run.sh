#!/usr/bin/env bash
# Installs the dependencies, builds the agent in Release and runs it in the
# foreground with the example configuration (logs under ./logs).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF
cmake --build build-release -j"$(nproc)"
exec ./build-release/agent --config packaging/agent.yml.example
