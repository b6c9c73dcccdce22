#!/usr/bin/env bash
# Throughput and round-trip time of one path three ways, in the demo's
# namespace topology (scripts/lib/mesh-demo.sh: client - hub - portal - LAN
# host), in one run (root):
#   raw     the client routes to the LAN through the hub and the portal
#   wg      the same two ends joined by wireguard-go (userspace) instead
#   mesh    the client's daemon connected by tolvar-ctl, the LAN exported
#           by tolvar-portal
# iperf3 TCP from the client to the LAN host, the median of several runs;
# ping's average RTT, the median of the runs; and the CPU time of each data
# path's processes (wireguard-go's two, or the daemon and the portal) per
# GiB carried; the mesh twice, with the TUN devices' offloads (checksums,
# segmentation) and without (a portal and daemon started afresh with
# TOLVAR_TUN_OFFLOADS=0). The last line reads "mesh/wireguard-go
# throughput: <ratio>x".
# With --delay MS every path runs with MS added each way on the hub, by
# tolvar-delay-relay (bench/delay: the kernel here has no netem), and the
# figures add "relay ceiling: <Mbit/s>", the raw path through the relay
# with no delay: what the relay itself can carry.
#   bench/tunnel.sh [--runs N] [--seconds S] [--delay MS]
#   TOLVAR_BUILD_DIR=build/release (default; built here if needed)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOLVAR_BUILD_DIR:-$root/build/release}
runs=5
seconds=5
delay=
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "tunnel.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -n "$delay" ] && ! [[ "$delay" =~ ^[0-9]+$ ]]; then
  echo "tunnel.sh: --delay takes whole milliseconds" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "tunnel.sh: needs root (network namespaces, TUN devices)" >&2; exit 1; }

"$root/scripts/setup" >&2
configure=(-DCMAKE_BUILD_TYPE=Release)
targets=(tolvar-daemon tolvar-portal tolvar-ctl tolvar-devserver)
# The relay is one of the benches' programs, which a build leaves out by default.
[ -n "$delay" ] && configure+=(-DTOLVAR_BUILD_BENCH=ON) && targets+=(tolvar-delay-relay)
cmake -S "$root" -B "$build" -G Ninja "${configure[@]}" >/dev/null
cmake --build "$build" --target "${targets[@]}" >&2

demo_prefix="tvbench$$-"
demo_build=$build
demo_work=$(mktemp -d /tmp/tolvar-bench-XXXXXX)
# shellcheck source=../scripts/lib/mesh-demo.sh
. "$root/scripts/lib/mesh-demo.sh"
# shellcheck source=delay/delay-relay.sh
. "$root/bench/delay/delay-relay.sh"
trap 'delay_relay_down; mesh_demo_down; rm -rf "$demo_work"' EXIT
mesh_demo_up >&2

lan=$demo_lan_address
# Every run starts as a new connection would on a fresh machine: Linux
# otherwise starts a connection with the slow-start threshold and round
# trip its last one to the same address ended with, so each path's runs
# (and the mesh's after wireguard-go's) would inherit what the one before
# learnt, which with a delay changes a short run's figure.
for ns in client lan; do demo_in "$ns" sysctl -qw net.ipv4.tcp_no_metrics_save=1; done
demo_spawn lan "$demo_work/iperf3.log" iperf3 -s -B "$lan"
demo_pids+=($!)
# Its "Server listening" line sits in its stdout buffer when that is a
# file, so the server counts as up once its socket listens (a run started
# before that fails with "unable to connect to server").
for _ in $(seq 1 200); do
  demo_in lan ss -Htln "sport = :5201" | grep -q . && break
  sleep 0.1
done
demo_in lan ss -Htln "sport = :5201" | grep -q . || { echo "tunnel.sh: iperf3 -s did not start listening" >&2; exit 1; }

