#!/usr/bin/env bash
# Each example site runs as `make demo` runs it (scripts/demo: the simulator,
# a broker, the command server, the daemon) for 30 s, one after the other
# (side by side they could draw the same free port); every ERR or CRIT line
# must match a pattern of demo_expected_errors.txt.
#
#     demo_sites_test.sh VANTOR_BRIDGE
set -euo pipefail
bin="$1"
here="$(cd "$(dirname "$0")/../.." && pwd)"
expected="$here/tests/integration/demo_expected_errors.txt"
build="$(realpath --relative-to="$here" "$(dirname "$bin")")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

sites=(demo-site dc-microgrid-site ac-microgrid-site)
for site in "${sites[@]}"; do
  (cd "$here" && timeout -s INT 30 scripts/demo "$build" "$site" >"$work/$site.log" 2>&1 </dev/null) || true
done

grep -Ev '^(#|$)' "$expected" >"$work/patterns"
failed=0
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
