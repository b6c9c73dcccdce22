# Sourced by scripts/package --install-test: the packages on a clean Debian 12
# root, as a user installs them. Needs root.
#   1. mmdebstrap makes the root (variant apt: the essential packages and
#      apt, nothing cached from an earlier run), from this machine's Debian
#      sources; only Debian's archive is asked for anything.
#   2. apt-get install ./tolvar_*.deb ./tolvar-gui_*.deb inside it resolves
#      every dependency from the archive alone; each program answers --help.
#   3. In the demo's namespaces (scripts/lib/mesh-demo.sh: stack, portal,
#      LAN), the installed daemon runs in the root as the service does: user
#      tolvar with CAP_NET_ADMIN alone (setpriv, since no init runs there),
#      tolvar-ctl connects it, and the LAN page comes through the mesh; after
#      the stop the client's routing rules are as they were.
#   4. apt-get purge leaves no file of the packages, no user and no group.
# Each step's time is printed; the whole is the stage's cost in CI.
# TOLVAR_INSTALL_BASE=FILE uses a root made earlier (`mmdebstrap --variant=apt
# bookworm FILE.tar SOURCES`) instead, to try the rest again quickly; CI
# always makes it afresh.

install_test_step() {
  echo "install test: $1 ($((SECONDS - install_test_started)) s)"
}

