#!/usr/bin/env bash
# Idle CPU and memory of a connected tolvar-daemon (root). In a network
# namespace of its own: the development stack, the daemon, IPC_START with
# the devstack's demo anchor token; then the daemon's CPU time and RSS over a
# quiet period, and IPC_STOP. Nothing of the host's network changes.
#   bench/daemon/idle.sh [seconds]          (default 30)
#   TOLVAR_BUILD_DIR=build/bench bench/daemon/idle.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${TOLVAR_BUILD_DIR:-$root/build/release}
quiet=${1:-30}
daemon=$build/tolvar-daemon/tolvar-daemon
devserver=$build/devstack/tolvar-devserver
[ -x "$daemon" ] && [ -x "$devserver" ] || { echo "build tolvar-daemon and tolvar-devserver in $build first" >&2; exit 1; }

ns=tolvar-idle-$$
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up

ip netns exec "$ns" env TOLVAR_DEVSERVER="$devserver" "$root/scripts/devstack" --state "$work/state" --fresh \
  > "$work/devstack.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^region:' "$work/devstack.log" && break; sleep 0.2; done
value() { sed -n "s/^$1: *//p" "$work/devstack.log" | head -1; }
api=$(value api); token=$(value token); domain=$(value domain); region=$(value region)
[ -n "$token" ] || { echo "the devstack did not start:" >&2; cat "$work/devstack.log" >&2; exit 1; }

ip netns exec "$ns" "$daemon" > "$work/daemon.log" 2>&1 &
daemon_pid=$!
pids+=($daemon_pid)
for _ in $(seq 50); do grep -q 'Started daemon' "$work/daemon.log" && break; sleep 0.1; done
answer=$(ip netns exec "$ns" python3 "$root/bench/daemon/ipc.py" 3000 start "$api" "$token" "idle-bench-$$" "$domain" "$region")
echo "IPC_START: $answer"
case "$answer" in *"type 18"*) ;; *) echo "not connected; daemon log:" >&2; cat "$work/daemon.log" >&2; exit 1;; esac

ticks() { awk '{print $14 + $15}' "/proc/$daemon_pid/stat"; }
hz=$(getconf CLK_TCK)
sleep 5
before=$(ticks)
sleep "$quiet"
after=$(ticks)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$daemon_pid/status")
peak=$(awk '/^VmHWM/ {print $2}' "/proc/$daemon_pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$daemon_pid/status")
echo "IPC_STOP: $(ip netns exec "$ns" python3 "$root/bench/daemon/ipc.py" 3000 stop)"
awk -v t=$((after - before)) -v hz="$hz" -v s="$quiet" -v rss="$rss" -v peak="$peak" -v th="$threads" 'BEGIN {
  printf "connected daemon, %d s idle: CPU %.2f%% of one core, RSS %.1f MB (peak %.1f MB), %d threads\n",
         s, 100 * t / hz / s, rss / 1024, peak / 1024, th }'
