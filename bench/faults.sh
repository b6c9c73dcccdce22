#!/usr/bin/env bash
# What a laptop's life does to a connected client, in the demo's network
# namespaces (root): each fault below hits a client whose tunnel is up while
# a probe fetches the LAN page every half second. For each it prints the
# traffic that passed during the fault, the time from the fault's end until
# both the page and a destination the client never reached before answer
# through the mesh, and what it left wrong (the full tunnel's rules, routes
# and device against their state before the first fault; the processes).
#   bench/faults.sh [--quick] [build folder]    (default build/release)
# The faults last as long as a laptop's do (a sleep of 20 s and one of
# 150 s, longer than a session lives; the broker away 30 s; the API server
# 90 s); --quick makes each as short as still shows what it should (the long
# ones still outlast a session), for the test that runs this in CI. It exits
# 0 when every fault recovered and left nothing wrong; the last line is
#   faults recovered: <n> of <m>
# counting those that also met their goal (5 s after a sleep or an outage
# ends, 10 s after a roam).
set -uo pipefail
quick=0
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo_build=$(cd "${1:-$root/build/release}" && pwd)
demo_prefix="tvflt$$-"
demo_work=$(mktemp -d /tmp/tolvar-faults-XXXXXX)
# shellcheck source=../scripts/lib/mesh-demo.sh
. "$root/scripts/lib/mesh-demo.sh"

if [ "$quick" -eq 1 ]; then
  short_sleep=3 long_sleep=40 broker_away=5 api_away=40
else
  short_sleep=20 long_sleep=150 broker_away=30 api_away=90
fi
# A fault not recovered by then never will be.
give_up_after=90

probe_pid=
stamp_pids=()
finish() {
  [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null
  for pid in "${stamp_pids[@]}"; do kill "$pid" 2>/dev/null; done
  mesh_demo_down
  if [ -n "${TOLVAR_FAULTS_KEEP:-}" ]; then
    echo "logs kept in $demo_work" >&2
  else
    rm -rf "$demo_work"
  fi
}
trap finish EXIT
trap 'exit 1' INT TERM

now_ms() { date +%s%3N; }
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1000 }'; }
page() { demo_in client curl -s -o /dev/null --max-time 1 "http://$demo_lan_address/"; }

# The probe: one line per try, "<ms> ok" or "<ms> fail".
start_probe() {
  (
    while :; do
      if page; then echo "$(now_ms) ok"; else echo "$(now_ms) fail"; fi
      sleep 0.5
    done
  ) >"$demo_work/probe.log" 2>/dev/null &
  probe_pid=$!
}
# The share of the probe's tries between two times that got the page.
traffic_between() {
  awk -v a="$1" -v b="$2" '$1 >= a && $1 <= b { n++; if ($2 == "ok") ok++ }
    END { if (n == 0) print "-"; else printf "%d %%\n", 100 * ok / n }' "$demo_work/probe.log"
}

# Copies of the client's and the portal's logs with the time of each line
# (theirs have none), beside the events of this script, for the reader of a
# slow recovery.
stamp_logs() {
  local log
  for log in client-daemon portal; do
    tail -n 0 -F "$demo_work/$log.log" 2>/dev/null | while IFS= read -r line; do
      printf '%s %s\n' "$(date +%T.%3N)" "$line"
    done >"$demo_work/$log.stamped" &
    stamp_pids+=($!)
  done
}
event() { echo "$(date +%T.%3N) $*" >>"$demo_work/events.log"; }

# Each fault gets a LAN address nobody reached before: reaching it needs a
# new stream, route and perhaps tether, so recovery covers the control plane
# and not only the paths that were already up.
new_destination() {
  local address=192.168.77.$((20 + $1))
  demo_in lan ip addr add "$address/24" dev eth0
  echo "$address"
}

# Milliseconds until the page and ADDRESS both answer, or empty when they
# did not within give_up_after.
recovery_ms() {
  local address=$1 start deadline
  start=$(now_ms)
  deadline=$((start + give_up_after * 1000))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    if page && demo_in client ping -q -c 1 -W 1 "$address" >/dev/null 2>&1; then
      echo $(($(now_ms) - start))
      return 0
    fi
    sleep 0.2
  done
}

# The client's full tunnel as it should stand while connected.
tunnel_state() {
  demo_in client ip rule
  demo_in client ip -6 rule
  demo_in client ip route show table 29814
  demo_in client ip -6 route show table 29814
  demo_in client ip -br link show dev tolvar | awk '{print $1, $2}'
}

