#!/usr/bin/env bash
# A standalone cabinet of the grouped variant ("ms_mode" 1, no group
# control) whose battery is two BCUs of group G1, each on the BMS server of
# a site simulator of its own: the daemon shows them as the virtual battery
# unit G1_BAU, seen by node-opcua:
#   1. G1_BAU is an object with its 15 read-only points, "Online" of its
#      two-row enumeration (vir_bau/bau_browse.js);
#   2. the SOC knobs of the two simulators at 50.7 and 60.6 give
#      G1_BAU.SOC 55 (the whole-number average), and both BCUs online give
#      G1_BAU.Online 1;
#   3. a write to G1_BAU.SOC is refused and changes nothing.
#
#   vir_bau_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
use_ua_peers
fixtures="$here/tests/integration/vir_bau"

site="$root/site"
demo_site "$site"
cp "$fixtures/device_config.json" "$fixtures/dev_group_info.json" "$site/app/config/"
sed -i 's/"ms_mode":\t0/"ms_mode":\t1/' "$site/app/config/system_cfg.json"
grep -q '"ms_mode":	1' "$site/app/config/system_cfg.json" || fail "ms_mode was not set"
grep -q '"mode":	0' "$site/app/config/system_cfg.json" || fail "the cabinet is not without group control"

# The first simulator fills the meter's, the PCS's and B1's ports; B2's
# placeholder becomes the second one's BMS port.
sim_log=sim1 start_site_sim "$site"
ports1="$sim_ports"
sed -i 's/@BMS2_PORT@/@BMS_PORT@/' "$site/app/config/device_config.json"
sim_log=sim2 start_site_sim "$site"
ports2="$sim_ports"
grep -q '@' "$site/app/config/device_config.json" && fail "a port was not filled: $(grep -o '@[A-Z0-9_]*@' "$site/app/config/device_config.json")"

run_ua_daemon "$site" daemon -e
wait_log 'BCU add monitor success:B2.RackMinVoltage' 300 || fail "the recomputations were not registered"

ua() { node "$peers/ua_site_browse.js" --url "$url" --user admin --password "$password" "$@" 2>>"$root/node.err"; }
# Reads KEY until it reads "$2" (at most 30 s); prints the last reading.
wait_read() {
  local got=""
  for _ in $(seq 150); do
    got="$(ua read "$1")" || true
    [ "$got" = "$2" ] && break
    sleep 0.2
  done
  echo "$got"
}

# ---- 1. the object and its points --------------------------------------------------------------
browse="$(node "$fixtures/bau_browse.js" --url "$url" --user admin --password "$password" --bau G1_BAU 2>>"$root/node.err")" ||
  { echo "$browse" >&2; fail "G1_BAU is not as it should be"; }
grep -Eq '^DONE ([1-9][0-9]*)/\1$' <<<"$browse" || { echo "$browse" >&2; fail "not every check ran"; }

# ---- 2. the values from the two BCUs -----------------------------------------------------------
sim_ports="$ports1" site_client put bms SetSoc 50.7 >/dev/null
sim_ports="$ports2" site_client put bms SetSoc 60.6 >/dev/null
out="$(wait_read G1_BAU.SOC 'Good 55')"
[ "$out" = 'Good 55' ] || fail "G1_BAU.SOC reads $out, not 55 from 50.7 and 60.6 (B2.SOC: $(ua read B2.SOC))"
out="$(wait_read G1_BAU.Online 'Good 1')"
[ "$out" = 'Good 1' ] || fail "G1_BAU.Online reads $out with both BCUs online"

# ---- 3. the unit is read-only ------------------------------------------------------------------
out="$(ua write G1_BAU.SOC 70)"
[[ "$out" == Bad* ]] || fail "a write to G1_BAU.SOC was answered $out"
[ "$(ua read G1_BAU.SOC)" = 'Good 55' ] || fail "G1_BAU.SOC after the refused write: $(ua read G1_BAU.SOC)"

stop_daemon
echo "vir_bau: ok"
