#!/usr/bin/env bash
# Each example site runs as `make demo` runs it (scripts/demo: the simulator,
# a broker, the command server, the daemon) for 30 s, one after the other
# (side by side they could draw the same free port); every ERR or CRIT line
# must match a pattern of demo_expected_errors.txt, and Ctrl-C must end the
# demo within 30 s (the demo gives the daemon 10 s, then its peers 10 s). A
# demo that overruns gets what still runs listed and its daemon's threads
# printed (with gdb, where installed) before it is killed.
#
#     demo_sites_test.sh VANTOR_BRIDGE
set -euo pipefail
bin="$1"
here="$(cd "$(dirname "$0")/../.." && pwd)"
expected="$here/tests/integration/demo_expected_errors.txt"
build="$(realpath --relative-to="$here" "$(dirname "$bin")")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The daemons under the demo's process tree.
daemons_of() {
  local p
  for p in $(pgrep -P "$1" || true); do
    if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = vantor_bridge ]; then echo "$p"; fi
    daemons_of "$p"
  done
}

failed=0
sites=(demo-site dc-microgrid-site ac-microgrid-site)
for site in "${sites[@]}"; do
  log="$work/$site.log"
  # Its own process group, so that the Ctrl-C below reaches the whole demo
  # as a terminal's would.
  (cd "$here" && exec setsid scripts/demo "$build" "$site" >"$log" 2>&1 </dev/null) &
  demo=$!
  timeout 30 tail --pid="$demo" -f /dev/null || true
  if ! kill -0 "$demo" 2>/dev/null; then
    wait "$demo" || true
    echo "FAIL: $site: the demo ended by itself within 30 s" >&2
    tail -40 "$log" >&2
    failed=1
    continue
  fi
  kill -INT -- -"$demo" 2>/dev/null || true
  started=$SECONDS
  if ! timeout 30 tail --pid="$demo" -f /dev/null; then
    echo "FAIL: $site: the demo did not stop within 30 s of its Ctrl-C; what still runs:" >&2
    ps -o pid,stat,etime,args -g "$demo" >&2 || true
    for d in $(daemons_of "$demo"); do
      if command -v gdb >/dev/null; then
        gdb -p "$d" -batch -ex 'thread apply all bt' 2>/dev/null | grep -E '^(Thread|#)' >&2 || true
      else
        echo "daemon $d still runs; its threads:" >&2
        grep -H . /proc/"$d"/task/*/comm /proc/"$d"/task/*/wchan 2>/dev/null >&2 || true
      fi
    done
    kill -KILL -- -"$demo" 2>/dev/null || true
    tail -40 "$log" >&2
    failed=1
  fi
  wait "$demo" || true
  echo "$site: stopped $((SECONDS - started)) s after its Ctrl-C"
  # The demo's own bound (10 s a process) ran out: said, not failed here.
  grep 'did not stop within 10 s; killed' "$log" | sed "s/^/WARNING: $site: /" >&2 || true
done

grep -Ev '^(#|$)' "$expected" >"$work/patterns"
for site in "${sites[@]}"; do
  log="$work/$site.log"
  if ! grep -q '启动实时告警模块成功' "$log"; then
    echo "FAIL: $site: the daemon did not reach its alarm engine" >&2
    tail -40 "$log" >&2
    failed=1
    continue
  fi
  if grep -E '\[(ERR|CRIT)\]' "$log" | grep -Evf "$work/patterns" >"$work/$site.unexpected"; then
    echo "FAIL: $site: ERR or CRIT lines not in demo_expected_errors.txt:" >&2
    sort "$work/$site.unexpected" | uniq -c | sort -rn | head -40 >&2
    failed=1
  else
    echo "$site: $(grep -cE '\[(ERR|CRIT)\]' "$log") ERR/CRIT lines, all expected"
  fi
done
exit "$failed"
