#!/usr/bin/env bash
# A DC microgrid site in the whole process against the site simulator with
# its MPPT charger: examples/dc-microgrid-site ("mode_microgrid" 1, mains,
# the grid-tie breaker under program control, no STS or ATS), its
# grid-present input, breaker coil and breaker-closed input mapped to
# "EMS.ConnSign", "EMS.IcbCtrl" and "EMS.IcbSign" by linkage rules. With
# the grid present the state machine goes from INIT to CONNECT_GRID, closes
# the breaker and runs the PCS grid-connected; without it, OFF_GRID opens
# the breaker and switches the PCS off-grid. SIGTERM ends the process
# within 2 s. Real clock, generous deadlines.
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"

copy_example dc-microgrid-site
mppt_port="$(free_port)"
sed -i -e "s/@MPPT_PORT@/$mppt_port/g" "$site/app/config/device_config.json"
start_site_sim "$site" --mppt-port "$mppt_port"
# The engine rewrites its trace file with each cycle's lines.
watch_trace "$site/tmp/dc_micro.log" "$root/dc_micro_seen.log"

# The simulated PCS's state as "StartStopCtr setConnect RunStatu", the
# breaker coil after it, until they read $1 or $2 seconds passed.
plant_becomes() {
  local want="$1" now=""
  for _ in $(seq $(($2 * 2))); do
    now="$(site_client get pcs StartStopCtr pcs setConnect pcs RunStatu bms SpareCoil | tr '\n' ' ')" || now=""
    [ "${now% }" = "$want" ] && return 0
    sleep 0.5
  done
  echo "the plant reads '$now', not '$want'" >&2
  return 1
}

site_client put bms SpareInputSet 1
run_daemon "$site" run
trace_has '由 \[4\]状态 切入 \[1\]状态' 120 || fail "no switch from INIT to CONNECT_GRID in dc_micro.log"
plant_becomes "65280 1 1 1" 150 || fail "grid present: the breaker did not close or the PCS does not run on the grid"

site_client put bms SpareInputSet 0
trace_has '由 \[1\]状态 切入 \[2\]状态' 120 || fail "no switch from CONNECT_GRID to OFF_GRID in dc_micro.log"
plant_becomes "65280 0 1 0" 150 || fail "grid gone: the breaker did not open or the PCS is not off-grid"
grep -q '切入 \[5\]状态' "$trace" && fail "the state machine went to ABNORMAL"

stop_daemon
