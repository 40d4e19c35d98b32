#!/usr/bin/env bash
# The G100 export protection in the whole process against the site
# simulator, on the real clock with generous deadlines, on the demo site
# with short protection times ("G100BackflowSec" 2 s, "G100BackflowLockTime"
# 5 s) and a data disk for its history ("$site/mnt/ssd/taos/g100history.db"):
# 1. 60 kW of load and 20 kW of PV: the plan strategy discharges 35 kW
#    under anti-backflow. The PCS is then held at its output ("HoldOutput")
#    and the load drops to 20 kW, so the site exports 35 kW with the storage
#    still discharging: the export is recorded (one row of "g100History",
#    abnormal 1, result 0) no sooner than BackflowSec after the drop, and
#    the lock (the same row, result 3) comes no sooner than LockTime after
#    the record. The daemon is killed (SIGKILL) as soon as the lock row is
#    there.
# 2. The PCS is released and the load back at 60 kW, which the plan
#    strategy would meet by discharging; the daemon restarted on the same
#    root restores the lock from the history: the lock's alarm is raised
#    (its definitions are added for this run only, so the raise comes from
#    the restored state), the system state stops the power, the PCS
#    set-point and output stay 0 for 15 s while 40 kW are imported, and the
#    history still holds the one lock row.
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"

now_ms() { python3 -c 'import time; print(int(time.time() * 1000))'; }
# The rows of the G100 history, oldest first, one "start_time abnormal
# result" a line; nothing while the store is not there yet.
history() {
  python3 - "$site/mnt/ssd/taos/g100history.db" <<'PY'
import os, sqlite3, sys
if os.path.exists(sys.argv[1]):
    db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, timeout=5)
    try:
        for row in db.execute("SELECT start_time, abnormal, result FROM g100History ORDER BY start_time"):
            print(*row)
    except sqlite3.OperationalError as e:  # the table is not created yet
        if "no such table" not in str(e):
            raise
PY
}

site="$root/site"
mkdir -p "$site/mnt/ssd"
cp -r "$here/examples/demo-site/." "$site/"
# The lock's alarm definitions (20028) come only with the restart (step 3),
# so that the restored lock is what raises the alarm.
python3 - "$site/app/alarminfo/alarm_def.json" <<'PY'
import json, sys
path = sys.argv[1]
defs = json.load(open(path))
for m in defs["vendor_models"]:
    m["tags"] = [t for t in m["tags"] if t["alarmCode"] != 20028]
json.dump(defs, open(path, "w"), indent=1)
PY
set_cfg "$site" '{"G100Enable": 1, "G100BackflowLimit": 0, "G100BackflowSec": 2, "G100BackflowLockTime": 5}'
start_site_sim "$site" --load-kw 60 --pv-kw 20

# 1. The export with the storage contributing, recorded, then locked.
run_daemon "$site" export
site_client settle 'pcs.RunStatu == 1 and pcs.ActivePower > 30 and abs(meter.ActivePower - 5) <= 1' \
  --hold 3 --within 120 || fail "export: the plan strategy did not settle the import at Pset"
[ -z "$(history)" ] || fail "export: the history holds rows before any export: $(history)"
site_client put pcs HoldOutput 1
dropped="$(now_ms)"
site_client put meter LoadPower 20
recorded=""
locked=""
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  rows="$(history)"
  if [ -n "$rows" ]; then
    [ "$(wc -l <<<"$rows")" = 1 ] || fail "export: more than one row for one export: $rows"
    read -r start abnormal result <<<"$rows"
    [ "$abnormal" = 1 ] || fail "export: the row is not a backflow (abnormal 1): $rows"
    case "$result" in
      0) [ -n "$recorded" ] || recorded="$(now_ms) $start" ;;
      3) locked="$(now_ms) $start"; break ;;
      *) fail "export: the row's result is $result, neither 0 (recorded) nor 3 (locked)" ;;
    esac
  fi
  sleep 0.2
done
[ -n "$locked" ] || fail "export: no lock row within 60 s of the export (rows: $(history))"
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=""
[ -n "$recorded" ] || fail "export: the row was locked without first being recorded with result 0"
read -r _ start_recorded <<<"$recorded"
read -r locked_seen start_locked <<<"$locked"
[ "$start_recorded" = "$start_locked" ] || fail "export: the lock wrote a row of its own ($start_locked), not the record's ($start_recorded)"
[ $((start_locked - dropped)) -ge 2000 ] ||
  fail "export: recorded $((start_locked - dropped)) ms after the load drop, within G100BackflowSec (2 s)"
[ $((locked_seen - start_locked)) -ge 5000 ] ||
  fail "export: locked $((locked_seen - start_locked)) ms after the record, within G100BackflowLockTime (5 s)"
grep -q '设备锁定' "$log" || fail "export: the lock is not in the log"

# 2. The restart on the same root, the PCS free to follow its set-point
# and a load the plan strategy would discharge into.
site_client put pcs HoldOutput 0
site_client put meter LoadPower 60
python3 - "$site/app/alarminfo/alarm_def.json" <<'PY'
import json, sys
path = sys.argv[1]
defs = json.load(open(path))
ems = next(m for m in defs["vendor_models"] if m["type"] == "EMS")
ems["tags"] += [{"alarmCode": 20028, "reasonCode": r, "categoryDisplay": "Services", "severityDisplay": "Major"}
                for r in range(6)]
json.dump(defs, open(path, "w"), indent=1)
PY
run_daemon "$site" restart
# Both are 0 from the start (the first run left the set-point there), so
# they must hold for 15 s of the first 20.
site_client settle 'pcs.ActPowSet == 0 and pcs.ActivePower == 0 and meter.ActivePower > 30' --hold 15 --within 20 ||
  fail "restart: the PCS set-point or output left 0 while locked"
wait_log '告警激活, tag: EMS.G100LockState, key: 20028,0' 450 || fail "restart: the restored lock raised no alarm"
grep -q '系统状态异常，导致期望功率为0' "$log" || fail "restart: the system state does not stop the power"
[ "$(history)" = "$start_locked 1 3" ] || fail "restart: the history changed: $(history)"
kill -TERM "$pid"
wait "$pid" || fail "restart: the orderly stop failed"
pid=""
[ "$(site_client get pcs ActPowSet)" = 0.0 ] || fail "restart: the stop left the set-point at $(site_client get pcs ActPowSet)"
