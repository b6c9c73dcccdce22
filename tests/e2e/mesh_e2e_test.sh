#!/usr/bin/env bash
# The whole mesh as users meet it, in network namespaces of the test's own
# (root): the development stack, a portal exporting a LAN, and clients whose
# daemons tolvar-ctl connects.
#   mesh_e2e_test.sh <build folder>
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
demo_build=$(cd "$1" && pwd)
demo_prefix="tve2e$$-"
demo_work=$(mktemp -d /tmp/tolvar-e2e-XXXXXX)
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

# The page through the mesh within `seconds` (a new path starts with the
# discovery of stream, route and tether).
fetch_within() {
  local ns=$1 seconds=$2
  for _ in $(seq 1 "$seconds"); do
    demo_in "$ns" curl -sS --max-time 2 "http://$demo_lan_address/" 2>/dev/null && return 0
    sleep 1
  done
  return 1
}
ping_within() {
  local ns=$1 address=$2 seconds=$3
  for _ in $(seq 1 "$seconds"); do
    demo_in "$ns" ping -q -c 1 -W 2 "$address" >/dev/null 2>&1 && return 0
    sleep 1
  done
  return 1
}
routing() { demo_in "$1" ip rule; demo_in "$1" ip -6 rule; demo_in "$1" ip route show table all; }
# DNS packets of the client that entered its tunnel (dropped there, see below).
leaked_lookups() {
  demo_in client nft list chain inet tolvar_e2e_leaks output | grep -o 'packets [0-9]*' |
    awk '{ sum += $2 } END { print sum + 0 }'
}
# The pid of the program named $2 in namespace $1, and the cgroup of a pid.
program_pid() {
  local pid
  for pid in $(ip netns pids "$(demo_ns "$1")"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] && echo "$pid" && return 0
  done
  return 1
}
cgroup_of() { sed -n 's/^0:://p' "/proc/$1/cgroup"; }
overlay_address() { demo_in "$1" ip -4 -o addr show dev "$2" | awk '{print $4}' | cut -d/ -f1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
# scripts/run sweeps what a demo killed hard left behind before it starts,
# under `set -e`: with nothing to sweep, that must succeed.
mesh_demo_down || fail "sweeping a demo that is not there failed"
mesh_demo_up || fail "the demo did not come up"
before=$(routing client)
# The daemon reaches the API server and the broker by name, through the
# demo's DNS server. Its lookups must leave beside the tunnel like the rest
# of its own traffic: one that enters the client's tunnel is dropped and
# counted here (through the portal's exit it would otherwise be answered,
# and a leak would go unseen).
demo_in client nft -f - <<'NFT' || fail "the leak counter"
table inet tolvar_e2e_leaks {
  chain output {
    type filter hook output priority 0; policy accept;
    oifname "tolvar" udp dport 53 counter drop
    oifname "tolvar" tcp dport 53 counter drop
  }
}
NFT
case "$demo_api" in
  http://api.tolvar.test:*) ;;
  *) fail "the API server is not reached by name: $demo_api" ;;
esac

# Connect: the daemon acknowledges, the LAN page and its host answer through
# the portal, and the LAN host sees the client's overlay address.
answer=$(mesh_demo_ctl client up) || fail "tolvar-ctl up: $answer"
[ "$answer" = "IPC_ACK success" ] || fail "tolvar-ctl up answered: $answer"
pass "tolvar-ctl up: $answer"
# Both run in cgroups of their own, which the kernel marks the sockets of.
daemon_pid=$(program_pid client tolvar-daemon) || fail "no daemon in the client's namespace"
[[ "$(cgroup_of "$daemon_pid")" == */tolvar-daemon."$daemon_pid" ]] ||
  fail "the daemon runs in cgroup $(cgroup_of "$daemon_pid")"