# What a fault left wrong: the tunnel's state against the one before the
# first fault, and processes that ended.
left_wrong() {
  local wrong=()
  [ "$(tunnel_state 2>&1)" = "$tunnel_before" ] || wrong+=("tunnel state differs")
  kill -0 "$client_daemon_pid" 2>/dev/null || wrong+=("the daemon ended")
  kill -0 "$demo_portal_pid" 2>/dev/null || wrong+=("the portal ended")
  if [ ${#wrong[@]} -eq 0 ]; then echo none; else (IFS=','; echo "${wrong[*]}"); fi
}

results=()
recovered=0
within_goal=0
faults=0
# run_fault NAME GOAL_SECONDS FAULT: FAULT does the fault and returns when
# it has ended.
run_fault() {
  local name=$1 goal=$2 fault=$3 address began ended ms traffic wrong shown
  # TOLVAR_FAULTS_ONLY="roam portal_restart" runs only those (the names
  # after fault_ below).
  if [ -n "${TOLVAR_FAULTS_ONLY:-}" ] && [[ " $TOLVAR_FAULTS_ONLY " != *" ${fault#fault_} "* ]]; then return; fi
  faults=$((faults + 1))
  address=$(new_destination "$faults")
  event "fault begins: $name"
  began=$(now_ms)
  "$fault"
  ended=$(now_ms)
  event "fault ends: $name"
  ms=$(recovery_ms "$address")
  event "recovered after ${ms:-never} ms: $name"
  traffic=$(traffic_between "$began" "$ended")
  wrong=$(left_wrong)
  if [ -n "$ms" ]; then
    shown="$(seconds_between 0 "$ms") s"
    [ "$wrong" = none ] && recovered=$((recovered + 1))
    if [ "$wrong" = none ] && [ "$ms" -le $((goal * 1000)) ]; then within_goal=$((within_goal + 1)); fi
  else
    shown="never"
  fi
  results+=("$(printf '%-40s %-9s %-9s %-6s %s' "$name" "$traffic" "$shown" "${goal} s" "$wrong")")
  echo "fault done: $name: recovery $shown, left wrong: $wrong" >&2
  if [ "$wrong" != none ]; then
    # The next fault starts from the state this one should have left.
    tunnel_state >"$demo_work/wrong-after-$faults.txt" 2>&1
  fi
}

client_daemon_pid() {
  local pid
  for pid in $(ip netns pids "$(demo_ns client)"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tolvar-daemon ] && echo "$pid"
  done
}
hub_process() {
  local pid
  for pid in $(ip netns pids "$(demo_ns hub)"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$1" ] && echo "$pid"
  done
}

sleep_daemon() { kill -STOP "$client_daemon_pid"; sleep "$1"; kill -CONT "$client_daemon_pid"; }
fault_short_sleep() { sleep_daemon "$short_sleep"; }
fault_long_sleep() { sleep_daemon "$long_sleep"; }

fault_broker_stop() {
  local pid
  pid=$(hub_process mosquitto)
  kill -STOP "$pid"
  sleep "$broker_away"
  kill -CONT "$pid"
}
fault_broker_kill() {
  local pid config
  pid=$(hub_process mosquitto)
  config=$(tr '\0' '\n' <"/proc/$pid/cmdline" | sed -n '/^-c$/{n;p}')
  kill -KILL "$pid"
  sleep "$broker_away"
  demo_spawn hub "$demo_work/broker-again.log" "${MOSQUITTO:-/usr/sbin/mosquitto}" -c "$config"
  demo_pids+=($!)
}
fault_api_stop() {
  local pid
  pid=$(hub_process tolvar-devserve)
  kill -STOP "$pid"
  sleep "$api_away"
  kill -CONT "$pid"
}
# Ends when the new portal runs (its log keeps the old one's lines).
fault_portal_restart() {
  local runs
  runs=$(grep -c 'Portal demo-portal runs on' "$demo_work/portal.log")
  kill -TERM "$demo_portal_pid"
  wait "$demo_portal_pid" 2>/dev/null
  mesh_demo_start_portal >/dev/null
  for _ in $(seq 1 300); do
    [ "$(grep -c 'Portal demo-portal runs on' "$demo_work/portal.log")" -gt "$runs" ] && return
    sleep 0.1
  done
}
# A Wi-Fi roam: the uplink's address changes under the connected client.
fault_roam() {
  local ns
  ns=$(demo_ns client)
  ip -n "$ns" addr flush dev up0
  ip -n "$ns" addr add 10.99.0.12/24 dev up0
  ip -n "$ns" route replace default via 10.99.0.1
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
echo "bringing up the demo in network namespaces ${demo_prefix}*" >&2
mesh_demo_up || exit 1
answer=$(mesh_demo_ctl client up)
if [ "$answer" != "IPC_ACK success" ]; then
  echo "tolvar-ctl up answered: $answer" >&2
  exit 1
fi
client_daemon_pid=$(client_daemon_pid)
first=$(recovery_ms "$demo_lan_address")
if [ -z "$first" ]; then
  echo "the LAN page never came through the mesh" >&2
  exit 1
fi
tunnel_before=$(tunnel_state 2>&1)
stamp_logs
start_probe

run_fault "daemon stopped ${short_sleep} s (a short sleep)" 5 fault_short_sleep
run_fault "daemon stopped ${long_sleep} s (a longer sleep)" 5 fault_long_sleep
run_fault "broker stopped ${broker_away} s" 5 fault_broker_stop
run_fault "broker killed, back after ${broker_away} s" 5 fault_broker_kill
run_fault "API server stopped ${api_away} s" 5 fault_api_stop
run_fault "portal restarted" 5 fault_portal_restart
run_fault "uplink moved to a new address (a roam)" 10 fault_roam

printf '%-40s %-9s %-9s %-6s %s\n' fault "traffic" recovery goal "left wrong"
printf '%s\n' "${results[@]}"
echo "faults recovered: $within_goal of $faults"
[ "$recovered" -eq "$faults" ]
