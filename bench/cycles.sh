#!/usr/bin/env bash
# Whether a daemon that carries tunnel after tunnel keeps its size: in the
# demo's network namespaces (root), `tolvar-ctl up`, one fetch of the LAN
# page through the mesh, `tolvar-ctl down`, again and again. Prints the
# daemon's resident memory, threads and descriptors after the first cycle and
# after the last, and as its last line
#   rss after <n> cycles / after the first: <ratio>x
#   bench/cycles.sh [cycles] [build folder]    (default 50, build/release)
set -uo pipefail
cycles=${1:-50}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo_build=$(cd "${2:-$root/build/release}" && pwd)
demo_prefix="tvcyc$$-"
demo_work=$(mktemp -d /tmp/tolvar-cycles-XXXXXX)
# shellcheck source=../scripts/lib/mesh-demo.sh
. "$root/scripts/lib/mesh-demo.sh"

finish() {
  mesh_demo_down
  rm -rf "$demo_work"
}
trap finish EXIT
trap 'exit 1' INT TERM

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
echo "bringing up the demo in network namespaces ${demo_prefix}*" >&2
mesh_demo_up || exit 1
daemon_pid=${demo_pids[-1]}

# "<rss KiB> <threads> <descriptors>" of the daemon now.
footprint() {
  local rss threads
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon_pid/status")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$daemon_pid/status")
  echo "$rss $threads $(find "/proc/$daemon_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)"
}

cycle() {
  local answer
  answer=$(mesh_demo_ctl client up)
  if [ "$answer" != "IPC_ACK success" ]; then
    echo "cycle $1: tolvar-ctl up answered: $answer" >&2
    return 1
  fi
  # A tunnel that carried nothing would leave tethers, routes and streams
  # untried: each cycle fetches the page (a few tries while the path opens).
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    demo_in client curl -s -o /dev/null --max-time 2 "http://$demo_lan_address/" && break
  done || true
  answer=$(mesh_demo_ctl client down)
  if [ "$answer" != "IPC_ACK success" ]; then
    echo "cycle $1: tolvar-ctl down answered: $answer" >&2
    return 1
  fi
}

cycle 1 || exit 1
# Whatever the first cycle made lazily (pools, caches) is its level.
sleep 1
read -r rss_first threads_first fds_first < <(footprint)
for i in $(seq 2 "$cycles"); do cycle "$i" || exit 1; done
sleep 1
read -r rss_last threads_last fds_last < <(footprint)

printf '%-22s %10s %8s %12s\n' "" "rss KiB" threads descriptors
printf '%-22s %10s %8s %12s\n' "after the first cycle" "$rss_first" "$threads_first" "$fds_first"
printf '%-22s %10s %8s %12s\n' "after cycle $cycles" "$rss_last" "$threads_last" "$fds_last"
awk -v a="$rss_first" -v b="$rss_last" -v n="$cycles" \
  'BEGIN { printf "rss after %d cycles / after the first: %.2fx\n", n, b / a }'
