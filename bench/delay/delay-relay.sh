# Sourced by bench/tunnel.sh and the relay's own test: adds a delay to what
# a router namespace forwards, with tolvar-delay-relay. Every packet that
# comes in on one of the given interfaces and is not for the namespace
# itself is routed into the relay's TUN device (a rule per interface, to a
# table of its own); the relay writes it back after the delay, and from the
# device the main table routes it on. So each direction through the router
# gets the delay once, and the kernel forwards nothing past the relay.
#   delay_relay_up NAMESPACE RELAY LOG DELAY_MS INTERFACE...
#   delay_relay_down
# Needs root.

delay_relay_device=tvdelay0
delay_relay_table=4077
delay_relay_pid=
delay_relay_namespace=
delay_relay_log=
delay_relay_interfaces=()

delay_relay_up() {
  local ns=$1 relay=$2 log=$3 delay=$4 started iface
  shift 4
  started=$(grep -c "^delay relay on $delay_relay_device: " "$log" 2>/dev/null || true)
  ip netns exec "$ns" "$relay" --device "$delay_relay_device" --delay "$delay" >>"$log" 2>&1 &
  delay_relay_pid=$!
  delay_relay_namespace=$ns
  delay_relay_log=$log
  delay_relay_interfaces=("$@")
  for _ in $(seq 1 100); do
    [ "$(grep -c "^delay relay on $delay_relay_device: $delay ms" "$log" 2>/dev/null)" -gt "${started:-0}" ] && break
    kill -0 "$delay_relay_pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! kill -0 "$delay_relay_pid" 2>/dev/null; then
    echo "delay relay: did not start:" >&2
    cat "$log" >&2
    return 1
  fi
  # The device's queue holds what arrives while the relay waits for a
  # core: a loaded machine can keep it off one for tens of milliseconds,
  # and at a gigabit of 1.3 kB datagrams the default 500 packets last 5 ms.
  ip -n "$ns" link set "$delay_relay_device" txqueuelen 65536 up
  # What comes back out of the device arrives on it from an address that
  # does not route through it: not a spoof here.
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 "net.ipv4.conf.$delay_relay_device.rp_filter=0"
  ip -n "$ns" route add default dev "$delay_relay_device" table "$delay_relay_table"
  ip -n "$ns" -6 route add default dev "$delay_relay_device" table "$delay_relay_table" 2>/dev/null || true
  for iface in "$@"; do
    ip -n "$ns" rule add iif "$iface" lookup "$delay_relay_table" priority "$delay_relay_table"
    ip -n "$ns" -6 rule add iif "$iface" lookup "$delay_relay_table" priority "$delay_relay_table" 2>/dev/null || true
  done
}

# Takes the rules out and ends the relay (its device goes with it, and the
# table's routes with the device); it prints its counts into its log.
delay_relay_down() {
  local iface dropped
  [ -n "$delay_relay_pid" ] || return 0
  # Packets the kernel dropped before the relay read them (its queue full).
  dropped=$(ip -n "$delay_relay_namespace" -s -s link show "$delay_relay_device" 2>/dev/null |
    awk '/TX:/ { getline; print $4; exit }')
  echo "delay relay on $delay_relay_device: its device dropped ${dropped:-?} packets (queue full)" >>"$delay_relay_log"
  for iface in "${delay_relay_interfaces[@]}"; do
    ip -n "$delay_relay_namespace" rule del iif "$iface" lookup "$delay_relay_table" 2>/dev/null || true
    ip -n "$delay_relay_namespace" -6 rule del iif "$iface" lookup "$delay_relay_table" 2>/dev/null || true
  done
  kill -TERM "$delay_relay_pid" 2>/dev/null || true
  wait "$delay_relay_pid" 2>/dev/null || true
  delay_relay_pid=
}