portal_cgroup=$(cgroup_of "$demo_portal_pid")
[[ "$portal_cgroup" == */tolvar-portal."$demo_portal_pid" ]] || fail "the portal runs in cgroup $portal_cgroup"
pass "the daemon and the portal run in their own cgroups"
client_ip=$(overlay_address client tolvar)
portal_ip=$(overlay_address portal tolvar-portal)
[ -n "$client_ip" ] && [ -n "$portal_ip" ] || fail "no overlay addresses (client '$client_ip', portal '$portal_ip')"
page=$(fetch_within client 20) || fail "the LAN page did not come through the mesh"
[ "$page" = "Hello from the LAN behind the Tolvar portal" ] || fail "the LAN page read: $page"
pass "LAN page through the mesh"
demo_in client ping -q -c 3 -W 5 "$demo_lan_address" >/dev/null || fail "ping to the LAN host"
grep -q "^$client_ip - - .*GET / " "$demo_work/lan.log" || fail "the LAN host did not see $client_ip: $(cat "$demo_work/lan.log")"
pass "the LAN host sees the client's overlay address $client_ip"
ping_within client "$portal_ip" 10 || fail "ping to the portal's overlay address $portal_ip"
pass "ping to the portal's overlay address"

# A large TCP transfer each way between the client and the LAN host: the
# kernels hand the tunnels super-segments, which the egress pumps split to
# the clamp's size and the ingress pumps merge again (their counts are
# checked after the disconnect, when the daemon logs them), and every byte
# arrives as it was sent.
head -c 16M /dev/urandom >"$demo_work/blob"
listening() { demo_in lan ss -Htln "sport = :$1" | grep -q .; }
demo_spawn lan "$demo_work/upload.log" sh -c "exec nc -l $demo_lan_address 5001 >'$demo_work/blob.up'"
upload_pid=$!
for _ in $(seq 1 100); do listening 5001 && break; sleep 0.05; done
demo_in client timeout 120 nc -N "$demo_lan_address" 5001 <"$demo_work/blob" || fail "the upload to the LAN host"
wait "$upload_pid"
cmp -s "$demo_work/blob" "$demo_work/blob.up" || fail "the upload arrived changed ($(stat -c %s "$demo_work/blob.up") bytes)"
demo_spawn lan "$demo_work/download.log" sh -c "exec nc -N -l $demo_lan_address 5002 <'$demo_work/blob'"
for _ in $(seq 1 100); do listening 5002 && break; sleep 0.05; done
demo_in client timeout 120 nc -d "$demo_lan_address" 5002 >"$demo_work/blob.down" || fail "the download from the LAN host"
cmp -s "$demo_work/blob" "$demo_work/blob.down" || fail "the download arrived changed ($(stat -c %s "$demo_work/blob.down") bytes)"
pass "16 MiB each way between the client and the LAN host, intact"

# tolvar-ctl status: the client's tether to the portal is direct, with a
# round trip, and its byte counts move with traffic.
bytes_of() { python3 -c 'import json,sys; print(sum(int(t["bytes_in"]) for t in json.load(sys.stdin)["anchor"]["tethers"]))'; }
status=$(demo_in client "$demo_build/tolvar-ctl/tolvar-ctl" status) || fail "tolvar-ctl status: $status"
grep -q "^  overlay address: $client_ip/" <<<"$status" || fail "tolvar-ctl status lacks the overlay address: $status"
grep -q "^  path: direct, " <<<"$status" || fail "tolvar-ctl status shows no direct tether: $status"
grep -q "^  round trip: [0-9]* ms$" <<<"$status" || fail "tolvar-ctl status shows no round trip: $status"
received_before=$(demo_in client "$demo_build/tolvar-ctl/tolvar-ctl" status --json | bytes_of) ||
  fail "tolvar-ctl status --json"
fetch_within client 20 >/dev/null || fail "the LAN page did not come through the mesh again"
received_after=$(demo_in client "$demo_build/tolvar-ctl/tolvar-ctl" status --json | bytes_of) ||
  fail "tolvar-ctl status --json"
[ "$received_after" -gt "$received_before" ] ||
  fail "the tethers' received bytes did not move: $received_before -> $received_after"
pass "tolvar-ctl status: a direct tether with its round trip, bytes received $received_before -> $received_after"

