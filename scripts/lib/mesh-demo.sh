# Sourced by scripts/run and the end-to-end test: a demo domain in network
# namespaces of its own, so nothing of the host's routing changes.
#
#   hub     a router: the clients' bridge (10.99.0.1/24), the portals' bridge
#           (10.99.1.1/24), and the development stack (API server, backend,
#           broker) on 198.51.100.1, a public address (a documentation one,
#           which lives only in these namespaces), as the operator's are
#   portal  10.99.1.3   tolvar-portal, exporting the LAN 192.168.77.0/24 and
#                       offering exit to public addresses through its uplink
#   lan     192.168.77.10, behind the portal: a small web page on port 80
#   client  10.99.0.2   tolvar-daemon, connected by tolvar-ctl up
# The hub also runs the demo's DNS server (198.51.100.1 port 53): the API
# server is api.tolvar.test and the broker kelm.tolvar.test, names only it
# knows, and every namespace of the demo asks it (/etc/netns/<ns>/
# resolv.conf, which `ip netns exec` puts in place of /etc/resolv.conf).
# The nodes reach the stack and each other through their default route, the
# route a full tunnel takes over: the daemon's own traffic (API server,
# broker, tethers) gets there only because it stays outside the tunnel, and
# a connected client's other traffic to the stack (the GUI's) goes through
# the mesh and leaves by the portal's exit.
# More clients: mesh_demo_add_client NAME ADDRESS (10.99.0.x).
#
# The caller sets, before mesh_demo_up:
#   demo_prefix  namespace name prefix (unique per run)
#   demo_build   build folder with tolvar-daemon, tolvar-portal, tolvar-ctl,
#                tolvar-devserver
#   demo_work    a folder of the run's own (state, logs, the page)
# and calls mesh_demo_down on every exit. Needs root.

demo_stack_address=198.51.100.1
demo_api_name=api.tolvar.test
demo_broker_name=kelm.tolvar.test
demo_lan_address=192.168.77.10
demo_pids=()

demo_ns() { echo "${demo_prefix}$1"; }
demo_in() { local ns; ns=$(demo_ns "$1"); shift; ip netns exec "$ns" "$@"; }
# Starts a program in a namespace in the background; $! is the program
# itself (`ip netns exec` execs it), so it can be signalled and waited for.
# A shell function run with & would be a subshell that a signal ends while
# the program runs on in its namespace.
demo_spawn() {
  local ns log=$2
  ns=$(demo_ns "$1")
  shift 2
  ip netns exec "$ns" "$@" >>"$log" 2>&1 &
}

