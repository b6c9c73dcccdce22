#!/bin/sh
# Every program answers --help and --version on standard output with exit
# code 0, without a display and before it starts anything.
#   programs_answer_help.sh <program path>...
set -u
failed=0
check() {  # check <program> <argument> <text the output must hold>
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$1" "$2" 2>/tmp/help-err.$$)
  code=$?
  name=$(basename "$1")
  if [ "$code" -ne 0 ]; then
    echo "FAIL: $name $2 exited $code: $(cat /tmp/help-err.$$)"; failed=1
  elif ! printf '%s' "$out" | grep -q -- "$3"; then
    echo "FAIL: $name $2 printed no \"$3\" on stdout: $out"; failed=1
  elif printf '%s' "$out" | grep -q '<executable_name>'; then
    echo "FAIL: $name $2 printed a placeholder for its name"; failed=1
  else
    echo "ok: $name $2"
  fi
}
for program in "$@"; do
  name=$(basename "$program")
  check "$program" --help "$name"
  check "$program" --version "^$name [0-9]"
  case "$name" in skiv) check "$program" --help-all "$name" ;; esac
done
rm -f /tmp/help-err.$$
exit $failed
