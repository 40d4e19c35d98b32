#!/usr/bin/env bash
# A group master (the demo site in group mode, manual control) whose one
# member is a virtual local controller "VLC1": the site simulator's PCS and
# BMS are VLC1's own devices (lc_devs/VLC1/device_config.json, loaded as
# "VLC1.PCS" and "VLC1.BMS"), the grid meter stays the master's. The PCS is
# reached through a loopback proxy (tests/peers/delay_proxy.py), so that
# ending the proxy makes it unreachable while the BMS goes on answering.
# The battery stands at 750 V (SOC 31.25 %, a capacity too large for the
# SOC to move) with 160 A current limits, so the BMS allows 120 kW either
# way; VLC1 keeps its default power limit of 100 kW, and the master hands
# its settings down to it: BMS limits on ("VLC1.BmsPowerLimit" 1) and BMS
# alarms on ("VLC1.EnBmsAlarm" 1).
#   1. "EMS.SetPower" -150 puts -100 kW at the PCS's active power
#      set-point (the VLC's "MaxChargePower" 120, its power limit 100;
#      the master's own BMS limit already gives VLC1 -120), and so does
#      -150 written on "VLC1.SetPower" itself, which the VLC limits to
#      -120 by its BMS (its business log says so) and then to -100;
#   2. discharging (+50 kW at the PCS), a BMS cell under-voltage warning
#      (level 2) sets "VLC1.ProhibiteDisc", the VLC zeroes its set-points
#      and the PCS's goes to 0, its system status staying 0; the warning
#      cleared, "ProhibiteDisc" is 0 again;
#   3. with 40 kW asked and delivered, the PCS unreachable:
#      "VLC1.SysStatus" 1 (the PCS off-line bit in "SysStatusWord"), its
#      "ActivePower" 0, the VLC's set-points ("SetPower", "SetRePower", the
#      three phases) 0.
#
#   vlc_power_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
use_ua_peers
started=$SECONDS

master="$root/master"
demo_site "$master"
mkdir -p "$master/mnt/ssd"
# Manual control; the system's limits above the 150 kW asked for, so that
# only the BMS and the VLC limit the power; the BMS limits on (handed down
# to VLC1 as its "BmsPowerLimit"); no anti-backflow, which would hold the
# master faulted until its grid meter is read.
set_cfg "$master" '{"ControlMode": 0, "chargeMaxPower": 200, "dischargeMaxPower": 200, "BmsPowerLimit": 1,
  "EnProtectReverse": 0}'
start_site_sim "$master" --soc 31.25 --capacity-kwh 1000000 --bms-max-current 160 --pcs-writes "$root/pcs_writes.log"
read -r _ pcs_port _ <<<"$sim_ports"

# ---- the PCS behind a proxy ----------------------------------------------------------------------
: >"$root/proxy.out"  # before the proxy starts, so that the first look below finds the file
/usr/bin/python3 "$here/tests/peers/delay_proxy.py" --target-port "$pcs_port" --delay 0 >"$root/proxy.out" 2>&1 &
proxy=$!
pids+=("$proxy")
proxy_port=""
for _ in $(seq 100); do
  proxy_port="$(sed -n 's/^LISTENING //p' "$root/proxy.out")"
  [ -n "$proxy_port" ] && break
  kill -0 "$proxy" 2>/dev/null || break
  sleep 0.1
done
[ -n "$proxy_port" ] || fail "the PCS proxy did not start: $(cat "$root/proxy.out")"

# ---- VLC1: the PCS and the BMS moved into its own device configuration ----------------------------
mkdir -p "$master/app/config/lc_devs/VLC1"
python3 - "$master/app/config/device_config.json" "$master/app/config/lc_devs/VLC1/device_config.json" \
  "$pcs_port" "$proxy_port" <<'PY'
import json, re, sys
own_path, member_path, pcs_port, proxy_port = sys.argv[1:]
cfg = json.loads(re.sub(r"^\s*//.*$", "", open(own_path).read(), flags=re.M))
moved = [c for c in cfg["dev_class"] if c["type"] in ("PCS", "BMS")]
assert [d["no"] for c in moved for d in c["devs"]] == ["PCS", "BMS"], moved
for c in moved:
    for d in c["devs"]:
        if d["no"] == "PCS":
            d["channel"] = d["channel"].replace(":" + pcs_port, ":" + proxy_port)