# mesh_demo_wait_for FILE PATTERN SECONDS PID: waits until FILE has a line
# matching PATTERN; fails when PID ends first or the time runs out.
mesh_demo_wait_for() {
  local file=$1 pattern=$2 seconds=$3 pid=$4
  for _ in $(seq 1 $((seconds * 10))); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The namespace NAME and its resolver: the demo's DNS server only.
mesh_demo_add_namespace() {
  local ns
  ns=$(demo_ns "$1")
  ip netns add "$ns"
  mkdir -p "/etc/netns/$ns"
  printf 'nameserver %s\noptions timeout:1 attempts:2\n' "$demo_stack_address" >"/etc/netns/$ns/resolv.conf"
  ip -n "$ns" link set lo up
}

# A node on a bridge of the hub: namespace NAME with "up0" at ADDRESS/24 and
# its default route through the hub (the bridge's .1).
mesh_demo_add_node() {
  local name=$1 address=$2 bridge=$3 ns hub
  ns=$(demo_ns "$name")
  hub=$(demo_ns hub)
  mesh_demo_add_namespace "$name"
  # No duplicate address detection on a private link: the addresses are
  # there at once, and the routing tables stay still from then on.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.accept_dad=0
  ip -n "$hub" link add "v-$name" type veth peer name up0 netns "$ns"
  ip -n "$hub" link set "v-$name" master "$bridge" up
  ip -n "$ns" addr add "$address/24" dev up0
  ip -n "$ns" link set up0 up
  ip -n "$ns" route add default via "${address%.*}.1"
}

mesh_demo_value() { sed -n "s/^$1: //p" "$demo_work/devstack.out" | head -1; }

mesh_demo_start_devstack() {
  local hub
  hub=$(demo_ns hub)
  mesh_demo_add_namespace hub
  ip -n "$hub" addr add "$demo_stack_address/32" dev lo
  ip netns exec "$hub" sysctl -qw net.ipv4.ip_forward=1
  local bridge=0
  for subnet in 10.99.0 10.99.1; do
    ip -n "$hub" link add "br$bridge" type bridge
    ip -n "$hub" addr add "$subnet.1/24" dev "br$bridge"
    ip -n "$hub" link set "br$bridge" up
    bridge=$((bridge + 1))
  done
  demo_spawn hub "$demo_work/dns.log" python3 "$demo_root/scripts/lib/demo-dns.py" "$demo_stack_address" \
    "$demo_api_name=$demo_stack_address" "$demo_broker_name=$demo_stack_address"
  demo_pids+=($!)
  mesh_demo_wait_for "$demo_work/dns.log" '^demo DNS serves' 30 "$!" || {
    echo "mesh demo: the DNS server did not start:" >&2
    cat "$demo_work/dns.log" >&2
    return 1
  }
  TOLVAR_DEVSERVER=$demo_build/devstack/tolvar-devserver ip netns exec "$hub" \
    "$demo_root/scripts/devstack" --host "$demo_stack_address" --api-name "$demo_api_name" \
    --broker-name "$demo_broker_name" --state "$demo_work/state" >"$demo_work/devstack.out" 2>&1 &
  demo_pids+=($!)
  mesh_demo_wait_for "$demo_work/devstack.out" '^private-region: ' 30 "$!" || {
    echo "mesh demo: the development stack did not start:" >&2
    cat "$demo_work/devstack.out" >&2
    return 1
  }
  demo_api=$(mesh_demo_value api)
  demo_anon_key=$(mesh_demo_value anon-key)
  demo_password=$(mesh_demo_value demo-password)
  demo_guest_password=$(mesh_demo_value guest-password)
  (umask 077; mesh_demo_value token >"$demo_work/portal-token")
}

mesh_demo_start_portal() {
  tolvar_portal_log=$demo_work/portal.log
  demo_spawn portal "$tolvar_portal_log" "$demo_build/tolvar-portal/tolvar-portal" --api "$demo_api" \
    --name demo-portal --domain demo --region us --token-file "$demo_work/portal-token" --exit-via up0 ${demo_portal_flags:-}
  demo_portal_pid=$!
  demo_pids+=("$demo_portal_pid")
  mesh_demo_wait_for "$tolvar_portal_log" 'Portal demo-portal runs on' 30 "$demo_portal_pid" || {
    echo "mesh demo: the portal did not start:" >&2
    cat "$tolvar_portal_log" >&2
    return 1
  }
}

mesh_demo_start_lan() {
  local portal lan
  portal=$(demo_ns portal)
  lan=$(demo_ns lan)
  mesh_demo_add_namespace lan
  ip -n "$portal" link add lan0 type veth peer name eth0 netns "$lan"
  ip -n "$portal" addr add 192.168.77.1/24 dev lan0
  ip -n "$portal" link set lan0 up
  ip -n "$lan" addr add "$demo_lan_address/24" dev eth0
  ip -n "$lan" link set eth0 up
  ip -n "$lan" route add default via 192.168.77.1
  mkdir -p "$demo_work/www"
  echo "Hello from the LAN behind the Tolvar portal" >"$demo_work/www/index.html"
  demo_spawn lan "$demo_work/lan.log" python3 "$demo_root/scripts/lib/lan-web-server.py" "$demo_lan_address" \
    "$demo_work/www"
  demo_pids+=($!)
  for _ in $(seq 1 100); do
    demo_in lan curl -s -o /dev/null "http://$demo_lan_address/" && return 0
    sleep 0.1
  done
  echo "mesh demo: the LAN's web server did not start:" >&2
  cat "$demo_work/lan.log" >&2
  return 1
}

# mesh_demo_add_client NAME ADDRESS: a client namespace with its own daemon.
mesh_demo_add_client() {
  local name=$1 address=$2
  mesh_demo_add_node "$name" "$address" br0
  demo_spawn "$name" "$demo_work/$name-daemon.log" "$demo_build/tolvar-daemon/tolvar-daemon" ${demo_daemon_flags:-}
  demo_pids+=($!)
  mesh_demo_wait_for "$demo_work/$name-daemon.log" 'Started daemon on' 30 "$!" || {
    echo "mesh demo: the daemon of $name did not start:" >&2
    cat "$demo_work/$name-daemon.log" >&2
    return 1
  }
}

# mesh_demo_ctl NAME up|down [E-MAIL PASSWORD]: tolvar-ctl in that namespace.
mesh_demo_ctl() {
  local name=$1 command=$2 email=${3:-demo@tolvar.test} password=${4:-$demo_password}
  if [ "$command" = up ]; then
    printf '%s\n' "$password" | demo_in "$name" "$demo_build/tolvar-ctl/tolvar-ctl" up --backend "$demo_api" \
      --anon-key "$demo_anon_key" --email "$email" --domain demo --region us
  else
    demo_in "$name" "$demo_build/tolvar-ctl/tolvar-ctl" down
  fi
}

# The stack, the portal and its LAN: all but a client.
mesh_demo_up_without_client() {
  demo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$demo_work"
  mesh_demo_start_devstack || return 1
  mesh_demo_add_node portal 10.99.1.3 br1
  mesh_demo_start_lan || return 1
  mesh_demo_start_portal || return 1
}

mesh_demo_up() {
  mesh_demo_up_without_client || return 1
  mesh_demo_add_client client 10.99.0.2 || return 1
}

mesh_demo_down() {
  local pid ns namespaces left cgroup cgroups=()
  namespaces=$(ip netns list | awk '{print $1}' | grep "^${demo_prefix}" || true)
  # The cgroups the daemons and portals made for themselves: a clean exit
  # removes its own, one killed here leaves it (its next start would sweep it).
  for ns in $namespaces; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      cgroup=$(sed -n 's/^0:://p' "/proc/$pid/cgroup" 2>/dev/null)
      case "$cgroup" in */tolvar-daemon.* | */tolvar-portal.*) cgroups+=("$cgroup") ;; esac
    done
  done
  for pid in "${demo_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${demo_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  demo_pids=()
  # Whatever still runs in the demo's namespaces was started by it (a
  # process its parent left behind): it ends with them.
  for ns in $namespaces; do
    left=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$left" ] && kill -KILL $left 2>/dev/null
    ip netns delete "$ns" 2>/dev/null || true
  done
  for cgroup in "${cgroups[@]}"; do
    rmdir "$(findmnt -n -t cgroup2 -o TARGET | head -1)$cgroup" 2>/dev/null || true
  done
  # Ends with success when there was nothing to remove: scripts/run calls
  # this under `set -e` before it starts.
  if [ -n "$demo_prefix" ]; then
    for ns in /etc/netns/"${demo_prefix}"*; do
      if [ -d "$ns" ]; then rm -rf "$ns"; fi
    done
  fi
}
