#!/usr/bin/env bash
# An AC microgrid site in the whole process against the site simulator with
# its two local controllers and its PV inverter: examples/ac-microgrid-site
# ("mode_microgrid" 2, mains, a static transfer switch, PV; the cabinets
# LC1 and LC2 with discharge limits of 50 and 30 kW, following "OnOff"
# after a second). From INIT the state machine goes to CONNECT_GRID, the
# cabinets are switched on, and the plan's discharge reaches both
# controllers split by their limits (50 and 30 kW of a request the 80 kW
# of the two bound). SIGTERM ends the process within 2 s. Real clock,
# generous deadlines.
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"

copy_example ac-microgrid-site
lc_port="$(free_port)"
sed -i -e "s/@LC_PORT@/$lc_port/g" "$site/app/config/device_config.json"
start_site_sim "$site" --lc-port "$lc_port" --lc-max-kw 50,30 --lc-delay-s 1 --pv-inverter
# The engine rewrites its trace file with each cycle's lines.
watch_trace "$site/tmp/dc_micro.log" "$root/dc_micro_seen.log"

run_daemon "$site" run
trace_has '由 \[4\]状态 切入 \[1\]状态' 120 || fail "no switch from INIT to CONNECT_GRID in dc_micro.log"
site_client --lc-port "$lc_port" settle 'lc1.OnOffStatus == 1 and lc2.OnOffStatus == 1' --hold 2 --within 120 ||
  fail "the cabinets were not switched on"
site_client --lc-port "$lc_port" settle \
  'abs(lc1.SetPower - 50) < 0.5 and abs(lc2.SetPower - 30) < 0.5 and lc1.ActivePower > 49' --hold 3 --within 150 ||
  fail "the discharge did not reach both controllers split by their limits"
grep -q '切入 \[5\]状态' "$trace" && fail "the state machine went to ABNORMAL"

stop_daemon