cfg["dev_class"] = [c for c in cfg["dev_class"] if c not in moved]
json.dump(cfg, open(own_path, "w"), indent=1)
json.dump({"dev_class": moved}, open(member_path, "w"), indent=1)
PY
grep -q "127.0.0.1:$proxy_port" "$master/app/config/lc_devs/VLC1/device_config.json" ||
  fail "VLC1's PCS is not on the proxy"
group_master "$master" '[{"no": "VLC1", "name": "vlc one", "type": "vlc", "ipaddr": "127.0.0.1", "disabled": 0}]'
# The master's own cabinet is no member: VLC1 is the only one.
sed -i 's/"en_lc":\t1/"en_lc":\t0/' "$master/app/config/system_cfg.json"

ua_write() {
  local out
  out="$(node "$peers/ua_site_browse.js" --url "$url" --user admin --password "$password" write "$1" "$2" \
    2>>"$root/node.err")"
  [ "$out" = Good ] || fail "$1 could not be set to $2: $out"
}
# The tags the test looks at, read five times a second in one session
# (tests/peers/ua_tag_watch.js) into $root/watch.out.
watched="VLC1.MaxChargePower VLC1.PowerLimit VLC1.BmsPowerLimit VLC1.EnBmsAlarm VLC1.SysStatus
  VLC1.SysStatusWord VLC1.ProhibiteDisc VLC1.ChDischStatus VLC1.ExpectPower VLC1.SetPower VLC1.SetRePower
  VLC1.SetPhaseAPower VLC1.SetPhaseBPower VLC1.SetPhaseCPower VLC1.ActivePower EMS.SysStatus"
start_watch() { start_tag_watch "$watched" 600; }
# Waits up to $3 tenths of a second for the pattern $2 in the log after its
# line $1.
wait_log_after() {
  for _ in $(seq "$3"); do tail -n +"$(($1 + 1))" "$log" | grep -Eq "$2" && return 0; sleep 0.1; done
  return 1
}
# Waits up to $2 seconds until the simulator's PCS active power set-point
# register reads $1 kW, and has for a second.
wait_setpoint() {
  site_client settle "abs(pcs.ActPowSet - ($1)) < 0.05" --hold 1 --within "$2" >"$root/settle.out" 2>&1 && return 0
  echo "the PCS set-point: $(tail -2 "$root/settle.out" | tr '\n' ' '); its last writes: $(tail -3 "$root/pcs_writes.log" | tr '\n' ';')" >&2
  return 1
}

run_ua_daemon "$master" master -e
start_watch
grep -q 'vlc add monitor success:VLC1.BMS.RackVoltage' "$log" || fail "VLC1's BMS voltage is not watched"
grep -q 'vlc add monitor success:VLC1.PCS.Online' "$log" || fail "VLC1's PCS is not watched"

# ---- 1. -150 kW asked, 100 kW charged ----------------------------------------------------------------
wait_read VLC1.MaxChargePower 120 30 || fail "VLC1's BMS charge limit is not 750 V x 160 A / 1000"
wait_read VLC1.PowerLimit 100 10 || fail "VLC1's power limit is not its default 100"
# The master hands its settings down: the BMS limits and alarms on.
wait_read VLC1.BmsPowerLimit 1 20 || fail "VLC1's BMS limits are not on"
wait_read VLC1.EnBmsAlarm 1 20 || fail "VLC1's BMS alarms are not on"
# Usable once both its PCS and its BMS have been read on line, and the
# master's own start-up check has passed.
wait_log 'VLC1\[VLC1.PCS.Online\] -> lc stste fault, value:1' 300 || fail "VLC1's PCS did not come on line"
wait_log 'VLC1\[VLC1.BMS.Online\] -> lc stste fault, value:1' 300 || fail "VLC1's BMS did not come on line"
wait_log 'SysStatus NORM!' 300 || fail "the master's start-up check did not pass"
wait_read VLC1.SysStatus 0 30 || fail "VLC1 is not usable"
wait_read EMS.SysStatus 0 30 || fail "the master's own cabinet is faulted"
ua_write EMS.OnOff 1
ua_write EMS.SetPower -150
wait_setpoint -100 30 || fail "-150 kW asked did not give -100 kW at the PCS"
wait_read VLC1.ExpectPower -100 10 || fail "VLC1's expected power is not -100"
# The master's own BMS limit takes VLC1's share to -120, VLC1's power limit to -100.
wait_read VLC1.SetPower -120 10 || fail "the master did not give VLC1 -120"
grep -q '\[VLC1\]:功率限制->-100.00' "$log" || fail "VLC1 did not say that its power limit held it at -100"
echo "vlc_power: -150 kW asked, -100 kW at the PCS $((SECONDS - started)) s after the start"
# -150 written on VLC1 itself, as an operator may, meets the VLC's BMS
# limit first (the business log does not repeat the power limit's line).
mark="$(wc -l <"$log")"
ua_write VLC1.SetPower -150
wait_log_after "$mark" '\[VLC1\]:BMS最大可充限制->-120.00' 100 || fail "-150 on VLC1 was not limited to -120 by its BMS"
wait_log_after "$mark" 'set_power=-150.000000 exp_powert=-100.000000' 100 || fail "-150 on VLC1 did not give -100"
wait_setpoint -100 10 || fail "-150 on VLC1 did not give -100 kW at the PCS"

