# Sourced by the tests that run scripts/devstack as a developer would.
# start_devstack <scripts/devstack> <work folder>: starts it on free ports
# (picked by trying: the script says when one is taken), with its output in
# <work>/out, and sets $pid, $port and $broker_port. Fails after five tries.
# The ports lie below the kernel's ephemeral range (32768 up), where no
# outgoing connection and no bind of port 0 by a test running beside it
# takes them between the pick and the script's own bind.
start_devstack() {
  local script=$1 work=$2
  for _ in 1 2 3 4 5; do
    port=$((10000 + RANDOM % 22000))
    broker_port=$((port + 1))
    "$script" --api-port "$port" --broker-port "$broker_port" --state "$work/state" >"$work/out" 2>&1 &
    pid=$!
    for _ in $(seq 1 200); do
      grep -q '^private-region: ' "$work/out" && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    wait "$pid" 2>/dev/null || true
    pid=
  done
  return 1
}
