#!/bin/sh
# CPU of skiv with its window on screen (the rain running) and with the
# window in the tray, each over SECONDS (default 20) after a warm-up, under
# Xvfb at 1280x800 with a tray. Prints the share of one core for each.
#   bench/skiv/rain_cpu.sh <skiv binary> [skiv options...]
# Use a Release build; sanitizer builds are several times slower.
set -eu
if [ -z "${TOLVAR_IN_XVFB:-}" ]; then
  TOLVAR_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$0" "$@"
fi
seconds=${SECONDS_PER_RUN:-20}
ticks=$(getconf CLK_TCK)
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 >/dev/null 2>&1 &
tray=$!
sleep 1

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

measure() {  # label, extra option
  "$@" >/dev/null 2>&1 &
  pid=$!
  sleep 5
  start=$(cpu_ticks "$pid")
  sleep "$seconds"
  end=$(cpu_ticks "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$end $start" | awk -v t="$ticks" -v s="$seconds" '{printf "%.1f", 100 * ($1 - $2) / t / s}'
}

visible=$(measure "$@")
hidden=$(measure "$@" --hidden)
kill "$tray"
echo "window on screen (rain running): ${visible} % of one core"
echo "window in the tray:              ${hidden} % of one core"
