#!/usr/bin/env bash
# Runs the main job through the host stand-in and prints where its outputs are.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
echo "demo: the host stand-in is not built yet"