# A second client of another user reaches the first client's overlay
# address, but not the network that the portal exports to its owner only.
mesh_demo_add_client guest 10.99.0.4 || fail "the guest's daemon did not start"
answer=$(mesh_demo_ctl guest up guest@tolvar.test "$demo_guest_password") || fail "guest up: $answer"
ping_within guest "$client_ip" 20 || fail "the guest cannot reach the first client at $client_ip"
pass "a second client reaches the first client's overlay address"
if demo_in guest curl -sS --max-time 5 "http://$demo_lan_address/" >/dev/null 2>&1; then
  fail "a user who does not own the portal reached its LAN"
fi
pass "the portal's LAN refuses another user"

# A daemon without CAP_NET_ADMIN refuses the start and says what it lacks.
mesh_demo_add_node nocap 10.99.0.6 br0
demo_spawn nocap "$demo_work/nocap-daemon.log" capsh --drop=cap_net_admin -- -c \
  "exec $demo_build/tolvar-daemon/tolvar-daemon --port 3001"
demo_pids+=($!)
mesh_demo_wait_for "$demo_work/nocap-daemon.log" 'Started daemon on' 30 "$!" || fail "the daemon without CAP_NET_ADMIN"
answer=$(printf '%s\n' "$demo_guest_password" | demo_in nocap "$demo_build/tolvar-ctl/tolvar-ctl" up \
  --backend "$demo_api" --anon-key "$demo_anon_key" --email guest@tolvar.test --domain demo --region us \
  --daemon-port 3001) && fail "a daemon without CAP_NET_ADMIN acknowledged: $answer"
case "$answer" in
  "IPC_NACK Error creating interface: creating a TUN device needs CAP_NET_ADMIN"*) ;;
  *) fail "the refusal read: $answer" ;;
esac
pass "a daemon without CAP_NET_ADMIN answers: ${answer:0:80}..."

# The GUI in a client namespace of its own: a click on connect carries the
# LAN page through the mesh, a click on disconnect ends it.
gui_test=$demo_build/tests/skiv/test_skiv_connect_mesh
if [ -x "$gui_test" ]; then
  mesh_demo_add_node desk 10.99.0.5 br0
  demo_in desk env QT_QPA_PLATFORM=offscreen TOLVAR_E2E_BACKEND="$demo_api" TOLVAR_E2E_ANON_KEY="$demo_anon_key" \
    TOLVAR_E2E_PASSWORD="$demo_password" TOLVAR_E2E_PAGE="http://$demo_lan_address/" \
    TOLVAR_E2E_TEXT="Hello from the LAN behind the Tolvar portal" "$gui_test" >"$demo_work/gui.log" 2>&1 ||
    fail "the GUI's connect through the mesh: $(grep -E 'FAIL|Loc:' "$demo_work/gui.log" | head -5)"
  pass "the GUI connects, carries the LAN page and disconnects"
else
  fail "$gui_test is missing"
fi

# The portal dies: the client's traffic fails, and comes back after the
# portal restarts, with nothing done on the client.
killed_portal_cgroup=$(cgroup_of "$demo_portal_pid")
kill -KILL "$demo_portal_pid"
wait "$demo_portal_pid" 2>/dev/null
if demo_in client curl -sS --max-time 3 "http://$demo_lan_address/" >/dev/null 2>&1; then
  fail "the LAN answered with the portal dead"
fi
# A portal killed hard leaves its table and forwarding; the restarted one
# on the same device removes them first. (Its log starts anew, so that the
# wait is for the new portal's line.)
mv "$tolvar_portal_log" "$demo_work/portal-killed.log"
mesh_demo_start_portal || fail "the portal did not restart"
# ...and so does the cgroup of the one killed hard.
[ -d "$(findmnt -n -t cgroup2 -o TARGET | head -1)$killed_portal_cgroup" ] &&
  fail "the cgroup of the portal killed hard, $killed_portal_cgroup, outlived the restart"
fetch_within client 90 >/dev/null || fail "the client did not recover after the portal restarted"
pass "the client recovers after the portal restarts"

