#!/usr/bin/env bash
# Browser and window tests of zelvorant-helm against the real back end: installs playwright-core
# (npm ci, unless already installed from the same lock file; no browser is downloaded, Debian's
# Chromium is driven), then runs the test files one
# after the other. Screenshots, metrics.json and, on failure, the programs' logs land in
# tests/e2e/artifacts/. Exits non-zero on any failure.
#   tests/e2e/run.sh [BIN_DIR]      BIN_DIR (or $ZV_BIN_DIR): folder of the built programs
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export ZV_BIN_DIR=${1:-${ZV_BIN_DIR:-$here/../../build/bin}}
. "$here/../../scripts/common.sh"
zv_use_node

for tool in node npm chromium Xvfb xdotool import identify compare; do
  command -v "$tool" >/dev/null 2>&1 || { echo "e2e: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
for prog in zelvorant-helm zelvorant-engine zelvorant-devmaster ollama-stub; do
  [ -x "$ZV_BIN_DIR/$prog" ] || { echo "e2e: $ZV_BIN_DIR/$prog is not built" >&2; exit 1; }
done

cd "$here"
zv_npm_ci . PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
rm -rf artifacts && mkdir -p artifacts
node --test --test-concurrency=1 --test-reporter=tap browser_flow.test.mjs browser_mode.test.mjs settings_history.test.mjs activity.test.mjs window.test.mjs
