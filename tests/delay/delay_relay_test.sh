#!/usr/bin/env bash
# The delay relay in a router namespace between two others (root): for
# each delay, every datagram sent across arrives, in the order sent, none
# sooner than the delay after it left (and within a generous bound of it),
# and through the relay (its own count); and a TCP stream of a few MiB,
# which the kernel hands the relay as super-segments, arrives intact.
#   delay_relay_test.sh RELAY
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
relay=$1
[ "$(id -u)" -eq 0 ] || { echo "delay_relay_test: needs root" >&2; exit 1; }
# shellcheck source=../../bench/delay/delay-relay.sh
. "$here/../../bench/delay/delay-relay.sh"

prefix="tvdr$$-"
work=$(mktemp -d /tmp/tolvar-delay-test-XXXXXX)
cleanup() {
  delay_relay_down
  for ns in a hub b; do ip netns delete "$prefix$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for ns in a hub b; do
  ip netns add "$prefix$ns"
  ip -n "$prefix$ns" link set lo up
done
ip -n "${prefix}hub" link add ha type veth peer name up0 netns "${prefix}a"
ip -n "${prefix}hub" link add hb type veth peer name up0 netns "${prefix}b"
ip -n "${prefix}hub" addr add 10.77.0.1/24 dev ha
ip -n "${prefix}hub" addr add 10.77.1.1/24 dev hb
ip -n "${prefix}a" addr add 10.77.0.2/24 dev up0
ip -n "${prefix}b" addr add 10.77.1.2/24 dev up0
for link in "hub ha" "hub hb" "a up0" "b up0"; do
  set -- $link
  ip -n "$prefix$1" link set "$2" up
done
ip -n "${prefix}a" route add default via 10.77.0.1
ip -n "${prefix}b" route add default via 10.77.1.1
ip netns exec "${prefix}hub" sysctl -qw net.ipv4.ip_forward=1

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# wait_ready FILE: the receiver has bound its socket.
wait_ready() {
  for _ in $(seq 1 100); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  return 1
}

count=500
for delay in 0 40; do
  log=$work/relay-$delay.log
  delay_relay_up "${prefix}hub" "$relay" "$log" "$delay" ha hb

  rm -f "$work/ready"
  ip netns exec "${prefix}b" python3 "$here/delay_probe.py" receive-udp 10.77.1.2 9000 "$count" "$work/ready" \
    >"$work/udp-$delay.txt" &
  receiver=$!
  wait_ready "$work/ready" || fail "delay $delay: the UDP receiver did not start"
  ip netns exec "${prefix}a" python3 "$here/delay_probe.py" send-udp 10.77.1.2 9000 "$count"
  wait "$receiver" || fail "delay $delay: the UDP receiver failed"
  verdict=$(awk -v count="$count" -v delay="$delay" '
    { if ($1 != NR - 1) disorder++; d = ($3 - $2) / 1e6; if (NR == 1 || d < low) low = d; if (d > high) high = d }
    END {
      if (NR != count) { printf "%d of %d datagrams arrived", NR, count; exit }
      if (disorder) { printf "%d datagrams out of order", disorder; exit }
      if (low < delay) { printf "one arrived after %.3f ms, before the delay", low; exit }
      if (high > delay + 2000) { printf "one took %.3f ms", high; exit }
      printf "ok %.3f %.3f", low, high }' "$work/udp-$delay.txt")
  case "$verdict" in
    ok*) echo "delay $delay ms: $count datagrams in order, delays ${verdict#ok } ms (lowest, highest)" ;;
    *) fail "delay $delay ms: $verdict" ;;
  esac

  rm -f "$work/ready"
  ip netns exec "${prefix}b" python3 "$here/delay_probe.py" receive-tcp 10.77.1.2 9001 "$work/ready" \
    >"$work/tcp-received-$delay.txt" &
  receiver=$!
  wait_ready "$work/ready" || fail "delay $delay: the TCP receiver did not start"
  ip netns exec "${prefix}a" python3 "$here/delay_probe.py" send-tcp 10.77.1.2 9001 $((8 << 20)) \
    >"$work/tcp-sent-$delay.txt" || fail "delay $delay: the TCP sender failed"
  wait "$receiver" || fail "delay $delay: the TCP receiver failed"
  if [ "$(cat "$work/tcp-sent-$delay.txt")" != "$(cat "$work/tcp-received-$delay.txt")" ]; then
    fail "delay $delay ms: the TCP stream arrived changed or cut short"
  fi

  delay_relay_down
  cat "$log"
  forwarded=$(sed -n 's/.*forwarded \([0-9]*\) packets.*/\1/p' "$log" | tail -1)
  [ "${forwarded:-0}" -ge "$count" ] || fail "delay $delay ms: the relay forwarded ${forwarded:-no} packets, fewer than were sent"
  grep -q ' dropped 0 (ring full), 0 refused' "$log" || fail "delay $delay ms: the relay dropped or was refused packets"
done

[ "$failures" -eq 0 ] || exit 1
echo "delay relay: all cases passed"
