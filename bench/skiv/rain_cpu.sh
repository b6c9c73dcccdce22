#!/bin/sh
# CPU of skiv with its window on screen (the rain running) and with the
# window in the tray, each over SECONDS_PER_RUN (default 20) seconds after a
# warm-up, under Xvfb with a tray, on a screen of the given size (default
# 1280x800) with the window filling it. Prints the share of one core for
# each, and the size.
#   bench/skiv/rain_cpu.sh [WIDTHxHEIGHT] <skiv binary> [skiv options...]
# Use a Release build; sanitizer builds are several times slower.
set -eu
size=1280x800
case "${1:-}" in
  [0-9]*x[0-9]*) size=$1; shift ;;
esac
if [ $# -lt 1 ]; then
  echo "usage: $0 [WIDTHxHEIGHT] <skiv binary> [skiv options...]" >&2
  exit 2
fi
if [ -z "${TOLVAR_IN_XVFB:-}" ]; then
  TOLVAR_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 ${size}x24 -nolisten tcp" "$0" "$size" "$@"
fi
seconds=${SECONDS_PER_RUN:-20}
ticks=$(getconf CLK_TCK)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 >/dev/null 2>&1 &
tray=$!
sleep 1

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

measure() {  # skiv and its options
  # Preferences of its own: no session of the user's, no geometry kept
  # from another run, and no other skiv of the user's to defer to.
  "$@" --preferences "$work/preferences.json" --window-size "$size" >/dev/null 2>&1 &
  pid=$!
  sleep 5
  start=$(cpu_ticks "$pid")
  sleep "$seconds"
  end=$(cpu_ticks "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -f "$work/preferences.json"
  echo "$end $start" | awk -v t="$ticks" -v s="$seconds" '{printf "%.1f", 100 * ($1 - $2) / t / s}'
}

visible=$(measure "$@")
hidden=$(measure "$@" --hidden)
kill "$tray"
echo "screen ${size}, window on screen (rain running): ${visible} % of one core"
echo "screen ${size}, window in the tray:              ${hidden} % of one core"