# ---- 2. an under-voltage warning while discharging ---------------------------------------------------
ua_write EMS.SetPower 50
wait_setpoint 50 30 || fail "50 kW asked did not reach the PCS"
wait_read VLC1.ChDischStatus 2 30 || fail "VLC1 is not discharging"
# The warning word of the BMS, bit 4: a cell under-voltage of level 2
# (level 3 would also make the cabinet state abnormal).
mark="$(wc -l <"$log")"
site_client put bms CellVolLowWarn2 $((1 << 4))
wait_read VLC1.ProhibiteDisc 1 20 || fail "the under-voltage warning did not prohibit discharging"
wait_log_after "$mark" '禁放->触发，触发源:VLC1.BMS.CellVolLowWarn2' 50 || fail "VLC1 did not say what prohibited discharging"
wait_log_after "$mark" 'vlc_set_zero_power: All power values set to 0 for VLC device \[VLC1\]' 50 ||
  fail "VLC1 did not zero its set-points while discharging"
wait_setpoint 0 20 || fail "the prohibited discharge did not bring the set-point to 0"
[ "$(last_read VLC1.SysStatus)" = "Good 0" ] || fail "a level-2 warning made VLC1 unusable"
site_client put bms CellVolLowWarn2 0
wait_read VLC1.ProhibiteDisc 0 20 || fail "the cleared warning left discharging prohibited"
echo "vlc_power: the under-voltage warning stopped the discharge"

# ---- 3. the PCS unreachable ---------------------------------------------------------------------------
# In manual control the zeroed set-point stays until the next order.
ua_write EMS.SetPower 40
wait_setpoint 40 30 || fail "40 kW asked after the warning did not reach the PCS"
wait_read VLC1.SetPower 40 10 || fail "VLC1's set-point is not 40 before its PCS goes"
wait_read VLC1.ActivePower 40 10 || fail "VLC1 does not show its PCS's 40 kW"
mark="$(wc -l <"$log")"
kill "$proxy"
wait_read VLC1.SysStatus 1 60 || fail "the unreachable PCS did not make VLC1 unusable"
wait_log_after "$mark" '系统状态异常->触发，触发源:VLC1.PCS.Online' 50 || fail "VLC1 did not say that its PCS went off line"
pcs_bit() { local w; w="$(last_read VLC1.SysStatusWord)"; [ "${w%% *}" = Good ] && (( ${w#Good } & 2 )); }
for _ in $(seq 50); do pcs_bit && break; sleep 0.1; done
pcs_bit || fail "VLC1.SysStatusWord (\"$(last_read VLC1.SysStatusWord)\") lacks the PCS off-line bit"
wait_read VLC1.ActivePower 0 10 || fail "VLC1 still shows the power of its unreachable PCS"
for t in SetPower SetRePower SetPhaseAPower SetPhaseBPower SetPhaseCPower; do
  wait_read "VLC1.$t" 0 20 || fail "VLC1.$t is not 0 with its PCS unreachable"
done
echo "vlc_power: the unreachable PCS gave VLC1 system status 1 and zero set-points"
stop_daemon
echo "vlc_power: passed in $((SECONDS - started)) s"
