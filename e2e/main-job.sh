#!/usr/bin/env bash
# Builds the driver and the first-contact app, boots them on the stock
# virtual-machine firmware and shows what the app wrote to the debug console.
# Usage: e2e/main-job.sh [build dir]  (default: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

cmake --build "$build" --target RecoveryLaunch E2eFirstContact
status=0
bash "$root/e2e/scenarios/first_contact.sh" "$build" || status=$?
echo "--- debug console of first_contact:"
cat "$build/e2e-runs/first_contact/debugcon.log" 2>/dev/null || echo "(no log)"
exit $status