# The client's network changes with the tunnel up (an address comes, as a
# roam brings one): the daemon connects to its broker again at once, which
# it finds by name, and the page comes through again. No lookup of the
# daemon entered the tunnel, then or ever.
queries_before=$(wc -l <"$demo_work/dns.log")
demo_in client ip addr add 10.99.0.12/24 dev up0
looked_up=0
for _ in $(seq 1 100); do
  if tail -n +"$((queries_before + 1))" "$demo_work/dns.log" | grep -q "^query $demo_broker_name from 10\.99\.0\."; then
    looked_up=1
    break
  fi
  sleep 0.1
done
[ "$looked_up" = 1 ] ||
  fail "the daemon did not look its broker up again after the network change ($(leaked_lookups) DNS packets entered the tunnel)"
fetch_within client 30 >/dev/null || fail "the LAN page did not come through after the network change"
demo_in client ip addr del 10.99.0.12/24 dev up0
leaked=$(leaked_lookups)
[ "$leaked" = 0 ] || fail "$leaked DNS packets of the client entered its tunnel"
pass "after a network change the daemon looks its broker up beside the tunnel and carries the page again"

# Disconnect: the routing is exactly as before, and the LAN is out of reach.
answer=$(mesh_demo_ctl client down) || fail "tolvar-ctl down: $answer"
[ "$answer" = "IPC_ACK success" ] || fail "tolvar-ctl down answered: $answer"
after=$(routing client)
[ "$before" = "$after" ] || fail "routing after down differs:$(diff <(echo "$before") <(echo "$after"))"
if demo_in client curl -sS --max-time 3 "http://$demo_lan_address/" >/dev/null 2>&1; then
  fail "the LAN answered after tolvar-ctl down"
fi
pass "tolvar-ctl down restores the routing"
# The client's pumps counted what the transfers made of offloads.
grep -Eq 'Skiv egress split [1-9][0-9]* super-segments' "$demo_work/client-daemon.log" ||
  fail "the client's tunnel read no super-segments: $(grep -E 'egress split|offloads' "$demo_work/client-daemon.log")"
grep -Eq 'Skiv ingress merged [1-9][0-9]* packets' "$demo_work/client-daemon.log" ||
  fail "the client's tunnel merged no packets: $(grep -E 'ingress merged|offloads' "$demo_work/client-daemon.log")"
pass "the client's tunnel split super-segments it read and merged segments it wrote"

# The portal stops on SIGTERM and takes what it set up with it: the device,
# its table and the forwarding it turned on. A start that fails (a
# wrong token) ends the program with an error and leaves nothing behind.
portal_cgroup=$(cgroup_of "$demo_portal_pid")
kill -TERM "$demo_portal_pid"
wait "$demo_portal_pid" || fail "the portal's stop failed: $(tail -5 "$tolvar_portal_log")"
[ -d "$(findmnt -n -t cgroup2 -o TARGET | head -1)$portal_cgroup" ] && fail "the portal's cgroup $portal_cgroup outlived it"
demo_in portal ip link show tolvar-portal >/dev/null 2>&1 && fail "the portal's device outlived it"
demo_in portal nft list tables | grep -q tolvar_portal && fail "the portal's masquerade outlived it"
[ "$(demo_in portal cat /proc/sys/net/ipv4/ip_forward)" = 0 ] || fail "the portal turned global forwarding on"
[ "$(demo_in portal cat /proc/sys/net/ipv4/conf/lan0/forwarding)" = 0 ] || fail "the portal left forwarding on"
echo "not-a-token" >"$demo_work/wrong-token"
if demo_in portal "$demo_build/tolvar-portal/tolvar-portal" --api "$demo_api" --name demo-portal --domain demo \
  --region us --token-file "$demo_work/wrong-token" >"$demo_work/wrong-portal.log" 2>&1; then
  fail "a portal with a wrong token started"
fi
grep -q "Failed to start the portal" "$demo_work/wrong-portal.log" || fail "no error: $(cat "$demo_work/wrong-portal.log")"
demo_in portal ip link show tolvar-portal >/dev/null 2>&1 && fail "a failed portal left its device"
pass "the portal stops cleanly, and a failed start leaves nothing"