# CPU seconds (user + system) of the given processes so far.
cpu_seconds() {
  local ticks=0 pid
  for pid in "$@"; do
    ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$ticks $(getconf CLK_TCK)" | awk '{printf "%.3f", $1 / $2}'
}
pids_named() { # namespace, program name
  local pid
  for pid in $(ip netns pids "$(demo_ns "$1")"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] && echo "$pid"
  done
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# iperf3 -J once from the client: prints "<bits per second> <bytes>" of what
# the LAN host received, or fails with iperf3's own reason (its JSON then
# carries an "error" key and no totals: it could not connect, or the test
# ended early).
iperf_once() {
  demo_in client iperf3 -c "$lan" -t "$seconds" -J 2>&1 | python3 -c '
import json, sys
text = sys.stdin.read()
try:
    report = json.loads(text)
except ValueError:
    sys.exit("iperf3 printed no report: " + " ".join(text.split())[:300])
if "error" in report:
    sys.exit("iperf3: " + report["error"])
received = report.get("end", {}).get("sum_received")
if not received:
    sys.exit("iperf3 reported no received total")
print(received["bits_per_second"], received["bytes"])'
}

# measure NAME PIDS...: runs iperf3 and ping $runs times from the client;
# sets NAME_mbit, NAME_rtt, NAME_cpu (CPU s per GiB, or "-"). A failed
# iperf3 run is tried once more, with its reason printed; a second failure
# ends the benchmark with that reason.
measure() {
  local name=$1 i result bytes=0 before after
  shift
  local pids=("$@") mbits=() rtts=()
  before=0
  [ ${#pids[@]} -gt 0 ] && before=$(cpu_seconds "${pids[@]}")
  for i in $(seq 1 "$runs"); do
    if ! result=$(iperf_once 2>&1); then
      echo "  $name run $i failed ($result); once more" >&2
      result=$(iperf_once 2>&1) || { echo "tunnel.sh: $name run $i failed twice: $result" >&2; exit 1; }
    fi
    mbits+=("$(echo "$result" | awk '{print $1 / 1e6}')")
    bytes=$((bytes + $(echo "$result" | awk '{printf "%d", $2}')))
    rtts+=("$(demo_in client ping -q -c 20 -i 0.05 "$lan" | sed -n 's|^rtt [^=]*= [0-9.]*/\([0-9.]*\)/.*|\1|p')")
    echo "  $name run $i: ${mbits[-1]} Mbit/s, ping ${rtts[-1]} ms" >&2
  done
  printf -v "${name}_mbit" '%s' "$(printf '%s\n' "${mbits[@]}" | median)"
  printf -v "${name}_rtt" '%s' "$(printf '%s\n' "${rtts[@]}" | median)"
  if [ ${#pids[@]} -gt 0 ]; then
    after=$(cpu_seconds "${pids[@]}")
    printf -v "${name}_cpu" '%s' "$(echo "$before $after $bytes" | awk '{printf "%.2f", ($2 - $1) / ($3 / 1073741824)}')"
  else
    printf -v "${name}_cpu" '%s' "-"
  fi
}

# stop_portal: ends the demo's portal and keeps its log apart.
stop_portal() {
  kill -TERM "$demo_portal_pid"
  while kill -0 "$demo_portal_pid" 2>/dev/null; do sleep 0.05; done
  mv "$demo_work/portal.log" "$demo_work/portal-$demo_portal_pid.log"
}

# A running portal forwards only what crosses its own device and drops what
# else would pass between the interfaces it turned forwarding on for: the
# raw path and wireguard-go's run with the portal stopped and its namespace
# forwarding, as a plain router's would (with the portal running, every run
# failed with "unable to connect to server: Connection timed out").
stop_portal
demo_in portal sysctl -qw net.ipv4.ip_forward=1

# (a) Raw: the hub routes to the LAN through the portal's namespace. With a
# delay, first through the relay without one (its ceiling); from then on
# every path goes through it with the delay, on what the hub forwards
# between its two bridges (the development stack on the hub itself is
# reached without it).
ip -n "$(demo_ns hub)" route add 192.168.77.0/24 via 10.99.1.3
if [ -n "$delay" ]; then
  relay_log=$demo_work/delay-relay.log
  relay_program=$build/bench/delay/tolvar-delay-relay
  echo "raw path through the delay relay, no delay" >&2
  delay_relay_up "$(demo_ns hub)" "$relay_program" "$relay_log" 0 br0 br1
  measure ceiling
  delay_relay_down
  delay_relay_up "$(demo_ns hub)" "$relay_program" "$relay_log" "$delay" br0 br1
  echo "$delay ms each way on the hub from here on" >&2
fi
echo "raw path" >&2
measure raw
ip -n "$(demo_ns hub)" route del 192.168.77.0/24 via 10.99.1.3

# (b) wireguard-go between the client and the portal.
echo "wireguard-go" >&2
client_key=$(wg genkey)
portal_key=$(wg genkey)
# wireguard-go's control sockets live in /var/run/wireguard/<name>.sock, one
# folder for all namespaces: each end gets a name of its own.
wg_client=wgc$$
wg_portal=wgp$$
demo_spawn client "$demo_work/wg-client.log" wireguard-go -f "$wg_client"
demo_pids+=($!)
demo_spawn portal "$demo_work/wg-portal.log" wireguard-go -f "$wg_portal"
demo_pids+=($!)
for _ in $(seq 1 50); do
  [ -S "/var/run/wireguard/$wg_client.sock" ] && [ -S "/var/run/wireguard/$wg_portal.sock" ] && break
  sleep 0.1
done
demo_in portal wg set "$wg_portal" private-key <(echo "$portal_key") listen-port 51820 \
  peer "$(echo "$client_key" | wg pubkey)" allowed-ips 10.200.0.2/32
demo_in client wg set "$wg_client" private-key <(echo "$client_key") \
  peer "$(echo "$portal_key" | wg pubkey)" allowed-ips 10.200.0.0/24,192.168.77.0/24 endpoint 10.99.1.3:51820
demo_in portal ip addr add 10.200.0.1/24 dev "$wg_portal"
demo_in client ip addr add 10.200.0.2/24 dev "$wg_client"
demo_in portal ip link set "$wg_portal" up
demo_in client ip link set "$wg_client" up
demo_in client ip route add 192.168.77.0/24 dev "$wg_client"
demo_in client ping -q -c 1 -W 5 "$lan" >/dev/null
measure wg $(pids_named client wireguard-go) $(pids_named portal wireguard-go)
demo_in client ip link del "$wg_client"
demo_in portal ip link del "$wg_portal"

# (c) The mesh: the client's daemon connected through the portal.
echo "Tolvar mesh" >&2
demo_in portal sysctl -qw net.ipv4.ip_forward=0
mesh_demo_start_portal >&2
mesh_demo_ctl client up >&2
for _ in $(seq 1 20); do
  demo_in client ping -q -c 1 -W 1 "$lan" >/dev/null 2>&1 && break
done
measure mesh $(pids_named client tolvar-daemon) "$demo_portal_pid"
# Peak resident memory of the data path's two ends (one tether each).
for pid in $(pids_named client tolvar-daemon) "$demo_portal_pid"; do
  echo "  $(cat "/proc/$pid/comm") peak RSS: $(awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status") MiB" >&2
done
mesh_demo_ctl client down >&2

# (d) Cold connects: seconds from `tolvar-ctl up` returning until the LAN
# page has come through the new tunnel, after an `up` on a daemon started
# afresh and after a `down` and `up` on a running one; medians of `runs`.
seconds_since() { echo "$1 $(date +%s%N)" | awk '{printf "%.3f", ($2 - $1) / 1e9}'; }
first_fetch() {
  local start
  mesh_demo_ctl client up >/dev/null
  start=$(date +%s%N)
  demo_in client curl -s -o /dev/null --max-time 20 "http://$lan/" || echo "cold connect: no page" >&2
  seconds_since "$start"
}
restart_daemon() {
  local pid log=$demo_work/client-daemon.log started
  for pid in $(pids_named client tolvar-daemon); do
    kill -TERM "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  done
  started=$(grep -c 'Started daemon on' "$log")
  demo_spawn client "$log" "$demo_build/tolvar-daemon/tolvar-daemon" ${demo_daemon_flags:-}
  demo_pids+=($!)
  while [ "$(grep -c 'Started daemon on' "$log")" -le "$started" ]; do sleep 0.05; done
}
echo "cold connects" >&2
after_up=()
after_reconnect=()
for _ in $(seq 1 "$runs"); do
  restart_daemon
  after_up+=("$(first_fetch)")
  mesh_demo_ctl client down >/dev/null
  after_reconnect+=("$(first_fetch)")
  mesh_demo_ctl client down >/dev/null
done
fetch_after_up=$(printf '%s\n' "${after_up[@]}" | median)
fetch_after_reconnect=$(printf '%s\n' "${after_reconnect[@]}" | median)

# (e) The mesh again with the TUN devices' offloads off: a portal and a
# daemon started afresh with TOLVAR_TUN_OFFLOADS=0.
echo "Tolvar mesh, offloads off" >&2
stop_portal
TOLVAR_TUN_OFFLOADS=0 mesh_demo_start_portal >&2
TOLVAR_TUN_OFFLOADS=0 restart_daemon
mesh_demo_ctl client up >&2
for _ in $(seq 1 20); do
  demo_in client ping -q -c 1 -W 1 "$lan" >/dev/null 2>&1 && break
done
grep -h "offloads" "$demo_work"/portal*.log "$demo_work/client-daemon.log" >&2 || true
measure plain $(pids_named client tolvar-daemon) "$demo_portal_pid"
mesh_demo_ctl client down >&2
if [ -n "$delay" ]; then
  delay_relay_down
  grep -h "^delay relay on" "$relay_log" >&2
fi

echo
printf '%-18s %14s %12s %16s\n' path "Mbit/s" "RTT ms" "CPU s per GiB"
printf '%-18s %14.1f %12.3f %16s\n' raw "$raw_mbit" "$raw_rtt" "$raw_cpu"
printf '%-18s %14.1f %12.3f %16s\n' wireguard-go "$wg_mbit" "$wg_rtt" "$wg_cpu"
printf '%-18s %14.1f %12.3f %16s\n' mesh "$mesh_mbit" "$mesh_rtt" "$mesh_cpu"
printf '%-18s %14.1f %12.3f %16s\n' "mesh, no offloads" "$plain_mbit" "$plain_rtt" "$plain_cpu"
echo "first fetch after up: $fetch_after_up s"
echo "first fetch after reconnect: $fetch_after_reconnect s"
if [ -n "$delay" ]; then
  echo "delay: $delay ms each way"
  printf 'relay ceiling: %.1f Mbit/s\n' "$ceiling_mbit"
fi
echo
awk -v m="$mesh_mbit" -v r="$raw_mbit" -v mr="$mesh_rtt" -v wr="$wg_rtt" -v rr="$raw_rtt" 'BEGIN {
  printf "mesh/raw throughput: %.2fx\n", m / r
  printf "RTT added over raw: wireguard-go %.3f ms, mesh %.3f ms\n", wr - rr, mr - rr }'
awk -v m="$mesh_mbit" -v p="$plain_mbit" 'BEGIN { printf "mesh offloads on/off throughput: %.2fx\n", m / p }'
awk -v m="$mesh_mbit" -v w="$wg_mbit" 'BEGIN { printf "mesh/wireguard-go throughput: %.2fx\n", m / w }'
