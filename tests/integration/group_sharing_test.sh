#!/usr/bin/env bash
# A group master (the demo site in group mode, manual control, its own
# cabinet on the simulator) and two local-controller members, each a fake
# management agent (tests/peers/ua_fake_agent.js) on a loopback address of
# its own and the same agent port (VANTOR_LC_AGENT_PORT). The members'
# devices use the local-controller template the daemon writes itself
# (vlc_template.json, made by a first start); the agents serve every tag of
# it, with installed-power coefficients 100 and 300.
#   1. the 48 settings the master hands down reach both agents at start;
#   2. the master's start command reaches them at once ("LC.OnOff" 1);
#   3. "EMS.SetPower" 100 written on the master puts 25 and 75 on the
#      agents' "LC.SetPower";
#   4. the agents reporting "LC.ActivePower" 10 and 20 give the master's
#      "EMS.ActivePower" 30;
#   5. a changed "EMS.SOCmax" reaches both agents at once, not with the
#      next push a minute later.
#
#   group_sharing_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
use_ua_peers
started=$SECONDS

master="$root/master"
demo_site "$master"
mkdir -p "$master/mnt/ssd"
set_cfg "$master" '{"ControlMode": 0}'
start_site_sim "$master"

# ---- the members' template: the one the daemon writes at its start --------------------------
run_ua_daemon "$master" first -e
stop_daemon
template="$master/app/template/vlc_template.json"
[ -f "$template" ] || fail "the daemon wrote no $template"
cp "$template" "$master/app/template/lc_template.json"
rm -rf "$master/app/config/lc_devs"

group_master "$master" '[
  {"no": "L1", "name": "first", "type": "lc", "ipaddr": "127.0.0.2", "disabled": 0},
  {"no": "L2", "name": "second", "type": "lc", "ipaddr": "127.0.0.3", "disabled": 0}
]'

# ---- the agents: every tag of the template as "LC.<tag>" --------------------------------------
agent_port="$(free_port)"
agent_spec() {  # the spec of an agent with installed-power coefficient $1
  python3 - "$template" "$1" "$password" <<'PY'
import json, sys
template, coef, password = json.load(open(sys.argv[1])), int(sys.argv[2]), sys.argv[3]
start = {"Installedcab_coeff": coef, "MaxChargePower": 1000, "MaxDischaPower": 1000, "SOC": 50}
# The device's system tags as an agent serves them, then its template's.
variables = [{"name": "LC.Online", "type": "Int32", "value": 1}, {"name": "LC.ChannelLock", "type": "Int32", "value": 0}]
for row in template["read_reg"] + template["write_reg"]:
    kind = "Int32" if row["type"] == "int" else "Double"
    value = start.get(row["tag"], 0)
    variables.append({"name": "LC." + row["tag"], "type": kind, "value": value if kind == "Double" else int(value)})
print(json.dumps({"users": {"host": password}, "variables": variables}))
PY
}
start_agent() {  # N ADDRESS COEFFICIENT: output in $root/agentN.out, commands on fd 10+N
  local n="$1"
  agent_spec "$3" >"$root/agent$n.json"
  mkfifo "$root/agent$n.in"
  node "$peers/ua_fake_agent.js" --spec "$root/agent$n.json" --host "$2" --port "$agent_port" \
    <"$root/agent$n.in" >"$root/agent$n.out" 2>"$root/agent$n.err" &
  pids+=("$!")
  eval "exec $((10 + n))>\"\$root/agent$n.in\""
  for _ in $(seq 600); do
    grep -q '^LISTENING ' "$root/agent$n.out" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$root/agent$n.err" >&2
  fail "agent $n did not start"
}
start_agent 1 127.0.0.2 100
start_agent 2 127.0.0.3 300
# Waits up to $3 seconds until agent $1 took a write of $2 (a line "WRITE $2").
wait_write() {
  for _ in $(seq $(($3 * 10))); do
    grep -qx "WRITE $2" "$root/agent$1.out" && return 0
    sleep 0.1
  done
  echo "agent $1's writes of ${2%% *}: $(grep "^WRITE ${2%% *} " "$root/agent$1.out" | tail -3 | tr '\n' ';')" >&2
  return 1
}
ua_read() { node "$peers/ua_site_browse.js" --url "$url" --user admin --password "$password" read "$1" 2>>"$root/node.err"; }
# Waits up to $3 seconds until the master's KEY ($1) reads "Good $2".
wait_read() {
  local out=""
  for _ in $(seq $(($3 * 2))); do
    out="$(ua_read "$1" || true)"
    [ "$out" = "Good $2" ] && return 0
    sleep 0.5
  done
  echo "$1 reads \"$out\"" >&2
  return 1
}
ua_write() {
  local out
  out="$(node "$peers/ua_site_browse.js" --url "$url" --user admin --password "$password" write "$1" "$2" \
    2>>"$root/node.err")"
  [ "$out" = Good ] || fail "$1 could not be set to $2: $out"
}

