#!/usr/bin/env bash
# Starts scripts/devstack on free ports and runs the two-anchor test against
# what it prints.
#   devstack_anchors_test.sh <scripts/devstack> <tolvar-devserver> <test binary>
set -euo pipefail
script=$1
export TOLVAR_DEVSERVER=$2
test_binary=$3
work=$(mktemp -d /tmp/tolvar-devstack-anchors-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
value() { sed -n "s/^$1: //p" "$work/out" | head -1; }

# shellcheck source=../support/start_devstack.sh
. "$(dirname "$0")/../support/start_devstack.sh"
start_devstack "$script" "$work" || true
if [ -z "$pid" ]; then
  echo "devstack did not start:" >&2
  cat "$work/out" >&2
  exit 1
fi

DEVSTACK_API=$(value api) DEVSTACK_TOKEN=$(value token) DEVSTACK_DOMAIN=$(value domain) \
  DEVSTACK_REGION=$(value region) "$test_binary" || { echo "--- devstack output:" >&2; cat "$work/out" >&2; exit 1; }
