#!/usr/bin/env bash
# The AC microgrid site (examples/ac-microgrid-site) in the whole process
# against the simulator's two local controllers and its PV inverter: no set-
# point outlives a fault or the orderly stop.
# 1. Automatic control: the plan's discharge reaches both controllers (50
#    and 30 kW) and the PV inverter gets a set-point.
# 2. Manual protect ("EMS.ControlMode" 2, written over OPC UA): its entry
#    zeroes both controllers and "EMS.SetPower" and nothing comes back;
#    then the operator's "EMS.SetPower" 40 kW reaches both controllers and
#    "EMS.SetPvPower" the PV.
# 3. A local controller's fault: nothing maps an LC's "SysStatus" into the
#    site's system state, so this site's copy does it with a linkage rule
#    ("EMS.LcSysStatus" while "LC1.SysStatus" is 1). Within 2 s of the
#    simulator raising it every set-point register of both controllers
#    ("SetPower", "SetPhase*Power") and the inverter's "PowerSet" reads 0,
#    and stays 0 while the fault stands; cleared, the operator's power
#    comes back.
# 4. SIGTERM: the process ends within 2 s and every one of those registers
#    reads 0.
# Real clock, generous deadlines for what is not a bound under test.
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
use_ua_peers

copy_example ac-microgrid-site
# PV power control on: the inverter is told the engine's PV target itself.
set_cfg "$site" '{"EnPvPrectrl": 1}'
cat >"$site/app/config/automatic_control.json" <<'RULES'
[
  {"name": "EMS.LcSysStatus", "reset": 1, "resetValue": 0, "conditionInfo": [{"actVal": 1, "conditionList": [
    {"and_list": [{"name": "LC1.SysStatus", "condition": "=", "value": 1}]}]}]}
]
RULES
lc_port="$(free_port)"
sed -i -e "s/@LC_PORT@/$lc_port/g" "$site/app/config/device_config.json"
start_site_sim "$site" --lc-port "$lc_port" --lc-max-kw 50,30 --lc-delay-s 1 --pv-inverter
sc() { site_client --lc-port "$lc_port" "$@"; }
ua() { node "$peers/ua_site_browse.js" --url "$url" --user admin --password "$password" "$@" 2>>"$root/node.err"; }
set_ems() {
  local out
  out="$(ua write "EMS.$1" "$2")" || true
  [ "$out" = Good ] || fail "the write of EMS.$1 was refused: $out"
}

registers='lc1.SetPower lc1.SetPhaseAPower lc1.SetPhaseBPower lc1.SetPhaseCPower
           lc2.SetPower lc2.SetPhaseAPower lc2.SetPhaseBPower lc2.SetPhaseCPower pv.PowerSet'
all_zero="$(printf '%s == 0 and ' $registers)True"

run_ua_daemon "$site" daemon -e

# 1. Automatic control.
sc settle 'abs(lc1.SetPower - 50) < 0.5 and abs(lc2.SetPower - 30) < 0.5 and pv.PowerSet > 0' --hold 2 --within 150 ||
  fail "automatic: the plan's discharge and the PV set-point did not reach the site"

# 2. Manual protect with the operator's power. Its entry zeroes the site,
# and "EMS.SetPower" (which showed the measured power), before the
# operator's request.
set_ems ControlMode 2
sc settle 'lc1.SetPower == 0 and lc2.SetPower == 0' --hold 3 --within 30 || fail "manual protect: no zero on its entry"
zeroed=""
for _ in $(seq 60); do
  [ "$(ua read EMS.SetPower)" = "Good 0" ] && { zeroed=1; break; }
  sleep 0.5
done
[ -n "$zeroed" ] || fail "manual protect: its entry left EMS.SetPower at $(ua read EMS.SetPower)"
set_ems SetPower 40
set_ems SetPvPower 20
sc settle 'abs(lc1.SetPower + lc2.SetPower - 40) < 0.5 and lc1.SetPower > 0 and lc2.SetPower > 0 and pv.PowerSet > 0' \
  --hold 2 --within 60 || fail "manual protect: the operator's power did not reach the site"

# 3. The fault, raised by the simulator: every set-point 0 within 2 s.
sc put lc1 SysStatus 1
sc settle "$all_zero" --hold 0 --within 2 || fail "manual protect: a fault left a set-point standing for 2 s"
sc settle "$all_zero" --hold 5 --within 8 || fail "manual protect: a set-point came back while the fault stood"
sc put lc1 SysStatus 0
sc settle 'abs(lc1.SetPower + lc2.SetPower - 40) < 0.5' --hold 1 --within 60 ||
  fail "manual protect: the operator's power did not come back once the fault was cleared"

# 4. The orderly stop leaves nothing standing.
stop_daemon
for r in $registers; do
  v="$(sc get "${r%%.*}" "${r#*.}")"
  [ "$v" = 0.0 ] || [ "$v" = 0 ] || fail "the orderly stop left $r at $v"
done