install_test_fail() {
  echo "install test: FAILED: $*" >&2
  [ -n "${demo_work:-}" ] && [ -d "$demo_work" ] && tail -n 40 "$demo_work"/*.log >&2
  return 1
}

install_test_in_root() { chroot "$install_root" "$@"; }

install_test_cleanup() {
  mesh_demo_down 2>/dev/null || true
  for mount in sys proc; do
    if mountpoint -q "$install_root/$mount"; then umount "$install_root/$mount" || umount -l "$install_root/$mount"; fi
  done
  # Never a removal through a mount that is still there: it would reach the
  # machine's own /dev, /proc or /sys.
  if findmnt -rn -o TARGET | grep -q "^$install_root/"; then
    echo "install test: $install_root still has mounts; left in place" >&2
  else
    rm -rf --one-file-system "$install_root"
  fi
  rm -rf "$demo_work"
}

install_test_make_devices() {
  local node major minor
  for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0 net/tun:10:200; do
    IFS=: read -r node major minor <<<"$node"
    [ -e "$install_root/dev/$node" ] && continue
    mkdir -p "$(dirname "$install_root/dev/$node")" && mknod -m 0666 "$install_root/dev/$node" c "$major" "$minor" ||
      return 1
  done
}

# install_test_run BUILD: BUILD holds the .debs and the devstack's server.
install_test_run() {
  local rc=0
  install_test_started=$SECONDS
  install_root=$(mktemp -d /tmp/tolvar-install-root-XXXXXX)
  demo_prefix="tvinst$$-"
  demo_build=$1
  demo_work=$(mktemp -d /tmp/tolvar-install-demo-XXXXXX)
  # shellcheck source=mesh-demo.sh
  . "$(dirname "${BASH_SOURCE[0]}")/mesh-demo.sh"
  install_test_steps "$1" || rc=$?
  install_test_cleanup
  [ "$rc" -eq 0 ] && echo "install test: passed in $((SECONDS - install_test_started)) s"
  return "$rc"
}

# Called where `set -e` does not hold: each step says itself what failed.
install_test_steps() {
  local build=$1 sources files page rules daemon_pid

  if [ -n "${TOLVAR_INSTALL_BASE:-}" ]; then
    tar -C "$install_root" -xf "$TOLVAR_INSTALL_BASE" || install_test_fail "unpack $TOLVAR_INSTALL_BASE" || return 1
    install_test_step "clean Debian 12 root unpacked from $TOLVAR_INSTALL_BASE"
  else
    sources=$(ls /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
    [ -n "$sources" ] || sources=/etc/apt/sources.list
    mmdebstrap --quiet --variant=apt bookworm "$install_root" "$sources" ||
      install_test_fail "mmdebstrap" || return 1
    install_test_step "clean Debian 12 root made"
  fi

  for mount in proc sys; do
    mount --bind "/$mount" "$install_root/$mount" || install_test_fail "mount $mount" || return 1
  done
  # The root's own device nodes, as a Debian system has them: mmdebstrap
  # makes the basic ones, and udev gives every user /dev/net/tun (the
  # service's user opens it with CAP_NET_ADMIN), whatever this machine's
  # own /dev says.
  install_test_make_devices || install_test_fail "device nodes" || return 1
  cp "$build"/tolvar_*.deb "$build"/tolvar-gui_*.deb "$install_root/tmp/" ||
    install_test_fail "copy the packages" || return 1
  # mmdebstrap leaves no package lists behind.
  install_test_in_root apt-get update -q >"$demo_work/apt-update.log" 2>&1 ||
    install_test_fail "apt-get update: $(tail -n 20 "$demo_work/apt-update.log")" || return 1
  install_test_in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    ./tmp/"$(basename "$build"/tolvar_*.deb)" ./tmp/"$(basename "$build"/tolvar-gui_*.deb)" \
    >"$demo_work/apt-install.log" 2>&1 </dev/null ||
    install_test_fail "apt-get install: $(tail -n 20 "$demo_work/apt-install.log")" || return 1
  install_test_step "tolvar and tolvar-gui installed with their dependencies from the archive"
  files=$(install_test_in_root dpkg-query -L tolvar tolvar-gui)

  for program in tolvar-daemon tolvar-ctl tolvar-portal skiv; do
    install_test_in_root "/usr/bin/$program" --help >/dev/null ||
      install_test_fail "$program --help" || return 1
  done
  install_test_in_root getent passwd tolvar >/dev/null || install_test_fail "no user tolvar" || return 1
  [ "$(stat -c '%U %a' "$install_root/etc/tolvar/daemon.conf")" = "root 644" ] ||
    install_test_fail "daemon.conf is not root's with mode 644" || return 1
  install_test_step "the programs answer --help; user, group and settings are in place"

  mesh_demo_up_without_client || install_test_fail "the demo's stack" || return 1
  mesh_demo_add_node client 10.99.0.2 br0 || install_test_fail "the client's namespace" || return 1
  # The root's resolver is the demo's, as /etc/netns gives every namespace of
  # the demo; its settings trust the demo's API server.
  printf 'nameserver %s\noptions timeout:1 attempts:2\n' "$demo_stack_address" >"$install_root/etc/resolv.conf"
  printf 'api_urls = %s\n' "$demo_api" >>"$install_root/etc/tolvar/daemon.conf"
  install_test_step "the demo's stack, portal and LAN are up"

  # The unit's user and capabilities, without an init to give them.
  demo_spawn client "$demo_work/client-daemon.log" chroot "$install_root" \
    setpriv --reuid tolvar --regid tolvar --clear-groups --inh-caps +net_admin --ambient-caps +net_admin \
    /usr/bin/tolvar-daemon
  daemon_pid=$!
  demo_pids+=("$daemon_pid")
  mesh_demo_wait_for "$demo_work/client-daemon.log" 'Started daemon on' 30 "$daemon_pid" ||
    install_test_fail "the installed daemon did not start" || return 1
  mesh_demo_ctl client up >"$demo_work/ctl.log" 2>&1 ||
    install_test_fail "tolvar-ctl up: $(cat "$demo_work/ctl.log")" || return 1
  page=
  for _ in $(seq 1 30); do
    page=$(demo_in client curl -sS --max-time 2 "http://$demo_lan_address/" 2>/dev/null) && break
    sleep 1
  done
  [ -n "$page" ] || install_test_fail "the LAN page did not come through the mesh" || return 1
  rules=$(demo_in client ip rule show)
  grep -q "uidrange $(install_test_in_root id -u tolvar)-" <<<"$rules" ||
    install_test_fail "no rule on the service user's uid: $rules" || return 1
  install_test_step "the installed daemon, run as tolvar, carried the LAN page through the mesh: \"$page\""

  mesh_demo_ctl client down >/dev/null 2>&1 || true
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || install_test_fail "the daemon's stop failed" || return 1
  rules=$(demo_in client ip rule show; demo_in client ip -6 rule show)
  if grep -qE '^520[6-9]:' <<<"$rules"; then install_test_fail "rules left after the stop: $rules" || return 1; fi

  install_test_in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tolvar tolvar-gui >"$demo_work/apt-purge.log" 2>&1 ||
    install_test_fail "apt-get purge: $(tail -n 20 "$demo_work/apt-purge.log")" || return 1
  while read -r file; do
    [ -z "$file" ] || [ "$file" = / ] && continue
    # Folders the package shares with others (/usr/bin, ...) stay.
    if [ -e "$install_root$file" ] && [ ! -d "$install_root$file" ]; then
      install_test_fail "$file is left after the purge" || return 1
    fi
  done <<<"$files"
  for left in /etc/tolvar /var/lib/tolvar /usr/share/doc/tolvar /usr/share/doc/tolvar-gui; do
    [ ! -e "$install_root$left" ] || install_test_fail "$left is left after the purge" || return 1
  done
  if install_test_in_root getent passwd tolvar >/dev/null || install_test_in_root getent group tolvar >/dev/null; then
    install_test_fail "user or group tolvar left after the purge" || return 1
  fi
  install_test_step "purged: no file, user or group of the package is left"
}
