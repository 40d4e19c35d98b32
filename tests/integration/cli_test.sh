#!/usr/bin/env bash
# The executable answers -v, -h and -t, and ends on the interrupt signal.
set -euo pipefail
bin="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
# Every run on a scratch root: the program writes its settings files there.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export VANTOR_ROOT="$root"

out=$("$bin" -v)
grep -q '^ver: ' <<<"$out" || fail "-v: no ver line: $out"
grep -q '^major version: .*, build at ' <<<"$out" || fail "-v: no version line: $out"

out=$("$bin" -h)
grep -qx 'Usage: vantor_bridge \[OPTIONS\]' <<<"$out" || fail "-h: no usage line"
[ "$(grep -c -- '^-\{80\}$' <<<"$out")" = 2 ] || fail "-h: frame lines"
levels=$(grep -c '^ \{32\}[0-7]:LOG_' <<<"$out")
[ "$levels" = 8 ] || fail "-h: $levels level lines"
while IFS= read -r l; do [ ${#l} = 84 ] || fail "level line of ${#l} characters"; done < <(grep '^ \{32\}[0-7]:LOG_' <<<"$out")
out=$("$bin" -x 2>/dev/null) || fail "unknown option must exit 0"
grep -q 'Usage: vantor_bridge' <<<"$out" || fail "unknown option prints usage"

out=$(VANTOR_BOARD_NAME=TARQVEX_TEST "$bin" -t -e | tail -n 1)
[ "$out" = "board_name:TARQVEX_TEST" ] || fail "-t: $out"

out=$("$bin" -L 9 -l 6 -v)
grep -qx 'set log level:6' <<<"$out" || fail "-l 6: $out"
[ "$(grep -c 'set log level' <<<"$out")" = 1 ] || fail "-L 9 must be ignored: $out"

VANTOR_MQTT_PORT=1 "$bin" -e -n lo &
pid=$!
# A background job of a script starts with SIGINT ignored: one that comes
# before the daemon has taken the stop signals over is lost. Send it again
# until the daemon ends.
for _ in $(seq 40); do
  sleep 0.5
  kill -INT "$pid" 2>/dev/null || break
  kill -0 "$pid" 2>/dev/null || break
done
wait "$pid" || fail "interrupt must end with status 0"
echo "cli: ok"
