#!/usr/bin/env bash
# A portal on a host that has other jobs, in network namespaces of the
# test's own (root): it forwards what it exports and nothing else, answers
# for public addresses only with an exit, shares the host with a second
# portal, and leaves every forwarding setting as it found it.
#   portal_host_test.sh <build folder>
#
# The portal's host (namespace "portal") routes, as its own job, between
# "side" (172.31.0.0/24 on job0) and its uplink segment: job0 and up0 forward
# before any portal starts, lan0 (the exported LAN) does not, and the host
# refuses ICMP redirects. "upl" is another host on the uplink segment with
# routes to the LAN and the overlay through the portal's host.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
demo_build=$(cd "$1" && pwd)
demo_prefix="tvph$$-"
demo_work=$(mktemp -d /tmp/tolvar-portal-host-XXXXXX)
demo_root=$(cd "$here/../.." && pwd)
# shellcheck source=../../scripts/lib/mesh-demo.sh
. "$here/../../scripts/lib/mesh-demo.sh"

failed=0
finish() {
  mesh_demo_down
  if [ "$failed" -ne 0 ]; then
    for log in "$demo_work"/*.log "$demo_work/devstack.out"; do
      echo "--- $log" >&2
      tail -n 60 "$log" >&2
    done
  fi
  [ "$failed" -ne 0 ] && [ -n "${TOLVAR_E2E_KEEP:-}" ] || rm -rf "$demo_work"
}
trap finish EXIT
fail() { echo "FAIL: $*" >&2; failed=1; exit 1; }
pass() { echo "ok: $* (${SECONDS} s)"; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}

ping_within() {
  local ns=$1 address=$2 seconds=$3
  for _ in $(seq 1 "$seconds"); do
    demo_in "$ns" ping -q -c 1 -W 2 "$address" >/dev/null 2>&1 && return 0
    sleep 1
  done
  return 1
}
# Whether a ping gets through at all (two tries).
reaches() { demo_in "$1" ping -q -c 2 -i 0.3 -W 1 "$2" >/dev/null 2>&1; }
page_within() {
  local seconds=$1
  for _ in $(seq 1 "$seconds"); do
    demo_in client curl -sS --max-time 2 "http://$demo_lan_address/" 2>/dev/null | grep -q "Hello from the LAN" &&
      return 0
    sleep 1
  done
  return 1
}
# Every per-interface setting of both families, and the global switch.
forwarding_settings() {
  demo_in portal sysctl -a 2>/dev/null | grep -E '^net\.ipv4\.ip_forward |^net\.ipv(4|6)\.conf\.' | sort
}
portal_tables() { demo_in portal nft list tables | grep tolvar || true; }

# start_portal KEY NAME DEVICE [FLAGS...]: a portal in the host's namespace;
# its pid in portal_pid[KEY], its log $demo_work/KEY-<n>.log.
declare -A portal_pid portal_log
starts=0
start_portal() {
  local key=$1 name=$2 device=$3
  shift 3
  starts=$((starts + 1))
  portal_log[$key]=$demo_work/$key-$starts.log
  demo_spawn portal "${portal_log[$key]}" "$demo_build/tolvar-portal/tolvar-portal" --api "$demo_api" \
    --name "$name" --domain demo --region us --token-file "$demo_work/portal-token" --device "$device" "$@"
  portal_pid[$key]=$!
  demo_pids+=("$!")
  mesh_demo_wait_for "${portal_log[$key]}" "Portal $name runs on" 30 "$!" ||
    fail "portal $key did not start: $(tail -5 "${portal_log[$key]}")"
}
stop_portal() {
  local key=$1 signal=${2:-TERM}
  kill "-$signal" "${portal_pid[$key]}"
  wait "${portal_pid[$key]}"
  local status=$?
  [ "$signal" = TERM ] && [ "$status" -ne 0 ] && fail "portal $key's stop failed: $(tail -5 "${portal_log[$key]}")"
  return 0
}

# --- The host before any portal.
mkdir -p "$demo_work"
mesh_demo_start_devstack || fail "the development stack did not start"
ip -n "$(demo_ns hub)" addr add 198.51.100.2/32 dev lo  # a second public address
mesh_demo_add_node portal 10.99.1.3 br1
mesh_demo_start_lan || fail "the LAN did not start"
mesh_demo_add_node upl 10.99.1.9 br1
demo_in upl ip route add 192.168.77.0/24 via 10.99.1.3
demo_in upl ip route add 10.77.0.0/16 via 10.99.1.3
demo_in upl ip route add 172.31.0.0/24 via 10.99.1.3
side=$(demo_ns side)
mesh_demo_add_namespace side
ip -n "$(demo_ns portal)" link add job0 type veth peer name eth0 netns "$side"
demo_in portal ip addr add 172.31.0.1/24 dev job0
demo_in portal ip link set job0 up
ip -n "$side" addr add 172.31.0.2/24 dev eth0
ip -n "$side" link set eth0 up
ip -n "$side" route add default via 172.31.0.1
demo_in portal sysctl -qw net.ipv4.conf.all.accept_redirects=0
demo_in portal sysctl -qw net.ipv4.conf.job0.forwarding=1
demo_in portal sysctl -qw net.ipv4.conf.up0.forwarding=1
reaches side 10.99.1.9 || fail "the host's own routing between side and its uplink does not work"
reaches upl "$demo_lan_address" && fail "the host forwarded from its uplink to the LAN before any portal"
reaches lan 10.99.1.9 && fail "the host forwarded from the LAN to its uplink before any portal"
before=$(forwarding_settings)
[ -n "$before" ] || fail "no forwarding settings read"
mesh_demo_add_client client 10.99.0.2 || fail "the client's daemon did not start"
# Counts what reaches the client from the uplink host, before any filter
# of the client's own could drop it.
demo_in client nft -f - <<'NFT' || fail "the client's probe table"
table inet tvprobe {
  chain in { type filter hook prerouting priority raw; policy accept; ip saddr 10.99.1.9 counter; }
}
NFT
pass "the host routes side <-> uplink on its own and nothing else"

# --- Portal A exports the LAN and has the exit.
start_portal a demo-portal tolvar-portal --exit-via up0
answer=$(mesh_demo_ctl client up) || fail "tolvar-ctl up: $answer"
client_ip=$(demo_in client ip -4 -o addr show dev tolvar | awk '{print $4}' | cut -d/ -f1)
[ -n "$client_ip" ] || fail "the client has no overlay address"
page_within 30 || fail "the LAN page did not come through portal A"
ping_within client 198.51.100.1 20 || fail "no public address through portal A's exit"
pass "portal A carries the client to its LAN and out of its exit"

# --- Only what is exported is forwarded.
reaches side 10.99.1.9 || fail "the portal broke the host's own routing between side and its uplink"
reaches upl "$demo_lan_address" && fail "the uplink host reaches the LAN through the portal's host"
reaches lan 10.99.1.9 && fail "the LAN host reaches the uplink through the portal's host"
pass "the host's own forwarding between its other interfaces is as before"
reaches lan "$client_ip" && fail "the LAN host opened a connection to the client's overlay address $client_ip"
reaches client "$demo_lan_address" || fail "the client cannot reach the LAN host"
pass "the LAN host answers the client but cannot open a connection to it"
demo_in upl ping -q -c 5 -i 0.5 -W 1 "$client_ip" >/dev/null 2>&1
injected=$(demo_in client nft list chain inet tvprobe in | sed -n 's/.*packets \([0-9]*\).*/\1/p')
[ "$injected" = 0 ] || fail "$injected packets of the uplink host reached the client's overlay address"
pass "a host on the portal's uplink cannot reach an overlay address"

# --- A portal without an exit answers for no public address.
start_portal b second-portal tolvar-portal2 --verbose
ping_within client 198.51.100.2 20 || fail "no new public address through portal A's exit"
mesh_demo_wait_for "${portal_log[b]}" "received stream request to 198.51.100.2" 10 "${portal_pid[b]}" ||
  fail "portal B never heard the request for 198.51.100.2"
grep -q "sent stream response for 198.51.100.2" "${portal_log[b]}" &&
  fail "portal B, without an exit, answered for the public address 198.51.100.2"
stop_portal b
pass "a portal without an exit leaves public addresses to the portal with one"

# --- Two portals on one host: stopping either leaves the other working.
start_portal b second-portal tolvar-portal2 --exit-via up0
[ "$(portal_tables | wc -l)" = 2 ] || fail "not one table per portal: $(portal_tables)"
stop_portal b
page_within 20 || fail "portal A's LAN stopped working when portal B stopped"
ping_within client 198.51.100.1 20 || fail "portal A's exit stopped working when portal B stopped"
start_portal b second-portal tolvar-portal2 --exit-via up0
stop_portal a
ping_within client 198.51.100.1 40 || fail "portal B's exit stopped working when portal A stopped"
portal_tables | grep -q 'tolvar_portal_tolvar-portal2$' || fail "portal B's table went with portal A's"
pass "two portals share the host; stopping either leaves the other working"

# --- A portal killed hard leaves its table and forwarding; the next portal
# on that device removes them, and only them.
stop_portal b KILL
start_portal a demo-portal tolvar-portal --exit-via up0
stop_portal a KILL
[ "$(demo_in portal sysctl -n net.ipv4.conf.lan0.forwarding)" = 1 ] || fail "the killed portal left no forwarding"
start_portal a demo-portal tolvar-portal --exit-via up0
portal_tables | grep -q 'tolvar_portal_tolvar-portal2$' || fail "portal A removed the table of portal B's device"
stop_portal a
start_portal b second-portal tolvar-portal2 --exit-via up0
stop_portal b
[ -z "$(portal_tables)" ] || fail "tables outlived the portals: $(portal_tables)"
after=$(forwarding_settings)
[ "$before" = "$after" ] || fail "forwarding settings after the portals differ:$(diff <(echo "$before") <(echo "$after"))"
reaches side 10.99.1.9 || fail "the host's own routing does not work after the portals"
pass "after the portals every net.ipv4.conf.* and net.ipv6.conf.* setting is as before"