VANTOR_LC_AGENT_PORT="$agent_port" run_ua_daemon "$master" master -e

# ---- 1. the settings at start -----------------------------------------------------------------
# The 48 settings a master hands down.
settings="OnOff SetConnect BmsUpper EnProtectDOD EnBmsAlarm BmsPowerLimit SOCmax SOCmin PcsAutoTurn
  PcsAutoTurnOffTime WStartHot WEndHot WStartCool WEndCool WDistHot WDistCool SStartHot SEndHot SStartCool
  SEndCool SDistHot SDistCool TMSCtrlTempCold TMSCtrlTempHot AirCondStartStopCtrl EnSelfLoopDiff
  StartSelfLoopDiff EndSelfLoopDiff EnableAirCond EnableAutoCool enSingleVoltage EnDraughtFanPower
  DFanPowerThreShold EnDraughtFanTem DFanTemThreShold DeadTime singleMinVoltage singleMaxVoltage
  singleMinVoltageErr singleMaxVoltageErr SOCmaxErr SOCminErr ENRPComp SetPowerFactor EnIoProtect
  SingleVoltageTime PcsFaultReset EnableSinglePhaseReverse"
for n in 1 2; do
  missing=""
  for _ in $(seq 600); do
    missing=""
    for s in $settings; do grep -q "^WRITE LC\.$s " "$root/agent$n.out" || missing="$missing $s"; done
    [ -z "$missing" ] && break
    sleep 0.1
  done
  [ -z "$missing" ] || fail "agent $n did not get the settings:$missing"
done
echo "group_sharing: both agents had the 48 settings $((SECONDS - started)) s after the start"

# ---- 2. the start command; 3. the power shared by installed power ------------------------------
# A master whose own cabinet is faulted (its grid meter not read yet) shares nothing.
# Its "SysStatus" reads 0 from the start until the first judgement of its
# devices: a grid meter, PCS or BMS that has not answered yet faults it
# (and zeroes the request) only once its offline interval has passed, which
# may be after the settings reached the agents. So the 0 counts only once
# each of them has been read: from then on a fault from before stands until
# the next check clears it.
for dev in GRID_METER PCS BMS; do
  wait_read "$dev.Online" 1 60 || fail "the master's $dev was never read"
done
wait_read EMS.SysStatus 0 60 || fail "the master's own cabinet is faulted"
ua_write EMS.OnOff 1
wait_write 1 "LC.OnOff 1" 10 || fail "agent 1 did not get the start command"
wait_write 2 "LC.OnOff 1" 10 || fail "agent 2 did not get the start command"
ua_write EMS.SetPower 100
wait_write 1 "LC.SetPower 25" 20 || fail "agent 1 did not get its share 25"
wait_write 2 "LC.SetPower 75" 20 || fail "agent 2 did not get its share 75"
echo "group_sharing: 100 kW shared as 25 and 75"

# ---- 4. the members' powers summed ---------------------------------------------------------------
echo "set LC.ActivePower 10" >&11
echo "set LC.ActivePower 20" >&12
wait_read EMS.ActivePower 30 20 || fail "the master's EMS.ActivePower is not the members' 30"

# ---- 5. a changed setting at once ------------------------------------------------------------------
changed=$SECONDS
ua_write EMS.SOCmax 88
wait_write 1 "LC.SOCmax 88" 10 || fail "agent 1 did not get the new SOCmax"
wait_write 2 "LC.SOCmax 88" 10 || fail "agent 2 did not get the new SOCmax"
echo "group_sharing: the new SOCmax reached both agents $((SECONDS - changed)) s after it was set"
stop_daemon
echo "group_sharing: passed in $((SECONDS - started)) s"
