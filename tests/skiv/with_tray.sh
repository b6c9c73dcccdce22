#!/bin/sh
# Runs a test inside its own Xvfb display with a system tray (trayer), as a
# desktop session would have one: plain Xvfb has none. The tray is ended by
# its own PID when the test is done.
#   with_tray.sh <test binary> [arguments...]
set -u
if [ -z "${TOLVAR_IN_XVFB:-}" ]; then
  TOLVAR_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$0" "$@"
fi
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 >/dev/null 2>&1 &
tray=$!
QT_QPA_PLATFORM=xcb "$@"
code=$?
kill "$tray" 2>/dev/null
wait "$tray" 2>/dev/null
exit $code
